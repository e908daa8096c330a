#include <cmath>
#include <cstdint>

#include "native/crt.h"

double CrtAtan2(double y, double x) { return std::atan2(y, x); }

// The exact remainder of the truncated quotient: the inputs come from guest
// code, so the quotient is never squeezed through an integer.
double CrtFmod(double a, double b) { return b == 0.0 ? 0.0 : std::fmod(a, b); }

double CrtModf(double x, double* integer) { return std::modf(x, integer); }
float CrtModff(float x, float* integer) { return std::modf(x, integer); }
double CrtFrexp(double x, int* exponent) { return std::frexp(x, exponent); }
double CrtLdexp(double x, int exponent) { return std::ldexp(x, exponent); }
double CrtHypot(double x, double y) { return std::hypot(x, y); }
double CrtSinh(double x) { return std::sinh(x); }
double CrtCosh(double x) { return std::cosh(x); }
double CrtTanh(double x) { return std::tanh(x); }
float CrtSinf(float x) { return std::sin(x); }
float CrtSinhf(float x) { return std::sinh(x); }
float CrtCosf(float x) { return std::cos(x); }
float CrtCoshf(float x) { return std::cosh(x); }
float CrtTanf(float x) { return std::tan(x); }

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
