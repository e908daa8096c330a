// Classifying doubles and converting them to and from the 80-bit extended
// format. The x87 registers hold host doubles, so these conversions are the
// only place where the extended format's exponent and explicit integer bit
// appear.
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

FpuClass FpuClassifyDouble(uint64_t bits) {
    unsigned exponent = DoubleExponent(bits);
    uint64_t fraction = bits & kFraction;
    FpuClass kind;
    if (exponent == 0) {
        kind = fraction ? kFpuClassDenormal : kFpuClassZero;
    } else if (exponent == kDoubleExponentAllOnes) {
        kind = !fraction                ? kFpuClassInfinity
               : (fraction & kQuietBit) ? kFpuClassQuietNan
                                        : kFpuClassSignallingNan;
    } else {
        kind = kFpuClassNormal;
    }
    return bits & kSign ? static_cast<FpuClass>(kind + kFpuClassNegative) : kind;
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
    int biased = exponent - static_cast<int>(kRebias);
    if (biased < -51) {
        *out = 0;
        return kFpuForced;
    }
    if (biased >= static_cast<int>(kDoubleExponentAllOnes)) {
        *out = kPositiveInfinity;
        return kFpuForced;
    }
    uint64_t fraction = (significand & ~kIntegerBit) >> 11;
    if (biased <= 0) {
        fraction = (fraction | 1ull << 52) >> (1 - biased);
        biased = 0;
    }
    *out = sign | static_cast<uint64_t>(biased) << 52 | fraction;
    return 0;
}
