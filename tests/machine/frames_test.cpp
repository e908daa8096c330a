// The frame pool and the page map: limits, sharing, copy-on-write, unmapping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/emu.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::EntryAt;
using machinetest::TestMachine;

constexpr uint64_t kLeafSpan = 0x200000;

// Attaches a frame to each page from `address` until the pool refuses.
uint32_t AttachUntilRefused(VmPageMap* map, uint64_t address, uint32_t most) {
    for (uint32_t i = 0; i < most; ++i) {
        VmPageEntry* entry = EntryAt(map, address + i * kVmPageSize);
        if (!entry || !EmuVmAttachFrame(map, entry))
            return i;
    }
    return most;
}

TEST(FramePool, GrowsByBlocksUpToTheLimit) {
    struct Case {
        uint32_t limit;
        uint32_t frames;  // frames handed out before the first refusal
    };
    // Capacity grows 64 at a time while below the limit, so it may pass it.
    for (Case c : {Case{512, 512}, Case{300, 320}, Case{256, 256}, Case{100, 256}}) {
        SCOPED_TRACE(c.limit);
        TestMachine test(c.limit);
        EmuProcess* process = test.NewProcess();
        EXPECT_EQ(AttachUntilRefused(&process->pageMap, 0x10000, 1000), c.frames);
        EXPECT_EQ(test.pool()->capacity, c.frames);
        EXPECT_EQ(test.pool()->flags & kVmPoolExhausted, kVmPoolExhausted);
    }
}

TEST(FramePool, ReleasedFramesAreReusedBeforeGrowing) {
    TestMachine test;
    VmPageMap* map = &test.NewProcess()->pageMap;
    ASSERT_EQ(AttachUntilRefused(map, 0x10000, kVmInlineFrames), kVmInlineFrames);
    EmuVmUnmapPages(map, 0x10000, kVmInlineFrames);
    ASSERT_EQ(AttachUntilRefused(map, 0x800000, kVmInlineFrames), kVmInlineFrames);
    EXPECT_EQ(test.pool()->capacity, kVmInlineFrames);
    EXPECT_EQ(test.pool()->blocks, nullptr);
    EXPECT_EQ(test.pool()->flags, 0u);
}

TEST(FramePool, FreeReturnsEveryBlock) {
    TestMachine test(1024);
    VmPageMap* map = &test.NewProcess()->pageMap;
    ASSERT_EQ(AttachUntilRefused(map, 0x10000, 600), 600u);
    EmuVmPageMapDestroy(map);
    EmuVmFramePoolFree(test.pool());
    EXPECT_EQ(test.pool()->blocks, nullptr);
    EXPECT_EQ(test.pool()->freeList, nullptr);
    EXPECT_EQ(test.pool()->capacity, 0u);
    EXPECT_EQ(test.pool()->limit, 0u);
}

TEST(PageMap, LeafTablesStopAt1024) {
    TestMachine test;
    VmPageMap* map = &test.NewProcess()->pageMap;
    for (uint64_t i = 0; i < kVmLeafTableLimit; ++i)
        ASSERT_TRUE(EmuVmEnsureTables(map, i * kLeafSpan)) << i;
    EXPECT_EQ(map->leafCount, kVmLeafTableLimit);
    EXPECT_FALSE(EmuVmEnsureTables(map, kVmLeafTableLimit * kLeafSpan));
    EXPECT_EQ(EmuVmReserveTables(map, kVmLeafTableLimit * kLeafSpan, 1), -1);
    // Existing ranges keep working.
    EXPECT_TRUE(EmuVmEnsureTables(map, 5 * kLeafSpan + 0x3000));
    EXPECT_EQ(EmuVmReserveTables(map, 0, 10 * kVmTableEntries), 0);
    EXPECT_EQ(EmuVmSetPageFlags(map, 0x3000, 1, 0, kVmPageRead), kVmPageRead);
    EXPECT_EQ(EmuVmQueryPageFlags(map, 0x3000), kVmPageRead);
}

TEST(PageMap, ReserveTablesCountsLeavesTouched) {
    struct Case {
        uint64_t address;
        uint64_t pages;
        uint32_t leaves;
    };
    for (Case c : {Case{0x400000, 1, 1}, Case{0x400000, 512, 1}, Case{0x400000, 513, 2},
                   Case{0x5FF000, 2, 2}, Case{0x5FF000, 1, 1}, Case{0x401234, 1024, 3}}) {
        SCOPED_TRACE(c.address);
        TestMachine test;
        VmPageMap* map = &test.NewProcess()->pageMap;
        ASSERT_EQ(EmuVmReserveTables(map, c.address, c.pages), 0);
        EXPECT_EQ(map->leafCount, c.leaves);
        EXPECT_NE(EmuVmWalk(map, c.address + (c.pages - 1) * kVmPageSize), nullptr);
    }
}

TEST(PageMap, OnlyCanonicalAddresses) {
    TestMachine test;
    VmPageMap* map = &test.NewProcess()->pageMap;
    // Neither half reaches into the other, and nothing between them exists.
    EXPECT_FALSE(EmuVmEnsureTables(map, kVmLowerHalfEnd));
    EXPECT_FALSE(EmuVmEnsureTables(map, 0xFFFF000000000000));
    EXPECT_FALSE(EmuVmEnsureTables(map, kVmUpperHalfStart - kVmPageSize));
    EXPECT_EQ(EmuVmReserveTables(map, kVmLowerHalfEnd - kVmPageSize, 2), -1);
    EXPECT_EQ(EmuVmReserveTables(map, 0xFFFFFFFFFFFFF000, 2), -1);
    EXPECT_EQ(EmuVmReserveTables(map, 0x1000, ~0ull), -1);
    EXPECT_EQ(EmuVmWalk(map, 0xFFFFFFFFFFFFF000), nullptr);
    EXPECT_EQ(EmuVmQueryPageFlags(map, kVmLowerHalfEnd + 0x1000), 0u);
    EXPECT_EQ(map->leafCount, 0u);

    // The upper half has pages of its own, apart from the lower half's.
    const uint64_t system = 0xFFFFFADFC8A73000;
    ASSERT_EQ(EmuVmReserveTables(map, system, 2), 0);
    EmuVmSetPageFlags(map, system, 2, 0, kVmPageSystem | kVmPageZeroFill);
    EXPECT_EQ(EmuVmQueryPageFlags(map, system + kVmPageSize), kVmPageSystem | kVmPageZeroFill);
    EXPECT_EQ(EmuVmQueryPageFlags(map, system & (kVmLowerHalfEnd - 1)), 0u);
    EXPECT_EQ(EmuVmQueryPageFlags(map, system & ((1ull << 48) - 1)), 0u);
    EXPECT_EQ(map->leafCount, 1u);
    ASSERT_EQ(EmuVmReserveTables(map, 0xFFFFFFFFFFFFF000, 1), 0);
    EmuVmSetPageFlags(map, 0xFFFFFFFFFFFFF000, 4, 0, kVmPageZeroFill);
    EXPECT_EQ(EmuVmQueryPageFlags(map, 0xFFFFFFFFFFFFF000), kVmPageZeroFill);
    EXPECT_EQ(EmuVmQueryPageFlags(map, 0), 0u);
}

TEST(PageMap, SetPageFlagsClearsThenSets) {
    TestMachine test;
    VmPageMap* map = &test.NewProcess()->pageMap;
    ASSERT_EQ(EmuVmReserveTables(map, 0x10000, 3), 0);
    EmuVmSetPageFlags(map, 0x10000, 3, 0, kVmPageRights | kVmPageZeroFill);
    EXPECT_EQ(EmuVmSetPageFlags(map, 0x11000, 2, kVmPageRightsGroup, kVmPageRead),
              kVmPageRead | kVmPageZeroFill);
    EXPECT_EQ(EmuVmQueryPageFlags(map, 0x10000), kVmPageRights | kVmPageZeroFill);
    EXPECT_EQ(EmuVmQueryPageFlags(map, 0x12FFF), kVmPageRead | kVmPageZeroFill);
    EXPECT_EQ(EmuVmQueryPageFlags(map, 0x13000), 0u);
}

TEST(PageMap, UnmapSkipsMissingTablesAndClearsEntries) {
    TestMachine test;
    VmPageMap* map = &test.NewProcess()->pageMap;
    VmPageEntry* entry = EntryAt(map, 0x7FFE0000);
    ASSERT_NE(EmuVmAttachFrame(map, entry), nullptr);
    entry->flags |= kVmPageRead | kVmPageZeroFill;
    // Terabytes of range without tables: done a leaf at a time.
    EmuVmUnmapPages(map, 0, 0x7FFFFFF0000 / kVmPageSize);
    EXPECT_EQ(entry->flags, 0u);
    EXPECT_EQ(entry->frame, nullptr);
    EXPECT_EQ(entry->data, nullptr);
}

// A second reference as a section's page array or another process holds it.
void Share(VmPageEntry* from, VmPageEntry* to) {
    to->frame = from->frame;
    to->data = from->data;
    to->flags = from->flags;
    ++from->frame->refCount;
}

TEST(CopyOnWrite, SoleOwnerKeepsItsFrameAndOnlyChangesMarks) {
    TestMachine test;
    VmPageMap* map = &test.NewProcess()->pageMap;
    VmPageEntry* entry = EntryAt(map, 0x400000);
    uint8_t* data = EmuVmAttachFrame(map, entry);
    entry->flags |= kVmPageRead | kVmPageWrite | kVmPageWriteCopy | kVmPageImageShared;
    uint32_t capacity = test.pool()->capacity;
    VmFrame* before = test.pool()->freeList;
    EXPECT_EQ(EmuVmCopyOnWrite(map, entry), data);
    EXPECT_EQ(entry->flags & (kVmPageWriteCopy | kVmPageImageShared), 0u);
    EXPECT_EQ(entry->flags & kVmPagePrivateCopy, kVmPagePrivateCopy);
    EXPECT_EQ(test.pool()->freeList, before);
    EXPECT_EQ(test.pool()->capacity, capacity);
}

TEST(CopyOnWrite, SharedFrameIsCopiedForTheWriterOnly) {
    TestMachine test;
    VmPageMap* a = &test.NewProcess()->pageMap;
    VmPageMap* b = &test.NewProcess()->pageMap;
    VmPageEntry* ea = EntryAt(a, 0x400000);
    VmPageEntry* eb = EntryAt(b, 0x400000);
    uint8_t* shared = EmuVmAttachFrame(a, ea);
    std::memset(shared, 0xAB, kVmPageSize);
    ea->flags |= kVmPageRead | kVmPageWrite | kVmPageWriteCopy;
    Share(ea, eb);

    uint8_t* mine = EmuVmCopyOnWrite(b, eb);
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, shared);
    EXPECT_EQ(std::memcmp(mine, shared, kVmPageSize), 0);
    EXPECT_EQ(ea->frame->refCount, 1u);
    EXPECT_EQ(eb->frame->refCount, 1u);
    mine[0] = 1;
    EXPECT_EQ(shared[0], 0xAB);
    EXPECT_EQ(eb->flags & kVmPageWriteCopy, 0u);
    EXPECT_EQ(ea->flags & kVmPageWriteCopy, kVmPageWriteCopy);
}

TEST(CopyOnWrite, FailsWhenThePoolIsExhausted) {
    TestMachine test(256);
    VmPageMap* a = &test.NewProcess()->pageMap;
    VmPageMap* b = &test.NewProcess()->pageMap;
    VmPageEntry* ea = EntryAt(a, 0x400000);
    EmuVmAttachFrame(a, ea);
    ea->flags |= kVmPageWriteCopy;
    VmPageEntry* eb = EntryAt(b, 0x400000);
    Share(ea, eb);
    ASSERT_EQ(AttachUntilRefused(a, 0x10000, 1000), kVmInlineFrames - 1);
    test.pool()->flags = 0;
    EXPECT_EQ(EmuVmCopyOnWrite(b, eb), nullptr);
    EXPECT_EQ(test.pool()->flags, kVmPoolExhausted);
    EXPECT_EQ(eb->frame, ea->frame);
    EXPECT_EQ(eb->flags & kVmPageWriteCopy, kVmPageWriteCopy);
}

TEST(PageMap, UnmappedDirtyPageLeavesItsMarkOnTheFrame) {
    TestMachine test;
    VmPageMap* view = &test.NewProcess()->pageMap;
    VmPageMap* holder = &test.NewProcess()->pageMap;
    VmPageEntry* entry = EntryAt(view, 0x500000);
    EmuVmAttachFrame(view, entry);
    VmPageEntry* kept = EntryAt(holder, 0x500000);
    Share(entry, kept);
    entry->flags |= kVmPageDirty | kVmPageDataView;
    VmFrame* frame = entry->frame;
    EXPECT_EQ(frame->flags & kVmFrameDirty, 0u);
    EmuVmUnmapPages(view, 0x500000, 1);
    EXPECT_EQ(frame->flags & kVmFrameDirty, kVmFrameDirty);
    EXPECT_EQ(frame->refCount, 1u);
}

TEST(PageMap, DestroyLeavesSharedFramesWithTheOtherMap) {
    TestMachine test(256);
    VmPageMap* first = &test.NewProcess()->pageMap;
    VmPageMap* second = &test.NewProcess()->pageMap;
    std::vector<VmPageEntry*> kept;
    for (uint64_t i = 0; i < 8; ++i) {
        VmPageEntry* entry = EntryAt(first, 0x400000 + i * kVmPageSize);
        std::memset(EmuVmAttachFrame(first, entry), static_cast<int>(i), kVmPageSize);
        if (i % 2 == 0) {
            kept.push_back(EntryAt(second, 0x600000 + i * kVmPageSize));
            Share(entry, kept.back());
        }
    }
    EmuVmPageMapDestroy(first);
    EXPECT_EQ(first->leafCount, 0u);
    EXPECT_EQ(first->top[0], nullptr);
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i]->frame->refCount, 1u);
        EXPECT_EQ(kept[i]->data[kVmPageSize - 1], 2 * i);
    }
    // The four unshared frames are back: the whole pool minus the kept four.
    EXPECT_EQ(AttachUntilRefused(second, 0x10000, 1000), kVmInlineFrames - kept.size());
    EXPECT_EQ(kept[3]->data[0], 6);
}

// Contexts of the owning process that cached a page must not keep it once the
// page loses its frame or its rights.
TEST(PageMap, OwnerContextsForgetPagesThatChange) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    EmuThread* thread = test.NewThread(process);
    VmPageMap* map = &process->pageMap;
    VmPageEntry* entry = EntryAt(map, 0x401000);
    uint8_t* data = EmuVmAttachFrame(map, entry);
    entry->flags |= kVmPageRights | kVmPageZeroFill;
    uint8_t elsewhere[16] = {};
    uint32_t elsewhereFlags = 0;
    auto cache = [&](CpuContext* context) {
        context->codePageBase = 0x401000;
        context->codePage = data;
        context->lastReadHost = data + 8;
        context->lastReadPageFlags = &entry->flags;
        // Page cache slots of this page and of a page that stays.
        context->cachedPages[1] = CpuCachedPage{0x401FFF, data, &entry->flags};
        context->cachedPages[2] = CpuCachedPage{0x402FFF, elsewhere, &elsewhereFlags};
    };
    auto slotsLeft = [&](CpuContext* context) {
        EXPECT_EQ(context->cachedPages[1].host, nullptr);
        EXPECT_EQ(context->cachedPages[1].lastByte, 0u);
        EXPECT_EQ(context->cachedPages[2].host, elsewhere);
    };
    auto cached = [](CpuContext* context) {
        return context->codePage != nullptr || context->codePageBase != kCpuNoCodePage;
    };

    cache(&thread->context);
    cache(&process->templateContext);
    EmuVmSetPageFlags(map, 0x400000, 1, 0, kVmPageRead);  // another page
    EXPECT_TRUE(cached(&thread->context));
    EmuVmSetPageFlags(map, 0x400000, 2, kVmPageRightsGroup, kVmPageRead);
    EXPECT_FALSE(cached(&thread->context));
    EXPECT_FALSE(cached(&process->templateContext));
    // The page cache reads the rights at every use and keeps the page.
    EXPECT_EQ(thread->context.cachedPages[1].host, data);

    cache(&thread->context);
    EmuVmUnmapPages(map, 0x401000, 1);
    EXPECT_FALSE(cached(&thread->context));
    EXPECT_EQ(thread->context.lastReadHost, nullptr);
    EXPECT_EQ(thread->context.lastReadPageFlags, nullptr);
    slotsLeft(&thread->context);

    // A private copy replaces the host page.
    VmPageMap* other = &test.NewProcess()->pageMap;
    data = EmuVmAttachFrame(map, entry);
    Share(entry, EntryAt(other, 0x401000));
    entry->flags |= kVmPageWriteCopy;
    cache(&thread->context);
    ASSERT_NE(EmuVmCopyOnWrite(map, entry), data);
    EXPECT_FALSE(cached(&thread->context));
    slotsLeft(&thread->context);
}

}  // namespace
