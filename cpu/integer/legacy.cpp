// BOUND, and row 63: ARPL in 16- and 32-bit protected mode, MOVSXD in
// 64-bit mode.
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/alu.h"

namespace {

int64_t Signed(uint64_t value, unsigned width) {
    return width == 2 ? static_cast<int16_t>(value) : static_cast<int32_t>(value);
}

CpuStatus Movsxd(CpuContext* context) {
    bool wide = context->prefixes & kCpuPrefixRexW;
    bool word = !wide && (context->prefixes & kCpuPrefixOperandSize);
    uint64_t value;
    CpuStatus status = CpuReadOperand(context, word ? 2 : 4, &value);
    if (status)
        return status;
    if (wide) {
        context->gpr[context->reg] = static_cast<uint64_t>(int64_t{static_cast<int32_t>(value)});
    } else {
        CpuSetRegister(context, context->reg, word ? 2 : 4, value);
    }
    return kCpuStatusDone;
}

// Raises the destination selector's RPL to the source's; ZF tells whether it
// changed.
CpuStatus Arpl(CpuContext* context) {
    uint64_t destination;
    CpuStatus status = CpuReadOperand(context, 2, &destination);
    if (status)
        return status;
    unsigned sourceRpl = context->gpr[context->reg] & 3;
    bool raise = (destination & 3) < sourceRpl;
    if (raise)
        destination = (destination & ~3ull) | sourceRpl;
    // The memory form writes the word back even when it did not change.
    status = CpuWriteOperand(context, 2, destination);
    if (status)
        return status;
    context->rflags = (context->rflags & ~kCpuFlagZf) | (raise ? kCpuFlagZf : 0);
    return kCpuStatusDone;
}

}  // namespace

CpuStatus CpuOpBound(CpuContext* context) {
    if (context->mode == kCpuModeLong || context->rm < kCpuRmMemory)
        return kCpuStatusInvalidOpcode;
    unsigned width = CpuLegacyWidth(context);
    uint64_t lower = 0, upper = 0;
    uint64_t at = context->effectiveAddress;
    CpuStatus status = CpuReadMemory(context, context->segment, &at, 8, width, &lower, 0, 0);
    if (status)
        return status;
    at = CpuCutToSize(context->effectiveAddress + width, context->addressSize);
    status = CpuReadMemory(context, context->segment, &at, 8, width, &upper, 0, 0);
    if (status)
        return status;
    int64_t index = Signed(context->gpr[context->reg], width);
    if (index < Signed(lower, width) || index > Signed(upper, width))
        return kCpuStatusBoundRange;
    return kCpuStatusDone;
}

CpuStatus CpuOpArplMovsxd(CpuContext* context) {
    if (context->mode <= kCpuModeV86)
        return kCpuStatusInvalidOpcode;
    return context->mode == kCpuModeLong ? Movsxd(context) : Arpl(context);
}
