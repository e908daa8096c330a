// The debugger's side of the debug loop: WaitForDebugEvent hands it the next
// event of its debuggees, ContinueDebugEvent thaws a debuggee and delivers an
// exception the debugger did not handle.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/tables.h"
#include "machine/exceptions.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorSemTimeout = 121;
constexpr uint32_t kDbgExceptionNotHandled = 0x80010001;
constexpr uint32_t kUndeliveredExitCode = 0x89ABCDEF;
constexpr ApiStatus kEndSlice = 50;

// Offsets of the ids in DEBUG_EVENT, the same in both layouts.
constexpr uint32_t kEventProcessId = 4;
constexpr uint32_t kEventThreadId = 8;

uint32_t EventWord(const EmuDebugRecord* record, uint32_t offset) {
    uint32_t value;
    std::memcpy(&value, record->event + offset, 4);
    return value;
}

ApiStatus TimedOut(CpuContext* context, ApiStatus status) {
    ApiStoreLastError(context, kErrorSemTimeout);
    context->gpr[kCpuRax] = 0;
    return status;
}

// The held exception event when it is the one being continued, taken from
// the debugger.
EmuDebugRecord* TakeHeld(EmuProcess* process, const EmuThread* thread) {
    EmuThread* debugger = process->debugPort;
    EmuDebugRecord* held = debugger ? debugger->heldDebugException : nullptr;
    if (!held || EventWord(held, kEventProcessId) != process->processId ||
        EventWord(held, kEventThreadId) != thread->threadId)
        return nullptr;
    debugger->heldDebugException = nullptr;
    return held;
}

}  // namespace

ApiStatus ApiWaitForDebugEvent(CpuContext* context, const uint64_t* args) {
    EmuThread* thread = ApiCallerThread(context);
    const uint32_t timeout = static_cast<uint32_t>(args[1]);
    if (EmuDebugRecord* record = EmuDebugTakeEvent(thread)) {
        thread->debugWaitPending = 0;
        // A debugger that cannot take the event loses it, as the caller's
        // own fault.
        context->write(context, args[0], ApiLongMode(context) ? 176 : 96, record->event);
        if (EventWord(record, 0) == EXCEPTION_DEBUG_EVENT) {
            CrtHeapFree(thread->heldDebugException);
            thread->heldDebugException = record;
        } else {
            CrtHeapFree(record);
        }
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    if (!thread->debuggeeCount) {
        ApiStoreLastError(context, kErrorInvalidHandle);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    // The call runs again when its wait ends: without an event by then, the
    // wait timed out.
    if (thread->debugWaitPending) {
        thread->debugWaitPending = 0;
        return TimedOut(context, 0);
    }
    // A debugger that polls lets its debuggees run.
    if (timeout == 0)
        return TimedOut(context, kEndSlice);
    context->rip -= context->length;
    thread->waitCount = 0;
    thread->debugWaitPending = timeout != kInfinite;
    EmuEnterWait(thread, timeout == kInfinite ? kEmuWaitForever : uint64_t(timeout) * 10000);
    return kEndSlice;
}

ApiStatus ApiContinueDebugEvent(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = 0;
    EmuProcess* process =
        ApiFindProcessById(ApiCallerMachine(context), static_cast<uint32_t>(args[0]));
    EmuThread* thread = process ? process->firstThread : nullptr;
    while (thread && thread->threadId != static_cast<uint32_t>(args[1]))
        thread = thread->processNext;
    // Only the process's own debugger may thaw it or pass on its exception.
    // A process that ended has left its debugger already, while the
    // debugger still continues its last events.
    const bool debugger =
        process && (process->debugPort ? process->debugPort == ApiCallerThread(context)
                                       : EmuProcessIsExiting(process));
    if (!thread || !debugger) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    EmuDebugThawProcess(process);
    // Only an exception event taken and not yet continued can go to the
    // debuggee: any other continue has nothing to deliver.
    EmuDebugRecord* held = TakeHeld(process, thread);
    if (!held)
        return 0;
    if (static_cast<uint32_t>(args[2]) == kDbgExceptionNotHandled &&
        EmuDebugDeliver(thread, held) != 0 && !EmuProcessIsExiting(process)) {
        process->endReason = kEmuEndUnhandledException;
        EmuTerminateProcess(process, kUndeliveredExitCode, kEndQueueProcessEvent);
    }
    CrtHeapFree(held);
    return 0;
}
