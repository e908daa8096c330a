// The SIMD unit's common model: the form an instruction takes by its last
// mandatory prefix, the checks every form makes in one order (prefix,
// operand kind and CR4.OSFXSR; then the alignment of a 16-byte operand
// before any access), and the register files and memory behind its operands.
// A family is a body plus a table of forms; each form says which register
// files its operands use, its memory width and what it refuses.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "cpu/core/memory.h"
#include "cpu/core/operands.h"

// Forms by the last mandatory prefix: none (packed single or MMX), 66
// (packed double or XMM), F3 (scalar single), F2 (scalar double).
constexpr unsigned kSimdNone = 0;
constexpr unsigned kSimd66 = 1;
constexpr unsigned kSimdF3 = 2;
constexpr unsigned kSimdF2 = 3;

// Shape flags of a form.
constexpr uint8_t kSimdXmm = 0x01;      // uses an XMM register: needs CR4.OSFXSR
constexpr uint8_t kSimdAligned = 0x02;  // a 16-byte memory operand must be aligned
constexpr uint8_t kSimdRegOnly = 0x04;  // a memory operand gives #UD
constexpr uint8_t kSimdMemOnly = 0x08;  // a register operand gives #UD
constexpr uint8_t kSimdRmMmx = 0x10;    // a register source is MM[rm]
constexpr uint8_t kSimdRmGpr = 0x20;    // a register source is a general register

constexpr uint64_t kSimdCr4Osfxsr = 1ull << 9;

// One form of an instruction; width 0 means the prefix is refused.
struct SimdShape {
    uint8_t width;  // memory operand bytes
    uint8_t flags;
};

// Shapes of the four forms, indexed by kSimdNone ... kSimdF2.
using SimdShapes = SimdShape[4];

// 16 bytes of an operand, viewed through lane accessors.
struct SimdValue {
    uint8_t bytes[16];

    // Lanes wrap inside the 16 bytes: callers never pass more, and the wrap lets the optimiser
    // see it (the Windows cross builds otherwise refuse a write they think runs past the end).
    template <typename T>
    T Get(unsigned lane) const {
        T value;
        std::memcpy(&value, bytes + lane % kLanes<T> * sizeof(T), sizeof value);
        return value;
    }
    template <typename T>
    void Set(unsigned lane, T value) {
        std::memcpy(bytes + lane % kLanes<T> * sizeof(T), &value, sizeof value);
    }

private:
    template <typename T>
    static constexpr unsigned kLanes = sizeof(bytes) / sizeof(T);
};

inline unsigned SimdFormOf(const CpuContext* context) {
    uint16_t prefixes = context->prefixes;
    // The run loop keeps only the last of 66, F2 and F3 on these rows.
    if (prefixes & kCpuPrefixRep)
        return kSimdF3;
    if (prefixes & kCpuPrefixRepne)
        return kSimdF2;
    return prefixes & kCpuPrefixOperandSize ? kSimd66 : kSimdNone;
}

inline bool SimdIsMemory(const CpuContext* context) {
    return context->rm >= kCpuRmMemory;
}

inline uint64_t& SimdMm(CpuContext* context, unsigned n) {
    return context->fpuRegs[n & 7][0];
}

inline SimdValue SimdXmm(const CpuContext* context, unsigned n) {
    SimdValue value;
    std::memcpy(value.bytes, context->xmm[n], 16);
    return value;
}

inline void SimdSetXmm(CpuContext* context, unsigned n, const SimdValue& value) {
    std::memcpy(context->xmm[n], value.bytes, 16);
}

inline SimdValue SimdFromQuad(uint64_t low) {
    SimdValue value = {};
    value.Set<uint64_t>(0, low);
    return value;
}

// Register n of the row's own file: XMM for the 66 forms, MM otherwise.
inline SimdValue SimdRegister(CpuContext* context, unsigned n, bool xmm) {
    return xmm ? SimdXmm(context, n) : SimdFromQuad(SimdMm(context, n));
}

inline void SimdSetRegister(CpuContext* context, unsigned n, bool xmm, const SimdValue& value) {
    if (xmm)
        SimdSetXmm(context, n, value);
    else
        SimdMm(context, n) = value.Get<uint64_t>(0);
}

template <typename T>
T SimdSaturate(int64_t value) {
    return static_cast<T>(
        std::clamp<int64_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The common checks in their order: the prefix, the operand kind and
// OSFXSR (all #UD), then the alignment of a 16-byte operand (#GP(0)),
// before any memory is touched.
inline CpuStatus SimdCheck(CpuContext* context, SimdShape shape) {
    bool memory = SimdIsMemory(context);
    if (!shape.width || (memory && (shape.flags & kSimdRegOnly)) ||
        (!memory && (shape.flags & kSimdMemOnly)) ||
        ((shape.flags & kSimdXmm) && !(context->cr[4] & kSimdCr4Osfxsr))) {
        return kCpuStatusInvalidOpcode;
    }
    if (memory && (shape.flags & kSimdAligned) && shape.width == 16 &&
        (CpuLinear(context, context->segment, context->effectiveAddress) & 15)) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    return kCpuStatusDone;
}

inline CpuStatus SimdReadMemory(CpuContext* context, uint32_t width, void* buffer) {
    return CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, width, buffer, 0,
                         0);
}

inline CpuStatus SimdWriteMemory(CpuContext* context, uint32_t width, const void* buffer) {
    return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, width, buffer,
                          0, 0);
}

// The rm operand as the shape reads it, zero-extended to 16 bytes: memory of
// the shape's width, or the register of the shape's file.
inline CpuStatus SimdReadSource(CpuContext* context, SimdShape shape, SimdValue* source) {
    *source = {};
    if (SimdIsMemory(context))
        return SimdReadMemory(context, shape.width, source->bytes);
    if (shape.flags & kSimdRmMmx)
        source->Set<uint64_t>(0, SimdMm(context, context->rm));
    else if (shape.flags & kSimdRmGpr)
        source->Set<uint64_t>(0, context->gpr[context->rm]);
    else
        *source = SimdXmm(context, context->rm);
    return kCpuStatusDone;
}

// The checks, then the source: what most handlers start with.
inline CpuStatus SimdFetch(CpuContext* context, const SimdShapes& shapes, unsigned form,
                           SimdValue* source) {
    CpuStatus status = SimdCheck(context, shapes[form]);
    if (status)
        return status;
    return SimdReadSource(context, shapes[form], source);
}

// A quiet NaN keeps its payload; the quiet bit is the top fraction bit.
inline float SimdQuiet(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits |= 0x00400000;
    std::memcpy(&value, &bits, 4);
    return value;
}

inline double SimdQuiet(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    bits |= 0x0008000000000000ull;
    std::memcpy(&value, &bits, 8);
    return value;
}

// The compare predicates of CMPPS, CMPPD, CMPSS and CMPSD (immediate AND 7):
// EQ, LT, LE, UNORD, NEQ, NLT, NLE, ORD.
bool SimdComparePredicateFloat(unsigned predicate, float d, float s);
bool SimdComparePredicateDouble(unsigned predicate, double d, double s);

// One IEEE operation of the unit, in round-to-nearest-even. A NaN operand
// propagates quieted; with two, the destination's wins, as on the processor.
// Written out so that the host's operand order cannot choose.
template <typename T, typename Operation>
T SimdArithmetic(T d, T s) {
    if (std::isnan(d))
        return SimdQuiet(d);
    if (std::isnan(s))
        return SimdQuiet(s);
    return Operation::Apply(d, s);
}

template <typename T>
struct SimdPlus {
    static T Apply(T d, T s) { return d + s; }
};
template <typename T>
struct SimdMinus {
    static T Apply(T d, T s) { return d - s; }
};
template <typename T>
struct SimdTimes {
    static T Apply(T d, T s) { return d * s; }
};
template <typename T>
struct SimdQuotient {
    static T Apply(T d, T s) { return d / s; }
};

// 1 / s and 1 / square root of s in full binary32 precision, not the
// processor's approximation.
float SimdReciprocal(float s);
float SimdReciprocalSqrt(float s);
