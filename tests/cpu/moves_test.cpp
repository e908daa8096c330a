// Rows 80-A3 for what the differential harness cannot show: page rights and
// the direct write-back, 16-bit offsets and segment limits, POP Ev's address
// and its faults, the undefined /digits.
#include <gtest/gtest.h>

#include "cpu/integer/alu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x8000;

TEST(CpuGroup1, LockAndRights) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRax] = kData;
    m.Store<uint8_t>(kData, 0xFF);
    m.PlaceCode(kCode, {0xF0, 0x80, 0x38, 0x01});  // LOCK CMP byte [eax], 1
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    EXPECT_EQ(m.reads, 0u);
    m.PlaceCode(kCode, {0xF0, 0x80, 0x00, 0x01});  // LOCK ADD byte [eax], 1
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint8_t>(kData), 0);

    // CMP only reads: a read-only page is enough.
    m.Store<uint32_t>(kData, 5);
    m.Map(kData, 0x1000, cputest::kPageRead);
    m.PlaceCode(kCode, {0x83, 0x38, 0x05});  // CMP dword [eax], 5
    m.cpu.rflags = 0x202 | kCpuFlagCf;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rflags & (kCpuFlagZf | kCpuFlagCf), kCpuFlagZf);
    // SUB refuses before it computes: the flags stay.
    m.PlaceCode(kCode, {0x83, 0x28, 0x05});
    m.cpu.rflags = 0x202 | kCpuFlagCf;
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.rflags, 0x202 | kCpuFlagCf);
    EXPECT_EQ(m.Load<uint32_t>(kData), 5u);

    m.Map(kData, 0x1000, cputest::kPageRead | cputest::kPageWrite);
    uint32_t writes = m.writes;
    m.PlaceCode(kCode, {0x81, 0x30, 0xFF, 0x00, 0x00, 0x00});  // XOR dword [eax], 0xFF
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0xFAu);
    EXPECT_EQ(m.writes, writes);  // the direct write-back
}

TEST(CpuGroup1, Row82IsRow80OutsideLongMode) {
    FlatMachine m(kCpuModeProtected32);
    m.PlaceCode(kCode, {0x82, 0xC0, 0x05});  // ADD al, 5
    m.cpu.gpr[kCpuRax] = 0xFE;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x03u);
    EXPECT_TRUE(m.cpu.rflags & kCpuFlagCf);
    FlatMachine wide(kCpuModeLong);
    wide.PlaceCode(kCode, {0x82, 0xC0, 0x05});
    EXPECT_EQ(wide.Step(), kCpuStatusInvalidOpcode);
}

TEST(CpuMoves, ExchangeWithMemory) {
    FlatMachine m(kCpuModeLong);
    m.cpu.gpr[kCpuRbx] = kData;
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF11111111ull;
    m.Store<uint32_t>(kData, 0x22222222);
    uint32_t writes = m.writes;
    m.PlaceCode(kCode, {0x87, 0x03});  // XCHG [rbx], eax
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x22222222u);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0x11111111u);
    EXPECT_EQ(m.writes, writes);

    m.Map(kData, 0x1000, cputest::kPageRead);  // the write faults: EAX stays
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF33333333ull;
    m.PlaceCode(kCode, {0x87, 0x03});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFFFFFF33333333ull);
    EXPECT_EQ(m.Load<uint32_t>(kData), 0x11111111u);

    // A write-copy page is written through the callback, which copies it.
    m.Map(kData, 0x1000, cputest::kPageRead | cputest::kPageWrite | cputest::kPageWriteCopy);
    m.PlaceCode(kCode, {0xF0, 0x86, 0x03});  // LOCK XCHG [rbx], al
    writes = m.writes;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.writes, writes + 1);
    EXPECT_EQ(m.Load<uint8_t>(kData), 0x33);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFFFFFF33333311ull);
}

TEST(CpuMoves, DwordRegistersOutsideLongMode) {
    // MOV, XCHG, LEA and CWDE clear bits 32-63 in every mode.
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> code;
        int reg;
    };
    const Case cases[] = {
        {"MOV eax, ecx", {0x89, 0xC8}, kCpuRax},
        {"XCHG eax, ecx", {0x91}, kCpuRcx},
        {"LEA eax, [ecx+1]", {0x8D, 0x41, 0x01}, kCpuRax},
        {"CWDE", {0x98}, kCpuRax},
        {"CDQ", {0x99}, kCpuRdx},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        m.PlaceCode(kCode, c.code);
        for (int i = 0; i < 8; ++i)
            m.cpu.gpr[i] = 0xABCD000000001234ull;
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.gpr[c.reg] >> 32, 0u);
    }
}

TEST(CpuMoves, OffsetsByAddressSize) {
    FlatMachine m(kCpuModeProtected32);
    m.Store<uint8_t>(0x1234, 0x5A);
    m.PlaceCode(kCode, {0x67, 0xA0, 0x34, 0x12});  // 16-bit offset
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rip, kCode + 4);
    EXPECT_EQ(m.cpu.gpr[kCpuRax] & 0xFF, 0x5Au);

    m.cpu.segments[kCpuSegDs].limit = 0xFFFF;
    m.cpu.segments[kCpuSegSs].limit = 0xFFFF;
    m.PlaceCode(kCode, {0xA0, 0x00, 0x00, 0x01, 0x00});  // beyond DS.limit
    EXPECT_EQ(m.Step(), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    m.PlaceCode(kCode, {0x36, 0xA0, 0x00, 0x00, 0x01, 0x00});  // SS: #SS(0)
    EXPECT_EQ(m.Step(), kCpuStatusStackFault);

    // A 32-bit read fills EAX and leaves the upper half outside 64-bit mode.
    m.Store<uint32_t>(0x2000, 0x89ABCDEF);
    m.cpu.gpr[kCpuRax] = 0x1111111100000000ull;
    m.PlaceCode(kCode, {0xA1, 0x00, 0x20, 0x00, 0x00});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x1111111189ABCDEFull);
}

TEST(CpuMoves, PopToMemoryAndFaults) {
    FlatMachine m(kCpuModeProtected32);
    m.cpu.gpr[kCpuRsp] = kData;
    m.Store<uint32_t>(kData, 0xCAFEF00D);
    m.PlaceCode(kCode, {0x8F, 0x44, 0x24, 0x04});  // POP dword [esp+4]: ESP after the pop
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kData + 8), 0xCAFEF00Du);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData + 4);

    m.PlaceCode(kCode, {0x8F, 0xC4});  // POP esp: the value read
    m.cpu.gpr[kCpuRsp] = kData;
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0xCAFEF00Du);

    // A refused store leaves ESP as it was.
    m.cpu.gpr[kCpuRsp] = kData;
    m.cpu.gpr[kCpuRbx] = 0x20000;
    m.Map(0x20000, 0x1000, cputest::kPageRead);
    m.PlaceCode(kCode, {0x8F, 0x03});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData);

    m.PlaceCode(kCode, {0x8F, 0xC8});  // /1
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
}

TEST(CpuMoves, SegmentRegisterAndLea) {
    FlatMachine m(kCpuModeLong);
    m.cpu.segments[kCpuSegDs].selector = 0x2B;
    m.cpu.gpr[kCpuRax] = ~0ull;
    m.PlaceCode(kCode, {0x8C, 0xD8});  // MOV eax, ds: zero-extended
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x2Bu);
    m.cpu.gpr[kCpuRax] = ~0ull;
    m.PlaceCode(kCode, {0x66, 0x8C, 0xD8});  // MOV ax, ds
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFFFFFFFFFF002Bull);
    m.PlaceCode(kCode, {0x8C, 0xF0});  // no segment register 6
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    m.PlaceCode(kCode, {0x8D, 0xC1});  // LEA with a register operand
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
}

}  // namespace
