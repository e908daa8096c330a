// Far control transfers: the code-segment rules of a far target, far CALL and
// JMP (direct and through memory), RETF, IRET in every mode, and group 5
// (INC, DEC, near and far CALL and JMP, PUSH Ev).
//
// A far transfer computes its whole outcome first (the new CS, `mode`, run
// flags and stack width, the new RSP, flags and SS) and stores it only when
// every step has succeeded, so a failing transfer leaves the processor as it
// was.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/segments.h"
#include "cpu/integer/stack.h"

namespace {

constexpr uint64_t kCr4Vme = 1ull << 0;

CpuStatus Fault(CpuContext* context, CpuStatus status, uint32_t code) {
    context->errorCode = code;
    return status;
}

// Pushes the return CS and offset of a far CALL on a copy of RSP, each
// `width` bytes, with the stack width of the new code segment.
CpuStatus PushReturn(CpuContext* context, uint64_t* stackPointer, const CpuFarTarget& target,
                     unsigned width) {
    CpuStatus status = CpuPushAt(context, stackPointer, target.stackWidth, width,
                                 context->segments[kCpuSegCs].selector);
    if (status)
        return status;
    return CpuPushAt(context, stackPointer, target.stackWidth, width,
                     context->rip + context->length);
}

// JMP and CALL far: the target's CS takes the current privilege as its RPL
// in protected mode; CALL pushes the return address first.
CpuStatus FarTransfer(CpuContext* context, uint64_t offset, uint16_t selector, bool call,
                      unsigned pushWidth, uint8_t kind) {
    CpuFarTarget target;
    CpuStatus status = CpuLoadFarTarget(context, offset, selector, &target);
    if (status)
        return status;
    if (context->mode >= kCpuModeProtected16) {
        target.code.selector =
            static_cast<uint16_t>((selector & ~3u) | CpuCurrentPrivilege(context));
    }
    uint64_t stackPointer = context->gpr[kCpuRsp];
    if (call) {
        status = PushReturn(context, &stackPointer, target, pushWidth);
        if (status)
            return status;
    }
    CpuRecordBranch(context, kind);
    CpuCommitFarTarget(context, target);
    context->gpr[kCpuRsp] = stackPointer;
    return kCpuStatusRipSet;
}

// CALL far and JMP far with the pointer in the instruction (16:16 or 16:32).
CpuStatus FarDirect(CpuContext* context, bool call) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    unsigned width = context->immediateLength - 2u;
    uint64_t offset = context->immediate & CpuSizeMask(width);
    auto selector = static_cast<uint16_t>(context->immediate >> (8 * width));
    return FarTransfer(context, offset, selector, call, width,
                       call ? kCpuBranchCallFar : kCpuBranchJmpFar);
}

// CALL far and JMP far through a pointer in memory: a 2- or 4-byte offset
// (never 8) and the selector after it.
CpuStatus FarIndirect(CpuContext* context, bool call) {
    if (context->rm < kCpuRmMemory)
        return kCpuStatusInvalidOpcode;
    unsigned width = CpuLegacyWidth(context);
    uint64_t offset = 0;
    CpuStatus status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                                     width, &offset, 0, 0);
    if (status)
        return status;
    uint16_t selector = 0;
    status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, 2, &selector,
                           width, 0);
    if (status)
        return status;
    return FarTransfer(context, offset, selector, call, context->operandSize,
                       call ? kCpuBranchCallFarIndirect : kCpuBranchJmpFarIndirect);
}

// CALL and JMP near through a register or memory.
CpuStatus NearIndirect(CpuContext* context, bool call) {
    unsigned width = CpuBranchWidth(context);
    uint64_t target;
    CpuStatus status = CpuReadOperand(context, width, &target);
    if (status)
        return status;
    bool valid = context->mode == kCpuModeLong ? CpuIsCanonical(target)
                                               : target <= context->segments[kCpuSegCs].limit;
    if (!valid)
        return Fault(context, kCpuStatusGeneralProtection, 0);
    if (call) {
        status = CpuPush(context, &context->gpr[kCpuRsp], width, context->rip + context->length);
        if (status)
            return status;
    }
    CpuRecordBranch(context, call ? kCpuBranchCallIndirect : kCpuBranchJmpIndirect);
    context->rip = target;
    return kCpuStatusRipSet;
}

CpuStatus Retf(CpuContext* context, bool release) {
    unsigned size = context->operandSize;
    uint64_t stackPointer = context->gpr[kCpuRsp];
    uint64_t offset, selector;
    CpuStatus status = CpuPop(context, &stackPointer, size, &offset);
    if (status)
        return status;
    status = CpuPop(context, &stackPointer, size, &selector);
    if (status)
        return status;
    auto code = static_cast<uint16_t>(selector);
    if (context->mode >= kCpuModeProtected16 && (code & 3) < CpuCurrentPrivilege(context))
        return Fault(context, kCpuStatusGeneralProtection, code & 0xFFFCu);
    CpuFarTarget target;
    status = CpuLoadFarTarget(context, offset, code, &target);
    if (status)
        return status;
    if (release) {
        CpuStepOffset(&stackPointer, target.stackWidth, context->immediate & 0xFFFF,
                      kCpuAccessPostStep, 0);
    }
    CpuRecordBranch(context, release ? kCpuBranchRetfImm : kCpuBranchRetf);
    CpuCommitFarTarget(context, target);
    context->gpr[kCpuRsp] = stackPointer;
    return kCpuStatusRipSet;
}

// Replaces the low 32 bits of RFLAGS with a flags image the processor can hold.
uint64_t WithFlags(uint64_t rflags, uint64_t image) {
    return (rflags & ~0xFFFFFFFFull) | CpuValidFlags(image);
}

uint64_t Keep(uint64_t image, uint64_t old, uint64_t bits) {
    return (image & ~bits) | (old & bits);
}

struct IretFrame {
    uint64_t stackPointer;  // the copy of RSP past the frame
    uint64_t offset;
    uint16_t selector;
    uint64_t image;
    unsigned size;
};

CpuStatus IretReal(CpuContext* context, const IretFrame& frame) {
    CpuFarTarget target;
    CpuStatus status = CpuLoadFarTarget(context, frame.offset, frame.selector, &target);
    if (status)
        return status;
    uint64_t old = context->rflags;
    uint64_t image = frame.size == 2
                         ? Keep(frame.image, old, ~0xFFFFull)
                         : Keep(frame.image, old, kCpuFlagVm | kCpuFlagVif | kCpuFlagVip);
    CpuRecordBranch(context, kCpuBranchIret);
    CpuCommitFarTarget(context, target);
    context->rflags = WithFlags(old, image);
    context->gpr[kCpuRsp] = frame.stackPointer;
    return kCpuStatusRipSet;
}

// IRET inside virtual-8086 mode: a 16-bit frame only, and only when IOPL is
// 3 or the mode extensions are on.
CpuStatus IretV86(CpuContext* context, const IretFrame& frame) {
    uint64_t old = context->rflags;
    bool allowed = ((old & kCpuFlagIopl) == kCpuFlagIopl || (context->cr[4] & kCr4Vme)) &&
                   frame.size == 2 && !(frame.image & kCpuFlagTf) &&
                   !((frame.image & kCpuFlagIf) && (old & kCpuFlagVip));
    if (!allowed)
        return Fault(context, kCpuStatusGeneralProtection, 0);
    CpuFarTarget target;
    CpuStatus status = CpuLoadFarTarget(context, frame.offset, frame.selector, &target);
    if (status)
        return status;
    uint64_t image = Keep(frame.image, old, ~0xFFFFull | kCpuFlagIf | kCpuFlagIopl);
    image = (image & ~(kCpuFlagVif | kCpuFlagRf)) | (old & kCpuFlagIf ? kCpuFlagVif : 0);
    CpuRecordBranch(context, kCpuBranchIret);
    CpuCommitFarTarget(context, target);
    context->rflags = WithFlags(old, image);
    context->gpr[kCpuRsp] = frame.stackPointer;
    return kCpuStatusRipSet;
}

// IRET from protected mode to virtual-8086 mode: ESP, SS, ES, DS, FS and GS
// follow the frame, each four bytes.
CpuStatus IretToV86(CpuContext* context, const IretFrame& frame) {
    uint64_t stackPointer = frame.stackPointer;
    uint64_t values[6];
    for (uint64_t& value : values) {
        CpuStatus status = CpuPop(context, &stackPointer, 4, &value);
        if (status)
            return status;
    }
    CpuFarTarget target;
    CpuStatus status =
        CpuLoadFarTargetIn(context, kCpuModeV86, frame.offset, frame.selector, &target);
    if (status)
        return status;
    // The stack of virtual-8086 code is a 16-bit one, as its SS is.
    target.stackWidth = 2;
    const uint8_t order[5] = {kCpuSegSs, kCpuSegEs, kCpuSegDs, kCpuSegFs, kCpuSegGs};
    CpuSegment segments[5];
    for (int i = 0; i < 5; ++i) {
        CpuLoadDescriptorIn(context, kCpuModeV86, static_cast<uint16_t>(values[i + 1]),
                            &segments[i]);
    }
    CpuRecordBranch(context, kCpuBranchIret);
    CpuCommitFarTarget(context, target);
    for (int i = 0; i < 5; ++i)
        context->segments[order[i]] = segments[i];
    context->gpr[kCpuRsp] = values[0];
    context->rflags = WithFlags(context->rflags, frame.image);
    return kCpuStatusRipSet;
}

// IRET in protected and 64-bit mode: the checks and the stack pops after the
// far target already see the new code segment's mode and stack width.
CpuStatus IretProtected(CpuContext* context, const IretFrame& frame) {
    unsigned cpl = CpuCurrentPrivilege(context);
    if ((frame.selector & 3) < cpl)
        return Fault(context, kCpuStatusGeneralProtection, frame.selector & 0xFFFCu);
    CpuFarTarget target;
    CpuStatus status = CpuLoadFarTarget(context, frame.offset, frame.selector, &target);
    if (status)
        return status;
    unsigned newCpl = frame.selector & 3;
    bool switchStack =
        target.mode == kCpuModeLong || CpuDescriptorPrivilege(target.code.access) != cpl;
    uint64_t stackPointer = frame.stackPointer;
    CpuSegment stack = context->segments[kCpuSegSs];
    uint8_t stackWidth = target.stackWidth;
    if (switchStack) {
        uint64_t newRsp, newSs;
        status = CpuPopAt(context, &stackPointer, target.stackWidth, frame.size, &newRsp);
        if (status)
            return status;
        status = CpuPopAt(context, &stackPointer, target.stackWidth, frame.size, &newSs);
        if (status)
            return status;
        status = CpuLoadDataSegmentAs(context, kCpuSegSs, static_cast<uint16_t>(newSs), target.mode,
                                      newCpl, &stack, &stackWidth);
        if (status)
            return status;
        stackPointer = newRsp;
    }

    uint64_t old = context->rflags;
    uint64_t image;
    if (frame.size == 2) {
        image = Keep(frame.image, old, ~0xFFFFull);
    } else {
        uint64_t kept = kCpuFlagVm;
        if (!CpuIsPrivileged(context))
            kept |= kCpuFlagVif | kCpuFlagVip;
        image = Keep(frame.image, old, kept) & ~kCpuFlagRf;
    }
    if (cpl > ((old & kCpuFlagIopl) >> 12))
        image = Keep(image, old, kCpuFlagIf);

    CpuRecordBranch(context, kCpuBranchIret);
    CpuCommitFarTarget(context, target);
    if (switchStack) {
        context->segments[kCpuSegSs] = stack;
        context->stackWidth = stackWidth;
    }
    context->gpr[kCpuRsp] = stackPointer;
    context->rflags = WithFlags(old, image);
    return kCpuStatusRipSet;
}

}  // namespace

CpuStatus CpuLoadFarTargetIn(CpuContext* context, uint8_t mode, uint64_t offset, uint16_t selector,
                             CpuFarTarget* out) {
    CpuSegment code;
    CpuStatus status = CpuLoadDescriptorIn(context, mode, selector, &code);
    if (status)
        return status;
    if (mode >= kCpuModeProtected16) {
        // Only code segments: call gates, task gates and task switches are
        // not supported.
        unsigned cpl = CpuCurrentPrivilege(context);
        unsigned rpl = selector & 3;
        bool allowed = CpuIsConformingCode(code.access) ||
                       CpuDescriptorPrivilege(code.access) >= (cpl > rpl ? cpl : rpl);
        if (!CpuIsCodeDescriptor(code.access) || !allowed)
            return Fault(context, kCpuStatusGeneralProtection, selector & 0xFFFCu);
        code.access &= ~1u;
        if (!(code.access & 0x80))
            return Fault(context, kCpuStatusNotPresent, selector & 0xFFFCu);
    }
    out->runFlags = context->runFlags;
    out->stackWidth = context->stackWidth;
    out->writableCaches = false;
    if ((code.flags & 0x20) && CpuLongModeActive(context)) {
        if (!CpuIsCanonical(offset))
            return Fault(context, kCpuStatusGeneralProtection, 0);
        code.base = 0;
        code.limit = ~0ull;
        code.flags = 0xCF;
        out->runFlags |= kCpuRunCodeCache;
        out->writableCaches = true;
        out->mode = kCpuModeLong;
        out->stackWidth = 8;
    } else {
        if (offset > code.limit)
            return Fault(context, kCpuStatusGeneralProtection, 0);
        // Cached code bytes skip the limit test, so the cache stays off for a
        // limit that ends inside a page.
        bool pageLimit = (code.limit & 0xFFF) == 0xFFF;
        bool protectedMode = mode == kCpuModeProtected16 || mode == kCpuModeProtected32;
        if (!protectedMode || pageLimit) {
            out->runFlags |= kCpuRunCodeCache;
        } else {
            out->runFlags &= ~kCpuRunCodeCache;
        }
        if (mode == kCpuModeProtected16)
            out->runFlags &= ~kCpuRunPrivileged;
        if (mode == kCpuModeV86) {
            out->mode = kCpuModeV86;
        } else if (context->cr[0] & kCpuCr0Pe) {
            out->mode = code.flags & 0x40 ? kCpuModeProtected32 : kCpuModeProtected16;
        } else {
            out->mode = kCpuModeReal;
        }
    }
    out->code = code;
    out->offset = offset;
    return kCpuStatusDone;
}

CpuStatus CpuLoadFarTarget(CpuContext* context, uint64_t offset, uint16_t selector,
                           CpuFarTarget* out) {
    return CpuLoadFarTargetIn(context, context->mode, offset, selector, out);
}

void CpuCommitFarTarget(CpuContext* context, const CpuFarTarget& target) {
    context->segments[kCpuSegCs] = target.code;
    context->rip = target.offset;
    context->mode = target.mode;
    context->stackWidth = target.stackWidth;
    context->runFlags = target.runFlags;
    if (target.writableCaches) {
        for (int i = kCpuSegEs; i <= kCpuSegGs; ++i)
            context->segments[i].access |= 1;
    }
}

CpuStatus CpuOpCallFarAp(CpuContext* context) {
    return FarDirect(context, true);
}
CpuStatus CpuOpJmpFarAp(CpuContext* context) {
    return FarDirect(context, false);
}
CpuStatus CpuOpRetf(CpuContext* context) {
    return Retf(context, false);
}
CpuStatus CpuOpRetfIw(CpuContext* context) {
    return Retf(context, true);
}

CpuStatus CpuOpIret(CpuContext* context) {
    uint8_t mode = context->mode;
    if (mode >= kCpuModeProtected16 && (context->rflags & kCpuFlagNt)) {
        // No task return: outside long mode the instruction does nothing.
        return CpuLongModeActive(context) ? Fault(context, kCpuStatusGeneralProtection, 0)
                                          : kCpuStatusDone;
    }
    IretFrame frame;
    frame.size = context->operandSize;
    frame.stackPointer = context->gpr[kCpuRsp];
    uint64_t selector;
    CpuStatus status = CpuPop(context, &frame.stackPointer, frame.size, &frame.offset);
    if (!status)
        status = CpuPop(context, &frame.stackPointer, frame.size, &selector);
    if (!status)
        status = CpuPop(context, &frame.stackPointer, frame.size, &frame.image);
    if (status)
        return status;
    frame.selector = static_cast<uint16_t>(selector);
    if (mode == kCpuModeReal)
        return IretReal(context, frame);
    if (mode == kCpuModeV86)
        return IretV86(context, frame);
    bool toV86 = frame.size >= 4 && (frame.image & kCpuFlagVm) && CpuIsPrivileged(context) &&
                 !CpuLongModeActive(context);
    return toV86 ? IretToV86(context, frame) : IretProtected(context, frame);
}

CpuStatus CpuOpGroup5(CpuContext* context) {
    unsigned operation = context->reg & 7;
    if (operation == 7 || (operation > 1 && (context->prefixes & kCpuPrefixLock)))
        return kCpuStatusInvalidOpcode;
    unsigned size = context->operandSize;
    switch (operation) {
        case 0:
        case 1:
            return CpuModifyOperand(context, size, [context, size, operation](uint64_t old) {
                uint64_t value = old;
                if (operation == 0) {
                    CpuAluAdd(context, &value, 1, static_cast<uint8_t>(size), false, false);
                } else {
                    CpuAluSub(context, &value, 1, static_cast<uint8_t>(size), false, false, true);
                }
                return value;
            });
        case 2:
            return NearIndirect(context, true);
        case 3:
            return FarIndirect(context, true);
        case 4:
            return NearIndirect(context, false);
        case 5:
            return FarIndirect(context, false);
        default: {
            unsigned width = CpuPushWidth(context);
            uint64_t value;
            CpuStatus status = CpuReadOperand(context, width, &value);
            if (status)
                return status;
            return CpuPush(context, &context->gpr[kCpuRsp], width, value);
        }
    }
}
