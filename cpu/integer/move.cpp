// Data moves: MOV between registers and memory, MOV from a segment register,
// LEA, XCHG, NOP, the sign extensions of rAX, MOV with a direct memory offset,
// MOV of an immediate, XLAT, MOVZX and MOVSX.
// No flag changes; a 32-bit register destination loses bits 32-63 in every
// mode (except where a row says otherwise).
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"

namespace {

// XCHG of register `reg` with Ev. The memory form writes first and fills the
// register only when the write succeeded.
CpuStatus Exchange(CpuContext* context, unsigned size) {
    uint64_t mine = CpuGetRegister(context, context->reg, size);
    if (context->rm < kCpuRmMemory) {
        uint64_t other = CpuGetRegister(context, context->rm, size);
        CpuSetRegister(context, context->rm, size, mine);
        CpuSetRegister(context, context->reg, size, other);
        return kCpuStatusDone;
    }
    uint64_t other = 0;
    CpuStatus status =
        CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, size, &other, 0, 0);
    if (status)
        return status;
    status = CpuWriteBackOperand(context, size, &mine);
    if (status)
        return status;
    CpuSetRegister(context, context->reg, size, other);
    return kCpuStatusDone;
}

CpuStatus ExchangeWithAccumulator(CpuContext* context) {
    unsigned n = (context->savedRow & 7) | (context->prefixes & kCpuPrefixRexB ? 8 : 0);
    unsigned size = context->operandSize;
    uint64_t accumulator = CpuGetRegister(context, kCpuRax, size);
    CpuSetRegister(context, kCpuRax, size, CpuGetRegister(context, n, size));
    CpuSetRegister(context, n, size, accumulator);
    return kCpuStatusDone;
}

CpuStatus MoveToOperand(CpuContext* context, unsigned size) {
    return CpuWriteOperand(context, size, CpuGetRegister(context, context->reg, size));
}

CpuStatus MoveFromOperand(CpuContext* context, unsigned size) {
    uint64_t value;
    CpuStatus status = CpuReadOperand(context, size, &value);
    if (status)
        return status;
    CpuSetRegister(context, context->reg, size, value);
    return kCpuStatusDone;
}

bool Negative(uint64_t value, unsigned size) {
    return (value >> (8 * size - 1)) & 1;
}

// MOV r8,Ib: AH-BH for rows B4-B7 without REX, SPL-DIL with it.
template <unsigned kRegister>
CpuStatus MoveByteImmediate(CpuContext* context) {
    unsigned n = kRegister | (context->prefixes & kCpuPrefixRexB ? 8 : 0);
    CpuSetRegister(context, n, 1, context->immediate);
    return kCpuStatusDone;
}

// MOV r,Iv: a word immediate replaces the low word; a dword immediate comes
// zero-extended, a qword whole.
template <unsigned kRegister>
CpuStatus MoveImmediate(CpuContext* context) {
    uint64_t& slot = context->gpr[kRegister | (context->prefixes & kCpuPrefixRexB ? 8 : 0)];
    if (context->immediateLength == 2) {
        slot = (slot & ~0xFFFFull) | context->immediate;
    } else {
        slot = context->immediate;
    }
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuOpXchgEbGb(CpuContext* context) {
    return Exchange(context, 1);
}
CpuStatus CpuOpXchgEvGv(CpuContext* context) {
    return Exchange(context, context->operandSize);
}

CpuStatus CpuOpMovEbGb(CpuContext* context) {
    return MoveToOperand(context, 1);
}
CpuStatus CpuOpMovEvGv(CpuContext* context) {
    return MoveToOperand(context, context->operandSize);
}
CpuStatus CpuOpMovGbEb(CpuContext* context) {
    return MoveFromOperand(context, 1);
}
CpuStatus CpuOpMovGvEv(CpuContext* context) {
    return MoveFromOperand(context, context->operandSize);
}

// MOV Ev,Sw: memory always takes the 2-byte selector; a register wider than
// 16 bits takes it zero-extended to 64.
CpuStatus CpuOpMovEvSw(CpuContext* context) {
    unsigned segment = context->reg & 7;
    if (segment > kCpuSegGs)
        return kCpuStatusInvalidOpcode;
    uint16_t selector = context->segments[segment].selector;
    if (context->rm >= kCpuRmMemory) {
        return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, 2,
                              &selector, 0, 0);
    }
    if (context->operandSize > 2) {
        context->gpr[context->rm] = selector;
    } else {
        CpuSetRegister(context, context->rm, 2, selector);
    }
    return kCpuStatusDone;
}

CpuStatus CpuOpLea(CpuContext* context) {
    if (context->rm < kCpuRmMemory)
        return kCpuStatusInvalidOpcode;
    CpuSetRegister(context, context->reg, context->operandSize, context->effectiveAddress);
    return kCpuStatusDone;
}

// Row 90 is NOP (and PAUSE) unless REX.B makes it XCHG R8, rAX.
CpuStatus CpuOpNop(CpuContext* context) {
    if (!(context->prefixes & kCpuPrefixRexB))
        return kCpuStatusDone;
    return ExchangeWithAccumulator(context);
}
CpuStatus CpuOpXchgRcxRax(CpuContext* context) {
    return ExchangeWithAccumulator(context);
}
CpuStatus CpuOpXchgRdxRax(CpuContext* context) {
    return ExchangeWithAccumulator(context);
}
CpuStatus CpuOpXchgRbxRax(CpuContext* context) {
    return ExchangeWithAccumulator(context);
}
CpuStatus CpuOpXchgRspRax(CpuContext* context) {
    return ExchangeWithAccumulator(context);
}
CpuStatus CpuOpXchgRbpRax(CpuContext* context) {
    return ExchangeWithAccumulator(context);
}
CpuStatus CpuOpXchgRsiRax(CpuContext* context) {
    return ExchangeWithAccumulator(context);
}
CpuStatus CpuOpXchgRdiRax(CpuContext* context) {
    return ExchangeWithAccumulator(context);
}

// CBW, CWDE, CDQE: the lower half of rAX sign-extended into the whole.
CpuStatus CpuOpCbw(CpuContext* context) {
    unsigned size = context->operandSize, half = size / 2;
    uint64_t low = CpuGetRegister(context, kCpuRax, half);
    uint64_t value = Negative(low, half) ? low | ~CpuSizeMask(half) : low;
    CpuSetRegister(context, kCpuRax, size, value);
    return kCpuStatusDone;
}

// CWD, CDQ, CQO: rDX filled with the sign of rAX.
CpuStatus CpuOpCwd(CpuContext* context) {
    unsigned size = context->operandSize;
    bool negative = Negative(CpuGetRegister(context, kCpuRax, size), size);
    CpuSetRegister(context, kCpuRdx, size, negative ? ~0ull : 0);
    return kCpuStatusDone;
}

// MOV with a memory offset of the address size in the decoded segment.
CpuStatus CpuOpMovAlOb(CpuContext* context) {
    uint64_t offset = context->immediate, value = 0;
    CpuStatus status =
        CpuReadMemory(context, context->segment, &offset, context->addressSize, 1, &value, 0, 0);
    if (status)
        return status;
    CpuSetRegister(context, kCpuRax, 1, value);
    return kCpuStatusDone;
}

// The 32-bit read clears bits 32-63 of RAX in 64-bit mode only.
CpuStatus CpuOpMovRaxOv(CpuContext* context) {
    uint64_t offset = context->immediate, value = 0;
    unsigned size = context->operandSize;
    CpuStatus status =
        CpuReadMemory(context, context->segment, &offset, context->addressSize, size, &value, 0, 0);
    if (status)
        return status;
    CpuSetRegisterResult(context, kCpuRax, size, value);
    return kCpuStatusDone;
}

CpuStatus CpuOpMovObAl(CpuContext* context) {
    uint64_t offset = context->immediate;
    return CpuWriteMemory(context, context->segment, &offset, context->addressSize, 1,
                          &context->gpr[kCpuRax], 0, 0);
}

CpuStatus CpuOpMovOvRax(CpuContext* context) {
    uint64_t offset = context->immediate;
    return CpuWriteMemory(context, context->segment, &offset, context->addressSize,
                          context->operandSize, &context->gpr[kCpuRax], 0, 0);
}

CpuStatus CpuOpMovAlIb(CpuContext* context) {
    return MoveByteImmediate<0>(context);
}
CpuStatus CpuOpMovClIb(CpuContext* context) {
    return MoveByteImmediate<1>(context);
}
CpuStatus CpuOpMovDlIb(CpuContext* context) {
    return MoveByteImmediate<2>(context);
}
CpuStatus CpuOpMovBlIb(CpuContext* context) {
    return MoveByteImmediate<3>(context);
}
CpuStatus CpuOpMovAhIb(CpuContext* context) {
    return MoveByteImmediate<4>(context);
}
CpuStatus CpuOpMovChIb(CpuContext* context) {
    return MoveByteImmediate<5>(context);
}
CpuStatus CpuOpMovDhIb(CpuContext* context) {
    return MoveByteImmediate<6>(context);
}
CpuStatus CpuOpMovBhIb(CpuContext* context) {
    return MoveByteImmediate<7>(context);
}

CpuStatus CpuOpMovRaxIv(CpuContext* context) {
    return MoveImmediate<kCpuRax>(context);
}
CpuStatus CpuOpMovRcxIv(CpuContext* context) {
    return MoveImmediate<kCpuRcx>(context);
}
CpuStatus CpuOpMovRdxIv(CpuContext* context) {
    return MoveImmediate<kCpuRdx>(context);
}
CpuStatus CpuOpMovRbxIv(CpuContext* context) {
    return MoveImmediate<kCpuRbx>(context);
}
CpuStatus CpuOpMovRspIv(CpuContext* context) {
    return MoveImmediate<kCpuRsp>(context);
}
CpuStatus CpuOpMovRbpIv(CpuContext* context) {
    return MoveImmediate<kCpuRbp>(context);
}
CpuStatus CpuOpMovRsiIv(CpuContext* context) {
    return MoveImmediate<kCpuRsi>(context);
}
CpuStatus CpuOpMovRdiIv(CpuContext* context) {
    return MoveImmediate<kCpuRdi>(context);
}

CpuStatus CpuOpMovEbIb(CpuContext* context) {
    if (context->reg & 7)
        return kCpuStatusInvalidOpcode;
    return CpuWriteOperand(context, 1, context->immediate);
}

// MOV Ev,Iz: the dword immediate is sign-extended for a 64-bit operand.
CpuStatus CpuOpMovEvIz(CpuContext* context) {
    if (context->reg & 7)
        return kCpuStatusInvalidOpcode;
    unsigned size = context->operandSize;
    uint64_t value = context->immediate;
    if (size == 8)
        value = static_cast<uint64_t>(int64_t{static_cast<int32_t>(value)});
    return CpuWriteOperand(context, size, value);
}

// XLAT: AL = [segment: rBX + AL] at the address size.
CpuStatus CpuOpXlat(CpuContext* context) {
    uint64_t offset = context->gpr[kCpuRbx] + (context->gpr[kCpuRax] & 0xFF), value = 0;
    CpuStatus status =
        CpuReadMemory(context, context->segment, &offset, context->addressSize, 1, &value, 0, 0);
    if (status)
        return status;
    CpuSetRegister(context, kCpuRax, 1, value);
    return kCpuStatusDone;
}

namespace {

// MOVZX and MOVSX: a byte or word source widened into register `reg` at the
// operand size (a 16-bit destination keeps the rest of the register).
CpuStatus Widen(CpuContext* context, unsigned sourceSize, bool signExtend) {
    uint64_t value;
    CpuStatus status = CpuReadOperand(context, sourceSize, &value);
    if (status)
        return status;
    if (signExtend) {
        unsigned unused = 64 - 8 * sourceSize;
        value = static_cast<uint64_t>(static_cast<int64_t>(value << unused) >> unused);
    }
    CpuSetRegister(context, context->reg, context->operandSize, value);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuOpMovzxGvEb(CpuContext* context) {
    return Widen(context, 1, false);
}
CpuStatus CpuOpMovzxGvEw(CpuContext* context) {
    return Widen(context, 2, false);
}
CpuStatus CpuOpMovsxGvEb(CpuContext* context) {
    return Widen(context, 1, true);
}
CpuStatus CpuOpMovsxGvEw(CpuContext* context) {
    return Widen(context, 2, true);
}
