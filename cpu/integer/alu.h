// Flag-computing arithmetic shared by the integer instruction families. Every
// primitive takes the context first, works on host storage (a register slot
// of `gpr` or a local copy of a memory operand), sets RFLAGS eagerly and
// returns a CpuStatus: 0, or 16 (#DE) from the divisions.
//
// Flags: a primitive that sets the status flags rebuilds the low byte of
// RFLAGS as a whole (bit 1 set, bits 3 and 5 clear) and sets OF on its own.
// A 32-bit result stored into a register slot clears bits 32-63 only in
// 64-bit mode; the 32-bit multiplies, divisions and BSWAP clear them always.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "cpu/cpu.h"

constexpr uint64_t kCpuFlagCf = 0x1;
constexpr uint64_t kCpuFlagPf = 0x4;
constexpr uint64_t kCpuFlagAf = 0x10;
constexpr uint64_t kCpuFlagZf = 0x40;
constexpr uint64_t kCpuFlagSf = 0x80;
constexpr uint64_t kCpuFlagDf = 0x400;
constexpr uint64_t kCpuFlagOf = 0x800;
constexpr uint64_t kCpuStatusFlags =
    kCpuFlagCf | kCpuFlagPf | kCpuFlagAf | kCpuFlagZf | kCpuFlagSf | kCpuFlagOf;

// Entry i is kCpuFlagPf when i has an even number of set bits.
extern const std::array<uint8_t, 256> CpuParityTable;

// Kinds of CpuAluBitTest.
constexpr uint8_t kCpuBitTest = 4;
constexpr uint8_t kCpuBitTestSet = 5;
constexpr uint8_t kCpuBitTestReset = 6;
constexpr uint8_t kCpuBitTestComplement = 7;

// PF, ZF and SF of a result, with bit 1 set: the low byte of RFLAGS before
// CF and AF are added.
template <typename T>
inline uint8_t CpuResultFlags(T result) {
    constexpr unsigned kTop = sizeof(T) * 8 - 1;
    return static_cast<uint8_t>(0x2 | CpuParityTable[static_cast<uint8_t>(result)] |
                                (result == 0 ? kCpuFlagZf : 0) | ((result >> kTop) & 1) << 7);
}

// Replaces the low byte of RFLAGS and OF.
inline void CpuSetArithmeticFlags(CpuContext* context, uint8_t low, bool overflow) {
    context->rflags =
        (context->rflags & ~(0xFFull | kCpuFlagOf)) | low | (overflow ? kCpuFlagOf : 0);
}

// Addition and subtraction. With-carry (with-borrow) takes CF as the carry-in;
// with update-CF clear CF keeps its value (INC, DEC).
CpuStatus CpuAluAdd8(CpuContext* context, uint8_t* destination, uint8_t source, bool withCarry,
                     bool updateCf);
CpuStatus CpuAluAdd(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool withCarry, bool updateCf);
// `store` clear: only the flags (CMP).
CpuStatus CpuAluSub(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool withBorrow, bool updateCf, bool store);

// Logic: PF, ZF, SF from the result; CF, AF, OF cleared. `store` clear: TEST.
CpuStatus CpuAluAnd(CpuContext* context, void* destination, uint64_t source, uint8_t width,
                    bool store);
CpuStatus CpuAluOr(CpuContext* context, void* destination, uint64_t source, uint8_t width);
CpuStatus CpuAluXor(CpuContext* context, void* destination, uint64_t source, uint8_t width);

// One-operand MUL and IMUL on rAX (and rDX): CF = OF = the high half is needed.
CpuStatus CpuAluMul(CpuContext* context, uint64_t source, uint8_t width);
CpuStatus CpuAluImul(CpuContext* context, uint64_t source, uint8_t width);
// destination = low part of first x second (signed, width 2, 4 or 8); CF = OF
// = the product does not fit.
CpuStatus CpuAluImulTwoOperand(CpuContext* context, void* destination, uint64_t first,
                               uint64_t second, uint8_t width);
// The exact 128-bit product of two 64-bit factors; no context, no flags.
void CpuAluMul128(uint64_t* low, uint64_t* high, uint64_t first, uint64_t second, bool isSigned);
// DIV and IDIV on rAX (and rDX). #DE (16) for a zero divisor or a quotient
// that does not fit, with every register and flag unchanged.
CpuStatus CpuAluDiv(CpuContext* context, uint64_t divisor, uint8_t width);
CpuStatus CpuAluIdiv(CpuContext* context, uint64_t divisor, uint8_t width);

// Rotates and shifts: the count is masked (0x1F, or 0x3F for 64-bit) and a
// masked count of 0 changes nothing.
CpuStatus CpuAluRol8(CpuContext* context, uint8_t* operand, uint8_t count);
CpuStatus CpuAluRor8(CpuContext* context, uint8_t* operand, uint8_t count);
CpuStatus CpuAluRcl8(CpuContext* context, uint8_t* operand, uint8_t count);
CpuStatus CpuAluRcr8(CpuContext* context, uint8_t* operand, uint8_t count);
CpuStatus CpuAluShl8(CpuContext* context, uint8_t* operand, uint8_t count);
CpuStatus CpuAluShr8(CpuContext* context, uint8_t* operand, uint8_t count);
CpuStatus CpuAluRol(CpuContext* context, void* operand, uint8_t count, uint8_t width);
CpuStatus CpuAluRor(CpuContext* context, void* operand, uint8_t count, uint8_t width);
CpuStatus CpuAluRcl(CpuContext* context, void* operand, uint8_t count, uint8_t width);
CpuStatus CpuAluRcr(CpuContext* context, void* operand, uint8_t count, uint8_t width);
CpuStatus CpuAluShl(CpuContext* context, void* operand, uint8_t count, uint8_t width);
CpuStatus CpuAluShr(CpuContext* context, void* operand, uint8_t count, uint8_t width);
CpuStatus CpuAluSar(CpuContext* context, void* operand, uint8_t count, uint8_t width);
CpuStatus CpuAluShld(CpuContext* context, void* destination, uint64_t source, uint8_t count,
                     uint8_t width);
CpuStatus CpuAluShrd(CpuContext* context, void* destination, uint64_t source, uint8_t count,
                     uint8_t width);

// Bit test and modify (kinds above); CF = the bit's old value.
CpuStatus CpuAluBitTest(CpuContext* context, void* operand, uint64_t index, uint8_t width,
                        uint8_t kind);
// BSWAP of register `reg` (REX.B adds 8) at the decoded operand size.
CpuStatus CpuAluBswap(CpuContext* context, uint8_t reg);

// Where a primitive stores its result: the 32-bit rule needs to know whether
// the storage is a register slot of this context.
inline bool CpuIsRegisterSlot(const CpuContext* context, const void* storage) {
    auto address = reinterpret_cast<uintptr_t>(storage);
    auto first = reinterpret_cast<uintptr_t>(context->gpr);
    return address >= first && address < first + sizeof context->gpr;
}

// Runs `operation` with a zero of the unsigned type of `width` bytes (1, 2,
// 4, anything else 8), so that one generic lambda serves every width.
template <typename Operation>
inline CpuStatus CpuByWidth(unsigned width, Operation&& operation) {
    switch (width) {
        case 1:
            return operation(uint8_t{});
        case 2:
            return operation(uint16_t{});
        case 4:
            return operation(uint32_t{});
        default:
            return operation(uint64_t{});
    }
}

template <typename T>
inline T CpuLoadValue(const void* storage) {
    T value;
    std::memcpy(&value, storage, sizeof value);
    return value;
}

// Stores a primitive's result by the 32-bit destination rule.
template <typename T>
inline void CpuStoreResult(const CpuContext* context, void* storage, T value) {
    if (sizeof(T) == 4 && context->mode == kCpuModeLong && CpuIsRegisterSlot(context, storage)) {
        uint64_t wide = value;
        std::memcpy(storage, &wide, sizeof wide);
    } else {
        std::memcpy(storage, &value, sizeof value);
    }
}
