// The SIMD unit on the flat test machine: what the processor cannot show
// (OSFXSR clear, prefix order, the stated rules for MIN, MAX, RCP and the
// conversions, the masked stores' byte-by-byte behaviour) and the rounding
// routines the conversions share with the x87 unit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "cpu/x87/fpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x8000;  // 16-aligned
constexpr uint64_t kCr4Osfxsr = 1ull << 9;

uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

struct Machine : FlatMachine {
    Machine() : FlatMachine(kCpuModeLong) { cpu.cr[4] |= kCr4Osfxsr; }
    CpuStatus Execute(std::initializer_list<uint8_t> bytes) {
        PlaceCode(kCode, bytes);
        return Step();
    }
    void SetSingles(unsigned n, float a, float b, float c, float d) {
        const float lanes[4] = {a, b, c, d};
        std::memcpy(cpu.xmm[n], lanes, 16);
    }
    float Single(unsigned n, unsigned lane) const {
        float value;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(cpu.xmm[n]) + 4 * lane, 4);
        return value;
    }
};

TEST(CpuSimd, FormsFollowTheLastMandatoryPrefixAndOsfxsr) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> bytes;
        bool osfxsr;
        CpuStatus status;
        uint64_t low;  // xmm0's low quadword afterwards (status 0 only)
    };
    // xmm0 = {1, 2, 3, 4} singles; xmm1 = {10, 20, 30, 40}.
    uint64_t addps = Bits(11.0f) | uint64_t{Bits(22.0f)} << 32;
    uint64_t addss = Bits(11.0f) | uint64_t{Bits(2.0f)} << 32;
    uint64_t both[2] = {0, 0};
    const Case cases[] = {
        {"ADDPS", {0x0F, 0x58, 0xC1}, true, 0, addps},
        {"66 F3: ADDSS", {0x66, 0xF3, 0x0F, 0x58, 0xC1}, true, 0, addss},
        {"F3 66: ADDPD", {0xF3, 0x66, 0x0F, 0x58, 0xC1}, true, 0, both[0]},
        {"66 REX.W: ADDPD", {0x66, 0x48, 0x0F, 0x58, 0xC1}, true, 0, both[0]},
        {"ADDPS without OSFXSR", {0x0F, 0x58, 0xC1}, false, kCpuStatusInvalidOpcode, 0},
        {"CVTPI2PD from MM without OSFXSR",
         {0x66, 0x0F, 0x2A, 0xC1},
         false,
         kCpuStatusInvalidOpcode,
         0},
        {"LOCK ADDPS", {0xF0, 0x0F, 0x58, 0x01}, true, kCpuStatusInvalidOpcode, 0},
        {"LOCK MOVQ mm", {0xF0, 0x0F, 0x6F, 0xC1}, true, kCpuStatusInvalidOpcode, 0},
        {"0F D6 without prefix", {0x0F, 0xD6, 0xC1}, true, kCpuStatusInvalidOpcode, 0},
        {"MOVQ2DQ from memory", {0xF3, 0x0F, 0xD6, 0x00}, true, kCpuStatusInvalidOpcode, 0},
        {"MOVLPD from a register", {0x66, 0x0F, 0x12, 0xC1}, true, kCpuStatusInvalidOpcode, 0},
        {"0F E6 without prefix", {0x0F, 0xE6, 0xC1}, true, kCpuStatusInvalidOpcode, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        if (!c.osfxsr)
            m.cpu.cr[4] = 0;
        m.SetSingles(0, 1, 2, 3, 4);
        m.SetSingles(1, 10, 20, 30, 40);
        m.cpu.gpr[kCpuRax] = kData;
        uint64_t before[2] = {m.cpu.xmm[0][0], m.cpu.xmm[0][1]};
        // The double sums of the PD forms, from the same bits.
        double d0, s0;
        std::memcpy(&d0, &before[0], 8);
        std::memcpy(&s0, &m.cpu.xmm[1][0], 8);
        ASSERT_EQ(m.Execute(c.bytes), c.status);
        if (c.status) {
            EXPECT_EQ(m.cpu.xmm[0][0], before[0]);
            EXPECT_EQ(m.cpu.rip, kCode);
        } else if (c.low) {
            EXPECT_EQ(m.cpu.xmm[0][0], c.low);
        } else {
            EXPECT_EQ(m.cpu.xmm[0][0], Bits(d0 + s0));
        }
    }
}

TEST(CpuSimd, MmxFormsLeaveTheX87StateAndIgnoreOsfxsr) {
    Machine m;
    m.cpu.cr[4] = 0;
    m.cpu.cr[0] |= 1ull << 3;         // TS: no #NM for MMX
    m.cpu.fpuStatus = 0x3000 | 0x81;  // TOP 6, an unmasked exception pending
    m.cpu.fpuTag = 0x5A5A;
    m.cpu.fpuRegs[1][0] = 0x1122334455667788;
    m.cpu.fpuRegs[3][1] = 0xABCD;
    m.cpu.gpr[kCpuRax] = 0xFFFFFFFF00000000;
    ASSERT_EQ(m.Execute({0x41, 0x0F, 0x6F, 0xD9}), 0);  // MOVQ mm3, mm1 (REX.B ignored)
    EXPECT_EQ(m.cpu.fpuRegs[3][0], 0x1122334455667788u);
    EXPECT_EQ(m.cpu.fpuRegs[3][1], 0xABCDu);
    EXPECT_EQ(m.cpu.fpuStatus, 0x3081);
    EXPECT_EQ(m.cpu.fpuTag, 0x5A5A);
    // MOVD eax, mm3 clears bits 63-32; with REX.W all 64 bits.
    m.cpu.gpr[kCpuRax] = ~0ull;
    ASSERT_EQ(m.Execute({0x0F, 0x7E, 0xD8}), 0);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x55667788u);
    ASSERT_EQ(m.Execute({0x48, 0x0F, 0x7E, 0xD8}), 0);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x1122334455667788u);
}

TEST(CpuSimd, AlignedFormsFaultBeforeAnyRead) {
    Machine m;
    m.cpu.gpr[kCpuRax] = kData + 8;
    m.Store<uint64_t>(kData + 8, 0x0102030405060708);
    m.Store<uint64_t>(kData + 16, 0x1112131415161718);
    uint32_t reads = m.reads;
    EXPECT_EQ(m.Execute({0x0F, 0x28, 0x00}), kCpuStatusGeneralProtection);  // MOVAPS
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(m.reads, reads);
    EXPECT_EQ(m.Execute({0x0F, 0x10, 0x00}), 0);  // MOVUPS
    EXPECT_EQ(m.cpu.xmm[0][0], 0x0102030405060708u);
    EXPECT_EQ(m.cpu.xmm[0][1], 0x1112131415161718u);
    // MOVDDUP reads 8 bytes, MOVSLDUP 16 aligned; CVTDQ2PD 8, CVTPD2DQ 16 aligned.
    EXPECT_EQ(m.Execute({0xF2, 0x0F, 0x12, 0x00}), 0);
    EXPECT_EQ(m.Execute({0xF3, 0x0F, 0x12, 0x00}), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.Execute({0xF3, 0x0F, 0xE6, 0x00}), 0);
    EXPECT_EQ(m.Execute({0xF2, 0x0F, 0xE6, 0x00}), kCpuStatusGeneralProtection);
    // A page fault leaves the destination as it was.
    m.Unmap(kData, 0x1000);
    m.cpu.xmm[1][0] = 7;
    EXPECT_EQ(m.Execute({0xF3, 0x0F, 0xE6, 0x08}), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.xmm[1][0], 7u);
    // PREFETCHT0 touches nothing, mapped or not.
    EXPECT_EQ(m.Execute({0x0F, 0x18, 0x08}), 0);
}

TEST(CpuSimd, MinMaxAndReciprocalsFollowTheStatedRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        uint8_t opcode;
        float d, s;
        uint32_t expected;
    };
    const Case cases[] = {
        {"MINSS d NaN", 0x5D, nan, 1.0f, Bits(nan)},
        {"MINSS s NaN", 0x5D, 1.0f, nan, Bits(1.0f)},
        {"MAXSS s NaN", 0x5F, 1.0f, nan, Bits(nan)},
        {"MAXSS d NaN", 0x5F, nan, 1.0f, Bits(1.0f)},
        {"MINSS +0 -0", 0x5D, 0.0f, -0.0f, Bits(0.0f)},
        {"MAXSS +0 -0", 0x5F, 0.0f, -0.0f, Bits(0.0f)},
        {"MAXSS -0 +0", 0x5F, -0.0f, 0.0f, Bits(-0.0f)},
        {"RCPSS 3", 0x53, 0.0f, 3.0f, Bits(1.0f / 3.0f)},
        {"RCPSS +0", 0x53, 0.0f, 0.0f, Bits(inf)},
        {"RSQRTSS 4", 0x52, 0.0f, 4.0f, Bits(0.5f)},
        {"RSQRTSS 3", 0x52, 0.0f, 3.0f, Bits(static_cast<float>(1 / std::sqrt(3.0)))},
        {"SQRTSS -1", 0x51, 0.0f, -1.0f, 0xFFC00000},
        {"SQRTSS -0", 0x51, 0.0f, -0.0f, Bits(-0.0f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.SetSingles(0, c.d, 5, 6, 7);
        m.SetSingles(1, c.s, 8, 9, 10);
        ASSERT_EQ(m.Execute({0xF3, 0x0F, c.opcode, 0xC1}), 0);
        EXPECT_EQ(Bits(m.Single(0, 0)), c.expected);
        EXPECT_EQ(m.Single(0, 1), 5.0f);
    }
    // Two NaN operands: the destination's, quieted.
    Machine m;
    m.cpu.xmm[0][0] = 0x7FF0000000000001;  // signalling
    m.cpu.xmm[1][0] = 0x7FF8000000000002;
    ASSERT_EQ(m.Execute({0xF2, 0x0F, 0x58, 0xC1}), 0);  // ADDSD
    EXPECT_EQ(m.cpu.xmm[0][0], 0x7FF8000000000001u);
    m.cpu.xmm[0][0] = 0x7FF8000000000002;
    m.cpu.xmm[1][0] = 0x7FF0000000000001;
    ASSERT_EQ(m.Execute({0xF2, 0x0F, 0x59, 0xC8}), 0);  // MULSD xmm1, xmm0
    EXPECT_EQ(m.cpu.xmm[1][0], 0x7FF8000000000001u);
}

TEST(CpuSimd, ScalarComparesKeepOfSfAndAf) {
    Machine m;
    m.SetSingles(0, 1.0f, 0, 0, 0);
    m.SetSingles(1, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0);
    m.cpu.rflags = 0x202 | 0x800 | 0x80 | 0x10;
    ASSERT_EQ(m.Execute({0x0F, 0x2F, 0xC1}), 0);  // COMISS
    EXPECT_EQ(m.cpu.rflags, 0x202u | 0x800 | 0x80 | 0x10 | 0x45);
    m.SetSingles(1, 2.0f, 0, 0, 0);
    ASSERT_EQ(m.Execute({0x0F, 0x2E, 0xC1}), 0);  // UCOMISS
    EXPECT_EQ(m.cpu.rflags, 0x202u | 0x800 | 0x80 | 0x10 | 0x01);
}

TEST(CpuSimd, ConversionsRoundByMxcsr) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> bytes;
        uint32_t rc;
        double source;  // xmm0's low double, or its low single for the SS forms
        bool single;
        uint64_t rax;
    };
    const Case cases[] = {
        {"CVTTSD2SI 3e9", {0xF2, 0x0F, 0x2C, 0xC0}, 0, 3.0e9, false, 0x80000000},
        {"CVTTSD2SI 3e9 REX.W", {0xF2, 0x48, 0x0F, 0x2C, 0xC0}, 0, 3.0e9, false, 3000000000},
        {"CVTSD2SI -1.5 down", {0xF2, 0x0F, 0x2D, 0xC0}, 1, -1.5, false, 0xFFFFFFFE},
        {"CVTSD2SI -1.5 up", {0xF2, 0x0F, 0x2D, 0xC0}, 2, -1.5, false, 0xFFFFFFFF},
        {"CVTSD2SI -1.5 toward zero", {0xF2, 0x0F, 0x2D, 0xC0}, 3, -1.5, false, 0xFFFFFFFF},
        {"CVTSD2SI 2.5 nearest: away from zero", {0xF2, 0x0F, 0x2D, 0xC0}, 0, 2.5, false, 3},
        {"CVTSS2SI -0.5 nearest", {0xF3, 0x48, 0x0F, 0x2D, 0xC0}, 0, -0.5, true, ~0ull},
        {"CVTTSS2SI NaN REX.W",
         {0xF3, 0x48, 0x0F, 0x2C, 0xC0},
         0,
         std::nan(""),
         true,
         0x8000000000000000},
        {"CVTSD2SI 2^63 REX.W",
         {0xF2, 0x48, 0x0F, 0x2D, 0xC0},
         0,
         9223372036854775808.0,
         false,
         0x8000000000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.cpu.mxcsr = 0x1F80 | c.rc << 13;
        m.cpu.xmm[0][0] = c.single ? Bits(static_cast<float>(c.source)) : Bits(c.source);
        m.cpu.gpr[kCpuRax] = 0xDEADBEEFDEADBEEF;
        ASSERT_EQ(m.Execute(c.bytes), 0);
        EXPECT_EQ(m.cpu.gpr[kCpuRax], c.rax);
        EXPECT_EQ(m.cpu.mxcsr, 0x1F80 | c.rc << 13);
    }
    // CVTSI2SS of 16777219 rounds to nearest-even under every RC.
    for (uint32_t rc = 0; rc < 4; ++rc) {
        Machine m;
        m.cpu.mxcsr = 0x1F80 | rc << 13;
        m.cpu.gpr[kCpuRax] = 16777219;
        ASSERT_EQ(m.Execute({0xF3, 0x0F, 0x2A, 0xC0}), 0);
        EXPECT_EQ(m.Single(0, 0), 16777220.0f);
    }
    // CVTPD2DQ {1e10, 2.5} toward zero.
    Machine m;
    m.cpu.mxcsr = 0x1F80 | 3u << 13;
    m.cpu.xmm[1][0] = Bits(1.0e10);
    m.cpu.xmm[1][1] = Bits(2.5);
    m.cpu.xmm[0][1] = ~0ull;
    ASSERT_EQ(m.Execute({0xF2, 0x0F, 0xE6, 0xC1}), 0);
    EXPECT_EQ(m.cpu.xmm[0][0], 0x0000000280000000u);
    EXPECT_EQ(m.cpu.xmm[0][1], 0u);
}

TEST(CpuSimd, RoundingRoutines) {
    struct Case {
        uint8_t mode;
        double x;
        int64_t expected32;
    };
    const Case cases[] = {
        {0, 2.5, 3},
        {0, -2.5, -3},
        {0, 1.4999, 1},
        {0, -0.5, -1},
        {0, 0.5, 1},
        {1, -1.5, -2},
        {2, -1.5, -1},
        {2, 1.5, 2},
        {3, -1.9, -1},
        {0, std::nan(""), INT32_MIN},
        {0, -2147483648.7, INT32_MIN},
        {3, -2147483648.7, INT32_MIN},
        {1, 2147483647.5, 2147483647},
        {2, 2147483647.5, INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int{c.mode} << " x " << c.x);
        int32_t out32 = 7;
        EXPECT_EQ(FpuDoubleToInt32(c.mode, c.x, &out32), 0);
        EXPECT_EQ(out32, c.expected32);
        int32_t single = 7;
        if (static_cast<double>(static_cast<float>(c.x)) == c.x) {
            FpuFloatToInt32(c.mode, static_cast<float>(c.x), &single);
            EXPECT_EQ(single, c.expected32);
        }
    }
    int64_t out64 = 7;
    FpuDoubleToInt64(0, 9223372036854775808.0, &out64);
    EXPECT_EQ(out64, INT64_MIN);
    FpuDoubleToInt64(0, -9223372036854775808.0, &out64);
    EXPECT_EQ(out64, INT64_MIN);
    FpuFloatToInt64(1, -0.25f, &out64);
    EXPECT_EQ(out64, -1);
    int16_t out16 = 0;
    FpuDoubleToInt16(0, -32768.4, &out16);
    EXPECT_EQ(out16, -32768);
    // A mode above 3 writes nothing.
    int32_t untouched = 7;
    FpuDoubleToInt32(4, 1.0, &untouched);
    EXPECT_EQ(untouched, 7);
}

TEST(CpuSimd, MaskedStoresGoByteByByte) {
    // MASKMOVQ mm0, mm1: data in mm0, mask in mm1.
    const std::initializer_list<uint8_t> kMaskmovq = {0x0F, 0xF7, 0xC1};
    {
        SCOPED_TRACE("an all-zero mask at an unmapped address");
        Machine m;
        m.cpu.gpr[kCpuRdi] = 0x3FF000;
        m.Unmap(0x3FF000, 0x1000);
        m.cpu.fpuRegs[1][0] = 0x7F7F7F7F7F7F7F7F;
        EXPECT_EQ(m.Execute(kMaskmovq), 0);
    }
    {
        SCOPED_TRACE("a fault at byte 5 keeps bytes 0-4");
        Machine m;
        m.cpu.gpr[kCpuRdi] = kData + 0x1000 - 5;
        m.Unmap(kData + 0x1000, 0x1000);
        m.cpu.fpuRegs[0][0] = 0x8877665544332211;
        m.cpu.fpuRegs[1][0] = 0x8080808080808080;
        EXPECT_EQ(m.Execute(kMaskmovq), kCpuStatusPageFault);
        EXPECT_EQ(m.cpu.cr[2], kData + 0x1000);
        uint8_t stored[5];
        std::memcpy(stored, m.Host(kData + 0x1000 - 5), 5);
        const uint8_t expected[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
        EXPECT_EQ(std::memcmp(stored, expected, 5), 0);
    }
    {
        SCOPED_TRACE("67 cuts RDI, and the offset wraps at the address size");
        Machine m;
        m.cpu.fpuRegs[0][0] = 0x0000000000CCBBAA;
        // Only byte 2 is stored: at offset 0 after the wrap, past 0xFFFFFFFF.
        m.cpu.gpr[kCpuRdi] = 0x12345000FFFFFFFE;
        m.cpu.fpuRegs[1][0] = 0x0000000000800000;
        EXPECT_EQ(m.Execute({0x67, 0x0F, 0xF7, 0xC1}), 0);
        EXPECT_EQ(m.Load<uint8_t>(0), 0xCC);
    }
    {
        SCOPED_TRACE("a data breakpoint on a masked byte");
        Machine m;
        m.cpu.gpr[kCpuRdi] = kData;
        m.cpu.dr[0] = kData + 3;
        m.cpu.dr[7] = 0x1 | 0x1u << 16;  // L0, write, one byte
        m.cpu.fpuRegs[0][0] = 0x0000000044332211;
        m.cpu.fpuRegs[1][0] = 0x0000000080000000;
        EXPECT_EQ(m.Execute(kMaskmovq), kCpuStatusDebug);
        EXPECT_EQ(m.Load<uint8_t>(kData + 3), 0x44);
        EXPECT_EQ(m.Load<uint8_t>(kData + 2), 0);
        EXPECT_EQ(m.cpu.dr[6] & 1, 1u);
    }
}

}  // namespace
