#include <gtest/gtest.h>

#include <cstring>

#include "cpu/core/memory.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

CpuStatus Read(FlatMachine& m, uint8_t segment, uint64_t offset, uint32_t length,
               void* buffer = nullptr) {
    uint8_t scratch[512];
    return CpuReadMemory(&m.cpu, segment, &offset, 8, length, buffer ? buffer : scratch, 0, 0);
}

CpuStatus Write(FlatMachine& m, uint8_t segment, uint64_t offset, uint32_t length,
                const void* buffer = nullptr) {
    uint8_t zero[512] = {};
    return CpuWriteMemory(&m.cpu, segment, &offset, 8, length, buffer ? buffer : zero, 0, 0);
}

TEST(CpuMemory, SegmentChecks) {
    FlatMachine m(kCpuModeProtected16);
    m.cpu.errorCode = 9;
    EXPECT_EQ(Read(m, kCpuSegDs, 0xFFFD, 4), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(Read(m, kCpuSegSs, 0xFFFD, 4), kCpuStatusStackFault);
    EXPECT_EQ(Read(m, kCpuSegSs, 0xFFFC, 4), kCpuStatusDone);
    EXPECT_EQ(Write(m, kCpuSegSs, 0xFFFD, 4), kCpuStatusStackFault);

    // A read-only data segment: reads work, writes are #GP(selector).
    m.cpu.segments[kCpuSegEs].access = 0xF0;
    m.cpu.segments[kCpuSegEs].selector = 0x2F;
    EXPECT_EQ(Read(m, kCpuSegEs, 0x10, 4), kCpuStatusDone);
    EXPECT_EQ(Write(m, kCpuSegEs, 0x10, 4), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0x2Cu);
    // The writable check comes before the limit.
    EXPECT_EQ(Write(m, kCpuSegEs, 0xFFFF, 4), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0x2Cu);

    // A segment that is not present: #GP(0) for reads and writes.
    m.cpu.segments[kCpuSegFs].access = 0x73;
    EXPECT_EQ(Read(m, kCpuSegFs, 0x10, 1), kCpuStatusGeneralProtection);
    EXPECT_EQ(Write(m, kCpuSegFs, 0x10, 1), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(m.reads + m.writes, 2u);  // only the two reads that passed the checks
}

TEST(CpuMemory, CanonicalAddressesInLongMode) {
    FlatMachine m(kCpuModeLong);
    EXPECT_EQ(Read(m, kCpuSegDs, 0x00007FFFFFFFFFFC, 4), kCpuStatusPageFault);  // canonical
    EXPECT_EQ(Read(m, kCpuSegDs, 0x00007FFFFFFFFFFD, 4), kCpuStatusGeneralProtection);
    EXPECT_EQ(Read(m, kCpuSegSs, 0x0000800000000000, 1), kCpuStatusStackFault);
    EXPECT_EQ(Read(m, kCpuSegDs, 0xFFFF7FFFFFFFFFFE, 4), kCpuStatusGeneralProtection);
    EXPECT_EQ(Read(m, kCpuSegDs, 0xFFFFFFFFFFFFFFFE, 4), kCpuStatusGeneralProtection);
    // The segment limit does not apply in 64-bit mode.
    m.cpu.segments[kCpuSegDs].limit = 0;
    EXPECT_EQ(Read(m, kCpuSegDs, 0x1000, 8), kCpuStatusDone);
}

TEST(CpuMemory, LinearAddressWrapsOutsideLongMode) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.segments[kCpuSegFs].base = 0xFFFFF000;
    m.Store<uint32_t>(0x10, 0xCAFEF00D);
    uint32_t value = 0;
    EXPECT_EQ(Read(m, kCpuSegFs, 0x1010, 4, &value), kCpuStatusDone);
    EXPECT_EQ(value, 0xCAFEF00Du);
    EXPECT_EQ(m.cpu.readAddress, 0x10u);
    EXPECT_EQ(m.cpu.readLength, 4);
    EXPECT_EQ(m.cpu.accessKinds, kCpuKindRead);
}

TEST(CpuMemory, AlignmentCheck) {
    struct Case {
        const char* name;
        uint8_t mode;
        uint16_t cs;
        bool privileged;
        uint64_t address;
        uint32_t length;
        uint8_t options;
        CpuStatus expected;
    };
    const Case cases[] = {
        {"4 bytes at ...2, CPL 3", 3, 0x1B, false, 0x1002, 4, 0, kCpuStatusAlignmentCheck},
        {"4 bytes at ...4, CPL 3", 3, 0x1B, false, 0x1004, 4, 0, kCpuStatusDone},
        {"1 byte never faults", 3, 0x1B, false, 0x1003, 1, 0, kCpuStatusDone},
        {"CPL 0 is not checked", 3, 0x18, false, 0x1002, 4, 0, kCpuStatusDone},
        {"privileged host mode", 3, 0x1B, true, 0x1002, 4, 0, kCpuStatusDone},
        {"no-alignment option", 3, 0x1B, false, 0x1002, 4, kCpuAccessNoAlign, kCpuStatusDone},
        {"real mode is checked", 0, 0, false, 0x1001, 2, 0, kCpuStatusAlignmentCheck},
        {"80-bit store needs 8", 3, 0x1B, false, 0x1004, 10, 0, kCpuStatusAlignmentCheck},
        {"80-bit store at 8", 3, 0x1B, false, 0x1008, 10, 0, kCpuStatusDone},
        {"28-byte environment needs 4", 3, 0x1B, false, 0x1004, 28, 0, kCpuStatusDone},
        {"28-byte environment at 2", 3, 0x1B, false, 0x1002, 28, 0, kCpuStatusAlignmentCheck},
        {"14-byte environment needs 2", 3, 0x1B, false, 0x1002, 14, 0, kCpuStatusDone},
        {"108-byte state needs 4", 3, 0x1B, false, 0x1006, 108, 0, kCpuStatusAlignmentCheck},
        {"16 bytes need 16", 4, 0x33, false, 0x1008, 16, 0, kCpuStatusAlignmentCheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        m.cpu.cr[0] |= kCpuCr0Am;
        m.cpu.rflags |= kCpuFlagAc;
        m.cpu.segments[kCpuSegCs].selector = c.cs;
        m.cpu.runFlags = c.privileged ? kCpuRunPrivileged : 0;
        uint64_t offset = c.address;
        uint8_t buffer[128] = {};
        EXPECT_EQ(CpuReadMemory(&m.cpu, kCpuSegDs, &offset, 8, c.length, buffer, 0, c.options),
                  c.expected);
        EXPECT_EQ(CpuWriteMemory(&m.cpu, kCpuSegDs, &offset, 8, c.length, buffer, 0, c.options),
                  c.expected);
    }
    // Either flag alone leaves accesses unchecked.
    FlatMachine m(kCpuModeProtected32);
    m.cpu.cr[0] |= kCpuCr0Am;
    EXPECT_EQ(Read(m, kCpuSegDs, 0x1001, 4), kCpuStatusDone);
    m.cpu.cr[0] &= ~kCpuCr0Am;
    m.cpu.rflags |= kCpuFlagAc;
    EXPECT_EQ(Read(m, kCpuSegDs, 0x1001, 4), kCpuStatusDone);
}

TEST(CpuMemory, StepsMoveTheOffsetRegisterOnSuccess) {
    FlatMachine m(kCpuModeProtected32);
    uint32_t value = 0x11223344;
    // A 32-bit push keeps the upper half of the register.
    m.cpu.gpr[kCpuRsp] = 0xABCD000000002000;
    ASSERT_EQ(
        CpuWriteMemory(&m.cpu, kCpuSegSs, &m.cpu.gpr[kCpuRsp], 4, 4, &value, -4, kCpuAccessPreStep),
        kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0xABCD000000001FFCu);
    EXPECT_EQ(m.Load<uint32_t>(0x1FFC), value);
    // A 32-bit pop zero-extends.
    uint32_t popped = 0;
    ASSERT_EQ(
        CpuReadMemory(&m.cpu, kCpuSegSs, &m.cpu.gpr[kCpuRsp], 4, 4, &popped, 4, kCpuAccessPostStep),
        kCpuStatusDone);
    EXPECT_EQ(popped, value);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x2000u);
    // 16-bit steps change the low word only and wrap there.
    m.cpu.gpr[kCpuRsi] = 0x12340000FFFF;
    uint8_t byte;
    ASSERT_EQ(
        CpuReadMemory(&m.cpu, kCpuSegDs, &m.cpu.gpr[kCpuRsi], 2, 1, &byte, 1, kCpuAccessPostStep),
        kCpuStatusDone);
    EXPECT_EQ(m.cpu.readAddress, 0xFFFFu);
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], 0x123400000000u);
    m.cpu.gpr[kCpuRsp] = 0x77770000;
    ASSERT_EQ(
        CpuWriteMemory(&m.cpu, kCpuSegSs, &m.cpu.gpr[kCpuRsp], 2, 2, &value, -2, kCpuAccessPreStep),
        kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x7777FFFEu);
    EXPECT_EQ(m.Load<uint16_t>(0xFFFE), 0x3344);
    // A step without a step option moves the access only.
    uint64_t offset = 0x3000;
    m.Store<uint32_t>(0x3008, 0x55);
    ASSERT_EQ(CpuReadMemory(&m.cpu, kCpuSegDs, &offset, 4, 4, &popped, 8, 0), kCpuStatusDone);
    EXPECT_EQ(popped, 0x55u);
    EXPECT_EQ(offset, 0x3000u);
    // A failed access leaves the register alone.
    m.Unmap(0x6000, 0x1000);
    m.cpu.gpr[kCpuRsp] = 0x6004;
    EXPECT_EQ(
        CpuWriteMemory(&m.cpu, kCpuSegSs, &m.cpu.gpr[kCpuRsp], 4, 4, &value, -4, kCpuAccessPreStep),
        kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x6004u);
    EXPECT_EQ(m.cpu.errorCode, 3u);
    EXPECT_EQ(m.cpu.cr[2], 0x6000u);
}

TEST(CpuMemory, SystemAccessIgnoresPageRights) {
    FlatMachine m(kCpuModeProtected32);
    m.Map(0x4000, 0x1000, 0);  // present, no rights
    m.Store<uint32_t>(0x4000, 0x12345678);
    uint32_t value = 0;
    EXPECT_EQ(Read(m, kCpuSegDs, 0x4000, 4, &value), kCpuStatusPageFault);
    uint64_t offset = 0x4000;
    EXPECT_EQ(CpuReadMemory(&m.cpu, kCpuSegFlat, &offset, 8, 4, &value, 0, kCpuAccessSystem),
              kCpuStatusDone);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_EQ(m.systemAccesses, 1u);
}

TEST(CpuMemory, WritesAreRecordedOnlyWhenAsked) {
    FlatMachine m(kCpuModeProtected32);
    EXPECT_EQ(Write(m, kCpuSegDs, 0x1000, 4), kCpuStatusDone);
    EXPECT_EQ(m.cpu.accessKinds, 0);
    m.cpu.recordWrites = 1;
    EXPECT_EQ(Write(m, kCpuSegDs, 0x1010, 2), kCpuStatusDone);
    EXPECT_EQ(m.cpu.accessKinds, kCpuKindWrite);
    EXPECT_EQ(m.cpu.writeAddress, 0x1010u);
    EXPECT_EQ(m.cpu.writeLength, 2);
}

TEST(CpuMemory, DataBreakpoints) {
    struct Case {
        const char* name;
        uint8_t mode;
        uint64_t dr0;
        uint32_t rwLen;  // RW0 | LEN0 << 2
        bool write;
        uint64_t address;
        uint32_t length;
        bool hit;
    };
    const Case cases[] = {
        {"write breakpoint, 1-byte write below it", 3, 0x1002, 0x1 | 0x3 << 2, true, 0x1000, 1,
         true},
        {"write breakpoint ignores reads", 3, 0x1002, 0x1 | 0x3 << 2, false, 0x1000, 1, false},
        {"write breakpoint, write after the range", 3, 0x1002, 0x1 | 0x3 << 2, true, 0x1004, 4,
         false},
        {"read/write breakpoint, read", 3, 0x1000, 0x3, false, 0x0FFD, 4, true},
        {"read/write breakpoint, write", 3, 0x1000, 0x3, true, 0x1000, 1, true},
        {"one byte, access just below", 3, 0x1000, 0x3, false, 0x0FFC, 4, false},
        {"two bytes", 3, 0x1001, 0x3 | 0x1 << 2, false, 0x1001, 1, true},
        {"eight bytes in 64-bit mode", 4, 0x1000, 0x3 | 0x2 << 2, false, 0x1007, 1, true},
        {"LEN 10 outside 64-bit mode", 3, 0x1000, 0x3 | 0x2 << 2, false, 0x1003, 1, false},
        {"execute breakpoint ignores data", 3, 0x1000, 0x0, false, 0x1000, 1, false},
        {"I/O breakpoint ignores memory", 3, 0x1000, 0x2, true, 0x1000, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        m.cpu.dr[0] = c.dr0;
        m.cpu.dr[7] = 0x1 | c.rwLen << 16;
        CpuStatus status = c.write ? Write(m, kCpuSegDs, c.address, c.length)
                                   : Read(m, kCpuSegDs, c.address, c.length);
        EXPECT_EQ(status, kCpuStatusDone);
        EXPECT_EQ(m.cpu.pendingDr6, c.hit ? 1 : 0);
        EXPECT_EQ(m.cpu.pendingTraps & kCpuTrapBreakpoint, c.hit ? kCpuTrapBreakpoint : 0);
        if (c.hit) {
            EXPECT_EQ(m.cpu.errorCode, c.write ? 4u : 5u);
        }
    }
    // Several breakpoints at once; a failed access matches none.
    FlatMachine m(kCpuModeProtected32);
    m.cpu.dr[1] = 0x2000;
    m.cpu.dr[3] = 0x2001;
    m.cpu.dr[7] = 0x4 | 0x80 | (0x3u << 20) | (0x1u << 28);
    EXPECT_EQ(Write(m, kCpuSegDs, 0x2000, 2), kCpuStatusDone);
    EXPECT_EQ(m.cpu.pendingDr6, 0xA);
    m.cpu.pendingDr6 = 0;
    m.Unmap(0x2000, 0x1000);
    EXPECT_EQ(Write(m, kCpuSegDs, 0x2000, 2), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.pendingDr6, 0);
}

TEST(CpuMemory, IoBreakpoints) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.dr[2] = 0x60;
    m.cpu.dr[7] = 0x10 | (0x2u << 24);  // L2, RW2 = I/O, one byte
    CpuCheckIoBreakpoint(&m.cpu, 0x61, 1);
    EXPECT_EQ(m.cpu.pendingDr6, 0);
    CpuCheckIoBreakpoint(&m.cpu, 0x5E, 4);
    EXPECT_EQ(m.cpu.pendingDr6, 0x4);
    EXPECT_EQ(m.cpu.errorCode, 6u);
    EXPECT_EQ(m.cpu.pendingTraps & kCpuTrapBreakpoint, kCpuTrapBreakpoint);
}

TEST(CpuMemory, ProbeChecksTheWholeBlock) {
    FlatMachine m(kCpuModeProtected32);
    m.Map(0x3000, 0x1000, cputest::kPageRead);
    m.Store<uint64_t>(0x2FF8, 0x0102030405060708);
    uint64_t offset = 0x2FA0;
    EXPECT_EQ(CpuProbeMemory(&m.cpu, kCpuSegDs, &offset, 4, 94), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint64_t>(0x2FF8), 0x0102030405060708u);  // written back unchanged
    offset = 0x2FF0;
    EXPECT_EQ(CpuProbeMemory(&m.cpu, kCpuSegDs, &offset, 4, 28), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.errorCode, 2u);
    EXPECT_EQ(m.cpu.cr[2], 0x3000u);
    offset = 0xFFF0;
    m.cpu.segments[kCpuSegSs].limit = 0xFFFF;
    EXPECT_EQ(CpuProbeMemory(&m.cpu, kCpuSegSs, &offset, 4, 28), kCpuStatusStackFault);
    m.cpu.segments[kCpuSegEs].access = 0xF0;
    m.cpu.segments[kCpuSegEs].selector = 0x33;
    EXPECT_EQ(CpuProbeMemory(&m.cpu, kCpuSegEs, &offset, 4, 14), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0x30u);
}

TEST(CpuMemory, FetchMoreTestsTheCodeSegment) {
    FlatMachine m(kCpuModeProtected16);
    m.PlaceCode(0x1000, {1, 2, 3, 4});
    m.cpu.segments[kCpuSegCs].limit = 0x1002;
    uint8_t bytes[4] = {};
    EXPECT_EQ(CpuFetchMore(&m.cpu, 3, bytes, 0), kCpuStatusDone);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_EQ(CpuFetchMore(&m.cpu, 2, bytes, 2), kCpuStatusGeneralProtection);
}

// The direct write-back of read-modify-write results.
struct WriteBackFixture : ::testing::Test {
    FlatMachine m{kCpuModeProtected32};
    uint32_t value = 0;

    CpuStatus ReadOperand(uint64_t address) {
        m.cpu.segment = kCpuSegDs;
        m.cpu.effectiveAddress = address;
        return CpuReadMemory(&m.cpu, kCpuSegDs, &m.cpu.effectiveAddress, 8, 4, &value, 0, 0);
    }
};

TEST_F(WriteBackFixture, PrivateWritablePageIsStoredDirectly) {
    m.Store<uint32_t>(0x2000, 41);
    ASSERT_EQ(ReadOperand(0x2000), kCpuStatusDone);
    EXPECT_TRUE(CpuWriteBackAllowed(&m.cpu, kCpuSegDs));
    m.PageFlags(0x2000) &= ~cputest::kPageDirty;
    uint32_t result = value + 1;
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &result), kCpuStatusDone);
    EXPECT_EQ(m.writes, 0u);
    EXPECT_EQ(m.Load<uint32_t>(0x2000), 42u);
    EXPECT_TRUE(m.PageFlags(0x2000) & cputest::kPageDirty);
    EXPECT_EQ(m.cpu.accessKinds & kCpuKindWrite, kCpuKindWrite);
    EXPECT_EQ(m.cpu.writeAddress, 0x2000u);
    EXPECT_EQ(m.cpu.writeLength, 4);
}

TEST_F(WriteBackFixture, WriteCopyPageGoesThroughTheCallback) {
    m.PageFlags(0x2000) |= cputest::kPageWriteCopy;
    ASSERT_EQ(ReadOperand(0x2000), kCpuStatusDone);
    EXPECT_TRUE(CpuWriteBackAllowed(&m.cpu, kCpuSegDs));
    uint32_t result = 7;
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &result), kCpuStatusDone);
    EXPECT_EQ(m.writes, 1u);
    EXPECT_EQ(m.Load<uint32_t>(0x2000), 7u);
    EXPECT_FALSE(m.PageFlags(0x2000) & cputest::kPageWriteCopy);
}

TEST_F(WriteBackFixture, PageReportedAsWriteCopyStaysRefused) {
    // The page stays write-copy as the read reports it, so every write-back
    // takes the callback, not only the first.
    m.readsReportWriteCopy = true;
    for (uint32_t round = 1; round <= 2; ++round) {
        ASSERT_EQ(ReadOperand(0x2000), kCpuStatusDone);
        EXPECT_TRUE(CpuWriteBackAllowed(&m.cpu, kCpuSegDs));
        uint32_t result = value + 1;
        EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &result), kCpuStatusDone);
        EXPECT_EQ(m.writes, round);
        EXPECT_EQ(m.Load<uint32_t>(0x2000), round);
    }
}

TEST_F(WriteBackFixture, ReadOnlyPageRefusesTheOperation) {
    m.Map(0x2000, 0x1000, cputest::kPageRead);
    ASSERT_EQ(ReadOperand(0x2000), kCpuStatusDone);
    EXPECT_FALSE(CpuWriteBackAllowed(&m.cpu, kCpuSegDs));
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &value), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.errorCode, 2u);
}

TEST_F(WriteBackFixture, ReadOnlySegmentRefusesTheOperation) {
    m.cpu.segments[kCpuSegDs].access = 0xF0;
    ASSERT_EQ(ReadOperand(0x2000), kCpuStatusDone);
    EXPECT_FALSE(CpuWriteBackAllowed(&m.cpu, kCpuSegDs));
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &value), kCpuStatusGeneralProtection);
}

TEST_F(WriteBackFixture, OperandAcrossPagesGoesThroughTheCallback) {
    ASSERT_EQ(ReadOperand(0x2FFE), kCpuStatusDone);
    EXPECT_EQ(m.cpu.accessFlags & kCpuAccessReadSpansPages, kCpuAccessReadSpansPages);
    uint32_t result = 0xAABBCCDD;
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &result), kCpuStatusDone);
    EXPECT_EQ(m.writes, 1u);
    EXPECT_EQ(m.Load<uint32_t>(0x2FFE), 0xAABBCCDDu);
}

TEST_F(WriteBackFixture, WatchedWritesGoThroughTheCallback) {
    m.cpu.accessFlags = kCpuAccessWriteWatched;
    ASSERT_EQ(ReadOperand(0x2000), kCpuStatusDone);
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &value), kCpuStatusDone);
    EXPECT_EQ(m.writes, 1u);
}

TEST_F(WriteBackFixture, NoRecordMeansNoDirectStore) {
    // After reset there is no record at all.
    uint32_t result = 5;
    m.cpu.segment = kCpuSegDs;
    m.cpu.effectiveAddress = 0x2000;
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &result), kCpuStatusDone);
    EXPECT_EQ(m.writes, 1u);
    // A read that fails clears the record of the read before it.
    ASSERT_EQ(ReadOperand(0x2000), kCpuStatusDone);
    m.Unmap(0x5000, 0x1000);
    EXPECT_EQ(ReadOperand(0x5000), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.lastReadHost, nullptr);
    EXPECT_EQ(m.cpu.lastReadPageFlags, nullptr);
    m.Map(0x5000, 0x1000, cputest::kPageRwx);
    EXPECT_EQ(CpuWriteBackOperand(&m.cpu, 4, &result), kCpuStatusDone);
    EXPECT_EQ(m.writes, 2u);
    EXPECT_EQ(m.Load<uint32_t>(0x5000), 5u);
    EXPECT_EQ(m.Load<uint32_t>(0x2000), 5u);
}

// A loop that reads three pages and writes the first two after the reads,
// run with quiet steps so that its page cache lives across instructions: mov
// ecx, 8; top: mov eax, [a]; mov ebx, [b]; mov edx, [c]; mov [a+4], ecx;
// mov [b+4], ecx; dec ecx; jnz top; hlt. The callback counts show which
// accesses the cache served.
struct PageCacheCase {
    const char* name;
    uint64_t a, b, c;
    void (*setUp)(FlatMachine& m);
    CpuStatus last;  // the status the run ends with
    uint32_t reads, writes;
};

constexpr uint64_t kPageA = 0x10000;
constexpr uint64_t kPageB = 0x11000;
constexpr uint64_t kPageC = 0x13000;
constexpr uint64_t kSets = kCpuCachedPages / kCpuCachedPageWays;
constexpr uint64_t kSameSet = kPageA + kSets * 0x1000;
constexpr uint64_t kThirdOfTheSet = kPageA + 2 * kSets * 0x1000;
static_assert(CpuCachedPageSet(kSameSet) == CpuCachedPageSet(kPageA) &&
              CpuCachedPageSet(kThirdOfTheSet) == CpuCachedPageSet(kPageA) &&
              CpuCachedPageSet(kPageC) != CpuCachedPageSet(kPageA) &&
              CpuCachedPageSet(kPageC) != CpuCachedPageSet(kPageB + 0x1000));
constexpr CpuStatus kEnd = kCpuStatusGeneralProtection;  // the HLT, refused at CPL 3

const PageCacheCase kPageCacheCases[] = {
    // Each page is read once through the callback; the rest is served.
    {"ThreePages", kPageA, kPageB, kPageC, nullptr, kEnd, 3, 0},
    {"TwoPagesOfOneSet", kPageA, kSameSet, kPageC, nullptr, kEnd, 3, 0},
    // Three pages of one set take turns in its two slots: every read misses,
    // and of the writes only the one to the second page read hits.
    {"ThreePagesOfOneSet", kPageA, kSameSet, kThirdOfTheSet, nullptr, kEnd, 24, 8},
    // A read across pages fills nothing; its write lands in a page never read.
    {"ReadAcrossPages", kPageA + 0xFFE, kPageB + 0x1000, kPageC, nullptr, kEnd, 10, 8},
    {"WritesWatched", kPageA, kPageB, kPageC,
     [](FlatMachine& m) { m.cpu.accessFlags = kCpuAccessWriteWatched; }, kEnd, 3, 16},
    // The first write makes the page private; the later ones go straight in.
    {"WriteCopyPage", kPageA, kPageB, kPageC,
     [](FlatMachine& m) { m.PageFlags(kPageB) |= cputest::kPageWriteCopy; }, kEnd, 3, 1},
    {"ReadOnlyPage", kPageA, kPageB, kPageC,
     [](FlatMachine& m) { m.Map(kPageB, 0x1000, cputest::kPageRead); }, kCpuStatusPageFault, 3, 1},
};

TEST(CpuMemory, PageCacheServesReadsAndWritesTheCallbacksWould) {
    for (const PageCacheCase& c : kPageCacheCases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        uint8_t code[] = {0xB9, 8, 0,    0,    0,    0xA1, 0, 0, 0,    0,    0x8B, 0x1D, 0,
                          0,    0, 0,    0x8B, 0x15, 0,    0, 0, 0,    0x89, 0x0D, 0,    0,
                          0,    0, 0x89, 0x0D, 0,    0,    0, 0, 0x49, 0x75, 0xE0, 0xF4};
        for (auto [at, value] :
             {std::pair{6, c.a}, {12, c.b}, {18, c.c}, {24, c.a + 4}, {30, c.b + 4}})
            std::memcpy(code + at, &value, 4);
        m.Poke(0x1000, code, sizeof code);
        m.cpu.rip = 0x1000;
        m.Store<uint32_t>(c.a, 0x11);
        m.Store<uint32_t>(c.b, 0x22);
        m.Store<uint32_t>(c.c, 0x33);
        if (c.setUp)
            c.setUp(m);
        m.recordStatuses = false;
        EXPECT_EQ(m.Run(100), c.last);
        EXPECT_EQ(m.reads, c.reads);
        EXPECT_EQ(m.writes, c.writes);
        EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x11u);
        EXPECT_EQ(m.cpu.gpr[kCpuRbx], 0x22u);
        EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0x33u);
        EXPECT_EQ(m.Load<uint32_t>(c.a + 4), c.last == kEnd ? 1u : 8u);
        if (c.last == kEnd) {
            EXPECT_EQ(m.Load<uint32_t>(c.b + 4), 1u);
            EXPECT_TRUE(m.PageFlags(c.b + 4) & cputest::kPageDirty);
        }
    }
}

}  // namespace
