#include <gtest/gtest.h>

#include "cpu/core/operands.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

TEST(CpuOperands, Widths) {
    struct Case {
        uint8_t mode;
        uint16_t prefixes;
        unsigned legacy, push;
    };
    const Case cases[] = {
        {kCpuModeReal, 0, 2, 2},
        {kCpuModeReal, kCpuPrefixOperandSize, 4, 4},
        {kCpuModeProtected16, 0, 2, 2},
        {kCpuModeProtected32, 0, 4, 4},
        {kCpuModeProtected32, kCpuPrefixOperandSize, 2, 2},
        {kCpuModeLong, 0, 4, 8},
        {kCpuModeLong, kCpuPrefixOperandSize, 2, 2},
        {kCpuModeLong, kCpuPrefixRex | kCpuPrefixRexW, 4, 8},
    };
    for (const Case& c : cases) {
        FlatMachine m(c.mode);
        m.cpu.prefixes = c.prefixes;
        EXPECT_EQ(CpuLegacyWidth(&m.cpu), c.legacy) << int(c.mode) << " " << c.prefixes;
        EXPECT_EQ(CpuPushWidth(&m.cpu), c.push) << int(c.mode) << " " << c.prefixes;
    }
}

TEST(CpuOperands, ByteRegistersFollowRex) {
    FlatMachine m(kCpuModeLong);
    for (int r = 0; r < 16; ++r)
        m.cpu.gpr[r] = 0x1111111111111100ull * (r + 1) + r;
    m.cpu.prefixes = 0;
    EXPECT_EQ(CpuGetRegister(&m.cpu, 4, 1), (m.cpu.gpr[kCpuRax] >> 8) & 0xFF);  // AH
    EXPECT_EQ(CpuGetRegister(&m.cpu, 7, 1), (m.cpu.gpr[kCpuRbx] >> 8) & 0xFF);  // BH
    CpuSetRegister(&m.cpu, 5, 1, 0xAB);                                         // CH
    EXPECT_EQ((m.cpu.gpr[kCpuRcx] >> 8) & 0xFF, 0xABu);
    EXPECT_EQ(m.cpu.gpr[kCpuRbp] & 0xFF, 5u);
    m.cpu.prefixes = kCpuPrefixRex;
    EXPECT_EQ(CpuGetRegister(&m.cpu, 4, 1), m.cpu.gpr[kCpuRsp] & 0xFF);  // SPL
    m.cpu.gpr[kCpuRsi] = 0x1234;
    CpuSetRegister(&m.cpu, 6, 1, 0xCD);  // SIL
    EXPECT_EQ(m.cpu.gpr[kCpuRsi], 0x12CDu);
    CpuSetRegister(&m.cpu, 12, 1, 0xEF);  // R12B
    EXPECT_EQ(m.cpu.gpr[12] & 0xFF, 0xEFu);
}

TEST(CpuOperands, DwordDestinationRules) {
    FlatMachine wide(kCpuModeLong);
    FlatMachine narrow(kCpuModeProtected32);
    for (FlatMachine* m : {&wide, &narrow}) {
        m->cpu.gpr[kCpuRax] = 0xFFFFFFFF00000000;
        CpuSetRegister(&m->cpu, kCpuRax, 4, 0x12345678);  // MOV clears in every mode
        EXPECT_EQ(m->cpu.gpr[kCpuRax], 0x12345678u);
        m->cpu.gpr[kCpuRax] = 0xFFFFFFFF00000000;
        CpuSetRegister(&m->cpu, kCpuRax, 2, 0x1234);
        EXPECT_EQ(m->cpu.gpr[kCpuRax], 0xFFFFFFFF00001234u);
        m->cpu.gpr[kCpuRax] = 0xFFFFFFFF00000000;
        CpuSetRegisterResult(&m->cpu, kCpuRax, 4, 0x12345678);
    }
    EXPECT_EQ(wide.cpu.gpr[kCpuRax], 0x12345678u);  // results clear only in 64-bit mode
    EXPECT_EQ(narrow.cpu.gpr[kCpuRax], 0xFFFFFFFF12345678u);
}

// A decoded memory operand at 0x2000, ready for the helpers.
void DecodeMemoryOperand(FlatMachine& m) {
    m.cpu.gpr[kCpuRax] = 0x2000;
    m.PlaceCode(0x1000, {0x01, 0x00});  // add [eax], eax
    ASSERT_EQ(CpuDecodeInstruction(&m.cpu), kCpuStatusDone);
}

TEST(CpuOperands, ReadAndWriteTheModRmOperand) {
    FlatMachine m(kCpuModeProtected32);
    DecodeMemoryOperand(m);
    m.Store<uint32_t>(0x2000, 0xDEADBEEF);
    uint64_t value = 0;
    ASSERT_EQ(CpuReadOperand(&m.cpu, 4, &value), kCpuStatusDone);
    EXPECT_EQ(value, 0xDEADBEEFu);
    ASSERT_EQ(CpuReadOperand(&m.cpu, 2, &value), kCpuStatusDone);
    EXPECT_EQ(value, 0xBEEFu);
    ASSERT_EQ(CpuWriteOperand(&m.cpu, 2, 0x1234), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(0x2000), 0xDEAD1234u);

    m.cpu.rm = kCpuRdx;
    m.cpu.gpr[kCpuRdx] = 0x8877665544332211;
    ASSERT_EQ(CpuReadOperand(&m.cpu, 2, &value), kCpuStatusDone);
    EXPECT_EQ(value, 0x2211u);
    ASSERT_EQ(CpuWriteOperand(&m.cpu, 4, 7), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 7u);
}

TEST(CpuOperands, ModifyOperandFollowsTheWriteBackRules) {
    struct Case {
        const char* name;
        uint32_t pageFlags;
        bool computed;
        CpuStatus status;
        uint32_t callbackWrites;
    };
    const Case cases[] = {
        {"private writable page", cputest::kPageRwx, true, kCpuStatusDone, 0},
        {"write-copy page", cputest::kPageRwx | cputest::kPageWriteCopy, true, kCpuStatusDone, 1},
        {"read-only page", cputest::kPageRead, false, kCpuStatusPageFault, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        DecodeMemoryOperand(m);
        m.Store<uint32_t>(0x2000, 40);
        m.Map(0x2000, 0x1000, c.pageFlags);
        bool ran = false;
        CpuStatus status = CpuModifyOperand(&m.cpu, 4, [&](uint64_t old) {
            ran = true;
            return old + 2;
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(ran, c.computed);
        EXPECT_EQ(m.writes, c.callbackWrites);
        EXPECT_EQ(m.Load<uint32_t>(0x2000), c.computed ? 42u : 40u);
    }
    // A register operand: the result rule for dwords.
    FlatMachine m(kCpuModeLong);
    m.PlaceCode(0x1000, {0x01, 0xC1});  // add ecx, eax
    ASSERT_EQ(CpuDecodeInstruction(&m.cpu), kCpuStatusDone);
    m.cpu.gpr[kCpuRcx] = 0xFFFFFFFF00000001;
    EXPECT_EQ(CpuModifyOperand(&m.cpu, 4, [](uint64_t old) { return old + 1; }), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 2u);
}

}  // namespace
