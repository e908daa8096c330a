// The sixteen x86 conditions, shared by Jcc, CMOVcc and SETcc.
#pragma once

#include <array>
#include <cstdint>

#include "cpu/cpu.h"

// Whether condition cc (the opcode's low four bits) holds for these flags.
constexpr bool CpuConditionOf(unsigned condition, bool cf, bool pf, bool zf, bool sf, bool of) {
    bool result = false;
    switch ((condition >> 1) & 7) {
        case 0:
            result = of;
            break;
        case 1:
            result = cf;
            break;
        case 2:
            result = zf;
            break;
        case 3:
            result = cf || zf;
            break;
        case 4:
            result = sf;
            break;
        case 5:
            result = pf;
            break;
        case 6:
            result = sf != of;
            break;
        default:
            result = zf || sf != of;
            break;
    }
    // Odd conditions are the negations of the even ones before them.
    return (condition & 1) ? !result : result;
}

// Bit i of entry cc: whether condition cc (the opcode's low four bits) holds
// when the flags are CF = bit 0 of i, PF = bit 1, ZF = bit 2, SF = bit 3,
// OF = bit 4.
extern const std::array<uint32_t, 16> CpuConditionTable;

inline bool CpuConditionHolds(uint64_t rflags, unsigned condition) {
    unsigned index = (rflags & 1) | (rflags >> 1 & 2) | (rflags >> 4 & 0xC) | (rflags >> 7 & 0x10);
    return (CpuConditionTable[condition & 15] >> index) & 1;
}

// CMOVcc once its condition is known: Ev is read whatever the condition, and
// a 32-bit destination loses bits 32-63 even when nothing moves.
CpuStatus CpuCmovApply(CpuContext* context, bool condition);
// SETcc once its condition is known: Eb receives 1 or 0.
CpuStatus CpuSetccApply(CpuContext* context, bool condition);
