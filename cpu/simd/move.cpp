// SIMD data movement: whole-register, half and scalar loads and stores,
// moves between general, MMX and XMM registers, the non-temporal stores
// (plain stores here), the SSE3 duplicating loads, unpacks, shuffles, word
// insert and extract, sign masks and the byte-masked stores.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/quick_forms.h"
#include "cpu/simd/simd.h"

namespace {

constexpr SimdShape kRefused = {0, 0};
constexpr uint8_t kXmmAligned = kSimdXmm | kSimdAligned;

// MOVD and MOVQ with a general register: 8 bytes with REX.W, else 4.
uint8_t GprWidth(const CpuContext* context) {
    return context->prefixes & kCpuPrefixRexW ? 8 : 4;
}

// The destination XMM register of a load: the value as the member makes it
// from the destination and the source.
using XmmEffect = void (*)(SimdValue* d, const SimdValue& s, bool memory);

CpuStatus RunXmmLoad(CpuContext* context, const SimdShapes& shapes, const XmmEffect effects[4]) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, shapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    effects[form](&d, s, SimdIsMemory(context));
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

// A store of `width` bytes of `value` to the rm operand: memory, or the low
// bytes of XMM[rm] (the rest kept).
CpuStatus StoreToXmmOperand(CpuContext* context, const SimdValue& value, uint8_t width) {
    if (SimdIsMemory(context))
        return SimdWriteMemory(context, width, value.bytes);
    std::memcpy(context->xmm[context->rm], value.bytes, width);
    return kCpuStatusDone;
}

void Whole(SimdValue* d, const SimdValue& s, bool) {
    *d = s;
}

// Scalar loads: memory clears the rest, a register keeps it.
template <unsigned kWidth>
void Scalar(SimdValue* d, const SimdValue& s, bool memory) {
    if (memory)
        *d = s;
    else
        std::memcpy(d->bytes, s.bytes, kWidth);
}

void LowFromHighOrMemory(SimdValue* d, const SimdValue& s, bool memory) {
    d->Set<uint64_t>(0, s.Get<uint64_t>(memory ? 0 : 1));
}

void HighFromLow(SimdValue* d, const SimdValue& s, bool) {
    d->Set<uint64_t>(1, s.Get<uint64_t>(0));
}

template <unsigned kFirst>
void DuplicateSingles(SimdValue* d, const SimdValue& s, bool) {
    for (unsigned k = 0; k < 4; ++k)
        d->Set<uint32_t>(k, s.Get<uint32_t>((k & 2) + kFirst));
}

void DuplicateLow(SimdValue* d, const SimdValue& s, bool) {
    d->Set<uint64_t>(0, s.Get<uint64_t>(0));
    d->Set<uint64_t>(1, s.Get<uint64_t>(0));
}

// MOVQ xmm, xmm/m64 clears the high quadword from a register too.
void LowQuadOnly(SimdValue* d, const SimdValue& s, bool) {
    *d = SimdFromQuad(s.Get<uint64_t>(0));
}

void Unused(SimdValue*, const SimdValue&, bool) {}

// Interleaves elements of `size` bytes from the low or high halves of
// `bytes`-wide operands: {d0, s0, d1, s1, ...}.
void Interleave(SimdValue* d, const SimdValue& s, unsigned size, unsigned bytes, bool high) {
    SimdValue result = {};
    unsigned count = bytes / size;
    unsigned base = high ? count / 2 : 0;
    for (unsigned k = 0; k < count; ++k) {
        const SimdValue& from = k % 2 ? s : *d;
        std::memcpy(result.bytes + k * size, from.bytes + (base + k / 2) * size, size);
    }
    *d = result;
}

// The integer unpacks: MMX without a prefix (memory 4 bytes for the low
// halves, 8 for the high), XMM with 66.
CpuStatus RunIntegerUnpack(CpuContext* context, unsigned size, bool high, bool xmmOnly) {
    unsigned form = SimdFormOf(context);
    SimdShapes shapes = {{static_cast<uint8_t>(xmmOnly ? 0
                                               : high  ? 8
                                                       : 4),
                          kSimdRmMmx},
                         {16, kXmmAligned},
                         kRefused,
                         kRefused};
    SimdValue s;
    CpuStatus status = SimdFetch(context, shapes, form, &s);
    if (status)
        return status;
    bool xmm = form != kSimdNone;
    SimdValue d = SimdRegister(context, context->reg, xmm);
    Interleave(&d, s, size, xmm ? 16 : 8, high);
    SimdSetRegister(context, context->reg, xmm, d);
    return kCpuStatusDone;
}

CpuStatus RunFloatUnpack(CpuContext* context, bool high) {
    constexpr SimdShapes kShapes = {{16, kXmmAligned}, {16, kXmmAligned}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    Interleave(&d, s, form == kSimd66 ? 8 : 4, 16, high);
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

// The stores of XMM[reg] (or its low or high quadword) to memory or XMM[rm].
CpuStatus RunXmmStore(CpuContext* context, const SimdShapes& shapes, unsigned quad) {
    SimdShape shape = shapes[SimdFormOf(context)];
    CpuStatus status = SimdCheck(context, shape);
    if (status)
        return status;
    SimdValue value = SimdXmm(context, context->reg);
    if (quad)
        value.Set<uint64_t>(0, value.Get<uint64_t>(1));
    return StoreToXmmOperand(context, value, shape.width);
}

// The quick forms of MOVQ between MMX registers and memory (no prefix).
template <bool kMemory, bool kLong>
CpuStatus QuickMovqLoad(CpuContext* context, const cpuquick::Decoded* d) {
    using namespace cpuquick;
    uint64_t value;
    if constexpr (kMemory) {
        if (!ReadMemoryOperand<kLong>(context, d, &value))
            return kCpuQuickDeclined;
    } else {
        KeepFields<true>(context, d, d->displacement);
        value = SimdMm(context, RmOf(d));
    }
    SimdMm(context, RegOf(d)) = value;
    return kCpuStatusDone;
}

template <bool kMemory, bool kLong>
CpuStatus QuickMovqStore(CpuContext* context, const cpuquick::Decoded* d) {
    using namespace cpuquick;
    uint64_t value = SimdMm(context, RegOf(d));
    if constexpr (kMemory) {
        Operand operand;
        if (!FindOperand<kLong, Access::Write, uint64_t>(context, d, &operand))
            return kCpuQuickDeclined;
        KeepFields<true>(context, d, operand.offset);
        return WriteOperand<uint64_t>(context, operand, value);
    }
    KeepFields<true>(context, d, d->displacement);
    SimdMm(context, RmOf(d)) = value;
    return kCpuStatusDone;
}

}  // namespace

CpuQuickForm CpuQuickMmxMoveForm(unsigned row, bool memory, bool longMode) {
    if (row == 0x16F) {
        if (!memory)
            return QuickMovqLoad<false, false>;
        return longMode ? QuickMovqLoad<true, true> : QuickMovqLoad<true, false>;
    }
    if (row == 0x17F) {
        if (!memory)
            return QuickMovqStore<false, false>;
        return longMode ? QuickMovqStore<true, true> : QuickMovqStore<true, false>;
    }
    return nullptr;
}

CpuStatus SimdMovupLoad(CpuContext* context) {
    constexpr SimdShapes kShapes = {{16, kSimdXmm}, {16, kSimdXmm}, {4, kSimdXmm}, {8, kSimdXmm}};
    constexpr XmmEffect kEffects[4] = {&Whole, &Whole, &Scalar<4>, &Scalar<8>};
    return RunXmmLoad(context, kShapes, kEffects);
}

CpuStatus SimdMovupStore(CpuContext* context) {
    constexpr SimdShapes kShapes = {{16, kSimdXmm}, {16, kSimdXmm}, {4, kSimdXmm}, {8, kSimdXmm}};
    return RunXmmStore(context, kShapes, 0);
}

CpuStatus SimdMovlpLoad(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdXmm}, {8, kSimdXmm | kSimdMemOnly}, {16, kXmmAligned}, {8, kSimdXmm}};
    constexpr XmmEffect kEffects[4] = {&LowFromHighOrMemory, &LowFromHighOrMemory,
                                       &DuplicateSingles<0>, &DuplicateLow};
    return RunXmmLoad(context, kShapes, kEffects);
}

CpuStatus SimdMovlpStore(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdXmm | kSimdMemOnly}, {8, kSimdXmm | kSimdMemOnly}, kRefused, kRefused};
    return RunXmmStore(context, kShapes, 0);
}

CpuStatus SimdUnpckl(CpuContext* context) {
    return RunFloatUnpack(context, false);
}

CpuStatus SimdUnpckh(CpuContext* context) {
    return RunFloatUnpack(context, true);
}

CpuStatus SimdMovhpLoad(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdXmm}, {8, kSimdXmm | kSimdMemOnly}, {16, kXmmAligned}, kRefused};
    constexpr XmmEffect kEffects[4] = {&HighFromLow, &HighFromLow, &DuplicateSingles<1>, &Unused};
    return RunXmmLoad(context, kShapes, kEffects);
}

CpuStatus SimdMovhpStore(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdXmm | kSimdMemOnly}, {8, kSimdXmm | kSimdMemOnly}, kRefused, kRefused};
    return RunXmmStore(context, kShapes, 1);
}

// Hints only: no operand is checked or touched.
CpuStatus SimdPrefetchHint(CpuContext*) {
    return kCpuStatusDone;
}

CpuStatus SimdMovapLoad(CpuContext* context) {
    constexpr SimdShapes kShapes = {{16, kXmmAligned}, {16, kXmmAligned}, kRefused, kRefused};
    constexpr XmmEffect kEffects[4] = {&Whole, &Whole, &Unused, &Unused};
    return RunXmmLoad(context, kShapes, kEffects);
}

CpuStatus SimdMovapStore(CpuContext* context) {
    constexpr SimdShapes kShapes = {{16, kXmmAligned}, {16, kXmmAligned}, kRefused, kRefused};
    return RunXmmStore(context, kShapes, 0);
}

CpuStatus SimdMovntp(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {16, kXmmAligned | kSimdMemOnly}, {16, kXmmAligned | kSimdMemOnly}, kRefused, kRefused};
    return RunXmmStore(context, kShapes, 0);
}

CpuStatus SimdMovmsk(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {16, kSimdXmm | kSimdRegOnly}, {16, kSimdXmm | kSimdRegOnly}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    unsigned size = form == kSimd66 ? 8 : 4;
    uint64_t mask = 0;
    for (unsigned k = 0; k < 16 / size; ++k)
        mask |= static_cast<uint64_t>(s.bytes[k * size + size - 1] >> 7) << k;
    context->gpr[context->reg] = mask;
    return kCpuStatusDone;
}

CpuStatus SimdPunpcklbw(CpuContext* context) {
    return RunIntegerUnpack(context, 1, false, false);
}

CpuStatus SimdPunpcklwd(CpuContext* context) {
    return RunIntegerUnpack(context, 2, false, false);
}

CpuStatus SimdPunpckldq(CpuContext* context) {
    return RunIntegerUnpack(context, 4, false, false);
}

CpuStatus SimdPunpckhbw(CpuContext* context) {
    return RunIntegerUnpack(context, 1, true, false);
}

CpuStatus SimdPunpckhwd(CpuContext* context) {
    return RunIntegerUnpack(context, 2, true, false);
}

CpuStatus SimdPunpckhdq(CpuContext* context) {
    return RunIntegerUnpack(context, 4, true, false);
}

CpuStatus SimdPunpcklqdq(CpuContext* context) {
    return RunIntegerUnpack(context, 8, false, true);
}

CpuStatus SimdPunpckhqdq(CpuContext* context) {
    return RunIntegerUnpack(context, 8, true, true);
}

CpuStatus SimdMovdLoad(CpuContext* context) {
    uint8_t width = GprWidth(context);
    SimdShapes shapes = {{width, kSimdRmGpr}, {width, kSimdXmm | kSimdRmGpr}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, shapes, form, &s);
    if (status)
        return status;
    uint64_t value = s.Get<uint64_t>(0) & CpuSizeMask(width);
    if (form == kSimdNone)
        SimdMm(context, context->reg) = value;
    else
        SimdSetXmm(context, context->reg, SimdFromQuad(value));
    return kCpuStatusDone;
}

CpuStatus SimdMovqLoad(CpuContext* context) {
    constexpr SimdShapes kShapes = {{8, kSimdRmMmx}, {16, kXmmAligned}, {16, kSimdXmm}, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    if (form == kSimdNone)
        SimdMm(context, context->reg) = s.Get<uint64_t>(0);
    else
        SimdSetXmm(context, context->reg, s);
    return kCpuStatusDone;
}

CpuStatus SimdPshuf(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdRmMmx}, {16, kXmmAligned}, {16, kXmmAligned}, {16, kXmmAligned}};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    auto order = static_cast<unsigned>(context->immediate);
    SimdValue d = s;
    if (form == kSimdNone) {
        for (unsigned k = 0; k < 4; ++k)
            d.Set<uint16_t>(k, s.Get<uint16_t>((order >> (2 * k)) & 3));
        SimdMm(context, context->reg) = d.Get<uint64_t>(0);
        return kCpuStatusDone;
    }
    for (unsigned k = 0; k < 4; ++k) {
        unsigned field = (order >> (2 * k)) & 3;
        if (form == kSimd66)
            d.Set<uint32_t>(k, s.Get<uint32_t>(field));
        else if (form == kSimdF2)
            d.Set<uint16_t>(k, s.Get<uint16_t>(field));
        else
            d.Set<uint16_t>(4 + k, s.Get<uint16_t>(4 + field));
    }
    SimdSetXmm(context, context->reg, d);
    return kCpuStatusDone;
}

CpuStatus SimdMovdStore(CpuContext* context) {
    uint8_t width = GprWidth(context);
    SimdShapes shapes = {{width, 0}, {width, kSimdXmm}, {8, kSimdXmm}, kRefused};
    unsigned form = SimdFormOf(context);
    if (form == kSimdF3) {
        constexpr XmmEffect kEffects[4] = {&Unused, &Unused, &LowQuadOnly, &Unused};
        return RunXmmLoad(context, shapes, kEffects);
    }
    CpuStatus status = SimdCheck(context, shapes[form]);
    if (status)
        return status;
    uint64_t value =
        form == kSimdNone ? SimdMm(context, context->reg) : context->xmm[context->reg][0];
    if (SimdIsMemory(context))
        return SimdWriteMemory(context, width, &value);
    CpuSetRegister(context, context->rm, width, value);
    return kCpuStatusDone;
}

CpuStatus SimdMovqStore(CpuContext* context) {
    constexpr SimdShapes kShapes = {{8, 0}, {16, kXmmAligned}, {16, kSimdXmm}, kRefused};
    unsigned form = SimdFormOf(context);
    if (form != kSimdNone)
        return RunXmmStore(context, kShapes, 0);
    CpuStatus status = SimdCheck(context, kShapes[form]);
    if (status)
        return status;
    uint64_t value = SimdMm(context, context->reg);
    if (SimdIsMemory(context))
        return SimdWriteMemory(context, 8, &value);
    SimdMm(context, context->rm) = value;
    return kCpuStatusDone;
}

// MOVNTI stores a general register and needs no OSFXSR.
CpuStatus SimdMovnti(CpuContext* context) {
    uint8_t width = GprWidth(context);
    SimdShape shape = {width, kSimdMemOnly};
    SimdShapes shapes = {shape, shape, kRefused, shape};
    CpuStatus status = SimdCheck(context, shapes[SimdFormOf(context)]);
    if (status)
        return status;
    return SimdWriteMemory(context, width, &context->gpr[context->reg]);
}

CpuStatus SimdPinsrw(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {2, kSimdRmGpr}, {2, kSimdXmm | kSimdRmGpr}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    auto word = s.Get<uint16_t>(0);
    auto lane = static_cast<unsigned>(context->immediate);
    bool xmm = form != kSimdNone;
    SimdValue d = SimdRegister(context, context->reg, xmm);
    d.Set<uint16_t>(lane & (xmm ? 7 : 3), word);
    SimdSetRegister(context, context->reg, xmm, d);
    return kCpuStatusDone;
}

CpuStatus SimdPextrw(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdRegOnly | kSimdRmMmx}, {16, kSimdXmm | kSimdRegOnly}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    unsigned lane = static_cast<unsigned>(context->immediate) & (form == kSimdNone ? 3 : 7);
    CpuSetRegister(context, context->reg, 4, s.Get<uint16_t>(lane));
    return kCpuStatusDone;
}

CpuStatus SimdShuf(CpuContext* context) {
    constexpr SimdShapes kShapes = {{16, kXmmAligned}, {16, kXmmAligned}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    SimdValue d = SimdXmm(context, context->reg);
    SimdValue result;
    auto order = static_cast<unsigned>(context->immediate);
    if (form == kSimd66) {
        result.Set<uint64_t>(0, d.Get<uint64_t>(order & 1));
        result.Set<uint64_t>(1, s.Get<uint64_t>((order >> 1) & 1));
    } else {
        for (unsigned k = 0; k < 4; ++k) {
            const SimdValue& from = k < 2 ? d : s;
            result.Set<uint32_t>(k, from.Get<uint32_t>((order >> (2 * k)) & 3));
        }
    }
    SimdSetXmm(context, context->reg, result);
    return kCpuStatusDone;
}

CpuStatus SimdMovq2dq(CpuContext* context) {
    constexpr SimdShapes kShapes = {kRefused,
                                    {8, kSimdXmm},
                                    {8, kSimdXmm | kSimdRegOnly | kSimdRmMmx},
                                    {8, kSimdXmm | kSimdRegOnly}};
    unsigned form = SimdFormOf(context);
    if (form == kSimd66) {
        CpuStatus status = SimdCheck(context, kShapes[form]);
        if (status)
            return status;
        uint64_t low = context->xmm[context->reg][0];
        if (SimdIsMemory(context))
            return SimdWriteMemory(context, 8, &low);
        SimdSetXmm(context, context->rm, SimdFromQuad(low));
        return kCpuStatusDone;
    }
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    if (form == kSimdF3)
        SimdSetXmm(context, context->reg, SimdFromQuad(s.Get<uint64_t>(0)));
    else
        SimdMm(context, context->reg) = s.Get<uint64_t>(0);
    return kCpuStatusDone;
}

CpuStatus SimdPmovmskb(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdRegOnly | kSimdRmMmx}, {16, kSimdXmm | kSimdRegOnly}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    uint64_t mask = 0;
    for (unsigned k = 0; k < (form == kSimdNone ? 8u : 16u); ++k)
        mask |= static_cast<uint64_t>(s.bytes[k] >> 7) << k;
    context->gpr[context->reg] = mask;
    return kCpuStatusDone;
}

CpuStatus SimdMovntq(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdMemOnly}, {16, kXmmAligned | kSimdMemOnly}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    if (form != kSimdNone)
        return RunXmmStore(context, kShapes, 0);
    CpuStatus status = SimdCheck(context, kShapes[form]);
    if (status)
        return status;
    return SimdWriteMemory(context, 8, &SimdMm(context, context->reg));
}

CpuStatus SimdLddqu(CpuContext* context) {
    constexpr SimdShapes kShapes = {kRefused, kRefused, kRefused, {16, kSimdXmm | kSimdMemOnly}};
    constexpr XmmEffect kEffects[4] = {&Unused, &Unused, &Unused, &Whole};
    return RunXmmLoad(context, kShapes, kEffects);
}

// MASKMOVQ and MASKMOVDQU: byte by byte at DS:rDI whatever the segment
// prefix, the offset cut to the address size after every byte. Each byte goes
// through the core's write path (present, writable, limit, recording,
// breakpoints); bytes stored before a fault stay stored.
CpuStatus SimdMaskmov(CpuContext* context) {
    constexpr SimdShapes kShapes = {
        {8, kSimdRegOnly | kSimdRmMmx}, {16, kSimdXmm | kSimdRegOnly}, kRefused, kRefused};
    unsigned form = SimdFormOf(context);
    SimdValue mask;
    CpuStatus status = SimdFetch(context, kShapes, form, &mask);
    if (status)
        return status;
    SimdValue data = SimdRegister(context, context->reg, form != kSimdNone);
    unsigned size = context->addressSize;
    uint64_t offset = CpuCutToSize(context->gpr[kCpuRdi], size);
    for (unsigned k = 0; k < (form == kSimdNone ? 8u : 16u); ++k) {
        if (mask.bytes[k] & 0x80) {
            status = CpuWriteMemory(context, kCpuSegDs, &offset, size, 1, &data.bytes[k], 0, 0);
            if (status)
                return status;
        }
        offset = CpuCutToSize(offset + 1, size);
    }
    return kCpuStatusDone;
}
