// The x87 value routines: classes and tags of doubles, and the conversions
// to and from the 80-bit format, against the host's own 80-bit long double
// where the conversion is exact.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cpu/x87/fpu.h"

namespace {

using Extended = std::array<uint8_t, 10>;

Extended Make(uint64_t significand, uint16_t signAndExponent) {
    Extended bytes;
    std::memcpy(bytes.data(), &significand, 8);
    std::memcpy(bytes.data() + 8, &signAndExponent, 2);
    return bytes;
}

Extended ToExtended(uint64_t bits) {
    Extended bytes;
    EXPECT_EQ(FpuDoubleToExtended(bits, bytes.data()), 0);
    return bytes;
}

uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

constexpr uint64_t kInfinity = 0x7FF0000000000000;
constexpr uint64_t kSmallestDenormal = 0x1;
constexpr uint64_t kLargestDenormal = 0x000FFFFFFFFFFFFF;
constexpr uint64_t kQuietNan = 0x7FF8000000000000;
constexpr uint64_t kSignallingNan = 0x7FF0000000000001;

TEST(FpuValues, ClassesAndTags) {
    struct Case {
        uint64_t bits;
        FpuClass kind;
        uint8_t tag;
    };
    const Case cases[] = {
        {Bits(0.0), 0x40, 1},         {Bits(-0.0), 0x42, 1},
        {Bits(1.0), 0x04, 0},         {Bits(-2.5), 0x06, 0},
        {kSmallestDenormal, 0x44, 2}, {kLargestDenormal | 1ull << 63, 0x46, 2},
        {kInfinity, 0x05, 2},         {kInfinity | 1ull << 63, 0x07, 2},
        {kQuietNan, 0x01, 2},         {0xFFF8000000000000, 0x03, 2},  // the real indefinite
        {kSignallingNan, 0x81, 2},    {kSignallingNan | 1ull << 63, 0x83, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FpuClassifyDouble(c.bits), c.kind) << std::hex << c.bits;
        EXPECT_EQ(FpuTagForDouble(c.bits), c.tag) << std::hex << c.bits;
    }
}

TEST(FpuValues, DoubleToExtended) {
    struct Case {
        uint64_t bits;
        Extended expected;
    };
    const Case cases[] = {
        {Bits(0.0), Make(0, 0)},
        {Bits(-0.0), Make(0, 0x8000)},
        {Bits(1.0), Make(0x8000000000000000, 0x3FFF)},
        {Bits(-1.5), Make(0xC000000000000000, 0xBFFF)},
        {kInfinity, Make(0x8000000000000000, 0x7FFF)},
        {kInfinity | 1ull << 63, Make(0x8000000000000000, 0xFFFF)},
        // Denormals are normalised.
        {kSmallestDenormal, Make(0x8000000000000000, 0x3BCD)},
        {kLargestDenormal, Make(0xFFFFFFFFFFFFF000, 0x3C00)},
        // A NaN keeps its fraction: quiet stays quiet, signalling signalling.
        {kQuietNan, Make(0xC000000000000000, 0x7FFF)},
        {kSignallingNan, Make(0x8000000000000800, 0x7FFF)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ToExtended(c.bits), c.expected) << std::hex << c.bits;

    // The host's long double is the same 80-bit format, and widening a double
    // into it is exact: every finite or infinite value and every quiet NaN.
    static_assert(std::numeric_limits<long double>::digits == 64);
    std::mt19937_64 random(6101);
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = random();
        switch (i % 4) {
            case 0:
                bits &= 0x800FFFFFFFFFFFFF;  // denormals and zeros
                break;
            case 1:
                bits |= 0x7FF8000000000000;  // quiet NaNs
                break;
            default:
                break;
        }
        if (FpuClassifyDouble(bits) & 0x80)
            bits |= 1ull << 51;  // the host quiets a signalling NaN as it widens it
        double value;
        std::memcpy(&value, &bits, 8);
        long double wide = value;
        Extended host;
        std::memcpy(host.data(), &wide, 10);
        ASSERT_EQ(ToExtended(bits), host) << std::hex << bits;
    }
}

TEST(FpuValues, ExtendedToDouble) {
    struct Case {
        const char* name;
        Extended in;
        uint64_t bits;
        uint8_t result;
    };
    const Case cases[] = {
        {"zero", Make(0, 0), Bits(0.0), kFpuForced},
        {"a zero exponent keeps the sign", Make(0, 0x8000), Bits(-0.0), kFpuForced},
        {"pseudo-denormal", Make(0x8000000000000001, 0x8000), Bits(-0.0), kFpuForced},
        {"one", Make(0x8000000000000000, 0x3FFF), Bits(1.0), 0},
        {"minus one and a half", Make(0xC000000000000000, 0xBFFF), Bits(-1.5), 0},
        {"the low 11 bits are cut, not rounded", Make(0xFFFFFFFFFFFFFFFF, 0x3FFF),
         0x3FFFFFFFFFFFFFFF, 0},
        {"infinity", Make(0x8000000000000000, 0x7FFF), kInfinity, kFpuForced},
        {"minus infinity keeps its sign", Make(0x8000000000000000, 0xFFFF), 0xFFF0000000000000,
         kFpuForced},
        {"a NaN keeps its sign and top fraction bits", Make(0xC000000000000800, 0xFFFF),
         0xFFF8000000000001, kFpuForced},
        {"a signalling NaN stays signalling", Make(0x8000000000000800, 0x7FFF), 0x7FF0000000000001,
         kFpuForced},
        {"a NaN with only low fraction bits stays a NaN", Make(0x8000000000000001, 0x7FFF),
         kQuietNan, kFpuForced},
        {"unnormal", Make(0x4000000000000000, 0x3FFF), kInfinity, kFpuForced},
        {"too large", Make(0x8000000000000000, 0x43FF), kInfinity, kFpuForced},
        {"too large and negative", Make(0x8000000000000000, 0xC3FF), 0xFFF0000000000000,
         kFpuForced},
        {"the largest exponent", Make(0xFFFFFFFFFFFFFFFF, 0x43FE), 0x7FEFFFFFFFFFFFFF, 0},
        {"a denormal", Make(0x8000000000000000, 0x3C00), 0x0008000000000000, 0},
        {"the smallest denormal", Make(0x8000000000000000, 0x3BCD), kSmallestDenormal, 0},
        {"too small, with its sign dropped", Make(0xFFFFFFFFFFFFFFFF, 0xBBCC), Bits(0.0),
         kFpuForced},
    };
    for (const Case& c : cases) {
        uint64_t out = 0x1234;
        EXPECT_EQ(FpuExtendedToDouble(c.in.data(), &out), c.result) << c.name;
        EXPECT_EQ(out, c.bits) << c.name;
    }
}

TEST(FpuValues, RoundTrips) {
    // Every 8-byte pattern comes back unchanged: finite doubles, -0.0,
    // denormals, infinities and NaNs of both signs, and so any MMX value
    // (the all-ones mask of PCMPEQB among them).
    std::vector<uint64_t> values = {Bits(0.0),          Bits(-0.0),         Bits(1.0),
                                    Bits(-3.25),        kSmallestDenormal,  kLargestDenormal,
                                    0x7FEFFFFFFFFFFFFF, 0x0010000000000000, ~0ull,
                                    0xFFF0000000000000, kSignallingNan,     kQuietNan,
                                    0xFFF8000000000000, 0x7FFFFFFFFFFFFFFF};
    std::mt19937_64 random(0x3C00);
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = random() >> (i % 3 == 0 ? 12 : 0) | (i % 2 ? 1ull << 63 : 0);
        values.push_back(i % 5 == 0 ? bits | 0x7FF0000000000000 : bits);
    }
    for (uint64_t bits : values) {
        uint64_t back = 0;
        uint8_t result = FpuExtendedToDouble(ToExtended(bits).data(), &back);
        bool special = (bits >> 52 & 0x7FF) == 0x7FF;
        bool zero = (bits << 1) == 0;
        ASSERT_EQ(back, bits) << std::hex << bits;
        ASSERT_EQ(result, special || zero ? kFpuForced : 0) << std::hex << bits;
    }
}

TEST(FpuValues, SingleClasses) {
    const std::pair<uint32_t, FpuClass> cases[] = {
        {0x00000000, 0x40}, {0x80000001, 0x46}, {0x3F800000, 0x04}, {0xFF800000, 0x07},
        {0x7FC00000, 0x01}, {0x7F800001, 0x81}, {0xFFC00000, 0x03},
    };
    for (auto [bits, expected] : cases)
        EXPECT_EQ(FpuClassifyFloat(bits), expected) << std::hex << bits;
}

TEST(FpuValues, Rounding) {
    struct Case {
        unsigned mode;
        double x;
        int64_t expected;
    };
    // Mode 0 rounds halves away from zero.
    const Case cases[] = {
        {0, 2.5, 3},   {0, -2.5, -3}, {0, 1.4999, 1}, {0, -0.5, -1}, {0, 0.5, 1},
        {1, -1.5, -2}, {1, 1.5, 1},   {2, -1.5, -1},  {2, 1.5, 2},   {3, -1.9, -1},
        {3, 1.9, 1},   {1, -2.0, -2}, {2, 2.0, 2},
    };
    for (const Case& c : cases) {
        int64_t wide = 99;
        int32_t narrow = 99;
        int16_t small = 99;
        EXPECT_EQ(FpuDoubleToInt64(c.mode, c.x, &wide), 0);
        EXPECT_EQ(FpuDoubleToInt32(c.mode, c.x, &narrow), 0);
        EXPECT_EQ(FpuDoubleToInt16(c.mode, c.x, &small), 0);
        EXPECT_EQ(wide, c.expected) << c.mode << " " << c.x;
        EXPECT_EQ(narrow, c.expected) << c.mode << " " << c.x;
        EXPECT_EQ(small, c.expected) << c.mode << " " << c.x;
    }
    // A NaN or a result out of range gives the integer indefinite.
    int32_t narrow = 0;
    FpuDoubleToInt32(0, std::numeric_limits<double>::quiet_NaN(), &narrow);
    EXPECT_EQ(narrow, INT32_MIN);
    narrow = 0;
    FpuDoubleToInt32(0, -2147483648.7, &narrow);
    EXPECT_EQ(narrow, INT32_MIN);
    narrow = 0;
    FpuDoubleToInt32(0, 2147483647.4, &narrow);
    EXPECT_EQ(narrow, INT32_MAX);
    int64_t wide = 0;
    FpuDoubleToInt64(3, 9223372036854775808.0, &wide);
    EXPECT_EQ(wide, INT64_MIN);
    FpuFloatToInt64(3, -std::numeric_limits<float>::infinity(), &wide);
    EXPECT_EQ(wide, INT64_MIN);
    FpuFloatToInt32(0, 2.5f, &narrow);
    EXPECT_EQ(narrow, 3);
    // A mode above 3 writes nothing.
    narrow = 7;
    FpuDoubleToInt32(4, 1.0, &narrow);
    EXPECT_EQ(narrow, 7);
}

TEST(FpuValues, PackedBcd) {
    const Extended minus1234 = {0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0x80};
    Extended out;
    FpuDoubleToBcd(-1234.9, out.data());
    EXPECT_EQ(out, minus1234);
    double value = 0;
    FpuBcdToDouble(minus1234.data(), &value);
    EXPECT_EQ(Bits(value), Bits(-1234.0));
    FpuDoubleToBcd(999999999999999872.0, out.data());
    const Extended large = {0x72, 0x98, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0};
    EXPECT_EQ(out, large);
    // Eighteen nines are beyond 2^53: summed in doubles, so within a few
    // units of the last place (128 there).
    const Extended nines = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x80};
    FpuBcdToDouble(nines.data(), &value);
    EXPECT_NEAR(value, -1e18, 256.0);
    const Extended zero = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    FpuBcdToDouble(zero.data(), &value);
    EXPECT_EQ(Bits(value), Bits(0.0));  // an integer zero has no sign
}

}  // namespace
