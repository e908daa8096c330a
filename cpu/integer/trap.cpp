// Instructions that end in a trap, an exception or a request to the host:
// WAIT, INT3, INT n, INTO, INT1 and HLT.
#include "cpu/core/opcode_handlers.h"
#include "cpu/integer/alu.h"
#include "cpu/integer/segments.h"

namespace {

constexpr uint64_t kCr0Mp = 1ull << 1;
constexpr uint64_t kCr0Ne = 1ull << 5;
// `fpuErrorSignals` bit of an x87 error reported outside #MF (CR0.NE clear).
constexpr uint8_t kFpuErrorSignal = 0x04;

}  // namespace

// WAIT: #NM when the x87 state belongs to another task and MP asks for it;
// then a pending unmasked x87 exception is #MF, or signalled on the error
// line when CR0.NE is clear.
CpuStatus CpuOpWait(CpuContext* context) {
    uint64_t cr0 = context->cr[0];
    if ((cr0 & (kCr0Mp | kCpuCr0Ts)) == (kCr0Mp | kCpuCr0Ts))
        return kCpuStatusNoMathUnit;
    if (context->fpuStatus & ~context->fpuControl & 0x3F) {
        if (cr0 & kCr0Ne)
            return kCpuStatusMathFault;
        context->fpuErrorSignals |= kFpuErrorSignal;
    }
    return kCpuStatusDone;
}

// INT3 and INTO report their vector in `immediate`; INT n already has it
// there. The run loop hands them to the host, which delivers them.
CpuStatus CpuOpInt3(CpuContext* context) {
    context->immediate = 3;
    return kCpuStatusBreakpoint;
}

CpuStatus CpuOpIntIb(CpuContext*) {
    return kCpuStatusInt;
}

CpuStatus CpuOpInto(CpuContext* context) {
    if (context->mode == kCpuModeLong)
        return kCpuStatusInvalidOpcode;
    if (!(context->rflags & kCpuFlagOf))
        return kCpuStatusDone;
    context->immediate = 4;
    return kCpuStatusOverflow;
}

// INT1 is a trap: RIP already past it, DR6-style kind 3 in `errorCode`.
CpuStatus CpuOpInt1(CpuContext* context) {
    context->errorCode = 3;
    context->rip += context->length;
    return kCpuStatusDebug;
}

CpuStatus CpuOpHlt(CpuContext* context) {
    bool privileged =
        (context->runFlags & kCpuRunPrivileged) ||
        (context->mode >= kCpuModeProtected16 && (context->segments[kCpuSegCs].selector & 3) == 0);
    if (!privileged) {
        context->errorCode = 0;
        return kCpuStatusGeneralProtection;
    }
    return kCpuStatusHalt;
}
