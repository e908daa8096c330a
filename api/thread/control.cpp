// Ending, suspending and resuming threads, and their exit codes.
#include "api/errors.h"
#include "api/sync.h"
#include "api/tables.h"
#include "api/thread/common.h"
#include "machine/processes.h"
#include "machine/sync.h"

using namespace apithread;

namespace {

constexpr uint8_t kSuspendLimit = 127;
constexpr uint32_t kWin32Failure = 0xFFFFFFFF;

NTSTATUS Terminate(CpuContext* context, uint64_t handle, uint32_t exitStatus) {
    EmuThread* caller = ApiCallerThread(context);
    EmuThread* thread = caller;
    if (handle == 0) {
        if (ApiCallerProcess(context)->threadCount == 1)
            return STATUS_CANT_TERMINATE_SELF;
    } else if (NTSTATUS status = ResolveThread(context, handle, kThreadTerminate, &thread)) {
        return status;
    }
    if (handle != 0 && handle != kCurrentThread)
        EmuTakeRecordedThreadId(thread, EmuHandleLookup(ApiCallerProcess(context), handle)->extra);
    if (Ended(thread))
        return STATUS_SUCCESS;
    if (!(thread->flags & kEmuThreadTerminating)) {
        thread->flags |= kEmuThreadTerminating;
        EmuProcess* process = thread->process;
        if (process->threadCount == 1) {
            process->exitStatus = exitStatus;
            // An end reason already noted (LdrShutdownThread's 3) stands.
            if (!process->endReason)
                process->endReason = kEmuEndTerminateThread;
            if (!thread->endReason)
                thread->endReason = process->endReason;
        }
    }
    EmuTerminateThread(thread, exitStatus, kEndQueueThreadEvent | kEndQueueProcessEvent);
    return STATUS_SUCCESS;
}

// A caller that ended or suspended itself runs no further: its slice ends,
// or the dispatcher stops for the event already queued.
ApiStatus AfterOwnChange(const CpuContext* context) {
    const EmuThread* caller = ApiCallerThread(context);
    return Ended(caller) || caller->suspendCount ? kEndSlice : 0;
}

NTSTATUS Suspend(CpuContext* context, uint64_t handle, uint32_t* previous) {
    EmuThread* thread = nullptr;
    if (NTSTATUS status = ResolveThread(context, handle, kThreadSuspendResume, &thread))
        return status;
    if (Ended(thread))
        return STATUS_THREAD_IS_TERMINATING;
    if (thread->suspendCount >= kSuspendLimit)
        return STATUS_SUSPEND_COUNT_EXCEEDED;
    *previous = thread->suspendCount;
    if (thread->suspendCount == 0 && thread->state == kEmuThreadWaiting)
        EmuUnlinkWaiter(thread);
    ++thread->suspendCount;
    return STATUS_SUCCESS;
}

NTSTATUS ResumeResolved(EmuThread* thread, uint32_t* previous) {
    if (Ended(thread))
        return STATUS_THREAD_IS_TERMINATING;
    *previous = thread->suspendCount;
    // A debugger's freeze keeps the waiter off its object's queue until the
    // continue.
    if (thread->suspendCount && --thread->suspendCount == 0 && thread->freezeCount == 0)
        EmuRelinkWaiter(thread);
    return STATUS_SUCCESS;
}

NTSTATUS Resume(CpuContext* context, uint64_t handle, uint32_t* previous) {
    EmuThread* thread = nullptr;
    if (NTSTATUS status = ResolveThread(context, handle, kThreadSuspendResume, &thread))
        return status;
    return ResumeResolved(thread, previous);
}

// The native forms write the previous count when asked; a fault of that
// write is the call's status.
ApiStatus FinishNative(CpuContext* context, NTSTATUS status, uint64_t previousOut,
                       uint32_t previous) {
    if (!status && previousOut && WriteValue(context, previousOut, 4, previous))
        status = STATUS_ACCESS_VIOLATION;
    SetRax(context, status);
    return 0;
}

ApiStatus FinishWin32(CpuContext* context, NTSTATUS status, uint32_t previous) {
    if (status) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = kWin32Failure;
        return 0;
    }
    context->gpr[kCpuRax] = previous;
    return 0;
}

}  // namespace

ApiStatus ApiNtTerminateThread(CpuContext* context, const uint64_t* args) {
    SetRax(context,
           Terminate(context, ApiSignExtended(context, args[0]), static_cast<uint32_t>(args[1])));
    return AfterOwnChange(context);
}

ApiStatus ApiTerminateThread(CpuContext* context, const uint64_t* args) {
    const uint64_t handle = ApiSignExtended(context, args[0]);
    if (handle == kUnstartedThreadHandle) {
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    if (handle == 0) {
        ApiStoreLastError(context, 6);  // ERROR_INVALID_HANDLE
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    const NTSTATUS status = Terminate(context, handle, static_cast<uint32_t>(args[1]));
    if (status)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = status ? 0 : 1;
    return AfterOwnChange(context);
}

ApiStatus ApiNtSuspendThread(CpuContext* context, const uint64_t* args) {
    uint32_t previous = 0;
    const NTSTATUS status = Suspend(context, ApiSignExtended(context, args[0]), &previous);
    FinishNative(context, status, args[1], previous);
    return AfterOwnChange(context);
}

ApiStatus ApiNtResumeThread(CpuContext* context, const uint64_t* args) {
    uint32_t previous = 0;
    const NTSTATUS status = Resume(context, ApiSignExtended(context, args[0]), &previous);
    return FinishNative(context, status, args[1], previous);
}

ApiStatus ApiNtAlertResumeThread(CpuContext* context, const uint64_t* args) {
    EmuThread* thread = nullptr;
    uint32_t previous = 0;
    NTSTATUS status = ResolveThread(context, ApiSignExtended(context, args[0]),
                                    kThreadAlert | kThreadSuspendResume, &thread);
    if (!status) {
        ApiAlertThread(thread);
        status = ResumeResolved(thread, &previous);
    }
    return FinishNative(context, status, args[1], previous);
}

ApiStatus ApiSuspendThread(CpuContext* context, const uint64_t* args) {
    uint32_t previous = 0;
    const NTSTATUS status = Suspend(context, ApiSignExtended(context, args[0]), &previous);
    FinishWin32(context, status, previous);
    return AfterOwnChange(context);
}

ApiStatus ApiResumeThread(CpuContext* context, const uint64_t* args) {
    uint32_t previous = 0;
    const NTSTATUS status = Resume(context, ApiSignExtended(context, args[0]), &previous);
    return FinishWin32(context, status, previous);
}

ApiStatus ApiGetExitCodeThread(CpuContext* context, const uint64_t* args) {
    const uint64_t handle = ApiSignExtended(context, args[0]);
    uint32_t exitCode = 0;
    if (handle != kUnstartedThreadHandle) {
        EmuThread* thread = ResolveThreadOrFail(context, handle, kThreadQueryInformation, 0);
        if (!thread)
            return 0;
        exitCode = thread->exitStatus;
    }
    if (CpuStatus fault = WriteValue(context, args[1], 4, exitCode))
        return fault;
    context->gpr[kCpuRax] = 1;
    return 0;
}
