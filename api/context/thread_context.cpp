// A thread's registers through a CONTEXT in the caller's memory: the native
// calls answer the status, the kernel32 calls TRUE or FALSE with the last
// error. Loading the calling thread's own registers tells the dispatcher
// what the CONTEXT made final.
#include "api/errors.h"
#include "api/guest.h"
#include "machine/threads.h"

namespace {

ApiStatus Failed(CpuContext* context, NTSTATUS status) {
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = 0;
    return 0;
}

}  // namespace

ApiStatus ApiNtGetContextThread(CpuContext* context, const uint64_t* args) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(EmuGetThreadContext(context, args[0], args[1]));
    return 0;
}

ApiStatus ApiNtSetContextThread(CpuContext* context, const uint64_t* args) {
    uint8_t hint;
    const NTSTATUS status = EmuSetThreadContext(context, args[0], args[1], &hint);
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return hint;
}

ApiStatus ApiGetThreadContext(CpuContext* context, const uint64_t* args) {
    const NTSTATUS status = EmuGetThreadContext(context, args[0], args[1]);
    if (status != STATUS_SUCCESS)
        return Failed(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiSetThreadContext(CpuContext* context, const uint64_t* args) {
    uint8_t hint;
    const NTSTATUS status = EmuSetThreadContext(context, args[0], args[1], &hint);
    if (status != STATUS_SUCCESS)
        return Failed(context, status);
    context->gpr[kCpuRax] = 1;
    return hint;
}
