// x87 control words, environment and state images, FNCLEX, FNINIT and the
// examination of ST(0) (FTST, FXAM). The images follow the published x87
// layouts, with two differences of this unit: the eight register images are
// in physical-register order, and saving the state does not reinitialise it.
#include <cstring>

#include "cpu/core/memory.h"
#include "cpu/x87/forms.h"

namespace {

constexpr uint16_t kControlSet = 0x0040;  // bit 6 always reads as 1
constexpr uint16_t kControlKept = 0x1F7F;

bool RealModeLayout(const CpuContext* context) {
    return context->mode <= kCpuModeProtected16;
}

// The environment's size: 14 bytes with a 16-bit operand size, else 28.
unsigned EnvironmentSize(const CpuContext* context) {
    return context->operandSize == 2 ? 14 : 28;
}

// Real-mode images hold linear addresses: selector x 16 + pointer, in 32 bits.
uint32_t Linear(uint16_t selector, uint64_t pointer) {
    return static_cast<uint32_t>(selector) * 16 + static_cast<uint32_t>(pointer);
}

unsigned BuildEnvironment(const CpuContext* context, uint8_t* image) {
    unsigned size = EnvironmentSize(context);
    uint16_t opcode = context->fpuOpcode & 0x7FF;
    bool real = RealModeLayout(context);
    uint32_t ip = real ? Linear(context->fpuCs, context->fpuIp) : 0;
    uint32_t dp = real ? Linear(context->fpuDs, context->fpuDp) : 0;
    if (size == 14) {
        FpuPut<uint16_t>(image, 0, context->fpuControl);
        FpuPut<uint16_t>(image, 2, context->fpuStatus);
        FpuPut<uint16_t>(image, 4, context->fpuTag);
        if (real) {
            FpuPut<uint16_t>(image, 6, static_cast<uint16_t>(ip));
            FpuPut<uint16_t>(image, 8, static_cast<uint16_t>(opcode | (ip >> 16 & 0xF) << 12));
            FpuPut<uint16_t>(image, 10, static_cast<uint16_t>(dp));
            FpuPut<uint16_t>(image, 12, static_cast<uint16_t>((dp >> 16 & 0xF) << 12));
        } else {
            FpuPut<uint16_t>(image, 6, static_cast<uint16_t>(context->fpuIp));
            FpuPut<uint16_t>(image, 8, context->fpuCs);
            FpuPut<uint16_t>(image, 10, static_cast<uint16_t>(context->fpuDp));
            FpuPut<uint16_t>(image, 12, context->fpuDs);
        }
        return size;
    }
    FpuPut<uint32_t>(image, 0, 0xFFFF0000u | context->fpuControl);
    FpuPut<uint32_t>(image, 4, 0xFFFF0000u | context->fpuStatus);
    FpuPut<uint32_t>(image, 8, 0xFFFF0000u | context->fpuTag);
    if (real) {
        FpuPut<uint32_t>(image, 12, 0xFFFF0000u | (ip & 0xFFFF));
        FpuPut<uint32_t>(image, 16, opcode | (ip >> 16) << 12);
        FpuPut<uint32_t>(image, 20, 0xFFFF0000u | (dp & 0xFFFF));
        FpuPut<uint32_t>(image, 24, (dp >> 16) << 12);
    } else {
        FpuPut<uint32_t>(image, 12, static_cast<uint32_t>(context->fpuIp));
        FpuPut<uint32_t>(image, 16, context->fpuCs | uint32_t{opcode} << 16);
        FpuPut<uint32_t>(image, 20, static_cast<uint32_t>(context->fpuDp));
        FpuPut<uint32_t>(image, 24, 0xFFFF0000u | context->fpuDs);
    }
    return size;
}

// Loads an environment image; FLDENV clears the pointers' upper bits
// first, FRSTOR keeps them.
void LoadEnvironment(CpuContext* context, const uint8_t* image, unsigned size, bool clearPointers) {
    bool small = size == 14;
    unsigned step = small ? 2 : 4;
    context->fpuControl =
        static_cast<uint16_t>((FpuGet<uint16_t>(image, 0) | kControlSet) & kControlKept);
    context->fpuStatus = FpuGet<uint16_t>(image, step);
    context->fpuTag = FpuGet<uint16_t>(image, 2 * step);
    uint64_t mask = small ? 0xFFFF : 0xFFFFFFFF;
    uint64_t ip, dp;
    if (RealModeLayout(context)) {
        ip = FpuGet<uint16_t>(image, 3 * step);
        dp = FpuGet<uint16_t>(image, 5 * step);
        uint16_t opcodeWord = FpuGet<uint16_t>(image, 4 * step);
        context->fpuOpcode = opcodeWord & 0x7FF;
        context->fpuCs = static_cast<uint16_t>((image[4 * step + 1] & 0x0F) << 12);
        context->fpuDs = static_cast<uint16_t>((image[6 * step + 1] & 0x0F) << 12);
        mask = 0xFFFF;
    } else if (small) {
        ip = FpuGet<uint16_t>(image, 6);
        context->fpuCs = FpuGet<uint16_t>(image, 8);
        dp = FpuGet<uint16_t>(image, 10);
        context->fpuDs = FpuGet<uint16_t>(image, 12);
    } else {
        ip = FpuGet<uint32_t>(image, 12);
        uint32_t selectorAndOpcode = FpuGet<uint32_t>(image, 16);
        context->fpuCs = static_cast<uint16_t>(selectorAndOpcode);
        context->fpuOpcode = static_cast<uint16_t>(selectorAndOpcode >> 16 & 0x7FF);
        dp = FpuGet<uint32_t>(image, 20);
        context->fpuDs = FpuGet<uint16_t>(image, 24);
    }
    uint64_t keep = clearPointers ? 0 : ~mask;
    context->fpuIp = (context->fpuIp & keep) | ip;
    context->fpuDp = (context->fpuDp & keep) | dp;
}

CpuStatus Write(CpuContext* context, const void* bytes, uint32_t size) {
    return CpuWriteMemory(context, context->segment, &context->effectiveAddress, 8, size, bytes, 0,
                          0);
}

}  // namespace

CpuStatus FpuStoreControl(CpuContext* context, FpuOperand&) {
    return Write(context, &context->fpuControl, 2);
}

CpuStatus FpuLoadControl(CpuContext* context, FpuOperand& operand) {
    context->fpuControl =
        static_cast<uint16_t>((FpuGet<uint16_t>(operand.bytes, 0) | kControlSet) & kControlKept);
    return kCpuStatusDone;
}

CpuStatus FpuStoreStatus(CpuContext* context, FpuOperand&) {
    return Write(context, &context->fpuStatus, 2);
}

CpuStatus FpuStoreStatusAx(CpuContext* context, FpuOperand&) {
    context->gpr[kCpuRax] = (context->gpr[kCpuRax] & ~0xFFFFull) | context->fpuStatus;
    return kCpuStatusDone;
}

CpuStatus FpuStoreEnvironment(CpuContext* context, FpuOperand&) {
    uint8_t image[28];
    return Write(context, image, BuildEnvironment(context, image));
}

CpuStatus FpuLoadEnvironment(CpuContext* context, FpuOperand& operand) {
    LoadEnvironment(context, operand.bytes, EnvironmentSize(context), true);
    return kCpuStatusDone;
}

CpuStatus FpuSaveState(CpuContext* context, FpuOperand&) {
    uint8_t image[108];
    unsigned size = BuildEnvironment(context, image);
    for (unsigned p = 0; p < 8; ++p)
        FpuDoubleToExtended(context->fpuRegs[p][0], image + size + 10 * p);
    return Write(context, image, size + 80);
}

CpuStatus FpuRestoreState(CpuContext* context, FpuOperand& operand) {
    unsigned size = EnvironmentSize(context);
    LoadEnvironment(context, operand.bytes, size, false);
    for (unsigned p = 0; p < 8; ++p) {
        FpuExtendedToDouble(operand.bytes + size + 10 * p, &context->fpuRegs[p][0]);
        context->fpuSourceKind[p] = kFpuKindComputed;
    }
    return kCpuStatusDone;
}

CpuStatus FpuClearExceptions(CpuContext* context, FpuOperand&) {
    context->fpuStatus &= 0x7F00;
    return kCpuStatusDone;
}

CpuStatus FpuInitialise(CpuContext* context, FpuOperand&) {
    context->fpuControl = 0x037F;
    context->fpuStatus = 0;
    context->fpuTag = 0xFFFF;
    return kCpuStatusDone;
}

CpuStatus FpuNothing(CpuContext*, FpuOperand&) {
    return kCpuStatusDone;
}

CpuStatus FpuTest(CpuContext* context, FpuOperand&) {
    uint64_t value;
    uint8_t status = 0;
    FpuClass type = 0;
    bool unordered = FpuReadSt(context, 0, &value);
    if (!unordered) {
        // Without its sign and signalling bits a NaN's class is a lone C0.
        type = FpuClassifyDouble(value);
        FpuClass base = type & ~(kFpuClassNegative | 0x80);
        unordered = base == kFpuClassQuietNan || base == 0;
    }
    if (unordered) {
        if (FpuRaiseException(context, kFpuInvalid))
            return kFpuInvalid;
        status = kFpuInvalid;
    } else if ((type & ~kFpuClassNegative) == kFpuClassDenormal) {
        if (FpuRaiseException(context, kFpuDenormal))
            return kFpuDenormal;
        status = kFpuDenormal;
    }
    uint16_t conditions = 0;
    if (unordered)
        conditions = kFpuC3 | kFpuC2 | kFpuC0;
    else if ((type & ~kFpuClassNegative) == kFpuClassZero)
        conditions = kFpuC3;
    else if (type & kFpuClassNegative)
        conditions = kFpuC0;
    context->fpuStatus = static_cast<uint16_t>((context->fpuStatus & ~kFpuConditions) | conditions);
    return status;
}

CpuStatus FpuExamine(CpuContext* context, FpuOperand&) {
    unsigned p = FpuPhysical(context, 0);
    uint64_t value = context->fpuRegs[p][0];
    unsigned high;
    if (FpuTagOf(context, p) == kFpuTagEmpty) {
        high = (kFpuC3 | kFpuC0) >> 8 | (value >> 63 ? kFpuC1 >> 8 : 0);
    } else {
        high = FpuClassifyDouble(value) & 0x7F;
    }
    context->fpuStatus = static_cast<uint16_t>((context->fpuStatus & 0xB8FF) | high << 8);
    return kCpuStatusDone;
}
