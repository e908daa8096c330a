// Classifying values and converting doubles to and from the 80-bit extended
// and packed-BCD formats and to integers. The x87 registers hold host
// doubles, so these conversions are the only place where the extended
// format's exponent and explicit integer bit appear.
#include <cstring>

#include "cpu/x87/fpu.h"

namespace {

constexpr uint64_t kSign = 1ull << 63;
constexpr uint64_t kFraction = (1ull << 52) - 1;
constexpr uint64_t kQuietBit = 1ull << 51;
constexpr uint64_t kIntegerBit = 1ull << 63;
constexpr unsigned kDoubleExponentAllOnes = 0x7FF;
constexpr unsigned kExtendedExponentAllOnes = 0x7FFF;
// The difference of the two biases, 16383 - 1023.
constexpr unsigned kRebias = 0x3C00;

unsigned DoubleExponent(uint64_t bits) {
    return static_cast<unsigned>(bits >> 52) & kDoubleExponentAllOnes;
}

}  // namespace

namespace {

// The rules of both widths: exponent field all zeros or all ones, the top
// fraction bit telling quiet from signalling NaNs.
FpuClass Classify(bool negative, bool exponentZero, bool exponentOnes, bool fraction, bool quiet) {
    FpuClass kind;
    if (exponentZero) {
        kind = fraction ? kFpuClassDenormal : kFpuClassZero;
    } else if (exponentOnes) {
        kind = !fraction ? kFpuClassInfinity : quiet ? kFpuClassQuietNan : kFpuClassSignallingNan;
    } else {
        kind = kFpuClassNormal;
    }
    return negative ? static_cast<FpuClass>(kind + kFpuClassNegative) : kind;
}

}  // namespace

FpuClass FpuClassifyFloat(uint32_t bits) {
    unsigned exponent = bits >> 23 & 0xFF;
    return Classify(bits >> 31, exponent == 0, exponent == 0xFF, bits & 0x7FFFFF, bits & 0x400000);
}

FpuClass FpuClassifyDouble(uint64_t bits) {
    unsigned exponent = DoubleExponent(bits);
    return Classify(bits & kSign, exponent == 0, exponent == kDoubleExponentAllOnes,
                    bits & kFraction, bits & kQuietBit);
}

uint8_t FpuTagForDouble(uint64_t bits) {
    switch (FpuClassifyDouble(bits) & ~kFpuClassNegative) {
        case kFpuClassNormal:
            return kFpuTagValid;
        case kFpuClassZero:
            return kFpuTagZero;
        default:
            return kFpuTagSpecial;
    }
}

uint8_t FpuDoubleToExtended(uint64_t bits, uint8_t out[10]) {
    unsigned exponent = DoubleExponent(bits);
    uint64_t fraction = bits & kFraction;
    uint64_t significand;
    unsigned extended;
    if (exponent == kDoubleExponentAllOnes) {
        extended = kExtendedExponentAllOnes;
        significand = kIntegerBit | fraction << 11;
    } else if (exponent) {
        extended = exponent + kRebias;
        significand = kIntegerBit | fraction << 11;
    } else if (fraction) {
        // A denormal: normalised, its top bit becoming the integer bit.
        unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(fraction));
        extended = kRebias - 51 + top;
        significand = fraction << (63 - top);
    } else {
        extended = 0;
        significand = 0;
    }
    auto word = static_cast<uint16_t>(extended | (bits & kSign ? 0x8000 : 0));
    std::memcpy(out, &significand, 8);
    std::memcpy(out + 8, &word, 2);
    return 0;
}

uint8_t FpuExtendedToDouble(const uint8_t in[10], uint64_t* out) {
    uint64_t significand;
    uint16_t word;
    std::memcpy(&significand, in, 8);
    std::memcpy(&word, in + 8, 2);
    uint64_t sign = word & 0x8000 ? kSign : 0;
    int exponent = word & kExtendedExponentAllOnes;
    constexpr uint64_t kPositiveInfinity = uint64_t{kDoubleExponentAllOnes} << 52;
    if (exponent == 0) {
        *out = sign;  // zeros and (pseudo-)denormals: a zero of the same sign
        return kFpuForced;
    }
    if (!(significand & kIntegerBit)) {
        *out = kPositiveInfinity;
        return kFpuForced;
    }
    uint64_t fraction = (significand & ~kIntegerBit) >> 11;
    if (exponent == kExtendedExponentAllOnes) {
        // Infinities and NaNs keep their sign and top fraction bits, so that
        // any 8-byte pattern (an MMX value) survives a save and restore; a
        // NaN whose kept bits are all zero stays a NaN.
        if (!fraction && (significand & ~kIntegerBit))
            fraction = kQuietBit;
        *out = sign | kPositiveInfinity | fraction;
        return kFpuForced;
    }
    int biased = exponent - static_cast<int>(kRebias);
    if (biased < -51) {
        *out = 0;
        return kFpuForced;
    }
    if (biased >= static_cast<int>(kDoubleExponentAllOnes)) {
        *out = sign | kPositiveInfinity;
        return kFpuForced;
    }
    if (biased <= 0) {
        fraction = (fraction | 1ull << 52) >> (1 - biased);
        biased = 0;
    }
    *out = sign | static_cast<uint64_t>(biased) << 52 | fraction;
    return 0;
}

uint8_t FpuDoubleToBcd(double x, uint8_t out[10]) {
    uint64_t bits;
    std::memcpy(&bits, &x, 8);
    double magnitude = x < 0 ? -x : x;
    // The callers pass magnitudes below 10^18; the test keeps the conversion defined.
    uint64_t n = magnitude < 18446744073709551616.0 ? static_cast<uint64_t>(magnitude) : 0;
    for (int k = 0; k < 9; ++k) {
        auto pair = static_cast<unsigned>(n % 100);
        out[k] = static_cast<uint8_t>((pair / 10) << 4 | pair % 10);
        n /= 100;
    }
    out[9] = bits & kSign ? 0x80 : 0;
    return 0;
}

uint8_t FpuBcdToDouble(const uint8_t in[10], double* out) {
    auto pair = [&](int k) { return (in[k] >> 4) * 10 + (in[k] & 0x0F); };
    bool negative = in[9] & 0x80;
    if (in[8] == 0 && (in[7] & 0xC0) == 0) {
        // Below 2^53: exact as an integer.
        int64_t n = 0;
        for (int k = 8; k >= 0; --k)
            n = n * 100 + pair(k);
        *out = static_cast<double>(negative ? -n : n);
        return 0;
    }
    double sum = 0;
    for (int k = 8; k >= 0; --k)
        sum = sum * 100 + pair(k);
    *out = negative ? -0.0 - sum : sum;
    return 0;
}
