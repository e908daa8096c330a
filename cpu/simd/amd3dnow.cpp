// 3DNow! (0F 0F with a suffix byte), FEMMS and EMMS. 3DNow! is the one MMX
// family that tests CR0.EM, CR0.TS and a pending x87 exception; its
// arithmetic is the SIMD unit's binary32 arithmetic at full precision.
#include <array>
#include <cmath>
#include <limits>

#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/segments.h"
#include "cpu/simd/simd.h"

namespace {

// d and s as two singles each (or words, bytes); the result goes to MM[reg].
using Operation3DNow = uint64_t (*)(uint64_t d, uint64_t s);

float Lane(uint64_t value, unsigned k) {
    return SimdFromQuad(value).Get<float>(k);
}

uint64_t Floats(float a, float b) {
    SimdValue value = {};
    value.Set<float>(0, a);
    value.Set<float>(1, b);
    return value.Get<uint64_t>(0);
}

uint64_t Dwords(uint32_t a, uint32_t b) {
    return a | uint64_t{b} << 32;
}

template <typename Operation>
float Arith(float d, float s) {
    return SimdArithmetic<float, Operation>(d, s);
}

// Toward zero; a NaN or an out-of-range value gives 0x80000000.
int32_t Truncate(float x) {
    double whole = std::trunc(static_cast<double>(x));
    if (!(whole >= -2147483648.0 && whole < 2147483648.0))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(whole);
}

uint64_t Pi2fw(uint64_t, uint64_t s) {
    SimdValue v = SimdFromQuad(s);
    return Floats(v.Get<int16_t>(0), v.Get<int16_t>(2));
}
uint64_t Pi2fd(uint64_t, uint64_t s) {
    SimdValue v = SimdFromQuad(s);
    return Floats(static_cast<float>(v.Get<int32_t>(0)), static_cast<float>(v.Get<int32_t>(1)));
}
// The low 16 bits of the 32-bit truncation, sign-extended.
uint64_t Pf2iw(uint64_t, uint64_t s) {
    auto low = [](float x) {
        return static_cast<uint32_t>(int32_t{static_cast<int16_t>(Truncate(x))});
    };
    return Dwords(low(Lane(s, 0)), low(Lane(s, 1)));
}
uint64_t Pf2id(uint64_t, uint64_t s) {
    return Dwords(static_cast<uint32_t>(Truncate(Lane(s, 0))),
                  static_cast<uint32_t>(Truncate(Lane(s, 1))));
}
uint64_t Pfnacc(uint64_t d, uint64_t s) {
    return Floats(Arith<SimdMinus<float>>(Lane(d, 0), Lane(d, 1)),
                  Arith<SimdMinus<float>>(Lane(s, 0), Lane(s, 1)));
}
uint64_t Pfpnacc(uint64_t d, uint64_t s) {
    return Floats(Arith<SimdMinus<float>>(Lane(d, 0), Lane(d, 1)),
                  Arith<SimdPlus<float>>(Lane(s, 0), Lane(s, 1)));
}
uint64_t Pfacc(uint64_t d, uint64_t s) {
    return Floats(Arith<SimdPlus<float>>(Lane(d, 0), Lane(d, 1)),
                  Arith<SimdPlus<float>>(Lane(s, 0), Lane(s, 1)));
}

template <float (*Element)(float d, float s)>
uint64_t EachFloat(uint64_t d, uint64_t s) {
    return Floats(Element(Lane(d, 0), Lane(s, 0)), Element(Lane(d, 1), Lane(s, 1)));
}

template <bool (*Holds)(float d, float s)>
uint64_t EachMask(uint64_t d, uint64_t s) {
    auto mask = [](bool holds) { return holds ? 0xFFFFFFFFu : 0u; };
    return Dwords(mask(Holds(Lane(d, 0), Lane(s, 0))), mask(Holds(Lane(d, 1), Lane(s, 1))));
}

float Subtract(float d, float s) {
    return Arith<SimdMinus<float>>(d, s);
}
float SubtractReversed(float d, float s) {
    return Arith<SimdMinus<float>>(s, d);
}
float AddFloats(float d, float s) {
    return Arith<SimdPlus<float>>(d, s);
}
float MultiplyFloats(float d, float s) {
    return Arith<SimdTimes<float>>(d, s);
}
float MinFloat(float d, float s) {
    return d > s ? s : d;
}
float MaxFloat(float d, float s) {
    return d >= s ? d : s;
}
bool GreaterOrEqual(float d, float s) {
    return d >= s;
}
bool Greater(float d, float s) {
    return d > s;
}
// True for equal or unordered values.
bool EqualOrUnordered(float d, float s) {
    return !(d < s || d > s);
}

uint64_t Pfrcp(uint64_t, uint64_t s) {
    float value = SimdReciprocal(Lane(s, 0));
    return Floats(value, value);
}
uint64_t Pfrsqrt(uint64_t, uint64_t s) {
    float value = SimdReciprocalSqrt(Lane(s, 0));
    return Floats(value, value);
}
// The refinement steps: the reciprocals above are already at full
// precision, and the published sequences end with the step's source (that
// reciprocal), so each step returns its source.
uint64_t Refine(uint64_t, uint64_t s) {
    return s;
}
uint64_t Pmulhrw(uint64_t d, uint64_t s) {
    SimdValue a = SimdFromQuad(d), b = SimdFromQuad(s), result;
    for (unsigned k = 0; k < 4; ++k) {
        int32_t product = int32_t{a.Get<int16_t>(k)} * b.Get<int16_t>(k) + 0x8000;
        result.Set<uint16_t>(k, static_cast<uint16_t>(product >> 16));
    }
    return result.Get<uint64_t>(0);
}
uint64_t Pswapd(uint64_t, uint64_t s) {
    return s >> 32 | s << 32;
}
uint64_t Pavgusb(uint64_t d, uint64_t s) {
    SimdValue a = SimdFromQuad(d), b = SimdFromQuad(s), result;
    for (unsigned k = 0; k < 8; ++k)
        result.bytes[k] = static_cast<uint8_t>((unsigned{a.bytes[k]} + b.bytes[k] + 1) >> 1);
    return result.Get<uint64_t>(0);
}

struct SuffixRow {
    uint8_t suffix;
    Operation3DNow operation;
};

constexpr SuffixRow kSuffixRows[] = {
    {0x0C, &Pi2fw},
    {0x0D, &Pi2fd},
    {0x1C, &Pf2iw},
    {0x1D, &Pf2id},
    {0x8A, &Pfnacc},
    {0x8E, &Pfpnacc},
    {0x90, &EachMask<GreaterOrEqual>},
    {0x94, &EachFloat<MinFloat>},
    {0x96, &Pfrcp},
    {0x97, &Pfrsqrt},
    {0x9A, &EachFloat<Subtract>},
    {0x9E, &EachFloat<AddFloats>},
    {0xA0, &EachMask<Greater>},
    {0xA4, &EachFloat<MaxFloat>},
    {0xA6, &Refine},
    {0xA7, &Refine},
    {0xAA, &EachFloat<SubtractReversed>},
    {0xAE, &Pfacc},
    {0xB0, &EachMask<EqualOrUnordered>},
    {0xB4, &EachFloat<MultiplyFloats>},
    {0xB6, &Refine},
    {0xB7, &Pmulhrw},
    {0xBB, &Pswapd},
    {0xBF, &Pavgusb},
};

// The 256 suffixes; null for the undefined ones.
constexpr std::array<Operation3DNow, 256> kSuffixTable = [] {
    std::array<Operation3DNow, 256> table = {};
    for (const SuffixRow& row : kSuffixRows)
        table[row.suffix] = row.operation;
    return table;
}();

void EmptyTags(CpuContext* context) {
    context->fpuTag = 0xFFFF;
}

}  // namespace

// The order is fixed: #NM, a pending #MF, the memory read, then #UD for an
// undefined suffix. Prefixes are ignored.
CpuStatus Simd3DNow(CpuContext* context) {
    if (context->cr[0] & (kCpuCr0Em | kCpuCr0Ts))
        return kCpuStatusNoMathUnit;
    if (context->fpuStatus & ~context->fpuControl & 0x3F)
        return kCpuStatusMathFault;
    uint64_t source;
    if (SimdIsMemory(context)) {
        CpuStatus status = SimdReadMemory(context, 8, &source);
        if (status)
            return status;
    } else {
        source = SimdMm(context, context->rm);
    }
    Operation3DNow operation = kSuffixTable[context->immediate & 0xFF];
    if (!operation)
        return kCpuStatusInvalidOpcode;
    uint64_t& destination = SimdMm(context, context->reg);
    destination = operation(destination, source);
    return kCpuStatusDone;
}

CpuStatus SimdFemms(CpuContext* context) {
    EmptyTags(context);
    return kCpuStatusDone;
}

CpuStatus SimdEmms(CpuContext* context) {
    if (context->prefixes & (kCpuPrefixOperandSize | kCpuPrefixRep | kCpuPrefixRepne))
        return kCpuStatusInvalidOpcode;
    EmptyTags(context);
    return kCpuStatusDone;
}
