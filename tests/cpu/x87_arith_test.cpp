// The x87 arithmetic, compare, conditional-move, transcendental, remainder
// and rounding forms on the flat test machine: one table of edge cases each
// (bytes, stack, FCW and RFLAGS in; stack, FSW and RFLAGS out; status), the
// three mended results among them, the trigonometric range bounds and the
// undefined forms that are left.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu/x87/fpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kOperand = 0x3000;            // [eax]
constexpr unsigned kTop = 4;                     // TOP of every starting stack
constexpr uint64_t kEmpty = 0x7FF4DEAD0000E3E3;  // marks an empty register in the tables

// FSW bits.
constexpr uint16_t kIe = 0x1, kDe = 0x2, kZe = 0x4, kSf = 0x40, kEs = 0x80, kC0 = 0x100,
                   kC1 = 0x200, kC2 = 0x400, kC3 = 0x4000, kB = 0x8000;
constexpr uint16_t kUnordered = kC3 | kC2 | kC0;
// RFLAGS bits.
constexpr uint64_t kCf = 0x1, kPf = 0x4, kAf = 0x10, kZf = 0x40, kSfFlag = 0x80, kOf = 0x800;

// Control words: everything masked (double precision), IM, DM or ZM clear.
constexpr uint16_t kMasked = 0x027F, kNoIm = 0x027E, kNoDm = 0x027D, kNoZm = 0x027B;

constexpr uint64_t kIndefinite = 0xFFF8000000000000;
constexpr uint64_t kQuietNan = 0x7FF8000000000001;
constexpr uint64_t kSignallingNan = 0x7FF0000000000001;
constexpr uint64_t kInfinity = 0x7FF0000000000000;
constexpr uint64_t kMinusInfinity = 0xFFF0000000000000;
constexpr uint64_t kDenormal = 0x0000000000000123;

uint64_t B(double value) {
    return std::bit_cast<uint64_t>(value);
}

double D(uint64_t bits) {
    return std::bit_cast<double>(bits);
}

struct Row {
    const char* name;
    Bytes code;                // one instruction, [eax] its memory operand
    std::vector<uint64_t> in;  // ST(0), ST(1), ...; the rest empty
    uint64_t memory;           // 8 bytes at [eax]
    uint16_t control;
    std::vector<uint64_t> out;  // ST(0), ST(1), ... afterwards; the rest empty
    uint16_t status;            // FSW without TOP, which `out` tells
    CpuStatus result;
    uint64_t flags = 0;        // status flags in
    uint64_t flagsOut = 0;     // status flags out
    uint16_t statusIn = 0;     // FSW without TOP to start with
    bool approximate = false;  // results of the maths library: within 4 units
};

// Units in the last place between two doubles of the same sign.
uint64_t Distance(uint64_t a, uint64_t b) {
    return a > b ? a - b : b - a;
}

void RunRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cputest::FlatMachine m(kCpuModeProtected32);
        m.cpu.fpuControl = row.control;
        m.cpu.fpuTag = 0xFFFF;
        m.cpu.fpuStatus = static_cast<uint16_t>(row.statusIn | kTop << 11);
        for (size_t i = 0; i < row.in.size(); ++i) {
            unsigned p = (kTop + i) & 7;
            if (row.in[i] == kEmpty)
                continue;
            m.cpu.fpuRegs[p][0] = row.in[i];
            m.cpu.fpuTag = static_cast<uint16_t>((m.cpu.fpuTag & ~(3u << (2 * p))) |
                                                 FpuTagForDouble(row.in[i]) << (2 * p));
        }
        m.cpu.rflags = 0x202 | row.flags;
        m.cpu.gpr[kCpuRax] = kOperand;
        m.Poke(kOperand, &row.memory, 8);
        Bytes code = row.code;
        code.push_back(0xF4);
        m.Poke(kCode, code.data(), code.size());
        m.cpu.rip = kCode;
        m.Run(1);
        EXPECT_EQ(m.statuses.at(0), row.result);
        EXPECT_EQ(m.cpu.fpuStatus & ~0x3800, row.status) << std::hex << m.cpu.fpuStatus;
        EXPECT_EQ(m.cpu.rflags & (kCf | kPf | kAf | kZf | kSfFlag | kOf), row.flagsOut);
        unsigned top = m.cpu.fpuStatus >> 11 & 7;
        for (unsigned i = 0; i < 8; ++i) {
            unsigned p = (top + i) & 7;
            bool empty = (m.cpu.fpuTag >> (2 * p) & 3) == 3;
            uint64_t want = i < row.out.size() ? row.out[i] : kEmpty;
            if (want == kEmpty) {
                EXPECT_TRUE(empty) << "ST(" << i << ")";
                continue;
            }
            ASSERT_FALSE(empty) << "ST(" << i << ")";
            uint64_t got = m.cpu.fpuRegs[p][0];
            if (row.approximate && (got ^ want) >> 63 == 0)
                EXPECT_LE(Distance(got, want), 4u) << "ST(" << i << ") " << D(got);
            else
                EXPECT_EQ(got, want) << "ST(" << i << ") " << std::hex << got;
        }
    }
}

TEST(X87Arithmetic, EdgeCases) {
    const uint64_t e = kEmpty;
    RunRows({
        {"FADD ST(0),ST(1) with ST(1) empty keeps ST(0)",
         {0xD8, 0xC1},
         {B(1), e},
         0,
         kMasked,
         {B(1)},
         kIe | kSf,
         1},
        {"FADD ST(0),ST(1) with ST(0) empty gives the indefinite",
         {0xD8, 0xC1},
         {e, B(2)},
         0,
         kMasked,
         {kIndefinite, B(2)},
         kIe | kSf,
         1},
        {"FADD with ST(1) empty and IM clear changes nothing",
         {0xD8, 0xC1},
         {B(1), e},
         0,
         kNoIm,
         {B(1)},
         kIe | kSf | kEs | kB,
         1},
        {"FDIV m32real 0.0 of 5.0", {0xD8, 0x30}, {B(5)}, 0, kMasked, {kInfinity}, kZe, 3},
        {"FDIV m32real 0.0 of 0.0", {0xD8, 0x30}, {0}, 0, kMasked, {kIndefinite}, kIe, 1},
        {"FDIV m32real 5.0 of 0.0", {0xD8, 0x30}, {0}, 0x40A00000, kMasked, {0}, 0, 0},
        {"FDIV by zero with ZM clear changes nothing",
         {0xD8, 0x30},
         {B(5)},
         0,
         kNoZm,
         {B(5)},
         kZe | kEs | kB,
         3},
        {"FDIVR ST(0),ST(1): -3.0 / 0.0",
         {0xD8, 0xF9},
         {0, B(-3)},
         0,
         kMasked,
         {kMinusInfinity, B(-3)},
         kZe,
         3},
        {"mend: FDIV of -5.0 by m64real +0.0 is -infinity",
         {0xDC, 0x30},
         {B(-5)},
         0,
         kMasked,
         {kMinusInfinity},
         kZe,
         3},
        {"mend: FIDIV m16int 0 of -2.0 is -infinity",
         {0xDE, 0x30},
         {B(-2)},
         0,
         kMasked,
         {kMinusInfinity},
         kZe,
         3},
        {"mend: FIDIVR m32int 3 of -0.0 is -infinity",
         {0xDA, 0x38},
         {B(-0.0)},
         3,
         kMasked,
         {kMinusInfinity},
         kZe,
         3},
        {"FADD of 1.0 and a quiet NaN passes it",
         {0xD8, 0xC1},
         {B(1), kQuietNan},
         0,
         kMasked,
         {kQuietNan, kQuietNan},
         0,
         7},
        {"FCOM with a quiet NaN is invalid",
         {0xD8, 0xD1},
         {B(1), kQuietNan},
         0,
         kMasked,
         {B(1), kQuietNan},
         kIe | kUnordered,
         1},
        {"FUCOM with a quiet NaN is not",
         {0xDD, 0xE1},
         {B(1), kQuietNan},
         0,
         kMasked,
         {B(1), kQuietNan},
         kUnordered,
         7},
        {"FADD m64real 1.0 with a signalling ST(0) keeps it signalling",
         {0xDC, 0x00},
         {kSignallingNan},
         B(1),
         kMasked,
         {kSignallingNan},
         kIe,
         1},
        {"mend: a quiet source NaN stays quiet beside a signalling one",
         {0xD8, 0xC1},
         {kSignallingNan, kIndefinite},
         0,
         kMasked,
         {kIndefinite, kIndefinite},
         kIe,
         1},
        {"FADD m64real of a quiet NaN",
         {0xDC, 0x00},
         {B(2)},
         kQuietNan,
         kMasked,
         {kQuietNan},
         0,
         7},
        {"FUCOM ST(1): 3.0 > 1.0",
         {0xDD, 0xE1},
         {B(3), B(1)},
         0,
         kMasked,
         {B(3), B(1)},
         0,
         0,
         0,
         0,
         kUnordered | kC1},
        {"FCOMI 1.0 < 2.0 with everything unmasked",
         {0xDB, 0xF1},
         {B(1), B(2)},
         0,
         0x0040,
         {B(1), B(2)},
         0,
         0,
         kZf | kPf | kOf | kAf | kSfFlag,
         kCf | kOf | kAf | kSfFlag,
         kC1},
        {"FCOMIP of equal values pops",
         {0xDF, 0xF1},
         {B(2), B(2)},
         0,
         kMasked,
         {B(2)},
         0,
         0,
         kCf,
         kZf},
        {"FUCOMIP with a quiet NaN: unordered, no IE",
         {0xDF, 0xE9},
         {kQuietNan, B(2)},
         0,
         kMasked,
         {B(2)},
         0,
         7,
         0,
         kZf | kPf | kCf},
        {"FCOMI with a quiet NaN: unordered, IE",
         {0xDB, 0xF1},
         {kQuietNan, B(2)},
         0,
         kMasked,
         {kQuietNan, B(2)},
         kIe,
         1,
         0,
         kZf | kPf | kCf},
        {"FCOMI with IE unmasked leaves the flags",
         {0xDB, 0xF1},
         {kQuietNan, B(2)},
         0,
         kNoIm,
         {kQuietNan, B(2)},
         kIe | kEs | kB,
         1,
         kCf,
         kCf},
        {"FIMUL m32int 0 of +infinity",
         {0xDA, 0x08},
         {kInfinity},
         0,
         kMasked,
         {kIndefinite},
         kIe,
         1},
        {"FIMUL m32int 0 of 7.0", {0xDA, 0x08}, {B(7)}, 0, kMasked, {0}, 0, 0},
        {"FSUBP ST(1),ST(0)", {0xDE, 0xE9}, {B(1), B(5)}, 0, kMasked, {B(4)}, 0, 0},
        {"FSUBRP ST(1),ST(0)", {0xDE, 0xE1}, {B(1), B(5)}, 0, kMasked, {B(-4)}, 0, 0},
        {"FDIVP ST(2),ST(0)", {0xDE, 0xFA}, {B(2), B(9), B(7)}, 0, kMasked, {B(9), B(3.5)}, 0, 0},
        {"FSUBR ST(1),ST(0) (DC E1)", {0xDC, 0xE1}, {B(1), B(5)}, 0, kMasked, {B(1), B(-4)}, 0, 0},
        {"FADD of opposite infinities",
         {0xD8, 0xC1},
         {kInfinity, kMinusInfinity},
         0,
         kMasked,
         {kIndefinite, kMinusInfinity},
         kIe,
         1},
        {"FSUB of equal infinities",
         {0xD8, 0xE1},
         {kInfinity, kInfinity},
         0,
         kMasked,
         {kIndefinite, kInfinity},
         kIe,
         1},
        {"FMUL of a denormal, DE masked: computed",
         {0xD8, 0xC9},
         {kDenormal, B(2)},
         0,
         kMasked,
         {2 * kDenormal, B(2)},
         kDe,
         2},
        {"FMUL of a denormal, DE unmasked: nothing written",
         {0xD8, 0xC9},
         {kDenormal, B(2)},
         0,
         kNoDm,
         {kDenormal, B(2)},
         kDe | kEs | kB,
         2},
        {"FCOMPP", {0xDE, 0xD9}, {B(1), B(2), B(3)}, 0, kMasked, {B(3)}, kC0, 0},
        {"FCOMP m32real 2.0", {0xD8, 0x18}, {B(2), B(3)}, 0x40000000, kMasked, {B(3)}, kC3, 0},
        {"FICOM m16int of an empty ST(0)",
         {0xDE, 0x10},
         {e},
         1,
         kMasked,
         {},
         kIe | kSf | kUnordered,
         1},
        {"FUCOMPP with an empty ST(1)",
         {0xDA, 0xE9},
         {B(1), e},
         0,
         kMasked,
         {},
         kIe | kSf | kUnordered,
         1},
        {"FCMOVB with CF clear and ST(1) empty",
         {0xDA, 0xC1},
         {B(1), e},
         0,
         kMasked,
         {kIndefinite},
         kIe | kSf,
         1},
        {"FCMOVB with CF set",
         {0xDA, 0xC1},
         {B(1), B(2)},
         0,
         kMasked,
         {B(2), B(2)},
         0,
         0,
         kCf,
         kCf},
        {"FCMOVNBE with ZF set",
         {0xDB, 0xD1},
         {B(1), B(2)},
         0,
         kMasked,
         {B(1), B(2)},
         0,
         0,
         kZf,
         kZf},
        {"FCMOVU with PF set",
         {0xDA, 0xD9},
         {B(1), B(2)},
         0,
         kMasked,
         {B(2), B(2)},
         0,
         0,
         kPf,
         kPf},
        {"FCMOVNU with PF set",
         {0xDB, 0xD9},
         {B(1), B(2)},
         0,
         kMasked,
         {B(1), B(2)},
         0,
         0,
         kPf,
         kPf},
    });
}

TEST(X87Arithmetic, TranscendentalEdgeCases) {
    const uint64_t e = kEmpty;
    const double pi = 3.141592653589793;
    const uint64_t full[8] = {B(1), B(2), B(3), B(4), B(5), B(6), B(7), B(8)};
    std::vector<Row> rows = {
        {"FPATAN of (-1, +0)", {0xD9, 0xF3}, {B(-1), 0}, 0, kMasked, {B(pi)}, 0, 0},
        {"FPATAN of (-1, -1)", {0xD9, 0xF3}, {B(-1), B(-1)}, 0, kMasked, {B(-3 * pi / 4)}, 0, 0},
        {"FPATAN of (0, 1)", {0xD9, 0xF3}, {0, B(1)}, 0, kMasked, {B(pi / 2)}, 0, 0},
        {"FXTRACT of 12.0", {0xD9, 0xF4}, {B(12)}, 0, kMasked, {B(1.5), B(3)}, 0, 0},
        {"FXTRACT of -0.0", {0xD9, 0xF4}, {B(-0.0)}, 0, kMasked, {B(-0.0), kMinusInfinity}, kZe, 3},
        {"FXTRACT of +infinity",
         {0xD9, 0xF4},
         {kInfinity},
         0,
         kMasked,
         {kInfinity, kInfinity},
         0,
         0},
        {"FSCALE of 1.5 by 3.9", {0xD9, 0xFD}, {B(1.5), B(3.9)}, 0, kMasked, {B(12), B(3.9)}, 0, 0},
        {"FSCALE of 1.5 by -2.5",
         {0xD9, 0xFD},
         {B(1.5), B(-2.5)},
         0,
         kMasked,
         {B(0.375), B(-2.5)},
         0,
         0},
        {"FPREM of 7 by 2",
         {0xD9, 0xF8},
         {B(7), B(2)},
         0,
         kMasked,
         {B(1), B(2)},
         kC3 | kC1 | kC0,
         0,
         0,
         0,
         kC3 | kC2 | kC1 | kC0},
        {"FPREM of -7 by 2", {0xD9, 0xF8}, {B(-7), B(2)}, 0, kMasked, {B(-1), B(2)}, 0, 0},
        {"FPREM1 of -7 by 2", {0xD9, 0xF5}, {B(-7), B(2)}, 0, kMasked, {B(-1), B(2)}, 0, 0},
        {"FPREM of 1e300 by 3",
         {0xD9, 0xF8},
         {B(1e300), B(3)},
         0,
         kMasked,
         {B(std::fmod(1e300, 3.0)), B(3)},
         0,
         0},
        {"FPREM by zero", {0xD9, 0xF8}, {B(1), 0}, 0, kMasked, {kIndefinite, 0}, kIe, 1, 0, 0, kC2},
        {"FSIN of 1e19: C2, unchanged", {0xD9, 0xFE}, {B(1e19)}, 0, kMasked, {B(1e19)}, kC2, 0},
        {"FSIN of 9.2233720e18",
         {0xD9, 0xFE},
         {B(9.2233720e18)},
         0,
         kMasked,
         {B(std::sin(9.2233720e18))},
         0,
         0,
         0,
         0,
         kC2},
        {"FSIN at the upper bound",
         {0xD9, 0xFE},
         {0x43E0000001D677F5},
         0,
         kMasked,
         {0x43E0000001D677F5},
         kC2,
         0},
        {"FSIN just inside the upper bound",
         {0xD9, 0xFE},
         {0x43E0000001D677F4},
         0,
         kMasked,
         {B(std::sin(D(0x43E0000001D677F4)))},
         0,
         0},
        {"FSIN at the lower bound",
         {0xD9, 0xFE},
         {0xC3DFFFFFFDDAD230},
         0,
         kMasked,
         {0xC3DFFFFFFDDAD230},
         kC2,
         0},
        {"FSIN just inside the lower bound",
         {0xD9, 0xFE},
         {0xC3DFFFFFFDDAD22F},
         0,
         kMasked,
         {B(std::sin(D(0xC3DFFFFFFDDAD22F)))},
         0,
         0},
        {"FSIN of 1.0 clears C2",
         {0xD9, 0xFE},
         {B(1)},
         0,
         kMasked,
         {B(std::sin(1.0))},
         0,
         0,
         0,
         0,
         kC2},
        {"FPTAN onto a full stack",
         {0xD9, 0xF2},
         {full, full + 8},
         0,
         kMasked,
         {kIndefinite, kIndefinite, B(2), B(3), B(4), B(5), B(6), B(7)},
         kIe | kSf | kC1,
         1},
        {"FSQRT of -1", {0xD9, 0xFA}, {B(-1)}, 0, kMasked, {kIndefinite}, kIe, 1},
        {"FSQRT of -infinity", {0xD9, 0xFA}, {kMinusInfinity}, 0, kMasked, {kIndefinite}, kIe, 1},
        {"FSQRT of -0.0", {0xD9, 0xFA}, {B(-0.0)}, 0, kMasked, {B(-0.0)}, 0, 7},
        {"FSQRT of 2", {0xD9, 0xFA}, {B(2)}, 0, kMasked, {B(std::sqrt(2.0))}, 0, 0},
        {"F2XM1 of 0.5", {0xD9, 0xF0}, {B(0.5)}, 0, kMasked, {B(0.41421356237309515)}, 0, 0},
        {"F2XM1 of 2.0: unchanged", {0xD9, 0xF0}, {B(2)}, 0, kMasked, {B(2)}, 0, 7},
        {"FYL2X of (0, 2)", {0xD9, 0xF1}, {0, B(2)}, 0, kMasked, {kMinusInfinity}, kZe, 3},
        {"FYL2X of (-2, 2)", {0xD9, 0xF1}, {B(-2), B(2)}, 0, kMasked, {kIndefinite}, kIe, 1},
        {"FYL2X of (8, 2)", {0xD9, 0xF1}, {B(8), B(2)}, 0, kMasked, {B(6)}, 0, 0},
        {"FYL2X with ST(1) empty pops and writes the indefinite",
         {0xD9, 0xF1},
         {B(8), e},
         0,
         kMasked,
         {kIndefinite},
         kIe | kSf,
         1},
        {"FYL2XP1 of (1, 3)", {0xD9, 0xF9}, {B(1), B(3)}, 0, kMasked, {B(3)}, 0, 0},
        {"FRNDINT of 2.5, RC 0", {0xD9, 0xFC}, {B(2.5)}, 0, kMasked, {B(3)}, 0, 0},
        {"FRNDINT of -2.5, RC 0", {0xD9, 0xFC}, {B(-2.5)}, 0, kMasked, {B(-3)}, 0, 0},
        {"FRNDINT of 2.5, RC 1", {0xD9, 0xFC}, {B(2.5)}, 0, 0x067F, {B(2)}, 0, 0},
        {"FRNDINT of 1e20", {0xD9, 0xFC}, {B(1e20)}, 0, kMasked, {B(1e20)}, 0, 0},
        {"FRNDINT of +infinity", {0xD9, 0xFC}, {kInfinity}, 0, kMasked, {kInfinity}, kIe, 1},
        {"FRNDINT of -0.0", {0xD9, 0xFC}, {B(-0.0)}, 0, kMasked, {0}, 0, 0},
        {"mend: FSIN of a denormal gives it, C2 0",
         {0xD9, 0xFE},
         {kDenormal},
         0,
         kMasked,
         {kDenormal},
         kDe,
         2,
         0,
         0,
         kC2},
        {"mend: FCOS of a denormal gives 1", {0xD9, 0xFF}, {kDenormal}, 0, kMasked, {B(1)}, kDe, 2},
        {"mend: FPTAN of a denormal pushes 1",
         {0xD9, 0xF2},
         {kDenormal},
         0,
         kMasked,
         {B(1), kDenormal},
         kDe,
         2},
        {"FSIN of a denormal with DE unmasked",
         {0xD9, 0xFE},
         {kDenormal},
         0,
         kNoDm,
         {kDenormal},
         kDe | kEs | kB,
         2},
        {"FSINCOS of 0.5",
         {0xD9, 0xFB},
         {B(0.5)},
         0,
         kMasked,
         {B(std::cos(0.5)), B(std::sin(0.5))},
         0,
         0},
    };
    for (Row& row : rows)
        row.approximate = true;
    RunRows(rows);
}

TEST(X87Arithmetic, UndefinedFormsRemain) {
    for (Bytes code : {Bytes{0xDE, 0xD8}, Bytes{0xDE, 0xDA}, Bytes{0xDA, 0xE8}, Bytes{0xDA, 0xE1},
                       Bytes{0xDB, 0xF8}, Bytes{0xDD, 0xF0}, Bytes{0xDD, 0xF8}, Bytes{0xDF, 0xF8},
                       Bytes{0xD9, 0xD1}, Bytes{0xD9, 0xE2}, Bytes{0xD9, 0xEF}}) {
        cputest::FlatMachine m(kCpuModeProtected32);
        code.push_back(0xF4);
        m.Poke(kCode, code.data(), code.size());
        m.cpu.rip = kCode;
        EXPECT_EQ(m.Run(1), kCpuStatusInvalidOpcode) << int(code[0]) << " " << int(code[1]);
    }
}

}  // namespace
