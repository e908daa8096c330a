// Guest heaps: segments, best-fit blocks, large blocks and their guest headers.
#include "machine/heap.h"

#include <cstring>

#include "native/crt.h"

namespace {

constexpr uint64_t kSegmentGranularity = 0x10000;
constexpr uint64_t kFirstSegmentHeader = 0x4000;
constexpr uint64_t kDefaultReserve = 0x100000;
constexpr uint64_t kSmallCommit = 20 * 1024;
constexpr uint64_t kCommitExtra = 16 * 1024;
constexpr uint64_t kRecordLimit = 0xFFFFFFFF;  // sizes the records keep in 32 bits

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool Wide(const HeapRecord* heap) {
    return heap->flags & kHeap64Bit;
}

// Block size for a request: one granule of header plus the request rounded
// up; computed in 64 bits so a huge request cannot wrap.
uint64_t BlockSize(const HeapRecord* heap, uint32_t size) {
    return heap->granularity + RoundUp(size, heap->granularity);
}

template <typename T>
T* NewRecord() {
    void* memory = CrtHeapAlloc(sizeof(T));
    if (memory)
        std::memset(memory, 0, sizeof(T));
    return static_cast<T*>(memory);
}

void WriteGuest(EmuProcess* process, uint64_t address, void* bytes, uint32_t length) {
    CpuContext* context = &process->templateContext;
    context->write(context, address, length, bytes);
}

void ZeroGuest(EmuProcess* process, uint64_t address, uint64_t length) {
    if (length)
        EmuGuestMemset(&process->templateContext, address, length, 0);
}

// The header a busy segment block shows: size in granules, a busy mark, the
// unused bytes at its end and the segment's index.
void EmuHeapWriteBlockHeader(EmuProcess* process, const HeapBlock* block) {
    const HeapRecord* heap = block->segment->heap;
    uint8_t header[16] = {};
    uint8_t* entry = header + (Wide(heap) ? 8 : 0);
    uint16_t units = static_cast<uint16_t>(block->size / heap->granularity);
    std::memcpy(entry, &units, 2);
    entry[4] = 0xFF;
    entry[5] = 1;
    entry[6] = static_cast<uint8_t>(block->size - block->requestedSize - heap->granularity);
    entry[7] = static_cast<uint8_t>(block->segment->index);
    WriteGuest(process, block->address, header, heap->granularity);
}

void EmuHeapWriteLargeHeader(EmuProcess* process, const HeapLargeBlock* block) {
    const HeapRecord* heap = block->heap;
    uint8_t header[16] = {};
    uint8_t* entry = header + (Wide(heap) ? 8 : 0);
    uint16_t unused =
        static_cast<uint16_t>(block->committedSize - block->requestedSize - heap->granularity);
    std::memcpy(entry, &unused, 2);
    entry[4] = 0xFF;
    entry[5] = 9;  // busy and virtual
    WriteGuest(process, block->base, header, heap->granularity);
}

void EmuHeapWriteHeader(EmuProcess* process, const HeapRecord* heap) {
    const HeapSegment& first = heap->segments[0];
    bool wide = Wide(heap);
    uint32_t flags = process->beingDebugged ? 0x50000062 : 2;
    if (heap->number != 0)
        flags |= 0x1000;
    uint32_t forceFlags = process->beingDebugged ? 0x40000060 : 0;
    uint8_t header[kHeapHeaderSize64] = {};
    uint8_t* at = header + (wide ? 8 : 0);
    auto put32 = [&at](uint32_t value) {
        std::memcpy(at, &value, 4);
        at += 4;
    };
    auto putWord = [&at, wide](uint64_t value) {
        std::memcpy(at, &value, wide ? 8 : 4);
        at += wide ? 8 : 4;
    };
    put32(wide ? 0xC5 : 0xC8);
    put32(wide ? 0x190 : 0x111);
    put32(0xEEFFEEFF);
    put32(flags);
    put32(forceFlags);
    put32(wide ? 0xFF00 : 0xFE00);
    putWord(first.reservedSize);
    putWord(first.committedSize);
    putWord(wide ? 0x100 : 0x200);
    putWord(wide ? 0x1000 : 0x2000);
    putWord(0);
    putWord(wide ? 0x7FFFFFDEFFF : 0x7FFDEFFF);
    WriteGuest(process, heap->address, header, wide ? kHeapHeaderSize64 : kHeapHeaderSize32);
}

// The heap's free list and each segment's busy list share the list links.
void ListAppend(HeapBlock*& first, HeapBlock*& last, HeapBlock* block) {
    block->listNext = nullptr;
    block->listPrev = last;
    if (last)
        last->listNext = block;
    else
        first = block;
    last = block;
}

void ListRemove(HeapBlock*& first, HeapBlock*& last, HeapBlock* block) {
    if (block->listPrev)
        block->listPrev->listNext = block->listNext;
    else
        first = block->listNext;
    if (block->listNext)
        block->listNext->listPrev = block->listPrev;
    else
        last = block->listPrev;
    block->listPrev = block->listNext = nullptr;
}

void LinkFree(HeapRecord* heap, HeapBlock* block) {
    block->state = kHeapBlockFree;
    ListAppend(heap->firstFree, heap->lastFree, block);
    ++heap->freeCount;
}

void EmuHeapUnlinkFree(HeapRecord* heap, HeapBlock* block) {
    ListRemove(heap->firstFree, heap->lastFree, block);
    --heap->freeCount;
}

void LinkBusy(HeapSegment* segment, HeapBlock* block) {
    block->state = kHeapBlockBusy;
    ListAppend(segment->firstBusy, segment->lastBusy, block);
    ++segment->heap->busyCount;
}

void UnlinkBusy(HeapSegment* segment, HeapBlock* block) {
    ListRemove(segment->firstBusy, segment->lastBusy, block);
    --segment->heap->busyCount;
}

// Address order of the segment: `block` goes right after `prev` (first when null).
void LinkAfter(HeapSegment* segment, HeapBlock* prev, HeapBlock* block) {
    block->segment = segment;
    block->prev = prev;
    block->next = prev ? prev->next : segment->first;
    if (block->next)
        block->next->prev = block;
    else
        segment->last = block;
    if (prev)
        prev->next = block;
    else
        segment->first = block;
}

// Takes the descriptor out of the address order and frees it.
void EmuHeapDropBlock(HeapBlock* block) {
    HeapSegment* segment = block->segment;
    if (block->prev)
        block->prev->next = block->next;
    else
        segment->first = block->next;
    if (block->next)
        block->next->prev = block->prev;
    else
        segment->last = block->prev;
    CrtHeapFree(block);
}

// Bytes the segment can still add at its end.
uint64_t EndRoom(const HeapSegment* segment) {
    uint64_t room = segment->reservedSize - segment->committedSize;
    if (segment->last && segment->last->state == kHeapBlockFree)
        room += segment->last->size;
    return room;
}

HeapSegment* EmuHeapAddSegment(HeapRecord* heap, uint64_t base, uint32_t reserve, uint32_t commit,
                               uint32_t header) {
    auto* block = NewRecord<HeapBlock>();
    if (!block)
        return nullptr;
    HeapSegment* segment = &heap->segments[heap->segmentCount];
    std::memset(segment, 0, sizeof *segment);
    segment->heap = heap;
    segment->base = base;
    segment->end = base + reserve;
    segment->reservedSize = reserve;
    segment->committedSize = commit;
    segment->headerSize = header;
    segment->index = heap->segmentCount++;
    LinkAfter(segment, nullptr, block);
    block->address = base + header;
    block->size = commit - header;
    LinkFree(heap, block);
    return segment;
}

HeapSegment* EmuHeapNewSegment(EmuProcess* process, HeapRecord* heap, uint64_t reserve,
                               uint64_t commit, uint64_t header) {
    if (heap->segmentCount >= kHeapSegmentLimit)
        return nullptr;
    commit = RoundUp(commit, kVmPageSize);
    if (header >= commit)
        commit = (header + kVmPageSize) & ~kVmPageMask;
    reserve = RoundUp(reserve, kSegmentGranularity);
    if (RoundUp(commit, kSegmentGranularity) > reserve)
        reserve = RoundUp(commit, kSegmentGranularity);
    if (reserve > kRecordLimit)
        return nullptr;
    uint64_t base = 0;
    if (EmuVmAllocate(process, &base, reserve, commit, MEM_PRIVATE, heap->protection) != STATUS_SUCCESS)
        return nullptr;
    HeapSegment* segment = EmuHeapAddSegment(heap, base, static_cast<uint32_t>(reserve),
                                             static_cast<uint32_t>(commit), static_cast<uint32_t>(header));
    if (!segment)
        EmuVmFree(process, base, 0, MEM_RELEASE);
    return segment;
}

HeapSegment* EmuHeapFindSegment(HeapRecord* heap, uint64_t address) {
    for (uint32_t i = 0; i < heap->segmentCount; ++i) {
        HeapSegment* segment = &heap->segments[i];
        if (address >= segment->base && address < segment->end)
            return segment;
    }
    return nullptr;
}

// Commits what N more bytes at the end need; the free last block grows, or a
// new free block holds the new pages.
bool EmuHeapGrowSegment(EmuProcess* process, HeapSegment* segment, uint64_t bytes) {
    HeapBlock* last = segment->last;
    bool lastFree = last && last->state == kHeapBlockFree;
    uint64_t needed = lastFree ? (bytes > last->size ? bytes - last->size : 0) : bytes;
    uint64_t grow = RoundUp(needed, kVmPageSize);
    if (grow == 0)
        return true;
    if (grow > uint64_t{segment->reservedSize} - segment->committedSize)
        return false;
    // The descriptor first: pages committed without one would lie outside every block.
    HeapBlock* fresh = lastFree ? nullptr : NewRecord<HeapBlock>();
    if (!lastFree && !fresh)
        return false;
    uint64_t at = segment->base + segment->committedSize;
    if (EmuVmAllocate(process, &at, 0, grow, MEM_PRIVATE, segment->heap->protection) != STATUS_SUCCESS) {
        CrtHeapFree(fresh);
        return false;
    }
    segment->committedSize += static_cast<uint32_t>(grow);
    if (lastFree) {
        last->size += static_cast<uint32_t>(grow);
    } else {
        LinkAfter(segment, last, fresh);
        fresh->address = at;
        fresh->size = static_cast<uint32_t>(grow);
        LinkFree(segment->heap, fresh);
    }
    return true;
}

// The first B bytes of a free block become a busy block.
HeapBlock* EmuHeapCarveBlock(HeapBlock* block, uint32_t size) {
    HeapSegment* segment = block->segment;
    HeapRecord* heap = segment->heap;
    if (block->size == size) {
        EmuHeapUnlinkFree(heap, block);
        LinkBusy(segment, block);
        return block;
    }
    auto* busy = NewRecord<HeapBlock>();
    if (!busy)
        return nullptr;
    LinkAfter(segment, block->prev, busy);
    busy->address = block->address;
    busy->size = size;
    block->address += size;
    block->size -= size;
    LinkBusy(segment, busy);
    return busy;
}

HeapBlock* BestFit(HeapRecord* heap, uint64_t size) {
    HeapBlock* best = nullptr;
    for (HeapBlock* block = heap->firstFree; block; block = block->listNext) {
        if (block->size >= size && (!best || block->size < best->size))
            best = block;
    }
    return best;
}

// A free block of at least `size` bytes: the best fit, else the end of the
// segment with the least room that suffices, else a new segment.
HeapBlock* FindRoom(EmuProcess* process, HeapRecord* heap, uint32_t size) {
    if (HeapBlock* block = BestFit(heap, size))
        return block;
    HeapSegment* chosen = nullptr;
    for (uint32_t i = 0; i < heap->segmentCount; ++i) {
        HeapSegment* segment = &heap->segments[i];
        uint64_t room = EndRoom(segment);
        if (room >= size && (!chosen || room < EndRoom(chosen)))
            chosen = segment;
    }
    if (chosen)
        return EmuHeapGrowSegment(process, chosen, size) ? chosen->last : nullptr;
    if (!(heap->flags & kHeapGrowable))
        return nullptr;
    HeapSegment* segment =
        EmuHeapNewSegment(process, heap, kDefaultReserve << heap->segmentCount, size, 0);
    return segment ? segment->first : nullptr;
}

HeapLargeBlock* EmuHeapLargeAlloc(EmuProcess* process, HeapRecord* heap, uint64_t size,
                                  uint32_t requested) {
    uint64_t reserve = RoundUp(size, kSegmentGranularity);
    uint64_t commit = RoundUp(size, kVmPageSize);
    if (reserve > kRecordLimit)
        return nullptr;
    auto* block = NewRecord<HeapLargeBlock>();
    if (!block)
        return nullptr;
    uint64_t base = 0;
    if (EmuVmAllocate(process, &base, reserve, commit, MEM_PRIVATE, heap->protection) != STATUS_SUCCESS) {
        CrtHeapFree(block);
        return nullptr;
    }
    block->heap = heap;
    block->base = base;
    block->reservedSize = static_cast<uint32_t>(reserve);
    block->committedSize = static_cast<uint32_t>(commit);
    block->userAddress = base + heap->granularity;
    block->requestedSize = requested;
    block->older = heap->newestLarge;
    if (heap->newestLarge)
        heap->newestLarge->newer = block;
    else
        heap->oldestLarge = block;
    heap->newestLarge = block;
    EmuHeapWriteLargeHeader(process, block);
    return block;
}

bool EmuHeapLargeResize(EmuProcess* process, HeapLargeBlock* block, uint64_t size) {
    if (size > block->reservedSize)
        return false;
    uint64_t commit = RoundUp(size, kVmPageSize);
    if (commit < block->committedSize) {
        if (EmuVmFree(process, block->base + commit, block->committedSize - commit, MEM_DECOMMIT) !=
            STATUS_SUCCESS)
            return false;
    } else if (commit > block->committedSize) {
        uint64_t at = block->base + block->committedSize;
        if (EmuVmAllocate(process, &at, 0, commit - block->committedSize, MEM_PRIVATE,
                          block->heap->protection) != STATUS_SUCCESS)
            return false;
    }
    block->committedSize = static_cast<uint32_t>(commit);
    return true;
}

// Resizes a busy block where it is, from its free next neighbour or the
// segment's end.
bool EmuHeapResizeBlock(EmuProcess* process, HeapBlock* block, uint32_t size) {
    HeapSegment* segment = block->segment;
    HeapRecord* heap = segment->heap;
    HeapBlock* next = block->next;
    if (size <= block->size) {
        uint32_t cut = block->size - size;
        if (cut == 0)
            return true;
        if (next && next->state == kHeapBlockFree) {
            next->address -= cut;
            next->size += cut;
        } else {
            // Without a descriptor for the cut the block keeps its size, so
            // the blocks still tile the segment.
            auto* rest = NewRecord<HeapBlock>();
            if (!rest)
                return true;
            LinkAfter(segment, block, rest);
            rest->address = block->address + size;
            rest->size = cut;
            LinkFree(heap, rest);
        }
        block->size = size;
        return true;
    }
    uint32_t more = size - block->size;
    if (next && next->state == kHeapBlockBusy)
        return false;
    if (!next || next->size < more) {
        bool atEnd = !next || next == segment->last;
        if (!atEnd || EndRoom(segment) < more || !EmuHeapGrowSegment(process, segment, more))
            return false;
        next = block->next;
    }
    next->address += more;
    next->size -= more;
    if (next->size == 0) {
        EmuHeapUnlinkFree(heap, next);
        EmuHeapDropBlock(next);
    }
    block->size = size;
    return true;
}

HeapLargeBlock* FindLarge(HeapRecord* heap, uint64_t address) {
    for (HeapLargeBlock* block = heap->oldestLarge; block; block = block->newer) {
        if (block->userAddress == address)
            return block;
    }
    return nullptr;
}

void UnlinkLarge(HeapLargeBlock* block) {
    HeapRecord* heap = block->heap;
    if (block->older)
        block->older->newer = block->newer;
    else
        heap->oldestLarge = block->newer;
    if (block->newer)
        block->newer->older = block->older;
    else
        heap->newestLarge = block->older;
}

void EmuHeapReleaseRegions(EmuProcess* process, HeapRecord* heap) {
    if (EmuProcessIsExiting(process))
        return;
    for (uint32_t i = 0; i < heap->segmentCount; ++i)
        EmuVmFree(process, heap->segments[i].base, 0, MEM_RELEASE);
    for (HeapLargeBlock* block = heap->oldestLarge; block; block = block->newer)
        EmuVmFree(process, block->base, 0, MEM_RELEASE);
}

void FreeRecords(HeapRecord* heap) {
    for (uint32_t i = 0; i < heap->segmentCount; ++i) {
        HeapBlock* block = heap->segments[i].first;
        while (block) {
            HeapBlock* next = block->next;
            CrtHeapFree(block);
            block = next;
        }
    }
    HeapLargeBlock* large = heap->oldestLarge;
    while (large) {
        HeapLargeBlock* newer = large->newer;
        CrtHeapFree(large);
        large = newer;
    }
    CrtHeapFree(heap);
}

}  // namespace

HeapRecord* EmuHeapCreate(EmuProcess* process, uint64_t maximumSize, uint64_t commitSize,
                          uint32_t flags) {
    if (process->heapCount >= kEmuHeapLimit)
        return nullptr;
    // Sizes past what the records keep fail here rather than wrap below.
    if (maximumSize > kRecordLimit || commitSize > kRecordLimit)
        return nullptr;
    auto* heap = NewRecord<HeapRecord>();
    if (!heap)
        return nullptr;
    bool wide = process->flags & kEmuProcess64Bit;
    heap->flags = (flags & ~kHeap64Bit) | (maximumSize == 0 ? kHeapGrowable : 0) | (wide ? kHeap64Bit : 0);
    heap->protection = flags & HEAP_CREATE_ENABLE_EXECUTE ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
    heap->granularity = wide ? 16 : 8;
    heap->largeThreshold = wide ? 0xFF000 : 0x7F000;
    uint64_t reserve = maximumSize ? maximumSize : kDefaultReserve;
    uint64_t commit = commitSize < kVmPageSize ? kSmallCommit : commitSize + kCommitExtra;
    if (!EmuHeapNewSegment(process, heap, reserve, commit, kFirstSegmentHeader)) {
        CrtHeapFree(heap);
        return nullptr;
    }
    heap->address = heap->segments[0].base;
    heap->number = process->heapCount;
    process->heaps[process->heapCount++] = heap;
    EmuHeapWriteHeader(process, heap);
    return heap;
}

uint64_t EmuHeapAlloc(EmuProcess* process, HeapRecord* heap, uint32_t size, uint32_t flags) {
    if (!heap || static_cast<int32_t>(size) < 0 ||
        heap->freeCount + heap->busyCount >= process->heapBlockLimit)
        return 0;
    uint64_t blockSize = BlockSize(heap, size);
    if (blockSize >= heap->largeThreshold) {
        if (!(heap->flags & kHeapGrowable))
            return 0;
        HeapLargeBlock* large = EmuHeapLargeAlloc(process, heap, blockSize, size);
        return large ? large->userAddress : 0;
    }
    HeapBlock* room = FindRoom(process, heap, static_cast<uint32_t>(blockSize));
    HeapBlock* block = room ? EmuHeapCarveBlock(room, static_cast<uint32_t>(blockSize)) : nullptr;
    if (!block)
        return 0;
    block->userAddress = block->address + heap->granularity;
    block->requestedSize = size;
    EmuHeapWriteBlockHeader(process, block);
    if (flags & HEAP_ZERO_MEMORY)
        ZeroGuest(process, block->userAddress, size);
    return block->userAddress;
}

uint64_t EmuHeapReAlloc(EmuProcess* process, HeapRecord* heap, uint64_t address, uint32_t size,
                        uint32_t flags, uint32_t* oldSize) {
    if (!heap || address == 0 || static_cast<int32_t>(size) < 0)
        return 0;
    uint64_t blockSize = BlockSize(heap, size);
    HeapBlock* block;
    HeapLargeBlock* large;
    if (!EmuHeapFindBusy(heap, address, &block, &large))
        return 0;
    uint32_t old = block ? block->requestedSize : large->requestedSize;
    bool zero = flags & HEAP_ZERO_MEMORY;
    if (block) {
        // A segment block never reaches the threshold, so its header's size
        // in granules always fits; larger sizes move to a large block.
        if (blockSize < heap->largeThreshold &&
            EmuHeapResizeBlock(process, block, static_cast<uint32_t>(blockSize))) {
            if (zero && size > old)
                ZeroGuest(process, address + old, size - old);
            block->requestedSize = size;
            EmuHeapWriteBlockHeader(process, block);
            return address;
        }
        if (flags & HEAP_REALLOC_IN_PLACE_ONLY)
            return 0;
        uint64_t moved = EmuHeapAlloc(process, heap, size, 0);
        if (!moved)
            return 0;
        *oldSize = old;
        if (zero && blockSize < heap->largeThreshold && size > old)
            ZeroGuest(process, moved + old, size - old);
        return moved;
    }
    if (EmuHeapLargeResize(process, large, blockSize)) {
        if (zero && size > old) {
            // Pages past the one that held the old end are fresh zero pages.
            uint64_t from = address + old;
            uint64_t pageEnd = (from + kVmPageMask) & ~kVmPageMask;
            uint64_t to = address + size < pageEnd ? address + size : pageEnd;
            ZeroGuest(process, from, to - from);
        }
        large->requestedSize = size;
        EmuHeapWriteLargeHeader(process, large);
        return address;
    }
    if (flags & HEAP_REALLOC_IN_PLACE_ONLY)
        return 0;
    HeapLargeBlock* moved = EmuHeapLargeAlloc(process, heap, blockSize, size);
    if (!moved)
        return 0;
    *oldSize = old;
    return moved->userAddress;
}

bool EmuHeapFindBusy(HeapRecord* heap, uint64_t address, HeapBlock** block, HeapLargeBlock** large) {
    *block = nullptr;
    *large = nullptr;
    if (!heap)
        return false;
    if (HeapSegment* segment = EmuHeapFindSegment(heap, address)) {
        for (HeapBlock* busy = segment->firstBusy; busy; busy = busy->listNext) {
            if (busy->userAddress == address) {
                *block = busy;
                return true;
            }
        }
        return false;
    }
    *large = FindLarge(heap, address);
    return *large != nullptr;
}

void EmuHeapFreeBlock(HeapBlock* block) {
    HeapSegment* segment = block->segment;
    HeapRecord* heap = segment->heap;
    UnlinkBusy(segment, block);
    HeapBlock* prev = block->prev;
    HeapBlock* next = block->next;
    bool nextFree = next && next->state == kHeapBlockFree;
    if (prev && prev->state == kHeapBlockFree) {
        prev->size += block->size;
        EmuHeapDropBlock(block);
        if (nextFree) {
            prev->size += next->size;
            EmuHeapUnlinkFree(heap, next);
            EmuHeapDropBlock(next);
        }
    } else if (nextFree) {
        next->address = block->address;
        next->size += block->size;
        EmuHeapDropBlock(block);
    } else {
        LinkFree(heap, block);
    }
}

void EmuHeapFreeLargeBlock(EmuProcess* process, HeapLargeBlock* block) {
    if (!EmuProcessIsExiting(process))
        EmuVmFree(process, block->base, 0, MEM_RELEASE);
    UnlinkLarge(block);
    CrtHeapFree(block);
}

bool EmuHeapFree(EmuProcess* process, HeapRecord* heap, uint64_t address) {
    HeapBlock* block;
    HeapLargeBlock* large;
    if (!EmuHeapFindBusy(heap, address, &block, &large))
        return false;
    if (block)
        EmuHeapFreeBlock(block);
    else
        EmuHeapFreeLargeBlock(process, large);
    return true;
}

HeapRecord* EmuHeapFind(EmuProcess* process, uint64_t handle) {
    if (handle == 0)
        return nullptr;
    for (uint32_t i = 0; i < process->heapCount; ++i) {
        if (process->heaps[i]->address == handle)
            return process->heaps[i];
    }
    return nullptr;
}

bool EmuHeapDestroy(EmuProcess* process, HeapRecord* heap) {
    if (!heap || heap == process->defaultHeap || heap->number >= process->heapCount ||
        process->heaps[heap->number] != heap)
        return false;
    uint32_t number = heap->number;
    EmuHeapReleaseRegions(process, heap);
    FreeRecords(heap);
    HeapRecord* last = process->heaps[--process->heapCount];
    process->heaps[process->heapCount] = nullptr;
    if (last != heap) {
        process->heaps[number] = last;
        last->number = number;
    }
    return true;
}

void EmuHeapDestroyAll(EmuProcess* process) {
    for (uint32_t i = 0; i < process->heapCount; ++i) {
        EmuHeapReleaseRegions(process, process->heaps[i]);
        FreeRecords(process->heaps[i]);
        process->heaps[i] = nullptr;
    }
    process->heapCount = 0;
    process->heapBlockLimit = 0;
    process->defaultHeap = nullptr;
}
