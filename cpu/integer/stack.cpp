// Stack rows: PUSH of ES, CS, SS, DS, FS and GS, PUSH and POP of a register, PUSHA
// and POPA, PUSH of an immediate, POP Ev, ENTER and LEAVE. RSP changes only
// when every access has succeeded.
#include "cpu/integer/stack.h"
#include "cpu/core/opcode_handlers.h"

namespace {

// Replaces the low `width` bytes of a register; the rest stays.
void MergeLow(uint64_t* slot, unsigned width, uint64_t value) {
    uint64_t mask = CpuSizeMask(width);
    *slot = (*slot & ~mask) | (value & mask);
}

CpuStatus PushSegment(CpuContext* context, uint8_t segment) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    return CpuPush(context, &context->gpr[kCpuRsp], CpuLegacyWidth(context),
                   context->segments[segment].selector);
}

unsigned RegisterOfRow(const CpuContext* context) {
    return (context->savedRow & 7) | (context->prefixes & kCpuPrefixRexB ? 8 : 0);
}

CpuStatus PushRegister(CpuContext* context) {
    unsigned n = RegisterOfRow(context);
    return CpuPush(context, &context->gpr[kCpuRsp], CpuPushWidth(context), context->gpr[n]);
}

CpuStatus PopRegister(CpuContext* context) {
    unsigned n = RegisterOfRow(context);
    unsigned width = CpuPushWidth(context);
    uint64_t value;
    CpuStatus status = CpuPop(context, &context->gpr[kCpuRsp], width, &value);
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

// PUSH FS and PUSH GS run in every mode, at the push width.
CpuStatus CpuOpPushFs(CpuContext* context) {
    return CpuPush(context, &context->gpr[kCpuRsp], CpuPushWidth(context),
                   context->segments[kCpuSegFs].selector);
}
CpuStatus CpuOpPushGs(CpuContext* context) {
    return CpuPush(context, &context->gpr[kCpuRsp], CpuPushWidth(context),
                   context->segments[kCpuSegGs].selector);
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
        CpuStatus status = CpuPush(context, &stackPointer, width, context->gpr[n]);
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
        CpuStatus status = CpuPop(context, &stackPointer, width, &value);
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
    return CpuPush(context, &context->gpr[kCpuRsp], CpuPushWidth(context), context->immediate);
}

// POP Ev: the value is read without moving RSP, stored, and only then is RSP
// raised; a memory destination's address was formed with RSP already raised.
CpuStatus CpuOpPopEv(CpuContext* context) {
    if (context->reg & 7)
        return kCpuStatusInvalidOpcode;
    unsigned width = CpuPushWidth(context);
    uint64_t value;
    CpuStatus status = CpuPeek(context, &context->gpr[kCpuRsp], width, &value);
    if (status)
        return status;
    if (context->rm >= kCpuRmMemory) {
        status = CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, width,
                                &value, 0, 0);
        if (status)
            return status;
        CpuRaiseStackPointer(context, &context->gpr[kCpuRsp], width);
        return kCpuStatusDone;
    }
    // POP RSP: the value read replaces the raised stack pointer.
    CpuRaiseStackPointer(context, &context->gpr[kCpuRsp], width);
    MergeLow(&context->gpr[context->rm], width, value);
    return kCpuStatusDone;
}

// ENTER works on copies of RSP and RBP: the pushes and display reads that
// succeeded stay in memory, but RSP and RBP change only when the whole frame
// (probed for writing) is in place.
CpuStatus CpuOpEnter(CpuContext* context) {
    uint64_t size = context->immediate & 0xFFFF;
    unsigned level = (context->immediate >> 16) & 0x1F;
    unsigned width = CpuBranchWidth(context);
    uint64_t stackPointer = context->gpr[kCpuRsp];
    uint64_t framePointer = context->gpr[kCpuRbp];
    CpuStatus status = CpuPush(context, &stackPointer, width, framePointer);
    if (status)
        return status;
    uint64_t frame = stackPointer;
    if (level > 0) {
        for (unsigned i = 1; i < level; ++i) {
            uint64_t slot = 0;
            status = CpuReadMemory(context, kCpuSegSs, &framePointer, context->stackWidth, width,
                                   &slot, -static_cast<int64_t>(width), kCpuAccessPreStep);
            if (!status)
                status = CpuPush(context, &stackPointer, width, slot);
            if (status)
                return status;
        }
        status = CpuPush(context, &stackPointer, width, frame);
        if (status)
            return status;
    }
    CpuRaiseStackPointer(context, &stackPointer, 0 - size);
    status = CpuProbeMemory(context, kCpuSegSs, &stackPointer, context->stackWidth,
                            size ? static_cast<uint32_t>(size) : 1);
    if (status)
        return status;
    MergeLow(&context->gpr[kCpuRbp], width == 2 ? 2 : 8, frame);
    context->gpr[kCpuRsp] = stackPointer;
    return kCpuStatusDone;
}

// LEAVE: RSP = RBP + width, and RBP = the value saved at SS:RBP.
CpuStatus CpuOpLeave(CpuContext* context) {
    unsigned width = CpuBranchWidth(context);
    uint64_t saved;
    CpuStatus status = CpuPeek(context, &context->gpr[kCpuRbp], width, &saved);
    if (status)
        return status;
    MergeLow(&context->gpr[kCpuRsp], context->stackWidth, context->gpr[kCpuRbp] + width);
    MergeLow(&context->gpr[kCpuRbp], width, saved);
    return kCpuStatusDone;
}
