// Suspending and resuming whole processes, and the small process queries:
// GetProcessId, GetProcessVersion and ProcessIdToSessionId.
#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/tables.h"
#include "machine/sync.h"

namespace {

constexpr uint8_t kSuspendLimit = 127;
constexpr uint32_t kProcessVersion = 0x00040000;
constexpr uint32_t kErrorInvalidParameter = 87;

bool Ended(const EmuThread* thread) {
    return thread->state >= kEmuThreadEnding;
}

// A thread leaves its object's queue at its first suspension and rejoins it
// once neither a suspension nor a debugger holds it.
void Suspend(EmuThread* thread) {
    if (thread->suspendCount >= kSuspendLimit)
        return;
    if (thread->suspendCount++ == 0)
        EmuUnlinkWaiter(thread);
}

void Resume(EmuThread* thread) {
    if (thread->suspendCount && --thread->suspendCount == 0 && thread->freezeCount == 0)
        EmuRelinkWaiter(thread);
}

ApiStatus ForEachThread(CpuContext* context, uint64_t handle, void (*change)(EmuThread*)) {
    EmuProcess* process = nullptr;
    NTSTATUS status = ApiResolveProcess(context, handle, kApiProcessSuspendResume, &process);
    if (!status && (!process->threadCount || EmuProcessIsExiting(process)))
        status = STATUS_PROCESS_IS_TERMINATING;
    if (!status) {
        for (EmuThread* thread = process->firstThread; thread; thread = thread->processNext) {
            if (!Ended(thread))
                change(thread);
        }
    }
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    // A caller that suspended itself runs no further.
    return ApiCallerThread(context)->suspendCount ? 50 : 0;
}

}  // namespace

ApiStatus ApiNtSuspendProcess(CpuContext* context, const uint64_t* args) {
    return ForEachThread(context, args[0], Suspend);
}

ApiStatus ApiNtResumeProcess(CpuContext* context, const uint64_t* args) {
    return ForEachThread(context, args[0], Resume);
}

ApiStatus ApiGetProcessId(CpuContext* context, const uint64_t* args) {
    if (EmuProcess* process =
            ApiResolveProcessOrFail(context, args[0], kApiProcessQueryInformation))
        context->gpr[kCpuRax] = process->processId;
    return 0;
}

ApiStatus ApiGetProcessVersion(CpuContext* context, const uint64_t* /*args*/) {
    context->gpr[kCpuRax] = kProcessVersion;
    return 0;
}

ApiStatus ApiProcessIdToSessionId(CpuContext* context, const uint64_t* args) {
    uint32_t session = 0;
    if (context->write(context, args[1], 4, &session)) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}
