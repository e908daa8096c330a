// The x87 escapes on the flat test machine: the edge cases of the loads,
// stores, constants and stack instructions and of the control and
// environment instructions, the escape protocol's order, deferred
// exceptions, and the GetPC idiom.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/x87/fpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kIn = 0x3000;   // [eax]
constexpr uint64_t kOut = 0x4000;  // [ebx]
constexpr uint64_t kUnmapped = 0x6000;
constexpr uint64_t kCr0Ts = 1ull << 3;
constexpr uint64_t kCr0Mp = 1ull << 1;
constexpr uint64_t kCr0Ne = 1ull << 5;
constexpr uint8_t kFill = 0xAA;

// FSW bits.
constexpr uint16_t kIe = 0x1, kZe = 0x4, kUe = 0x10, kSf = 0x40, kEs = 0x80, kC0 = 0x100,
                   kC1 = 0x200, kC2 = 0x400, kC3 = 0x4000, kB = 0x8000;

uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

Bytes Le(uint64_t value, unsigned size) {
    Bytes bytes(size);
    std::memcpy(bytes.data(), &value, size < 8 ? size : 8);
    return bytes;
}

// A 32-bit machine with the x87 state of a new guest thread (all exceptions
// masked, every register empty), EAX at kIn and EBX at kOut.
struct X87Machine {
    explicit X87Machine(uint8_t mode = kCpuModeProtected32) : m(mode) {
        m.cpu.fpuControl = 0x027F;
        m.cpu.fpuTag = 0xFFFF;
        m.cpu.gpr[kCpuRax] = kIn;
        m.cpu.gpr[kCpuRbx] = kOut;
        m.Unmap(kUnmapped, 0x1000);
        Bytes fill(0x100, kFill);
        m.Poke(kOut, fill.data(), fill.size());
    }
    // Runs the code to its end; the status of the last instruction.
    CpuStatus Run(const Bytes& code) {
        codeSize = code.size();
        m.Poke(kCode, code.data(), code.size());
        m.Poke(kCode + code.size(), {0xF4});  // HLT ends the run
        m.cpu.rip = kCode;
        m.Run(64);
        return Completed() ? m.statuses[m.statuses.size() - 2] : m.statuses.back();
    }
    // Whether the run reached the HLT (which a guest at CPL 3 may not run).
    bool Completed() const { return m.cpu.rip == kCode + codeSize; }
    // The statuses of the code's instructions, without the HLT's.
    std::vector<CpuStatus> Statuses() const {
        std::vector<CpuStatus> statuses = m.statuses;
        if (Completed())
            statuses.pop_back();
        return statuses;
    }
    Bytes Out(unsigned size) { return Bytes(m.Host(kOut), m.Host(kOut) + size); }
    unsigned Top() const { return m.cpu.fpuStatus >> 11 & 7; }
    FlatMachine m;
    size_t codeSize = 0;
};

TEST(X87, LoadAndStoreEdgeCases) {
    const Bytes pi80 = {0x35, 0xC2, 0x68, 0x21, 0xA2, 0xDA, 0x0F, 0xC9, 0x00, 0x40};
    const Bytes bcdIndefinite = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF};
    struct Case {
        const char* name;
        Bytes code;
        Bytes in;  // at kIn
        uint16_t control;
        Bytes out;        // expected at kOut
        uint16_t status;  // expected FSW bits among IE, UE, SF, ES, C1, B
        CpuStatus last;   // the last instruction's status
    };
    constexpr uint16_t kMasked = 0x027F, kNoIm = 0x027E, kNoUm = 0x026F;
    const Case cases[] = {
        {"FLD and FSTP m80real keep 64 significant bits",
         {0xDB, 0x28, 0xDB, 0x3B},
         pi80,
         kMasked,
         pi80,
         0,
         0},
        {"FLDPI, FSTP m80real: the double's value",
         {0xD9, 0xEB, 0xDB, 0x3B},
         {},
         kMasked,
         {0x00, 0xC0, 0x68, 0x21, 0xA2, 0xDA, 0x0F, 0xC9, 0x00, 0x40},
         0,
         0},
        {"FILD m16int 0xFFFF, FISTP m16int: the exact copy",
         {0xDF, 0x00, 0xDF, 0x1B},
         {0xFF, 0xFF},
         kMasked,
         {0xFF, 0xFF, kFill},
         0,
         0},
        {"FILD m16int 0xFFFF, FISTP m32int: converted",
         {0xDF, 0x00, 0xDB, 0x1B},
         {0xFF, 0xFF},
         kMasked,
         {0xFF, 0xFF, 0xFF, 0xFF},
         0,
         0},
        {"FLD m64real 1.0, FST m32real: converted",
         {0xDD, 0x00, 0xD9, 0x13},
         Le(Bits(1.0), 8),
         kMasked,
         Le(0x3F800000, 4),
         0,
         0},
        {"FLD m32real of a signalling NaN, FST m32real: the same bytes",
         {0xD9, 0x00, 0xD9, 0x13},
         Le(0x7F800001, 4),
         kMasked,
         Le(0x7F800001, 4),
         kIe,
         0},
        {"FILD m64int of the largest integer, FISTP m64int: the same bytes",
         {0xDF, 0x28, 0xDF, 0x3B},
         Le(0x7FFFFFFFFFFFFFFF, 8),
         kMasked,
         Le(0x7FFFFFFFFFFFFFFF, 8),
         0,
         0},
        {"FIST m16int of 32767.4: out of range before rounding",
         {0xDD, 0x00, 0xDF, 0x13},
         Le(Bits(32767.4), 8),
         kMasked,
         {0x00, 0x80},
         kIe,
         1},
        {"FIST m16int of 32766.6 to nearest",
         {0xDD, 0x00, 0xDF, 0x13},
         Le(Bits(32766.6), 8),
         kMasked,
         {0xFF, 0x7F},
         0,
         0},
        {"FISTP m32int of 2.5: halves away from zero",
         {0xDD, 0x00, 0xDB, 0x1B},
         Le(Bits(2.5), 8),
         kMasked,
         Le(3, 4),
         0,
         0},
        {"FISTP m32int of -2.5",
         {0xDD, 0x00, 0xDB, 0x1B},
         Le(Bits(-2.5), 8),
         kMasked,
         Le(0xFFFFFFFD, 4),
         0,
         0},
        {"FISTP m32int of 2.5 rounding up (RC 2)",
         {0xDD, 0x00, 0xDB, 0x1B},
         Le(Bits(2.5), 8),
         0x0A7F,
         Le(3, 4),
         0,
         0},
        {"FISTP m32int of -2.5 rounding down (RC 1)",
         {0xDD, 0x00, 0xDB, 0x1B},
         Le(Bits(-2.5), 8),
         0x067F,
         Le(0xFFFFFFFD, 4),
         0,
         0},
        {"FISTTP m32int of -2.7 truncates",
         {0xDD, 0x00, 0xDB, 0x0B},
         Le(Bits(-2.7), 8),
         kMasked,
         Le(0xFFFFFFFE, 4),
         0,
         0},
        {"FISTP m64int of 2^63: the indefinite's bits without IE",
         {0xDD, 0x00, 0xDF, 0x3B},
         Le(Bits(9223372036854775808.0), 8),
         kMasked,
         Le(0x8000000000000000, 8),
         0,
         0},
        {"FISTP m32int of a NaN",
         {0xDD, 0x00, 0xDB, 0x1B},
         Le(0x7FF8000000000000, 8),
         kMasked,
         Le(0x80000000, 4),
         kIe,
         1},
        {"FBSTP of -1234.9 truncates",
         {0xDD, 0x00, 0xDF, 0x33},
         Le(Bits(-1234.9), 8),
         kMasked,
         {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x80},
         0,
         0},
        {"FBSTP of 10^18 does not fit: invalid",
         {0xDD, 0x00, 0xDF, 0x33},
         Le(Bits(1e18), 8),
         kMasked,
         bcdIndefinite,
         kIe,
         1},
        {"FBSTP of the largest double below 10^18",
         {0xDD, 0x00, 0xDF, 0x33},
         Le(Bits(999999999999999872.0), 8),
         kMasked,
         {0x72, 0x98, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0},
         0,
         0},
        {"FBLD and FBSTP: the same bytes",
         {0xDF, 0x20, 0xDF, 0x33},
         {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x80},
         kMasked,
         {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x80},
         0,
         0},
        {"FST m32real of an empty ST(0)",
         {0xD9, 0x13},
         {},
         kMasked,
         Le(0xFFC00000, 4),
         kIe | kSf,
         1},
        {"FSTP m80real of an empty ST(0)", {0xDB, 0x3B}, {}, kMasked, bcdIndefinite, kIe | kSf, 1},
        {"FST m32real of an empty ST(0), IM clear: nothing written",
         {0xD9, 0x13},
         {},
         kNoIm,
         {kFill, kFill, kFill, kFill},
         kIe | kSf | kEs | kB,
         1},
        {"FST m64real of a denormal, UM set",
         {0xDD, 0x00, 0xDD, 0x13},
         Le(1, 8),
         kMasked,
         Le(1, 8),
         kUe,
         5},
        {"FST m64real of a denormal, UM clear: nothing written",
         {0xDD, 0x00, 0xDD, 0x13},
         Le(1, 8),
         kNoUm,
         Le(0xAAAAAAAAAAAAAAAA, 8),
         kUe | kEs | kB,
         5},
        {"FLD m32real of a denormal single: widened",
         {0xD9, 0x00, 0xDD, 0x1B},
         Le(1, 4),
         kMasked,
         Le(0x36A0000000000000, 8),
         0,
         0},
        {"nine pushes with IM set: the indefinite over ST(7)",
         {0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8,
          0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xEE, 0xDD, 0x13},
         {},
         kMasked,
         Le(kFpuRealIndefinite, 8),
         kIe | kSf | kC1,
         0},
        {"FLD ST(0) on a full stack",
         {0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8,
          0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xE8, 0xD9, 0xC0, 0xDD, 0x13},
         {},
         kMasked,
         Le(kFpuRealIndefinite, 8),
         kIe | kSf | kC1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X87Machine x;
        x.m.cpu.fpuControl = c.control;
        if (!c.in.empty())
            x.m.Poke(kIn, c.in.data(), c.in.size());
        EXPECT_EQ(x.Run(c.code), c.last);
        EXPECT_EQ(x.Out(static_cast<unsigned>(c.out.size())), c.out);
        EXPECT_EQ(x.m.cpu.fpuStatus & (kIe | kUe | kSf | kEs | kC1 | kB), c.status);
    }
}

TEST(X87, StackInstructions) {
    // A push clears C1 and leaves DE.
    X87Machine x;
    x.m.cpu.fpuStatus = kC1 | 0x2;
    x.Run({0xD9, 0xE8});
    EXPECT_EQ(x.m.cpu.fpuStatus, (7 << 11) | 0x2);

    // FXCH ST(3) with ST(3) empty and IM set: ST(0) becomes the indefinite.
    X87Machine xch;
    EXPECT_EQ(xch.Run({0xD9, 0xE8, 0xD9, 0xCB}), 1);
    EXPECT_EQ(xch.m.cpu.fpuRegs[7][0], kFpuRealIndefinite);
    EXPECT_EQ(xch.m.cpu.fpuRegs[2][0], Bits(1.0));
    EXPECT_EQ(xch.m.cpu.fpuTag, (0xFFFF & ~(3 << 14) & ~(3 << 4)) | (2 << 14));
    EXPECT_EQ(xch.m.cpu.fpuStatus & (kIe | kSf), kIe | kSf);

    // FSTP ST(1) through D9 D9 with an empty ST(0): FSW unchanged, ST(1)
    // unchanged, TOP advanced.
    X87Machine quiet;
    quiet.m.cpu.fpuStatus = 3 << 11;
    quiet.m.cpu.fpuTag = static_cast<uint16_t>(0xFFFF & ~(3 << 8));  // R4 = ST(1) valid
    quiet.m.cpu.fpuRegs[4][0] = Bits(5.0);
    EXPECT_EQ(quiet.Run({0xD9, 0xD9}), 1);
    EXPECT_EQ(quiet.m.cpu.fpuStatus, 4 << 11);
    EXPECT_EQ(quiet.m.cpu.fpuRegs[4][0], Bits(5.0));

    // FCHS twice, FABS; FFREE, FINCSTP, FDECSTP; FST ST(i), FSTP ST(i).
    X87Machine ops;
    ops.m.Poke(kIn, Le(Bits(-3.0), 8).data(), 8);
    ops.Run({0xDD, 0x00, 0xD9, 0xE0, 0xD9, 0xE0, 0xD9, 0xE1, 0xDD, 0xD2, 0xDD, 0xDB});
    EXPECT_EQ(ops.Top(), 0);
    EXPECT_EQ(ops.m.cpu.fpuRegs[2][0], Bits(3.0));  // ST(3) of TOP 7 before the pop
    EXPECT_EQ(ops.m.cpu.fpuRegs[1][0], Bits(3.0));
    EXPECT_EQ(ops.m.cpu.fpuTag, 0xFFFF & ~(3 << 2) & ~(3 << 4));
    ops.Run({0xDD, 0xC1, 0xD9, 0xF7, 0xD9, 0xF6, 0xD9, 0xF6});
    EXPECT_EQ(ops.Top(), 7);
    EXPECT_EQ(ops.m.cpu.fpuTag, 0xFFFF & ~(3 << 4));
    // FCHS of an empty ST(0): the indefinite, status 1.
    EXPECT_EQ(ops.Run({0xD9, 0xE0}), 1);
    EXPECT_EQ(ops.m.cpu.fpuRegs[7][0], kFpuRealIndefinite);

    // After FILD, FCHS, FCHS the exact copy is gone: FIST converts by RC
    // (the integer comes out the same; the kind says it was converted).
    X87Machine kinds;
    kinds.m.Poke(kIn, Le(7, 4).data(), 4);
    kinds.Run({0xDB, 0x00});
    EXPECT_EQ(kinds.m.cpu.fpuSourceKind[7], kFpuKindInt32);
    kinds.Run({0xD9, 0xE0, 0xD9, 0xE0, 0xDB, 0x13});
    EXPECT_EQ(kinds.m.cpu.fpuSourceKind[7], kFpuKindComputed);
    EXPECT_EQ(kinds.Out(4), Le(7, 4));
}

TEST(X87, ControlAndEnvironment) {
    X87Machine x;
    x.m.cpu.gpr[kCpuRax] = 0x12345678;
    x.m.cpu.fpuStatus = 0xC2A1;
    x.Run({0xDB, 0xE2, 0xDF, 0xE0});  // FNCLEX, FNSTSW AX
    EXPECT_EQ(x.m.cpu.gpr[kCpuRax], 0x12344200u);
    x.Run({0xDB, 0xE3, 0xDF, 0xE0, 0xD9, 0x3B});  // FNINIT, FNSTSW AX, FNSTCW
    EXPECT_EQ(x.m.cpu.gpr[kCpuRax], 0x12340000u);
    EXPECT_EQ(x.Out(2), Le(0x037F, 2));
    x.Run({0xD9, 0x33});  // FNSTENV, 32-bit protected mode
    EXPECT_EQ(x.Out(12), Bytes({0x7F, 0x03, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    x.m.Poke(kIn, {0xFF, 0xFF});
    x.m.cpu.gpr[kCpuRax] = kIn;
    x.Run({0xD9, 0x28});  // FLDCW
    EXPECT_EQ(x.m.cpu.fpuControl, 0x1F7F);
    x.Run({0xDB, 0xE0, 0xDB, 0xE1, 0xDB, 0xE4});  // FENI, FDISI, FSETPM
    EXPECT_EQ(x.Statuses(), std::vector<CpuStatus>({0, 0, 0}));
}

TEST(X87, EnvironmentImages) {
    // 32-bit protected mode: FLD ST(1) at 0x1B:0x401000, then FNSTENV.
    FlatMachine m(kCpuModeProtected32, 0, 0x800000);
    m.cpu.fpuControl = 0x027F;
    m.cpu.fpuTag = 0xFFFF;
    m.cpu.gpr[kCpuRbx] = kOut;
    m.PlaceCode(0x401000, {0xD9, 0xC1, 0xD9, 0x33, 0xF4});
    m.Run(3);
    const Bytes golden = {0x7F, 0x02, 0xFF, 0xFF, 0x41, 0x38, 0xFF, 0xFF, 0xFF, 0xBF,
                          0xFF, 0xFF, 0x00, 0x10, 0x40, 0x00, 0x1B, 0x00, 0xC1, 0x01,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_EQ(Bytes(m.Host(kOut), m.Host(kOut) + 28), golden);

    // 16-bit real mode at 1234:0010: the linear address 0x12350 folded in.
    FlatMachine r(kCpuModeReal);
    r.cpu.fpuControl = 0x027F;
    r.cpu.fpuTag = 0xFFFF;
    r.cpu.segments[kCpuSegCs].selector = 0x1234;
    r.cpu.segments[kCpuSegCs].base = 0x12340;
    r.cpu.gpr[kCpuRbx] = kOut;
    r.PlaceCode(0x12350, {0xD9, 0xEE, 0xD9, 0x37, 0xF4});  // FLDZ, FNSTENV [bx]
    r.Run(3);
    const Bytes real = {0x7F, 0x02, 0x00, 0x38, 0xFF, 0x7F, 0x50,
                        0x23, 0xEE, 0x11, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(r.Host(kOut), r.Host(kOut) + 14), real);
    r.cpu.fpuIp = r.cpu.fpuCs = r.cpu.fpuOpcode = 0;
    r.cpu.gpr[kCpuRax] = kOut;
    r.PlaceCode(0x12360, {0xD9, 0x20, 0xF4});  // FLDENV [bx+si]... [bx] with si 0
    r.cpu.gpr[kCpuRsi] = 0;
    r.Run(2);
    EXPECT_EQ(r.cpu.fpuIp, 0x2350u);
    EXPECT_EQ(r.cpu.fpuOpcode, 0x1EE);
    EXPECT_EQ(r.cpu.fpuCs, 0x1000);  // FOP bits 8-10, shifted up by 12
}

TEST(X87, SaveAndRestoreState) {
    // TOP 6, R6 = 1.0, R7 = 2.0: images 6 and 7 (physical order).
    X87Machine x;
    x.m.Poke(kIn, Le(Bits(2.0), 8).data(), 8);
    x.m.Poke(kIn + 8, Le(Bits(1.0), 8).data(), 8);
    x.m.cpu.gpr[kCpuRcx] = kIn + 8;
    x.Run({0xDD, 0x00, 0xDD, 0x01, 0xDD, 0x33});  // FLD, FLD, FNSAVE
    ASSERT_EQ(x.Top(), 6);
    const uint8_t* image = x.m.Host(kOut);
    uint8_t one[10], two[10];
    FpuDoubleToExtended(Bits(1.0), one);
    FpuDoubleToExtended(Bits(2.0), two);
    EXPECT_EQ(std::memcmp(image + 28 + 60, one, 10), 0);
    EXPECT_EQ(std::memcmp(image + 28 + 70, two, 10), 0);
    // FNSAVE leaves the unit as it was: the stack is still there.
    EXPECT_EQ(x.m.cpu.fpuTag, 0x0FFF);
    EXPECT_EQ(x.m.cpu.fpuControl, 0x027F);

    // -infinity and the all-ones pattern survive FNSAVE and FRSTOR; FRSTOR
    // restores TOP and clears the kinds.
    x.m.cpu.fpuRegs[0][0] = 0xFFF0000000000000;
    x.m.cpu.fpuRegs[1][0] = ~0ull;
    x.Run({0xDD, 0x33});
    const CpuContext saved = x.m.cpu;
    x.m.cpu.fpuStatus = 0;
    x.m.cpu.fpuTag = 0;
    std::memset(x.m.cpu.fpuRegs, 0, sizeof x.m.cpu.fpuRegs);
    x.m.cpu.gpr[kCpuRax] = kOut;
    x.Run({0xDD, 0x20});  // FRSTOR
    EXPECT_EQ(x.Top(), 6);
    EXPECT_EQ(x.m.cpu.fpuTag, saved.fpuTag);
    for (int p = 0; p < 8; ++p) {
        EXPECT_EQ(x.m.cpu.fpuRegs[p][0], saved.fpuRegs[p][0]) << p;
        EXPECT_EQ(x.m.cpu.fpuSourceKind[p], 0) << p;
    }
}

TEST(X87, Examination) {
    struct Case {
        const char* name;
        uint64_t value;
        uint16_t control;
        uint16_t conditions;  // FTST's C3, C2, C0
        uint16_t exceptions;
        CpuStatus status;
        uint16_t examined;  // FXAM's C3, C2, C1, C0
    };
    const Case cases[] = {
        {"+infinity", 0x7FF0000000000000, 0x027F, 0, 0, 0, kC2 | kC0},
        {"-infinity", 0xFFF0000000000000, 0x027F, kC0, 0, 0, kC2 | kC1 | kC0},
        {"quiet NaN", 0x7FF8000000000000, 0x027F, kC3 | kC2 | kC0, kIe, 1, kC0},
        {"signalling NaN", 0xFFF0000000000001, 0x027F, kC3 | kC2 | kC0, kIe, 1, kC1 | kC0},
        {"+0.0", 0, 0x027F, kC3, 0, 0, kC3},
        {"-1.0", Bits(-1.0), 0x027F, kC0, 0, 0, kC2 | kC1},
        {"negative denormal", 0x8000000000000001, 0x027F, kC0, 0x2, 2, kC3 | kC2 | kC1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        X87Machine x;
        x.m.cpu.fpuControl = c.control;
        x.m.Poke(kIn, Le(c.value, 8).data(), 8);
        EXPECT_EQ(x.Run({0xDD, 0x00, 0xD9, 0xE4}), c.status);
        EXPECT_EQ(x.m.cpu.fpuStatus & (kC3 | kC2 | kC1 | kC0), c.conditions);
        EXPECT_EQ(x.m.cpu.fpuStatus & 0x3F, c.exceptions);
        x.m.cpu.fpuStatus &= ~0x3F;
        EXPECT_EQ(x.Run({0xD9, 0xE5}), 0);
        EXPECT_EQ(x.m.cpu.fpuStatus & (kC3 | kC2 | kC1 | kC0), c.examined);
    }
    // An empty ST(0): FTST is unordered with IE, FXAM says empty with the
    // sign of the value left in the register.
    X87Machine x;
    x.Run({0xD9, 0xE8, 0xDD, 0xD8, 0xD9, 0xE5});
    EXPECT_EQ(x.m.cpu.fpuStatus & (kC3 | kC2 | kC1 | kC0), kC3 | kC0);
    x.m.cpu.fpuRegs[0][0] = Bits(-1.0);
    x.Run({0xD9, 0xE5});
    EXPECT_EQ(x.m.cpu.fpuStatus & (kC3 | kC2 | kC1 | kC0), kC3 | kC1 | kC0);
    EXPECT_EQ(x.Run({0xD9, 0xE4}), 1);
    EXPECT_EQ(x.m.cpu.fpuStatus & (kC3 | kC2 | kC0 | kIe | kSf), kC3 | kC2 | kC0 | kIe | kSf);
}

TEST(X87, ProtocolOrder) {
    // #UD comes before #NM; #NM and a pending #MF before any memory access.
    X87Machine x;
    x.m.cpu.cr[0] |= kCr0Ts;
    x.m.cpu.gpr[kCpuRax] = kUnmapped;
    EXPECT_EQ(x.Run({0xD9, 0x08}), kCpuStatusInvalidOpcode);
    EXPECT_EQ(x.Run({0xD9, 0x00}), kCpuStatusNoMathUnit);
    EXPECT_EQ(x.Run({0xDD, 0x00}), kCpuStatusNoMathUnit);
    EXPECT_EQ(x.m.cpu.fpuOpcode, 0);  // not even the early record
    x.m.cpu.cr[0] &= ~kCr0Ts;
    x.m.cpu.fpuControl = 0x027E;
    x.m.cpu.fpuStatus = kIe | kEs | kB;
    EXPECT_EQ(x.Run({0xD9, 0x00}), kCpuStatusMathFault);
    EXPECT_EQ(x.Run({0xD9, 0xE8}), kCpuStatusMathFault);
    EXPECT_EQ(x.m.cpu.fpuTag, 0xFFFF);

    // The no-check instructions run with TS set and an exception pending.
    x.m.cpu.cr[0] |= kCr0Ts;
    x.m.cpu.gpr[kCpuRax] = kOut;
    x.Run({0xDF, 0xE0, 0xD9, 0x3B, 0xD9, 0x33, 0xDD, 0x33, 0xDD, 0x3B, 0xDB, 0xE2, 0xDB, 0xE3});
    EXPECT_EQ(x.Statuses(), std::vector<CpuStatus>({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(x.m.cpu.gpr[kCpuRax] & 0xFFFF, kIe | kEs | kB);
    EXPECT_EQ(x.m.cpu.fpuControl, 0x037F);

    // The DD forms record FOP, FCS and FIP before their memory access.
    X87Machine early;
    early.m.cpu.gpr[kCpuRax] = kUnmapped;
    EXPECT_EQ(early.Run({0xD9, 0x00}), kCpuStatusPageFault);
    EXPECT_EQ(early.m.cpu.fpuOpcode, 0);
    EXPECT_EQ(early.m.cpu.fpuIp, 0u);
    early.m.cpu.gpr[kCpuRbx] = kUnmapped;
    EXPECT_EQ(early.Run({0x90, 0xDD, 0x13}), kCpuStatusPageFault);
    EXPECT_EQ(early.m.cpu.fpuOpcode, 0x513);
    EXPECT_EQ(early.m.cpu.fpuIp, kCode + 1);
    EXPECT_EQ(early.m.cpu.fpuCs, 0x1B);
    EXPECT_EQ(early.m.cpu.fpuDp, 0u);
    // A completed load records the data pointer too.
    early.m.cpu.gpr[kCpuRax] = kIn;
    early.Run({0xDD, 0x00});
    EXPECT_EQ(early.m.cpu.fpuOpcode, 0x500);
    EXPECT_EQ(early.m.cpu.fpuDp, kIn);
    EXPECT_EQ(early.m.cpu.fpuDs, 0x23);
}

TEST(X87, DeferredException) {
    // Nine pushes with IM clear: the ninth changes nothing but FSW and
    // returns 1; the next x87 instruction, or WAIT, answers #MF.
    X87Machine x;
    x.m.cpu.fpuControl = 0x027E;
    Bytes nine;
    for (int i = 0; i < 9; ++i)
        nine.insert(nine.end(), {0xD9, 0xE8});
    EXPECT_EQ(x.Run(nine), 1);
    EXPECT_EQ(x.m.cpu.fpuStatus, kIe | kSf | kC1 | kEs | kB);
    EXPECT_EQ(x.m.cpu.fpuTag, 0);
    EXPECT_EQ(x.Run({0xD9, 0xEE}), kCpuStatusMathFault);
    EXPECT_EQ(x.m.cpu.rip, kCode);
    x.m.cpu.cr[0] |= kCr0Ne;
    EXPECT_EQ(x.Run({0x9B}), kCpuStatusMathFault);
    // FNCLEX clears it; WAIT with TS and MP answers #NM first.
    x.Run({0xDB, 0xE2});
    x.m.cpu.cr[0] |= kCr0Ts | kCr0Mp;
    EXPECT_EQ(x.Run({0x9B}), kCpuStatusNoMathUnit);
}

TEST(X87, GetPcIdiom) {
    // FLDZ; FNSTENV [ESP-12]; POP ECX: ECX holds the FLDZ's address.
    FlatMachine m(kCpuModeProtected32);
    m.cpu.fpuControl = 0x027F;
    m.cpu.fpuTag = 0xFFFF;
    m.cpu.gpr[kCpuRsp] = 0x8000;
    m.PlaceCode(0x2345, {0xD9, 0xEE, 0xD9, 0x74, 0x24, 0xF4, 0x59, 0xF4});
    m.Run(4);
    EXPECT_EQ(m.cpu.gpr[kCpuRcx], 0x2345u);
    EXPECT_EQ(m.cpu.gpr[kCpuRsp], 0x8004u);
}

}  // namespace
