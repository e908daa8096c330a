// Conditions and relative jumps: the condition table, the taken-jump body
// shared by JMP rel8, Jcc, LOOPcc and JrCXZ, the sixteen Jcc handlers (rows
// 70-7F and 0F 80-8F), and the bodies of CMOVcc and SETcc.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/conditions.h"

namespace {

constexpr bool Holds(unsigned condition, unsigned index) {
    bool cf = index & 1, pf = index & 2, zf = index & 4, sf = index & 8, of = index & 16;
    bool result = false;
    switch (condition >> 1) {
        case 0:
            result = of;
            break;
        case 1:
            result = cf;
            break;
        case 2:
            result = zf;
            break;
        case 3:
            result = cf || zf;
            break;
        case 4:
            result = sf;
            break;
        case 5:
            result = pf;
            break;
        case 6:
            result = sf != of;
            break;
        case 7:
            result = zf || sf != of;
            break;
    }
    // Odd conditions are the negations of the even ones before them.
    return (condition & 1) ? !result : result;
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
