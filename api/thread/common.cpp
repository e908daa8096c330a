// Helpers the thread handlers share.
#include "api/thread/common.h"

#include "api/errors.h"
#include "machine/objects.h"

namespace apithread {

NTSTATUS ResolveThread(CpuContext* context, uint64_t handle, uint32_t access, EmuThread** thread) {
    if (handle == kCurrentThread) {
        *thread = ApiCallerThread(context);
        return STATUS_SUCCESS;
    }
    EmuObject* object = nullptr;
    const NTSTATUS status =
        EmuHandleResolve(ApiCallerProcess(context), handle, kEmuTypeThread, access, &object);
    *thread = reinterpret_cast<EmuThread*>(object);
    return status;
}

EmuThread* ResolveThreadOrFail(CpuContext* context, uint64_t handle, uint32_t access,
                               uint64_t failure) {
    EmuThread* thread = nullptr;
    if (NTSTATUS status = ResolveThread(context, handle, access, &thread)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = failure;
        return nullptr;
    }
    return thread;
}

CpuStatus WriteValue(CpuContext* context, uint64_t address, uint32_t width, uint64_t value) {
    const CpuStatus status = context->write(context, address, width, &value);
    if (status)
        context->lastStatus = status;
    return status;
}

bool Ended(const EmuThread* thread) {
    return thread->state >= kEmuThreadEnding;
}

}  // namespace apithread
