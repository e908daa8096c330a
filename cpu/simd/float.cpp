// SSE, SSE2 and SSE3 floating point: the four operations, minimum and
// maximum, square root and the reciprocals, logic on whole registers, the
// horizontal and alternating operations, element compares into masks and
// scalar compares into RFLAGS. Every element is one IEEE operation of the
// host in round-to-nearest-even; MXCSR is neither read nor written.
#include <limits>

#include "cpu/core/opcode_handlers.h"
#include "cpu/simd/simd.h"

namespace {

constexpr SimdShapes kArithShapes = {
    {16, kSimdXmm | kSimdAligned}, {16, kSimdXmm | kSimdAligned}, {4, kSimdXmm}, {8, kSimdXmm}};
constexpr SimdShapes kReciprocalShapes = {
    {16, kSimdXmm | kSimdAligned}, {0, 0}, {4, kSimdXmm}, {0, 0}};
constexpr SimdShapes kLogicShapes = {
    {16, kSimdXmm | kSimdAligned}, {16, kSimdXmm | kSimdAligned}, {0, 0}, {0, 0}};
// SSE3: 66 the double form, F2 the single form.
constexpr SimdShapes kSse3Shapes = {
    {0, 0}, {16, kSimdXmm | kSimdAligned}, {0, 0}, {16, kSimdXmm | kSimdAligned}};
constexpr SimdShapes kComisShapes = {{4, kSimdXmm}, {8, kSimdXmm}, {0, 0}, {0, 0}};

constexpr uint64_t kFlagCf = 0x01;
constexpr uint64_t kFlagPf = 0x04;
constexpr uint64_t kFlagZf = 0x40;

template <typename T>
T DefaultNan() {
    // The default NaN has the sign bit set: 0xFFC00000, 0xFFF8000000000000.
    return -std::numeric_limits<T>::quiet_NaN();
}

// The stated rules: the destination for equal or unordered operands (MIN),
// the source when unordered (MAX).
template <typename T>
T Min(T d, T s) {
    return d > s ? s : d;
}
template <typename T>
T Max(T d, T s) {
    return d >= s ? d : s;
}
template <typename T>
T Sqrt(T, T s) {
    if (std::isnan(s))
        return SimdQuiet(s);
    if (s < 0)
        return DefaultNan<T>();
    return std::sqrt(s);
}
float Reciprocal(float, float s) {
    return SimdReciprocal(s);
}
float ReciprocalSqrt(float, float s) {
    return SimdReciprocalSqrt(s);
}

struct ArithMember {
    float (*single)(float, float);
    double (*twice)(double, double);
};

template <typename T>
void Lanes(SimdValue* d, const SimdValue& s, unsigned count, T (*operation)(T, T)) {
    for (unsigned k = 0; k < count; ++k)
        d->Set<T>(k, operation(d->Get<T>(k), s.Get<T>(k)));
}

CpuStatus RunArith(CpuContext* context, const SimdShapes& shapes, const ArithMember& member) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, shapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    switch (form) {
        case kSimdNone:
            Lanes(&d, s, 4, member.single);
            break;
        case kSimd66:
            Lanes(&d, s, 2, member.twice);
            break;
        case kSimdF3:
            Lanes(&d, s, 1, member.single);
            break;
        default:
            Lanes(&d, s, 1, member.twice);
            break;
    }
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

template <template <typename> class Operation>
constexpr ArithMember kArith = {&SimdArithmetic<float, Operation<float>>,
                                &SimdArithmetic<double, Operation<double>>};

CpuStatus RunLogic(CpuContext* context, uint64_t (*operation)(uint64_t d, uint64_t s)) {
    SimdValue s;
    CpuStatus status = SimdFetch(context, kLogicShapes, SimdFormOf(context), &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    Lanes(&d, s, 2, operation);
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

// HADD and HSUB pair neighbours, the destination's into the low half of the
// result and the source's into the high half.
template <typename T>
void Horizontal(SimdValue* d, const SimdValue& s, T (*operation)(T, T)) {
    constexpr unsigned kCount = 16 / sizeof(T);
    SimdValue result;
    for (unsigned k = 0; k < kCount; ++k) {
        const SimdValue& from = k < kCount / 2 ? *d : s;
        unsigned pair = 2 * (k % (kCount / 2));
        result.Set<T>(k, operation(from.Get<T>(pair), from.Get<T>(pair + 1)));
    }
    *d = result;
}

CpuStatus RunHorizontal(CpuContext* context, const ArithMember& member) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kSse3Shapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    if (form == kSimd66)
        Horizontal(&d, s, member.twice);
    else
        Horizontal(&d, s, member.single);
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

template <typename T>
void AlternateLanes(SimdValue* d, const SimdValue& s) {
    for (unsigned k = 0; k < 16 / sizeof(T); ++k) {
        T (*operation)
        (T, T) = k % 2 ? &SimdArithmetic<T, SimdPlus<T>> : &SimdArithmetic<T, SimdMinus<T>>;
        d->Set<T>(k, operation(d->Get<T>(k), s.Get<T>(k)));
    }
}

template <typename T>
bool ComparePredicate(unsigned predicate, T d, T s) {
    bool unordered = std::isnan(d) || std::isnan(s);
    switch (predicate & 7) {
        case 0:
            return !unordered && d == s;
        case 1:
            return !unordered && d < s;
        case 2:
            return !unordered && d <= s;
        case 3:
            return unordered;
        case 4:
            return unordered || d != s;
        case 5:
            return unordered || d >= s;
        case 6:
            return unordered || d > s;
        default:
            return !unordered;
    }
}

template <typename T, typename Mask>
void CompareLanes(SimdValue* d, const SimdValue& s, unsigned count, unsigned predicate) {
    for (unsigned k = 0; k < count; ++k) {
        bool holds = ComparePredicate(predicate, d->Get<T>(k), s.Get<T>(k));
        d->Set<Mask>(k, holds ? static_cast<Mask>(~Mask{0}) : Mask{0});
    }
}

}  // namespace

float SimdReciprocal(float s) {
    if (std::isnan(s))
        return SimdQuiet(s);
    return 1.0f / s;
}

float SimdReciprocalSqrt(float s) {
    if (std::isnan(s))
        return SimdQuiet(s);
    if (s < 0)
        return DefaultNan<float>();
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(s)));
}

bool SimdComparePredicateFloat(unsigned predicate, float d, float s) {
    return ComparePredicate(predicate, d, s);
}

bool SimdComparePredicateDouble(unsigned predicate, double d, double s) {
    return ComparePredicate(predicate, d, s);
}

CpuStatus SimdAdd(CpuContext* context) {
    return RunArith(context, kArithShapes, kArith<SimdPlus>);
}

CpuStatus SimdSub(CpuContext* context) {
    return RunArith(context, kArithShapes, kArith<SimdMinus>);
}

CpuStatus SimdMul(CpuContext* context) {
    return RunArith(context, kArithShapes, kArith<SimdTimes>);
}

CpuStatus SimdDiv(CpuContext* context) {
    return RunArith(context, kArithShapes, kArith<SimdQuotient>);
}

CpuStatus SimdMin(CpuContext* context) {
    return RunArith(context, kArithShapes, {&Min<float>, &Min<double>});
}

CpuStatus SimdMax(CpuContext* context) {
    return RunArith(context, kArithShapes, {&Max<float>, &Max<double>});
}

CpuStatus SimdSqrt(CpuContext* context) {
    return RunArith(context, kArithShapes, {&Sqrt<float>, &Sqrt<double>});
}

CpuStatus SimdRcp(CpuContext* context) {
    return RunArith(context, kReciprocalShapes, {&Reciprocal, nullptr});
}

CpuStatus SimdRsqrt(CpuContext* context) {
    return RunArith(context, kReciprocalShapes, {&ReciprocalSqrt, nullptr});
}

CpuStatus SimdAnd(CpuContext* context) {
    return RunLogic(context, [](uint64_t d, uint64_t s) { return d & s; });
}

CpuStatus SimdAndn(CpuContext* context) {
    return RunLogic(context, [](uint64_t d, uint64_t s) { return ~d & s; });
}

CpuStatus SimdOr(CpuContext* context) {
    return RunLogic(context, [](uint64_t d, uint64_t s) { return d | s; });
}

CpuStatus SimdXor(CpuContext* context) {
    return RunLogic(context, [](uint64_t d, uint64_t s) { return d ^ s; });
}

CpuStatus SimdHadd(CpuContext* context) {
    return RunHorizontal(context, kArith<SimdPlus>);
}

CpuStatus SimdHsub(CpuContext* context) {
    return RunHorizontal(context, kArith<SimdMinus>);
}

CpuStatus SimdAddsub(CpuContext* context) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kSse3Shapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    if (form == kSimd66)
        AlternateLanes<double>(&d, s);
    else
        AlternateLanes<float>(&d, s);
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

CpuStatus SimdCmp(CpuContext* context) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kArithShapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    auto predicate = static_cast<unsigned>(context->immediate & 7);
    switch (form) {
        case kSimdNone:
            CompareLanes<float, uint32_t>(&d, s, 4, predicate);
            break;
        case kSimd66:
            CompareLanes<double, uint64_t>(&d, s, 2, predicate);
            break;
        case kSimdF3:
            CompareLanes<float, uint32_t>(&d, s, 1, predicate);
            break;
        default:
            CompareLanes<double, uint64_t>(&d, s, 1, predicate);
            break;
    }
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

// COMIS and UCOMIS alike: ZF, PF and CF from the compare; AF, SF and OF kept.
CpuStatus SimdComis(CpuContext* context) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kComisShapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    bool unordered, less, equal;
    if (form == kSimd66) {
        double a = d.Get<double>(0), b = s.Get<double>(0);
        unordered = std::isnan(a) || std::isnan(b);
        less = a < b;
        equal = a == b;
    } else {
        float a = d.Get<float>(0), b = s.Get<float>(0);
        unordered = std::isnan(a) || std::isnan(b);
        less = a < b;
        equal = a == b;
    }
    uint64_t flags = unordered ? kFlagZf | kFlagPf | kFlagCf : less ? kFlagCf : equal ? kFlagZf : 0;
    context->rflags = (context->rflags & ~(kFlagZf | kFlagPf | kFlagCf)) | flags;
    return kCpuStatusDone;
}
