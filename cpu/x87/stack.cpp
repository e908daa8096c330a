// The x87 register stack, exceptions and the last-instruction record.
#include <cstring>

#include "cpu/cpu.h"
#include "cpu/x87/fpu.h"
#include "cpu/x87/x87.h"

uint8_t FpuReadSt(CpuContext* context, unsigned i, uint64_t* out) {
    unsigned p = FpuPhysical(context, i);
    if (FpuTagOf(context, p) == kFpuTagEmpty) {
        context->fpuStatus |= kFpuIe | kFpuSf;
        *out = kFpuRealIndefinite;
        return 1;
    }
    *out = context->fpuRegs[p][0];
    return 0;
}

uint8_t FpuWriteSt(CpuContext* context, unsigned i, uint64_t value) {
    unsigned p = FpuPhysical(context, i);
    context->fpuRegs[p][0] = value;
    context->fpuSourceKind[p] = kFpuKindComputed;
    FpuSetTag(context, p, FpuTagForDouble(value));
    return 0;
}

uint8_t FpuPop(CpuContext* context, uint64_t* out) {
    if (out)
        FpuReadSt(context, 0, out);
    unsigned p = FpuPhysical(context, 0);
    context->fpuSourceKind[p] = kFpuKindComputed;
    FpuSetTag(context, p, kFpuTagEmpty);
    FpuSetTop(context, p + 1);
    return 0;
}

namespace {

// The push of both routines; `exact` is null for a computed value.
uint8_t Push(CpuContext* context, uint64_t value, FpuSourceKind kind, const uint8_t* exact) {
    context->fpuStatus &= static_cast<uint16_t>(~kFpuC1);
    unsigned p = FpuPhysical(context, 7);
    bool overflow = FpuTagOf(context, p) != kFpuTagEmpty;
    if (overflow) {
        context->fpuStatus |= kFpuIe | kFpuSf | kFpuC1;
        if (!(context->fpuControl & kFpuIe))
            return 1;
        value = kFpuRealIndefinite;
        kind = kFpuKindComputed;
    } else if (exact) {
        std::memcpy(context->fpuExact[p], exact, sizeof context->fpuExact[p]);
    }
    context->fpuRegs[p][0] = value;
    context->fpuSourceKind[p] = kind;
    FpuSetTop(context, p);
    FpuSetTag(context, p, FpuTagForDouble(value));
    return overflow ? 1 : 0;
}

}  // namespace

uint8_t FpuPush(CpuContext* context, uint64_t value) {
    return Push(context, value, kFpuKindComputed, nullptr);
}

uint8_t FpuPushExact(CpuContext* context, uint64_t value, FpuSourceKind kind,
                     const uint8_t copy[16]) {
    return Push(context, value, kind, copy);
}

uint8_t FpuRaiseException(CpuContext* context, uint8_t n) {
    if (n < kFpuInvalid || n > kFpuPrecision)
        return 0;
    auto bit = static_cast<uint16_t>(1u << (n - 1));
    context->fpuStatus |= bit;
    if (context->fpuControl & bit)
        return 0;
    context->fpuStatus |= kFpuEs | kFpuBusy;
    return n;
}

void FpuRecordLastInstruction(CpuContext* context, uint8_t flags, uint8_t segment,
                              uint64_t effectiveAddress) {
    uint64_t width = context->mode == kCpuModeLong          ? ~0ull
                     : context->mode == kCpuModeProtected32 ? 0xFFFFFFFFull
                                                            : 0xFFFFull;
    if (flags & kFpuRecordInstruction) {
        const uint8_t* escape = context->instructionBytes + context->prefixCount;
        context->fpuOpcode = static_cast<uint16_t>((escape[0] & 7) << 8 | escape[1]);
        context->fpuCs = context->segments[kCpuSegCs].selector;
        context->fpuIp = context->rip & width;
    }
    if (flags & kFpuRecordData) {
        context->fpuDs = context->segments[segment].selector;
        context->fpuDp = effectiveAddress & width;
    }
}
