// Unevaluated sums of two doubles, for the maths routines that need more
// than a double's precision on the way to a result rounded once, and the
// series they share. Plain double
// operations only: the error terms are exact under round-to-nearest without
// fused multiply-adds or excess precision, which the library's flags ensure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace crt_math {

struct DoubleDouble {
    double hi;
    double lo;
};

inline uint64_t Bits(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

inline double FromBits(uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// The invalid operation's result on x86: the negative quiet NaN.
inline double DefaultNan() {
    return FromBits(0xFFF8000000000000ull);
}

// |a| >= |b| (or a zero).
inline DoubleDouble FastTwoSum(double a, double b) {
    const double sum = a + b;
    return {sum, b - (sum - a)};
}

inline DoubleDouble TwoSum(double a, double b) {
    const double sum = a + b;
    const double bPart = sum - a;
    const double aPart = sum - bPart;
    return {sum, (a - aPart) + (b - bPart)};
}

// Halves of at most 26 bits each; |a| below 2^995 so the scaling cannot
// overflow.
inline DoubleDouble Split(double a) {
    constexpr double kSplitter = 134217729.0;  // 2^27 + 1
    const double scaled = kSplitter * a;
    const double high = scaled - (scaled - a);
    return {high, a - high};
}

// a * b exactly, unless the product leaves the normal range.
inline DoubleDouble TwoProduct(double a, double b) {
    const double product = a * b;
    const DoubleDouble x = Split(a);
    const DoubleDouble y = Split(b);
    const double error = ((x.hi * y.hi - product) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo;
    return {product, error};
}

inline DoubleDouble Add(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble sum = TwoSum(a.hi, b.hi);
    return FastTwoSum(sum.hi, sum.lo + (a.lo + b.lo));
}

inline DoubleDouble Add(DoubleDouble a, double b) {
    const DoubleDouble sum = TwoSum(a.hi, b);
    return FastTwoSum(sum.hi, sum.lo + a.lo);
}

inline DoubleDouble Multiply(DoubleDouble a, DoubleDouble b) {
    const DoubleDouble product = TwoProduct(a.hi, b.hi);
    return FastTwoSum(product.hi, product.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline DoubleDouble Multiply(DoubleDouble a, double b) {
    const DoubleDouble product = TwoProduct(a.hi, b);
    return FastTwoSum(product.hi, product.lo + a.lo * b);
}

inline DoubleDouble Divide(DoubleDouble a, DoubleDouble b) {
    const double quotient = a.hi / b.hi;
    const DoubleDouble back = Multiply(b, quotient);
    const double remainder = ((a.hi - back.hi) - back.lo) + a.lo;
    return FastTwoSum(quotient, remainder / b.hi);
}

inline DoubleDouble Negate(DoubleDouble a) {
    return {-a.hi, -a.lo};
}

// A polynomial in z, its coefficients from the constant term up.
template <size_t N>
double Horner(const double (&coefficients)[N], double z) {
    double sum = coefficients[N - 1];
    for (size_t i = N - 1; i-- > 0;)
        sum = coefficients[i] + z * sum;
    return sum;
}

}  // namespace crt_math
