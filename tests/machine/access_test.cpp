// The processor's memory callbacks, the special pages and the probes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/emu.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::EntryAt;
using machinetest::Peek;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kEferNxe = 1ull << 11;

struct Guest : ::testing::Test {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    EmuThread* thread = test.NewThread(process);
    CpuContext* cpu = &thread->context;
    VmPageMap* map = &process->pageMap;

    uint32_t Flags(uint64_t address) { return EmuVmQueryPageFlags(map, address); }
};

TEST_F(Guest, ReadThatRunsIntoAnUnmappedPageFaultsAtThatPage) {
    Commit(process, 0x10000, 0x1000, PAGE_READWRITE);
    Poke(cpu, 0x10FFC, {1, 2, 3, 4});
    // The second page has a free entry, or no tables at all.
    Commit(process, 0x1FF000, 0x1000, PAGE_READWRITE);
    Poke(cpu, 0x1FFFFE, {5, 6});
    for (uint64_t address : {0x10FFEull, 0x1FFFFEull}) {
        SCOPED_TRACE(address);
        uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(EmuReadGuest(cpu, address, 4, buffer), kCpuStatusPageFault);
        EXPECT_EQ(cpu->errorCode, kEmuFaultRead);
        EXPECT_EQ(cpu->cr[2], (address + 2) & ~kVmPageMask);
        EXPECT_EQ(Bytes(buffer, buffer + 4),
                  address == 0x10FFE ? Bytes({3, 4, 0xEE, 0xEE}) : Bytes({5, 6, 0xEE, 0xEE}));
    }
}

TEST_F(Guest, ReadsRecordTheirPageAndWhetherTheySpanTwo) {
    Commit(process, 0x10000, 0x2000, PAGE_READWRITE);
    Poke(cpu, 0x10FFE, {1, 2, 3, 4});
    uint32_t value = 0;
    ASSERT_EQ(EmuReadGuest(cpu, 0x10FFE, 4, &value), 0);
    EXPECT_EQ(value, 0x04030201u);
    EXPECT_EQ(cpu->accessFlags & kCpuAccessReadSpansPages, kCpuAccessReadSpansPages);
    ASSERT_EQ(EmuReadGuest(cpu, 0x10FF8, 4, &value), 0);
    EXPECT_EQ(cpu->accessFlags & kCpuAccessReadSpansPages, 0);
    VmPageEntry* entry = EmuVmWalk(map, 0x10000);
    EXPECT_EQ(cpu->lastReadPageFlags, &entry->flags);
    EXPECT_EQ(cpu->lastReadHost, entry->data + 0xFF8);
    EXPECT_EQ(entry->flags & kVmPageAccessed, kVmPageAccessed);
    EXPECT_EQ(entry->flags & kVmPageDirty, kVmPageDirty);  // from the poke
}

TEST_F(Guest, ReadsAndWritesOfEveryOperandSize) {
    Commit(process, 0x10000, 0x2000, PAGE_READWRITE);
    for (uint32_t length : {1u, 2u, 4u, 8u, 10u, 16u, 3u, 100u}) {
        for (uint64_t address : {0x10000ull, 0x10FF9ull}) {
            SCOPED_TRACE(length * 0x100000 + address);
            Bytes in(length);
            for (uint32_t i = 0; i < length; ++i)
                in[i] = static_cast<uint8_t>(length + i);
            ASSERT_EQ(EmuWriteGuest(cpu, address, length, in.data()), 0);
            Bytes out(length);
            ASSERT_EQ(EmuReadGuest(cpu, address, length, out.data()), 0);
            EXPECT_EQ(out, in);
            EXPECT_EQ(Peek(cpu, address, length), in);
        }
    }
}

TEST_F(Guest, WriteErrorCodes) {
    Commit(process, 0x10000, 0x1000, PAGE_READONLY);
    Commit(process, 0x11000, 0x1000, PAGE_READWRITE);
    VmPageEntry* image = EntryAt(map, 0x12000);
    image->flags = kVmPageImageView | kVmPageRead | kVmPageWrite;
    struct Case {
        uint64_t address;
        uint32_t code;
    };
    const Case cases[] = {
        {0x10000, kEmuFaultWriteRefused},  // read-only, not present: no page-in
        {0x13000, kEmuFaultWriteRefused},  // free entry in existing tables
        {0x12000, kEmuFaultWriteAbsent},   // its page-in fails (no sections yet)
        {0x40000000, kEmuFaultWriteAbsent},  // no tables
        {0x11FFE, kEmuFaultWriteAbsent},  // second page refuses; the first is written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        uint32_t value = 0xA1B2C3D4;
        EXPECT_EQ(EmuWriteGuest(cpu, c.address, 4, &value), kCpuStatusPageFault);
        EXPECT_EQ(cpu->errorCode, c.code);
        EXPECT_EQ(cpu->cr[2], c.address == 0x11FFE ? 0x12000 : c.address);
    }
    EXPECT_EQ(Flags(0x10000) & kVmPagePresent, 0u);
    EXPECT_EQ(Peek(cpu, 0x11FFE, 2), Bytes({0xD4, 0xC3}));
}

TEST_F(Guest, FetchNeedsExecuteOnlyWithNoExecute) {
    Commit(process, 0x10000, 0x1000, PAGE_READWRITE);
    Commit(process, 0x11000, 0x1000, PAGE_EXECUTE);
    Poke(cpu, 0x10000, {0x90, 0xC3});
    uint8_t code[2];
    for (bool noExecute : {false, true}) {
        SCOPED_TRACE(noExecute);
        cpu->msrs[0].value = noExecute ? kEferNxe : 0;
        CpuFlushCodePage(cpu);
        CpuStatus status = EmuFetchGuest(cpu, 0x10000, 2, code);
        if (noExecute) {
            EXPECT_EQ(status, kCpuStatusPageFault);
            EXPECT_EQ(cpu->errorCode, kEmuFaultRead);
            EXPECT_EQ(cpu->cr[2], 0x10000u);
            EXPECT_EQ(cpu->codePage, nullptr);
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(code[1], 0xC3);
            EXPECT_EQ(cpu->codePageBase, 0x10000u);
            EXPECT_EQ(cpu->codePage, EmuVmWalk(map, 0x10000)->data);
        }
        EXPECT_EQ(EmuFetchGuest(cpu, 0x11000, 2, code), 0);
        EXPECT_EQ(cpu->codePageBase, 0x11000u);
    }
    // Operand reads take any right, execute included.
    EXPECT_EQ(EmuReadGuest(cpu, 0x11000, 1, code), 0);
}

TEST_F(Guest, WriteToACopyOnWritePageMakesItPrivate) {
    EmuProcess* other = test.NewProcess();
    Commit(process, 0x400000, 0x1000, PAGE_EXECUTE_WRITECOPY);
    Commit(other, 0x400000, 0x1000, PAGE_EXECUTE_READ);
    Poke(cpu, 0x400000, {0x11, 0x22});
    VmPageEntry* mine = EmuVmWalk(map, 0x400000);
    VmPageEntry* theirs = EmuVmWalk(&other->pageMap, 0x400000);
    // The other process maps the same frame, as two views of an image do.
    theirs->frame = mine->frame;
    theirs->data = mine->data;
    theirs->flags |= kVmPagePresent;
    ++mine->frame->refCount;
    mine->flags |= kVmPageWriteCopy | kVmPageImageShared;
    uint8_t code;
    ASSERT_EQ(EmuFetchGuest(cpu, 0x400000, 1, &code), 0);
    ASSERT_NE(cpu->codePage, nullptr);

    uint8_t byte = 0x99;
    ASSERT_EQ(EmuWriteGuest(cpu, 0x400001, 1, &byte), 0);
    EXPECT_NE(mine->data, theirs->data);
    EXPECT_EQ(Peek(cpu, 0x400000, 2), Bytes({0x11, 0x99}));
    EXPECT_EQ(Peek(&other->templateContext, 0x400000, 2), Bytes({0x11, 0x22}));
    EXPECT_EQ(mine->flags & (kVmPageWriteCopy | kVmPageImageShared), 0u);
    EXPECT_EQ(mine->flags & (kVmPagePrivateCopy | kVmPageDirty | kVmPageWrite),
              kVmPagePrivateCopy | kVmPageDirty | kVmPageWrite);
    EXPECT_EQ(cpu->codePage, nullptr);
    EXPECT_EQ(cpu->codePageBase, kCpuNoCodePage);
}

TEST_F(Guest, ExhaustedPoolFaultsTheAccessAndRaisesTheFlag) {
    TestMachine small(256);
    EmuProcess* guest = small.NewProcess();
    CpuContext* context = &small.NewThread(guest)->context;
    Commit(guest, 0x10000, 0x101000, PAGE_READWRITE);
    uint8_t byte = 1;
    for (uint64_t i = 0; i < kVmInlineFrames; ++i)
        ASSERT_EQ(EmuWriteGuest(context, 0x10000 + i * kVmPageSize, 1, &byte), 0);
    EXPECT_EQ(small.pool()->flags, 0u);
    uint64_t next = 0x10000 + kVmInlineFrames * kVmPageSize;
    EXPECT_EQ(EmuWriteGuest(context, next, 1, &byte), kCpuStatusPageFault);
    EXPECT_EQ(context->errorCode, kEmuFaultWriteAbsent);
    EXPECT_EQ(EmuReadGuest(context, next, 1, &byte), kCpuStatusPageFault);
    EXPECT_EQ(context->errorCode, kEmuFaultRead);
    EXPECT_EQ(small.pool()->flags, kVmPoolExhausted);
}

TEST_F(Guest, SharedUserDataShowsTheTickCount) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        TestMachine machine;
        EmuProcess* guest = machine.NewProcess(wide);
        CpuContext* context = &machine.NewThread(guest)->context;
        Commit(guest, 0x7FFE0000, 0x1000, PAGE_READONLY);
        EmuVmSetPageFlags(&guest->pageMap, 0x7FFE0000, 1, 0, kVmPageSharedData);
        machine.machine->uptimeBase = 116061;
        machine.machine->totalTicks = 7'654'321;
        uint32_t ticks = 0;
        ASSERT_EQ(EmuReadGuest(context, 0x7FFE0000 + (wide ? 0x320 : 0), 4, &ticks), 0);
        EXPECT_EQ(ticks, 116068u);
        machine.machine->totalTicks = 9'000'000;
        uint8_t byte;
        ASSERT_EQ(EmuReadGuest(context, 0x7FFE0100, 1, &byte), 0);
        std::memcpy(&ticks, Peek(context, 0x7FFE0000 + (wide ? 0x320 : 0), 4).data(), 4);
        EXPECT_EQ(ticks, 116070u);
        // Only its own field changes.
        std::memcpy(&ticks, Peek(context, 0x7FFE0000 + (wide ? 0 : 0x320), 4).data(), 4);
        EXPECT_EQ(ticks, 0u);
    }
}

// A thread's stack as process creation lays it out: reserved from `base`,
// committed from `limit` up, the page below the limit a guard page, and a
// TEB page that holds StackLimit.
struct Stack : Guest {
    static constexpr uint64_t kBase = 0x30000;
    static constexpr uint64_t kTop = 0x40000;
    static constexpr uint64_t kTeb = 0x7FFDE000;

    void SetUp() override {
        uint64_t base = kBase;
        ASSERT_EQ(EmuVmAllocate(process, &base, kTop - kBase, 0, MEM_PRIVATE | MEM_RESERVE,
                                PAGE_READWRITE),
                  0);
        ASSERT_EQ(EmuVmCommit(process, kTop - 0x2000, 0x2000, 0x3), 0);
        ASSERT_EQ(EmuVmCommit(process, kTop - 0x3000, 0x1000, kVmPageGuard | 0x3), 0);
        Commit(process, kTeb, 0x1000, PAGE_READWRITE);
        Poke(cpu, kTeb, Bytes(0x20, 0));
        thread->stackBase = kBase;
        thread->stackLimit = kTop - 0x2000;
        thread->tebAddress = kTeb;
    }

    uint32_t TebStackLimit() {
        uint32_t value;
        std::memcpy(&value, Peek(cpu, kTeb + 8, 4).data(), 4);
        return static_cast<uint32_t>(value);
    }
};

TEST_F(Stack, TouchingTheGuardBelowTheLimitGrowsTheStack) {
    uint32_t value = 0x12345678;
    uint64_t limit = kTop - 0x2000;
    while (limit - kVmPageSize > kBase + 2 * kVmPageSize) {
        uint64_t guard = limit - kVmPageSize;
        SCOPED_TRACE(guard);
        ASSERT_EQ(Flags(guard) & kVmPageGuard, kVmPageGuard);
        ASSERT_EQ(EmuWriteGuest(cpu, guard + 0xFFC, 4, &value), 0);
        EXPECT_EQ(thread->stackLimit, guard);
        EXPECT_EQ(TebStackLimit(), guard);
        EXPECT_EQ(Flags(guard) & (kVmPageGuard | kVmPageRights), 0x3u);
        EXPECT_EQ(Flags(guard - kVmPageSize) & (kVmPageGuard | kVmPageRights),
                  kVmPageGuard | 0x3);
        limit = guard;
    }
    // The last guard sits two pages above the bottom: the page above the
    // bottom is committed without a guard and the access reports overflow.
    uint64_t guard = limit - kVmPageSize;
    ASSERT_EQ(guard, kBase + 2 * kVmPageSize);
    EXPECT_EQ(EmuReadGuest(cpu, guard + 0x10, 4, &value), kCpuStatusStackGuard);
    EXPECT_EQ(cpu->errorCode, kEmuFaultSpecialPage);
    EXPECT_EQ(cpu->cr[2], guard + 0x10);
    EXPECT_EQ(thread->stackLimit, guard);
    EXPECT_EQ(Flags(kBase + kVmPageSize) & (kVmPageGuard | kVmPageRights), 0x3u);
    EXPECT_EQ(Flags(kBase) & kVmPageZeroFill, 0u);
    // Nothing is left to guard.
    EXPECT_EQ(EmuReadGuest(cpu, kBase + kVmPageSize, 4, &value), 0);
}

TEST_F(Stack, OtherGuardPagesAnswerOnce) {
    Commit(process, 0x50000, 0x1000, PAGE_READWRITE | PAGE_GUARD);
    uint8_t byte = 0;
    for (auto access : {EmuReadGuest, EmuWriteGuest, EmuFetchGuest}) {
        EmuVmSetPageFlags(map, 0x50000, 1, 0, kVmPageGuard);
        EXPECT_EQ(access(cpu, 0x4FFFF, 2, &byte), kCpuStatusPageFault);  // 0x4F000 is free
        EXPECT_EQ(access(cpu, 0x50010, 1, &byte), kCpuStatusGuardPage);
        EXPECT_EQ(cpu->errorCode, kEmuFaultSpecialPage);
        EXPECT_EQ(cpu->cr[2], 0x50010u);
        EXPECT_EQ(access(cpu, 0x50010, 1, &byte), 0);
    }
    EXPECT_EQ(thread->stackLimit, kTop - 0x2000);
    // The stack's own guard page is no "other" guard page.
    EXPECT_EQ(EmuReadGuest(cpu, kTop - 0x3000, 1, &byte), 0);
}

TEST_F(Stack, MissingTebPageRefusesTheGrowth) {
    EmuVmFree(process, kTeb, 0, MEM_DECOMMIT);
    uint8_t byte;
    EXPECT_EQ(EmuReadGuest(cpu, kTop - 0x3000, 1, &byte), kCpuStatusPageFault);
    EXPECT_EQ(cpu->errorCode, kEmuFaultSpecialPage);
    EXPECT_EQ(cpu->cr[2], kTop - 0x3000);
    EXPECT_EQ(thread->stackLimit, kTop - 0x2000);
    EXPECT_EQ(Flags(kTop - 0x4000), 0u);
}

TEST(StackWide, StackLimitIsAQuadwordAtTebPlus10) {
    TestMachine test;
    EmuProcess* process = test.NewProcess(true);
    EmuThread* thread = test.NewThread(process);
    uint64_t base = 0x7FF00000000;
    ASSERT_EQ(EmuVmAllocate(process, &base, 0x100000, 0, MEM_PRIVATE | MEM_RESERVE, PAGE_READWRITE),
              0);
    ASSERT_EQ(EmuVmCommit(process, base + 0xFE000, 0x2000, 0x3), 0);
    ASSERT_EQ(EmuVmCommit(process, base + 0xFD000, 0x1000, kVmPageGuard | 0x3), 0);
    Commit(process, 0x7FFFFFDE000, 0x2000, PAGE_READWRITE);
    Poke(&thread->context, 0x7FFFFFDE000, Bytes(0x20, 0xFF));
    thread->stackBase = base;
    thread->stackLimit = base + 0xFE000;
    thread->tebAddress = 0x7FFFFFDE000;
    uint64_t value = 0;
    ASSERT_EQ(EmuWriteGuest(&thread->context, base + 0xFD000, 8, &value), 0);
    std::memcpy(&value, Peek(&thread->context, 0x7FFFFFDE010, 8).data(), 8);
    EXPECT_EQ(value, base + 0xFD000);
    EXPECT_EQ(Peek(&thread->context, 0x7FFFFFDE008, 8), Bytes(8, 0xFF));
}

TEST_F(Guest, SystemAccessIgnoresRightsAndCountsWhatItMoved) {
    Commit(process, 0x10000, 0x1000, PAGE_NOACCESS);
    Commit(process, 0x11000, 0x1000, PAGE_EXECUTE_READ);
    uint8_t code;
    ASSERT_EQ(EmuFetchGuest(cpu, 0x11000, 1, &code), 0);
    Bytes bytes(0x2000, 0x5C);
    uint32_t moved = 0;
    EXPECT_EQ(EmuSystemAccess(cpu, 2, 0x10800, 0x1000, bytes.data(), &moved), 0);
    EXPECT_EQ(moved, 0x1000u);
    EXPECT_EQ(cpu->codePage, nullptr);  // its code page was written
    EXPECT_EQ(Flags(0x10000) & (kVmPageDirty | kVmPageAccessed), kVmPageDirty | kVmPageAccessed);
    EXPECT_EQ(EmuSystemAccess(cpu, 1, 0x10800, 0x1900, bytes.data(), &moved), kCpuStatusPageFault);
    EXPECT_EQ(moved, 0x1800u);
    EXPECT_EQ(EmuSystemAccess(cpu, 3, 0x10800, 4, bytes.data(), &moved), kCpuStatusPageFault);
    EXPECT_EQ(moved, 0u);
    // The processor's own reads never store a fault.
    cpu->errorCode = 77;
    EXPECT_EQ(EmuSystemAccess(cpu, 4, 0x50000, 4, bytes.data(), nullptr), kCpuStatusPageFault);
    EXPECT_EQ(cpu->errorCode, 77u);
}

TEST_F(Guest, PeekFillsWhatCannotBeRead) {
    Commit(process, 0x10000, 0x1000, PAGE_NOACCESS);
    Commit(process, 0x12000, 0x1000, PAGE_READONLY);
    Poke(cpu, 0x10FFE, {1, 2});
    Poke(cpu, 0x12000, {3});
    uint8_t buffer[0x1004];
    EXPECT_EQ(EmuPeekGuest(cpu, 0x10FFE, sizeof buffer, buffer, 0xCC), 4u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[1], 2);
    EXPECT_EQ(buffer[2], 0xCC);
    EXPECT_EQ(buffer[0x1001], 0xCC);
    EXPECT_EQ(buffer[0x1002], 3);
    EXPECT_EQ(buffer[0x1003], 0);
    EXPECT_EQ(EmuPeekGuest(cpu, 0xFFFFFFFFFFFFFFF0, 0x20, buffer, 0), 0u);
}

TEST_F(Guest, ProbesCheckEveryPageOfTheRange) {
    Commit(process, 0x10000, 0x2000, PAGE_READWRITE);
    Commit(process, 0x12000, 0x1000, PAGE_READONLY);
    EmuVmSetPageFlags(map, 0x13000, 1, 0, kVmPageRead | kVmPageImageView);  // cannot come in
    struct Case {
        uint64_t address;
        uint64_t length;
        uint32_t bits;
        uint32_t probe;
        uint32_t check;
    };
    const Case cases[] = {
        {0x10000, 0x2000, 0x3, 0, 0},
        {0x10FFF, 0x1002, 0x3, kVmProbeRefused, 0},
        {0x11000, 0x2000, 0x2, kVmProbeRefused, kVmProbeRefused},
        {0x12000, 0x1000, 0x1, 0, 0},
        {0x12000, 0x2000, 0x1, kVmProbePageInFailed, 0},
        {0x12000, 0x2001, 0x1, kVmProbePageInFailed, kVmProbeRefused},
        {0x10000, 0, 0x7, 0, 0},
        {0xFFFFFFFFFFFFF000, 0x2000, 0x1, kVmProbeRefused, kVmProbeRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + c.length);
        EXPECT_EQ(EmuVmCheckAccess(process, c.address, c.length, c.bits), c.check);
        EXPECT_EQ(EmuVmProbeRange(process, c.address, c.length, c.bits), c.probe);
    }
    EXPECT_EQ(Flags(0x11000) & kVmPagePresent, kVmPagePresent);
}

// The processor must not keep fetching from a frame that went back to the pool.
TEST_F(Guest, FreedPageIsNoLongerReachableThroughTheCache) {
    uint64_t base = 0;
    ASSERT_EQ(EmuVmAllocate(process, &base, 0x2000, 0x2000, MEM_PRIVATE | MEM_RESERVE | MEM_COMMIT,
                            PAGE_EXECUTE_READWRITE),
              0);
    struct Case {
        const char* what;
        NTSTATUS (*change)(EmuProcess*, uint64_t);
    };
    const Case cases[] = {
        {"decommit", [](EmuProcess* p, uint64_t b) { return EmuVmFree(p, b, 0x1000, MEM_DECOMMIT); }},
        {"protect", [](EmuProcess* p, uint64_t b) {
             uint64_t at = b;
             return EmuVmAllocate(p, &at, 0, 0x1000, MEM_COMMIT, PAGE_READWRITE);
         }},
        {"release", [](EmuProcess* p, uint64_t b) { return EmuVmFree(p, b, 0, MEM_RELEASE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t byte;
        uint64_t at = base;
        ASSERT_EQ(EmuVmAllocate(process, &at, 0, 0x1000, MEM_COMMIT, PAGE_EXECUTE_READWRITE), 0);
        ASSERT_EQ(EmuFetchGuest(cpu, base, 1, &byte), 0);
        ASSERT_EQ(EmuFetchGuest(&process->templateContext, base, 1, &byte), 0);
        ASSERT_NE(cpu->codePage, nullptr);
        ASSERT_EQ(c.change(process, base), 0);
        EXPECT_EQ(cpu->codePage, nullptr);
        EXPECT_EQ(cpu->codePageBase, kCpuNoCodePage);
        EXPECT_EQ(process->templateContext.codePage, nullptr);
    }
}

}  // namespace
