// One time slice of a thread: its first-run work, a queued guest call to
// start, a pending APC, its TEB segment, the processor switches of the run
// mode, and the processor itself.
#include "machine/dispatch.h"
#include "machine/exceptions.h"
#include "machine/loader.h"
#include "machine/processes.h"
#include "machine/run.h"
#include "machine/threads.h"
#include "native/crt.h"

namespace {

constexpr CpuStatus kSliceEnded = 50;
constexpr uint8_t kEndApcUndeliverable = 3;

// The first slice: the debugger hears of the process or thread first, and
// the main image is bound when the process starts.
CpuStatus FirstSlice(EmuThread* thread) {
    EmuProcess* process = thread->process;
    CpuContext* context = &thread->context;
    if (!process->started) {
        if (process->debugPort && !process->debugCreateSent) {
            process->debugCreateSent = 1;
            EmuDebugQueueEvent(thread, CREATE_PROCESS_DEBUG_EVENT, 0);
            EmuDebugQueueEvent(thread, LOAD_DLL_DEBUG_EVENT, process->ntdllBase);
            return kSliceEnded;
        }
        EmuModuleTable* modules = process->modules;
        EmuModule* main = modules ? &modules->slots[0] : nullptr;
        if (main && main->path[0] && !(main->flags & kModuleBound)) {
            // A binding that fails leaves the guest to fault on its imports.
            EmuLdrBindImports(context, main, 0);
        }
        process->started = 1;
    } else if (process->debugPort && !thread->debugCreateSent) {
        thread->debugCreateSent = 1;
        EmuDebugQueueEvent(thread, CREATE_THREAD_DEBUG_EVENT, 0);
        return kSliceEnded;
    }
    thread->firstSliceDone = 1;
    return 0;
}

void PointTebSegment(EmuThread* thread) {
    CpuContext* context = &thread->context;
    if (context->mode == kCpuModeLong) {
        context->segments[kCpuSegGs].base = thread->tebAddress;
        return;
    }
    context->segments[kCpuSegFs].base = thread->tebAddress;
    if (thread->process->fsDescriptorTeb != thread->tebAddress)
        EmuWriteTebDescriptor(context);
}

void SetSwitches(CpuContext* context, uint32_t runMode) {
    uint8_t flags = context->runFlags &
                    static_cast<uint8_t>(~(kCpuRunRecordBranches | kCpuRunRecordFarBranches));
    if (runMode & kRunRecordBranches)
        flags |= kCpuRunRecordBranches;
    if (runMode & (kRunRecordFarBranches | kRunReportCalls))
        flags |= kCpuRunRecordFarBranches;
    context->runFlags = flags;
    context->repPauseWhenRecording = (runMode & kRunRepPauseWhenRecording) != 0;
    context->watchReads = (runMode & kRunWatchReads) != 0;
    context->recordWrites = (runMode & kRunRecordWrites) != 0;
    context->recordPortIn = (runMode & kRunRecordPortIn) != 0;
    context->recordPortOut = (runMode & kRunRecordPortOut) != 0;
}

}  // namespace

CpuStatus EmuRunThreadSlice(EmuMachine* machine, EmuThread* thread) {
    if (!thread->firstSliceDone) {
        if (const CpuStatus status = FirstSlice(thread))
            return status;
    }
    if (const CpuStatus status = EmuBeginGuestCall(machine, thread))
        return status;
    if (thread->apcPending) {
        thread->apcPending = 0;
        const NTSTATUS status = thread->apcCount ? EmuDeliverApc(thread) : STATUS_NO_MORE_ENTRIES;
        if (status != STATUS_NO_MORE_ENTRIES) {
            if (status != STATUS_SUCCESS) {
                thread->endReason = kEndApcUndeliverable;
                EmuTerminateThread(thread, thread->exitStatus,
                                   kEndQueueThreadEvent | kEndQueueProcessEvent);
            }
            return kCpuAnswerFirstStop;
        }
    }
    PointTebSegment(thread);
    CpuContext* context = &thread->context;
    SetSwitches(context, machine->runMode);
    if (!machine->decodeCache) {
        machine->decodeCache = static_cast<CpuDecodeCache*>(CrtHeapAlloc(sizeof(CpuDecodeCache)));
        if (machine->decodeCache)
            CpuClearDecodeCache(machine->decodeCache);
    }
    return machine->decodeCache ? CpuRunCached(context, machine->decodeCache) : CpuRun(context);
}

void EmuFreeRunState(EmuMachine* machine) {
    CrtHeapFree(machine->decodeCache);
    machine->decodeCache = nullptr;
}
