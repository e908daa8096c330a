// NtTerminateProcess: the process ends with the exit status, its threads by
// request (end reason 2 at least), and the machine reaps it.
#include "api/guest.h"
#include "api/tables.h"
#include "machine/objects.h"
#include "machine/processes.h"

namespace {

constexpr uint32_t kProcessTerminate = 0x1;
constexpr uint64_t kStatusProcessIsTerminating = 0xC000010A;

}  // namespace

ApiStatus ApiNtTerminateProcess(CpuContext* context, const uint64_t* args) {
    auto* caller = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    const uint64_t handle = context->mode == kCpuModeLong
                                ? args[0]
                                : static_cast<uint64_t>(static_cast<int32_t>(args[0]));
    if (handle != 0 && handle != ~0ull) {
        EmuObject* object;
        const NTSTATUS status =
            EmuHandleResolve(process, handle, kEmuTypeProcess, kProcessTerminate, &object);
        if (status != STATUS_SUCCESS) {
            context->gpr[kCpuRax] = static_cast<uint32_t>(status);
            return 0;
        }
        process = reinterpret_cast<EmuProcess*>(object);
        EmuTakeRecordedProcessId(process, EmuHandleLookup(ApiCallerProcess(context), handle)->extra);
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
