// Queued guest calls: the queue operation, and the completion when a call
// returns to the planted address.
#include <cstring>

#include "machine/dispatch.h"
#include "machine/dispatch/internal.h"

namespace {

constexpr uint64_t kFlagsAlwaysOne = 0x2;

}  // namespace

GuestCallFrame* EmuQueueGuestCall(EmuThread* thread, uint8_t kind, uint64_t target,
                                  const uint64_t* arguments, uint32_t count, GuestCallDone done,
                                  void* doneArgument) {
    if (count > kGuestCallArgumentLimit)
        return nullptr;
    GuestCallFrame* frame = EmuAppendGuestCall(thread);
    if (!frame)
        return nullptr;
    const bool wide = thread->context.mode == kCpuModeLong;
    frame->kind = kind;
    frame->target = target;
    frame->returnAddress = wide ? kGuestCallReturn64 : kGuestCallReturn32;
    frame->done = done;
    frame->doneArgument = doneArgument;
    frame->argumentCount = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i)
        frame->arguments[i] = wide ? arguments[i] : static_cast<uint32_t>(arguments[i]);
    return frame;
}

CpuStatus EmuBeginGuestCall(EmuMachine* machine, EmuThread* thread) {
    if (!thread->firstCall)
        return 0;
    if (!thread->currentCall)
        thread->currentCall = thread->firstCall;
    GuestCallFrame* frame = thread->currentCall;
    if (frame->started)
        return 0;
    CpuContext* context = &thread->context;
    std::memcpy(frame->savedRegisters, context->gpr, sizeof context->gpr);
    frame->savedRegisters[16] = context->rip;
    frame->savedRegisters[17] = context->rflags;
    if (!frame->pushed) {
        frame->pushed = 1;
        if (const CpuStatus status = EmuPushCallbackFrame(thread, frame))
            return status;
    }
    // Every kind runs at its target: a call left at the thread's own RIP
    // would return through the thread's frames, not the planted address.
    context->rip = frame->target;
    context->rflags |= kFlagsAlwaysOne;
    frame->started = 1;
    if (EmuEvent* event = EmuQueueEvent(machine, kEmuEventEntry)) {
        event->process = thread->process;
        event->thread = thread;
        event->payload.entry.subKind = frame->kind;
        event->payload.entry.call.target = frame->target;
    }
    return kCpuAnswerFirstStop;
}

void EmuFinishHostCall(EmuMachine* machine, EmuThread* thread) {
    GuestCallFrame* frame = thread->currentCall;
    if (!frame)
        return;
    CpuContext* context = &thread->context;
    if (EmuEvent* event = EmuQueueEvent(machine, kEmuEventCallReturned)) {
        event->process = thread->process;
        event->thread = thread;
        event->payload.entry.subKind = frame->kind;
        event->payload.entry.call.rax = context->gpr[kCpuRax];
        event->payload.entry.call.target = frame->target;
    }
    if (frame->done)
        frame->done(context, frame->doneArgument, frame->argumentCount);
    EmuPopSavedFrame(thread);
}
