// Address-space regions and the reserve, commit and free operations.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "machine/emu.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::EntryAt;
using machinetest::TestMachine;

constexpr uint32_t kPrivate = MEM_PRIVATE | MEM_RESERVE;
constexpr uint32_t kPrivateCommit = MEM_PRIVATE | MEM_RESERVE | MEM_COMMIT;

using Range = std::pair<uint64_t, uint64_t>;

std::vector<Range> Regions(EmuProcess* process) {
    std::vector<Range> ranges;
    for (VmRegion* region = process->regions.first; region; region = region->next) {
        EXPECT_EQ(region->end, region->base + region->size);
        if (region->next) {
            EXPECT_EQ(region->next->prev, region);
        }
        ranges.emplace_back(region->base, region->end);
    }
    EXPECT_EQ(ranges.size(), process->regions.count);
    return ranges;
}

TEST(Protection, ConvertsToRightsAndBack) {
    struct Case {
        uint32_t protection;
        int32_t rights;
    };
    const Case cases[] = {
        {PAGE_NOACCESS, 0},           {PAGE_READONLY, 0x1},
        {PAGE_READWRITE, 0x3},        {PAGE_WRITECOPY, 0x100003},
        {PAGE_EXECUTE, 0x4},          {PAGE_EXECUTE_READ, 0x5},
        {PAGE_EXECUTE_READWRITE, 0x7}, {PAGE_EXECUTE_WRITECOPY, 0x100007},
        {0x140, 0x200007},            {0x104, 0x200003},
        {0x101, -1},                  {0x06, -1},
        {0x00, -1},                   {0x204, 0x3},
        {0x404, 0x3},                 {0x800, -1},
        {0x1004, -1},                 {0x3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protection);
        EXPECT_EQ(EmuVmProtectToRights(c.protection), c.rights);
        if (c.rights >= 0 && !(c.protection & 0x600)) {
            EXPECT_EQ(EmuVmRightsToProtect(static_cast<uint32_t>(c.rights)), c.protection);
        }
    }
    // Other page bits do not count; rights without a PAGE_* value give 0.
    EXPECT_EQ(EmuVmRightsToProtect(0x10093), PAGE_READWRITE);
    EXPECT_EQ(EmuVmRightsToProtect(0x2), 0u);
    EXPECT_EQ(EmuVmRightsToProtect(0x100001), 0u);
}

TEST(UserSpace, BoundsByBitnessImageAndMachine) {
    struct Case {
        bool is64Bit;
        bool largeAddressAware;
        bool wow64;
        uint32_t machineFlags;
        uint64_t highest;
        uint64_t top;
        size_t regions;
    };
    const Case cases[] = {
        {true, false, false, 0, 0x7FFFFFEFFFF, 0x7FFFFFF0000, 0},
        {false, false, false, 0, 0x7FFEFFFF, 0x7FFF0000, 0},
        {false, true, false, 0, 0x7FFEFFFF, 0x7FFF0000, 0},
        {false, true, true, 0, 0xFFFEFFFF, 0xFFFF0000, 0},
        {false, true, false, kMachineLargeUserSpace, 0xBFFEFFFF, 0xBFFF0000, 0},
        {false, false, false, kMachineLargeUserSpace, 0xBFFEFFFF, 0xBFFF0000, 1},
        {false, false, true, kMachineLargeUserSpace, 0xBFFEFFFF, 0xBFFF0000, 1},
    };
    for (const Case& c : cases) {
        TestMachine test(512, c.machineFlags);
        EmuProcess* process = test.NewProcess(c.is64Bit, c.largeAddressAware, c.wow64);
        EXPECT_EQ(process->highestUserAddress, c.highest);
        EXPECT_EQ(process->userSpaceTop, c.top);
        EXPECT_EQ(process->regions.top, c.top);
        EXPECT_EQ(process->regions.lowest, 0x10000u);
        EXPECT_EQ(Regions(process).size(), c.regions);
    }
}

TEST(UserSpace, UpperGigabyteStaysReservedForImagesThatDidNotAsk) {
    TestMachine test(512, kMachineLargeUserSpace);
    EmuProcess* process = test.NewProcess();
    uint64_t base = 0x80000000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0, kPrivate, PAGE_READWRITE),
              STATUS_CONFLICTING_ADDRESSES);
    base = 0xB0000000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0, kPrivate, PAGE_READWRITE),
              STATUS_CONFLICTING_ADDRESSES);
    base = 0x7FFE0000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x10000, 0, kPrivate, PAGE_READWRITE), 0);
    base = 0;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0, kPrivate | MEM_TOP_DOWN, PAGE_READWRITE), 0);
    EXPECT_EQ(base, 0x7FFF0000u);
    EXPECT_EQ(Regions(process).back(), Range(0x80000000, 0xC0000000));
    EXPECT_EQ(process->regions.last->protection, PAGE_NOACCESS);
}

TEST(Regions, StartEmptyWithTheWideDefaultBounds) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    EmuVmFreeRegions(process);
    EmuVmInitRegions(process, 100);
    EXPECT_EQ(process->regions.lowest, 0u);
    EXPECT_EQ(process->regions.top, 0x0008000000000000u);
    EXPECT_EQ(process->regions.capacity, kVmInlineRegionNodes);
    EXPECT_EQ(process->regions.limit, 100u);
    EXPECT_EQ(process->regions.count, 0u);
}

TEST(Regions, InsertKeepsOrderAndRefusesOverlaps) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    ASSERT_NE(EmuVmInsertRegion(process, 0x500000, 0x10000, kPrivate, PAGE_READWRITE), nullptr);
    ASSERT_NE(EmuVmInsertRegion(process, 0x300000, 0x10000, kPrivate, PAGE_READWRITE), nullptr);
    ASSERT_NE(EmuVmInsertRegion(process, 0x310000, 0x1F0000, kPrivate, PAGE_READWRITE), nullptr);
    ASSERT_NE(EmuVmInsertRegion(process, 0x7FFE0000, 0x10000, kPrivate, PAGE_READONLY), nullptr);
    struct Refused {
        uint64_t base;
        uint64_t size;
    };
    for (Refused r : {Refused{0x30F000, 0x2000}, Refused{0x500000, 0x1000}, Refused{0x50F000, 0x1000},
                      Refused{0x2F0000, 0x20000}, Refused{0x400000, 0}, Refused{~0ull - 0xFFF, 0x2000},
                      Refused{0x7FFF0000, 0x1000}, Refused{0x7FFFF000, 0x2000}, Refused{0x200000, 0x1000000}}) {
        SCOPED_TRACE(r.base);
        EXPECT_EQ(EmuVmInsertRegion(process, r.base, r.size, kPrivate, PAGE_READWRITE), nullptr);
    }
    EXPECT_EQ(Regions(process), (std::vector<Range>{{0x300000, 0x310000},
                                                     {0x310000, 0x500000},
                                                     {0x500000, 0x510000},
                                                     {0x7FFE0000, 0x7FFF0000}}));
    EmuVmRemoveRegionAt(process, 0x310000);
    EmuVmRemoveRegionAt(process, 0x311000);  // no region starts there
    EXPECT_EQ(Regions(process).size(), 3u);
    EXPECT_EQ(EmuVmFindRegion(process, 0x50FFFF)->base, 0x500000u);
    EXPECT_EQ(EmuVmFindRegion(process, 0x510000), nullptr);
    EXPECT_EQ(EmuVmFindRegion(process, 0x400000), nullptr);
}

TEST(Regions, TrimCutsStartEndMiddleOrWhole) {
    struct Case {
        uint64_t address;
        uint64_t size;
        bool done;
        std::vector<Range> after;
    };
    const Case cases[] = {
        {0x400000, 0x10000, true, {}},
        {0x400000, 0x4000, true, {{0x404000, 0x410000}}},
        {0x40C000, 0x4000, true, {{0x400000, 0x40C000}}},
        {0x404000, 0x2000, true, {{0x400000, 0x404000}, {0x406000, 0x410000}}},
        {0x404000, 0, false, {{0x400000, 0x410000}}},
        {0x40F000, 0x2000, false, {{0x400000, 0x410000}}},
        {0x3FF000, 0x2000, false, {{0x400000, 0x410000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        TestMachine test;
        EmuProcess* process = test.NewProcess();
        VmRegion* region = EmuVmInsertRegion(process, 0x400000, 0x10000, kPrivate, PAGE_EXECUTE_READ);
        EXPECT_EQ(EmuVmTrimRegion(process, region, c.address, c.size), c.done);
        EXPECT_EQ(Regions(process), c.after);
        for (VmRegion* r = process->regions.first; r; r = r->next) {
            EXPECT_EQ(r->type, kPrivate);
            EXPECT_EQ(r->protection, PAGE_EXECUTE_READ);
        }
    }
}

TEST(Regions, FreeRangeSearchBothWays) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    // Below the lowest address, as a reservation of page zero leaves it.
    ASSERT_NE(EmuVmInsertRegion(process, 0x0, 0x1000, kPrivate, PAGE_READWRITE), nullptr);
    ASSERT_NE(EmuVmInsertRegion(process, 0x10000, 0x3000, kPrivate, PAGE_READWRITE), nullptr);
    ASSERT_NE(EmuVmInsertRegion(process, 0x30000, 0x10000, kPrivate, PAGE_READWRITE), nullptr);
    ASSERT_NE(EmuVmInsertRegion(process, 0x7FFD0000, 0x20000, kPrivate, PAGE_READWRITE), nullptr);

    EXPECT_EQ(EmuVmFindFreeBottomUp(process, 0x10000, 0x10000), 0x20000u);
    EXPECT_EQ(EmuVmFindFreeBottomUp(process, 0x10001, 0x10000), 0x40000u);
    EXPECT_EQ(EmuVmFindFreeBottomUp(process, 0x1000, 0x1000), 0x13000u);
    EXPECT_EQ(EmuVmFindFreeBottomUp(process, 0x7FF90000, 0x10000), 0x40000u);
    EXPECT_EQ(EmuVmFindFreeBottomUp(process, 0x7FFA0000, 0x10000), kVmNoRoom);

    EXPECT_EQ(EmuVmFindFreeTopDown(process, 0x10000, 0x10000), 0x7FFC0000u);
    EXPECT_EQ(EmuVmFindFreeTopDown(process, 0x1000, 0x1000), 0x7FFCF000u);
    EXPECT_EQ(EmuVmFindFreeTopDown(process, 0x7FF80000, 0x10000), 0x50000u);
    EXPECT_EQ(EmuVmFindFreeTopDown(process, 0x7FFA0000, 0x10000), kVmNoRoom);
    EXPECT_EQ(EmuVmFindFreeTopDown(process, 0x80000000, 0x10000), kVmNoRoom);
    EXPECT_EQ(EmuVmFindFreeTopDown(process, ~0ull, 0x10000), kVmNoRoom);

    TestMachine empty;
    EmuProcess* bare = empty.NewProcess();
    EXPECT_EQ(EmuVmFindFreeBottomUp(bare, 0x7FFE0000, 0x10000), 0x10000u);
    EXPECT_EQ(EmuVmFindFreeBottomUp(bare, 0x7FFE0001, 0x10000), kVmNoRoom);
    EXPECT_EQ(EmuVmFindFreeTopDown(bare, 0x7FFE0000, 0x10000), 0x10000u);
}

TEST(Allocate, PlacesAndSizesReservations) {
    struct Case {
        uint64_t address;
        uint64_t reserve;
        uint64_t commit;
        uint32_t type;
        uint64_t base;
        Range region;
        uint64_t committedPages;  // from the base
    };
    const Case cases[] = {
        // The size is rounded to a page before the address's page offset is added.
        {0x401234, 1, 0, kPrivate, 0x400000, {0x400000, 0x403000}, 0},
        {0x401234, 1, 0, kPrivate | kVmPageGranularity, 0x401000, {0x401000, 0x403000}, 0},
        {0x401000, 0x1000, 0x1000, kPrivateCommit, 0x400000, {0x400000, 0x402000}, 2},
        {0, 0x3000, 0x3000, kPrivateCommit, 0x10000, {0x10000, 0x13000}, 3},
        {0, 0x3000, 0x1000, kPrivateCommit | MEM_TOP_DOWN, 0x7FFE0000, {0x7FFE0000, 0x7FFE3000}, 1},
        {0, 1, 0, kPrivate | kVmPageGranularity, 0x10000, {0x10000, 0x11000}, 0},
        // Never committed past the reservation.
        {0, 0x1000, 0x5000, kPrivateCommit, 0x10000, {0x10000, 0x11000}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + c.reserve);
        TestMachine test;
        EmuProcess* process = test.NewProcess();
        uint64_t base = c.address;
        ASSERT_EQ(EmuVmAllocate(process, &base, c.reserve, c.commit, c.type, PAGE_READWRITE), 0);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(Regions(process), std::vector<Range>{c.region});
        EXPECT_EQ(process->regions.first->type, c.type);
        EXPECT_EQ(process->regions.first->protection, PAGE_READWRITE);
        for (uint64_t page = c.region.first; page < c.region.second + 0x2000; page += kVmPageSize) {
            bool committed = page < c.base + c.committedPages * kVmPageSize;
            EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, page),
                      committed ? kVmPageZeroFill | kVmPageRead | kVmPageWrite : 0u)
                << std::hex << page;
        }
    }
}

TEST(Allocate, CommitsOnlyTouchedPagesInsideOneRegion) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    uint64_t base = 0x400000;
    ASSERT_EQ(EmuVmAllocate(process, &base, 0x10000, 0, kPrivate, PAGE_READWRITE), 0);
    base = 0x402FFF;
    ASSERT_EQ(EmuVmAllocate(process, &base, 0, 0x10, MEM_COMMIT, PAGE_EXECUTE_READ), 0);
    EXPECT_EQ(base, 0x402000u);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0x401000), 0u);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0x402000), kVmPageZeroFill | 0x5);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0x403000), kVmPageZeroFill | 0x5);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0x404000), 0u);

    struct Refused {
        uint64_t address;
        uint64_t size;
    };
    for (Refused r : {Refused{0x300000, 0x1000}, Refused{0x40F000, 0x2000}, Refused{0, 0x1000},
                      Refused{0x410000, 0x1000}, Refused{0xFFFFFFFFFFFFF000, 0x2000},
                      Refused{0x400000, ~0ull}}) {
        base = r.address;
        EXPECT_EQ(EmuVmAllocate(process, &base, 0, r.size, MEM_COMMIT, PAGE_READWRITE),
                  STATUS_CONFLICTING_ADDRESSES);
        EXPECT_EQ(base, r.address);
    }
}

TEST(Allocate, CommitAgainChangesRightsKeepsContents) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    uint64_t base = 0;
    ASSERT_EQ(EmuVmAllocate(process, &base, 0x2000, 0x2000, kPrivateCommit, PAGE_READWRITE), 0);
    VmPageEntry* entry = EmuVmWalk(&process->pageMap, base);
    uint8_t* data = EmuVmAttachFrame(&process->pageMap, entry);
    data[7] = 0x5A;
    ASSERT_EQ(EmuVmAllocate(process, &base, 0, 0x2000, MEM_COMMIT, PAGE_READONLY | PAGE_GUARD), 0);
    EXPECT_EQ(entry->data, data);
    EXPECT_EQ(data[7], 0x5A);
    EXPECT_EQ(entry->flags, kVmPageZeroFill | kVmPagePresent | kVmPageRead | kVmPageGuard);
}

TEST(Allocate, RefusalsFollowTheStatusTable) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    uint64_t base = 0x400000;
    ASSERT_EQ(EmuVmAllocate(process, &base, 0x10000, 0, kPrivate, PAGE_READWRITE), 0);
    ASSERT_NE(EmuVmInsertRegion(process, 0x600000, 0x10000, MEM_MAPPED, PAGE_READONLY), nullptr);
    ASSERT_NE(EmuVmInsertRegion(process, 0x700000, 0x10000, MEM_IMAGE, PAGE_EXECUTE_WRITECOPY),
              nullptr);
    struct Case {
        uint64_t address;
        uint64_t reserve;
        uint64_t commit;
        uint32_t protection;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0, 0x1000, 0, 0x06, STATUS_INVALID_PAGE_PROTECTION},
        {0, 0x1000, 0, PAGE_NOACCESS | PAGE_GUARD, STATUS_INVALID_PAGE_PROTECTION},
        {0, 0, 0, PAGE_READWRITE, STATUS_INVALID_PARAMETER_4},
        {0x408000, 0x1000, 0, PAGE_READWRITE, STATUS_CONFLICTING_ADDRESSES},
        {0x3F0000, 0x20000, 0, PAGE_READWRITE, STATUS_CONFLICTING_ADDRESSES},
        {0x7FFF0000, 0x1000, 0, PAGE_READWRITE, STATUS_INVALID_ADDRESS},
        {0x7FFE0000, 0x10001, 0, PAGE_READWRITE, STATUS_INVALID_ADDRESS},
        {0xFFFFFFFFFFFF0000, 0x1000, 0, PAGE_READWRITE, STATUS_INVALID_ADDRESS},
        {0x10000, ~0ull, 0, PAGE_READWRITE, STATUS_INVALID_ADDRESS},
        {0, ~0ull, ~0ull, PAGE_READWRITE, STATUS_NO_MEMORY},
        {0, 0x80000000, 0, PAGE_READWRITE, STATUS_NO_MEMORY},
        {0x601000, 0, 0x1000, PAGE_READWRITE, STATUS_ALREADY_COMMITTED},
        {0x700000, 0, 0x1000, PAGE_READONLY, STATUS_ALREADY_COMMITTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + c.reserve);
        uint64_t address = c.address;
        EXPECT_EQ(EmuVmAllocate(process, &address, c.reserve, c.commit, kPrivateCommit, c.protection),
                  c.status);
        EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(Regions(process).size(), 3u);

    process->reapState = 1;
    base = 0;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0, kPrivate, PAGE_READWRITE),
              STATUS_PROCESS_IS_TERMINATING);
    EXPECT_EQ(EmuVmFree(process, 0x400000, 0, MEM_RELEASE), STATUS_PROCESS_IS_TERMINATING);
}

TEST(Allocate, NodeLimitRefusesReservationsButNotCommits) {
    TestMachine test;
    test.machine->settings.regionLimit = 64;
    EmuProcess* process = test.NewProcess();
    for (int i = 0; i < 64; ++i) {
        uint64_t base = 0;
        ASSERT_EQ(EmuVmAllocate(process, &base, 0x1000, 0, kPrivate, PAGE_READWRITE), 0) << i;
    }
    EXPECT_EQ(process->regions.capacity, 64u);
    for (int i = 0; i < 3; ++i) {
        uint64_t base = 0;
        EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0, kPrivate, PAGE_READWRITE),
                  STATUS_NO_MEMORY);
    }
    uint64_t base = 0x20000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0, kPrivate, PAGE_READWRITE),
              STATUS_CONFLICTING_ADDRESSES);
    base = 0x10000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0, 0x1000, MEM_COMMIT, PAGE_READWRITE), 0);
    // Splitting needs a node too.
    base = 0x7FF0000;
    EXPECT_EQ(EmuVmFree(process, 0x10000, 0, MEM_RELEASE), 0);
    ASSERT_EQ(EmuVmAllocate(process, &base, 0x10000, 0, kPrivate | kVmPageGranularity,
                            PAGE_READWRITE),
              0);
    EXPECT_EQ(EmuVmFree(process, 0x7FF4000, 0x1000, MEM_RELEASE), STATUS_UNABLE_TO_FREE_VM);
    EXPECT_EQ(Regions(process).back(), Range(0x7FF0000, 0x8000000));
}

TEST(Allocate, FailedCommitLeavesNoRegion) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    for (uint64_t i = 0; process->pageMap.leafCount < kVmLeafTableLimit; ++i)
        ASSERT_TRUE(EmuVmEnsureTables(&process->pageMap, 0x10000000 + i * 0x200000));
    uint64_t base = 0;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0x1000, kPrivateCommit, PAGE_READWRITE),
              STATUS_NO_MEMORY);
    EXPECT_EQ(base, 0u);
    EXPECT_TRUE(Regions(process).empty());
    // Inside the existing tables commits still work.
    base = 0x10000000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x1000, 0x1000, kPrivateCommit, PAGE_READWRITE), 0);
}

TEST(Commit, CoversEveryPageTheRangeTouches) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    ASSERT_EQ(EmuVmCommit(process, 0xF711AD60, 0x10000, 0x3), 0);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0xF711A000), kVmPageZeroFill | 0x3);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0xF712A000), kVmPageZeroFill | 0x3);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0xF712B000), 0u);
    EXPECT_EQ(EmuVmCommit(process, 0x10000, 0, 0x3), 0);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0x10000), 0u);
    EXPECT_EQ(EmuVmCommit(process, 0xFFFFFFFFFFFFF000, 0x2000, 0x3), -1);
    EXPECT_EQ(EmuVmCommit(process, kVmLowerHalfEnd - 0x1000, 0x2000, 0x3), -1);
}

struct FreeFixture : ::testing::Test {
    TestMachine test;
    EmuProcess* process = test.NewProcess();

    void SetUp() override {
        uint64_t base = 0x400000;
        ASSERT_EQ(EmuVmAllocate(process, &base, 0x10000, 0x10000, kPrivateCommit, PAGE_READWRITE),
                  0);
        for (uint64_t page = 0x400000; page < 0x410000; page += kVmPageSize)
            EmuVmAttachFrame(&process->pageMap, EmuVmWalk(&process->pageMap, page));
    }

    bool Committed(uint64_t page) {
        return EmuVmQueryPageFlags(&process->pageMap, page) & kVmPageZeroFill;
    }
};

TEST_F(FreeFixture, ReleasingTheMiddleSplits) {
    uint32_t freeBefore = 0;
    for (VmFrame* f = test.pool()->freeList; f; f = f->next)
        ++freeBefore;
    EXPECT_EQ(EmuVmFree(process, 0x404000, 0x2000, MEM_RELEASE), 0);
    EXPECT_EQ(Regions(process), (std::vector<Range>{{0x400000, 0x404000}, {0x406000, 0x410000}}));
    EXPECT_EQ(process->regions.last->type, kPrivateCommit);
    EXPECT_EQ(process->regions.last->protection, PAGE_READWRITE);
    EXPECT_TRUE(Committed(0x403000));
    EXPECT_FALSE(Committed(0x404000));
    EXPECT_FALSE(Committed(0x405000));
    EXPECT_TRUE(Committed(0x406000));
    uint32_t freeAfter = 0;
    for (VmFrame* f = test.pool()->freeList; f; f = f->next)
        ++freeAfter;
    EXPECT_EQ(freeAfter, freeBefore + 2);
}

TEST_F(FreeFixture, StatusesByTypeSizeAndPlace) {
    ASSERT_NE(EmuVmInsertRegion(process, 0x600000, 0x10000, MEM_MAPPED, PAGE_READONLY), nullptr);
    struct Case {
        uint64_t address;
        uint64_t size;
        uint32_t type;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0x401000, 0, MEM_RELEASE, STATUS_FREE_VM_NOT_AT_BASE},
        {0x401000, 0, MEM_DECOMMIT, STATUS_FREE_VM_NOT_AT_BASE},
        {0x40F000, 0x2000, MEM_RELEASE, STATUS_UNABLE_TO_FREE_VM},
        {0x40F000, 0x2000, MEM_DECOMMIT, STATUS_UNABLE_TO_FREE_VM},
        {0x40F000, ~0ull, MEM_DECOMMIT, STATUS_UNABLE_TO_FREE_VM},
        {0x300000, 0, MEM_RELEASE, STATUS_INVALID_ADDRESS},
        {0x410000, 0x1000, MEM_RELEASE, STATUS_INVALID_ADDRESS},
        {0x600000, 0, MEM_RELEASE, STATUS_UNABLE_TO_DELETE_SECTION},
        {0x601000, 0x1000, MEM_DECOMMIT, STATUS_UNABLE_TO_DELETE_SECTION},
        {0x400000, 0, 0x1000, STATUS_SUCCESS},  // not a free type: nothing happens
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(EmuVmFree(process, c.address, c.size, c.type), c.status);
    }
    EXPECT_EQ(Regions(process), (std::vector<Range>{{0x400000, 0x410000}, {0x600000, 0x610000}}));
    for (uint64_t page = 0x400000; page < 0x410000; page += kVmPageSize)
        EXPECT_TRUE(Committed(page));
}

TEST_F(FreeFixture, DecommitKeepsTheRegion) {
    EXPECT_EQ(EmuVmFree(process, 0x402000, 0x1001, MEM_DECOMMIT), 0);
    EXPECT_TRUE(Committed(0x401000));
    EXPECT_FALSE(Committed(0x402000));
    EXPECT_FALSE(Committed(0x403000));
    EXPECT_TRUE(Committed(0x404000));
    EXPECT_EQ(EmuVmFree(process, 0x400000, 0, MEM_DECOMMIT), 0);
    EXPECT_EQ(Regions(process), std::vector<Range>{Range(0x400000, 0x410000)});
    for (uint64_t page = 0x400000; page < 0x410000; page += kVmPageSize)
        EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, page), 0u);
    // Committing again is allowed: the reservation stays.
    uint64_t base = 0x400000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0, 0x1000, MEM_COMMIT, PAGE_READONLY), 0);
}

TEST_F(FreeFixture, ReleaseAtBaseDropsRegionAndFrames) {
    EXPECT_EQ(EmuVmFree(process, 0x400000, 0, MEM_RELEASE), 0);
    EXPECT_TRUE(Regions(process).empty());
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0x40F000), 0u);
    EXPECT_EQ(EmuVmFree(process, 0x400000, 0, MEM_RELEASE), STATUS_INVALID_ADDRESS);
    uint64_t base = 0x400000;
    EXPECT_EQ(EmuVmAllocate(process, &base, 0x10000, 0, kPrivate, PAGE_READWRITE), 0);
}

}  // namespace
