// Flag instructions: PUSHF and POPF with their privilege rules, SAHF and
// LAHF, CMC, CLC, STC, CLD, STD, CLI and STI, and SALC.
#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/stack.h"

namespace {

constexpr uint64_t kIf = 1ull << 9;
constexpr uint64_t kIopl = 3ull << 12;
constexpr uint64_t kVm = 1ull << 17;
constexpr uint64_t kVif = 1ull << 19;
constexpr uint64_t kVip = 1ull << 20;
// The bits POPF can write: bits 3, 5, 15 and 22-31 stay clear.
constexpr uint64_t kPoppable = 0x3F7FD7;
constexpr uint64_t kCr4Vme = 1ull << 0;
constexpr uint64_t kCr4Pvi = 1ull << 1;

unsigned Iopl(uint64_t rflags) {
    return (rflags >> 12) & 3;
}

CpuStatus GeneralProtection(CpuContext* context) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

// CPL for CLI and STI: 0 in privileged host mode, 3 in real and
// virtual-8086 mode, else the RPL of CS.
unsigned InterruptCpl(const CpuContext* context) {
    if (context->runFlags & kCpuRunPrivileged)
        return 0;
    if (context->mode <= kCpuModeV86)
        return 3;
    return context->segments[kCpuSegCs].selector & 3;
}

// CLI and STI: IF when IOPL allows it; the virtual flag VIF under VME (in
// virtual-8086 mode) or PVI (at CPL 3); otherwise #GP(0).
CpuStatus SetInterruptFlag(CpuContext* context, bool set) {
    unsigned cpl = InterruptCpl(context);
    uint64_t flag;
    if (Iopl(context->rflags) >= cpl) {
        flag = kIf;
        if (set)
            context->pendingTraps |= kCpuTrapInterruptShadow;
    } else if (context->mode == kCpuModeV86 && (context->cr[4] & kCr4Vme)) {
        flag = kVif;
    } else if (context->mode >= kCpuModeProtected16 && (context->cr[4] & kCr4Pvi) &&
               !(context->runFlags & kCpuRunPrivileged) && cpl == 3) {
        flag = kVif;
    } else {
        return GeneralProtection(context);
    }
    context->rflags = set ? context->rflags | flag : context->rflags & ~flag;
    return kCpuStatusDone;
}

}  // namespace

// The image never carries RF or VM; in virtual-8086 mode below IOPL 3 only
// the VME form (16-bit) runs, reporting VIF as IF and IOPL as 3.
CpuStatus CpuOpPushf(CpuContext* context) {
    unsigned width = CpuPushWidth(context);
    uint64_t image = context->rflags & ~(kCpuFlagRf | kVm);
    if (context->mode == kCpuModeV86 && Iopl(context->rflags) < 3) {
        if (!(context->cr[4] & kCr4Vme) || width != 2)
            return GeneralProtection(context);
        image = (image & ~kIf) | kIopl | (context->rflags & kVif ? kIf : 0);
    }
    return CpuPush(context, &context->gpr[kCpuRsp], width, image);
}

CpuStatus CpuOpPopf(CpuContext* context) {
    unsigned width = CpuPushWidth(context);
    uint64_t current = context->rflags, popped;
    CpuStatus status = CpuPeek(context, &context->gpr[kCpuRsp], width, &popped);
    if (status)
        return status;
    uint64_t mask = CpuSizeMask(width);
    uint64_t image = (current & ~mask) | (popped & mask);
    // VM, VIF and VIP are never popped; RF is cleared.
    image = (image & ~(kCpuFlagRf | kVm | kVif | kVip)) | (current & (kVm | kVif | kVip));
    uint64_t keep = 0;  // bits that keep their current values
    switch (context->mode) {
        case kCpuModeReal:
            break;
        case kCpuModeV86:
            if (Iopl(current) == 3) {
                keep = kIopl;
                break;
            }
            if (!(context->cr[4] & kCr4Vme) || width != 2)
                return GeneralProtection(context);
            if ((image & kCpuFlagTf) || ((image & kIf) && (current & kVip)))
                return GeneralProtection(context);
            keep = kIf | kIopl;
            image = (image & ~kVif) | (image & kIf ? kVif : 0);
            break;
        default: {
            unsigned cpl = context->runFlags & kCpuRunPrivileged
                               ? 0
                               : context->segments[kCpuSegCs].selector & 3;
            if (cpl > 0)
                keep = kIopl | (cpl > Iopl(current) ? kIf : 0);
            break;
        }
    }
    image = (image & ~keep) | (current & keep);
    context->rflags = (current & ~0xFFFFFFFFull) | (image & kPoppable) | 0x2;
    CpuRaiseStackPointer(context, &context->gpr[kCpuRsp], width);
    return kCpuStatusDone;
}

CpuStatus CpuOpSahf(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint64_t ah = (context->gpr[kCpuRax] >> 8) & 0xFF;
    context->rflags = (context->rflags & ~0xFFull) | (ah & 0xD7) | 0x2;
    return kCpuStatusDone;
}

CpuStatus CpuOpLahf(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint64_t& rax = context->gpr[kCpuRax];
    rax = (rax & ~0xFF00ull) | (context->rflags & 0xFF) << 8;
    return kCpuStatusDone;
}

CpuStatus CpuOpCmc(CpuContext* context) {
    context->rflags ^= kCpuFlagCf;
    return kCpuStatusDone;
}
CpuStatus CpuOpClc(CpuContext* context) {
    context->rflags &= ~kCpuFlagCf;
    return kCpuStatusDone;
}
CpuStatus CpuOpStc(CpuContext* context) {
    context->rflags |= kCpuFlagCf;
    return kCpuStatusDone;
}
CpuStatus CpuOpCld(CpuContext* context) {
    context->rflags &= ~kCpuFlagDf;
    return kCpuStatusDone;
}
CpuStatus CpuOpStd(CpuContext* context) {
    context->rflags |= kCpuFlagDf;
    return kCpuStatusDone;
}
CpuStatus CpuOpCli(CpuContext* context) {
    return SetInterruptFlag(context, false);
}
CpuStatus CpuOpSti(CpuContext* context) {
    return SetInterruptFlag(context, true);
}

// SALC: AL from CF, flags untouched.
CpuStatus CpuOpSalc(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint64_t& rax = context->gpr[kCpuRax];
    rax = (rax & ~0xFFull) | (context->rflags & kCpuFlagCf ? 0xFF : 0);
    return kCpuStatusDone;
}
