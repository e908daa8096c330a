// Operands of instruction handlers: widths, general and byte registers, and
// the ModRM operand (Eb/Ev) read, written or modified in place with the
// direct write-back. The host is little-endian, as guest memory is.
#pragma once

#include "cpu/core/memory.h"

// Width of rows that size themselves: 2 in real, virtual-8086 and 16-bit
// protected mode, 4 otherwise; 66 selects the other.
inline unsigned CpuLegacyWidth(const CpuContext* context) {
    bool opsize = context->prefixes & kCpuPrefixOperandSize;
    return (context->mode <= kCpuModeProtected16) != opsize ? 2 : 4;
}

// Width of pushes and pops: 8 in 64-bit mode (2 with 66), else the legacy width.
inline unsigned CpuPushWidth(const CpuContext* context) {
    if (context->mode == kCpuModeLong) {
        return context->prefixes & kCpuPrefixOperandSize ? 2 : 8;
    }
    return CpuLegacyWidth(context);
}

inline uint64_t CpuSizeMask(unsigned size) {
    return size >= 8 ? ~0ull : (1ull << (8 * size)) - 1;
}

// Byte register n: 0-3 AL-BL; 4-7 AH-BH without REX, SPL-DIL with it; 8-15 R8B-R15B.
inline bool CpuIsHighByteRegister(const CpuContext* context, unsigned n) {
    return n >= 4 && n < 8 && !(context->prefixes & kCpuPrefixRex);
}

// Register n at `size` bytes (1 follows the byte-register rule).
inline uint64_t CpuGetRegister(const CpuContext* context, unsigned n, unsigned size) {
    if (size == 1 && CpuIsHighByteRegister(context, n)) {
        return (context->gpr[n - 4] >> 8) & 0xFF;
    }
    return context->gpr[n] & CpuSizeMask(size);
}

// Stores into register n as MOV does: bytes and words merge into the
// register, a dword clears bits 32-63 in every mode.
inline void CpuSetRegister(CpuContext* context, unsigned n, unsigned size, uint64_t value) {
    if (size == 1 && CpuIsHighByteRegister(context, n)) {
        uint64_t& slot = context->gpr[n - 4];
        slot = (slot & ~0xFF00ull) | (value & 0xFF) << 8;
    } else if (size <= 2) {
        uint64_t mask = CpuSizeMask(size);
        context->gpr[n] = (context->gpr[n] & ~mask) | (value & mask);
    } else {
        context->gpr[n] = value & CpuSizeMask(size);
    }
}

// Stores a computed result as the flag-computing primitives do: a dword
// clears bits 32-63 only in 64-bit mode.
inline void CpuSetRegisterResult(CpuContext* context, unsigned n, unsigned size, uint64_t value) {
    if (size == 4 && context->mode != kCpuModeLong) {
        context->gpr[n] = (context->gpr[n] & ~0xFFFFFFFFull) | (value & 0xFFFFFFFF);
    } else {
        CpuSetRegister(context, n, size, value);
    }
}

// Reads the ModRM operand: register `rm`, or memory at segment:effectiveAddress.
inline CpuStatus CpuReadOperand(CpuContext* context, unsigned size, uint64_t* value) {
    if (context->rm < kCpuRmMemory) {
        *value = CpuGetRegister(context, context->rm, size);
        return kCpuStatusDone;
    }
    *value = 0;
    return CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, size, value, 0,
                         0);
}

// Writes the ModRM operand; a register takes the value as MOV stores it.
inline CpuStatus CpuWriteOperand(CpuContext* context, unsigned size, uint64_t value) {
    if (context->rm < kCpuRmMemory) {
        CpuSetRegister(context, context->rm, size, value);
        return kCpuStatusDone;
    }
    return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, size, &value, 0,
                          0);
}

// Read-modify-write of the ModRM operand. `operation` takes the old value,
// sets RFLAGS and returns the new one. On memory it runs only when the
// write-back cannot be refused for rights; otherwise the old value is written
// back so that the write reports the fault with RFLAGS untouched. The result
// goes straight into the host page when the direct write-back allows it.
// The memory half of it, at segment:*offset (an offset already cut to the
// address size; the bit tests move it away from the effective address).
template <typename Operation>
[[gnu::always_inline]] inline CpuStatus CpuModifyMemory(CpuContext* context, uint64_t* offset,
                                                        unsigned size, Operation operation) {
    uint64_t value = 0;
    CpuStatus status = CpuReadMemory(context, context->segment, offset, 8, size, &value, 0, 0);
    if (status)
        return status;
    if (CpuWriteBackAllowed(context, context->segment))
        value = operation(value);
    return CpuWriteBack(context, context->segment, offset, size, &value);
}

// Out of line, so that the register half keeps a leaf's short frame.
template <typename Operation>
[[gnu::noinline]] CpuStatus CpuModifyMemoryOperand(CpuContext* context, unsigned size,
                                                   Operation operation) {
    return CpuModifyMemory(context, &context->effectiveAddress, size, operation);
}

template <typename Operation>
[[gnu::always_inline]] inline CpuStatus CpuModifyOperand(CpuContext* context, unsigned size,
                                                         Operation operation) {
    if (context->rm < kCpuRmMemory) {
        uint64_t old = CpuGetRegister(context, context->rm, size);
        CpuSetRegisterResult(context, context->rm, size, operation(old));
        return kCpuStatusDone;
    }
    return CpuModifyMemoryOperand(context, size, operation);
}
