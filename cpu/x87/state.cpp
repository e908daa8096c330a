// Group 15 (0F AE): FXSAVE and FXRSTOR of the x87 and SSE state, LDMXCSR
// and STMXCSR, the fences and CLFLUSH. The 512-byte image has the published
// layout; the registers travel as 80-bit values, in stack order (slot i holds
// ST(i)), while the abridged tag byte has a bit per physical register.
#include <cstring>

#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"
#include "cpu/integer/segments.h"
#include "cpu/x87/x87.h"

namespace {

constexpr uint64_t kCr4Osfxsr = 1ull << 9;
constexpr uint64_t kEferFastSave = 1ull << 14;

// The image and its fields.
constexpr uint32_t kImageSize = 512;
constexpr unsigned kFcw = 0;
constexpr unsigned kFsw = 2;
constexpr unsigned kAbridgedTags = 4;
constexpr unsigned kFop = 6;
constexpr unsigned kFip = 8;
constexpr unsigned kFcs = 12;
constexpr unsigned kFdp = 16;
constexpr unsigned kFds = 20;
constexpr unsigned kMxcsr = 24;
constexpr unsigned kMxcsrMask = 28;
constexpr unsigned kRegisters = 32;  // 16 bytes per register
constexpr unsigned kXmm = 160;
constexpr uint32_t kSupportedMxcsr = 0x0000FFFF;

CpuStatus GeneralProtection(CpuContext* context) {
    context->errorCode = 0;
    return kCpuStatusGeneralProtection;
}

// CR0.EM refuses the state instructions as undefined, CR0.TS as unavailable.
CpuStatus CheckUnit(const CpuContext* context) {
    if (context->cr[0] & kCpuCr0Em)
        return kCpuStatusInvalidOpcode;
    if (context->cr[0] & kCpuCr0Ts)
        return kCpuStatusNoMathUnit;
    return kCpuStatusDone;
}

bool SseEnabled(const CpuContext* context) {
    return context->cr[4] & kCr4Osfxsr;
}

// EFER.FFXSR in 64-bit mode at privilege leaves the XMM registers out.
bool SkipsXmm(const CpuContext* context) {
    return (context->msrs[0].value & kEferFastSave) && context->mode == kCpuModeLong &&
           CpuIsPrivileged(context);
}

size_t XmmBytes(const CpuContext* context) {
    return (context->mode == kCpuModeLong ? 16 : 8) * sizeof context->xmm[0];
}

// ST(i) lives in physical register (TOP + i) mod 8.
unsigned PhysicalOf(uint16_t status, unsigned i) {
    return ((status >> 11) + i) & 7;
}

bool WideForm(const CpuContext* context) {
    return context->prefixes & kCpuPrefixRexW;
}

CpuStatus Save(CpuContext* context) {
    // The image starts as memory holds it, so bytes it does not define keep
    // their contents; an unreadable one starts as zeros.
    uint8_t image[kImageSize];
    if (CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, kImageSize, image,
                      0, kCpuAccessNoAlign)) {
        std::memset(image, 0, sizeof image);
    }
    FpuPut(image, kFcw, context->fpuControl);
    FpuPut(image, kFsw, context->fpuStatus);
    uint8_t tags = 0;
    for (unsigned i = 0; i < 8; ++i) {
        if (((context->fpuTag >> (2 * i)) & 3) != kFpuTagEmpty)
            tags |= static_cast<uint8_t>(1u << i);
    }
    image[kAbridgedTags] = tags;
    image[kAbridgedTags + 1] = 0;
    FpuPut(image, kFop, context->fpuOpcode);
    if (WideForm(context)) {
        FpuPut(image, kFip, context->fpuIp);
        FpuPut(image, kFdp, context->fpuDp);
    } else {
        FpuPut(image, kFip, static_cast<uint32_t>(context->fpuIp));
        FpuPut(image, kFcs, context->fpuCs);
        FpuPut(image, kFdp, static_cast<uint32_t>(context->fpuDp));
        FpuPut(image, kFds, context->fpuDs);
    }
    for (unsigned i = 0; i < 8; ++i) {
        FpuDoubleToExtended(context->fpuRegs[PhysicalOf(context->fpuStatus, i)][0],
                            image + kRegisters + 16 * i);
    }
    if (SseEnabled(context)) {
        FpuPut(image, kMxcsr, context->mxcsr);
        FpuPut(image, kMxcsrMask, kSupportedMxcsr);
        if (!SkipsXmm(context))
            std::memcpy(image + kXmm, context->xmm, XmmBytes(context));
    }
    return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, kImageSize,
                          image, 0, kCpuAccessNoAlign);
}

CpuStatus Restore(CpuContext* context) {
    uint8_t image[kImageSize];
    CpuStatus status = CpuReadMemory(context, context->segment, &context->effectiveAddress, 8,
                                     kImageSize, image, 0, kCpuAccessNoAlign);
    if (status)
        return status;
    if (SseEnabled(context)) {
        auto mxcsr = FpuGet<uint32_t>(image, kMxcsr);
        if (mxcsr & ~kSupportedMxcsr)
            return GeneralProtection(context);
        context->mxcsr = mxcsr;
        if (!SkipsXmm(context))
            std::memcpy(context->xmm, image + kXmm, XmmBytes(context));
    }
    context->fpuOpcode = FpuGet<uint16_t>(image, kFop);
    if (WideForm(context)) {
        context->fpuIp = FpuGet<uint64_t>(image, kFip);
        context->fpuDp = FpuGet<uint64_t>(image, kFdp);
    } else {
        context->fpuIp = FpuGet<uint32_t>(image, kFip);
        context->fpuCs = FpuGet<uint16_t>(image, kFcs);
        context->fpuDp = FpuGet<uint32_t>(image, kFdp);
        context->fpuDs = FpuGet<uint16_t>(image, kFds);
    }
    context->fpuControl = static_cast<uint16_t>((FpuGet<uint16_t>(image, kFcw) | 0x40) & 0x1F7F);
    context->fpuStatus = FpuGet<uint16_t>(image, kFsw);
    for (unsigned i = 0; i < 8; ++i) {
        FpuExtendedToDouble(image + kRegisters + 16 * i,
                            &context->fpuRegs[PhysicalOf(context->fpuStatus, i)][0]);
    }
    uint16_t tagWord = 0;
    for (unsigned p = 0; p < 8; ++p) {
        bool used = image[kAbridgedTags] >> p & 1;
        unsigned tag = used ? FpuTagForDouble(context->fpuRegs[p][0]) : kFpuTagEmpty;
        tagWord = static_cast<uint16_t>(tagWord | tag << (2 * p));
    }
    context->fpuTag = tagWord;
    // The registers hold new values now: no exact copy of an earlier load
    // describes them any more.
    std::memset(context->fpuSourceKind, 0, sizeof context->fpuSourceKind);
    return kCpuStatusDone;
}

CpuStatus LoadMxcsr(CpuContext* context) {
    uint32_t value = 0;
    CpuStatus status =
        CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, 4, &value, 0, 0);
    if (status)
        return status;
    if (value & ~kSupportedMxcsr)
        return GeneralProtection(context);
    context->mxcsr = value;
    return kCpuStatusDone;
}

CpuStatus StoreMxcsr(CpuContext* context) {
    uint32_t value = context->mxcsr;
    return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, 4, &value, 0,
                          0);
}

}  // namespace

CpuStatus CpuOpGroup15(CpuContext* context) {
    if (context->prefixes & (kCpuPrefixOperandSize | kCpuPrefixRepne | kCpuPrefixRep))
        return kCpuStatusInvalidOpcode;
    bool memory = context->rm == kCpuRmMemory;
    unsigned digit = context->reg & 7;
    CpuStatus status;
    switch (digit) {
        case 0:
        case 1:
            if (!memory)
                return kCpuStatusInvalidOpcode;
            status = CheckUnit(context);
            if (status)
                return status;
            if (CpuLinear(context, context->segment, context->effectiveAddress) & 15)
                return GeneralProtection(context);
            return digit == 0 ? Save(context) : Restore(context);
        case 2:
        case 3:
            if (!memory || !SseEnabled(context))
                return kCpuStatusInvalidOpcode;
            status = CheckUnit(context);
            if (status)
                return status;
            return digit == 2 ? LoadMxcsr(context) : StoreMxcsr(context);
        case 4:
            return kCpuStatusInvalidOpcode;
        case 5:
        case 6:
            // LFENCE and MFENCE order nothing on one processor.
            return memory ? kCpuStatusInvalidOpcode : kCpuStatusDone;
        default: {
            if (!memory)
                return kCpuStatusDone;  // SFENCE
            // CLFLUSH: only the read of the line's byte can fault.
            uint8_t byte;
            return CpuReadMemory(context, context->segment, &context->effectiveAddress, 8, 1, &byte,
                                 0, 0);
        }
    }
}
