// Allocators over the process's default heap: Global and Local memory, the C
// runtime's malloc family and the operators new and delete, and the COM task
// allocator.
#include "api/errors.h"
#include "api/memory/memory.h"
#include "api/tables.h"
#include "machine/heap.h"

namespace {

constexpr uint32_t GMEM_ZEROINIT = 0x40;
constexpr uint32_t GMEM_MODIFY = 0x80;
constexpr uint32_t kSizeNotFound = 0xFFFFFFFF;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;

HeapRecord* DefaultHeap(const CpuContext* context) {
    return ApiCallerProcess(context)->defaultHeap;
}

uint64_t DefaultAlloc(CpuContext* context, uint64_t size, uint32_t flags) {
    if (size > kHeapSizeLimit)
        return 0;
    return EmuHeapAlloc(ApiCallerProcess(context), DefaultHeap(context),
                        static_cast<uint32_t>(size), flags);
}

uint64_t DefaultHandle(const CpuContext* context) {
    const HeapRecord* heap = DefaultHeap(context);
    return heap ? heap->address : 0;
}

// malloc and calloc: the result, last error 8 on failure, and ECX = 1 on
// every call.
CpuStatus CrtAllocated(CpuContext* context, uint64_t address) {
    if (!address)
        ApiStoreLastError(context, ERROR_NOT_ENOUGH_MEMORY);
    context->gpr[kCpuRcx] = (context->gpr[kCpuRcx] & ~0xFFFFFFFFull) | 1;
    context->gpr[kCpuRax] = address;
    return 0;
}

}  // namespace

ApiStatus ApiGlobalAlloc(CpuContext* context, const uint64_t* args) {
    const uint32_t flags = Low32(args[0]) & GMEM_ZEROINIT ? HEAP_ZERO_MEMORY : 0;
    context->gpr[kCpuRax] = DefaultAlloc(context, args[1], flags);
    return 0;
}

// uFlags go to the heap unchanged: GMEM_ZEROINIT (0x40) is not
// HEAP_ZERO_MEMORY (8), so a grown block is not zeroed.
ApiStatus ApiGlobalReAlloc(CpuContext* context, const uint64_t* args) {
    const uint32_t flags = Low32(args[2]);
    if (flags & GMEM_MODIFY) {
        context->gpr[kCpuRax] = args[0];
        return 0;
    }
    return HeapReAllocate(context, ApiGlobalReAlloc, DefaultHandle(context), flags, args[0],
                          args[1]);
}

ApiStatus ApiGlobalFree(CpuContext* context, const uint64_t* args) {
    if (EmuHeapFree(ApiCallerProcess(context), DefaultHeap(context), args[0])) {
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INVALID_HANDLE));
    context->gpr[kCpuRax] = args[0];
    return 0;
}

ApiStatus ApiGlobalSize(CpuContext* context, const uint64_t* args) {
    HeapBlock* block;
    HeapLargeBlock* large;
    uint32_t size = kSizeNotFound;
    if (EmuHeapFindBusy(DefaultHeap(context), args[0], &block, &large))
        size = block ? block->requestedSize : large->requestedSize;
    context->gpr[kCpuRax] = size;
    return 0;
}

ApiStatus ApiMalloc(CpuContext* context, const uint64_t* args) {
    return CrtAllocated(context, DefaultAlloc(context, args[0], 0));
}

// An overflowing product is refused rather than cut to a smaller block.
ApiStatus ApiCalloc(CpuContext* context, const uint64_t* args) {
    uint64_t size;
    const bool overflow = __builtin_mul_overflow(args[0], args[1], &size);
    return CrtAllocated(context, overflow ? 0 : DefaultAlloc(context, size, HEAP_ZERO_MEMORY));
}

ApiStatus ApiRealloc(CpuContext* context, const uint64_t* args) {
    const uint64_t address = args[0];
    const uint64_t size = args[1];
    if (address == 0) {
        context->gpr[kCpuRax] = DefaultAlloc(context, size, 0);
        return 0;
    }
    if (size == 0) {
        EmuHeapFree(ApiCallerProcess(context), DefaultHeap(context), address);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    return HeapReAllocate(context, ApiRealloc, DefaultHandle(context), 0, address, size);
}

// A null address names no block, so it gives 0 rather than a new block.
ApiStatus ApiCoTaskMemRealloc(CpuContext* context, const uint64_t* args) {
    return HeapReAllocate(context, ApiCoTaskMemRealloc, DefaultHandle(context), 0, args[0],
                          args[1]);
}

ApiStatus ApiFree(CpuContext* context, const uint64_t* args) {
    EmuHeapFree(ApiCallerProcess(context), DefaultHeap(context), args[0]);
    return 0;
}
