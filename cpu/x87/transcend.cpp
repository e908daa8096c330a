// The register-only operations of D9 F0-FF: F2XM1, FYL2X, FPTAN, FPATAN,
// FXTRACT, FPREM1, FPREM, FYL2XP1, FSQRT, FSINCOS, FRNDINT, FSCALE, FSIN and
// FCOS, on host doubles with the run-time layer's maths routines. x is ST(0), y
// ST(1); the special cases come in a fixed order and the masked ones leave R.
#include <cmath>

#include "cpu/x87/forms.h"
#include "native/crt.h"
#include "native/maths.h"

namespace {

constexpr uint64_t kLog2E = 0x3FF71547652B82FE;
// The trigonometric operations accept x strictly between these two doubles.
constexpr uint64_t kTrigLow = 0xC3DFFFFFFDDAD230;
constexpr uint64_t kTrigHigh = 0x43E0000001D677F5;
constexpr uint64_t kNegativeInfinity = 0xFFF0000000000000;
constexpr uint64_t kPositiveInfinity = 0x7FF0000000000000;
constexpr uint64_t kOne = 0x3FF0000000000000;
constexpr double kTwoTo63 = 9223372036854775808.0;

bool Is(FpuClass type, FpuClass base) {
    return FpuBaseClass(type) == base;
}

bool Negative(FpuClass type) {
    return type & kFpuClassNegative;
}

// Raises c; true when it is unmasked and the instruction ends with it.
bool Unmasked(CpuContext* context, uint8_t c) {
    return FpuRaiseException(context, c) != 0;
}

// The one-operand class answers shared by F2XM1, FSQRT and FRNDINT: a quiet
// NaN passes (7), a signalling one is invalid (1), a denormal 2; R is x.
uint8_t SingleClass(FpuClass type) {
    if (Is(type, kFpuClassQuietNan))
        return kFpuQuietNanPassed;
    if (Is(type, kFpuClassSignallingNan))
        return kFpuInvalid;
    return Is(type, kFpuClassDenormal) ? kFpuDenormal : 0;
}

// x and y of a two-operand form. `empty` when either register was empty
// (IE and SF set); otherwise c and R from the common NaN rule.
struct Pair {
    uint64_t x, y, r;
    FpuClass xType, yType;
    bool empty;
    uint8_t c;
};

Pair ReadPair(CpuContext* context) {
    Pair p{};
    p.empty = FpuReadSt(context, 0, &p.x);
    p.empty = FpuReadSt(context, 1, &p.y) || p.empty;
    p.r = p.x;
    if (p.empty)
        return p;
    p.xType = FpuClassifyDouble(p.x);
    p.yType = FpuClassifyDouble(p.y);
    if (Is(p.xType, kFpuClassSignallingNan))
        p.c = kFpuInvalid;
    if (Is(p.yType, kFpuClassSignallingNan)) {
        p.r = p.y;
        p.c = kFpuInvalid;
    }
    if (Is(p.xType, kFpuClassQuietNan))
        p.c = kFpuQuietNanPassed;
    if (Is(p.yType, kFpuClassQuietNan)) {
        p.r = p.y;
        p.c = kFpuQuietNanPassed;
    }
    return p;
}

bool EitherDenormal(const Pair& p) {
    return Is(p.xType, kFpuClassDenormal) || Is(p.yType, kFpuClassDenormal);
}

// FYL2X, FYL2XP1, FPATAN: the result replaces y after a pop.
CpuStatus PopAndWrite(CpuContext* context, uint8_t c, uint64_t result) {
    FpuPop(context, nullptr);
    FpuWriteSt(context, 0, result);
    return c;
}

// The empty-operand answer of the popping two-operand forms.
CpuStatus EmptyPopping(CpuContext* context) {
    if (Unmasked(context, kFpuInvalid))
        return kFpuInvalid;
    return PopAndWrite(context, kFpuInvalid, kFpuRealIndefinite);
}

// The empty-operand answer of FPREM, FPREM1 and FSCALE.
CpuStatus EmptyInPlace(CpuContext* context) {
    if (Unmasked(context, kFpuInvalid))
        return kFpuInvalid;
    FpuWriteSt(context, 0, kFpuRealIndefinite);
    return kFpuInvalid;
}

// FYL2X and FYL2XP1 after their special cases: raise, then y x log2(x +
// bias) (the natural logarithm scaled) unless a special case gave R.
CpuStatus FinishLogarithm(CpuContext* context, Pair& p, double bias) {
    if (Unmasked(context, p.c))
        return p.c;
    if (p.c == 0 || p.c == kFpuDenormal)
        p.r = FpuBits(CrtLog(FpuDouble(p.x) + bias) * FpuDouble(kLog2E) * FpuDouble(p.y));
    return PopAndWrite(context, p.c, p.r);
}

void SetC2(CpuContext* context, bool set) {
    context->fpuStatus =
        static_cast<uint16_t>(set ? context->fpuStatus | kFpuC2 : context->fpuStatus & ~kFpuC2);
}

// The forms that push a second result need the register below TOP empty.
bool BelowTopUsed(const CpuContext* context) {
    return !FpuStEmpty(context, 7);
}

enum class Trig : uint8_t { Sine, Cosine, Tangent, SineCosine };

// The operation of an accepted argument: ST(0) and, for FPTAN and FSINCOS,
// the pushed value.
void Trigonometry(CpuContext* context, Trig operation, double x) {
    switch (operation) {
        case Trig::Sine:
            FpuWriteSt(context, 0, FpuBits(CrtSin(x)));
            break;
        case Trig::Cosine:
            FpuWriteSt(context, 0, FpuBits(CrtCos(x)));
            break;
        case Trig::Tangent:
            FpuWriteSt(context, 0, FpuBits(CrtTan(x)));
            FpuPush(context, kOne);
            break;
        case Trig::SineCosine:
            FpuWriteSt(context, 0, FpuBits(CrtSin(x)));
            FpuPush(context, FpuBits(CrtCos(x)));
            break;
    }
    SetC2(context, false);
}

CpuStatus Trigonometric(CpuContext* context, Trig operation) {
    bool pushes = operation == Trig::Tangent || operation == Trig::SineCosine;
    uint64_t x = kFpuRealIndefinite, r = kFpuRealIndefinite;
    uint8_t c = 0;
    if (pushes && BelowTopUsed(context)) {
        c = kFpuInvalid;
    } else if (FpuReadSt(context, 0, &x)) {
        c = kFpuInvalid;
    } else {
        FpuClass type = FpuClassifyDouble(x);
        if (Is(type, kFpuClassQuietNan)) {
            r = x;
            c = kFpuQuietNanPassed;
        } else if (Is(type, kFpuClassInfinity)) {
            SetC2(context, false);
            c = kFpuInvalid;
        } else if (Is(type, kFpuClassSignallingNan)) {
            r = x;
            c = kFpuInvalid;
        } else if (Is(type, kFpuClassDenormal)) {
            // No reduction changes a denormal: carried out, not answered with C2.
            if (Unmasked(context, kFpuDenormal))
                return kFpuDenormal;
            Trigonometry(context, operation, FpuDouble(x));
            return kFpuDenormal;
        } else {
            bool inside = FpuDouble(x) > FpuDouble(kTrigLow) && FpuDouble(x) < FpuDouble(kTrigHigh);
            if (inside)
                Trigonometry(context, operation, FpuDouble(x));
            else
                SetC2(context, true);
            return kCpuStatusDone;
        }
    }
    if (Unmasked(context, c))
        return c;
    FpuWriteSt(context, 0, r);
    if (pushes)
        FpuPush(context, r);
    return c;
}

}  // namespace

CpuStatus FpuTwoToXMinusOne(CpuContext* context, FpuOperand&) {
    uint64_t x;
    if (FpuReadSt(context, 0, &x))
        return EmptyInPlace(context);
    uint8_t c = SingleClass(FpuClassifyDouble(x));
    double value = FpuDouble(x);
    if (c == 0) {
        // Outside [-1, 1] (infinities included) the value stays.
        if (!(value >= -1 && value <= 1))
            return kFpuQuietNanPassed;
        FpuWriteSt(context, 0, FpuBits(CrtPow(2.0, value) - 1));
        return kCpuStatusDone;
    }
    if (Unmasked(context, c))
        return c;
    FpuWriteSt(context, 0, c == kFpuDenormal ? FpuBits(CrtPow(2.0, value) - 1) : x);
    return c;
}

CpuStatus FpuLogarithm(CpuContext* context, FpuOperand&) {
    Pair p = ReadPair(context);
    if (p.empty)
        return EmptyPopping(context);
    double x = FpuDouble(p.x), y = FpuDouble(p.y);
    if (p.c == 0) {
        bool xNegative =
            Negative(p.xType) && (Is(p.xType, kFpuClassNormal) || Is(p.xType, kFpuClassInfinity));
        if (xNegative || (std::isinf(y) && x == 1.0)) {
            p.r = kFpuRealIndefinite;
            p.c = kFpuInvalid;
        } else if (y == 0 && (x == 0 || (std::isinf(x) && x > 0))) {
            p.r = kFpuRealIndefinite;
            p.c = kFpuInvalid;
        } else if (x == 0) {
            p.r = Negative(p.yType) ? kPositiveInfinity : kNegativeInfinity;
            p.c = kFpuZeroDivide;
        } else if (EitherDenormal(p)) {
            p.c = kFpuDenormal;
        }
    }
    return FinishLogarithm(context, p, 0);
}

CpuStatus FpuLogarithmPlusOne(CpuContext* context, FpuOperand&) {
    Pair p = ReadPair(context);
    if (p.empty)
        return EmptyPopping(context);
    double x = FpuDouble(p.x), y = FpuDouble(p.y);
    if (p.c == 0) {
        if ((x == 0 && std::isinf(y)) || x < -1) {
            p.r = kFpuRealIndefinite;
            p.c = kFpuInvalid;
        } else if (EitherDenormal(p)) {
            p.c = kFpuDenormal;
        }
    }
    return FinishLogarithm(context, p, 1);
}

CpuStatus FpuArcTangent(CpuContext* context, FpuOperand&) {
    Pair p = ReadPair(context);
    if (p.empty)
        return EmptyPopping(context);
    if (p.c == 0)
        p.r = FpuBits(CrtAtan2(FpuDouble(p.y), FpuDouble(p.x)));
    if (Unmasked(context, p.c))
        return p.c;
    return PopAndWrite(context, p.c, p.r);
}

CpuStatus FpuExtract(CpuContext* context, FpuOperand&) {
    uint64_t x = kFpuRealIndefinite;
    uint64_t exponent = kFpuRealIndefinite, significand = kFpuRealIndefinite;
    uint8_t c = 0;
    if (BelowTopUsed(context) || FpuReadSt(context, 0, &x)) {
        c = kFpuInvalid;
    } else {
        FpuClass type = FpuClassifyDouble(x);
        exponent = significand = x;
        if (Is(type, kFpuClassQuietNan))
            c = kFpuQuietNanPassed;
        else if (Is(type, kFpuClassSignallingNan))
            c = kFpuInvalid;
        else if (Is(type, kFpuClassZero))
            c = kFpuZeroDivide;
        else if (Is(type, kFpuClassDenormal))
            c = kFpuDenormal;
        if (c == kFpuZeroDivide)
            exponent = kNegativeInfinity;
    }
    if (Unmasked(context, c))
        return c;
    if (c == 0 || c == kFpuDenormal) {
        if (std::isinf(FpuDouble(x))) {
            // As the processor: the infinity, and +infinity as its exponent.
            exponent = kPositiveInfinity;
        } else {
            int e = 0;
            double m = CrtFrexp(FpuDouble(x), &e);
            exponent = FpuBits(static_cast<double>(e - 1));
            significand = FpuBits(2 * m);
        }
    }
    FpuWriteSt(context, 0, exponent);
    FpuPush(context, significand);
    return c;
}

// FPREM and FPREM1 alike: the remainder with the quotient truncated toward
// zero, complete in one step (C2 0).
CpuStatus FpuRemainder(CpuContext* context, FpuOperand&) {
    Pair p = ReadPair(context);
    if (p.empty)
        return EmptyInPlace(context);
    double x = FpuDouble(p.x), y = FpuDouble(p.y);
    // These two tests run after a NaN case too.
    if (std::isinf(x) || (x == 0 && y == 0) || y == 0) {
        SetC2(context, false);
        p.r = kFpuRealIndefinite;
        p.c = kFpuInvalid;
    } else if (p.c == 0 && EitherDenormal(p)) {
        p.c = kFpuDenormal;
    }
    if (Unmasked(context, p.c))
        return p.c;
    if (p.c == 0 || p.c == kFpuDenormal) {
        p.r = FpuBits(CrtFmod(x, y));
        SetC2(context, false);
    }
    FpuWriteSt(context, 0, p.r);
    return p.c;
}

CpuStatus FpuSquareRoot(CpuContext* context, FpuOperand&) {
    uint64_t x;
    if (FpuReadSt(context, 0, &x))
        return EmptyInPlace(context);
    FpuClass type = FpuClassifyDouble(x);
    uint8_t c = SingleClass(type);
    uint64_t r = x;
    bool negative =
        Negative(type) && !Is(type, kFpuClassZero) && c != kFpuQuietNanPassed && c != kFpuInvalid;
    if (negative) {
        r = kFpuRealIndefinite;
        c = kFpuInvalid;
    } else if (Is(type, kFpuClassZero)) {
        return kFpuQuietNanPassed;  // the root of a signed zero is that zero
    } else if (c == 0) {
        FpuWriteSt(context, 0, FpuBits(std::sqrt(FpuDouble(x))));
        return kCpuStatusDone;
    }
    if (Unmasked(context, c))
        return c;
    FpuWriteSt(context, 0, c == kFpuDenormal ? FpuBits(std::sqrt(FpuDouble(x))) : r);
    return c;
}

CpuStatus FpuSine(CpuContext* context, FpuOperand&) {
    return Trigonometric(context, Trig::Sine);
}

CpuStatus FpuCosine(CpuContext* context, FpuOperand&) {
    return Trigonometric(context, Trig::Cosine);
}

CpuStatus FpuTangent(CpuContext* context, FpuOperand&) {
    return Trigonometric(context, Trig::Tangent);
}

CpuStatus FpuSineCosine(CpuContext* context, FpuOperand&) {
    return Trigonometric(context, Trig::SineCosine);
}

CpuStatus FpuRoundToInteger(CpuContext* context, FpuOperand&) {
    uint64_t x;
    if (FpuReadSt(context, 0, &x))
        return EmptyInPlace(context);
    FpuClass type = FpuClassifyDouble(x);
    uint8_t c = Is(type, kFpuClassInfinity) ? kFpuInvalid : SingleClass(type);
    if (Unmasked(context, c))
        return c;
    if (c == kFpuInvalid || c == kFpuQuietNanPassed) {
        FpuWriteSt(context, 0, x);
        return c;
    }
    double value = FpuDouble(x);
    if (value > -kTwoTo63 && value < kTwoTo63) {
        int64_t integer = 0;
        FpuDoubleToInt64(static_cast<uint8_t>(context->fpuControl >> 10 & 3), value, &integer);
        // A zero result is +0.0.
        value = static_cast<double>(integer);
    }
    FpuWriteSt(context, 0, FpuBits(value));
    return c;
}

CpuStatus FpuScale(CpuContext* context, FpuOperand&) {
    Pair p = ReadPair(context);
    if (p.empty)
        return EmptyInPlace(context);
    if (p.c == 0 && EitherDenormal(p))
        p.c = kFpuDenormal;
    if (Unmasked(context, p.c))
        return p.c;
    if (p.c == 0 || p.c == kFpuDenormal) {
        // y truncated to 32 bits; out of range it is the lowest value.
        int32_t n = 0;
        FpuDoubleToInt32(3, FpuDouble(p.y), &n);
        p.r = FpuBits(CrtLdexp(FpuDouble(p.x), n));
    }
    FpuWriteSt(context, 0, p.r);
    return p.c;
}
