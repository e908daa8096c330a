// NtContinue: a CONTEXT record loaded into the calling thread, the APC
// delivery it may ask for, and the report of a new thread reaching its code.
#include <cstring>

#include "api/tables.h"
#include "machine/exceptions.h"

namespace {

constexpr uint64_t kStatusDatatypeMisalignment = 0x80000002;
constexpr uint64_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kContextFlagsOffsetAmd64 = 0x30;
constexpr ApiStatus kRegistersFinal = 0x80;
constexpr ApiStatus kSubKindContinue = 2;

}  // namespace

ApiStatus ApiNtContinue(CpuContext* context, const uint64_t* args) {
    const bool wide = context->mode == kCpuModeLong;
    const uint64_t record = args[0];
    if (record & (wide ? 15 : 3)) {
        context->gpr[kCpuRax] = kStatusDatatypeMisalignment;
        return 0;
    }
    alignas(16) uint8_t image[kContextSizeAmd64];
    const uint32_t size = wide ? kContextSizeAmd64 : kContextSizeI386Extended;
    if (context->read(context, record, size, image)) {
        context->gpr[kCpuRax] = kStatusAccessViolation;
        return 0;
    }
    uint32_t flags;
    std::memcpy(&flags, image + (wide ? kContextFlagsOffsetAmd64 : 0), 4);
    if (wide)
        EmuSetContextAmd64(context, image);
    else
        EmuSetContextI386(context, image);

    auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    if (static_cast<uint32_t>(args[1]) && thread) {
        if (thread->alerted) {
            thread->alerted = 0;
        } else if (thread->apcCount) {
            thread->apcPending = 1;
            return 50;
        } else if (!thread->startReported && record == thread->firstApcContext) {
            thread->startReported = 1;
            auto* machine = reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
            if (EmuEvent* event = EmuQueueEvent(machine, kEmuEventEntry)) {
                event->process = thread->process;
                event->thread = thread;
                event->payload.entry.subKind = kSubKindContinue;
            }
            return kRegistersFinal | kCpuAnswerFirstStop;
        }
    }
    return static_cast<ApiStatus>((flags & CONTEXT_INTEGER ? kRegistersFinal : 0) |
                                  (flags & CONTEXT_CONTROL ? kCpuStatusRipSet : 0));
}

// The record argument is not looked at: the CONTEXT is loaded as NtContinue
// loads it, without an alert test.
ApiStatus ApiRtlRestoreContext(CpuContext* context, const uint64_t* args) {
    const uint64_t continued[kApiArgumentSlots] = {args[0], 0};
    return ApiNtContinue(context, continued);
}
