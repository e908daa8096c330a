// The end of threads and processes (events 60 and 62, debug events) and the
// teardown and destruction of a process object.
#include "machine/atoms.h"
#include "machine/dispatch.h"
#include "machine/exceptions.h"
#include "machine/heap.h"
#include "machine/host.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sections.h"
#include "machine/sync.h"
#include "machine/threads.h"
#include "native/crt.h"

namespace {

// Threads waiting for the object go on with status 0.
void Signal(EmuObject* object) {
    object->signalState = 1;
    while (EmuThread* waiter = EmuDequeueWaiter(object))
        EmuEndWait(waiter, STATUS_SUCCESS);
}

// A debugger thread that ended was torn down: nothing may be queued for it.
bool DebuggerListens(const EmuProcess* process) {
    return process->debugPort && process->debugPort->state < kEmuThreadEnding;
}

// Events 60 and 62 name the machine's current thread when there is one.
EmuEvent* QueueEnded(EmuThread* thread, uint8_t code) {
    EmuMachine* machine = thread->header.machine;
    EmuEvent* event = EmuQueueEvent(machine, code);
    if (!event)
        return nullptr;
    EmuThread* current = machine->currentThread;
    event->thread = current ? current : thread;
    event->process = current ? current->process : thread->process;
    event->payload.ended.process = thread->process;
    event->payload.ended.thread = thread;
    event->payload.ended.exitCode = thread->exitStatus;
    event->payload.ended.endReason = thread->endReason;
    return event;
}

void EndProcess(EmuThread* thread, uint32_t exitCode, uint32_t flags) {
    EmuProcess* process = thread->process;
    EmuMachine* machine = process->header.machine;
    process->exitStatus = exitCode;
    process->reapState = kEmuProcessDead;
    if (process->countedLive) {
        process->countedLive = 0;
        if (machine->liveProcesses)
            --machine->liveProcesses;
    }
    machine->reapPending = 1;
    Signal(&process->header);
    EmuPhantomEnded(thread);
    if (process->debugPort) {
        if (DebuggerListens(process))
            EmuDebugQueueEvent(thread, EXIT_PROCESS_DEBUG_EVENT, exitCode);
        EmuDebugDetach(process);
    }
    // The host reads the trace before it learns the process ended.
    if (machine->runMode & kRunTrace)
        EmuTraceFlush(&process->templateContext);
    if (flags & kEndQueueProcessEvent) {
        if (EmuEvent* event = QueueEnded(thread, kEmuEventProcessEnded)) {
            event->payload.ended.apiCalls = process->apiCallCount;
            event->payload.ended.serviceCalls = process->serviceCallCount;
            event->payload.ended.started = process->started;
        }
    }
}

bool NamesProcess(const EmuEvent* event, const EmuProcess* process) {
    // An event's thread is of its process, or is named by the payload.
    if (event->process == process)
        return true;
    switch (event->code) {
    case kEmuEventProcessCreated:
        return event->payload.processCreated.process == process;
    case kEmuEventThreadCreated:
        return event->payload.threadCreated.process == process;
    case kEmuEventProcessEnded:
    case kEmuEventThreadEnded:
        return event->payload.ended.process == process;
    case kEmuEventModuleLoaded:
    case kEmuEventModuleUnloaded:
        return event->payload.module.owner == process;
    default:
        return false;
    }
}

// Queued events that name the process go to the free list: the host never
// receives a pointer to a freed process.
void RecycleEventsOf(EmuMachine* machine, EmuProcess* process) {
    EmuEvent* kept = nullptr;
    EmuEvent* last = nullptr;
    EmuEvent* event = machine->firstEvent;
    while (event) {
        EmuEvent* next = event->link;
        if (NamesProcess(event, process)) {
            event->link = machine->freeEvents;
            machine->freeEvents = event;
        } else {
            event->link = nullptr;
            if (last)
                last->link = event;
            else
                kept = event;
            last = event;
        }
        event = next;
    }
    machine->firstEvent = kept;
    machine->lastEvent = last;
}

void Unlink(EmuMachine* machine, EmuProcess* process) {
    if (!process->listed)
        return;
    if (process->prevProcess)
        process->prevProcess->nextProcess = process->nextProcess;
    else
        machine->firstProcess = process->nextProcess;
    if (process->nextProcess)
        process->nextProcess->prevProcess = process->prevProcess;
    else
        machine->lastProcess = process->prevProcess;
    process->listed = 0;
    if (machine->sampleProcess == process)
        machine->sampleProcess = nullptr;
}

}  // namespace

void EmuTerminateThread(EmuThread* thread, uint32_t exitCode, uint32_t flags) {
    if (thread->state >= kEmuThreadEnding)
        return;
    EmuMachine* machine = thread->header.machine;
    EmuProcess* process = thread->process;
    if (thread->state == kEmuThreadWaiting)
        EmuEndWait(thread, STATUS_SUCCESS);
    EmuAbandonMutants(thread);
    EmuThreadTeardown(machine, thread);
    thread->exitStatus = exitCode;
    thread->state = kEmuThreadEnding;
    if (machine->liveThreads)
        --machine->liveThreads;
    Signal(&thread->header);
    if (process->threadCount)
        --process->threadCount;
    if (process->threadCount == 0) {
        EndProcess(thread, exitCode, flags);
        return;
    }
    if ((flags & kEndQueueThreadEvent) && process->endReason != kEmuEndShutdownProcess) {
        if (EmuEvent* event = QueueEnded(thread, kEmuEventThreadEnded)) {
            event->payload.ended.serviceCalls = thread->serviceCallCount;
            event->payload.ended.started = thread->firstSliceDone;
        }
    }
    if (DebuggerListens(process))
        EmuDebugQueueEvent(thread, EXIT_THREAD_DEBUG_EVENT, exitCode);
}

NTSTATUS EmuTerminateProcess(EmuProcess* process, uint32_t exitCode, uint32_t flags) {
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext) {
        if (thread->state >= kEmuThreadEnding)
            continue;
        thread->endReason = process->endReason;
        EmuTerminateThread(thread, exitCode, flags);
    }
    process->reapState = kEmuProcessDead;
    process->header.machine->reapPending = 1;
    return STATUS_SUCCESS;
}

void EmuProcessTeardown(EmuMachine* machine, EmuProcess* process) {
    if (process->teardownDone)
        return;
    process->teardownDone = 1;
    if (!process->reapState)
        process->reapState = kEmuProcessDead;
    EmuSectionUnmapAll(process);
    if (!machine->tearingDown)
        EmuHandleTableCloseAll(process);
    RecycleEventsOf(machine, process);
    EmuLdrFreeModules(process);
    EmuHeapDestroyAll(process);
    EmuVmFreeRegions(process);
    EmuVmPageMapDestroy(&process->pageMap);
    EmuHandleTableRelease(process);
    EmuAtomFreeAll(&process->firstAtom, &process->lastAtom);
    if (process->token)
        EmuObjectDereference(machine, &process->token->header);
    process->token = nullptr;
    for (char** text : {&process->imagePath, &process->dllPath, &process->commandLine, &process->extraText}) {
        CrtHeapFree(*text);
        *text = nullptr;
    }
}

void EmuProcessDestroy(EmuMachine* machine, EmuObject* object) {
    auto* process = reinterpret_cast<EmuProcess*>(object);
    EmuProcessTeardown(machine, process);
    EmuReleaseClientId(machine, process->processId);
    Unlink(machine, process);
}

EmuProcess* EmuFirstProcessHeld(EmuMachine* machine) {
    EmuProcess* first = machine->firstProcess;
    if (first)
        ++first->header.pointerCount;
    return first;
}

EmuProcess* EmuNextProcessHeld(EmuMachine* machine, EmuProcess* process) {
    // The held process is still linked, so its link is current whatever the
    // step freed.
    EmuProcess* next = process->nextProcess;
    if (next)
        ++next->header.pointerCount;
    EmuObjectDereference(machine, &process->header);
    return next;
}
