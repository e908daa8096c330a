// NtTerminateProcess: the process ends with the exit status, its threads by
// request (end reason 2 at least), and the machine reaps it; TerminateProcess
// and GetExitCodeProcess over it.
#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/tables.h"
#include "machine/objects.h"
#include "machine/processes.h"

namespace {

constexpr uint64_t kStatusProcessIsTerminating = 0xC000010A;
constexpr uint32_t kErrorInvalidHandle = 6;

}  // namespace

ApiStatus ApiNtTerminateProcess(CpuContext* context, const uint64_t* args) {
    EmuThread* caller = ApiCallerThread(context);
    EmuProcess* process = ApiCallerProcess(context);
    if (ApiSignExtended(context, args[0]) != 0) {
        uint32_t recorded = 0;
        if (NTSTATUS status =
                ApiResolveProcess(context, args[0], kApiProcessTerminate, &process, &recorded)) {
            context->gpr[kCpuRax] = static_cast<uint32_t>(status);
            return 0;
        }
        EmuTakeRecordedProcessId(process, recorded);
    }
    if (process->endReason < kEmuEndTerminateProcess)
        process->endReason = kEmuEndTerminateProcess;
    if (EmuTerminateProcess(process, static_cast<uint32_t>(args[1]), kEndQueueProcessEvent) !=
        STATUS_SUCCESS) {
        context->gpr[kCpuRax] = kStatusProcessIsTerminating;
        return 0;
    }
    context->gpr[kCpuRax] = 0;
    // A caller that ended itself runs no further.
    return caller && caller->state >= kEmuThreadEnding ? 50 : 0;
}

ApiStatus ApiTerminateProcess(CpuContext* context, const uint64_t* args) {
    const uint64_t handle = ApiSignExtended(context, args[0]);
    if (handle == kApiPretendProcessHandle) {
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    if (handle == 0) {
        ApiStoreLastError(context, kErrorInvalidHandle);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    const ApiStatus result = ApiNtTerminateProcess(context, args);
    const auto status = static_cast<uint32_t>(context->gpr[kCpuRax]);
    if (status)
        ApiSetLastErrorFromStatus(context, status);
    context->gpr[kCpuRax] = status ? 0 : 1;
    return result;
}

ApiStatus ApiGetExitCodeProcess(CpuContext* context, const uint64_t* args) {
    uint32_t code = 0;
    if (ApiSignExtended(context, args[0]) != kApiPretendProcessHandle) {
        EmuProcess* process =
            ApiResolveProcessOrFail(context, args[0], kApiProcessQueryInformation);
        if (!process)
            return 0;
        code = process->exitStatus;
    }
    if (CpuStatus fault = context->write(context, args[1], 4, &code)) {
        context->lastStatus = fault;
        return fault;
    }
    context->gpr[kCpuRax] = 1;
    return 0;
}
