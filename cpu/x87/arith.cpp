// x87 arithmetic and compares: the four operations and their reversed forms
// with real and integer operands, the FCOM, FICOM, FUCOM and FCOMI families
// and FCMOVcc. Each result is one host double operation; what matters is the
// order of the special cases: stack underflow, NaNs, the denormal raised
// before the operation, the operation's own invalid and zero-divide cases,
// then raising and delivering.
#include <cmath>

#include "cpu/x87/forms.h"

namespace {

constexpr uint64_t kFlagCf = 0x01, kFlagPf = 0x04, kFlagZf = 0x40;
constexpr uint16_t kUnordered = kFpuC3 | kFpuC2 | kFpuC0;

bool IsSignalling(FpuClass type) {
    return FpuBaseClass(type) == kFpuClassSignallingNan;
}

bool IsQuiet(FpuClass type) {
    return FpuBaseClass(type) == kFpuClassQuietNan;
}

bool IsDenormal(FpuClass type) {
    return FpuBaseClass(type) == kFpuClassDenormal;
}

// The quotient, or the invalid and zero-divide cases of a division. A zero
// divisor gives the infinity whose sign is that of both operands together,
// as the host division gives it.
uint8_t Divide(double dividend, double divisor, uint64_t* result) {
    bool infinities = std::isinf(dividend) && std::isinf(divisor);
    if (infinities || (dividend == 0 && divisor == 0)) {
        *result = kFpuRealIndefinite;
        return kFpuInvalid;
    }
    *result = FpuBits(dividend / divisor);
    return divisor == 0 ? kFpuZeroDivide : 0;
}

// The operation on two ordered, non-NaN operands: 0 and the result, or the
// exception it meets (the invalid case's result is the real indefinite).
uint8_t Operate(FpuOperation operation, double d, double s, uint64_t* result) {
    bool infinities = std::isinf(d) && std::isinf(s);
    bool sameSign = std::signbit(d) == std::signbit(s);
    bool invalid = false;
    switch (operation) {
        case FpuOperation::Add:
            invalid = infinities && !sameSign;
            *result = FpuBits(d + s);
            break;
        case FpuOperation::Subtract:
        case FpuOperation::SubtractReverse:
            invalid = infinities && sameSign;
            *result = FpuBits(operation == FpuOperation::Subtract ? d - s : s - d);
            break;
        case FpuOperation::Multiply:
            invalid = (std::isinf(d) && s == 0) || (d == 0 && std::isinf(s));
            *result = FpuBits(d * s);
            break;
        case FpuOperation::Divide:
            return Divide(d, s, result);
        case FpuOperation::DivideReverse:
            return Divide(s, d, result);
        case FpuOperation::Compare:
            break;
    }
    if (!invalid)
        return 0;
    *result = kFpuRealIndefinite;
    return kFpuInvalid;
}

// C0 when x < y, C3 when they are equal.
uint16_t Ordered(uint64_t x, uint64_t y) {
    double a = FpuDouble(x), b = FpuDouble(y);
    return a < b ? kFpuC0 : a == b ? kFpuC3 : 0;
}

void SetConditions(CpuContext* context, uint16_t conditions) {
    context->fpuStatus = static_cast<uint16_t>((context->fpuStatus & ~kFpuConditions) | conditions);
}

void Pop(CpuContext* context, unsigned pops) {
    for (unsigned k = 0; k < pops; ++k)
        FpuPop(context, nullptr);
}

// The source of a memory or register form; true when it is an empty register.
bool ReadSource(CpuContext* context, const FpuOperand& operand, FpuShape shape, uint64_t* out) {
    switch (shape) {
        case FpuShape::Real32:
            *out = FpuWidenSingle(FpuGet<uint32_t>(operand.bytes, 0));
            return false;
        case FpuShape::Real64:
            *out = FpuGet<uint64_t>(operand.bytes, 0);
            return false;
        case FpuShape::Int16:
            *out = FpuBits(FpuGet<int16_t>(operand.bytes, 0));
            return false;
        case FpuShape::Int32:
            *out = FpuBits(FpuGet<int32_t>(operand.bytes, 0));
            return false;
        case FpuShape::Register:
            return FpuReadSt(context, operand.i, out);
        case FpuShape::ToRegister:
            return FpuReadSt(context, 0, out);
    }
    return false;
}

// The classes the two operands of a compare without a result have: 1 for a
// signalling NaN (or, unless `quiet`, any NaN), 7 for a quiet NaN, 2 for a
// denormal, else 0.
uint8_t CompareClasses(uint64_t x, uint64_t y, bool quiet) {
    FpuClass a = FpuClassifyDouble(x), b = FpuClassifyDouble(y);
    if (IsSignalling(a) || IsSignalling(b))
        return kFpuInvalid;
    if (IsQuiet(a) || IsQuiet(b))
        return quiet ? kFpuQuietNanPassed : kFpuInvalid;
    if (IsDenormal(a) || IsDenormal(b))
        return kFpuDenormal;
    return 0;
}

// Reads ST(0) and ST(i) (both, so that each empty one flags IE and SF); 1
// when either was empty, else the operands' class answer.
uint8_t ReadPair(CpuContext* context, unsigned i, bool quiet, uint64_t* x, uint64_t* y) {
    bool empty = FpuReadSt(context, 0, x);
    empty = FpuReadSt(context, i, y) || empty;
    return empty ? kFpuInvalid : CompareClasses(*x, *y, quiet);
}

// FUCOM, FUCOMP, FUCOMPP: the condition bits; quiet NaNs raise nothing.
CpuStatus UnorderedCompare(CpuContext* context, unsigned i, unsigned pops) {
    uint64_t x, y;
    uint8_t c = ReadPair(context, i, true, &x, &y);
    if (FpuRaiseException(context, c))
        return c;
    SetConditions(context, c == 0 || c == kFpuDenormal ? Ordered(x, y) : kUnordered);
    Pop(context, pops);
    return c;
}

// FCOMI, FCOMIP, FUCOMI, FUCOMIP: ZF, PF and CF; no other flag changes.
CpuStatus CompareFlags(CpuContext* context, unsigned i, bool quiet, unsigned pops) {
    uint64_t x, y;
    uint8_t c = ReadPair(context, i, quiet, &x, &y);
    if (FpuRaiseException(context, c))
        return c;
    context->fpuStatus &= static_cast<uint16_t>(~kFpuC1);
    uint64_t flags = kFlagZf | kFlagPf | kFlagCf;
    if (c == 0 || c == kFpuDenormal) {
        uint16_t order = Ordered(x, y);
        flags = (order & kFpuC0 ? kFlagCf : 0) | (order & kFpuC3 ? kFlagZf : 0);
    }
    context->rflags = (context->rflags & ~(kFlagZf | kFlagPf | kFlagCf)) | flags;
    Pop(context, pops);
    return c;
}

}  // namespace

CpuStatus FpuArithmetic(CpuContext* context, const FpuOperand& operand, FpuOperation operation,
                        FpuShape shape, unsigned pops) {
    bool compare = operation == FpuOperation::Compare;
    // A compare compares ST(0) with the other operand whatever the form.
    unsigned target = shape == FpuShape::ToRegister && !compare ? operand.i : 0;
    if (compare && shape == FpuShape::ToRegister)
        shape = FpuShape::Register;
    uint64_t d, s;
    bool empty = FpuReadSt(context, target, &d);
    empty = ReadSource(context, operand, shape, &s) || empty;
    // R starts as D's value, the real indefinite for an empty D.
    uint64_t result = d;
    uint8_t c = 0;
    uint16_t conditions = kUnordered;
    if (empty) {
        c = kFpuInvalid;
    } else {
        FpuClass dClass = FpuClassifyDouble(d), sClass = FpuClassifyDouble(s);
        if (FpuIsNan(dClass) || FpuIsNan(sClass)) {
            // The NaN passes through as it is (a signalling one stays signalling).
            result = FpuIsNan(sClass) ? s : d;
            bool signalling = IsSignalling(dClass) || IsSignalling(sClass);
            c = signalling || compare ? kFpuInvalid : kFpuQuietNanPassed;
        } else {
            if (IsDenormal(dClass) || IsDenormal(sClass)) {
                c = kFpuDenormal;
                if (FpuRaiseException(context, kFpuDenormal))
                    return kFpuDenormal;
            }
            if (compare) {
                conditions = Ordered(d, s);
            } else if (uint8_t e = Operate(operation, FpuDouble(d), FpuDouble(s), &result)) {
                c = e;
            }
        }
    }
    if (c != kFpuDenormal && FpuRaiseException(context, c))
        return c;
    if (compare)
        SetConditions(context, conditions);
    else
        FpuWriteSt(context, target, result);
    Pop(context, pops);
    return c;
}

CpuStatus FpuUnorderedCompare(CpuContext* context, FpuOperand& operand) {
    return UnorderedCompare(context, operand.i, 0);
}

CpuStatus FpuUnorderedComparePop(CpuContext* context, FpuOperand& operand) {
    return UnorderedCompare(context, operand.i, 1);
}

CpuStatus FpuUnorderedComparePop2(CpuContext* context, FpuOperand&) {
    return UnorderedCompare(context, 1, 2);
}

CpuStatus FpuCompareFlags(CpuContext* context, FpuOperand& operand) {
    return CompareFlags(context, operand.i, false, 0);
}

CpuStatus FpuCompareFlagsPop(CpuContext* context, FpuOperand& operand) {
    return CompareFlags(context, operand.i, false, 1);
}

CpuStatus FpuUnorderedCompareFlags(CpuContext* context, FpuOperand& operand) {
    return CompareFlags(context, operand.i, true, 0);
}

CpuStatus FpuUnorderedCompareFlagsPop(CpuContext* context, FpuOperand& operand) {
    return CompareFlags(context, operand.i, true, 1);
}

CpuStatus FpuConditionalMove(CpuContext* context, const FpuOperand& operand, unsigned condition,
                             bool negated) {
    uint64_t value;
    if (FpuReadSt(context, operand.i, &value)) {
        // An empty source is an underflow whatever the condition.
        if (FpuRaiseException(context, kFpuInvalid))
            return kFpuInvalid;
        FpuWriteSt(context, 0, kFpuRealIndefinite);
        return kFpuInvalid;
    }
    uint64_t flags = context->rflags;
    bool holds = false;
    switch (condition) {
        case 0:
            holds = flags & kFlagCf;
            break;
        case 1:
            holds = flags & kFlagZf;
            break;
        case 2:
            holds = flags & (kFlagCf | kFlagZf);
            break;
        default:
            holds = flags & kFlagPf;
            break;
    }
    if (holds != negated)
        FpuWriteSt(context, 0, value);
    return kCpuStatusDone;
}
