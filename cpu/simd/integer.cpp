// MMX and SSE2 integer arithmetic, logic, compares and packs: one body over
// an MMX form (no prefix, MM registers, 8 bytes) and an XMM form (66, 16
// bytes aligned), and a member per row. Sums and products are computed in
// wider host types, so no guest value overflows a signed host type.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "cpu/core/opcode_handlers.h"
#include "cpu/core/quick_forms.h"
#include "cpu/simd/simd.h"

namespace {

// An operation on the destination's and the source's `bytes` bytes.
using IntegerOperation = void (*)(SimdValue* d, const SimdValue& s, unsigned bytes);

template <typename T, T (*Operation)(T, T)>
void EachLane(SimdValue* d, const SimdValue& s, unsigned bytes) {
    for (unsigned k = 0; k < bytes / sizeof(T); ++k)
        d->Set<T>(k, Operation(d->Get<T>(k), s.Get<T>(k)));
}

template <typename T>
T Add(T a, T b) {
    return static_cast<T>(a + b);
}
template <typename T>
T Sub(T a, T b) {
    return static_cast<T>(a - b);
}
template <typename T>
T AddSaturated(T a, T b) {
    return SimdSaturate<T>(int64_t{a} + b);
}
template <typename T>
T SubSaturated(T a, T b) {
    return SimdSaturate<T>(int64_t{a} - b);
}
uint16_t MulLow(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(uint32_t{a} * b);
}
int16_t MulHigh(int16_t a, int16_t b) {
    return static_cast<int16_t>((int32_t{a} * b) >> 16);
}
uint16_t MulHighUnsigned(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>((uint32_t{a} * b) >> 16);
}
template <typename T>
T Average(T a, T b) {
    return static_cast<T>((uint32_t{a} + b + 1) >> 1);
}
template <typename T>
T Min(T a, T b) {
    return std::min(a, b);
}
template <typename T>
T Max(T a, T b) {
    return std::max(a, b);
}
template <typename T>
T Equal(T a, T b) {
    return a == b ? static_cast<T>(~T{0}) : T{0};
}
template <typename T>
T Greater(T a, T b) {
    return a > b ? static_cast<T>(-1) : T{0};
}
uint64_t And(uint64_t a, uint64_t b) {
    return a & b;
}
uint64_t AndNot(uint64_t a, uint64_t b) {
    return ~a & b;
}
uint64_t Or(uint64_t a, uint64_t b) {
    return a | b;
}
uint64_t Xor(uint64_t a, uint64_t b) {
    return a ^ b;
}

void MultiplyUnsignedDwords(SimdValue* d, const SimdValue& s, unsigned bytes) {
    for (unsigned q = 0; q < bytes / 8; ++q)
        d->Set<uint64_t>(q, uint64_t{d->Get<uint32_t>(2 * q)} * s.Get<uint32_t>(2 * q));
}

void MultiplyAdd(SimdValue* d, const SimdValue& s, unsigned bytes) {
    SimdValue result;
    for (unsigned k = 0; k < bytes / 4; ++k) {
        int64_t sum = int64_t{d->Get<int16_t>(2 * k)} * s.Get<int16_t>(2 * k) +
                      int64_t{d->Get<int16_t>(2 * k + 1)} * s.Get<int16_t>(2 * k + 1);
        result.Set<uint32_t>(k, static_cast<uint32_t>(sum));
    }
    *d = result;
}

void SumOfDifferences(SimdValue* d, const SimdValue& s, unsigned bytes) {
    SimdValue result = {};
    for (unsigned q = 0; q < bytes / 8; ++q) {
        unsigned sum = 0;
        for (unsigned k = 8 * q; k < 8 * q + 8; ++k)
            sum += static_cast<unsigned>(std::abs(int{d->bytes[k]} - int{s.bytes[k]}));
        result.Set<uint16_t>(4 * q, static_cast<uint16_t>(sum));
    }
    *d = result;
}

// The packs: the destination's elements first, then the source's, each
// saturated to the narrower type.
template <typename From, typename To>
void Pack(SimdValue* d, const SimdValue& s, unsigned bytes) {
    unsigned count = bytes / sizeof(From);
    SimdValue result = {};
    for (unsigned k = 0; k < count; ++k) {
        result.Set<To>(k, SimdSaturate<To>(d->Get<From>(k)));
        result.Set<To>(count + k, SimdSaturate<To>(s.Get<From>(k)));
    }
    *d = result;
}

CpuStatus RunInteger(CpuContext* context, IntegerOperation operation) {
    constexpr SimdShapes kShapes = {{8, kSimdRmMmx}, {16, kSimdXmm | kSimdAligned}, {0, 0}, {0, 0}};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    bool xmm = form != kSimdNone;
    SimdValue d = SimdRegister(context, context->reg, xmm);
    operation(&d, s, xmm ? 16 : 8);
    SimdSetRegister(context, context->reg, xmm, d);
    return kCpuStatusDone;
}

// The quick form of an MMX row (no prefix) as RunInteger runs it: the
// source from MM[rm] or 8 bytes of memory, the result into MM[reg].
template <IntegerOperation kOperation, bool kMemory, bool kLong>
CpuStatus QuickMmx(CpuContext* context, const cpuquick::Decoded* d) {
    using namespace cpuquick;
    uint64_t source;
    if constexpr (kMemory) {
        if (!ReadMemoryOperand<kLong>(context, d, &source))
            return kCpuQuickDeclined;
    } else {
        KeepFields<true>(context, d, d->displacement);
        source = SimdMm(context, RmOf(d));
    }
    SimdValue s = SimdFromQuad(source);
    SimdValue value = SimdFromQuad(SimdMm(context, RegOf(d)));
    kOperation(&value, s, 8);
    SimdMm(context, RegOf(d)) = value.Get<uint64_t>(0);
    return kCpuStatusDone;
}

template <IntegerOperation kOperation>
CpuQuickForm QuickMmxOf(bool memory, bool longMode) {
    if (!memory)
        return QuickMmx<kOperation, false, false>;
    return longMode ? QuickMmx<kOperation, true, true> : QuickMmx<kOperation, true, false>;
}

}  // namespace

CpuQuickForm CpuQuickMmxIntegerForm(unsigned row, bool memory, bool longMode) {
    switch (row) {
        case 0x1D4:
            return QuickMmxOf<&EachLane<uint64_t, Add<uint64_t>>>(memory, longMode);
        case 0x1DB:
            return QuickMmxOf<&EachLane<uint64_t, And>>(memory, longMode);
        case 0x1DF:
            return QuickMmxOf<&EachLane<uint64_t, AndNot>>(memory, longMode);
        case 0x1EB:
            return QuickMmxOf<&EachLane<uint64_t, Or>>(memory, longMode);
        case 0x1EF:
            return QuickMmxOf<&EachLane<uint64_t, Xor>>(memory, longMode);
        case 0x1F8:
            return QuickMmxOf<&EachLane<uint8_t, Sub<uint8_t>>>(memory, longMode);
        case 0x1F9:
            return QuickMmxOf<&EachLane<uint16_t, Sub<uint16_t>>>(memory, longMode);
        case 0x1FA:
            return QuickMmxOf<&EachLane<uint32_t, Sub<uint32_t>>>(memory, longMode);
        case 0x1FB:
            return QuickMmxOf<&EachLane<uint64_t, Sub<uint64_t>>>(memory, longMode);
        case 0x1FC:
            return QuickMmxOf<&EachLane<uint8_t, Add<uint8_t>>>(memory, longMode);
        case 0x1FD:
            return QuickMmxOf<&EachLane<uint16_t, Add<uint16_t>>>(memory, longMode);
        case 0x1FE:
            return QuickMmxOf<&EachLane<uint32_t, Add<uint32_t>>>(memory, longMode);
        default:
            return nullptr;
    }
}

CpuStatus SimdPacksswb(CpuContext* context) {
    return RunInteger(context, &Pack<int16_t, int8_t>);
}
CpuStatus SimdPcmpgtb(CpuContext* context) {
    return RunInteger(context, &EachLane<int8_t, Greater<int8_t>>);
}
CpuStatus SimdPcmpgtw(CpuContext* context) {
    return RunInteger(context, &EachLane<int16_t, Greater<int16_t>>);
}
CpuStatus SimdPcmpgtd(CpuContext* context) {
    return RunInteger(context, &EachLane<int32_t, Greater<int32_t>>);
}
CpuStatus SimdPackuswb(CpuContext* context) {
    return RunInteger(context, &Pack<int16_t, uint8_t>);
}
CpuStatus SimdPackssdw(CpuContext* context) {
    return RunInteger(context, &Pack<int32_t, int16_t>);
}
CpuStatus SimdPcmpeqb(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, Equal<uint8_t>>);
}
CpuStatus SimdPcmpeqw(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, Equal<uint16_t>>);
}
CpuStatus SimdPcmpeqd(CpuContext* context) {
    return RunInteger(context, &EachLane<uint32_t, Equal<uint32_t>>);
}
CpuStatus SimdPaddq(CpuContext* context) {
    return RunInteger(context, &EachLane<uint64_t, Add<uint64_t>>);
}
CpuStatus SimdPmullw(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, MulLow>);
}
CpuStatus SimdPsubusb(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, SubSaturated<uint8_t>>);
}
CpuStatus SimdPsubusw(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, SubSaturated<uint16_t>>);
}
CpuStatus SimdPminub(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, Min<uint8_t>>);
}
CpuStatus SimdPand(CpuContext* context) {
    return RunInteger(context, &EachLane<uint64_t, And>);
}
CpuStatus SimdPaddusb(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, AddSaturated<uint8_t>>);
}
CpuStatus SimdPaddusw(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, AddSaturated<uint16_t>>);
}
CpuStatus SimdPmaxub(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, Max<uint8_t>>);
}
CpuStatus SimdPandn(CpuContext* context) {
    return RunInteger(context, &EachLane<uint64_t, AndNot>);
}
CpuStatus SimdAverageBytes(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, Average<uint8_t>>);
}
CpuStatus SimdAverageWords(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, Average<uint16_t>>);
}
CpuStatus SimdPmulhuw(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, MulHighUnsigned>);
}
CpuStatus SimdPmulhw(CpuContext* context) {
    return RunInteger(context, &EachLane<int16_t, MulHigh>);
}
CpuStatus SimdPsubsb(CpuContext* context) {
    return RunInteger(context, &EachLane<int8_t, SubSaturated<int8_t>>);
}
CpuStatus SimdPsubsw(CpuContext* context) {
    return RunInteger(context, &EachLane<int16_t, SubSaturated<int16_t>>);
}
CpuStatus SimdPminsw(CpuContext* context) {
    return RunInteger(context, &EachLane<int16_t, Min<int16_t>>);
}
CpuStatus SimdPor(CpuContext* context) {
    return RunInteger(context, &EachLane<uint64_t, Or>);
}
CpuStatus SimdPaddsb(CpuContext* context) {
    return RunInteger(context, &EachLane<int8_t, AddSaturated<int8_t>>);
}
CpuStatus SimdPaddsw(CpuContext* context) {
    return RunInteger(context, &EachLane<int16_t, AddSaturated<int16_t>>);
}
CpuStatus SimdPmaxsw(CpuContext* context) {
    return RunInteger(context, &EachLane<int16_t, Max<int16_t>>);
}
CpuStatus SimdPxor(CpuContext* context) {
    return RunInteger(context, &EachLane<uint64_t, Xor>);
}
CpuStatus SimdPmuludq(CpuContext* context) {
    return RunInteger(context, &MultiplyUnsignedDwords);
}
CpuStatus SimdPmaddwd(CpuContext* context) {
    return RunInteger(context, &MultiplyAdd);
}
CpuStatus SimdPsadbw(CpuContext* context) {
    return RunInteger(context, &SumOfDifferences);
}
CpuStatus SimdPsubb(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, Sub<uint8_t>>);
}
CpuStatus SimdPsubw(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, Sub<uint16_t>>);
}
CpuStatus SimdPsubd(CpuContext* context) {
    return RunInteger(context, &EachLane<uint32_t, Sub<uint32_t>>);
}
CpuStatus SimdPsubq(CpuContext* context) {
    return RunInteger(context, &EachLane<uint64_t, Sub<uint64_t>>);
}
CpuStatus SimdPaddb(CpuContext* context) {
    return RunInteger(context, &EachLane<uint8_t, Add<uint8_t>>);
}
CpuStatus SimdPaddw(CpuContext* context) {
    return RunInteger(context, &EachLane<uint16_t, Add<uint16_t>>);
}
CpuStatus SimdPaddd(CpuContext* context) {
    return RunInteger(context, &EachLane<uint32_t, Add<uint32_t>>);
}
