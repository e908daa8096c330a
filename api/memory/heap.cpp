// The native heap and its kernel32 forms: create, allocate, reallocate with
// a chunked move, free, size and destroy, and the STATUS_NO_MEMORY raise of
// HEAP_GENERATE_EXCEPTIONS.
#include <cstring>

#include "api/errors.h"
#include "api/heap.h"
#include "api/memory/memory.h"
#include "api/tables.h"
#include "machine/chunks.h"
#include "machine/exceptions.h"
#include "machine/heap.h"

namespace {

constexpr uint32_t HEAP_GENERATE_EXCEPTIONS = 0x4;
constexpr uint32_t kSizeNotFound = 0xFFFFFFFF;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;
constexpr uint32_t kExceptionRecordHead32 = 20;
constexpr uint32_t kExceptionRecordHead64 = 32;

EmuThread* CallerThread(const CpuContext* context) {
    return reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
}

// STATUS_NO_MEMORY raised in the guest as the native dispatcher expects it,
// or reported to the process's debugger.
CpuStatus RaiseNoMemory(CpuContext* context) {
    EmuThread* thread = CallerThread(context);
    // Code, flags, nested record and address 0, no parameters.
    uint8_t record[kExceptionRecordHead64] = {};
    const uint32_t code = static_cast<uint32_t>(STATUS_NO_MEMORY);
    std::memcpy(record, &code, 4);
    const uint32_t length = ApiLongMode(context) ? kExceptionRecordHead64 : kExceptionRecordHead32;
    if (ApiCallerProcess(context)->debugPort && thread) {
        EmuDebugQueueException(thread, record, length, 1);
        return 50;
    }
    if (!thread || thread->state >= kEmuThreadEnding)
        return kCpuAnswerFirstStop;
    return EmuPushExceptionFrame(context, record, length, false);
}

CpuStatus Failed(CpuContext* context, uint32_t flags) {
    if (flags & HEAP_GENERATE_EXCEPTIONS)
        return RaiseNoMemory(context);
    context->gpr[kCpuRax] = 0;
    return 0;
}

// The next chunk of a moving reallocation; after the last the old block is
// freed. A heap destroyed between chunks ends the move.
CpuStatus MoveChunk(CpuContext* context, EmuChunk* chunk) {
    EmuProcess* process = ApiCallerProcess(context);
    HeapRecord* heap = EmuHeapFind(process, chunk->heap);
    if (!heap) {
        EmuChunkClear(process->header.machine, chunk);
        return 0;
    }
    const uint64_t step = EmuChunkStep(chunk);
    const uint64_t old = chunk->second - chunk->done;
    const CpuStatus fault = EmuGuestCopy(context, chunk->first, chunk->second, step);
    if (fault) {
        EmuChunkClear(process->header.machine, chunk);
        context->lastStatus = fault;
        return fault;
    }
    if (!EmuChunkAdvance(context, chunk, step))
        EmuHeapFree(process, heap, old);
    return 0;
}

}  // namespace

CpuStatus HeapReAllocate(CpuContext* context, ApiHandler owner, uint64_t handle, uint32_t flags,
                         uint64_t address, uint64_t size) {
    if (EmuChunk* chunk = EmuChunkResume(context, owner))
        return MoveChunk(context, chunk);
    if (size > kHeapSizeLimit)
        return Failed(context, flags);
    EmuProcess* process = ApiCallerProcess(context);
    HeapRecord* heap = EmuHeapFind(process, handle);
    uint32_t oldSize = 0;
    const uint64_t moved =
        EmuHeapReAlloc(process, heap, address, static_cast<uint32_t>(size), flags, &oldSize);
    if (!moved)
        return Failed(context, flags);
    context->gpr[kCpuRax] = moved;
    if (moved == address)
        return 0;
    if (oldSize == 0) {
        EmuHeapFree(process, heap, address);
        return 0;
    }
    EmuChunk* chunk = EmuChunkBegin(context, owner, moved, address, oldSize);
    if (!chunk)
        return kCpuAnswerFirstStop;
    chunk->heap = handle;
    return MoveChunk(context, chunk);
}

ApiStatus ApiRtlCreateHeap(CpuContext* context, const uint64_t* args) {
    HeapRecord* heap = EmuHeapCreate(ApiCallerProcess(context), args[2], args[3], Low32(args[0]));
    context->gpr[kCpuRax] = heap ? heap->address : 0;
    return 0;
}

ApiStatus ApiHeapCreate(CpuContext* context, const uint64_t* args) {
    HeapRecord* heap = EmuHeapCreate(ApiCallerProcess(context), args[2], args[1], Low32(args[0]));
    context->gpr[kCpuRax] = heap ? heap->address : 0;
    return 0;
}

ApiStatus ApiRtlAllocateHeap(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t size = args[2];
    context->gpr[kCpuRax] =
        size > kHeapSizeLimit ? 0
                              : EmuHeapAlloc(process, EmuHeapFind(process, args[0]),
                                             static_cast<uint32_t>(size), Low32(args[1]));
    return 0;
}

ApiStatus ApiRtlReAllocateHeap(CpuContext* context, const uint64_t* args) {
    return HeapReAllocate(context, ApiRtlReAllocateHeap, args[0], Low32(args[1]), args[2], args[3]);
}

ApiStatus ApiRtlFreeHeap(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    if (EmuHeapFree(process, EmuHeapFind(process, args[0]), args[2])) {
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiRtlSizeHeap(CpuContext* context, const uint64_t* args) {
    HeapBlock* block;
    HeapLargeBlock* large;
    uint32_t size = kSizeNotFound;
    if (EmuHeapFindBusy(EmuHeapFind(ApiCallerProcess(context), args[0]), args[2], &block, &large))
        size = block ? block->requestedSize : large->requestedSize;
    context->gpr[kCpuRax] = size;
    return 0;
}

ApiStatus ApiRtlDestroyHeap(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t handle = args[0];
    const bool destroyed = handle == 0 || EmuHeapDestroy(process, EmuHeapFind(process, handle));
    context->gpr[kCpuRax] = destroyed ? 0 : handle;
    return 0;
}

ApiStatus ApiHeapDestroy(CpuContext* context, const uint64_t* args) {
    EmuProcess* process = ApiCallerProcess(context);
    if (EmuHeapDestroy(process, EmuHeapFind(process, args[0]))) {
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    ApiStoreLastError(context, ERROR_INVALID_HANDLE);
    context->gpr[kCpuRax] = 0;
    return 0;
}
