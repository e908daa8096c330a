// SSSE3 (the 0F 38 map) and PALIGNR (0F 3A 0F), each in an MMX form (no
// prefix) and an XMM form (66). No SSE4 instruction is emulated: every other
// third byte is undefined, reported after the memory operand was read.
#include <algorithm>
#include <array>
#include <limits>

#include "cpu/core/opcode_handlers.h"
#include "cpu/simd/simd.h"

namespace {

constexpr SimdShapes kShapes = {{8, kSimdRmMmx}, {16, kSimdXmm | kSimdAligned}, {0, 0}, {0, 0}};

using Operation = void (*)(SimdValue* d, const SimdValue& s, unsigned bytes);

void Pshufb(SimdValue* d, const SimdValue& s, unsigned bytes) {
    SimdValue result = {};
    for (unsigned k = 0; k < bytes; ++k)
        result.bytes[k] = s.bytes[k] & 0x80 ? 0 : d->bytes[s.bytes[k] & (bytes - 1)];
    *d = result;
}

// Adjacent pairs of d into the low half, of s into the high half.
template <typename T, bool kSubtract, bool kSaturate>
void Horizontal(SimdValue* d, const SimdValue& s, unsigned bytes) {
    using Signed = std::make_signed_t<T>;
    unsigned count = bytes / sizeof(T);
    SimdValue result = {};
    for (unsigned k = 0; k < count; ++k) {
        const SimdValue& from = k < count / 2 ? *d : s;
        unsigned pair = 2 * (k % (count / 2));
        int64_t a = from.Get<Signed>(pair), b = from.Get<Signed>(pair + 1);
        int64_t value = kSubtract ? a - b : a + b;
        result.Set<T>(k,
                      kSaturate ? static_cast<T>(SimdSaturate<Signed>(value)) : static_cast<T>(value));
    }
    *d = result;
}

void Pmaddubsw(SimdValue* d, const SimdValue& s, unsigned bytes) {
    SimdValue result = {};
    for (unsigned k = 0; k < bytes / 2; ++k) {
        int64_t sum = int64_t{d->bytes[2 * k]} * s.Get<int8_t>(2 * k) +
                      int64_t{d->bytes[2 * k + 1]} * s.Get<int8_t>(2 * k + 1);
        result.Set<int16_t>(k, SimdSaturate<int16_t>(sum));
    }
    *d = result;
}

template <typename T>
void Sign(SimdValue* d, const SimdValue& s, unsigned bytes) {
    using Unsigned = std::make_unsigned_t<T>;
    for (unsigned k = 0; k < bytes / sizeof(T); ++k) {
        T selector = s.Get<T>(k);
        auto value = d->Get<Unsigned>(k);
        // Negation on the unsigned bits: -(-128) stays -128.
        d->Set<Unsigned>(k, selector < 0 ? static_cast<Unsigned>(0u - value)
                            : selector   ? value
                                         : 0);
    }
}

void Pmulhrsw(SimdValue* d, const SimdValue& s, unsigned bytes) {
    for (unsigned k = 0; k < bytes / 2; ++k) {
        int32_t product = int32_t{d->Get<int16_t>(k)} * s.Get<int16_t>(k);
        d->Set<uint16_t>(k, static_cast<uint16_t>(((product >> 14) + 1) >> 1));
    }
}

template <typename T>
void Absolute(SimdValue* d, const SimdValue& s, unsigned bytes) {
    using Unsigned = std::make_unsigned_t<T>;
    for (unsigned k = 0; k < bytes / sizeof(T); ++k) {
        auto value = s.Get<Unsigned>(k);
        d->Set<Unsigned>(k, s.Get<T>(k) < 0 ? static_cast<Unsigned>(0u - value) : value);
    }
}

struct MapRow {
    uint8_t third;
    Operation operation;
};

constexpr MapRow kMapRows[] = {
    {0x00, &Pshufb},
    {0x01, &Horizontal<uint16_t, false, false>},
    {0x02, &Horizontal<uint32_t, false, false>},
    {0x03, &Horizontal<uint16_t, false, true>},
    {0x04, &Pmaddubsw},
    {0x05, &Horizontal<uint16_t, true, false>},
    {0x06, &Horizontal<uint32_t, true, false>},
    {0x07, &Horizontal<uint16_t, true, true>},
    {0x08, &Sign<int8_t>},
    {0x09, &Sign<int16_t>},
    {0x0A, &Sign<int32_t>},
    {0x0B, &Pmulhrsw},
    {0x1C, &Absolute<int8_t>},
    {0x1D, &Absolute<int16_t>},
    {0x1E, &Absolute<int32_t>},
};

constexpr std::array<Operation, 256> kMap = [] {
    std::array<Operation, 256> table = {};
    for (const MapRow& row : kMapRows)
        table[row.third] = row.operation;
    return table;
}();

// PALIGNR: the source below the destination, shifted right by c bytes.
void Palignr(SimdValue* d, const SimdValue& s, unsigned bytes, unsigned count) {
    uint8_t joined[32];
    std::memcpy(joined, s.bytes, bytes);
    std::memcpy(joined + bytes, d->bytes, bytes);
    SimdValue result = {};
    for (unsigned i = 0; i < bytes; ++i)
        result.bytes[i] = count + i < 2 * bytes ? joined[count + i] : 0;
    *d = result;
}

uint8_t ThirdByte(const CpuContext* context) {
    return context->instructionBytes[context->prefixCount + 2];
}

// The checks and the source read come before the third byte is judged.
template <typename Compute>
CpuStatus RunEscape(CpuContext* context, Compute compute) {
    unsigned form = SimdFormOf(context);
    SimdValue s;
    CpuStatus status = SimdFetch(context, kShapes, form, &s);
    if (status)
        return status;
    bool xmm = form == kSimd66;
    SimdValue d = SimdRegister(context, context->reg, xmm);
    if (!compute(&d, s, xmm ? 16u : 8u))
        return kCpuStatusInvalidOpcode;
    SimdSetRegister(context, context->reg, xmm, d);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus SimdEscape0F38(CpuContext* context) {
    Operation operation = kMap[ThirdByte(context)];
    return RunEscape(context, [operation](SimdValue* d, const SimdValue& s, unsigned bytes) {
        if (!operation)
            return false;
        operation(d, s, bytes);
        return true;
    });
}

CpuStatus SimdEscape0F3A(CpuContext* context) {
    bool palignr = ThirdByte(context) == 0x0F;
    auto count = static_cast<unsigned>(context->immediate & 0xFF);
    return RunEscape(context, [palignr, count](SimdValue* d, const SimdValue& s, unsigned bytes) {
        if (!palignr)
            return false;
        Palignr(d, s, bytes, count);
        return true;
    });
}
