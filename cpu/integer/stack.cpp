// Stack rows among 00-7F: PUSH of ES, CS, SS and DS, PUSH and POP of a
// register, PUSHA and POPA, and PUSH of an immediate. RSP changes only when
// an access succeeds.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"

namespace {

CpuStatus Push(CpuContext* context, uint64_t* stackPointer, unsigned width, uint64_t value) {
    return CpuWriteMemory(context, kCpuSegSs, stackPointer, context->stackWidth, width, &value,
                          -static_cast<int64_t>(width), kCpuAccessPreStep);
}

CpuStatus Pop(CpuContext* context, uint64_t* stackPointer, unsigned width, uint64_t* value) {
    *value = 0;
    return CpuReadMemory(context, kCpuSegSs, stackPointer, context->stackWidth, width, value, width,
                         kCpuAccessPostStep);
}

// Replaces the low `width` bytes of a register; the rest stays.
void MergeLow(uint64_t* slot, unsigned width, uint64_t value) {
    uint64_t mask = CpuSizeMask(width);
    *slot = (*slot & ~mask) | (value & mask);
}

CpuStatus PushSegment(CpuContext* context, uint8_t segment) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    return Push(context, &context->gpr[kCpuRsp], CpuLegacyWidth(context),
                context->segments[segment].selector);
}

unsigned RegisterOfRow(const CpuContext* context) {
    return (context->savedRow & 7) | (context->prefixes & kCpuPrefixRexB ? 8 : 0);
}

CpuStatus PushRegister(CpuContext* context) {
    unsigned n = RegisterOfRow(context);
    return Push(context, &context->gpr[kCpuRsp], CpuPushWidth(context), context->gpr[n]);
}

CpuStatus PopRegister(CpuContext* context) {
    unsigned n = RegisterOfRow(context);
    unsigned width = CpuPushWidth(context);
    uint64_t value;
    CpuStatus status = Pop(context, &context->gpr[kCpuRsp], width, &value);
    if (status)
        return status;
    // POP RSP: the value read replaces the raised stack pointer.
    MergeLow(&context->gpr[n], width, value);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuOpPushEs(CpuContext* context) {
    return PushSegment(context, kCpuSegEs);
}
CpuStatus CpuOpPushCs(CpuContext* context) {
    return PushSegment(context, kCpuSegCs);
}
CpuStatus CpuOpPushSs(CpuContext* context) {
    return PushSegment(context, kCpuSegSs);
}
CpuStatus CpuOpPushDs(CpuContext* context) {
    return PushSegment(context, kCpuSegDs);
}

CpuStatus CpuOpPushRax(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPushRcx(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPushRdx(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPushRbx(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPushRsp(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPushRbp(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPushRsi(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPushRdi(CpuContext* context) {
    return PushRegister(context);
}
CpuStatus CpuOpPopRax(CpuContext* context) {
    return PopRegister(context);
}
CpuStatus CpuOpPopRcx(CpuContext* context) {
    return PopRegister(context);
}
CpuStatus CpuOpPopRdx(CpuContext* context) {
    return PopRegister(context);
}
CpuStatus CpuOpPopRbx(CpuContext* context) {
    return PopRegister(context);
}
CpuStatus CpuOpPopRsp(CpuContext* context) {
    return PopRegister(context);
}
CpuStatus CpuOpPopRbp(CpuContext* context) {
    return PopRegister(context);
}
CpuStatus CpuOpPopRsi(CpuContext* context) {
    return PopRegister(context);
}
CpuStatus CpuOpPopRdi(CpuContext* context) {
    return PopRegister(context);
}

// PUSHA and POPA work on a copy of RSP, stored back after the last access,
// so a fault leaves RSP as it was.
CpuStatus CpuOpPusha(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    unsigned width = CpuLegacyWidth(context);
    uint64_t stackPointer = context->gpr[kCpuRsp];
    for (unsigned n = kCpuRax; n <= kCpuRdi; ++n) {
        CpuStatus status = Push(context, &stackPointer, width, context->gpr[n]);
        if (status)
            return status;
    }
    context->gpr[kCpuRsp] = stackPointer;
    return kCpuStatusDone;
}

CpuStatus CpuOpPopa(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    unsigned width = CpuLegacyWidth(context);
    uint64_t stackPointer = context->gpr[kCpuRsp];
    for (unsigned n = kCpuRdi + 1; n-- > kCpuRax;) {
        if (n == kCpuRsp) {
            // The saved stack pointer is skipped.
            CpuStepOffset(&stackPointer, context->stackWidth, width, kCpuAccessPostStep, 0);
            continue;
        }
        uint64_t value;
        CpuStatus status = Pop(context, &stackPointer, width, &value);
        if (status)
            return status;
        // Registers already popped keep their values if a later pop faults.
        MergeLow(&context->gpr[n], width, value);
    }
    context->gpr[kCpuRsp] = stackPointer;
    return kCpuStatusDone;
}

// PUSH Iz and PUSH Ib: the sign-extended immediate at the push width.
CpuStatus CpuOpPushImm(CpuContext* context) {
    return Push(context, &context->gpr[kCpuRsp], CpuPushWidth(context), context->immediate);
}
