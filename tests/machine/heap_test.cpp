// Guest heaps in 32- and 64-bit processes: headers read back from guest
// memory, best fit, segments, in-place resizing, large blocks, and a seeded
// random run checked against the heap's invariants after every step.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "machine/heap.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Peek;
using machinetest::TestMachine;

uint32_t Read32(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

uint64_t Read64(const std::vector<uint8_t>& bytes, size_t offset) {
    uint64_t value;
    std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

struct HeapTest : ::testing::TestWithParam<bool> {
    TestMachine test{4096};
    EmuProcess* process = test.NewProcess(GetParam());
    bool wide = GetParam();
    uint32_t granule = wide ? 16 : 8;
    uint32_t threshold = wide ? 0xFF000 : 0x7F000;

    CpuContext* context() { return &process->templateContext; }

    // The 8 meaningful header bytes of the block before a user address.
    std::vector<uint8_t> EntryBefore(uint64_t user) { return Peek(context(), user - 8, 8); }
};

INSTANTIATE_TEST_SUITE_P(Bitness, HeapTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

// Everything that must hold between steps: the blocks tile each segment's
// committed part, no two free blocks touch, the lists and counts agree, and
// busy headers match their records.
void CheckHeap(EmuProcess* process, HeapRecord* heap) {
    uint32_t free = 0;
    uint32_t busy = 0;
    for (uint32_t i = 0; i < heap->segmentCount; ++i) {
        const HeapSegment& segment = heap->segments[i];
        ASSERT_EQ(segment.index, i);
        ASSERT_EQ(segment.end, segment.base + segment.reservedSize);
        ASSERT_LE(segment.committedSize, segment.reservedSize);
        uint64_t at = segment.base + segment.headerSize;
        const HeapBlock* prev = nullptr;
        for (const HeapBlock* block = segment.first; block; block = block->next) {
            ASSERT_EQ(block->segment, &segment);
            ASSERT_EQ(block->prev, prev);
            ASSERT_EQ(block->address, at);
            ASSERT_GT(block->size, 0u);
            ASSERT_EQ(block->size % heap->granularity, 0u);
            if (block->state == kHeapBlockFree) {
                ++free;
                ASSERT_FALSE(prev && prev->state == kHeapBlockFree) << "free neighbours not merged";
            } else {
                ASSERT_EQ(block->state, kHeapBlockBusy);
                ++busy;
                ASSERT_EQ(block->userAddress, block->address + heap->granularity);
                ASSERT_LE(uint64_t{block->requestedSize} + heap->granularity, block->size);
                auto entry = Peek(&process->templateContext, block->userAddress - 8, 8);
                uint16_t units;
                std::memcpy(&units, entry.data(), 2);
                EXPECT_EQ(units, block->size / heap->granularity);
                EXPECT_EQ(entry[4], 0xFF);
                EXPECT_EQ(entry[5], 1);
                EXPECT_EQ(entry[6],
                          static_cast<uint8_t>(block->size - block->requestedSize - heap->granularity));
                EXPECT_EQ(entry[7], i);
            }
            at += block->size;
            prev = block;
        }
        ASSERT_EQ(segment.last, prev);
        ASSERT_EQ(at, segment.base + segment.committedSize);
        uint32_t listed = 0;
        for (const HeapBlock* block = segment.firstBusy; block; block = block->listNext) {
            ASSERT_EQ(block->segment, &segment);
            ASSERT_EQ(block->state, kHeapBlockBusy);
            ++listed;
        }
        uint32_t inSegment = 0;
        for (const HeapBlock* block = segment.first; block; block = block->next)
            inSegment += block->state == kHeapBlockBusy;
        ASSERT_EQ(listed, inSegment);
    }
    uint32_t listedFree = 0;
    const HeapBlock* prev = nullptr;
    for (const HeapBlock* block = heap->firstFree; block; block = block->listNext) {
        ASSERT_EQ(block->state, kHeapBlockFree);
        ASSERT_EQ(block->listPrev, prev);
        prev = block;
        ++listedFree;
    }
    ASSERT_EQ(heap->lastFree, prev);
    EXPECT_EQ(listedFree, free);
    EXPECT_EQ(heap->freeCount, free);
    EXPECT_EQ(heap->busyCount, busy);
}

TEST_P(HeapTest, CreateReservesCommitsAndWritesItsHeader) {
    HeapRecord* heap = EmuHeapCreate(process, 0, 0, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(process->heapCount, 1u);
    EXPECT_EQ(heap->flags, kHeapGrowable | (wide ? kHeap64Bit : 0));
    VmRegion* region = EmuVmFindRegion(process, heap->address);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->base, heap->address);
    EXPECT_EQ(region->size, 0x100000u);
    EXPECT_EQ(heap->segments[0].committedSize, 20u * 1024);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, heap->address + 0x4000) & kVmPageRights, 0x3u);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, heap->address + 0x5000), 0u);
    ASSERT_NE(heap->firstFree, nullptr);
    EXPECT_EQ(heap->firstFree->address, heap->address + 0x4000);
    EXPECT_EQ(heap->firstFree->size, 0x1000u);

    auto header = Peek(context(), heap->address, wide ? 80 : 48);
    size_t at = wide ? 8 : 0;
    size_t word = wide ? 8 : 4;
    auto wordAt = [&](size_t index) {
        size_t offset = at + 24 + index * word;
        return wide ? Read64(header, offset) : Read32(header, offset);
    };
    if (wide) {
        EXPECT_EQ(Read64(header, 0), 0u);
    }
    EXPECT_EQ(Read32(header, at), wide ? 0xC5u : 0xC8u);
    EXPECT_EQ(Read32(header, at + 4), wide ? 0x190u : 0x111u);
    EXPECT_EQ(Read32(header, at + 8), 0xEEFFEEFFu);
    EXPECT_EQ(Read32(header, at + 12), 2u);
    EXPECT_EQ(Read32(header, at + 16), 0u);
    EXPECT_EQ(Read32(header, at + 20), wide ? 0xFF00u : 0xFE00u);
    EXPECT_EQ(wordAt(0), 0x100000u);
    EXPECT_EQ(wordAt(1), 0x5000u);
    EXPECT_EQ(wordAt(2), wide ? 0x100u : 0x200u);
    EXPECT_EQ(wordAt(3), wide ? 0x1000u : 0x2000u);
    EXPECT_EQ(wordAt(4), 0u);
    EXPECT_EQ(wordAt(5), wide ? 0x7FFFFFDEFFFu : 0x7FFDEFFFu);

    // A later heap says it is not heap 0; a debugged process shows the debug flags.
    process->beingDebugged = 1;
    HeapRecord* second = EmuHeapCreate(process, 0x20000, 0x3000, HEAP_CREATE_ENABLE_EXECUTE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->number, 1u);
    EXPECT_EQ(second->protection, PAGE_EXECUTE_READWRITE);
    EXPECT_EQ(second->segments[0].committedSize, 0x3000u + 0x4000);
    auto debugged = Peek(context(), second->address, 48);
    EXPECT_EQ(Read32(debugged, at + 12), 0x50001062u);
    EXPECT_EQ(Read32(debugged, at + 16), 0x40000060u);
}

TEST_P(HeapTest, SmallBlocksAndTheirHeaders) {
    HeapRecord* heap = EmuHeapCreate(process, 0, 0, 0);
    ASSERT_NE(heap, nullptr);
    uint64_t one = EmuHeapAlloc(process, heap, 1, 0);
    ASSERT_NE(one, 0u);
    HeapBlock* block = heap->segments[0].firstBusy;
    EXPECT_EQ(one, block->address + granule);
    EXPECT_EQ(block->size, 2 * granule);
    auto entry = EntryBefore(one);
    EXPECT_EQ(entry[0], 2);
    EXPECT_EQ(entry[4], 0xFF);
    EXPECT_EQ(entry[5], 1);
    EXPECT_EQ(entry[6], granule - 1);
    if (wide) {
        EXPECT_EQ(Read64(Peek(context(), one - 16, 8), 0), 0u);
    }

    uint64_t empty = EmuHeapAlloc(process, heap, 0, 0);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(heap->segments[0].lastBusy->size, granule);
    EXPECT_EQ(empty, one + 2 * granule);

    // HEAP_ZERO_MEMORY clears what an earlier block left behind.
    uint64_t dirty = EmuHeapAlloc(process, heap, 40, 0);
    machinetest::Poke(context(), dirty, std::vector<uint8_t>(40, 0xAB));
    ASSERT_TRUE(EmuHeapFree(process, heap, dirty));
    uint64_t clean = EmuHeapAlloc(process, heap, 40, HEAP_ZERO_MEMORY);
    EXPECT_EQ(clean, dirty);
    EXPECT_EQ(Peek(context(), clean, 40), std::vector<uint8_t>(40, 0));

    // Refusals: a negative size, no heap, an unknown or interior address.
    EXPECT_EQ(EmuHeapAlloc(process, heap, 0x80000000, 0), 0u);
    EXPECT_EQ(EmuHeapAlloc(process, nullptr, 8, 0), 0u);
    EXPECT_FALSE(EmuHeapFree(process, heap, one + 1));
    EXPECT_FALSE(EmuHeapFree(process, heap, 0x12340000));
    EXPECT_FALSE(EmuHeapFree(process, nullptr, one));
    CheckHeap(process, heap);
}

TEST_P(HeapTest, FreeMergesNeighboursInAnyOrder) {
    const int orders[][3] = {{0, 2, 1}, {0, 1, 2}, {2, 1, 0}, {1, 0, 2}};
    for (const auto& order : orders) {
        HeapRecord* heap = EmuHeapCreate(process, 0x40000, 0x8000, 0);
        ASSERT_NE(heap, nullptr);
        uint64_t blocks[3];
        for (uint64_t& block : blocks)
            block = EmuHeapAlloc(process, heap, 100, 0);
        uint64_t fence = EmuHeapAlloc(process, heap, 8, 0);
        for (int index : order) {
            ASSERT_TRUE(EmuHeapFree(process, heap, blocks[index]));
            CheckHeap(process, heap);
        }
        // One free block covers all three; the fence keeps the tail apart.
        ASSERT_EQ(heap->freeCount, 2u);
        const HeapBlock* first = heap->segments[0].first;
        EXPECT_EQ(first->state, kHeapBlockFree);
        EXPECT_EQ(first->address, blocks[0] - granule);
        EXPECT_EQ(first->address + first->size, fence - granule);
        ASSERT_TRUE(EmuHeapDestroy(process, heap));
    }
}

TEST_P(HeapTest, BestFitTakesTheSmallestThenTheFirstOfEqualSizes) {
    HeapRecord* heap = EmuHeapCreate(process, 0x40000, 0x10000, 0);
    ASSERT_NE(heap, nullptr);
    // Free holes of 64, 32, 32 and 48 bytes between busy fences.
    uint32_t sizes[] = {64, 32, 32, 48};
    uint64_t holes[4];
    for (int i = 0; i < 4; ++i) {
        holes[i] = EmuHeapAlloc(process, heap, sizes[i], 0);
        EmuHeapAlloc(process, heap, 8, 0);
    }
    for (int i : {0, 2, 1, 3})
        ASSERT_TRUE(EmuHeapFree(process, heap, holes[i]));
    // Free-list order is 64, 32 (third), 32 (second), 48, then the tail.
    EXPECT_EQ(EmuHeapAlloc(process, heap, 24, 0), holes[2]);
    EXPECT_EQ(EmuHeapAlloc(process, heap, 32, 0), holes[1]);
    EXPECT_EQ(EmuHeapAlloc(process, heap, 40, 0), holes[3]);
    // A hole larger than the block is split: its rest stays free in place.
    EXPECT_EQ(EmuHeapAlloc(process, heap, 8, 0), holes[0]);
    CheckHeap(process, heap);
}

TEST_P(HeapTest, GrowableHeapsAddSegmentsUpToEight) {
    TestMachine big(0x10000);
    EmuProcess* bigProcess = big.NewProcess(wide);
    HeapRecord* heap = EmuHeapCreate(bigProcess, 0, 0, 0);
    ASSERT_NE(heap, nullptr);
    uint32_t request = threshold - 2 * granule;  // the largest segment block
    int count = 0;
    while (EmuHeapAlloc(bigProcess, heap, request, 0))
        ++count;
    EXPECT_EQ(heap->segmentCount, kHeapSegmentLimit);
    for (uint32_t i = 1; i < heap->segmentCount; ++i) {
        EXPECT_EQ(heap->segments[i].headerSize, 0u);
        EXPECT_EQ(heap->segments[i].reservedSize, 0x100000u << i);
    }
    EXPECT_GT(count, 100);
    CheckHeap(bigProcess, heap);
    // Small requests still fit the room left in the segments.
    EXPECT_NE(EmuHeapAlloc(bigProcess, heap, 16, 0), 0u);

    // A heap with a maximum never grows past its one reservation.
    HeapRecord* fixed = EmuHeapCreate(bigProcess, 0x20000, 0, 0);
    ASSERT_NE(fixed, nullptr);
    int fixedCount = 0;
    while (EmuHeapAlloc(bigProcess, fixed, 0x1000, 0))
        ++fixedCount;
    EXPECT_EQ(fixed->segmentCount, 1u);
    EXPECT_EQ(fixed->segments[0].committedSize, 0x20000u);
    EXPECT_EQ(fixedCount, (0x20000 - 0x4000) / (0x1000 + granule));
    CheckHeap(bigProcess, fixed);
}

TEST_P(HeapTest, ReAllocInPlaceFromTheNeighbourOrTheSegmentEnd) {
    HeapRecord* heap = EmuHeapCreate(process, 0x40000, 0, 0);
    ASSERT_NE(heap, nullptr);
    uint64_t a = EmuHeapAlloc(process, heap, 32, 0);
    uint64_t b = EmuHeapAlloc(process, heap, 64, 0);
    uint64_t c = EmuHeapAlloc(process, heap, 16, 0);
    EmuHeapAlloc(process, heap, 16, 0);
    machinetest::Poke(context(), a, std::vector<uint8_t>(32, 0x5A));
    uint32_t old = 0xDEAD;

    // The busy neighbour refuses growth in place.
    EXPECT_EQ(EmuHeapReAlloc(process, heap, a, 100, HEAP_REALLOC_IN_PLACE_ONLY, &old), 0u);
    EXPECT_EQ(old, 0xDEADu);
    // Freed, the neighbour gives the room; new bytes are zeroed on request.
    ASSERT_TRUE(EmuHeapFree(process, heap, b));
    EXPECT_EQ(EmuHeapReAlloc(process, heap, a, 60, HEAP_ZERO_MEMORY, &old), a);
    EXPECT_EQ(old, 0xDEADu);
    auto bytes = Peek(context(), a, 60);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32), std::vector<uint8_t>(32, 0x5A));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 32, bytes.end()), std::vector<uint8_t>(28, 0));
    CheckHeap(process, heap);
    // Shrinking hands the cut back to the free neighbour.
    EXPECT_EQ(EmuHeapReAlloc(process, heap, a, 8, 0, &old), a);
    EXPECT_EQ(heap->segments[0].firstBusy->size, 2 * granule);
    CheckHeap(process, heap);
    // Shrinking next to a busy block makes a free block of the cut.
    EXPECT_EQ(EmuHeapReAlloc(process, heap, c, 0, 0, &old), c);
    CheckHeap(process, heap);

    // The last block grows at the segment's end, committing pages.
    uint64_t tail = EmuHeapAlloc(process, heap, 0, 0);
    while (heap->segments[0].last->state == kHeapBlockFree)
        tail = EmuHeapAlloc(process, heap, heap->segments[0].last->size - granule, 0);
    uint32_t committed = heap->segments[0].committedSize;
    EXPECT_EQ(EmuHeapReAlloc(process, heap, tail, 0x3000, HEAP_REALLOC_IN_PLACE_ONLY, &old), tail);
    EXPECT_GT(heap->segments[0].committedSize, committed);
    CheckHeap(process, heap);

    // Without room in place the block moves and the old size is reported.
    uint64_t moved = EmuHeapReAlloc(process, heap, a, 200, HEAP_ZERO_MEMORY, &old);
    EXPECT_NE(moved, 0u);
    EXPECT_NE(moved, a);
    EXPECT_EQ(old, 8u);
    EXPECT_EQ(Peek(context(), moved + 8, 192), std::vector<uint8_t>(192, 0));
    EXPECT_EQ(EmuHeapReAlloc(process, heap, 0, 8, 0, &old), 0u);
    EXPECT_EQ(EmuHeapReAlloc(process, heap, a + 4, 8, 0, &old), 0u);
    EXPECT_EQ(EmuHeapReAlloc(process, heap, a, 0x80000000, 0, &old), 0u);
    CheckHeap(process, heap);
}

TEST_P(HeapTest, LargeBlocksHaveRegionsOfTheirOwn) {
    HeapRecord* heap = EmuHeapCreate(process, 0, 0, 0);
    ASSERT_NE(heap, nullptr);
    // The block size reaches the threshold: header plus request.
    uint64_t large = EmuHeapAlloc(process, heap, threshold - granule, 0);
    ASSERT_NE(large, 0u);
    HeapLargeBlock* block = heap->newestLarge;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->userAddress, large);
    EXPECT_EQ(large, block->base + granule);
    EXPECT_EQ(block->reservedSize, (threshold + 0xFFFF) & ~0xFFFFu);
    EXPECT_EQ(block->committedSize, threshold);
    auto entry = EntryBefore(large);
    EXPECT_EQ(entry[0] | entry[1] << 8, 0);  // committed - requested - granule
    EXPECT_EQ(entry[4], 0xFF);
    EXPECT_EQ(entry[5], 9);
    ASSERT_NE(EmuVmFindRegion(process, block->base), nullptr);

    // Resized across pages: shrinking decommits, growing commits again; the
    // grown bytes of the old end's page are zeroed.
    uint32_t old = 0;
    machinetest::Poke(context(), large, std::vector<uint8_t>(0x3000, 0x77));
    EXPECT_EQ(EmuHeapReAlloc(process, heap, large, 0x1000, 0, &old), large);
    EXPECT_EQ(block->committedSize, 0x2000u);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, block->base + 0x2000) & kVmPageRights, 0u);
    EXPECT_EQ(Peek(context(), large + 0xFF0, 8)[0], 0x77);
    EXPECT_EQ(EmuHeapReAlloc(process, heap, large, 0x2800, HEAP_ZERO_MEMORY, &old), large);
    EXPECT_EQ(block->committedSize, 0x3000u);
    EXPECT_EQ(block->requestedSize, 0x2800u);
    EXPECT_EQ(Peek(context(), large + 0x1000, 0x1800), std::vector<uint8_t>(0x1800, 0));
    EXPECT_EQ(EmuHeapReAlloc(process, heap, large, 0x7FFFFFF0, HEAP_REALLOC_IN_PLACE_ONLY, &old), 0u);

    // A segment block asked to reach the threshold moves into a large block.
    uint64_t small = EmuHeapAlloc(process, heap, 64, 0);
    EXPECT_EQ(EmuHeapReAlloc(process, heap, small, threshold, HEAP_REALLOC_IN_PLACE_ONLY, &old), 0u);
    uint64_t grown = EmuHeapReAlloc(process, heap, small, threshold, 0, &old);
    EXPECT_EQ(old, 64u);
    ASSERT_NE(heap->newestLarge, block);
    EXPECT_EQ(heap->newestLarge->userAddress, grown);
    ASSERT_TRUE(EmuHeapFree(process, heap, grown));

    uint64_t base = block->base;
    ASSERT_TRUE(EmuHeapFree(process, heap, large));
    EXPECT_EQ(EmuVmFindRegion(process, base), nullptr);
    EXPECT_EQ(heap->newestLarge, nullptr);

    // A heap with a maximum takes no large blocks.
    HeapRecord* fixed = EmuHeapCreate(process, 0x200000, 0, 0);
    EXPECT_EQ(EmuHeapAlloc(process, fixed, threshold, 0), 0u);
}

TEST_P(HeapTest, SizesThatDoNotFitTheRecordsFail) {
    EXPECT_EQ(EmuHeapCreate(process, 0x100000000, 0, 0), nullptr);
    EXPECT_EQ(EmuHeapCreate(process, 0xFFFFF000, 0, 0), nullptr);  // rounds to 4 GB
    EXPECT_EQ(EmuHeapCreate(process, 0, 0xFFFFE000, 0), nullptr);  // commit + 16 KB
    EXPECT_EQ(EmuHeapCreate(process, 0, ~0ull, 0), nullptr);
    EXPECT_EQ(process->heapCount, 0u);
    EXPECT_EQ(process->regions.count, 0u);
    HeapRecord* heap = EmuHeapCreate(process, 0, 0, 0);
    // The largest request a 32-bit size allows is a large block too big to reserve.
    EXPECT_EQ(EmuHeapAlloc(process, heap, 0x7FFFFFFF, 0), 0u);
    EXPECT_EQ(heap->newestLarge, nullptr);
}

TEST_P(HeapTest, LimitsOnHeapsAndBlocks) {
    for (uint32_t i = 0; i < kEmuHeapLimit; ++i)
        ASSERT_NE(EmuHeapCreate(process, 0x10000, 0, 0), nullptr);
    EXPECT_EQ(EmuHeapCreate(process, 0x10000, 0, 0), nullptr);

    process->heapBlockLimit = 3;
    HeapRecord* heap = process->heaps[0];
    EXPECT_NE(EmuHeapAlloc(process, heap, 8, 0), 0u);  // busy 1, free 1
    EXPECT_NE(EmuHeapAlloc(process, heap, 8, 0), 0u);  // busy 2, free 1
    EXPECT_EQ(EmuHeapAlloc(process, heap, 8, 0), 0u);
}

TEST_P(HeapTest, DestroyOneHeapMovesTheLastIntoItsPlace) {
    HeapRecord* first = EmuHeapCreate(process, 0, 0, 0);
    process->defaultHeap = first;
    HeapRecord* second = EmuHeapCreate(process, 0, 0, 0);
    HeapRecord* third = EmuHeapCreate(process, 0, 0, 0);
    EmuHeapAlloc(process, second, threshold, 0);
    EmuHeapAlloc(process, second, 64, 0);
    uint64_t secondBase = second->address;
    uint32_t regions = process->regions.count;

    EXPECT_EQ(EmuHeapFind(process, secondBase), second);
    EXPECT_EQ(EmuHeapFind(process, 0), nullptr);
    EXPECT_EQ(EmuHeapFind(process, secondBase + 8), nullptr);
    EXPECT_FALSE(EmuHeapDestroy(process, first));  // the default heap stays
    ASSERT_TRUE(EmuHeapDestroy(process, second));
    EXPECT_EQ(process->regions.count, regions - 2);
    EXPECT_EQ(EmuVmFindRegion(process, secondBase), nullptr);
    EXPECT_EQ(process->heapCount, 2u);
    EXPECT_EQ(process->heaps[1], third);
    EXPECT_EQ(third->number, 1u);
    EXPECT_EQ(EmuHeapFind(process, secondBase), nullptr);
    EXPECT_FALSE(EmuHeapDestroy(process, nullptr));

    EmuHeapDestroyAll(process);
    EXPECT_EQ(process->heapCount, 0u);
    EXPECT_EQ(process->heapBlockLimit, 0u);
    EXPECT_EQ(process->defaultHeap, nullptr);
    EXPECT_EQ(process->regions.count, 0u);
}

TEST_P(HeapTest, ExitingProcessKeepsItsRegionsAtDestroy) {
    HeapRecord* heap = EmuHeapCreate(process, 0, 0, 0);
    ASSERT_NE(EmuHeapAlloc(process, heap, threshold, 0), 0u);
    process->reapState = 1;
    EmuHeapDestroyAll(process);
    EXPECT_EQ(process->regions.count, 2u);
    EXPECT_EQ(process->heapCount, 0u);
    process->reapState = 0;
}

// Allocations, frees and reallocations at random, as a guest's allocator
// would use them; every block carries bytes of its own that must survive.
TEST_P(HeapTest, RandomSequenceKeepsEveryInvariant) {
    TestMachine big(0x8000);
    EmuProcess* p = big.NewProcess(wide);
    CpuContext* ctx = &p->templateContext;
    HeapRecord* heap = EmuHeapCreate(p, 0, 0, 0);
    ASSERT_NE(heap, nullptr);
    std::mt19937 random(wide ? 64 : 32);
    std::map<uint64_t, std::vector<uint8_t>> live;
    auto pickSize = [&]() -> uint32_t {
        switch (random() % 16) {
            case 0: return random() % 4;
            case 1: return threshold - granule + random() % 0x3000;  // large
            case 2:
            case 3: return 0x1000 + random() % 0x8000;
            default: return random() % 300;
        }
    };
    auto fill = [&](uint64_t address, uint32_t size) {
        std::vector<uint8_t> bytes(size);
        for (auto& byte : bytes)
            byte = static_cast<uint8_t>(random());
        if (size)
            machinetest::Poke(ctx, address, bytes);
        live[address] = bytes;
    };
    for (int step = 0; step < 1000; ++step) {
        uint32_t action = random() % 10;
        if (action < 5 || live.empty()) {
            uint32_t size = pickSize();
            uint64_t address = EmuHeapAlloc(p, heap, size, random() % 2 ? HEAP_ZERO_MEMORY : 0);
            ASSERT_NE(address, 0u) << "step " << step;
            ASSERT_EQ(live.count(address), 0u);
            fill(address, size);
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            uint64_t address = it->first;
            if (action < 8) {
                ASSERT_TRUE(EmuHeapFree(p, heap, address));
                live.erase(it);
            } else {
                std::vector<uint8_t> old = it->second;
                uint32_t size = pickSize();
                uint32_t oldSize = 0;
                uint64_t result = EmuHeapReAlloc(p, heap, address, size, 0, &oldSize);
                ASSERT_NE(result, 0u);
                uint32_t kept = size < old.size() ? size : static_cast<uint32_t>(old.size());
                if (result != address) {
                    // The caller's part: copy, then free the old block.
                    ASSERT_EQ(oldSize, old.size());
                    ASSERT_EQ(EmuGuestCopy(ctx, result, address, kept), 0);
                    ASSERT_TRUE(EmuHeapFree(p, heap, address));
                }
                live.erase(address);
                old.resize(kept);
                std::vector<uint8_t> grown(size - kept);
                for (auto& byte : grown)
                    byte = static_cast<uint8_t>(random());
                if (!grown.empty())
                    machinetest::Poke(ctx, result + kept, grown);
                old.insert(old.end(), grown.begin(), grown.end());
                live[result] = old;
            }
        }
        ASSERT_NO_FATAL_FAILURE(CheckHeap(p, heap)) << "step " << step;
        if (step % 50 == 0) {
            for (const auto& [address, bytes] : live)
                ASSERT_EQ(Peek(ctx, address, bytes.size()), bytes) << "step " << step;
        }
        uint32_t largeCount = 0;
        for (HeapLargeBlock* large = heap->oldestLarge; large; large = large->newer)
            ++largeCount;
        ASSERT_EQ(heap->busyCount + largeCount, live.size());
    }
    for (const auto& [address, bytes] : live)
        ASSERT_EQ(Peek(ctx, address, bytes.size()), bytes);
    EmuHeapDestroyAll(p);
    EXPECT_EQ(p->regions.count, 0u);
    EXPECT_EQ(p->regions.first, nullptr);
}

}  // namespace
