#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "native/crt.h"

namespace {

TEST(CrtMath, FmodIsTheExactRemainderOfTheTruncatedQuotient) {
    struct Row {
        double a, b, want;
    };
    const Row rows[] = {
        {7.5, 2.0, 1.5},
        {-7.5, 2.0, -1.5},
        {7.5, -2.0, 1.5},
        {1.0, 0.0, 0.0},
        // Quotients far beyond 64 bits: the remainder stays exact.
        {1e300, 3.0, std::fmod(1e300, 3.0)},
        {std::ldexp(1.0, 80) + std::ldexp(1.0, 30), 7.0, std::fmod(std::ldexp(1.0, 80) + std::ldexp(1.0, 30), 7.0)},
        {0.3, 0.1, std::fmod(0.3, 0.1)},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CrtFmod(r.a, r.b), r.want) << r.a << " % " << r.b;
        EXPECT_EQ(std::signbit(CrtFmod(r.a, r.b)), std::signbit(r.want));
    }
    EXPECT_TRUE(std::signbit(CrtFmod(-4.0, 2.0)));
}

TEST(CrtMath, ModfSplitsTowardZero) {
    double integer = 0;
    EXPECT_EQ(CrtModf(2.75, &integer), 0.75);
    EXPECT_EQ(integer, 2.0);
    EXPECT_EQ(CrtModf(-2.75, &integer), -0.75);
    EXPECT_EQ(integer, -2.0);
    float fi = 0;
    EXPECT_EQ(CrtModff(-1.5f, &fi), -0.5f);
    EXPECT_EQ(fi, -1.0f);
}

TEST(CrtMath, LibraryFunctions) {
    int exponent = 0;
    EXPECT_EQ(CrtFrexp(8.0, &exponent), 0.5);
    EXPECT_EQ(exponent, 4);
    EXPECT_EQ(CrtLdexp(0.75, 3), 6.0);
    EXPECT_EQ(CrtHypot(3.0, 4.0), 5.0);
    EXPECT_DOUBLE_EQ(CrtAtan2(1.0, -1.0), 3 * std::atan(1.0));
    EXPECT_DOUBLE_EQ(CrtSinh(1.0), std::sinh(1.0));
    EXPECT_DOUBLE_EQ(CrtCosh(1.0), std::cosh(1.0));
    EXPECT_DOUBLE_EQ(CrtTanh(0.5), std::tanh(0.5));
    EXPECT_FLOAT_EQ(CrtSinf(0.5f), std::sin(0.5f));
    EXPECT_FLOAT_EQ(CrtCosf(0.5f), std::cos(0.5f));
    EXPECT_FLOAT_EQ(CrtTanf(0.5f), std::tan(0.5f));
    EXPECT_FLOAT_EQ(CrtSinhf(0.5f), std::sinh(0.5f));
    EXPECT_FLOAT_EQ(CrtCoshf(0.5f), std::cosh(0.5f));
}

TEST(CrtMath, DivTruncatesAndNeverTraps) {
    EXPECT_EQ(CrtDiv(7, 2), 3);
    EXPECT_EQ(CrtDiv(-7, 2), -3);
    EXPECT_EQ(CrtDiv(7, -2), -3);
    EXPECT_EQ(CrtDiv(7, 0), 0);
    EXPECT_EQ(CrtDiv(INT32_MIN, -1), INT32_MIN);
}

}  // namespace
