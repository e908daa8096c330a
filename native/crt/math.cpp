// The maths the processor's floating-point units and the C-runtime handlers
// use: the exact operations and the exponential family, computed here in
// plain double arithmetic so that every build (Linux, and both Windows
// programs, whose ntdll lacks them) gives the same bits. The trigonometric
// functions are in trig.cpp, the logarithm and the power in logarithm.cpp.
#include <cmath>
#include <cstdint>
#include <limits>

#include "native/crt.h"
#include "native/crt/double_double.h"
#include "native/maths.h"

namespace {

using crt_math::Bits;
using crt_math::FromBits;

constexpr uint64_t kSignBit = 0x8000000000000000ull;
constexpr uint64_t kFractionBits = 0x000FFFFFFFFFFFFFull;
constexpr uint64_t kImplicitBit = 0x0010000000000000ull;
constexpr int kExponentBias = 1023;

int BiasedExponent(uint64_t bits) {
    return static_cast<int>((bits >> 52) & 0x7FF);
}

// The significand as an integer with its implicit bit, and the exponent that
// goes with it; denormals are shifted up to full width.
uint64_t Significand(uint64_t magnitude, int* exponent) {
    int e = BiasedExponent(magnitude);
    uint64_t m = magnitude & kFractionBits;
    if (e == 0) {
        e = 1;
        while ((m & kImplicitBit) == 0) {
            m <<= 1;
            --e;
        }
    } else {
        m |= kImplicitBit;
    }
    *exponent = e;
    return m;
}

double Exp(double x) {
    if (std::isnan(x)) {
        return x;
    }
    if (x > 709.782712893384) {
        return HUGE_VAL;
    }
    if (x < -745.1332191019412) {
        return 0.0;
    }
    // x = k ln 2 + r with |r| <= ln 2 / 2; the high part of ln 2 has enough
    // trailing zero bits that k times it is exact.
    constexpr double kLn2High = 6.93147180369123816490e-01;
    constexpr double kLn2Low = 1.90821492927058770002e-10;
    constexpr double kLog2E = 1.44269504088896338700e+00;
    const double k = static_cast<double>(static_cast<int>(x * kLog2E + (x < 0 ? -0.5 : 0.5)));
    const double r = (x - k * kLn2High) - k * kLn2Low;
    // Taylor terms to r^14/14!, below half an ulp of the result.
    double sum = 1.0;
    for (int n = 14; n >= 1; --n) {
        sum = 1.0 + sum * r / n;
    }
    return CrtLdexp(sum, static_cast<int>(k));
}

// sinh by its series, for |x| < 1 where the difference of exponentials loses
// bits.
double SinhSeries(double x) {
    const double square = x * x;
    double sum = 1.0;
    for (int n = 21; n >= 3; n -= 2) {
        sum = 1.0 + sum * square / (n * (n - 1));
    }
    return x * sum;
}

// e^|x| / 2 without overflowing where the half is still finite.
double HalfExp(double magnitude) {
    if (magnitude < 709.0) {
        return 0.5 * Exp(magnitude);
    }
    const double root = Exp(0.5 * magnitude);
    return 0.5 * root * root;
}

}  // namespace

// The exact remainder of the truncated quotient, by long division of the
// significands: the inputs come from guest code, so the quotient is never
// squeezed through an integer.
double CrtFmod(double a, double b) {
    if (b == 0.0) {
        return 0.0;
    }
    if (std::isnan(a) || std::isnan(b) || std::isinf(a)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const uint64_t sign = Bits(a) & kSignBit;
    const uint64_t magnitudeA = Bits(a) & ~kSignBit;
    const uint64_t magnitudeB = Bits(b) & ~kSignBit;
    if (magnitudeA < magnitudeB) {
        return a;
    }
    int exponentA;
    int exponentB;
    uint64_t remainder = Significand(magnitudeA, &exponentA);
    const uint64_t divisor = Significand(magnitudeB, &exponentB);
    for (; exponentA > exponentB; --exponentA) {
        if (remainder >= divisor) {
            remainder -= divisor;
        }
        remainder <<= 1;
    }
    if (remainder >= divisor) {
        remainder -= divisor;
    }
    if (remainder == 0) {
        return FromBits(sign);
    }
    while ((remainder & kImplicitBit) == 0) {
        remainder <<= 1;
        --exponentB;
    }
    if (exponentB <= 0) {
        // Exact: a remainder below b's scale never has bits under the
        // smallest denormal's.
        return FromBits(sign | (remainder >> (1 - exponentB)));
    }
    return FromBits(sign | (static_cast<uint64_t>(exponentB) << 52) | (remainder & kFractionBits));
}

double CrtModf(double x, double* integer) {
    const uint64_t bits = Bits(x);
    const int exponent = BiasedExponent(bits) - kExponentBias;
    if (exponent >= 52) {
        *integer = x;
        return std::isnan(x) ? x : FromBits(bits & kSignBit);
    }
    if (exponent < 0) {
        *integer = FromBits(bits & kSignBit);
        return x;
    }
    *integer = FromBits(bits & ~(kFractionBits >> exponent));
    return x == *integer ? FromBits(bits & kSignBit) : x - *integer;
}

float CrtModff(float x, float* integer) {
    double whole = 0;
    const double fraction = CrtModf(x, &whole);
    *integer = static_cast<float>(whole);
    return static_cast<float>(fraction);
}

double CrtFrexp(double x, int* exponent) {
    const uint64_t bits = Bits(x);
    int e = BiasedExponent(bits);
    if (x == 0.0 || e == 0x7FF) {
        *exponent = 0;
        return x;
    }
    if (e == 0) {
        const double scaled = CrtFrexp(x * 0x1p64, exponent);
        *exponent -= 64;
        return scaled;
    }
    *exponent = e - (kExponentBias - 1);
    return FromBits((bits & ~(0x7FFull << 52)) | (static_cast<uint64_t>(kExponentBias - 1) << 52));
}

// In steps, so that a denormal result is rounded once, by the last multiply.
double CrtLdexp(double x, int exponent) {
    double y = x;
    for (int step = 0; step < 2 && exponent > 1023; ++step) {
        y *= 0x1p1023;
        exponent -= 1023;
    }
    for (int step = 0; step < 2 && exponent < -1022; ++step) {
        y *= 0x1p-1022 * 0x1p53;
        exponent += 1022 - 53;
    }
    exponent = exponent > 1023 ? 1023 : exponent < -1022 ? -1022 : exponent;
    return y * FromBits(static_cast<uint64_t>(kExponentBias + exponent) << 52);
}

double CrtHypot(double x, double y) {
    if (std::isinf(x) || std::isinf(y)) {
        return HUGE_VAL;
    }
    if (std::isnan(x) || std::isnan(y)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double big = std::fabs(x);
    double small = std::fabs(y);
    if (big < small) {
        const double swap = big;
        big = small;
        small = swap;
    }
    if (small == 0.0) {
        return big;
    }
    int scale = 0;
    CrtFrexp(big, &scale);
    big = CrtLdexp(big, -scale);
    small = CrtLdexp(small, -scale);
    return CrtLdexp(std::sqrt(big * big + small * small), scale);
}

double CrtSinh(double x) {
    const double magnitude = std::fabs(x);
    if (!(magnitude >= 1.0)) {
        return std::isnan(x) ? x : SinhSeries(x);
    }
    const double result =
        magnitude > 22.0 ? HalfExp(magnitude) : 0.5 * (Exp(magnitude) - 1.0 / Exp(magnitude));
    return std::signbit(x) ? -result : result;
}

double CrtCosh(double x) {
    const double magnitude = std::fabs(x);
    if (std::isnan(x)) {
        return x;
    }
    if (magnitude > 22.0) {
        return HalfExp(magnitude);
    }
    const double e = Exp(magnitude);
    return 0.5 * (e + 1.0 / e);
}

double CrtTanh(double x) {
    const double magnitude = std::fabs(x);
    if (std::isnan(x)) {
        return x;
    }
    double result;
    if (magnitude < 1.0) {
        result = SinhSeries(magnitude) / CrtCosh(magnitude);
    } else if (magnitude > 22.0) {
        result = 1.0;
    } else {
        const double e = Exp(2.0 * magnitude);
        result = 1.0 - 2.0 / (e + 1.0);
    }
    return std::signbit(x) ? -result : result;
}

float CrtSinf(float x) {
    return static_cast<float>(CrtSin(x));
}
float CrtSinhf(float x) {
    return static_cast<float>(CrtSinh(x));
}
float CrtCosf(float x) {
    return static_cast<float>(CrtCos(x));
}
float CrtCoshf(float x) {
    return static_cast<float>(CrtCosh(x));
}
float CrtTanf(float x) {
    return static_cast<float>(CrtTan(x));
}

// Guest values reach this: the two quotients the host cannot form give 0 and
// the wrapped INT32_MIN instead of trapping.
int32_t CrtDiv(int32_t a, int32_t b) {
    if (b == 0) {
        return 0;
    }
    if (a == INT32_MIN && b == -1) {
        return INT32_MIN;
    }
    return a / b;
}
