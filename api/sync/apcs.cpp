// Asynchronous procedure calls and alerts: queueing to a thread's ring of
// four, and what they do to its alertable wait.
#include "api/sync.h"
#include "api/sync/internal.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"

using namespace apisync;

namespace {

constexpr uint32_t kThreadAlert = 0x4;
constexpr uint32_t kThreadSetContext = 0x10;

// -2 is the calling thread; any other handle a thread with `access`.
NTSTATUS TargetThread(CpuContext* context, uint64_t handle, uint32_t access, EmuThread** thread) {
    if (ApiSignExtended(context, handle) == ~1ull) {
        *thread = ApiCallerThread(context);
        return STATUS_SUCCESS;
    }
    EmuObject* object = nullptr;
    const NTSTATUS status =
        EmuHandleResolve(ApiCallerProcess(context), handle, kEmuTypeThread, access, &object);
    *thread = reinterpret_cast<EmuThread*>(object);
    return status;
}

// A user APC goes into the ring and ends an alertable wait with
// STATUS_USER_APC; it runs when the thread is next scheduled.
NTSTATUS QueueApc(CpuContext* context, uint64_t handle, uint64_t routine, uint64_t argument1,
                  uint64_t argument2, uint64_t argument3) {
    EmuThread* thread = nullptr;
    if (NTSTATUS status = TargetThread(context, handle, kThreadSetContext, &thread))
        return status;
    if (thread->state >= kEmuThreadEnding ||
        !EmuAppendThreadApc(thread, routine, argument1, argument2, argument3))
        return kStatusUnsuccessful;
    if (thread->state == kEmuThreadWaiting && thread->alertable) {
        thread->alertable = 0;
        thread->apcPending = 1;
        EmuEndWait(thread, kStatusUserApc);
    }
    return STATUS_SUCCESS;
}

}  // namespace

ApiStatus ApiNtQueueApcThread(CpuContext* context, const uint64_t* args) {
    SetStatus(context, QueueApc(context, args[0], args[1], args[2], args[3], args[4]));
    return 0;
}

// The APC calls kernel32's trampoline, which calls pfnAPC(dwData).
ApiStatus ApiQueueUserAPC(CpuContext* context, const uint64_t* args) {
    const uint64_t trampoline = ApiCallerProcess(context)->apcDispatchRoutine;
    context->gpr[kCpuRax] = QueueApc(context, args[1], trampoline, args[0], args[2], 0) == 0;
    return 0;
}

void ApiAlertThread(EmuThread* thread) {
    if (thread->alerted)
        return;
    if (thread->state == kEmuThreadWaiting && thread->alertable) {
        thread->alertable = 0;
        EmuEndWait(thread, kStatusAlerted);
    } else {
        thread->alerted = 1;
    }
}

ApiStatus ApiNtAlertThread(CpuContext* context, const uint64_t* args) {
    EmuThread* thread = nullptr;
    const NTSTATUS status = TargetThread(context, args[0], kThreadAlert, &thread);
    SetStatus(context, status);
    if (!status)
        ApiAlertThread(thread);
    return 0;
}

ApiStatus ApiNtTestAlert(CpuContext* context, const uint64_t* /*args*/) {
    EmuThread* thread = ApiCallerThread(context);
    if (thread->alerted) {
        thread->alerted = 0;
        context->gpr[kCpuRax] = kStatusAlerted;
        return 0;
    }
    if (thread->apcCount) {
        thread->apcPending = 1;
        return kEndSlice;
    }
    context->gpr[kCpuRax] = STATUS_SUCCESS;
    return 0;
}
