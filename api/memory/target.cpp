// The process handle of the memory handlers and their small guest helpers.
#include "api/memory/memory.h"

#include "machine/loader.h"
#include "machine/objects.h"

namespace {

constexpr uint64_t kLengthCap = 1ull << 62;

}  // namespace

NTSTATUS MemoryTarget(CpuContext* context, uint64_t handle, uint32_t access, bool evenCurrent,
                      EmuProcess** target) {
    EmuProcess* caller = ApiCallerProcess(context);
    if (!ApiLongMode(context))
        handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(handle)));
    EmuProcess* process = caller;
    if (handle != ~0ull) {
        EmuObject* object;
        const NTSTATUS status = EmuHandleResolve(caller, handle, kEmuTypeProcess, access, &object);
        if (status != STATUS_SUCCESS)
            return status;
        process = reinterpret_cast<EmuProcess*>(object);
    }
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    if ((process != caller || evenCurrent) && !EmuRequireProcessStarted(context, process))
        return kTargetNotStarted;
    *target = process;
    return STATUS_SUCCESS;
}

uint64_t PageSpan(uint64_t address, uint64_t size) {
    if (size >= kLengthCap)
        return kLengthCap;
    return ((address & kVmPageMask) + size + kVmPageMask) & ~kVmPageMask;
}

bool CallerCanReadWrite(CpuContext* context, uint64_t address, uint64_t length) {
    return EmuVmProbeRange(ApiCallerProcess(context), address, length,
                           kVmPageRead | kVmPageWrite) == 0;
}
