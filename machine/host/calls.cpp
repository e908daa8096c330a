// A guest call pushed onto the current stack of a running context, as the
// service-control path calls a service's handler.
#include <algorithm>
#include <cstring>

#include "machine/host.h"
#include "machine/threads.h"

namespace {

constexpr uint32_t kSlots64 = 16;

}  // namespace

CpuStatus EmuPushGuestCall(CpuContext* context, const uint64_t* record, uint32_t count,
                           uint32_t flags) {
    const bool saveRax = (flags & kGuestCallSaveRax) != 0;
    const bool wide = context->mode == kCpuModeLong;
    // In 64-bit the saved RAX takes the block's last slot, which leaves room
    // for one argument fewer.
    const uint32_t limit = wide && saveRax ? kSlots64 - 2 : kGuestCallArgumentLimit;
    const uint32_t used = std::min(count, limit);
    const uint64_t* arguments = record + 1;
    uint8_t block[8 * kSlots64] = {};
    auto put = [&block](uint32_t width, uint32_t slot, uint64_t value) {
        std::memcpy(block + width * slot, &value, width);
    };
    uint64_t stack = context->gpr[kCpuRsp];
    uint32_t size;
    if (wide) {
        // As after a CALL under the x64 convention: the return address, then
        // argument n in slot n, the first four's slots being their home area.
        put(8, 0, context->rip);
        for (uint32_t i = 1; i <= used; ++i)
            put(8, i, arguments[i - 1]);
        if (saveRax)
            put(8, kSlots64 - 1, context->gpr[kCpuRax]);
        size = sizeof block;
        if (flags & kGuestCallStubFrame) {
            // Only the stub's own 0x78 bytes and the word below them change;
            // the stub's RSP is 0 mod 16, so the target starts as after a CALL.
            stack -= 8;
        } else {
            // The whole block lies below the old RSP (nothing live is
            // overwritten) and the target starts as after a CALL: RSP = 8 mod 16.
            stack = ((stack - size - 8) & ~15ull) + 8;
        }
    } else {
        uint32_t n = 0;
        put(4, n++, context->rip);
        for (uint32_t i = 0; i < used; ++i)
            put(4, n++, arguments[i]);
        if (saveRax)
            put(4, n++, context->gpr[kCpuRax]);
        size = 4 * n;
        stack = static_cast<uint32_t>(stack - size);
    }
    // Registers change only once the block is on the stack.
    const CpuStatus status = context->write(context, stack, size, block);
    if (status != kCpuStatusDone)
        return status;
    if (wide) {
        static constexpr uint8_t kRegisters[4] = {kCpuRcx, kCpuRdx, 8, 9};
        for (uint32_t i = 0; i < used && i < 4; ++i)
            context->gpr[kRegisters[i]] = arguments[i];
    }
    context->gpr[kCpuRsp] = stack;
    context->rip = record[0];
    return status;
}
