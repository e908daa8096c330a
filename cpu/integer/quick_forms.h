// What the quick forms of the integer families share (cpu/core/quick.h):
// the fields of a kept decode, the decode fields a form keeps, and the
// register stores of instructions without prefixes, whose byte registers
// 4-7 are AH-BH.
#pragma once

#include "cpu/core/decode.h"
#include "cpu/core/quick.h"

namespace cpuquick {

using Decoded = CpuDecodedInstruction;

inline unsigned RegOf(const Decoded* d) {
    return static_cast<uint8_t>(d->fields >> 48);
}

inline unsigned RmOf(const Decoded* d) {
    return static_cast<uint8_t>(d->fields >> 56);
}

// The decode fields that rows without ModRM or operand size leave alone, as
// the decode would have stored them; `kModRm` is the row's.
template <bool kModRm>
[[gnu::always_inline]] inline void KeepFields(CpuContext* context, const Decoded* d,
                                              uint64_t effectiveAddress) {
    if constexpr (kModRm) {
        context->effectiveAddress = effectiveAddress;
        context->reg = static_cast<uint8_t>(RegOf(d));
    }
    if (d->kind & cpudecode::kCachedOperandSize)
        context->operandSize = static_cast<uint8_t>(d->segmentAndSize >> 8);
}

// Register n at width T, AH-BH for bytes 4-7.
template <typename T>
inline T GetRegister(const CpuContext* context, unsigned n) {
    if constexpr (sizeof(T) == 1) {
        if (n >= 4)
            return static_cast<T>(context->gpr[n - 4] >> 8);
    }
    return static_cast<T>(context->gpr[n]);
}

// Stores a byte into register n by the byte-register rule.
inline void SetByteRegister(CpuContext* context, unsigned n, uint8_t value) {
    if (n >= 4) {
        uint64_t& slot = context->gpr[n - 4];
        slot = (slot & ~0xFF00ull) | uint64_t{value} << 8;
    } else {
        uint64_t& slot = context->gpr[n];
        slot = (slot & ~0xFFull) | value;
    }
}

// A computed result: a dword clears bits 32-63 only in 64-bit mode.
template <typename T, bool kLong>
inline void SetResult(CpuContext* context, unsigned n, T value) {
    if constexpr (sizeof(T) == 1) {
        SetByteRegister(context, n, value);
    } else if constexpr (kLong) {
        context->gpr[n] = value;
    } else {
        context->gpr[n] = (context->gpr[n] & ~0xFFFFFFFFull) | value;
    }
}

// A moved value: a dword clears bits 32-63 in every mode.
template <typename T>
inline void SetMoved(CpuContext* context, unsigned n, T value) {
    if constexpr (sizeof(T) == 1) {
        SetByteRegister(context, n, value);
    } else {
        context->gpr[n] = value;
    }
}

}  // namespace cpuquick

// The quick form of group 2 (rows C0, C1, D0, D1) on a register at width
// `width` (1 or 4), by ModRM.reg; null for the rows it leaves to the handler.
CpuQuickForm CpuQuickShiftForm(unsigned operation, unsigned width, bool byImmediate);
