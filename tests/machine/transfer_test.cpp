// Strings, mem* routines, stream transfers and copies between address spaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "machine/emu.h"
#include "native/shared.h"
#include "streams/streams.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

// Two readable pages at 0x10000 and 0x11000, nothing at 0x12000.
struct Transfer : ::testing::Test {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    CpuContext* cpu = &test.NewThread(process)->context;

    void SetUp() override { Commit(process, 0x10000, 0x2000, PAGE_READWRITE); }

    // Text that ends `before` bytes short of the second page's end, so a
    // missing terminator runs into the hole.
    void PlaceAtEnd(const Bytes& text) { Poke(cpu, 0x12000 - text.size(), text); }
};

Bytes Wide(const std::u16string& text) {
    Bytes bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

TEST_F(Transfer, StringReadsByModeAndCapacity) {
    struct Case {
        GuestStringMode mode;
        Bytes guest;  // placed to straddle 0x10FFF/0x11000
        uint32_t capacity;
        Bytes host;  // the buffer's first bytes afterwards
        uint32_t stored;
    };
    const Case cases[] = {
        {kGuestString8, {'a', 'b', 'c', 'd', 'e', 'f', 0}, 4, {'a', 'b', 'c', 0}, 4},
        {kGuestString8, {'a', 'b', 'c', 0}, 4, {'a', 'b', 'c', 0}, 3},
        {kGuestString8, {'a', 'b', 'c', 0}, 10, {'a', 'b', 'c', 0}, 3},
        {kGuestString8, {0}, 1, {0}, 0},
        {kGuestString8, {'a', 'b'}, 1, {0}, 1},
        {kGuestString8To16, {'h', 'i', 0x80, 0}, 8, {'h', 0, 'i', 0, 0x80, 0, 0, 0}, 6},
        {kGuestString8To16, {'h', 'i', 'x', 0}, 5, {'h', 0, 0, 0}, 4},
        {kGuestString16, Wide(u"ok\u20ac"), 6, {'o', 0, 'k', 0, 0, 0}, 6},
        {kGuestString16, Wide(std::u16string(u"ok") + u'\0'), 64, {'o', 0, 'k', 0, 0, 0}, 4},
        {kGuestString16To8, Wide(std::u16string(u"ok\u0141") + u'\0'), 8, {'o', 'k', 0x41, 0}, 3},
        {kGuestString16To8, Wide(std::u16string(u"A\u0100B") + u'\0'), 8, {'A', 0}, 1},
        // UTF-8: whole sequences, a unit whose low byte is zero kept, a cut
        // before a sequence that does not fit reporting the capacity.
        {kGuestString16ToUtf8, Wide(std::u16string(u"d\u00E9\uAC00z") + u'\0'), 8,
         {'d', 0xC3, 0xA9, 0xEA, 0xB0, 0x80, 'z', 0}, 7},
        {kGuestString16ToUtf8, Wide(std::u16string(u"d\u00E9\uAC00z") + u'\0'), 5,
         {'d', 0xC3, 0xA9, 0, 0}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity * 0x1000 + c.mode);
        for (uint64_t address : {0x10800ull, 0x11000ull - 3}) {
            Poke(cpu, address, c.guest);
            Bytes buffer(c.capacity + 4, 0xEE);
            uint32_t stored = 0xFFFF;
            ASSERT_EQ(EmuReadGuestString(cpu, c.mode, address, c.capacity, buffer.data(), &stored), 0);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.host.size()), c.host);
            EXPECT_EQ(stored, c.stored);
            EXPECT_EQ(buffer[c.capacity], 0xEE);  // never past the capacity
        }
    }
}

TEST_F(Transfer, StringReadStopsAtARefusedPageWithATerminator) {
    PlaceAtEnd({'x', 'y', 'z'});
    char buffer[16];
    std::memset(buffer, 0x7F, sizeof buffer);
    uint32_t stored = 0;
    EXPECT_EQ(EmuReadGuestString(cpu, kGuestString8, 0x11FFD, sizeof buffer, buffer, &stored),
              kCpuStatusPageFault);
    EXPECT_EQ(cpu->errorCode, kEmuFaultRead);
    EXPECT_EQ(cpu->cr[2], 0x12000u);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(stored, 3u);
    // A UTF-16 unit cut by the hole.
    PlaceAtEnd({'a', 0, 'b'});
    char16_t wide[4] = {0x7F7F, 0x7F7F, 0x7F7F, 0x7F7F};
    EXPECT_EQ(EmuReadGuestString(cpu, kGuestString16, 0x11FFD, sizeof wide, wide, &stored),
              kCpuStatusPageFault);
    EXPECT_EQ(cpu->cr[2], 0x12000u);
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], 0);
    EXPECT_EQ(stored, 2u);
    // Special pages are not consulted: a guard page reads as any page.
    Commit(process, 0x20000, 0x1000, PAGE_READONLY | PAGE_GUARD);
    EXPECT_EQ(EmuReadGuestString(cpu, kGuestString8, 0x20000, sizeof buffer, buffer, &stored), 0);
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(EmuVmQueryPageFlags(&process->pageMap, 0x20000) & kVmPageGuard, kVmPageGuard);
}

TEST_F(Transfer, StringLengthCountsCharacters) {
    Poke(cpu, 0x10FFD, {'a', 0, 'b', 0, 0, 0});
    struct Case {
        GuestStringMode mode;
        uint32_t limit;
        uint32_t length;
    };
    for (Case c : {Case{kGuestString8, 100, 1}, Case{kGuestString16, 100, 2},
                   Case{kGuestString16To8, 1, 1}, Case{kGuestString8To16, 0, 0}}) {
        uint32_t length = 0xDEAD;
        ASSERT_EQ(EmuGuestStringLength(cpu, c.mode, 0x10FFD, c.limit, &length), 0);
        EXPECT_EQ(length, c.length);
    }
    PlaceAtEnd({'q', 'q'});
    uint32_t length = 0xDEAD;
    EXPECT_EQ(EmuGuestStringLength(cpu, kGuestString8, 0x11FFE, 10, &length), kCpuStatusPageFault);
    EXPECT_EQ(length, 0xDEADu);
    EXPECT_EQ(EmuGuestStringLength(cpu, kGuestString8, 0x11FFE, 2, &length), 0);
    EXPECT_EQ(length, 2u);
}

TEST_F(Transfer, MemchrFindsTheFirstByteAcrossPages) {
    Poke(cpu, 0x10FF0, Bytes(0x20, 1));
    Poke(cpu, 0x11008, {7, 7});
    uint64_t match = 99;
    ASSERT_EQ(EmuGuestMemchr(cpu, 0x10F00, 0x200, 7, &match), 0);
    EXPECT_EQ(match, 0x11008u);
    ASSERT_EQ(EmuGuestMemchr(cpu, 0x10F00, 0x108, 7, &match), 0);
    EXPECT_EQ(match, 0u);
    EXPECT_EQ(EmuGuestMemchr(cpu, 0x11F00, 0x200, 7, &match), kCpuStatusPageFault);
    EXPECT_EQ(cpu->cr[2], 0x12000u);
}

TEST_F(Transfer, MemsetWritesUntilTheFirstRefusedPage) {
    Commit(process, 0x12000, 0x1000, PAGE_READONLY);
    EXPECT_EQ(EmuGuestMemset(cpu, 0x11FFE, 4, 0xAB), kCpuStatusPageFault);
    EXPECT_EQ(cpu->errorCode, kEmuFaultWriteRefused);
    EXPECT_EQ(cpu->cr[2], 0x12000u);
    EXPECT_EQ(Peek(cpu, 0x11FFE, 4), Bytes({0xAB, 0xAB, 0, 0}));
    ASSERT_EQ(EmuGuestMemset(cpu, 0x10001, 0x1FFE, 0x3C), 0);
    EXPECT_EQ(Peek(cpu, 0x10000, 3), Bytes({0, 0x3C, 0x3C}));
    EXPECT_EQ(Peek(cpu, 0x11FFD, 3), Bytes({0x3C, 0x3C, 0xAB}));
}

TEST_F(Transfer, CopyAndMoveMatchMemmove) {
    struct Case {
        uint64_t destination;
        uint64_t source;
        uint64_t length;
    };
    const Case cases[] = {
        {0x10002, 0x10000, 8},         {0x10000, 0x10002, 8},     {0x10FFE, 0x10FF8, 0x10},
        {0x10FF8, 0x10FFE, 0x10},      {0x10800, 0x10100, 0x1600}, {0x10100, 0x10800, 0x1600},
        {0x11000, 0x10000, 0x1000},    {0x10001, 0x10000, 0x1FFF}, {0x10000, 0x10000, 0x100},
    };
    Bytes pattern(0x2000);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 7 + i / 251);
    for (bool move : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((move ? 0x100000000ull : 0) + c.destination * 0x10000 + c.source);
            Poke(cpu, 0x10000, pattern);
            Bytes expected = pattern;
            uint8_t* base = expected.data() - 0x10000;
            bool overlapsAhead = c.destination > c.source && c.destination < c.source + c.length;
            if (!move && overlapsAhead)
                continue;  // a plain copy promises nothing there
            std::memmove(base + c.destination, base + c.source, c.length);
            CpuStatus status = move ? EmuGuestMove(cpu, c.destination, c.source, c.length)
                                    : EmuGuestCopy(cpu, c.destination, c.source, c.length);
            ASSERT_EQ(status, 0);
            EXPECT_EQ(Peek(cpu, 0x10000, 0x2000), expected);
        }
    }
}

TEST_F(Transfer, CopyRefusalsNameTheSide) {
    Commit(process, 0x13000, 0x1000, PAGE_READONLY);
    struct Case {
        uint64_t destination;
        uint64_t source;
        uint32_t code;
        uint64_t address;
    };
    const Case cases[] = {
        {0x10000, 0x11F00, kEmuFaultRead, 0x12000},
        {0x11F00, 0x10000, kEmuFaultWriteRefused, 0x12000},  // free entry: no write right
        {0x13000, 0x10000, kEmuFaultWriteRefused, 0x13000},
        {0x40000000, 0x10000, kEmuFaultWriteAbsent, 0x40000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(EmuGuestCopy(cpu, c.destination, c.source, 0x200), kCpuStatusPageFault);
        EXPECT_EQ(cpu->errorCode, c.code);
        EXPECT_EQ(cpu->cr[2], c.address);
    }
}

TEST_F(Transfer, CompareGivesTheSignOfTheFirstDifference) {
    Poke(cpu, 0x10FF0, Bytes(0x20, 0x41));
    Poke(cpu, 0x11800, Bytes(0x20, 0x41));
    Poke(cpu, 0x1180F, {0x80});
    int32_t sign = 5;
    ASSERT_EQ(EmuGuestCompare(cpu, 0x10FF0, 0x11800, 0x0F, &sign), 0);
    EXPECT_EQ(sign, 0);
    ASSERT_EQ(EmuGuestCompare(cpu, 0x10FF0, 0x11800, 0x20, &sign), 0);
    EXPECT_EQ(sign, -1);  // bytes compare unsigned
    ASSERT_EQ(EmuGuestCompare(cpu, 0x11800, 0x10FF0, 0x20, &sign), 0);
    EXPECT_EQ(sign, 1);
    EXPECT_EQ(EmuGuestCompare(cpu, 0x11FF0, 0x10800, 0x20, &sign), kCpuStatusPageFault);
    EXPECT_EQ(cpu->cr[2], 0x12000u);
}

TEST_F(Transfer, StreamIoBothWays) {
    Bytes text(0x1800);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>(i % 253);
    Poke(cpu, 0x10400, text);
    ZamtorBasMemoryStream stream;
    ASSERT_EQ(EmuGuestStreamIo(cpu, kGuestToStream, 0x10400, text.size(), &stream, 0x10), 0);
    uint64_t size = 0;
    stream.GetSize(&size);
    EXPECT_EQ(size, 0x1810u);
    Bytes back(text.size());
    uint32_t count = 0;
    stream.ReadAt(0x10, back.data(), static_cast<uint32_t>(back.size()), &count);
    EXPECT_EQ(back, text);

    // A short read zeroes the rest of the range.
    Poke(cpu, 0x10000, Bytes(0x2000, 0xEE));
    ASSERT_EQ(EmuGuestStreamIo(cpu, kStreamToGuest, 0x10FF0, 0x1000, &stream, 0x1800), 0);
    Bytes expected(0x1000, 0);
    std::copy(text.begin() + 0x17F0, text.end(), expected.begin());
    EXPECT_EQ(Peek(cpu, 0x10FF0, 0x1000), expected);
    EXPECT_EQ(Peek(cpu, 0x10FEF, 1), Bytes({0xEE}));
}

TEST_F(Transfer, StreamIoRefusalsAreAccessViolations) {
    Commit(process, 0x12000, 0x1000, PAGE_READONLY);
    Commit(process, 0x13000, 0x1000, PAGE_NOACCESS);
    ZamtorBasMemoryStream stream;
    Bytes zeros(0x3000, 0);
    uint32_t count;
    stream.WriteAt(0, zeros.data(), static_cast<uint32_t>(zeros.size()), &count);
    struct Case {
        uint8_t direction;
        uint64_t address;
        uint32_t code;
        uint64_t fault;
    };
    const Case cases[] = {
        {kStreamToGuest, 0x11F00, kEmuFaultWriteRefused, 0x12000},
        {kGuestToStream, 0x12F00, kEmuFaultRead, 0x13000},
        {kGuestToStream, 0x13F00, kEmuFaultRead, 0x13F00},
        {kStreamToGuest, 0x14F00, kEmuFaultRead, 0x14F00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(EmuGuestStreamIo(cpu, c.direction, c.address, 0x200, &stream, 0),
                  STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(cpu->errorCode, c.code);
        EXPECT_EQ(cpu->cr[2], c.fault);
    }
    EXPECT_EQ(EmuGuestStreamIo(cpu, 3, 0x10000, 1, &stream, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(Transfer, CopyBetweenAddressSpaces) {
    EmuProcess* other = test.NewProcess();
    CpuContext* there = &test.NewThread(other)->context;
    Commit(other, 0x10000, 0x1000, PAGE_READONLY);
    Commit(other, 0x11000, 0x1000, PAGE_NOACCESS);
    Poke(cpu, 0x10F00, Bytes(0x200, 0x66));
    uint64_t copied = 0;
    // The destination needs a right, not the write right.
    ASSERT_EQ(EmuCopyGuestToGuest(there, cpu, 0x10E00, 0x10F00, 0x100, &copied), 0);
    EXPECT_EQ(copied, 0x100u);
    EXPECT_EQ(Peek(there, 0x10E00, 0x100), Bytes(0x100, 0x66));
    EXPECT_EQ(EmuVmQueryPageFlags(&other->pageMap, 0x10000) & kVmPageDirty, kVmPageDirty);
    // A page without rights ends the copy; what came before stays.
    cpu->errorCode = 0x55;
    there->errorCode = 0x55;
    EXPECT_EQ(EmuCopyGuestToGuest(there, cpu, 0x10F80, 0x10F00, 0x200, &copied),
              kCpuStatusPageFault);
    EXPECT_EQ(copied, 0x80u);
    EXPECT_EQ(cpu->errorCode, 0x55u);
    EXPECT_EQ(there->errorCode, 0x55u);
    EXPECT_EQ(EmuCopyGuestToGuest(cpu, there, 0x10000, 0x10F80, 0x200, &copied),
              kCpuStatusPageFault);
    EXPECT_EQ(copied, 0x80u);
    EXPECT_EQ(Peek(cpu, 0x10000, 0x81), [] {
        Bytes expected(0x81, 0x66);
        expected[0x80] = 0;
        return expected;
    }());
}

TEST_F(Transfer, CopyIntoASharedPageMakesItPrivate) {
    EmuProcess* other = test.NewProcess();
    CpuContext* there = &test.NewThread(other)->context;
    Commit(other, 0x400000, 0x1000, PAGE_EXECUTE_READ);
    Commit(other, 0x10000, 0x1000, PAGE_READWRITE);
    Poke(there, 0x400000, {0xC3});
    VmPageEntry* source = machinetest::EntryAt(&other->pageMap, 0x400000);
    Commit(process, 0x400000, 0x1000, PAGE_EXECUTE_WRITECOPY);
    VmPageEntry* mine = machinetest::EntryAt(&process->pageMap, 0x400000);
    mine->frame = source->frame;
    mine->data = source->data;
    mine->flags |= kVmPagePresent | kVmPageImageShared;
    ++source->frame->refCount;
    uint8_t byte;
    ASSERT_EQ(EmuFetchGuest(cpu, 0x400000, 1, &byte), 0);
    Poke(there, 0x10000, {0xCC});
    uint64_t copied = 0;
    ASSERT_EQ(EmuCopyGuestToGuest(cpu, there, 0x400000, 0x10000, 1, &copied), 0);
    EXPECT_EQ(Peek(cpu, 0x400000, 1), Bytes({0xCC}));
    EXPECT_EQ(Peek(there, 0x400000, 1), Bytes({0xC3}));
    EXPECT_EQ(cpu->codePage, nullptr);
}

}  // namespace
