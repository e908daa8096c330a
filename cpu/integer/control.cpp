// Conditions and near control transfers: the condition table, the taken-jump
// body shared by JMP rel8, Jcc, LOOPcc and JrCXZ, the sixteen Jcc handlers
// (rows 70-7F and 0F 80-8F), CMOVcc and SETcc (rows 0F 40-4F and 0F 90-9F),
// near RET, CALL and JMP with a displacement, and the LOOP family.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/conditions.h"
#include "cpu/integer/stack.h"

namespace {

constexpr bool Holds(unsigned condition, unsigned index) {
    return CpuConditionOf(condition, index & 1, index & 2, index & 4, index & 8, index & 16);
}

constexpr std::array<uint32_t, 16> MakeConditionTable() {
    std::array<uint32_t, 16> table{};
    for (unsigned condition = 0; condition < 16; ++condition) {
        for (unsigned index = 0; index < 32; ++index) {
            if (Holds(condition, index))
                table[condition] |= 1u << index;
        }
    }
    return table;
}

CpuStatus Jump(CpuContext* context, unsigned condition) {
    return CpuConditionHolds(context->rflags, condition) ? CpuOpJmpJb(context) : kCpuStatusDone;
}

// Near transfers other than the relative jumps of rows 70-7F and EB: the
// target must be canonical in 64-bit mode and inside CS otherwise.
bool TargetValid(const CpuContext* context, uint64_t target) {
    return context->mode == kCpuModeLong ? CpuIsCanonical(target)
                                         : target <= context->segments[kCpuSegCs].limit;
}

CpuStatus BadTarget(CpuContext* context) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

// Branch markers of the near transfers.
constexpr uint8_t kMarkerJmp = 0;
constexpr uint8_t kMarkerCall = 1;
constexpr uint8_t kMarkerRet = 2;
constexpr uint8_t kMarkerRetImm = 3;

// The target of CALL Jz and JMP Jz. Outside 64-bit mode the instruction
// pointer wraps at the branch width (4 GB as well as 64 KB).
uint64_t RelativeTarget(const CpuContext* context, unsigned width) {
    uint64_t target = context->rip + context->length + context->immediate;
    return context->mode == kCpuModeLong && width == 8 ? target : CpuCutToSize(target, width);
}

CpuStatus Return(CpuContext* context, uint64_t release, uint8_t marker) {
    unsigned width = CpuBranchWidth(context);
    uint64_t target;
    CpuStatus status = CpuPeek(context, &context->gpr[kCpuRsp], width, &target);
    if (status)
        return status;
    if (!TargetValid(context, target))
        return BadTarget(context);
    CpuRecordBranch(context, marker);
    CpuRaiseStackPointer(context, &context->gpr[kCpuRsp], width + release);
    context->rip = target;
    return kCpuStatusRipSet;
}

// LOOP, LOOPE and LOOPNE count down the low word, dword or all of rCX (by
// the address size) and jump through the JMP rel8 body.
template <typename Condition>
CpuStatus Loop(CpuContext* context, Condition condition) {
    uint64_t mask = CpuSizeMask(context->addressSize);
    uint64_t& counter = context->gpr[kCpuRcx];
    uint64_t count = (counter - 1) & mask;
    counter = (counter & ~mask) | count;
    return count && condition() ? CpuOpJmpJb(context) : kCpuStatusDone;
}

}  // namespace

constinit const std::array<uint32_t, 16> CpuConditionTable = MakeConditionTable();

CpuStatus CpuOpJmpJb(CpuContext* context) {
    bool opsize = context->prefixes & kCpuPrefixOperandSize;
    bool longMode = context->mode == kCpuModeLong;
    unsigned size = longMode ? (opsize ? 2 : 8) : CpuLegacyWidth(context);
    // Outside 64-bit mode the instruction pointer wraps at its operand size,
    // as it does for a 16-bit jump.
    uint64_t target = CpuCutToSize(context->rip + context->length + context->immediate, size);
    bool valid = longMode ? CpuIsCanonical(target) : target <= context->segments[kCpuSegCs].limit;
    if (!valid) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    if (context->runFlags & kCpuRunRecordBranches) {
        context->lastBranchSource = context->segments[kCpuSegCs].base + context->rip;
        context->branchMarker = static_cast<uint8_t>(context->savedRow);
    }
    context->rip = target;
    return kCpuStatusRipSet;
}

CpuStatus CpuOpJo(CpuContext* context) {
    return Jump(context, 0x0);
}
CpuStatus CpuOpJno(CpuContext* context) {
    return Jump(context, 0x1);
}
CpuStatus CpuOpJb(CpuContext* context) {
    return Jump(context, 0x2);
}
CpuStatus CpuOpJae(CpuContext* context) {
    return Jump(context, 0x3);
}
CpuStatus CpuOpJe(CpuContext* context) {
    return Jump(context, 0x4);
}
CpuStatus CpuOpJne(CpuContext* context) {
    return Jump(context, 0x5);
}
CpuStatus CpuOpJbe(CpuContext* context) {
    return Jump(context, 0x6);
}
CpuStatus CpuOpJa(CpuContext* context) {
    return Jump(context, 0x7);
}
CpuStatus CpuOpJs(CpuContext* context) {
    return Jump(context, 0x8);
}
CpuStatus CpuOpJns(CpuContext* context) {
    return Jump(context, 0x9);
}
CpuStatus CpuOpJp(CpuContext* context) {
    return Jump(context, 0xA);
}
CpuStatus CpuOpJnp(CpuContext* context) {
    return Jump(context, 0xB);
}
CpuStatus CpuOpJl(CpuContext* context) {
    return Jump(context, 0xC);
}
CpuStatus CpuOpJge(CpuContext* context) {
    return Jump(context, 0xD);
}
CpuStatus CpuOpJle(CpuContext* context) {
    return Jump(context, 0xE);
}
CpuStatus CpuOpJg(CpuContext* context) {
    return Jump(context, 0xF);
}

CpuStatus CpuCmovApply(CpuContext* context, bool condition) {
    unsigned size = context->operandSize;
    uint64_t value;
    CpuStatus status = CpuReadOperand(context, size, &value);
    if (status)
        return status;
    uint64_t& destination = context->gpr[context->reg];
    if (size == 4 && !condition) {
        destination &= 0xFFFFFFFF;
    } else if (condition) {
        CpuSetRegister(context, context->reg, size, value);
    }
    return kCpuStatusDone;
}

CpuStatus CpuSetccApply(CpuContext* context, bool condition) {
    return CpuWriteOperand(context, 1, condition ? 1 : 0);
}

CpuStatus CpuOpCmovO(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x0));
}
CpuStatus CpuOpCmovNo(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x1));
}
CpuStatus CpuOpCmovB(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x2));
}
CpuStatus CpuOpCmovAe(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x3));
}
CpuStatus CpuOpCmovE(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x4));
}
CpuStatus CpuOpCmovNe(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x5));
}
CpuStatus CpuOpCmovBe(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x6));
}
CpuStatus CpuOpCmovA(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x7));
}
CpuStatus CpuOpCmovS(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x8));
}
CpuStatus CpuOpCmovNs(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0x9));
}
CpuStatus CpuOpCmovP(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0xA));
}
CpuStatus CpuOpCmovNp(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0xB));
}
CpuStatus CpuOpCmovL(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0xC));
}
CpuStatus CpuOpCmovGe(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0xD));
}
CpuStatus CpuOpCmovLe(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0xE));
}
CpuStatus CpuOpCmovG(CpuContext* context) {
    return CpuCmovApply(context, CpuConditionHolds(context->rflags, 0xF));
}

CpuStatus CpuOpSetO(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x0));
}
CpuStatus CpuOpSetNo(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x1));
}
CpuStatus CpuOpSetB(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x2));
}
CpuStatus CpuOpSetAe(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x3));
}
CpuStatus CpuOpSetE(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x4));
}
CpuStatus CpuOpSetNe(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x5));
}
CpuStatus CpuOpSetBe(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x6));
}
CpuStatus CpuOpSetA(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x7));
}
CpuStatus CpuOpSetS(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x8));
}
CpuStatus CpuOpSetNs(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0x9));
}
CpuStatus CpuOpSetP(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0xA));
}
CpuStatus CpuOpSetNp(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0xB));
}
CpuStatus CpuOpSetL(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0xC));
}
CpuStatus CpuOpSetGe(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0xD));
}
CpuStatus CpuOpSetLe(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0xE));
}
CpuStatus CpuOpSetG(CpuContext* context) {
    return CpuSetccApply(context, CpuConditionHolds(context->rflags, 0xF));
}

CpuStatus CpuOpRet(CpuContext* context) {
    return Return(context, 0, kMarkerRet);
}

CpuStatus CpuOpRetIw(CpuContext* context) {
    return Return(context, context->immediate & 0xFFFF, kMarkerRetImm);
}

// CALL Jz: the target is checked before anything is pushed.
CpuStatus CpuOpCallJz(CpuContext* context) {
    unsigned width = CpuBranchWidth(context);
    uint64_t target = RelativeTarget(context, width);
    if (!TargetValid(context, target))
        return BadTarget(context);
    CpuStatus status =
        CpuPush(context, &context->gpr[kCpuRsp], width, context->rip + context->length);
    if (status)
        return status;
    CpuRecordBranch(context, kMarkerCall);
    context->rip = target;
    return kCpuStatusRipSet;
}

CpuStatus CpuOpJmpJz(CpuContext* context) {
    uint64_t target = RelativeTarget(context, CpuBranchWidth(context));
    if (!TargetValid(context, target))
        return BadTarget(context);
    CpuRecordBranch(context, kMarkerJmp);
    context->rip = target;
    return kCpuStatusRipSet;
}

CpuStatus CpuOpLoopne(CpuContext* context) {
    return Loop(context, [context] { return !(context->rflags & kCpuFlagZf); });
}

CpuStatus CpuOpLoope(CpuContext* context) {
    return Loop(context, [context] { return (context->rflags & kCpuFlagZf) != 0; });
}

CpuStatus CpuOpLoop(CpuContext* context) {
    return Loop(context, [] { return true; });
}

CpuStatus CpuOpJrcxz(CpuContext* context) {
    bool zero = !(context->gpr[kCpuRcx] & CpuSizeMask(context->addressSize));
    return zero ? CpuOpJmpJb(context) : kCpuStatusDone;
}
