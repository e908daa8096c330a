// Internals of the x87 unit: the register-file helpers, the operand a form
// works on and the forms of each escape as data (what the protocol checks,
// reads or probes and records before the form runs).
#pragma once

#include <cstdint>
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/x87/fpu.h"

inline unsigned FpuTop(const CpuContext* context) {
    return context->fpuStatus >> 11 & 7;
}

inline void FpuSetTop(CpuContext* context, unsigned top) {
    context->fpuStatus = static_cast<uint16_t>((context->fpuStatus & ~0x3800u) | (top & 7) << 11);
}

// The physical register of ST(i).
inline unsigned FpuPhysical(const CpuContext* context, unsigned i) {
    return (FpuTop(context) + i) & 7;
}

inline unsigned FpuTagOf(const CpuContext* context, unsigned physical) {
    return context->fpuTag >> (2 * physical) & 3;
}

inline void FpuSetTag(CpuContext* context, unsigned physical, unsigned tag) {
    context->fpuTag =
        static_cast<uint16_t>((context->fpuTag & ~(3u << (2 * physical))) | tag << (2 * physical));
}

inline bool FpuStEmpty(const CpuContext* context, unsigned i) {
    return FpuTagOf(context, FpuPhysical(context, i)) == kFpuTagEmpty;
}

inline uint64_t FpuBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

inline double FpuDouble(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

// Exact widening of a single on its bits: a signalling NaN stays signalling
// (a host conversion would quiet it).
inline uint64_t FpuWidenSingle(uint32_t bits) {
    unsigned exponent = bits >> 23 & 0xFF;
    uint64_t sign = uint64_t{bits >> 31} << 63;
    uint64_t fraction = uint64_t{bits & 0x7FFFFF} << 29;
    if (exponent == 0xFF)
        return sign | 0x7FF0000000000000 | fraction;
    float value;
    std::memcpy(&value, &bits, 4);
    return FpuBits(static_cast<double>(value));
}

// A class without its sign.
inline FpuClass FpuBaseClass(FpuClass type) {
    return static_cast<FpuClass>(type & ~kFpuClassNegative);
}

inline bool FpuIsNan(FpuClass type) {
    FpuClass base = FpuBaseClass(type);
    return base == kFpuClassQuietNan || base == kFpuClassSignallingNan;
}

// Fields of memory images, little-endian at any offset.
template <typename T>
void FpuPut(uint8_t* image, unsigned at, T value) {
    std::memcpy(image + at, &value, sizeof value);
}

template <typename T>
T FpuGet(const uint8_t* image, unsigned at) {
    T value;
    std::memcpy(&value, image + at, sizeof value);
    return value;
}

// What a form works on: ST(i) of a register form, or the memory operand the
// protocol has read (loads) or may write (stores, after the probe).
struct FpuOperand {
    unsigned i;
    uint32_t size;       // bytes of the memory operand
    uint8_t bytes[112];  // a load's bytes; the largest image is 108
};

using FpuFormHandler = CpuStatus (*)(CpuContext* context, FpuOperand& operand);

// What the escape protocol does before a form runs.
constexpr uint8_t kFpuChecks = 0x01;       // #NM, then a pending #MF
constexpr uint8_t kFpuRead = 0x02;         // reads the memory operand
constexpr uint8_t kFpuProbe = 0x04;        // probes the whole destination
constexpr uint8_t kFpuRecord = 0x08;       // records the instruction (and data of memory forms)
constexpr uint8_t kFpuEarlyRecord = 0x10;  // records FOP, FCS and FIP before the access
constexpr uint8_t kFpuImage = 0x20;        // size: 14 or 28 bytes by operand size
constexpr uint8_t kFpuState = 0x40;        // size: 94 or 108 bytes by operand size
constexpr uint8_t kFpuRecordBoth = 0x80;   // a register form that records FDS and FDP too

struct FpuForm {
    FpuFormHandler run;  // null: #UD
    uint8_t protocol;
    uint8_t size;  // of the memory operand, unless kFpuImage or kFpuState
};

// Per escape: the eight memory forms by reg, then the 64 register forms by
// reg * 8 + rm.
struct FpuEscapeForms {
    FpuForm memory[8];
    FpuForm registers[64];
};

// The protocol, written once for every escape.
CpuStatus FpuRunEscape(CpuContext* context, const FpuEscapeForms& forms);
