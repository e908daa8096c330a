// sin, cos, tan and atan2, computed here so that every build gives the same
// bits. The argument is reduced to r in [-pi/4, pi/4] as a double-double, by
// three parts of pi/2 for moderate arguments and by an exact multiplication
// with the bits of 2/pi for huge ones; Taylor series finish the job.
#include <cmath>
#include <cstdint>

#include "native/crt.h"
#include "native/crt/double_double.h"
#include "native/maths.h"

namespace {

using namespace crt_math;

#include "native/crt/generated/maths_constants.inc"

// Below this the Taylor series' second term is under half an ulp.
constexpr double kTiny = 0x1p-27;
// Where three parts of pi/2 stop being enough.
constexpr double kModerate = 0x1p20;
// A remainder this small lost too many bits to cancellation.
constexpr double kCancelled = 0x1p-30;

// Taylor coefficients: sin's from -1/3! to -1/19!, cos's from 1/4! to 1/20!,
// atan's from -1/3 to 1/21.
constexpr double kSineSeries[] = {-1.0 / 6.0,
                                  1.0 / 120.0,
                                  -1.0 / 5040.0,
                                  1.0 / 362880.0,
                                  -1.0 / 39916800.0,
                                  1.0 / 6227020800.0,
                                  -1.0 / 1307674368000.0,
                                  1.0 / 355687428096000.0,
                                  -1.0 / 121645100408832000.0};
constexpr double kCosineSeries[] = {1.0 / 24.0,
                                    -1.0 / 720.0,
                                    1.0 / 40320.0,
                                    -1.0 / 3628800.0,
                                    1.0 / 479001600.0,
                                    -1.0 / 87178291200.0,
                                    1.0 / 20922789888000.0,
                                    -1.0 / 6402373705728000.0,
                                    1.0 / 2432902008176640000.0};
constexpr double kArcTangentSeries[] = {-1.0 / 3.0,  1.0 / 5.0,  -1.0 / 7.0,  1.0 / 9.0,
                                        -1.0 / 11.0, 1.0 / 13.0, -1.0 / 15.0, 1.0 / 17.0,
                                        -1.0 / 19.0, 1.0 / 21.0};

struct Reduced {
    DoubleDouble r;
    unsigned quadrant;
};

// The 128-bit product of two 64-bit words, from 32-bit halves (the 32-bit
// build has no wider integer).
void MultiplyWords(uint64_t a, uint64_t b, uint64_t* high, uint64_t* low) {
    const uint64_t a0 = a & 0xFFFFFFFF, a1 = a >> 32;
    const uint64_t b0 = b & 0xFFFFFFFF, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFF) + (p10 & 0xFFFFFFFF);
    *low = (middle << 32) | (p00 & 0xFFFFFFFF);
    *high = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
}

// An integer below 2^53, through 32-bit conversions: the 32-bit build would
// convert a 64-bit one on the x87 unit.
double Whole(uint64_t value) {
    return static_cast<double>(static_cast<int32_t>(value >> 31)) * 0x1p31 +
           static_cast<double>(static_cast<int32_t>(value & 0x7FFFFFFF));
}

// 64 bits of 2/pi from bit `position` on (bit 1 is the first after the
// point); the bits before the point are zeros.
uint64_t TwoOverPiBits(int position) {
    if (position <= -63)
        return 0;
    if (position <= 0)
        return kTwoOverPi[0] >> (1 - position);
    const int index = (position - 1) / 64;
    const int offset = (position - 1) % 64;
    if (offset == 0)
        return kTwoOverPi[index];
    return (kTwoOverPi[index] << offset) | (kTwoOverPi[index + 1] >> (64 - offset));
}

// x = m 2^e with m an integer: the bits of 2/pi worth 4 or more after the
// product are whole turns and dropped, 192 from there on give the quadrant
// and a fraction accurate far beyond the closest any double comes to a
// multiple of pi/2.
Reduced ReduceExactly(double magnitude) {
    const uint64_t bits = Bits(magnitude);
    const uint64_t m = (bits & 0x000FFFFFFFFFFFFFull) | 0x0010000000000000ull;
    const int e = static_cast<int>(bits >> 52) - 1075;
    const int first = e - 1;
    const uint64_t window[3] = {TwoOverPiBits(first), TwoOverPiBits(first + 64),
                                TwoOverPiBits(first + 128)};
    // product[0] is the top word; the point sits 190 bits from the bottom.
    uint64_t product[4] = {};
    for (int word = 2; word >= 0; --word) {
        uint64_t high = 0, low = 0;
        MultiplyWords(m, window[word], &high, &low);
        product[word + 1] += low;
        product[word] = high + (product[word + 1] < low);
    }
    unsigned quadrant = static_cast<unsigned>(product[1] >> 62) & 3;
    // The fraction, 190 bits, moved up to fill 192.
    uint64_t fraction[3] = {(product[1] << 2) | (product[2] >> 62),
                            (product[2] << 2) | (product[3] >> 62), product[3] << 2};
    bool negative = false;
    if (fraction[0] >> 63) {
        // Past one half: measured back from the next quadrant.
        ++quadrant;
        negative = true;
        fraction[2] = ~fraction[2] + 1;
        fraction[1] = ~fraction[1] + (fraction[2] == 0);
        fraction[0] = ~fraction[0] + (fraction[2] == 0 && fraction[1] == 0);
    }
    // No double comes within 2^-64 of a multiple of pi/2 (the closest is
    // 2^-61 away), so one word at most is zero.
    int exponent = -192;
    if (fraction[0] == 0) {
        fraction[0] = fraction[1];
        fraction[1] = fraction[2];
        fraction[2] = 0;
        exponent -= 64;
    }
    const int shift = __builtin_clzll(fraction[0]);
    if (shift != 0) {
        fraction[0] = (fraction[0] << shift) | (fraction[1] >> (64 - shift));
        fraction[1] = (fraction[1] << shift) | (fraction[2] >> (64 - shift));
        exponent -= shift;
    }
    const double high = CrtLdexp(Whole(fraction[0] >> 11), exponent + 139);
    const uint64_t rest = ((fraction[0] & 0x7FF) << 42) | (fraction[1] >> 22);
    const double low = CrtLdexp(Whole(rest), exponent + 86);
    DoubleDouble r = Multiply(FastTwoSum(high, low), kHalfPi);
    if (negative)
        r = Negate(r);
    return {r, quadrant & 3};
}

// x - k pi/2, the first two parts' products exact.
Reduced ReduceModerate(double magnitude) {
    const auto k = static_cast<int32_t>(magnitude * kTwoOverPiDouble + 0.5);
    const double head = magnitude - k * kHalfPi1;
    const DoubleDouble difference = TwoSum(head, -(k * kHalfPi2));
    const DoubleDouble r = FastTwoSum(difference.hi, difference.lo - k * kHalfPi3);
    if (std::fabs(r.hi) < kCancelled)
        return ReduceExactly(magnitude);
    return {r, static_cast<unsigned>(k) & 3};
}

Reduced Reduce(double magnitude) {
    if (magnitude <= kHalfPi.hi / 2)
        return {{magnitude, 0.0}, 0};
    if (magnitude < kModerate)
        return ReduceModerate(magnitude);
    return ReduceExactly(magnitude);
}

// sin r for |r| <= pi/4 (a little beyond is fine), as a double-double: r
// plus the series' tail, and the low part's share r.lo cos r.
DoubleDouble SineKernel(DoubleDouble r) {
    const double z = r.hi * r.hi;
    const double tail = r.hi * z * Horner(kSineSeries, z) + r.lo * (1.0 - 0.5 * z);
    return FastTwoSum(r.hi, tail);
}

// cos r likewise, with 1 - r^2/2 kept exact, less r.lo sin r.
DoubleDouble CosineKernel(DoubleDouble r) {
    const DoubleDouble square = TwoProduct(r.hi, r.hi);
    const double half = 0.5 * square.hi;
    const double head = 1.0 - half;
    const double headError = (1.0 - head) - half;
    const double z = square.hi;
    const double tail =
        z * z * Horner(kCosineSeries, z) + (headError - 0.5 * square.lo - r.hi * r.lo);
    return FastTwoSum(head, tail);
}

enum class Trig { Sine, Cosine, Tangent };

double Trigonometric(double x, Trig function) {
    if (std::isnan(x))
        return x + x;
    if (std::isinf(x))
        return DefaultNan();
    const double magnitude = std::fabs(x);
    if (magnitude < kTiny)
        return function == Trig::Cosine ? 1.0 : x;
    const Reduced reduced = Reduce(magnitude);
    const unsigned q = reduced.quadrant;
    double result;
    if (function == Trig::Tangent) {
        const DoubleDouble sine = SineKernel(reduced.r);
        const DoubleDouble cosine = CosineKernel(reduced.r);
        result = (q & 1) ? -Divide(cosine, sine).hi : Divide(sine, cosine).hi;
    } else {
        // sin and cos are a quadrant apart.
        const unsigned turn = function == Trig::Cosine ? q + 1 : q;
        const DoubleDouble value = (turn & 1) ? CosineKernel(reduced.r) : SineKernel(reduced.r);
        result = (turn & 2) ? -value.hi : value.hi;
    }
    // sin and tan are odd, cos even.
    return std::signbit(x) && function != Trig::Cosine ? -result : result;
}

// atan t for 0 <= t <= 1 given as a double-double: atan(j/4) for the nearest
// j, plus atan u of u = (t - j/4) / (1 + t j/4), |u| <= 1/8, by its series.
DoubleDouble ArcTangentUnit(DoubleDouble t) {
    const int j = static_cast<int>(t.hi * 4.0 + 0.5);
    const double c = j * 0.25;
    // t.hi - c is exact: the two are within a factor of two.
    const DoubleDouble numerator = FastTwoSum(t.hi - c, t.lo);
    const DoubleDouble denominator = Add(Multiply(t, c), 1.0);
    const DoubleDouble u = j == 0 ? t : Divide(numerator, denominator);
    const double z = u.hi * u.hi;
    const double tail = u.hi * z * Horner(kArcTangentSeries, z) + u.lo;
    return Add(kArcTangentQuarters[j], FastTwoSum(u.hi, tail));
}

}  // namespace

double CrtSin(double x) {
    return Trigonometric(x, Trig::Sine);
}

double CrtCos(double x) {
    return Trigonometric(x, Trig::Cosine);
}

double CrtTan(double x) {
    return Trigonometric(x, Trig::Tangent);
}

double CrtAtan2(double y, double x) {
    if (std::isnan(x) || std::isnan(y))
        return x + y;
    const double a = std::fabs(y);
    const double b = std::fabs(x);
    const bool leftward = std::signbit(x);
    DoubleDouble angle;
    if (a == 0.0 || std::isinf(b)) {
        // On the x axis, or pi/4 from it when both are infinite.
        const DoubleDouble base = std::isinf(a) ? kArcTangentQuarters[4] : DoubleDouble{0.0, 0.0};
        angle = leftward ? Add(kPi, Negate(base)) : base;
    } else if (b == 0.0 || std::isinf(a)) {
        angle = kHalfPi;
    } else {
        const bool steep = a > b;
        const double top = steep ? b : a;
        const double bottom = steep ? a : b;
        int scale = 0;
        CrtFrexp(bottom, &scale);
        const double topScaled = CrtLdexp(top, -scale);
        if (topScaled < 0x1p-60) {
            // atan t is t to well within half an ulp.
            angle = {top / bottom, 0.0};
        } else {
            const double bottomScaled = CrtLdexp(bottom, -scale);
            angle = ArcTangentUnit(Divide({topScaled, 0.0}, {bottomScaled, 0.0}));
        }
        if (steep)
            angle = Add(kHalfPi, Negate(angle));
        if (leftward)
            angle = Add(kPi, Negate(angle));
    }
    return std::signbit(y) ? -angle.hi : angle.hi;
}
