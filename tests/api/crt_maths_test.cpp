// The C runtime's maths handlers in the three forms: every row called through
// its real stub with its arguments where the caller's convention puts them,
// the result on the x87 stack (32-bit) or in XMM0 (64-bit), the host's libm
// as the oracle, the x87 stack's edges and div's divide errors; and the
// maths program built by mingw-w64.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "cpu/x87/fpu.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"

namespace {

using apitest::Args;
using apitest::Form;
using apitest::Harness;
using apitest::kScratch;
using apitest::kUnmapped;

constexpr uint64_t kRaxMark = 0x5151515151515151;
constexpr uint64_t kXmmHighMark = 0x0123456789ABCDEF;
constexpr uint64_t kGarbage = 0xDEADBEEFDEADBEEF;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

uint64_t Bits(double x) {
    return std::bit_cast<uint64_t>(x);
}
double Value(uint64_t bits) {
    return std::bit_cast<double>(bits);
}
uint32_t Bits(float x) {
    return std::bit_cast<uint32_t>(x);
}

// Distance in units in the last place between two finite doubles of one sign.
uint64_t Ulps(double a, double b) {
    const auto x = static_cast<int64_t>(Bits(a));
    const auto y = static_cast<int64_t>(Bits(b));
    return static_cast<uint64_t>(x > y ? x - y : y - x);
}

unsigned Top(const CpuContext* cpu) {
    return (cpu->fpuStatus >> 11) & 7;
}
unsigned Tag(const CpuContext* cpu, unsigned physical) {
    return (cpu->fpuTag >> (2 * physical)) & 3;
}

class CrtMaths : public ::testing::TestWithParam<Form> {
protected:
    Harness h{GetParam()};
    CpuContext* Cpu() const { return h.Cpu(); }

    // The x87 state a thread starts with: all masked, every register empty.
    void EmptyStack(uint16_t control = 0x027F) {
        Cpu()->fpuControl = control;
        Cpu()->fpuStatus = 0;
        Cpu()->fpuTag = 0xFFFF;
    }

    // The arguments of a call taking doubles then one more value: a 32-bit
    // caller's stack slots, or XMM0/XMM1 and the next register in x64 (RCX
    // then holds garbage the handler must not read).
    Args Place(std::initializer_list<double> doubles, uint64_t extra = 0, bool hasExtra = false) {
        Args args;
        if (h.Wide()) {
            unsigned i = 0;
            for (double x : doubles)
                Cpu()->xmm[i++][0] = Bits(x);
            args.assign(doubles.size(), kGarbage);
        } else {
            for (double x : doubles) {
                args.push_back(Bits(x) & 0xFFFFFFFF);
                args.push_back(Bits(x) >> 32);
            }
        }
        if (hasExtra)
            args.push_back(extra);
        return args;
    }

    // ST(0) of a 32-bit caller, XMM0's low half of a 64-bit one.
    double Result() {
        if (h.Wide())
            return Value(Cpu()->xmm[0][0]);
        uint64_t bits = 0;
        EXPECT_EQ(FpuReadSt(Cpu(), 0, &bits), 0);
        return Value(bits);
    }
};

struct DoubleCase {
    const char* module;
    const char* api;
    double x, y;
    double expected;  // NaN: the host's own function is the oracle
    double (*host)(double, double);
};

double HostCos(double x, double) {
    return std::cos(x);
}
double HostSin(double x, double) {
    return std::sin(x);
}
double HostTan(double x, double) {
    return std::tan(x);
}
double HostCosh(double x, double) {
    return std::cosh(x);
}
double HostSinh(double x, double) {
    return std::sinh(x);
}
double HostTanh(double x, double) {
    return std::tanh(x);
}
double HostHypot(double x, double y) {
    return std::hypot(x, y);
}

const DoubleCase kDoubleCases[] = {
    {"msvcrt.dll", "cos", 0.0, 0, 1.0, nullptr},
    {"msvcrt.dll", "cos", 2.5, 0, NAN, HostCos},
    {"ntdll.dll", "cos", -1.25, 0, NAN, HostCos},
    {"msvcrt.dll", "sin", 0.7, 0, NAN, HostSin},
    {"ntdll.dll", "sin", 3.0, 0, NAN, HostSin},
    {"msvcrt.dll", "tan", 1.0, 0, NAN, HostTan},
    {"ntdll.dll", "tan", -0.3, 0, NAN, HostTan},
    {"msvcrt.dll", "cosh", 0.0, 0, 1.0, nullptr},
    {"msvcrt.dll", "cosh", 2.0, 0, NAN, HostCosh},
    {"msvcrt.dll", "sinh", 1.5, 0, NAN, HostSinh},
    {"msvcrt.dll", "tanh", 1.0, 0, 0.7615941559557649, nullptr},
    {"msvcrt.dll", "tanh", -0.4, 0, NAN, HostTanh},
    {"msvcrt.dll", "ceil", 2.000001, 0, 3.0, nullptr},
    {"msvcrt.dll", "ceil", 1e300, 0, 1e300, nullptr},
    {"msvcrt.dll", "ceil", -2.5, 0, -2.0, nullptr},
    {"msvcrt.dll", "ceil", 7.0, 0, 7.0, nullptr},
    {"ntdll.dll", "ceil", 0.25, 0, 1.0, nullptr},
    {"ntdll.dll", "ceil", -1e300, 0, -1e300, nullptr},
    {"msvcrt.dll", "_hypot", 3.0, 4.0, 5.0, nullptr},
    {"msvcrt.dll", "_hypot", 1.5, -2.25, NAN, HostHypot},
};

// Each row through its stub, its arguments from the slots its count gives;
// the caller's x87 stack keeps what it held below the result.
TEST_P(CrtMaths, DoubleFunctionsDeliverWhereTheCallerLooks) {
    for (const DoubleCase& c : kDoubleCases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.api + " " + std::to_string(c.x));
        const bool two = std::strcmp(c.api, "_hypot") == 0;
        EmptyStack();
        FpuPush(Cpu(), Bits(5.0));
        const CpuContext before = *Cpu();
        Cpu()->xmm[0][1] = kXmmHighMark;
        const Args args = two ? Place({c.x, c.y}) : Place({c.x});
        Cpu()->gpr[kCpuRax] = kRaxMark;
        const uint32_t lastError = h.LastError();
        ASSERT_EQ(h.Invoke(c.module, c.api, args), 0);
        const double got = Result();
        if (std::isnan(c.expected))
            EXPECT_LE(Ulps(got, c.host(c.x, c.y)), 1u) << got;
        else
            EXPECT_EQ(Bits(got), Bits(c.expected)) << got;
        // _hypot's RAX carries nothing, so it is left as it was.
        EXPECT_EQ(h.Rax(), two ? kRaxMark : 0u);
        EXPECT_EQ(h.LastError(), lastError);
        if (h.Wide()) {
            EXPECT_EQ(Cpu()->xmm[0][1], kXmmHighMark);
            EXPECT_EQ(Cpu()->fpuStatus, before.fpuStatus);
            EXPECT_EQ(Cpu()->fpuTag, before.fpuTag);
            EXPECT_EQ(std::memcmp(Cpu()->fpuRegs, before.fpuRegs, sizeof before.fpuRegs), 0);
        } else {
            EXPECT_EQ(Top(Cpu()), (Top(&before) + 7) % 8);
            EXPECT_EQ(Tag(Cpu(), Top(Cpu())), FpuTagForDouble(Bits(got)));
            uint64_t below = 0;
            EXPECT_EQ(FpuReadSt(Cpu(), 1, &below), 0);
            EXPECT_EQ(below, Bits(5.0));
            EXPECT_EQ(Cpu()->fpuStatus & 0x3F, 0);
            EXPECT_EQ(Cpu()->xmm[0][0], before.xmm[0][0]);
        }
    }
}

// ceil goes through a signed 64-bit truncation: a negative value above -1
// gives +0.0, and values no such integer holds come back unchanged.
TEST_P(CrtMaths, CeilOfTheRuntime) {
    const struct {
        double x;
        uint64_t expected;
    } cases[] = {
        {-0.5, Bits(0.0)},
        {-0.0, Bits(-0.0)},
        {-1e-300, Bits(0.0)},
        {0x1p63, Bits(0x1p63)},
        {-0x1p63, Bits(-0x1p63)},
        {0x1p62 + 0x1p10, Bits(0x1p62 + 0x1p10)},
        {kInfinity, Bits(kInfinity)},
        {-kInfinity, Bits(-kInfinity)},
        {std::bit_cast<double>(0x7FF8000000000123ull), 0x7FF8000000000123ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EmptyStack();
        ASSERT_EQ(h.Call("msvcrt.dll", "ceil", Place({c.x})), 0);
        EXPECT_EQ(Bits(Result()), c.expected);
    }
}

// ldexp's exponent is the low 32 bits of its int, signed; the upper half of
// a 64-bit caller's RDX is not part of it.
TEST_P(CrtMaths, LdexpTakesASignedInt) {
    const struct {
        double x;
        uint64_t exponent;
        double expected;
    } cases[] = {
        {1.5, 3, 12.0},
        {1.0, 0x12345678FFFFFFFFull, 0.5},
        {-3.0, 0xFFFFFFFF00000002ull, -12.0},
        {1.0, 0x7FFFFFFF, INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EmptyStack();
        Cpu()->gpr[kCpuRax] = kRaxMark;
        ASSERT_EQ(h.Invoke("msvcrt.dll", "ldexp", Place({c.x}, c.exponent, true)), 0);
        EXPECT_EQ(Bits(Result()), Bits(c.expected));
        EXPECT_EQ(h.Rax(), 0u);
    }
}

TEST_P(CrtMaths, FrexpAndModfWriteThroughTheirPointer) {
    const uint64_t out = h.Room(16);
    EmptyStack();
    h.Poke64(out, kGarbage);
    ASSERT_EQ(h.Invoke("msvcrt.dll", "frexp", Place({8.0}, out, true)), 0);
    EXPECT_EQ(Result(), 0.5);
    EXPECT_EQ(h.Peek64(out), 0xDEADBEEF00000004ull);  // four bytes written
    EXPECT_EQ(h.Rax(), 0u);

    EmptyStack();
    ASSERT_EQ(h.Invoke("msvcrt.dll", "frexp", Place({-0.375}, out, true)), 0);
    EXPECT_EQ(Result(), -0.75);
    EXPECT_EQ(static_cast<int32_t>(h.Peek32(out)), -1);

    EmptyStack();
    h.Poke64(out, kGarbage);
    ASSERT_EQ(h.Invoke("msvcrt.dll", "modf", Place({-3.25}, out, true)), 0);
    EXPECT_EQ(Result(), -0.25);
    EXPECT_EQ(Value(h.Peek64(out)), -3.0);

    EmptyStack();
    ASSERT_EQ(h.Call("msvcrt.dll", "modf", Place({-INFINITY}, out, true)), 0);
    EXPECT_EQ(Bits(Result()), Bits(-0.0));
    EXPECT_EQ(Value(h.Peek64(out)), -INFINITY);

    EmptyStack();
    ASSERT_EQ(h.Call("msvcrt.dll", "modf", Place({NAN}, out, true)), 0);
    EXPECT_TRUE(std::isnan(Result()));
    EXPECT_TRUE(std::isnan(Value(h.Peek64(out))));

    // A 64-bit caller's pointer is the whole of RDX: the same low half four
    // gigabytes up is another, unmapped, address.
    if (h.Wide()) {
        h.Poke64(out, 0);
        EXPECT_EQ(h.Call("msvcrt.dll", "frexp", Place({8.0}, out + (1ull << 32), true)), 30);
        EXPECT_EQ(h.Call("msvcrt.dll", "modf", Place({8.0}, out + (1ull << 32), true)), 30);
        EXPECT_EQ(h.Peek64(out), 0u);
    }
}

// The value is delivered before the write through the pointer faults, and
// the fault is the call's status.
TEST_P(CrtMaths, AFaultingPointerStillGetsItsResult) {
    const struct {
        const char* api;
        double x;
        double expected;
    } cases[] = {{"frexp", 8.0, 0.5}, {"modf", -3.25, -0.25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        EmptyStack();
        Cpu()->gpr[kCpuRax] = kRaxMark;
        EXPECT_EQ(h.Call("msvcrt.dll", c.api, Place({c.x}, kUnmapped, true)), 30);
        EXPECT_EQ(Cpu()->lastStatus, 30);
        EXPECT_EQ(Result(), c.expected);
        EXPECT_EQ(h.Rax(), 0u);
        if (!h.Wide()) {
            EXPECT_EQ(Top(Cpu()), 7u);
        }
    }
    if (h.Wide()) {
        Cpu()->xmm[0][0] = 0xAAAAAAAA00000000ull | Bits(2.5f);
        EXPECT_EQ(h.Call("msvcrt.dll", "modff", {kGarbage, kUnmapped}), 30);
        EXPECT_EQ(Cpu()->xmm[0][0], 0xAAAAAAAA00000000ull | Bits(0.5f));
    }
}

// The single forms, exported to 64-bit callers: the low single of XMM0 in
// and out, the rest of the register kept.
TEST_P(CrtMaths, SingleFormsUseTheLowSingleOfXmm0) {
    if (!h.Wide())
        GTEST_SKIP() << "the single forms are exported to 64-bit callers only";
    const struct {
        const char* api;
        float x;
        double (*host)(double);
    } cases[] = {
        {"cosf", 0.5f, [](double x) { return std::cos(x); }},
        {"coshf", 1.25f, [](double x) { return std::cosh(x); }},
        {"sinf", -2.0f, [](double x) { return std::sin(x); }},
        {"sinhf", 0.0f, [](double x) { return std::sinh(x); }},
        {"tanf", 0.75f, [](double x) { return std::tan(x); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        Cpu()->xmm[0][0] = 0x7777777700000000ull | Bits(c.x);
        Cpu()->xmm[0][1] = kXmmHighMark;
        Cpu()->gpr[kCpuRax] = kRaxMark;
        ASSERT_EQ(h.Invoke("msvcrt.dll", c.api, {kGarbage}), 0);
        EXPECT_EQ(Cpu()->xmm[0][0], 0x7777777700000000ull | Bits(static_cast<float>(c.host(c.x))));
        EXPECT_EQ(Cpu()->xmm[0][1], kXmmHighMark);
        EXPECT_EQ(h.Rax(), 0u);
    }

    const uint64_t out = h.Room(8);
    h.Poke64(out, kGarbage);
    Cpu()->xmm[0][0] = Bits(2.5f);
    ASSERT_EQ(h.Invoke("msvcrt.dll", "modff", {kGarbage, out}), 0);
    EXPECT_EQ(static_cast<uint32_t>(Cpu()->xmm[0][0]), Bits(0.5f));
    EXPECT_EQ(h.Peek64(out), 0xDEADBEEF00000000ull | Bits(2.0f));
}

// The intrinsics replace ST(0) by the result: TOP and what lies below kept.
TEST_P(CrtMaths, IntrinsicsReplaceTheTopOfTheStack) {
    if (h.Wide())
        GTEST_SKIP() << "the _CI intrinsics are exported to 32-bit callers only";
    const struct {
        const char* module;
        const char* api;
        double x;
        double (*host)(double);
    } cases[] = {
        {"msvcrt.dll", "_CIcos", 0.0, [](double x) { return std::cos(x); }},
        {"ntdll.dll", "_CIcos", 1.0, [](double x) { return std::cos(x); }},
        {"MSVBVM60.DLL", "_CIcos", 2.0, [](double x) { return std::cos(x); }},
        {"msvcrt.dll", "_CIsin", 0.5, [](double x) { return std::sin(x); }},
        {"ntdll.dll", "_CIsin", -0.5, [](double x) { return std::sin(x); }},
        {"MSVBVM60.DLL", "_CIsin", 1.5, [](double x) { return std::sin(x); }},
        {"msvcrt.dll", "_CItan", 0.25, [](double x) { return std::tan(x); }},
        {"MSVBVM60.DLL", "_CItan", -1.0, [](double x) { return std::tan(x); }},
        {"msvcrt.dll", "_CIcosh", 1.0, [](double x) { return std::cosh(x); }},
        {"msvcrt.dll", "_CIsinh", 1.0, [](double x) { return std::sinh(x); }},
        {"msvcrt.dll", "_CItanh", 1.0, [](double x) { return std::tanh(x); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " " + c.api);
        EmptyStack();
        FpuPush(Cpu(), Bits(5.0));
        FpuPush(Cpu(), Bits(c.x));
        const unsigned top = Top(Cpu());
        Cpu()->gpr[kCpuRax] = kRaxMark;
        ASSERT_EQ(h.Invoke(c.module, c.api), 0);
        EXPECT_EQ(Top(Cpu()), top);
        EXPECT_LE(Ulps(Result(), c.host(c.x)), 1u);
        uint64_t below = 0;
        EXPECT_EQ(FpuReadSt(Cpu(), 1, &below), 0);
        EXPECT_EQ(below, Bits(5.0));
        EXPECT_EQ(Cpu()->fpuStatus & 0x3F, 0);
        EXPECT_EQ(h.Rax(), 0u);
    }
    // _CIcos(0.0) over 5.0 is 1.0 over 5.0, exactly.
    EmptyStack();
    FpuPush(Cpu(), Bits(5.0));
    FpuPush(Cpu(), Bits(0.0));
    ASSERT_EQ(h.Invoke("msvcrt.dll", "_CIcos"), 0);
    EXPECT_EQ(Result(), 1.0);
    EXPECT_EQ(Tag(Cpu(), Top(Cpu())), kFpuTagValid);

    // An empty ST(0) reads as the indefinite: IE and SF, no exception.
    EmptyStack();
    ASSERT_EQ(h.Invoke("msvcrt.dll", "_CIcos"), 0);
    EXPECT_EQ(Cpu()->fpuStatus & (kFpuIe | kFpuSf | kFpuEs | kFpuBusy), kFpuIe | kFpuSf);
    EXPECT_EQ(Top(Cpu()), 0u);
    EXPECT_TRUE(std::isnan(Result()));
    EXPECT_EQ(Tag(Cpu(), 0), kFpuTagSpecial);
}

// A full stack overflows as any push does: with IM set the indefinite goes
// on top, with IM clear nothing moves; the handler sets neither ES nor B.
TEST_P(CrtMaths, AFullStackOverflowsAsAPush) {
    if (h.Wide())
        GTEST_SKIP() << "a 64-bit caller's result does not touch the x87 stack";
    for (uint16_t control : {uint16_t{0x027F}, uint16_t{0x027E}}) {
        SCOPED_TRACE(control);
        EmptyStack(control);
        for (int i = 0; i < 8; ++i)
            FpuPush(Cpu(), Bits(i + 1.0));
        const CpuContext before = *Cpu();
        ASSERT_EQ(h.Call("msvcrt.dll", "cos", Place({0.0})), 0);
        constexpr uint16_t kWithoutTop = 0xC7FF;
        EXPECT_EQ(Cpu()->fpuStatus & kWithoutTop,
                  (before.fpuStatus & kWithoutTop) | kFpuIe | kFpuSf | kFpuC1);
        if (control & 1) {
            EXPECT_EQ(Top(Cpu()), (Top(&before) + 7) % 8);
            EXPECT_EQ(Bits(Result()), kFpuRealIndefinite);
        } else {
            EXPECT_EQ(Top(Cpu()), Top(&before));
            EXPECT_EQ(Cpu()->fpuTag, before.fpuTag);
            EXPECT_EQ(std::memcmp(Cpu()->fpuRegs, before.fpuRegs, sizeof before.fpuRegs), 0);
        }
        EXPECT_EQ(h.Rax(), 0u);
    }
}

// The maths rows the runtime answers with 0 give +0.0 where the caller
// takes a double: a 64-bit caller's XMM0 (its argument no more), a 32-bit
// caller's ST(0) after the x87 operands of a _CI row are popped, so the
// stack keeps its depth across any number of calls. _ftol pops its operand
// and pushes nothing. Through the stub and through the slot alike.
TEST_P(CrtMaths, CannedRowsAnswerZeroWhereADoubleGoes) {
    const struct {
        const char* module;
        const char* api;
        int operands;  // x87 operands a 32-bit caller passes; -1: stack arguments
        bool pushes;
    } cases[] = {
        {"msvcrt.dll", "pow", -1, true},    {"msvcrt.dll", "log", -1, true},
        {"msvcrt.dll", "sqrt", -1, true},   {"msvcrt.dll", "floor", -1, true},
        {"msvcrt.dll", "fabs", -1, true},   {"msvcrt.dll", "atan", -1, true},
        {"msvcrt.dll", "_CIpow", 2, true},  {"msvcrt.dll", "_CIlog", 1, true},
        {"msvcrt.dll", "_CIsqrt", 1, true}, {"ntdll.dll", "_CIpow", 2, true},
        {"ntdll.dll", "_CIlog", 1, true},   {"ntdll.dll", "_CIsqrt", 1, true},
        {"msvcrt.dll", "_ftol", 1, false},
    };
    for (const auto& c : cases) {
        if (h.Wide() && c.operands >= 0)
            continue;  // exported to 32-bit callers only
        for (const bool stub : {true, false}) {
            SCOPED_TRACE(std::string(c.module) + " " + c.api + (stub ? " stub" : " slot"));
            EmptyStack();
            FpuPush(Cpu(), Bits(5.0));
            const unsigned top = Top(Cpu());
            const uint16_t tags = Cpu()->fpuTag;
            // More calls than the stack has registers: a call that left one
            // behind would overflow it.
            for (int call = 0; call < 9; ++call) {
                for (int i = 0; i < c.operands; ++i)
                    FpuPush(Cpu(), Bits(2.0 + i));
                Cpu()->xmm[0][1] = kXmmHighMark;
                Cpu()->gpr[kCpuRax] = kRaxMark;
                const Args args = Place({2.0, 3.0});
                ASSERT_EQ(stub ? h.Invoke(c.module, c.api, args) : h.Call(c.module, c.api, args),
                          0);
                EXPECT_EQ(h.Rax(), 0u);
                if (h.Wide()) {
                    EXPECT_EQ(Cpu()->xmm[0][0], Bits(0.0));
                    EXPECT_EQ(Cpu()->xmm[0][1], kXmmHighMark);
                    EXPECT_EQ(Top(Cpu()), top);
                    EXPECT_EQ(Cpu()->fpuTag, tags);
                    continue;
                }
                EXPECT_EQ(Cpu()->fpuStatus & 0x3F, 0);
                EXPECT_EQ(Top(Cpu()), c.pushes ? (top + 7) % 8 : top);
                uint64_t below = 0;
                EXPECT_EQ(FpuReadSt(Cpu(), c.pushes ? 1 : 0, &below), 0);
                EXPECT_EQ(below, Bits(5.0));
                if (c.pushes) {
                    EXPECT_EQ(Bits(Result()), Bits(0.0));
                    uint64_t result = 0;
                    FpuPop(Cpu(), &result);  // the caller's FSTP
                }
            }
        }
    }
}

TEST_P(CrtMaths, DivGivesQuotientAndRemainder) {
    const struct {
        int32_t n, d, q, r;
    } cases[] = {{7, -2, -3, 1}, {-7, 2, -3, -1}, {INT32_MIN, 1, INT32_MIN, 0}, {100, 7, 14, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " / " + std::to_string(c.d));
        Cpu()->gpr[kCpuRax] = kRaxMark;
        Cpu()->gpr[kCpuRdx] = kRaxMark;
        // A 64-bit caller's upper register halves are not part of the ints.
        const uint64_t high = h.Wide() ? 0xFFFFFFFF00000000ull : 0;
        ASSERT_EQ(h.Call("msvcrt.dll", "div",
                         {high | static_cast<uint32_t>(c.n), high | static_cast<uint32_t>(c.d)}),
                  0);
        const auto q = static_cast<uint32_t>(c.q);
        const auto r = static_cast<uint32_t>(c.r);
        if (h.Wide()) {
            EXPECT_EQ(h.Rax(), q | static_cast<uint64_t>(r) << 32);
        } else {
            EXPECT_EQ(h.Rax(), (kRaxMark & ~0xFFFFFFFFull) | q);
            EXPECT_EQ(Cpu()->gpr[kCpuRdx], (kRaxMark & ~0xFFFFFFFFull) | r);
        }
    }
    Cpu()->gpr[kCpuRax] = 0;
    ASSERT_EQ(h.Invoke("msvcrt.dll", "div", {7, static_cast<uint32_t>(-2)}), 0);
    EXPECT_EQ(static_cast<uint32_t>(h.Rax()), static_cast<uint32_t>(-3));
}

// A zero divisor and INT_MIN / -1 are the processor's divide error, raised
// before any register changes.
TEST_P(CrtMaths, DivRaisesDivideErrorChangingNoRegister) {
    const Args cases[] = {{5, 0}, {static_cast<uint32_t>(INT32_MIN), 0xFFFFFFFF}, {0, 0}};
    for (const Args& args : cases) {
        SCOPED_TRACE(args[0]);
        const uint32_t lastError = h.LastError();
        // The first call leaves the caller's frame as the second finds it.
        EXPECT_EQ(h.Call("msvcrt.dll", "div", args), kCpuStatusDivideError);
        Cpu()->xmm[0][0] = kGarbage;
        Cpu()->gpr[kCpuRax] = kRaxMark;
        if (!h.Wide())
            Cpu()->gpr[kCpuRdx] = kRaxMark;  // a 64-bit caller's RDX is the divisor
        const CpuContext before = *Cpu();
        EXPECT_EQ(h.Call("msvcrt.dll", "div", args), kCpuStatusDivideError);
        EXPECT_EQ(std::memcmp(Cpu()->gpr, before.gpr, sizeof before.gpr), 0);
        EXPECT_EQ(Cpu()->rip, before.rip);
        EXPECT_EQ(Cpu()->rflags, before.rflags);
        EXPECT_EQ(std::memcmp(Cpu()->xmm, before.xmm, sizeof before.xmm), 0);
        EXPECT_EQ(h.LastError(), lastError);
    }
}

// _errno answers the calling thread's own cell, at the same place in each
// thread's TEB and 0 until written; a write in one thread is not the other's.
TEST_P(CrtMaths, ErrnoIsEachThreadsOwnCell) {
    ASSERT_EQ(h.Invoke("msvcrt.dll", "_errno"), 0);
    const uint64_t first = h.Rax();
    ASSERT_GT(first, h.mainThread->tebAddress);
    EXPECT_EQ(h.Peek32(first), 0u);
    h.Poke32(first, 34);
    EmuThread* other = h.AddThread();
    h.ActAs(other);
    ASSERT_EQ(h.Invoke("msvcrt.dll", "_errno"), 0);
    const uint64_t second = h.Rax();
    EXPECT_EQ(second - other->tebAddress, first - h.mainThread->tebAddress);
    EXPECT_EQ(h.Peek32(second), 0u);
    EXPECT_EQ(h.Peek32(first), 34u);
}

INSTANTIATE_TEST_SUITE_P(Forms, CrtMaths, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

// The maths program built by mingw-w64: each bit of its exit code is a check.
struct MathsScenario : ::testing::TestWithParam<Form> {};

TEST_P(MathsScenario, ImportsAnswerAsTheRuntimeDoes) {
    const apitest::ScenarioRun run = apitest::RunScenario("maths", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Forms, MathsScenario, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

}  // namespace
