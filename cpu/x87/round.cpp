// The rounding routines shared by the x87 integer stores and the SIMD
// conversions. Every step is exact in doubles: the integer part comes from
// trunc, the fraction from one subtraction, and the range is tested on the
// rounded double before any host conversion.
#include <cmath>
#include <limits>

#include "cpu/x87/fpu.h"

namespace {

// The rounded value as a double; false for a mode above 3.
bool RoundByMode(uint8_t mode, double x, double* rounded) {
    double whole = std::trunc(x);
    double fraction = x - whole;
    switch (mode) {
        case 0:
            // Halves go away from zero, as the rounding field's stated rule has it.
            if (fraction >= 0.5)
                whole += 1;
            else if (fraction <= -0.5)
                whole -= 1;
            break;
        case 1:
            if (fraction < 0)
                whole -= 1;
            break;
        case 2:
            if (fraction > 0)
                whole += 1;
            break;
        case 3:
            break;
        default:
            return false;
    }
    *rounded = whole;
    return true;
}

template <typename Int>
uint8_t RoundToInt(uint8_t mode, double x, Int* out) {
    constexpr double kLowest = static_cast<double>(std::numeric_limits<Int>::min());
    double rounded;
    if (!RoundByMode(mode, x, &rounded))
        return 0;
    // -kLowest is 2^31 or 2^63 exactly; a NaN fails both tests.
    bool inRange = rounded >= kLowest && rounded < -kLowest;
    *out = inRange ? static_cast<Int>(rounded) : std::numeric_limits<Int>::min();
    return 0;
}

}  // namespace

uint8_t FpuFloatToInt32(uint8_t mode, float x, int32_t* out) {
    return RoundToInt(mode, static_cast<double>(x), out);
}

uint8_t FpuFloatToInt64(uint8_t mode, float x, int64_t* out) {
    return RoundToInt(mode, static_cast<double>(x), out);
}

uint8_t FpuDoubleToInt16(uint8_t mode, double x, int16_t* out) {
    int64_t wide;
    if (mode > 3)
        return 0;
    RoundToInt(mode, x, &wide);
    *out = static_cast<int16_t>(wide);
    return 0;
}

uint8_t FpuDoubleToInt32(uint8_t mode, double x, int32_t* out) {
    return RoundToInt(mode, x, out);
}

uint8_t FpuDoubleToInt64(uint8_t mode, double x, int64_t* out) {
    return RoundToInt(mode, x, out);
}
