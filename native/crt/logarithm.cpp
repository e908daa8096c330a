// log and pow, computed here so that every build gives the same bits. The
// logarithm is carried as a double-double, k ln 2 + 2 atanh s with
// s = (m - 1) / (m + 1) for the significand m in [sqrt(1/2), sqrt(2)], and
// pow is the exponential of y log |x| taken from that, so its error stays
// within an ulp up to the ends of the double range.
#include <cmath>
#include <cstdint>

#include "native/crt.h"
#include "native/crt/double_double.h"
#include "native/maths.h"

namespace {

using namespace crt_math;

#include "native/crt/generated/maths_constants.inc"

constexpr double kSqrtTwo = 1.4142135623730951;
constexpr double kLog2E = 1.4426950408889634;

// 1/(2n + 1) for n = 3 to 12: the atanh series beyond its first terms.
constexpr double kArcTanhSeries[] = {1.0 / 7.0,  1.0 / 9.0,  1.0 / 11.0, 1.0 / 13.0, 1.0 / 15.0,
                                     1.0 / 17.0, 1.0 / 19.0, 1.0 / 21.0, 1.0 / 23.0, 1.0 / 25.0};
// 1/n! for n = 3 to 14.
constexpr double kExpSeries[] = {1.0 / 6.0,         1.0 / 24.0,         1.0 / 120.0,
                                 1.0 / 720.0,       1.0 / 5040.0,       1.0 / 40320.0,
                                 1.0 / 362880.0,    1.0 / 3628800.0,    1.0 / 39916800.0,
                                 1.0 / 479001600.0, 1.0 / 6227020800.0, 1.0 / 87178291200.0};

// log x for a finite x > 0, to about 2^-100 relative.
DoubleDouble Logarithm(double x) {
    int k = 0;
    double m = CrtFrexp(x, &k);  // exact, denormals included
    m *= 2.0;
    --k;
    if (m > kSqrtTwo) {
        m *= 0.5;
        ++k;
    }
    // 2 atanh s = 2s (1 + z/3 + z^2/5 + ...), z = s^2 <= 0.03: the first two
    // terms in double-double, the rest in double.
    const double f = m - 1.0;  // exact
    const DoubleDouble s = Divide({f, 0.0}, TwoSum(m, 1.0));
    const DoubleDouble z = Multiply(s, s);
    const DoubleDouble fifth = Add(kFifth, z.hi * Horner(kArcTanhSeries, z.hi));
    const DoubleDouble third = Add(kThird, Multiply(z, fifth));
    const DoubleDouble series = Add(Multiply(z, third), 1.0);
    const DoubleDouble atanh = Multiply(series, DoubleDouble{2.0 * s.hi, 2.0 * s.lo});
    return Add(Multiply(kLn2, static_cast<double>(k)), atanh);
}

// e^t for a double-double t, |t.hi| at most 746: 2^k e^r, |r| <= ln 2 / 2,
// with 1 + r + r^2/2 kept in double-double and the series' tail to r^14.
double Exponential(DoubleDouble t) {
    const double k =
        static_cast<double>(static_cast<int32_t>(t.hi * kLog2E + (t.hi < 0.0 ? -0.5 : 0.5)));
    const DoubleDouble shift = Multiply(kLn2, -k);
    const DoubleDouble r = Add(t, shift);
    const DoubleDouble square = TwoProduct(r.hi, r.hi);
    const double half = 0.5 * square.hi;
    const DoubleDouble one = TwoSum(1.0, r.hi);
    const DoubleDouble head = TwoSum(one.hi, half);
    const double tail = one.lo + head.lo + r.lo + r.lo * r.hi + 0.5 * square.lo + r.lo * half +
                        r.hi * square.hi * Horner(kExpSeries, r.hi);
    return CrtLdexp(head.hi + tail, static_cast<int>(k));
}

// An integer's parity, for y finite and not zero: 0 not an integer, 1 odd,
// 2 even.
int Parity(double y) {
    const uint64_t bits = Bits(y);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased < 1023)
        return 0;
    if (biased >= 1075)
        return 2;
    const int point = 1075 - biased;
    const uint64_t significand = (bits & 0x000FFFFFFFFFFFFFull) | 0x0010000000000000ull;
    if (significand & ((1ull << point) - 1))
        return 0;
    return (significand >> point) & 1 ? 1 : 2;
}

}  // namespace

double CrtLog(double x) {
    if (std::isnan(x))
        return x + x;
    if (x == 0.0)
        return -HUGE_VAL;
    if (x < 0.0)
        return DefaultNan();
    if (std::isinf(x))
        return x;
    return Logarithm(x).hi;
}

// The special cases in the order of the C standard's annex F.
double CrtPow(double x, double y) {
    if (y == 0.0 || x == 1.0)
        return 1.0;
    if (std::isnan(x) || std::isnan(y))
        return x + y;
    const double magnitude = std::fabs(x);
    if (std::isinf(y)) {
        if (magnitude == 1.0)
            return 1.0;
        return (magnitude < 1.0) == (y < 0.0) ? HUGE_VAL : 0.0;
    }
    const int parity = Parity(y);
    const bool negate = std::signbit(x) && parity == 1;
    double result;
    if (magnitude == 0.0) {
        result = y < 0.0 ? HUGE_VAL : 0.0;
    } else if (std::isinf(x)) {
        result = y < 0.0 ? 0.0 : HUGE_VAL;
    } else if (x < 0.0 && parity == 0) {
        return DefaultNan();
    } else if (magnitude == 1.0) {
        result = 1.0;
    } else {
        const DoubleDouble logarithm = Logarithm(magnitude);
        const double estimate = y * logarithm.hi;
        if (estimate > 746.0) {
            result = HUGE_VAL;
        } else if (estimate < -746.0) {
            result = 0.0;
        } else {
            // |y| is below 2^63 here, since |log x| is at least 2^-53.
            result = Exponential(Multiply(logarithm, y));
        }
    }
    return negate ? -result : result;
}
