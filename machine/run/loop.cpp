// The host's run call and the scheduler: queued events first, dead
// processes reaped, then slices of the emulated threads in run-list order
// until a slice stops the call.
#include <cstring>

#include "machine/dispatch.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/run.h"
#include "machine/sync.h"
#include "machine/threads.h"
#include "native/crt.h"

namespace {

constexpr NTSTATUS kStatusTimeout = 258;
constexpr CpuStatus kSliceEnded = 50;

bool Suspended(const EmuThread* thread) {
    return thread->suspendCount || thread->freezeCount;
}

// The first queued record, copied from its code onward; the record goes
// back to the free list.
void HandOver(EmuMachine* machine, EmuEvent* out) {
    EmuEvent* event = machine->firstEvent;
    machine->firstEvent = event->link;
    if (!machine->firstEvent)
        machine->lastEvent = nullptr;
    std::memcpy(out, event, sizeof *out);
    out->link = nullptr;
    event->link = machine->freeEvents;
    machine->freeEvents = event;
}

// A teardown closes the process's handles, which can free processes reaped
// before (a parent held the last handle to its child): the walk holds.
void Reap(EmuMachine* machine) {
    for (EmuProcess* process = EmuFirstProcessHeld(machine); process;
         process = EmuNextProcessHeld(machine, process)) {
        if (process->reapState == kEmuProcessDead) {
            EmuProcessTeardown(machine, process);
            process->reapState = kEmuProcessReaped;
            if (!machine->tearingDown)
                EmuObjectDereference(machine, &process->header);
        }
    }
    machine->reapPending = 0;
}

// Nothing can run again: every live process ends with exit code 0. Ending a
// thread drops what it held (a process its copy chunk kept), so the walk holds.
bool EndIdleProcesses(EmuMachine* machine) {
    bool ended = false;
    for (EmuProcess* process = EmuFirstProcessHeld(machine); process;
         process = EmuNextProcessHeld(machine, process)) {
        if (!EmuProcessIsExiting(process)) {
            process->endReason = kEmuEndNothingToRun;
            EmuTerminateProcess(process, 0, kEndQueueProcessEvent);
            ended = true;
        }
    }
    return ended;
}

void Switch(EmuMachine* machine, EmuThread* thread, const uint64_t* cycles) {
    ++thread->sliceCount;
    thread->state = kEmuThreadRunning;
    thread->sliceDeadline = machine->totalTicks + machine->settings.timeSlice;
    thread->context.runFlags &= ~kCpuRunRedispatch;
    if (cycles)
        thread->context.cycles = *cycles;
    machine->currentThread = thread;
}

EmuThread* Successor(EmuMachine* machine, EmuThread* thread) {
    return thread && thread->machineNext ? thread->machineNext : machine->firstThread;
}

// The thread's end is final: its run-list reference goes.
void Retire(EmuMachine* machine, EmuThread* thread) {
    thread->state = kEmuThreadEnded;
    if (machine->currentThread == thread)
        machine->currentThread = nullptr;
    if (!machine->tearingDown && !(thread->lifeFlags & kEmuThreadReleased)) {
        thread->lifeFlags |= kEmuThreadReleased;
        EmuObjectDereference(machine, &thread->header);
    }
}

bool Signalled(const EmuThread* thread, const EmuObject* object) {
    if (object->type == kEmuTypeMutant) {
        const EmuThread* owner = reinterpret_cast<const EmuMutant*>(object)->owner;
        return !owner || owner == thread;
    }
    return object->signalState != 0;
}

// A wait on several objects that is satisfied now: the index of the first
// signalled object (0 for wait-all), or -1.
int32_t SatisfiedWait(const EmuThread* thread) {
    const uint32_t count =
        thread->waitCount < kEmuMaxWaitObjects ? thread->waitCount : kEmuMaxWaitObjects;
    if (count < 2)
        return -1;
    bool all = true;
    for (uint32_t i = 0; i < count; ++i) {
        const bool signalled = Signalled(thread, thread->waitObjects[i]);
        if (signalled && !thread->waitAll)
            return static_cast<int32_t>(i);
        all = all && signalled;
    }
    return thread->waitAll && all ? 0 : -1;
}

void MoveBefore(EmuMachine* machine, EmuThread* thread, EmuThread* before) {
    if (thread == before)
        return;
    // Out of the list...
    EmuThreadListUnlink(machine, thread);
    // ...and in again before `before`.
    thread->machineNext = before;
    thread->machinePrev = before->machinePrev;
    if (before->machinePrev)
        before->machinePrev->machineNext = thread;
    else
        machine->firstThread = thread;
    before->machinePrev = thread;
}

// The waiting thread with the earliest wake time (the candidate wins ties)
// wakes with STATUS_TIMEOUT, and the clock's base moves to its wake time.
EmuThread* TimeOutPick(EmuMachine* machine, EmuThread* candidate, EmuThread* trigger) {
    EmuThread* chosen = candidate;
    for (EmuThread* t = machine->firstThread; t; t = t->machineNext) {
        if (t->state == kEmuThreadWaiting && !Suspended(t) && t->wakeTime < chosen->wakeTime)
            chosen = t;
    }
    if (chosen->wakeTime == kEmuNever)
        return nullptr;
    MoveBefore(machine, chosen, trigger);
    EmuEndWait(chosen, kStatusTimeout);
    if (machine->uptimeBase < chosen->wakeTime)
        machine->uptimeBase = chosen->wakeTime;
    chosen->context.cycles =
        (uint64_t(machine->uptimeBase) << 20) + machine->settings.tscBase + machine->totalTicks;
    return chosen;
}

}  // namespace

EmuThread* EmuPickNextThread(EmuMachine* machine, EmuThread* current) {
    EmuThread* next;
    if (current && current->state == kEmuThreadEnding) {
        // The successor is taken first: the dereference may free the thread.
        EmuThread* after = current->machineNext;
        Retire(machine, current);
        next = after ? after : machine->firstThread;
    } else {
        next = Successor(machine, current);
    }
    uint32_t count = 0;
    for (EmuThread* t = machine->firstThread; t; t = t->machineNext)
        ++count;
    EmuThread* candidate = nullptr;
    for (uint32_t seen = 0; seen < count && next; ++seen) {
        EmuThread* thread = next;
        next = Successor(machine, thread);
        if (Suspended(thread))
            continue;
        switch (thread->state) {
            case kEmuThreadRunning:
            case kEmuThreadReady:
                return thread;
            case kEmuThreadEnding:
                Retire(machine, thread);
                break;
            case kEmuThreadWaiting: {
                if (machine->totalTicks >= thread->wakeTick)
                    return TimeOutPick(machine, thread, thread);
                const int32_t index = SatisfiedWait(thread);
                if (index >= 0) {
                    EmuAcquireWaitObjects(thread, static_cast<uint32_t>(index));
                    EmuEndWait(thread, index);
                    return thread;
                }
                if (!candidate || thread->wakeTime < candidate->wakeTime)
                    candidate = thread;
                break;
            }
            default:
                break;
        }
    }
    machine->currentThread = nullptr;
    if (candidate && candidate->wakeTick != kEmuNever)
        return TimeOutPick(machine, candidate, candidate);
    return nullptr;
}

uint32_t EmuRunUntilEvent(EmuMachine* machine, EmuEvent* event, uint32_t runMode,
                          uint32_t tickBudget) {
    if (machine->firstEvent) {
        HandOver(machine, event);
        return 0;
    }
    if (machine->stopped) {
        // Nothing runs after the stop; the host sees the stop again.
        std::memset(event, 0, sizeof *event);
        event->code = kEmuEventStop;
        event->payload.stop =
            EmuEventStop{machine->totalTicks, machine->liveThreads, machine->serviceCallCount};
        return 0;
    }
    if (machine->reapPending)
        Reap(machine);
    machine->runMode = runMode;
    machine->runTicks = 0;
    machine->runBudget = tickBudget;
    EmuThread* current = machine->currentThread;
    CpuStatus result = kCpuAnswerFirstStop;
    uint64_t cycles = 0;
    bool haveCycles = false;
    for (;;) {
        if (current && current->state <= kEmuThreadReady && !Suspended(current)) {
            const CpuStatus status = EmuRunThreadSlice(machine, current);
            if (status != kSliceEnded) {
                result = status;
                break;
            }
            if (current->state == kEmuThreadRunning)
                current->state = kEmuThreadReady;
            cycles = current->context.cycles;
            haveCycles = true;
        }
        EmuThread* next = EmuPickNextThread(machine, current);
        if (!next) {
            if (!EndIdleProcesses(machine))
                EmuQueueStopEvent(machine);
            result = kCpuAnswerFirstStop;
            break;
        }
        Switch(machine, next, haveCycles ? &cycles : nullptr);
        current = next;
        if (machine->firstEvent)
            break;
    }
    if (machine->firstEvent) {
        HandOver(machine, event);
    } else {
        std::memset(event, 0, sizeof *event);
        event->code = result;
        event->thread = machine->currentThread;
        event->process = event->thread ? event->thread->process : nullptr;
    }
    return machine->runTicks;
}

uint32_t EmuQueueStopEvent(EmuMachine* machine) {
    machine->stopped = 1;
    if (EmuEvent* event = EmuQueueEvent(machine, kEmuEventStop))
        event->payload.stop =
            EmuEventStop{machine->totalTicks, machine->liveThreads, machine->serviceCallCount};
    return machine->serviceCallCount;
}

void EmuQueueProcLookupEvent(CpuContext* context) {
    auto* machine = reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
    if (!(machine->runMode & kRunReportLookups))
        return;
    if (EmuEvent* event = EmuQueueEvent(machine, kEmuEventProcLookup)) {
        event->process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
        event->thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    }
}
