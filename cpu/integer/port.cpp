// IN and OUT with an immediate port or DX.
#include "cpu/integer/port.h"
#include "cpu/core/opcode_handlers.h"
#include "cpu/core/operands.h"

namespace {

// The value read lands in AL, AX or EAX; EAX as a 32-bit register write
// (bits 32-63 cleared in 64-bit mode).
CpuStatus In(CpuContext* context, uint16_t port, unsigned size) {
    auto value = static_cast<uint32_t>(context->gpr[kCpuRax]);
    CpuStatus status =
        CpuPortAccess(context, kCpuKindPortIn, port, static_cast<uint8_t>(size), &value);
    if (status)
        return status;
    CpuSetRegisterResult(context, kCpuRax, size, value);
    return kCpuStatusDone;
}

CpuStatus Out(CpuContext* context, uint16_t port, unsigned size) {
    auto value = static_cast<uint32_t>(context->gpr[kCpuRax] & CpuSizeMask(size));
    return CpuPortAccess(context, kCpuKindPortOut, port, static_cast<uint8_t>(size), &value);
}

uint16_t ImmediatePort(const CpuContext* context) {
    return static_cast<uint16_t>(context->immediate & 0xFF);
}

uint16_t DxPort(const CpuContext* context) {
    return static_cast<uint16_t>(context->gpr[kCpuRdx]);
}

}  // namespace

CpuStatus CpuOpInAlIb(CpuContext* context) {
    return In(context, ImmediatePort(context), 1);
}
CpuStatus CpuOpInEaxIb(CpuContext* context) {
    return In(context, ImmediatePort(context), CpuLegacyWidth(context));
}
CpuStatus CpuOpOutIbAl(CpuContext* context) {
    return Out(context, ImmediatePort(context), 1);
}
CpuStatus CpuOpOutIbEax(CpuContext* context) {
    return Out(context, ImmediatePort(context), CpuLegacyWidth(context));
}
CpuStatus CpuOpInAlDx(CpuContext* context) {
    return In(context, DxPort(context), 1);
}
CpuStatus CpuOpInEaxDx(CpuContext* context) {
    return In(context, DxPort(context), CpuLegacyWidth(context));
}
CpuStatus CpuOpOutDxAl(CpuContext* context) {
    return Out(context, DxPort(context), 1);
}
CpuStatus CpuOpOutDxEax(CpuContext* context) {
    return Out(context, DxPort(context), CpuLegacyWidth(context));
}
