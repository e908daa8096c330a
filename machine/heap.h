// Guest heaps. The bookkeeping (segments, block descriptors, the free list,
// large blocks) lives in host records; guest memory holds the blocks and
// Windows-shaped header bytes for guest code that peeks at them. Allocation is
// best fit over the free list, splitting on allocation and merging on free;
// requests from the large threshold on get a region of their own.
#pragma once

#include <cstdint>

#include "machine/emu.h"

constexpr uint32_t kHeapSegmentLimit = 8;

// HeapRecord flags besides the creation flags (HEAP_* bits).
constexpr uint32_t kHeapGrowable = 0x2;
constexpr uint32_t kHeap64Bit = 0x10000;

// Creation and allocation flags the heaps act on (HEAP_ZERO_MEMORY is the NT layer's).
constexpr uint32_t HEAP_REALLOC_IN_PLACE_ONLY = 0x10;
constexpr uint32_t HEAP_CREATE_ENABLE_EXECUTE = 0x40000;

constexpr uint32_t kHeapBlockFree = 1;
constexpr uint32_t kHeapBlockBusy = 2;

// Guest header sizes at the heap's address.
constexpr uint32_t kHeapHeaderSize32 = 48;
constexpr uint32_t kHeapHeaderSize64 = 80;

struct HeapSegment;

struct HeapBlock {
    HeapSegment* segment;
    HeapBlock* prev;  // address order
    HeapBlock* next;
    HeapBlock* listPrev;  // the heap's free list, or the segment's busy list
    HeapBlock* listNext;
    uint64_t address;  // its header
    uint32_t size;     // header included, a multiple of the granularity
    uint32_t state;
    uint64_t userAddress;
    uint32_t requestedSize;
};

// The blocks of a segment tile its committed part after the header exactly.
struct HeapSegment {
    HeapRecord* heap;
    HeapBlock* first;  // address order
    HeapBlock* last;
    HeapBlock* firstBusy;
    HeapBlock* lastBusy;
    uint64_t base;
    uint64_t end;  // base + reserved size
    uint32_t reservedSize;
    uint32_t committedSize;  // from the base
    uint32_t headerSize;
    uint32_t index;
};

struct HeapLargeBlock {
    HeapRecord* heap;
    HeapLargeBlock* older;
    HeapLargeBlock* newer;
    uint64_t base;  // of its region; the header lies there
    uint32_t reservedSize;
    uint32_t committedSize;
    uint64_t userAddress;
    uint32_t requestedSize;
};

struct HeapRecord {
    uint64_t address;  // the base of the first segment: the guest's handle
    HeapBlock* firstFree;
    HeapBlock* lastFree;
    uint32_t freeCount;
    HeapLargeBlock* oldestLarge;
    HeapLargeBlock* newestLarge;
    uint32_t busyCount;
    uint32_t number;  // its index in the process's table
    uint32_t flags;
    uint32_t protection;
    uint32_t granularity;  // also the size of a block header
    uint32_t largeThreshold;
    uint32_t segmentCount;
    HeapSegment segments[kHeapSegmentLimit];
};

// Maximum 0 makes a growable heap of 1 MB first. Null at 16 heaps, or when
// sizes do not fit or memory cannot be had.
HeapRecord* EmuHeapCreate(EmuProcess* process, uint64_t maximumSize, uint64_t commitSize,
                          uint32_t flags);
// The user address, or 0.
uint64_t EmuHeapAlloc(EmuProcess* process, HeapRecord* heap, uint32_t size, uint32_t flags);
// The same or a new user address, or 0. A move reports the old requested size
// in `oldSize`; the caller copies the bytes and frees the old block.
uint64_t EmuHeapReAlloc(EmuProcess* process, HeapRecord* heap, uint64_t address, uint32_t size,
                        uint32_t flags, uint32_t* oldSize);
// True when the address was a busy block of the heap.
bool EmuHeapFree(EmuProcess* process, HeapRecord* heap, uint64_t address);
// Every heap's regions released (unless the process is exiting) and every
// record freed; count and block limit cleared.
void EmuHeapDestroyAll(EmuProcess* process);

// The heap whose guest address is `handle`, or null (also for 0).
HeapRecord* EmuHeapFind(EmuProcess* process, uint64_t handle);
// The busy block or large block with this user address: the segment holding
// the address decides; only an address in no segment is a large block's.
bool EmuHeapFindBusy(HeapRecord* heap, uint64_t address, HeapBlock** block, HeapLargeBlock** large);
// Frees a busy block, merging it with free neighbours; frees a large block,
// releasing its region unless the process is exiting.
void EmuHeapFreeBlock(HeapBlock* block);
void EmuHeapFreeLargeBlock(EmuProcess* process, HeapLargeBlock* block);
// Destroys one heap; the last table entry takes its place. The default heap
// is refused: the process's own allocations keep using it.
bool EmuHeapDestroy(EmuProcess* process, HeapRecord* heap);
