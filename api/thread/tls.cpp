// Thread-local storage on the calling thread's 64-bit allocation map and its
// TEB's TlsSlots (no expansion slots), the Fls APIs on the same map, and
// DeleteFiber.
#include "api/errors.h"
#include "api/tables.h"
#include "api/thread/common.h"
#include "machine/heap.h"

using namespace apithread;

namespace {

constexpr uint32_t kTlsSlotCount = 64;
constexpr uint32_t kTebTlsSlots32 = 0xE10;
constexpr uint32_t kTebTlsSlots64 = 0x1480;
constexpr uint32_t kTlsOutOfIndexes = 0xFFFFFFFF;
constexpr uint32_t kErrorInvalidParameter = 87;

uint64_t SlotAddress(const CpuContext* context, uint32_t index) {
    const uint64_t base = ApiLongMode(context) ? kTebTlsSlots64 : kTebTlsSlots32;
    return ApiCallerThread(context)->tebAddress + base + uint64_t(index) * context->stackWidth;
}

// A DWORD index: an x64 caller's upper register half is not part of it.
uint32_t IndexArg(uint64_t value) {
    return static_cast<uint32_t>(value);
}

}  // namespace

ApiStatus ApiTlsAlloc(CpuContext* context, const uint64_t* /*args*/) {
    EmuThread* thread = ApiCallerThread(context);
    for (uint32_t index = 0; index < kTlsSlotCount; ++index) {
        if (thread->tlsMap & (1ull << index))
            continue;
        thread->tlsMap |= 1ull << index;
        context->gpr[kCpuRax] = index;
        return WriteValue(context, SlotAddress(context, index), context->stackWidth, 0);
    }
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_NO_MEMORY));
    context->gpr[kCpuRax] = kTlsOutOfIndexes;
    return 0;
}

ApiStatus ApiTlsFree(CpuContext* context, const uint64_t* args) {
    const uint32_t index = IndexArg(args[0]);
    if (index >= kTlsSlotCount) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    ApiCallerThread(context)->tlsMap &= ~(1ull << index);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus ApiTlsGetValue(CpuContext* context, const uint64_t* args) {
    const uint32_t index = IndexArg(args[0]);
    if (index >= kTlsSlotCount) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    uint64_t value = 0;
    if (CpuStatus fault =
            context->read(context, SlotAddress(context, index), context->stackWidth, &value)) {
        context->lastStatus = fault;
        return fault;
    }
    // The slot fills the low bytes; a 32-bit caller's upper half stays.
    uint64_t& rax = context->gpr[kCpuRax];
    rax = ApiLongMode(context) ? value : (rax & ~0xFFFFFFFFull) | value;
    ApiStoreLastError(context, 0);
    return 0;
}

ApiStatus ApiTlsSetValue(CpuContext* context, const uint64_t* args) {
    const uint32_t index = IndexArg(args[0]);
    if (index >= kTlsSlotCount) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    if (CpuStatus fault =
            WriteValue(context, SlotAddress(context, index), context->stackWidth, args[1]))
        return fault;
    context->gpr[kCpuRax] = 1;
    return 0;
}

// Frees the busy block, or the large block, whose user address the argument
// is; an interior address or no block at all is ignored.
ApiStatus ApiDeleteFiber(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    EmuHeapFree(process, process->defaultHeap, args[0]);
    return 0;
}
