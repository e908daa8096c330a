// The SIMD integer families, 3DNow!, EMMS and FEMMS, SSSE3 and PALIGNR on
// the flat test machine: the stated edge cases, the 3DNow! checks in their
// order, and what the processor here cannot run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x8000;
constexpr uint64_t kCr4Osfxsr = 1ull << 9;
constexpr uint64_t kCr0Ts = 1ull << 3;

uint64_t Floats(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x | uint64_t{y} << 32;
}

struct Machine : FlatMachine {
    Machine() : FlatMachine(kCpuModeLong) { cpu.cr[4] |= kCr4Osfxsr; }
    CpuStatus Execute(std::initializer_list<uint8_t> bytes) {
        PlaceCode(kCode, bytes);
        return Step();
    }
    uint64_t& Mm(unsigned n) { return cpu.fpuRegs[n][0]; }
};

// MMX forms of two-operand rows: mm0 op= mm1.
TEST(CpuSimdInteger, MmxEdgeCases) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> bytes;
        uint64_t d, s, expected;
    };
    const Case cases[] = {
        {"PADDSB", {0x0F, 0xEC, 0xC1}, 0x9070, 0x9070, 0x807F},
        {"PSUBSB", {0x0F, 0xE8, 0xC1}, 0x80, 0x01, 0x80},
        {"PADDUSW", {0x0F, 0xDD, 0xC1}, 0xFFFF, 0x0001, 0xFFFF},
        {"PSUBUSB", {0x0F, 0xD8, 0xC1}, 0x01, 0x02, 0},
        {"PACKSSWB", {0x0F, 0x63, 0xC1}, 0xFF000100, 0, 0x807F},
        {"PACKUSWB", {0x0F, 0x67, 0xC1}, 0x0123FF80, 0, 0xFF00},
        {"PMADDWD", {0x0F, 0xF5, 0xC1}, 0x8000800080008000, 0x8000800080008000, 0x8000000080000000},
        {"PMULHW", {0x0F, 0xE5, 0xC1}, 0xFFFF8000, 0x00028000, 0xFFFF4000},
        {"PMULHUW", {0x0F, 0xE4, 0xC1}, 0x8000, 0x8000, 0x4000},
        {"rounded byte average", {0x0F, 0xE0, 0xC1}, 0x00FF, 0x01FF, 0x01FF},
        {"PCMPGTB", {0x0F, 0x64, 0xC1}, 0x80, 0x7F, 0},
        {"PSADBW", {0x0F, 0xF6, 0xC1}, 0, ~0ull, 0x07F8},
        {"PMULUDQ", {0x0F, 0xF4, 0xC1}, 0x12345678FFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001},
        {"PSRLQ by 64", {0x0F, 0xD3, 0xC1}, ~0ull, 64, 0},
        {"PSLLW by 15", {0x0F, 0xF1, 0xC1}, 0x0001, 15, 0x8000},
        {"PSLLW by 16", {0x0F, 0xF1, 0xC1}, 0x0001, 16, 0},
        {"PSRAD by 2^32", {0x0F, 0xE2, 0xC1}, 0x8000000000000001, 1ull << 32, 0xFFFFFFFF00000000},
        {"PSHUFB", {0x0F, 0x38, 0x00, 0xC1}, 0x8877665544332211, 0x800F, 0x1111111111110088},
        {"PABSB", {0x0F, 0x38, 0x1C, 0xC1}, 0, 0x80FF, 0x8001},
        {"PSIGNW", {0x0F, 0x38, 0x09, 0xC1}, 0x12348000, 0x0000FFFF, 0x8000},
        {"PMADDUBSW", {0x0F, 0x38, 0x04, 0xC1}, 0xFFFF, 0x7F7F, 0x7FFF},
        {"PMULHRSW", {0x0F, 0x38, 0x0B, 0xC1}, 0x4000, 0x4000, 0x2000},
        {"PALIGNR 3",
         {0x0F, 0x3A, 0x0F, 0xC1, 0x03},
         0x0706050403020100,
         0x1716151413121110,
         0x0201001716151413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.cpu.cr[4] = 0;  // the MMX forms do not need OSFXSR
        m.Mm(0) = c.d;
        m.Mm(1) = c.s;
        ASSERT_EQ(m.Execute(c.bytes), 0);
        EXPECT_EQ(m.Mm(0), c.expected);
    }
}

TEST(CpuSimdInteger, ImmediateShiftsAndTheirUndefinedCells) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> bytes;
        CpuStatus status;
        uint64_t expected;  // mm0 afterwards
    };
    const Case cases[] = {
        {"PSRAW 16 of 0x8000 and 0x7FFF", {0x0F, 0x71, 0xE0, 16}, 0, 0x0000FFFF},
        {"PSRLQ 1", {0x0F, 0x73, 0xD0, 1}, 0, 0x3FFF80004000},
        {"0F 73 /3 without 66", {0x0F, 0x73, 0xD8, 1}, kCpuStatusInvalidOpcode, 0x7FFF00008000},
        {"0F 71 /0", {0x0F, 0x71, 0xC0, 1}, kCpuStatusInvalidOpcode, 0x7FFF00008000},
        {"0F 72 /4 on memory", {0x0F, 0x72, 0x20, 1}, kCpuStatusInvalidOpcode, 0x7FFF00008000},
        {"F3 0F 71 /2", {0xF3, 0x0F, 0x71, 0xD0, 1}, kCpuStatusInvalidOpcode, 0x7FFF00008000},
        {"F3 0F FC", {0xF3, 0x0F, 0xFC, 0xC1}, kCpuStatusInvalidOpcode, 0x7FFF00008000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.Mm(0) = 0x7FFF00008000;
        EXPECT_EQ(m.Execute(c.bytes), c.status);
        EXPECT_EQ(m.Mm(0), c.expected);
    }
    // Byte shifts of the XMM form; the high quadword of a count counts.
    Machine m;
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::memcpy(m.cpu.xmm[0], bytes, 16);
    ASSERT_EQ(m.Execute({0x66, 0x0F, 0x73, 0xD8, 1}), 0);  // PSRLDQ xmm0, 1
    EXPECT_EQ(m.cpu.xmm[0][0], 0x0908070605040302u);
    EXPECT_EQ(m.cpu.xmm[0][1], 0x00100F0E0D0C0B0Au);
    ASSERT_EQ(m.Execute({0x66, 0x0F, 0x73, 0xF8, 2}), 0);  // PSLLDQ xmm0, 2
    EXPECT_EQ(m.cpu.xmm[0][0], 0x0706050403020000u);
    ASSERT_EQ(m.Execute({0x66, 0x0F, 0x73, 0xD8, 16}), 0);
    EXPECT_EQ(m.cpu.xmm[0][0] | m.cpu.xmm[0][1], 0u);
    m.cpu.xmm[0][0] = m.cpu.xmm[0][1] = 0xFFFF;
    m.cpu.xmm[1][0] = m.cpu.xmm[1][1] = 1;
    ASSERT_EQ(m.Execute({0x66, 0x0F, 0xD1, 0xC1}), 0);  // PSRLW xmm0, xmm1
    EXPECT_EQ(m.cpu.xmm[0][0] | m.cpu.xmm[0][1], 0u);
    m.cpu.cr[4] = 0;
    EXPECT_EQ(m.Execute({0x66, 0x0F, 0xFC, 0xC1}), kCpuStatusInvalidOpcode);
    m.cpu.cr[4] = kCr4Osfxsr;
    m.cpu.gpr[kCpuRax] = kData + 8;
    EXPECT_EQ(m.Execute({0x66, 0x0F, 0xFC, 0x00}), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.Execute({0x0F, 0xFC, 0x00}), 0);
}

TEST(CpuSimdInteger, ThreeDNowTable) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        uint8_t suffix;
        uint64_t d, s, expected;
    };
    const Case cases[] = {
        {"PI2FW", 0x0C, 0, 0x0000FFFF00038000, Floats(-32768, -1)},
        {"PI2FD of 16777217", 0x0D, 0, 16777217, Floats(16777216, 0)},
        {"PF2IW", 0x1C, 0, Floats(70000, -1.5f), 0xFFFFFFFF00001170},
        {"PF2ID of 2^31 and -2.5", 0x1D, 0, Floats(2147483648.0f, -2.5f), 0xFFFFFFFE80000000},
        {"PFRCP", 0x96, 0, Floats(4, 0), Floats(0.25f, 0.25f)},
        {"PFCMPEQ with a NaN", 0xB0, Floats(nan, 1), Floats(1, 1), ~0ull},
        {"PFCMPGE with a NaN", 0x90, Floats(nan, 2), Floats(1, 1), 0xFFFFFFFF00000000},
        {"PFCMPGT with a NaN", 0xA0, Floats(1, 2), Floats(nan, 1), 0xFFFFFFFF00000000},
        {"PFMIN", 0x94, Floats(2, 1), Floats(1, 2), Floats(1, 1)},
        {"PFMAX", 0xA4, Floats(2, 1), Floats(1, 2), Floats(2, 2)},
        {"PFSUBR", 0xAA, Floats(1, 2), Floats(5, 7), Floats(4, 5)},
        {"PFACC", 0xAE, Floats(1, 2), Floats(5, 7), Floats(3, 12)},
        {"PFNACC", 0x8A, Floats(1, 2), Floats(5, 7), Floats(-1, -2)},
        {"PFPNACC", 0x8E, Floats(1, 2), Floats(5, 7), Floats(-1, 12)},
        {"PSWAPD", 0xBB, 0, 0x1111111122222222, 0x2222222211111111},
        {"PMULHRW", 0xB7, 0x4000, 0x0003, 0x0001},
        {"rounded byte average", 0xBF, 0x00FF, 0x01FF, 0x01FF},
        {"PFRCPIT1 returns its source", 0xA6, Floats(3, 3), Floats(0.5f, 2), Floats(0.5f, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t prefix : {0x90, 0x66, 0xF2, 0xF3}) {  // 90: no prefix
            Machine m;
            m.Mm(0) = c.d;
            m.Mm(1) = c.s;
            if (prefix == 0x90)
                ASSERT_EQ(m.Execute({0x0F, 0x0F, 0xC1, c.suffix}), 0);
            else
                ASSERT_EQ(m.Execute({prefix, 0x0F, 0x0F, 0xC1, c.suffix}), 0);
            EXPECT_EQ(m.Mm(0), c.expected);
        }
    }
}

TEST(CpuSimdInteger, ThreeDNowRefinementSequencesEndWithTheFullResult) {
    // 1/b: PFRCP mm1, mm0; PFRCPIT1 mm0, mm1; PFRCPIT2 mm0, mm1.
    Machine m;
    m.Mm(0) = Floats(3, 3);
    for (uint8_t suffix : {0x96, 0xA6, 0xB6}) {
        std::initializer_list<uint8_t> bytes = {
            0x0F, 0x0F, static_cast<uint8_t>(suffix == 0x96 ? 0xC8 : 0xC1), suffix};
        ASSERT_EQ(m.Execute(bytes), 0);
    }
    EXPECT_EQ(m.Mm(0), Floats(1.0f / 3, 1.0f / 3));
    // 1/sqrt(a): PFRSQRT mm1, mm0; PFMUL mm2, mm1 (x^2); PFRSQIT1 mm2, mm0;
    // PFRCPIT2 mm2, mm1: the last step's source is PFRSQRT's result.
    Machine r;
    r.Mm(0) = Floats(2, 2);
    ASSERT_EQ(r.Execute({0x0F, 0x0F, 0xC8, 0x97}), 0);
    r.Mm(2) = r.Mm(1);
    ASSERT_EQ(r.Execute({0x0F, 0x0F, 0xD1, 0xB4}), 0);
    ASSERT_EQ(r.Execute({0x0F, 0x0F, 0xD0, 0xA7}), 0);
    ASSERT_EQ(r.Execute({0x0F, 0x0F, 0xD1, 0xB6}), 0);
    float expected = static_cast<float>(1 / std::sqrt(2.0));
    EXPECT_EQ(r.Mm(2), Floats(expected, expected));
}

TEST(CpuSimdInteger, ThreeDNowChecksInOrder) {
    Machine m;
    m.cpu.gpr[kCpuRax] = 0x3FF000;
    m.Unmap(0x3FF000, 0x1000);
    m.cpu.cr[0] |= kCr0Ts;
    EXPECT_EQ(m.Execute({0x0F, 0x0F, 0x00, 0x9E}), kCpuStatusNoMathUnit);  // before the fault
    EXPECT_EQ(m.Execute({0x0F, 0x0F, 0xC1, 0x00}), kCpuStatusNoMathUnit);  // undefined suffix
    m.cpu.cr[0] &= ~kCr0Ts;
    m.cpu.fpuStatus = 0x0001;   // IE
    m.cpu.fpuControl = 0x037E;  // IM clear
    EXPECT_EQ(m.Execute({0x0F, 0x0F, 0xC1, 0x9E}), kCpuStatusMathFault);
    m.cpu.fpuControl = 0x037F;
    EXPECT_EQ(m.Execute({0x0F, 0x0F, 0x00, 0x00}), kCpuStatusPageFault);  // before the suffix
    EXPECT_EQ(m.Execute({0x0F, 0x0F, 0xC1, 0x00}), kCpuStatusInvalidOpcode);
    EXPECT_EQ(m.Execute({0x0F, 0x0F, 0xC1, 0x86}), kCpuStatusInvalidOpcode);
    // The MMX forms run with TS set.
    m.cpu.cr[0] |= kCr0Ts;
    EXPECT_EQ(m.Execute({0x0F, 0xFC, 0xC1}), 0);
}

TEST(CpuSimdInteger, EmmsAndFemmsEmptyTheTagsOnly) {
    for (std::initializer_list<uint8_t> bytes :
         {std::initializer_list<uint8_t>{0x0F, 0x77}, std::initializer_list<uint8_t>{0x0F, 0x0E},
          std::initializer_list<uint8_t>{0xF3, 0x0F, 0x0E}}) {
        Machine m;
        m.cpu.fpuStatus = 0x2800;
        m.cpu.fpuTag = 0x1234;
        m.Mm(3) = 0x55;
        ASSERT_EQ(m.Execute(bytes), 0);
        EXPECT_EQ(m.cpu.fpuTag, 0xFFFF);
        EXPECT_EQ(m.cpu.fpuStatus, 0x2800);
        EXPECT_EQ(m.Mm(3), 0x55u);
    }
    Machine m;
    m.cpu.fpuTag = 0x1234;
    EXPECT_EQ(m.Execute({0xF3, 0x0F, 0x77}), kCpuStatusInvalidOpcode);
    EXPECT_EQ(m.cpu.fpuTag, 0x1234);
}

TEST(CpuSimdInteger, ThreeByteMaps) {
    Machine m;
    const uint8_t bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xF0};
    std::memcpy(m.cpu.xmm[0], bytes, 16);
    m.cpu.xmm[1][0] = 0x8F0F;
    m.cpu.xmm[1][1] = 0;
    ASSERT_EQ(m.Execute({0x66, 0x0F, 0x38, 0x00, 0xC1}), 0);  // PSHUFB xmm0, xmm1
    EXPECT_EQ(m.cpu.rip, kCode + 5);
    EXPECT_EQ(m.cpu.xmm[0][0], 0xF0u | 0u << 8 | 0ull);
    // SSE4 third bytes are undefined, after the operand was read.
    EXPECT_EQ(m.Execute({0x66, 0x0F, 0x38, 0x10, 0xC1}), kCpuStatusInvalidOpcode);
    EXPECT_EQ(m.Execute({0x66, 0x0F, 0x3A, 0x0E, 0xC1, 0x00}), kCpuStatusInvalidOpcode);
    m.cpu.gpr[kCpuRax] = 0x3FF000;
    m.Unmap(0x3FF000, 0x1000);
    EXPECT_EQ(m.Execute({0x0F, 0x38, 0x10, 0x00}), kCpuStatusPageFault);
    m.cpu.gpr[kCpuRax] = kData + 8;
    EXPECT_EQ(m.Execute({0x66, 0x0F, 0x38, 0x01, 0x00}), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.Execute({0x0F, 0x38, 0x01, 0x00}), 0);
    m.cpu.cr[4] = 0;
    EXPECT_EQ(m.Execute({0x66, 0x0F, 0x38, 0x00, 0xC1}), kCpuStatusInvalidOpcode);
    // PALIGNR by 0, 16 and 32 in the XMM form.
    for (auto [count, low] : {std::pair<uint8_t, uint64_t>{0, 0x11}, {16, 0x22}, {32, 0}}) {
        Machine p;
        p.cpu.xmm[0][0] = 0x22;
        p.cpu.xmm[1][0] = 0x11;
        ASSERT_EQ(p.Execute({0x66, 0x0F, 0x3A, 0x0F, 0xC1, count}), 0);
        EXPECT_EQ(p.cpu.xmm[0][0], low);
    }
}

}  // namespace
