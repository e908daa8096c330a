// The decimal adjustments DAA, DAS, AAA, AAS, AAM and AAD (#UD in 64-bit
// mode). OF, and for AAA/AAS also PF, ZF and SF, for AAM/AAD CF, AF and OF,
// are left undefined by the architecture; these handlers give them fixed
// values.
#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/alu.h"

namespace {

uint8_t Al(const CpuContext* context) {
    return static_cast<uint8_t>(context->gpr[kCpuRax]);
}

uint8_t Ah(const CpuContext* context) {
    return static_cast<uint8_t>(context->gpr[kCpuRax] >> 8);
}

void SetAx(CpuContext* context, uint8_t al, uint8_t ah) {
    uint64_t& rax = context->gpr[kCpuRax];
    rax = (rax & ~0xFFFFull) | uint64_t{ah} << 8 | al;
}

bool Flag(const CpuContext* context, uint64_t flag) {
    return context->rflags & flag;
}

// DAA and DAS: CF and AF as computed, PF/ZF/SF from the new AL, OF when bit 7
// of AL changed in the direction given.
CpuStatus FinishDecimal(CpuContext* context, uint8_t old, uint8_t al, bool cf, bool af,
                        bool ofWhenSet) {
    SetAx(context, al, Ah(context));
    bool of = ofWhenSet ? !(old & 0x80) && (al & 0x80) : (old & 0x80) && !(al & 0x80);
    auto low =
        static_cast<uint8_t>(CpuResultFlags(al) | (cf ? kCpuFlagCf : 0) | (af ? kCpuFlagAf : 0));
    CpuSetArithmeticFlags(context, low, of);
    return kCpuStatusDone;
}

// AAA and AAS: the low byte rebuilt with SF = 0 and ZF from the whole of AX.
CpuStatus FinishAscii(CpuContext* context, uint8_t al, uint8_t ah, bool adjusted, bool ofWhenSet) {
    uint8_t oldAh = Ah(context);
    al &= 0x0F;
    SetAx(context, al, ah);
    bool of = ofWhenSet ? !(oldAh & 0x80) && (ah & 0x80) : (oldAh & 0x80) && !(ah & 0x80);
    auto low =
        static_cast<uint8_t>(0x2 | CpuParityTable[al] | (al == 0 && ah == 0 ? kCpuFlagZf : 0) |
                             (adjusted ? kCpuFlagCf | kCpuFlagAf : 0));
    CpuSetArithmeticFlags(context, low, of);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuOpDaa(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint8_t old = Al(context), al = old;
    bool cf = Flag(context, kCpuFlagCf), af = Flag(context, kCpuFlagAf);
    if (al > 0x99 || cf) {
        cf = true;
        al = static_cast<uint8_t>(al + 0x60);
    }
    if ((al & 0x0F) > 9 || af) {
        af = true;
        al = static_cast<uint8_t>(al + 6);
    }
    return FinishDecimal(context, old, al, cf, af, true);
}

CpuStatus CpuOpDas(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint8_t old = Al(context), al = old;
    bool cf = Flag(context, kCpuFlagCf), af = Flag(context, kCpuFlagAf);
    bool borrow = false;
    if ((old & 0x0F) > 9 || af) {
        af = true;
        al = static_cast<uint8_t>(old - 6);
        borrow = old < 6;
    }
    if (old > 0x99 || cf) {
        al = static_cast<uint8_t>(al - 0x60);
        cf = true;
    } else {
        cf = borrow;
    }
    return FinishDecimal(context, old, al, cf, af, false);
}

CpuStatus CpuOpAaa(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint8_t al = Al(context), ah = Ah(context);
    bool adjusted = (al & 0x0F) > 9 || Flag(context, kCpuFlagAf);
    if (adjusted) {
        ah = static_cast<uint8_t>(ah + 1 + (al > 0xF9 ? 1 : 0));
        al = static_cast<uint8_t>(al + 6);
    }
    return FinishAscii(context, al, ah, adjusted, true);
}

CpuStatus CpuOpAas(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint8_t al = Al(context), ah = Ah(context);
    bool adjusted = (al & 0x0F) > 9 || Flag(context, kCpuFlagAf);
    if (adjusted) {
        ah = static_cast<uint8_t>(ah - 1 - (al < 6 ? 1 : 0));
        al = static_cast<uint8_t>(al - 6);
    }
    return FinishAscii(context, al, ah, adjusted, false);
}

// AAM: AH = AL / imm, AL = AL mod imm; the flags of a logic result.
CpuStatus CpuOpAam(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    context->pendingTraps &= ~kCpuTrapQuotientOverflow;
    auto base = static_cast<uint8_t>(context->immediate);
    if (base == 0)
        return kCpuStatusDivideError;
    uint8_t al = Al(context);
    auto quotient = static_cast<uint8_t>(al / base), remainder = static_cast<uint8_t>(al % base);
    SetAx(context, remainder, quotient);
    CpuSetArithmeticFlags(context, CpuResultFlags(remainder), false);
    return kCpuStatusDone;
}

// AAD: AL = AL + AH * imm, AH = 0, with the flags of that byte addition.
CpuStatus CpuOpAad(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    uint8_t al = Al(context);
    auto product = static_cast<uint8_t>(Ah(context) * static_cast<uint8_t>(context->immediate));
    CpuAluAdd8(context, &al, product, false, true);
    SetAx(context, al, 0);
    return kCpuStatusDone;
}
