// Rows 00-7F and the condition bodies, for what the differential harness
// cannot show: page rights and write-backs of the test machine, stated
// behaviour outside 64-bit mode, control-transfer recording.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/integer/alu.h"
#include "cpu/integer/conditions.h"
#include "tests/cpu/difftest/native.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCf = kCpuFlagCf, kPf = kCpuFlagPf, kAf = kCpuFlagAf, kZf = kCpuFlagZf,
                   kSf = kCpuFlagSf, kOf = kCpuFlagOf;
constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x8000;

// Flags from the five condition inputs: CF, PF, ZF, SF, OF in bits 0-4.
uint64_t FlagsOf(unsigned bits) {
    return (bits & 1 ? kCf : 0) | (bits & 2 ? kPf : 0) | (bits & 4 ? kZf : 0) |
           (bits & 8 ? kSf : 0) | (bits & 16 ? kOf : 0);
}

TEST(CpuConditions, AgainstProcessorSetcc) {
    difftest::NativeCpu* host = difftest::NativeCpu::Shared();
    ASSERT_NE(host, nullptr);
    for (unsigned cc = 0; cc < 16; ++cc) {
        const uint8_t setcc[] = {0x0F, static_cast<uint8_t>(0x90 + cc), 0xC0};  // SETcc AL
        for (unsigned bits = 0; bits < 32; ++bits) {
            difftest::MachineState state = {};
            state.rflags = 0x202 | FlagsOf(bits);
            difftest::Outcome native = host->Execute(setcc, sizeof setcc, state);
            bool expected = native.state.gpr[kCpuRax] & 1;
            EXPECT_EQ(CpuConditionHolds(0x202 | FlagsOf(bits), cc), expected) << cc << " " << bits;
            EXPECT_EQ(bool(CpuConditionTable[cc] >> bits & 1), expected) << cc << " " << bits;
        }
    }
}

TEST(CpuConditions, ShortAndNearJumps) {
    FlatMachine m(kCpuModeProtected32);
    m.PlaceCode(kCode, {0x74, 0x10});  // JE +0x10
    m.cpu.rflags = 0x202;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rip, kCode + 2);
    m.PlaceCode(kCode, {0x74, 0x10});
    m.cpu.rflags = 0x202 | kZf;
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, kCode + 0x12);
    m.PlaceCode(kCode, {0x0F, 0x8F, 0x00, 0x01, 0x00, 0x00});  // JG +0x100
    m.cpu.rflags = 0x202 | kSf | kOf;
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.rip, kCode + 6 + 0x100);
}

TEST(CpuConditions, OperandSizeCutsTheTarget) {
    FlatMachine narrow(kCpuModeProtected32);
    narrow.PlaceCode(0x12FFF0, {0x66, 0xEB, 0x20});  // JMP rel8 with a 16-bit operand size
    EXPECT_EQ(narrow.Step(), kCpuStatusRipSet);
    EXPECT_EQ(narrow.cpu.rip, 0x0013u);
    FlatMachine wide(kCpuModeLong, 0x10000, 0x400000);
    wide.PlaceCode(0x12FFF0, {0x66, 0x0F, 0x84, 0x20, 0x00});  // JE rel16
    wide.cpu.rflags = 0x202 | kZf;
    EXPECT_EQ(wide.Step(), kCpuStatusRipSet);
    EXPECT_EQ(wide.cpu.rip, 0x0015u);
}

TEST(CpuConditions, TargetChecks) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.segments[kCpuSegCs].limit = 0x1050;
    m.PlaceCode(kCode, {0xEB, 0x7F});  // beyond CS.limit
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(m.cpu.rip, kCode);

    // A 32-bit instruction pointer wraps at 4 GB as a 16-bit one does at 64 KB.
    FlatMachine low(kCpuModeProtected32);
    low.PlaceCode(0x10, {0xEB, 0xE0});
    EXPECT_EQ(low.Step(), kCpuStatusRipSet);
    EXPECT_EQ(low.cpu.rip, 0xFFFFFFF2u);

    FlatMachine wide(kCpuModeLong, 0x7FFFFFFFF000, 0x1000);
    wide.PlaceCode(0x7FFFFFFFFFF0, {0x0F, 0x84, 0x00, 0x01, 0x00, 0x00});  // non-canonical target
    wide.cpu.rflags = 0x202 | kZf;
    EXPECT_EQ(wide.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(wide.cpu.rip, 0x7FFFFFFFFFF0u);
}

TEST(CpuConditions, BranchRecording) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.runFlags |= kCpuRunRecordBranches;
    m.cpu.segments[kCpuSegCs].base = 0;
    m.PlaceCode(kCode, {0x0F, 0x85, 0x10, 0x00, 0x00, 0x00});  // JNE taken
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.lastBranchSource, kCode);
    EXPECT_EQ(m.cpu.branchMarker, 0x85);
    m.PlaceCode(kCode + 0x100, {0x75, 0x10});  // JNE not taken: nothing recorded
    m.cpu.rflags |= kZf;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.branchMarker, 255);
    EXPECT_EQ(m.cpu.lastBranchSource, kCode);
    m.cpu.runFlags &= ~kCpuRunRecordBranches;  // off: taken jumps leave no trace either
    m.PlaceCode(kCode + 0x200, {0xEB, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusRipSet);
    EXPECT_EQ(m.cpu.branchMarker, 255);
}

// The decode state CMOVcc and SETcc leave before calling their bodies.
void DecodeMemoryOperand(CpuContext* cpu, uint8_t size, uint8_t reg, uint64_t address) {
    cpu->operandSize = size;
    cpu->reg = reg;
    cpu->rm = kCpuRmMemory;
    cpu->segment = kCpuSegDs;
    cpu->effectiveAddress = address;
}

TEST(CpuConditions, CmovReadsAlwaysAndClearsTheUpperHalf) {
    FlatMachine m(kCpuModeLong);
    m.Store<uint32_t>(kData, 0x11223344);
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF55667788ull;
    DecodeMemoryOperand(&m.cpu, 4, kCpuRax, kData);
    EXPECT_EQ(CpuCmovApply(&m.cpu, false), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x55667788u);
    EXPECT_EQ(CpuCmovApply(&m.cpu, true), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x11223344u);

    m.Unmap(kData, 0x1000);  // the read happens whatever the condition
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF55667788ull;
    EXPECT_EQ(CpuCmovApply(&m.cpu, false), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFFFFFF55667788ull);

    m.cpu.rm = kCpuRcx;  // 16-bit: only the low word moves
    m.cpu.operandSize = 2;
    m.cpu.gpr[kCpuRcx] = 0xABCD;
    EXPECT_EQ(CpuCmovApply(&m.cpu, true), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFFFFFF5566ABCDull);
}

TEST(CpuConditions, SetccByteRegistersAndMemory) {
    FlatMachine m(kCpuModeLong);
    m.cpu.rm = 4;  // AH without REX, SPL with it
    m.cpu.gpr[kCpuRax] = 0;
    m.cpu.gpr[kCpuRsp] = 0xFF00;
    m.cpu.prefixes = 0;
    EXPECT_EQ(CpuSetccApply(&m.cpu, true), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x100u);
    m.cpu.prefixes = kCpuPrefixRex;
    EXPECT_EQ(CpuSetccApply(&m.cpu, true), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0xFF01u);

    DecodeMemoryOperand(&m.cpu, 4, 0, kData + 3);
    m.Store<uint32_t>(kData, 0xFFFFFFFF);
    EXPECT_EQ(CpuSetccApply(&m.cpu, false), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0x00FFFFFFu);
    m.Map(kData, 0x1000, cputest::kPageRead);
    EXPECT_EQ(CpuSetccApply(&m.cpu, true), kCpuStatusPageFault);
}

// ADD [mem], reg (00 08: ADD [eax], cl) against the rights of its page.
struct ReadModifyWrite : ::testing::Test {
    FlatMachine m{kCpuModeProtected32};
    void Prepare(uint64_t address, std::initializer_list<uint8_t> code) {
        m.PlaceCode(kCode, code);
        m.cpu.gpr[kCpuRax] = address;
        m.cpu.gpr[kCpuRcx] = 0x01;
        m.cpu.rflags = 0x202 | kCf | kOf;
    }
};

TEST_F(ReadModifyWrite, WriteRefusedLeavesFlagsAndMemory) {
    m.Store<uint8_t>(kData, 0x7F);
    m.Map(kData, 0x1000, cputest::kPageRead);
    Prepare(kData, {0x00, 0x08});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.errorCode, 2u);
    EXPECT_EQ(m.cpu.rflags, 0x202 | kCf | kOf);
    EXPECT_EQ(m.Load<uint8_t>(kData), 0x7F);
    EXPECT_EQ(m.cpu.rip, kCode);
}

TEST_F(ReadModifyWrite, SegmentWithoutWriteRightLeavesFlags) {
    m.Store<uint8_t>(kData, 0x7F);
    m.cpu.segments[kCpuSegDs].access &= ~1;
    Prepare(kData, {0x00, 0x08});
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, m.cpu.segments[kCpuSegDs].selector & ~3u);
    EXPECT_EQ(m.cpu.rflags, 0x202 | kCf | kOf);
}

TEST_F(ReadModifyWrite, PrivatePageTakesTheDirectWriteBack) {
    m.Store<uint32_t>(kData, 0x7FFFFFFF);
    m.cpu.recordWrites = 1;
    Prepare(kData, {0x01, 0x08});  // ADD [eax], ecx
    uint32_t writes = m.writes;
    m.PageFlags(kData) &= ~cputest::kPageDirty;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0x80000000u);
    EXPECT_EQ(m.writes, writes);  // no write callback
    EXPECT_TRUE(m.PageFlags(kData) & cputest::kPageDirty);
    EXPECT_EQ(m.cpu.writeAddress, kData);
    EXPECT_EQ(m.cpu.writeLength, 4);
    EXPECT_EQ(m.cpu.rflags & (kOf | kSf | kCf), kOf | kSf);
}

TEST_F(ReadModifyWrite, WriteCopyPageGoesThroughTheWriteCallback) {
    m.Store<uint32_t>(kData, 0x0F0F0F0F);
    m.PageFlags(kData) |= cputest::kPageWriteCopy;
    Prepare(kData, {0x31, 0x08});  // XOR [eax], ecx
    uint32_t writes = m.writes;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0x0F0F0F0Eu);
    EXPECT_EQ(m.writes, writes + 1);
    EXPECT_FALSE(m.PageFlags(kData) & cputest::kPageWriteCopy);  // made private
    EXPECT_EQ(m.cpu.rflags & (kCf | kOf), 0u);
}

TEST_F(ReadModifyWrite, OperandAcrossPagesGoesThroughTheWriteCallback) {
    m.Store<uint32_t>(kData + 0xFFE, 0x12345678);
    Prepare(kData + 0xFFE, {0x01, 0x08});
    uint32_t writes = m.writes;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData + 0xFFE), 0x12345679u);
    EXPECT_EQ(m.writes, writes + 1);
}

TEST_F(ReadModifyWrite, CompareOnReadOnlyPageSucceeds) {
    m.Store<uint32_t>(kData, 1);
    m.Map(kData, 0x1000, cputest::kPageRead);
    Prepare(kData, {0x39, 0x08});  // CMP [eax], ecx
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rflags & (kZf | kCf | kOf), kZf);
}

TEST_F(ReadModifyWrite, LockedAddOnMemory) {
    m.Store<uint8_t>(kData, 0xFF);
    Prepare(kData, {0xF0, 0x00, 0x08});  // LOCK ADD [eax], cl
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint8_t>(kData), 0);
    EXPECT_EQ(m.cpu.rflags & (kZf | kCf), kZf | kCf);
}

TEST(CpuRows, DwordDestinationsByMode) {
    FlatMachine wide(kCpuModeLong);
    wide.PlaceCode(kCode, {0x29, 0xC8});  // SUB eax, ecx: clears bits 32-63
    wide.cpu.gpr[kCpuRax] = 0xFFFFFFFF00000005ull;
    wide.cpu.gpr[kCpuRcx] = 1;
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRax], 4u);
    wide.PlaceCode(kCode, {0x39, 0xC8});  // CMP eax, ecx: nothing stored
    wide.cpu.gpr[kCpuRax] = 0xFFFFFFFF00000005ull;
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRax], 0xFFFFFFFF00000005ull);

    FlatMachine narrow(kCpuModeProtected32);  // the upper half stays outside 64-bit mode
    narrow.PlaceCode(kCode, {0x29, 0xC8});
    narrow.cpu.gpr[kCpuRax] = 0xFFFFFFFF00000005ull;
    narrow.cpu.gpr[kCpuRcx] = 1;
    EXPECT_EQ(narrow.Step(), kCpuStatusDone);
    EXPECT_EQ(narrow.cpu.gpr[kCpuRax], 0xFFFFFFFF00000004ull);
}

TEST(CpuRows, DecimalAdjustments) {
    struct Case {
        const char* name;
        uint8_t opcode;
        uint16_t ax;
        uint64_t flags;
        uint16_t resultAx;
        uint64_t resultFlags;  // CF, AF, ZF, and OF where given
        uint64_t checked;
    };
    const Case cases[] = {
        {"DAA 9A", 0x27, 0x009A, 0, 0x0000, kCf | kAf | kZf, kCf | kAf | kZf},
        {"DAS 8A", 0x2F, 0x008A, 0, 0x0084, kAf, kCf | kAf},
        {"AAA 00FA", 0x37, 0x00FA, 0, 0x0200, kCf | kAf, kCf | kAf},
        {"AAS 0205 AF", 0x3F, 0x0205, kAf, 0x000F, kCf | kAf, kCf | kAf},
        {"AAS 0000 AF", 0x3F, 0x0000, kAf, 0xFE0A, kCf | kAf, kCf | kAf | kOf},
        {"AAA no adjust", 0x37, 0x1234, kCf | kSf, 0x1204, 0, kCf | kAf | kSf | kZf},
        {"DAA OF", 0x27, 0x007A, 0, 0x0080, kAf | kOf | kSf, kCf | kAf | kOf | kSf},
        {"DAS OF", 0x2F, 0x0080, kCf, 0x0020, kCf | kOf, kCf | kAf | kOf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        m.PlaceCode(kCode, {c.opcode});
        m.cpu.gpr[kCpuRax] = 0xABCD0000u | c.ax;
        m.cpu.rflags = 0x202 | c.flags;
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xABCD0000u | c.resultAx);
        EXPECT_EQ(m.cpu.rflags & c.checked, c.resultFlags);
    }
    for (uint8_t opcode : {0x27, 0x2F, 0x37, 0x3F}) {  // not in 64-bit mode
        FlatMachine wide(kCpuModeLong);
        wide.PlaceCode(kCode, {opcode});
        EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode);
    }
}

TEST(CpuRows, IncrementKeepsCarry) {
    FlatMachine m(kCpuModeProtected32);
    m.PlaceCode(kCode, {0x40, 0x66, 0x4B});  // INC eax; DEC bx
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF;
    m.cpu.gpr[kCpuRbx] = 0x12340000;
    m.cpu.rflags = 0x202 | kCf;
    EXPECT_EQ(m.Run(2), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0u);
    EXPECT_EQ(m.cpu.gpr[kCpuRbx], 0x1234FFFFu);
    EXPECT_EQ(m.cpu.rflags & (kCf | kZf | kSf | kAf | kPf), kCf | kSf | kAf | kPf);
}

TEST(CpuRows, PushAndPopTheStackPointer) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRsp] = kData + 0x100;
    m.PlaceCode(kCode, {0x54});  // PUSH esp: the value before the push
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData + 0xFC);
    EXPECT_EQ(m.Load<uint32_t>(kData + 0xFC), kData + 0x100);
    m.Store<uint32_t>(kData + 0xFC, 0x12345678);
    m.PlaceCode(kCode, {0x5C});  // POP esp: the value read
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x12345678u);

    FlatMachine wide(kCpuModeLong);
    wide.cpu.gpr[kCpuRsp] = kData + 0x100;
    wide.Store<uint64_t>(kData + 0x100, 0x123456789Aull);
    wide.PlaceCode(kCode, {0x41, 0x5C});  // POP r12, not RSP
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[12], 0x123456789Aull);
    EXPECT_EQ(wide.cpu.gpr[kCpuRsp], kData + 0x108);
    wide.PlaceCode(kCode, {0x6A, 0xFF});  // PUSH Ib: eight bytes of ones
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRsp], kData + 0x100);
    EXPECT_EQ(wide.Load<uint64_t>(kData + 0x100), ~0ull);
}

TEST(CpuRows, PushSegmentRegisters) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRsp] = kData + 0x100;
    m.Store<uint32_t>(kData + 0xFC, 0xFFFFFFFF);
    m.PlaceCode(kCode, {0x1E});  // PUSH DS: zero-extended
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData + 0xFC), m.cpu.segments[kCpuSegDs].selector);
    m.PlaceCode(kCode, {0x66, 0x0E});  // PUSH CS, 16 bits
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData + 0xFA);
    EXPECT_EQ(m.Load<uint16_t>(kData + 0xFA), m.cpu.segments[kCpuSegCs].selector);
    for (uint8_t opcode : {0x06, 0x0E, 0x16, 0x1E, 0x60, 0x61}) {
        FlatMachine wide(kCpuModeLong);
        wide.PlaceCode(kCode, {opcode});
        EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode) << int(opcode);
    }
}

TEST(CpuRows, PushAllAndPopAll) {
    FlatMachine m(kCpuModeProtected32);
    for (int i = 0; i < 8; ++i)
        m.cpu.gpr[i] = 0x1000 * (i + 1);
    m.cpu.gpr[kCpuRsp] = kData + 0x100;
    m.PlaceCode(kCode, {0x60});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData + 0xE0);
    for (int i = 0; i < 8; ++i) {
        uint32_t expected = i == kCpuRsp ? kData + 0x100 : 0x1000 * (i + 1);
        EXPECT_EQ(m.Load<uint32_t>(kData + 0xFC - 4 * i), expected) << i;
    }
    m.Store<uint32_t>(kData + 0xEC, 0xDEAD);  // the saved ESP is skipped
    for (int i = 0; i < 8; ++i)
        m.cpu.gpr[i] = i == kCpuRsp ? kData + 0xE0 : 0;
    m.PlaceCode(kCode, {0x61});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData + 0x100);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x1000u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdi], 0x8000u);
}

TEST(CpuRows, FaultingPopAllLeavesEspAndKeepsPoppedRegisters) {
    FlatMachine m(kCpuModeProtected32);
    m.Unmap(kData + 0x1000, 0x1000);
    for (int i = 0; i < 8; ++i)
        m.Store<uint32_t>(kData + 0xFF0 + 4 * i, 0x100 + i);
    // EDI, ESI, EBP, (ESP) come from the mapped page; EBX faults.
    m.cpu.gpr[kCpuRsp] = kData + 0xFF0;
    m.PlaceCode(kCode, {0x61});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData + 0xFF0);
    EXPECT_EQ(m.cpu.gpr[kCpuRdi], 0x100u);
    EXPECT_EQ(m.cpu.gpr[kCpuRbp], 0x102u);
    EXPECT_EQ(m.cpu.gpr[kCpuRbx], 0u);
}

TEST(CpuRows, Bound) {
    FlatMachine m(kCpuModeProtected32);
    m.Store<int32_t>(kData, -5);
    m.Store<int32_t>(kData + 4, 10);
    for (int32_t index : {-6, -5, 10, 11}) {
        m.PlaceCode(kCode, {0x62, 0x08});  // BOUND ecx, [eax]
        m.cpu.gpr[kCpuRax] = kData;
        m.cpu.gpr[kCpuRcx] = static_cast<uint32_t>(index);
        bool inside = index >= -5 && index <= 10;
        EXPECT_EQ(m.Step(), inside ? kCpuStatusDone : kCpuStatusBoundRange) << index;
    }
    m.PlaceCode(kCode, {0x62, 0xC8});  // a register operand
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
}

TEST(CpuRows, ArplAndMovsxd) {
    FlatMachine m(kCpuModeProtected32);
    m.Store<uint16_t>(kData, 0x0029);
    m.PlaceCode(kCode, {0x63, 0x08});  // ARPL [eax], cx
    m.cpu.gpr[kCpuRax] = kData;
    m.cpu.gpr[kCpuRcx] = 3;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint16_t>(kData), 0x002B);
    EXPECT_TRUE(m.cpu.rflags & kZf);
    uint32_t writes = m.writes;
    m.PlaceCode(kCode, {0x63, 0x08});  // equal RPL: written back, ZF clear
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.writes, writes + 1);
    EXPECT_FALSE(m.cpu.rflags & kZf);
    FlatMachine real(kCpuModeReal);
    real.PlaceCode(kCode, {0x63, 0xC8});
    EXPECT_EQ(real.Step(), kCpuStatusInvalidOpcode);

    FlatMachine wide(kCpuModeLong);
    wide.Store<uint32_t>(kData, 0x80000001);
    wide.cpu.gpr[kCpuRax] = kData;
    wide.PlaceCode(kCode, {0x48, 0x63, 0x08});  // MOVSXD rcx, [rax]
    wide.cpu.gpr[kCpuRcx] = 0x5555555555555555ull;
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRcx], 0xFFFFFFFF80000001ull);
    wide.PlaceCode(kCode, {0x63, 0x08});  // without REX.W: zero-extended
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRcx], 0x80000001u);
    wide.PlaceCode(kCode, {0x66, 0x63, 0x08});  // 66: the low word only
    wide.cpu.gpr[kCpuRcx] = 0x5555555555555555ull;
    EXPECT_EQ(wide.Step(), kCpuStatusDone);
    EXPECT_EQ(wide.cpu.gpr[kCpuRcx], 0x5555555555550001ull);
}

TEST(CpuRows, ImulWithImmediate) {
    FlatMachine m(kCpuModeLong);
    m.PlaceCode(kCode, {0x48, 0x6B, 0xC1, 0xFE});  // IMUL rax, rcx, -2
    m.cpu.gpr[kCpuRcx] = 0x4000000000000000ull;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x8000000000000000ull);
    EXPECT_EQ(m.cpu.rflags & (kCf | kOf), 0u);
    m.PlaceCode(kCode, {0x69, 0xC1, 0x00, 0x00, 0x01, 0x00});  // IMUL eax, ecx, 0x10000
    m.cpu.gpr[kCpuRcx] = 0x10000;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0u);
    EXPECT_EQ(m.cpu.rflags & (kCf | kOf), kCf | kOf);
}

}  // namespace
