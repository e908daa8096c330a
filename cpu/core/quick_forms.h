// What the quick forms of the instruction families share (cpu/core/quick.h):
// the fields of a kept decode, the decode fields a form keeps, the register
// stores of instructions without prefixes, whose byte registers 4-7 are
// AH-BH, and the memory operand served by the page cache.
#pragma once

#include <cstring>

#include "cpu/core/decode.h"
#include "cpu/core/memory.h"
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

// The effective address of a memory operand from the registers of now, at
// the address size of an instruction without prefixes.
template <bool kLong>
[[gnu::always_inline]] inline uint64_t EffectiveAddress(const CpuContext* context,
                                                        const Decoded* d) {
    uint64_t offset = d->displacement;
    if (d->base < 16)
        offset += context->gpr[d->base];
    if (d->index < 16)
        offset += context->gpr[d->index] << d->scale;
    if constexpr (kLong) {
        if (d->kind & cpudecode::kCachedRipRelative)
            offset += context->rip + d->length;
    } else {
        offset &= 0xFFFFFFFF;
    }
    return offset;
}

// The memory operand of a decode, where the page cache serves it as the
// callbacks would.
struct Operand {
    uint64_t offset;  // the effective address
    uint64_t linear;
    uint8_t* host;
    uint32_t* flags;
};

enum class Access { Read, Write, Modify };

// Finds the operand's host bytes: false, with nothing changed, for a segment
// or limit fault, alignment checking, a page the cache does not hold or
// whose flags would send the access through a callback.
template <bool kLong, Access kAccess, typename T>
[[gnu::always_inline]] inline bool FindOperand(const CpuContext* context, const Decoded* d,
                                               Operand* operand) {
    uint64_t offset = EffectiveAddress<kLong>(context, d);
    const uint8_t segment = static_cast<uint8_t>(d->segmentAndSize);
    const CpuSegment& descriptor = context->segments[segment];
    if (!(descriptor.access & 0x80))
        return false;
    if (kAccess != Access::Read && !(descriptor.access & 1))
        return false;
    uint64_t last = offset + sizeof(T) - 1;
    if constexpr (kLong) {
        if (last < offset || !CpuIsCanonical(offset) || !CpuIsCanonical(last))
            return false;
    } else if (last > descriptor.limit) {
        return false;
    }
    if (context->cr[0] & context->rflags & kCpuCr0Am)
        return false;
    uint64_t linear = CpuLinear(context, segment, offset);
    CpuCachedPage* page = CpuCachedPageFor(const_cast<CpuContext*>(context), linear, sizeof(T), 0);
    if (!page)
        return false;
    uint32_t flags = *page->flags;
    bool allowed;
    if constexpr (kAccess == Access::Read) {
        allowed = CpuCachedReadable(flags);
    } else if constexpr (kAccess == Access::Write) {
        allowed = CpuCachedWritable(context, flags);
    } else {
        // The read before the write-back clears the record of a read that
        // spanned pages.
        allowed = CpuCachedReadable(flags) && (flags & kCpuPageWrite) &&
                  !(context->accessFlags & ~kCpuAccessReadSpansPages) &&
                  (flags & (kCpuPageWriteCopy | kCpuPageImageShared)) == 0;
    }
    if (!allowed)
        return false;
    *operand = {offset, linear, page->host + (linear & 0xFFF), page->flags};
    return true;
}

// What a read served by the page cache records.
template <typename T>
[[gnu::always_inline]] inline T ReadOperand(CpuContext* context, const Operand& operand) {
    context->accessKinds |= kCpuKindRead;
    context->readAddress = operand.linear;
    context->readLength = sizeof(T);
    *operand.flags |= kCpuPageAccessed;
    context->lastReadHost = operand.host;
    context->lastReadPageFlags = operand.flags;
    context->accessFlags &= ~kCpuAccessReadSpansPages;
    T value;
    std::memcpy(&value, operand.host, sizeof value);
    return value;
}

// Finds and reads the memory operand of a row with ModRM and keeps the
// decode fields: false, with nothing changed, where the common path must.
template <bool kLong, typename T>
[[gnu::always_inline]] inline bool ReadMemoryOperand(CpuContext* context, const Decoded* d,
                                                     T* value) {
    Operand operand;
    if (!FindOperand<kLong, Access::Read, T>(context, d, &operand))
        return false;
    KeepFields<true>(context, d, operand.offset);
    *value = ReadOperand<T>(context, operand);
    return true;
}

// What a form that wrote `host` returns: a write into the cached code
// page's frame moves the memory stamp, and the form says so.
[[gnu::always_inline]] inline CpuStatus NoteWrite(CpuContext* context, const uint8_t* host) {
    return CpuNoteHostWrite(context, host) ? kCpuQuickCodeWritten : kCpuStatusDone;
}

// The direct write-back after ReadOperand.
template <typename T>
[[gnu::always_inline]] inline CpuStatus WriteBack(CpuContext* context, const Operand& operand,
                                                  T value) {
    std::memcpy(operand.host, &value, sizeof value);
    *operand.flags |= kCpuPageDirty;
    context->accessKinds |= kCpuKindWrite;
    context->writeAddress = context->readAddress;
    context->writeLength = sizeof(T);
    return NoteWrite(context, operand.host);
}

// A plain write served by the page cache.
template <typename T>
[[gnu::always_inline]] inline CpuStatus WriteOperand(CpuContext* context, const Operand& operand,
                                                     T value) {
    if (context->recordWrites) {
        context->accessKinds |= kCpuKindWrite;
        context->writeAddress = operand.linear;
        context->writeLength = sizeof(T);
    }
    std::memcpy(operand.host, &value, sizeof value);
    *operand.flags |= kCpuPageAccessed | kCpuPageDirty;
    return NoteWrite(context, operand.host);
}

}  // namespace cpuquick

// The quick form of group 2 (rows C0, C1, D0, D1) on a register at width
// `width` (1 or 4), by ModRM.reg; null for the rows it leaves to the handler.
CpuQuickForm CpuQuickShiftForm(unsigned operation, unsigned width, bool byImmediate);

// The quick forms of the MMX rows without a prefix: MOVQ to and from MMX
// registers (0F 6F, 0F 7F) and the packed integer rows; null for the others.
CpuQuickForm CpuQuickMmxMoveForm(unsigned row, bool memory, bool longMode);
CpuQuickForm CpuQuickMmxIntegerForm(unsigned row, bool memory, bool longMode);
