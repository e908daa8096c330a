// SIMD conversions between integers and floating point and between single
// and double precision. The rounding conversions to integers take MXCSR.RC
// and round through the x87 unit's routines; the truncating ones make the
// integer indefinite themselves. Every other conversion rounds to nearest-even.
#include <limits>

#include "cpu/core/opcode_handlers.h"
#include "cpu/simd/simd.h"
#include "cpu/x87/fpu.h"

namespace {

constexpr SimdShape kRefused = {0, 0};
constexpr uint8_t kXmmAligned = kSimdXmm | kSimdAligned;
// Used for every form of 0F 2C and 0F 2D: the source is an XMM register or memory.
constexpr SimdShapes kToIntShapes = {
    {8, kSimdXmm}, {16, kXmmAligned}, {4, kSimdXmm}, {8, kSimdXmm}};

constexpr uint8_t kTruncate = 0xFF;  // not an RC value: the truncating forms

uint8_t RoundingMode(const CpuContext* context) {
    return static_cast<uint8_t>((context->mxcsr >> 13) & 3);
}

// Toward zero, with the range tested on the truncated value before any host
// conversion: a NaN or a value outside Int's range gives the indefinite.
template <typename Int>
Int Truncate(double x) {
    constexpr double kLowest = static_cast<double>(std::numeric_limits<Int>::min());
    double whole = std::trunc(x);
    if (!(whole >= kLowest && whole < -kLowest))
        return std::numeric_limits<Int>::min();
    return static_cast<Int>(whole);
}

int32_t ToInt32(uint8_t mode, double x) {
    int32_t result = 0;
    if (mode == kTruncate)
        return Truncate<int32_t>(x);
    FpuDoubleToInt32(mode, x, &result);
    return result;
}

int32_t FloatToInt32(uint8_t mode, float x) {
    int32_t result = 0;
    if (mode == kTruncate)
        return Truncate<int32_t>(x);
    FpuFloatToInt32(mode, x, &result);
    return result;
}

int64_t ToInt64(uint8_t mode, double x, bool single) {
    int64_t result = 0;
    if (mode == kTruncate)
        return Truncate<int64_t>(x);
    if (single)
        FpuFloatToInt64(mode, static_cast<float>(x), &result);
    else
        FpuDoubleToInt64(mode, x, &result);
    return result;
}

// 0F 2C and 0F 2D: to two int32 in MM[reg] (packed) or a general register.
CpuStatus RunToInt(CpuContext* context, uint8_t mode) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kToIntShapes, form, &s);
    if (status)
        return status;
    SimdValue result = {};
    switch (form) {
        case kSimdNone:
            for (unsigned k = 0; k < 2; ++k)
                result.Set<int32_t>(k, FloatToInt32(mode, s.Get<float>(k)));
            SimdMm(context, context->reg) = result.Get<uint64_t>(0);
            return kCpuStatusDone;
        case kSimd66:
            for (unsigned k = 0; k < 2; ++k)
                result.Set<int32_t>(k, ToInt32(mode, s.Get<double>(k)));
            SimdMm(context, context->reg) = result.Get<uint64_t>(0);
            return kCpuStatusDone;
        default:
            break;
    }
    bool single = form == kSimdF3;
    double x = single ? static_cast<double>(s.Get<float>(0)) : s.Get<double>(0);
    if (context->prefixes & kCpuPrefixRexW) {
        context->gpr[context->reg] = static_cast<uint64_t>(ToInt64(mode, x, single));
    } else {
        int32_t value = single ? FloatToInt32(mode, s.Get<float>(0)) : ToInt32(mode, x);
        CpuSetRegister(context, context->reg, 4, static_cast<uint32_t>(value));
    }
    return kCpuStatusDone;
}

}  // namespace

CpuStatus SimdCvtIntToFloat(CpuContext* context) {
    uint8_t width = context->prefixes & kCpuPrefixRexW ? 8 : 4;
    SimdShapes shapes = {{8, kSimdXmm | kSimdRmMmx},
                         {8, kSimdXmm | kSimdRmMmx},
                         {width, kSimdXmm | kSimdRmGpr},
                         {width, kSimdXmm | kSimdRmGpr}};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, shapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    int64_t scalar = width == 8 ? s.Get<int64_t>(0) : s.Get<int32_t>(0);
    switch (form) {
        case kSimdNone:
            for (unsigned k = 0; k < 2; ++k)
                d.Set<float>(k, static_cast<float>(s.Get<int32_t>(k)));
            break;
        case kSimd66:
            for (unsigned k = 0; k < 2; ++k)
                d.Set<double>(k, s.Get<int32_t>(k));
            break;
        case kSimdF3:
            d.Set<float>(0, static_cast<float>(scalar));
            break;
        default:
            d.Set<double>(0, static_cast<double>(scalar));
            break;
    }
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

CpuStatus SimdCvttFloatToInt(CpuContext* context) {
    return RunToInt(context, kTruncate);
}

CpuStatus SimdCvtFloatToInt(CpuContext* context) {
    return RunToInt(context, RoundingMode(context));
}

CpuStatus SimdCvtFloatFormat(CpuContext* context) {
    constexpr SimdShapes kShapes = {{8, kSimdXmm}, {16, kXmmAligned}, {4, kSimdXmm}, {8, kSimdXmm}};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    switch (form) {
        case kSimdNone:
            for (unsigned k = 0; k < 2; ++k)
                d.Set<double>(k, s.Get<float>(k));
            break;
        case kSimd66:
            d = {};
            for (unsigned k = 0; k < 2; ++k)
                d.Set<float>(k, static_cast<float>(s.Get<double>(k)));
            break;
        case kSimdF3:
            d.Set<double>(0, s.Get<float>(0));
            break;
        default:
            d.Set<float>(0, static_cast<float>(s.Get<double>(0)));
            break;
    }
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

// F2 0F 5B runs as CVTDQ2PS, as the unprefixed form does.
CpuStatus SimdCvtDqPs(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {16, kXmmAligned}, {16, kXmmAligned}, {16, kXmmAligned}, {16, kXmmAligned}};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    SimdValue d;
    uint8_t mode = form == kSimdF3 ? kTruncate : RoundingMode(context);
    for (unsigned k = 0; k < 4; ++k) {
        if (form == kSimd66 || form == kSimdF3)
            d.Set<int32_t>(k, FloatToInt32(mode, s.Get<float>(k)));
        else
            d.Set<float>(k, static_cast<float>(s.Get<int32_t>(k)));
    }
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

CpuStatus SimdCvtDqPd(CpuContext* context) {
    constexpr SimdShapes kShapes = {kRefused, {16, kXmmAligned}, {8, kSimdXmm}, {16, kXmmAligned}};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    SimdValue d = {};
    if (form == kSimdF3) {
        for (unsigned k = 0; k < 2; ++k)
            d.Set<double>(k, s.Get<int32_t>(k));
    } else {
        uint8_t mode = form == kSimd66 ? kTruncate : RoundingMode(context);
        for (unsigned k = 0; k < 2; ++k)
            d.Set<int32_t>(k, ToInt32(mode, s.Get<double>(k)));
    }
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}
