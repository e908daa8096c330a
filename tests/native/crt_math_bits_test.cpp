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

template <typename T>
struct Routine {
    const char* name;
    T function;
};

const Routine<double (*)(double)> kUnary[] = {
    {"sin", CrtSin},   {"cos", CrtCos},   {"tan", CrtTan},   {"log", CrtLog},
    {"sinh", CrtSinh}, {"cosh", CrtCosh}, {"tanh", CrtTanh},
};
const Routine<double (*)(double, double)> kBinary[] = {
    {"pow", CrtPow},
    {"atan2", CrtAtan2},
    {"fmod", CrtFmod},
    {"hypot", CrtHypot},
};
const Routine<float (*)(float)> kSingle[] = {
    {"sinf", CrtSinf},   {"cosf", CrtCosf},   {"tanf", CrtTanf},
    {"sinhf", CrtSinhf}, {"coshf", CrtCoshf},
};

// The result's bits, and for modf and frexp the second output's.
uint64_t Evaluate(const Row& row, uint64_t* second) {
    const std::string_view name = row.function;
    const double x = Double(row.argument);
    *second = row.second;
    for (const auto& routine : kUnary) {
        if (name == routine.name)
            return Bits(routine.function(x));
    }
    for (const auto& routine : kBinary) {
        if (name == routine.name)
            return Bits(routine.function(x, Double(row.second)));
    }
    for (const auto& routine : kSingle) {
        if (name == routine.name)
            return Bits(routine.function(Float(row.argument)));
    }
    if (name == "ldexp")
        return Bits(CrtLdexp(x, static_cast<int>(static_cast<int64_t>(row.second))));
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
