// Instructions that end in a trap, an exception or a request to the host:
// WAIT.
#include "cpu/core/opcode_handlers.h"

namespace {

constexpr uint64_t kCr0Mp = 1ull << 1;
constexpr uint64_t kCr0Ts = 1ull << 3;
constexpr uint64_t kCr0Ne = 1ull << 5;
// `fpuErrorSignals` bit of an x87 error reported outside #MF (CR0.NE clear).
constexpr uint8_t kFpuErrorSignal = 0x04;

}  // namespace

// WAIT: #NM when the x87 state belongs to another task and MP asks for it;
// then a pending unmasked x87 exception is #MF, or signalled on the error
// line when CR0.NE is clear.
CpuStatus CpuOpWait(CpuContext* context) {
    uint64_t cr0 = context->cr[0];
    if ((cr0 & (kCr0Mp | kCr0Ts)) == (kCr0Mp | kCr0Ts))
        return kCpuStatusNoMathUnit;
    if (context->fpuStatus & ~context->fpuControl & 0x3F) {
        if (cr0 & kCr0Ne)
            return kCpuStatusMathFault;
        context->fpuErrorSignals |= kFpuErrorSignal;
    }
    return kCpuStatusDone;
}
