// Bit operations: the bit-test primitive and BSWAP, BT/BTS/BTR/BTC with a
// register or an immediate bit index (group 8), BSF and BSR, and the BSWAP rows.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"

CpuStatus CpuAluBitTest(CpuContext* context, void* operand, uint64_t index, uint8_t width,
                        uint8_t kind) {
    return CpuByWidth(width, [&](auto zero) {
        using T = decltype(zero);
        T value = CpuLoadValue<T>(operand);
        T mask = static_cast<T>(T{1} << (index % (sizeof(T) * 8)));
        context->rflags = (context->rflags & ~kCpuFlagCf) | ((value & mask) ? kCpuFlagCf : 0);
        if (kind == kCpuBitTest)
            return kCpuStatusDone;
        T result = kind == kCpuBitTestSet     ? static_cast<T>(value | mask)
                   : kind == kCpuBitTestReset ? static_cast<T>(value & ~mask)
                                              : static_cast<T>(value ^ mask);
        CpuStoreResult(context, operand, result);
        return kCpuStatusDone;
    });
}

CpuStatus CpuAluBswap(CpuContext* context, uint8_t reg) {
    uint64_t& slot = context->gpr[(reg & 7) | (context->prefixes & kCpuPrefixRexB ? 8 : 0)];
    if (context->operandSize == 4) {
        slot = __builtin_bswap32(static_cast<uint32_t>(slot));
    } else if (context->operandSize == 8) {
        slot = __builtin_bswap64(slot);
    }
    // A 16-bit BSWAP leaves the register as it was.
    return kCpuStatusDone;
}

namespace {

// Tests (and changes) bit `index` of the operand at segment:offset; BT only
// reads, the others take the read-modify-write path.
CpuStatus BitTestMemory(CpuContext* context, uint64_t offset, uint64_t index, uint8_t kind) {
    auto width = static_cast<uint8_t>(context->operandSize);
    if (kind == kCpuBitTest) {
        uint64_t value = 0;
        CpuStatus status =
            CpuReadMemory(context, context->segment, &offset, 8, width, &value, 0, 0);
        if (status)
            return status;
        return CpuAluBitTest(context, &value, index, width, kind);
    }
    return CpuModifyMemory(context, &offset, width, [context, index, width, kind](uint64_t old) {
        CpuAluBitTest(context, &old, index, width, kind);
        return old;
    });
}

// BT, BTS, BTR and BTC Ev,Gv. The bit offset in `reg` is signed: on memory
// the operand first moves by whole operands, floor(offset / bits) of them,
// so a negative offset addresses memory below the effective address.
CpuStatus BitTestEvGv(CpuContext* context, uint8_t kind) {
    auto width = static_cast<uint8_t>(context->operandSize);
    uint64_t offset = CpuGetRegister(context, context->reg, width);
    if (context->rm < kCpuRmMemory)
        return CpuAluBitTest(context, &context->gpr[context->rm], offset, width, kind);
    unsigned bits = 8u * width;
    int64_t signedOffset = static_cast<int64_t>(offset << (64 - bits)) >> (64 - bits);
    unsigned shift = width == 2 ? 4 : width == 4 ? 5 : 6;
    uint64_t move = static_cast<uint64_t>(signedOffset >> shift) * width;
    uint64_t at = CpuCutToSize(context->effectiveAddress + move, context->addressSize);
    return BitTestMemory(context, at, offset, kind);
}

// BSF and BSR: a zero source sets ZF and leaves the destination alone.
template <bool kReverse>
CpuStatus BitScan(CpuContext* context) {
    unsigned width = context->operandSize;
    uint64_t source;
    CpuStatus status = CpuReadOperand(context, width, &source);
    if (status)
        return status;
    if (!source) {
        context->rflags |= kCpuFlagZf;
        return kCpuStatusDone;
    }
    context->rflags &= ~kCpuFlagZf;
    uint64_t index = kReverse ? 63 - __builtin_clzll(source) : __builtin_ctzll(source);
    CpuSetRegister(context, context->reg, width, index);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuOpBtEvGv(CpuContext* context) {
    return BitTestEvGv(context, kCpuBitTest);
}
CpuStatus CpuOpBtsEvGv(CpuContext* context) {
    return BitTestEvGv(context, kCpuBitTestSet);
}
CpuStatus CpuOpBtrEvGv(CpuContext* context) {
    return BitTestEvGv(context, kCpuBitTestReset);
}
CpuStatus CpuOpBtcEvGv(CpuContext* context) {
    return BitTestEvGv(context, kCpuBitTestComplement);
}

// Group 8: /4-/7 are BT, BTS, BTR and BTC with the immediate as bit index
// (the operand does not move); /0-/3 are undefined.
CpuStatus CpuOpGroup8(CpuContext* context) {
    auto kind = static_cast<uint8_t>(context->reg & 7);
    if (kind < kCpuBitTest)
        return kCpuStatusInvalidOpcode;
    auto width = static_cast<uint8_t>(context->operandSize);
    if (context->rm < kCpuRmMemory) {
        return CpuAluBitTest(context, &context->gpr[context->rm], context->immediate, width, kind);
    }
    return BitTestMemory(context, context->effectiveAddress, context->immediate, kind);
}

CpuStatus CpuOpBsf(CpuContext* context) {
    return BitScan<false>(context);
}
CpuStatus CpuOpBsr(CpuContext* context) {
    return BitScan<true>(context);
}

CpuStatus CpuOpBswapRax(CpuContext* context) {
    return CpuAluBswap(context, kCpuRax);
}
CpuStatus CpuOpBswapRcx(CpuContext* context) {
    return CpuAluBswap(context, kCpuRcx);
}
CpuStatus CpuOpBswapRdx(CpuContext* context) {
    return CpuAluBswap(context, kCpuRdx);
}
CpuStatus CpuOpBswapRbx(CpuContext* context) {
    return CpuAluBswap(context, kCpuRbx);
}
CpuStatus CpuOpBswapRsp(CpuContext* context) {
    return CpuAluBswap(context, kCpuRsp);
}
CpuStatus CpuOpBswapRbp(CpuContext* context) {
    return CpuAluBswap(context, kCpuRbp);
}
CpuStatus CpuOpBswapRsi(CpuContext* context) {
    return CpuAluBswap(context, kCpuRsi);
}
CpuStatus CpuOpBswapRdi(CpuContext* context) {
    return CpuAluBswap(context, kCpuRdi);
}
