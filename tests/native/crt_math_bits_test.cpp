// The maths routines give the same bits on every build: the Linux build made
// the table once, and the Windows build runs this test under wine. Zeros of
// both signs, denormals, infinities, NaNs, overflowing arguments and huge
// arguments of sin, cos and tan included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "native/crt.h"
#include "native/maths.h"

namespace {

struct Row {
    const char* function;
    uint64_t argument;
    uint64_t second;
    uint64_t result;
};

const Row kRows[] = {
#include "tests/native/crt_math_bits.inc"
};

double Double(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float Float(uint64_t bits) {
    const auto narrow = static_cast<uint32_t>(bits);
    float value;
    std::memcpy(&value, &narrow, sizeof value);
    return value;
}

uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint64_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The result's bits, and for modf and frexp the second output's.
uint64_t Evaluate(const Row& row, uint64_t* second) {
    const std::string_view name = row.function;
    const double x = Double(row.argument);
    *second = row.second;
    if (name == "sin")
        return Bits(CrtSin(x));
    if (name == "cos")
        return Bits(CrtCos(x));
    if (name == "tan")
        return Bits(CrtTan(x));
    if (name == "log")
        return Bits(CrtLog(x));
    if (name == "pow")
        return Bits(CrtPow(x, Double(row.second)));
    if (name == "atan2")
        return Bits(CrtAtan2(x, Double(row.second)));
    if (name == "sinf")
        return Bits(CrtSinf(Float(row.argument)));
    if (name == "cosf")
        return Bits(CrtCosf(Float(row.argument)));
    if (name == "tanf")
        return Bits(CrtTanf(Float(row.argument)));
    if (name == "sinh")
        return Bits(CrtSinh(x));
    if (name == "cosh")
        return Bits(CrtCosh(x));
    if (name == "tanh")
        return Bits(CrtTanh(x));
    if (name == "fmod")
        return Bits(CrtFmod(x, Double(row.second)));
    if (name == "hypot")
        return Bits(CrtHypot(x, Double(row.second)));
    if (name == "ldexp")
        return Bits(CrtLdexp(x, static_cast<int>(static_cast<int64_t>(row.second))));
    if (name == "sinhf")
        return Bits(CrtSinhf(Float(row.argument)));
    if (name == "coshf")
        return Bits(CrtCoshf(Float(row.argument)));
    if (name == "modf") {
        double integer = 0;
        const uint64_t fraction = Bits(CrtModf(x, &integer));
        *second = Bits(integer);
        return fraction;
    }
    if (name == "frexp") {
        int exponent = 0;
        const uint64_t fraction = Bits(CrtFrexp(x, &exponent));
        *second = static_cast<uint64_t>(static_cast<int64_t>(exponent));
        return fraction;
    }
    ADD_FAILURE() << "no routine " << name;
    return 0;
}

TEST(CrtMathBits, EveryBuildGivesTheTablesBits) {
    for (const Row& row : kRows) {
        uint64_t second = 0;
        const uint64_t result = Evaluate(row, &second);
        EXPECT_EQ(result, row.result)
            << row.function << " " << std::hex << row.argument << " " << row.second;
        EXPECT_EQ(second, row.second) << row.function << " " << std::hex << row.argument;
    }
}

}  // namespace
