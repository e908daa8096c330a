// Stack accesses shared by the integer rows: through SS at `stackWidth`, the
// stack pointer (or a copy of it) moved only when the access succeeds.
#pragma once

#include "cpu/core/operands.h"

// Push and pop at an explicit stack width: a far transfer works on the
// stack with the width of the code segment it goes to.
inline CpuStatus CpuPushAt(CpuContext* context, uint64_t* stackPointer, unsigned stackWidth,
                           unsigned width, uint64_t value) {
    return CpuWriteMemory(context, kCpuSegSs, stackPointer, stackWidth, width, &value,
                          -static_cast<int64_t>(width), kCpuAccessPreStep);
}

inline CpuStatus CpuPopAt(CpuContext* context, uint64_t* stackPointer, unsigned stackWidth,
                          unsigned width, uint64_t* value) {
    *value = 0;
    return CpuReadMemory(context, kCpuSegSs, stackPointer, stackWidth, width, value, width,
                         kCpuAccessPostStep);
}

inline CpuStatus CpuPush(CpuContext* context, uint64_t* stackPointer, unsigned width,
                         uint64_t value) {
    return CpuPushAt(context, stackPointer, context->stackWidth, width, value);
}

inline CpuStatus CpuPop(CpuContext* context, uint64_t* stackPointer, unsigned width,
                        uint64_t* value) {
    return CpuPopAt(context, stackPointer, context->stackWidth, width, value);
}

// Reads `width` bytes at SS:*stackPointer and leaves the pointer alone.
inline CpuStatus CpuPeek(CpuContext* context, const uint64_t* stackPointer, unsigned width,
                         uint64_t* value) {
    uint64_t at = *stackPointer;
    *value = 0;
    return CpuReadMemory(context, kCpuSegSs, &at, context->stackWidth, width, value, 0, 0);
}

// Adds `amount` to a stack pointer as a register of `stackWidth`: the low
// word alone, the low dword zero-extended, or all 64 bits.
inline void CpuRaiseStackPointer(const CpuContext* context, uint64_t* stackPointer,
                                 uint64_t amount) {
    CpuStepOffset(stackPointer, context->stackWidth, static_cast<int64_t>(amount),
                  kCpuAccessPostStep, 0);
}

// Width of near branches and their stack slots: 8 in 64-bit mode (2 with
// 66, REX.W changing nothing), else the legacy width.
inline unsigned CpuBranchWidth(const CpuContext* context) {
    return CpuPushWidth(context);
}

// Records a control transfer (run flags 0x40 or 0x80) with its branch kind,
// before CS:RIP change.
inline void CpuRecordBranch(CpuContext* context, uint8_t kind) {
    if (context->runFlags & (kCpuRunRecordBranches | kCpuRunRecordFarBranches)) {
        context->lastBranchSource = context->segments[kCpuSegCs].base + context->rip;
        context->branchMarker = kind;
    }
}
