// Compare-and-exchange and exchange-and-add: CMPXCHG, XADD and group 9
// (CMPXCHG8B, CMPXCHG16B). One emulated processor runs one instruction at a
// time, so LOCK needs no host atomics.
#include <cstring>

#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"

namespace {

// Flags of CMP accumulator, destination; true when they are equal.
bool CompareWithAccumulator(CpuContext* context, uint64_t accumulator, uint64_t destination,
                            unsigned width) {
    uint64_t scratch = accumulator;
    CpuAluSub(context, &scratch, destination, static_cast<uint8_t>(width), false, true, false);
    return accumulator == destination;
}

// CMPXCHG: equal, the destination receives register `reg`; not equal, the
// accumulator receives the destination. On memory the byte form always writes
// its operand back (and fills AL only after that write), the wider forms only
// when equal; a destination that refuses the write is written back unchanged
// so that the write reports the fault with nothing changed.
CpuStatus CompareExchange(CpuContext* context, unsigned width) {
    uint64_t accumulator = CpuGetRegister(context, kCpuRax, width);
    uint64_t source = CpuGetRegister(context, context->reg, width);
    if (context->rm < kCpuRmMemory) {
        uint64_t destination = CpuGetRegister(context, context->rm, width);
        if (CompareWithAccumulator(context, accumulator, destination, width)) {
            CpuSetRegister(context, context->rm, width, source);
        } else {
            CpuSetRegister(context, kCpuRax, width, destination);
        }
        return kCpuStatusDone;
    }
    uint64_t destination = 0;
    CpuStatus status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                                     width, &destination, 0, 0);
    if (status)
        return status;
    if (!CpuWriteBackAllowed(context, context->segment))
        return CpuWriteBackOperand(context, width, &destination);
    if (CompareWithAccumulator(context, accumulator, destination, width))
        return CpuWriteBackOperand(context, width, &source);
    if (width == 1) {
        status = CpuWriteBackOperand(context, width, &destination);
        if (status)
            return status;
    }
    CpuSetRegister(context, kCpuRax, width, destination);
    return kCpuStatusDone;
}

// XADD: the destination receives the sum, then register `reg` the old
// destination, so a register added to itself ends with its old value. On
// memory the register changes before the write-back.
CpuStatus ExchangeAdd(CpuContext* context, unsigned width) {
    uint64_t source = CpuGetRegister(context, context->reg, width);
    auto add = [context, source, width](uint64_t old) {
        uint64_t sum = old;
        CpuAluAdd(context, &sum, source, static_cast<uint8_t>(width), false, true);
        return sum;
    };
    if (context->rm < kCpuRmMemory) {
        uint64_t old = CpuGetRegister(context, context->rm, width);
        CpuSetRegisterResult(context, context->rm, width, add(old));
        CpuSetRegister(context, context->reg, width, old);
        return kCpuStatusDone;
    }
    return CpuModifyMemory(context, &context->effectiveAddress, width, [&](uint64_t old) {
        uint64_t sum = add(old);
        CpuSetRegister(context, context->reg, width, old);
        return sum;
    });
}

}  // namespace

CpuStatus CpuOpCmpxchgEbGb(CpuContext* context) {
    return CompareExchange(context, 1);
}
CpuStatus CpuOpCmpxchgEvGv(CpuContext* context) {
    return CompareExchange(context, context->operandSize);
}

CpuStatus CpuOpXaddEbGb(CpuContext* context) {
    return ExchangeAdd(context, 1);
}
CpuStatus CpuOpXaddEvGv(CpuContext* context) {
    return ExchangeAdd(context, context->operandSize);
}

// Group 9: /1 on memory only. CMPXCHG16B (REX.W) compares RDX:RAX with a
// 16-aligned operand, CMPXCHG8B (also with 66) EDX:EAX with 8 bytes; equal,
// the operand becomes RCX:RBX (ECX:EBX), else the registers receive it. The
// operand is written back either way; flags and registers change only once
// that write has succeeded, and only ZF.
CpuStatus CpuOpGroup9(CpuContext* context) {
    if ((context->reg & 7) != 1 || context->rm < kCpuRmMemory)
        return kCpuStatusInvalidOpcode;
    unsigned half = context->operandSize == 8 ? 8 : 4;
    if (half == 8 && (CpuLinear(context, context->segment, context->effectiveAddress) & 15)) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    uint8_t operand[16] = {};
    CpuStatus status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                                     2 * half, operand, 0, 0);
    if (status)
        return status;
    if (!CpuWriteBackAllowed(context, context->segment))
        return CpuWriteBackOperand(context, 2 * half, operand);
    uint64_t low = 0, high = 0;
    std::memcpy(&low, operand, half);
    std::memcpy(&high, operand + half, half);
    uint64_t mask = CpuSizeMask(half);
    uint64_t* gpr = context->gpr;
    bool equal = low == (gpr[kCpuRax] & mask) && high == (gpr[kCpuRdx] & mask);
    if (equal) {
        std::memcpy(operand, &gpr[kCpuRbx], half);
        std::memcpy(operand + half, &gpr[kCpuRcx], half);
    }
    status = CpuWriteBackOperand(context, 2 * half, operand);
    if (status)
        return status;
    if (equal) {
        context->rflags |= kCpuFlagZf;
    } else {
        context->rflags &= ~kCpuFlagZf;
        gpr[kCpuRax] = low;
        gpr[kCpuRdx] = high;
    }
    return kCpuStatusDone;
}
