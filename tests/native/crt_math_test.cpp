#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "native/crt.h"
#include "native/maths.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kDenormal = 0x1p-1074;

uint64_t Bits(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Distance in units in the last place, across zero too; two NaNs are equal,
// a NaN and a number far apart.
uint64_t UlpsApart(double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) ? 0 : UINT64_MAX;
    const auto ordered = [](double x) {
        const auto bits = static_cast<int64_t>(Bits(x));
        return bits < 0 ? INT64_MIN - bits : bits;
    };
    const int64_t x = ordered(a), y = ordered(b);
    return x > y ? static_cast<uint64_t>(x) - static_cast<uint64_t>(y)
                 : static_cast<uint64_t>(y) - static_cast<uint64_t>(x);
}

// Seeded doubles of either sign with exponents in [low, high], from the
// generator's own bits so that every library draws the same ones.
class Draw {
public:
    double Next(int low, int high, bool signs = true) {
        const uint64_t bits = engine_();
        const int exponent = low + static_cast<int>((bits >> 52) % (high - low + 1));
        double x =
            std::ldexp(1.0 + static_cast<double>(bits & 0xFFFFFFFFFFFFFull) * 0x1p-52, exponent);
        return signs && (bits >> 63) ? -x : x;
    }

private:
    std::mt19937_64 engine_{20261215};
};

struct Unary {
    const char* name;
    double (*ours)(double);
    double (*host)(double);
};

const Unary kTrigonometric[] = {
    {"sin", CrtSin, [](double x) { return std::sin(x); }},
    {"cos", CrtCos, [](double x) { return std::cos(x); }},
    {"tan", CrtTan, [](double x) { return std::tan(x); }},
};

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
        {std::ldexp(1.0, 80) + std::ldexp(1.0, 30), 7.0,
         std::fmod(std::ldexp(1.0, 80) + std::ldexp(1.0, 30), 7.0)},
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
    EXPECT_DOUBLE_EQ(CrtSinh(1.0), std::sinh(1.0));
    EXPECT_DOUBLE_EQ(CrtCosh(1.0), std::cosh(1.0));
    EXPECT_DOUBLE_EQ(CrtTanh(0.5), std::tanh(0.5));
    EXPECT_FLOAT_EQ(CrtSinf(0.5f), std::sin(0.5f));
    EXPECT_FLOAT_EQ(CrtCosf(0.5f), std::cos(0.5f));
    EXPECT_FLOAT_EQ(CrtTanf(0.5f), std::tan(0.5f));
    EXPECT_FLOAT_EQ(CrtSinhf(0.5f), std::sinh(0.5f));
    EXPECT_FLOAT_EQ(CrtCoshf(0.5f), std::cosh(0.5f));
}

// The host library (accurate to under an ulp) is the oracle: hard
// arguments near multiples of pi/2, at the reductions' seams and at the top
// of the range, then seeded ones from tiny to huge.
TEST(CrtMath, TrigonometryIsWithinAnUlpOfTheHostLibrary) {
    const double hard[] = {0x1p-27,
                           0x1.0000000000001p-27,
                           0.5,
                           M_PI_4,
                           M_PI_2,
                           M_PI,
                           3 * M_PI_2,
                           2 * M_PI,
                           355.0,
                           103993.0,
                           1e5,
                           0x1.fffffffffffffp19,
                           0x1p20,
                           0x1.921fb54442d18p20,
                           1e10,
                           1e22,
                           0x1p63,
                           1e300,
                           DBL_MAX,
                           8.0e15,
                           0x1.921fb54442d18p40,
                           1.5707963267948966e10};
    Draw draw;
    for (const Unary& f : kTrigonometric) {
        for (const double x : hard) {
            EXPECT_LE(UlpsApart(f.ours(x), f.host(x)), 1u) << f.name << " " << x;
            EXPECT_LE(UlpsApart(f.ours(-x), f.host(-x)), 1u) << f.name << " " << -x;
        }
        for (int i = 0; i < 3000; ++i) {
            const double x = draw.Next(-30, i % 3 == 0 ? 1023 : 22);
            ASSERT_LE(UlpsApart(f.ours(x), f.host(x)), 1u) << f.name << " " << std::hexfloat << x;
        }
    }
}

// The double closest to a multiple of pi/2 lies 2^-61 from it: the exactly
// rounded results, from a 1,400-bit pi (the host library is 8 ulps off on
// cos here).
TEST(CrtMath, TrigonometryAtTheDoubleClosestToAMultipleOfHalfPi) {
    const double x = std::ldexp(6381956970095103.0, 797);
    EXPECT_EQ(CrtSin(x), 1.0);
    EXPECT_EQ(CrtCos(x), -0x1.14ae72e6ba22fp-61);
    EXPECT_LE(UlpsApart(CrtTan(x), -1.0 / 0x1.14ae72e6ba22fp-61), 1u);
}

TEST(CrtMath, LogAndPowAreWithinAnUlpOfTheHostLibrary) {
    Draw draw;
    for (int i = 0; i < 3000; ++i) {
        const double x = i % 4 == 0 ? 1.0 + draw.Next(-60, -1) : draw.Next(-1074, 1023, false);
        ASSERT_LE(UlpsApart(CrtLog(x), std::log(x)), 1u) << std::hexfloat << x;
    }
    const double hard[][2] = {{2.0, 10.0},
                              {10.0, 2.0},
                              {10.0, 308.0},
                              {10.0, -308.0},
                              {10.0, -323.0},
                              {2.0, -1074.0},
                              {2.0, 1023.0},
                              {9.0, 0.5},
                              {7.0, 0.5},
                              {-3.0, -3.0},
                              {-9.0, 17.0},
                              {0x1p-1022, 0.5},
                              {kDenormal, 0.5},
                              {1.0000000001, 1e12},
                              {0.99999999, -7.1e10},
                              {1e300, 2.3},
                              {0x1.fffffffffffffp-1, -0x1p62},
                              {2.718281828459045, 709.7}};
    for (const auto& [x, y] : hard)
        EXPECT_LE(UlpsApart(CrtPow(x, y), std::pow(x, y)), 1u) << x << " ^ " << y;
    for (int i = 0; i < 3000; ++i) {
        double x = draw.Next(-20, 20, false);
        double y = draw.Next(-8, 6);
        if (i % 3 == 0) {
            // Wide bases with small exponents, down into the denormals.
            x = draw.Next(-1074, 1023, false);
            y = draw.Next(-10, -1);
        } else if (i % 3 == 1) {
            // Negative bases to integer powers.
            x = -std::floor(draw.Next(0, 5, false));
            y = std::floor(draw.Next(0, 7));
        }
        ASSERT_LE(UlpsApart(CrtPow(x, y), std::pow(x, y)), 1u) << std::hexfloat << x << " ^ " << y;
    }
}

TEST(CrtMath, Atan2IsWithinAnUlpOfTheHostLibrary) {
    Draw draw;
    for (int i = 0; i < 3000; ++i) {
        const bool wide = i % 3 == 0;
        const double y = draw.Next(wide ? -1074 : -4, wide ? 1023 : 4);
        const double x = draw.Next(wide ? -1074 : -4, wide ? 1023 : 4);
        ASSERT_LE(UlpsApart(CrtAtan2(y, x), std::atan2(y, x)), 1u)
            << std::hexfloat << y << " " << x;
    }
    // Around the reduction points j/4 and beyond 1.
    for (const double t : {0.125, 0.375, 0.625, 0.875, 1.0, 0.25, 0.5, 0.75, 1e-19, 1e19}) {
        for (const double s : {std::nextafter(t, 0.0), t, std::nextafter(t, 2.0)}) {
            EXPECT_LE(UlpsApart(CrtAtan2(s, 1.0), std::atan2(s, 1.0)), 1u) << s;
            EXPECT_LE(UlpsApart(CrtAtan2(-1.0, -s), std::atan2(-1.0, -s)), 1u) << s;
        }
    }
}

// Zeros of both signs, infinities, NaNs and the cases of the C standard's
// annex F: the host library's own results, bit for bit (any NaN for a NaN).
TEST(CrtMath, SpecialCasesAreTheHostLibrarysExactly) {
    const double unary[] = {0.0,   -0.0, kDenormal, -kDenormal, 1e-310,  kInf,
                            -kInf, kNan, 1.0,       -1.0,       DBL_MAX, DBL_MIN};
    for (const double x : unary) {
        for (const Unary& f : kTrigonometric)
            EXPECT_EQ(UlpsApart(f.ours(x), f.host(x)), 0u) << f.name << " " << x;
        const double log = CrtLog(x);
        EXPECT_EQ(UlpsApart(log, std::log(x)), 0u) << "log " << x;
        EXPECT_EQ(std::signbit(log), std::signbit(std::log(x))) << "log " << x;
    }
    const double values[] = {0.0,   -0.0,   1.0,       -1.0,    0.5,      -0.5,   2.0,        -2.0,
                             3.0,   -3.0,   0.25,      2.5,     -2.5,     kInf,   -kInf,      kNan,
                             1e300, -1e300, kDenormal, DBL_MAX, -DBL_MAX, 0x1p53, -0x1p53 - 2};
    // Pairs of ordinary numbers are held to an ulp, the rest exactly.
    for (const double x : values) {
        for (const double y : values) {
            const bool edge = !std::isfinite(x) || !std::isfinite(y) || x == 0 || y == 0;
            const uint64_t powTolerance = edge || std::fabs(x) == 1.0 ? 0 : 1;
            const double ours = CrtPow(x, y), host = std::pow(x, y);
            EXPECT_LE(UlpsApart(ours, host), powTolerance) << "pow " << x << " " << y;
            EXPECT_TRUE(std::isnan(host) || std::signbit(ours) == std::signbit(host))
                << "pow " << x << " " << y;
            const double angle = CrtAtan2(y, x), hostAngle = std::atan2(y, x);
            EXPECT_LE(UlpsApart(angle, hostAngle), edge ? 0u : 1u) << "atan2 " << y << " " << x;
            EXPECT_TRUE(std::isnan(hostAngle) || std::signbit(angle) == std::signbit(hostAngle))
                << "atan2 " << y << " " << x;
        }
    }
}

TEST(CrtMath, DivTruncatesAndNeverTraps) {
    EXPECT_EQ(CrtDiv(7, 2), 3);
    EXPECT_EQ(CrtDiv(-7, 2), -3);
    EXPECT_EQ(CrtDiv(7, -2), -3);
    EXPECT_EQ(CrtDiv(7, 0), 0);
    EXPECT_EQ(CrtDiv(INT32_MIN, -1), INT32_MIN);
}

}  // namespace
