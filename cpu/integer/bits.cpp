// Bit test and modify, and BSWAP.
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
