// Delivery of a queued APC: the frame the process's APC dispatcher reads,
// written below the thread's stack.
#include <cstring>

#include "machine/dispatch.h"
#include "machine/exceptions.h"
#include "machine/run.h"

namespace {

constexpr uint32_t kApcFrameSize64 = 1264;
constexpr uint32_t kApcFrameSize32 = 732;
constexpr uint32_t kApcContextFlags64 = CONTEXT_AMD64 | 0x1B;
constexpr uint32_t kApcContextFlags32 = CONTEXT_i386 | 0x17;
constexpr uint32_t kContextFlagsOffset64 = 0x30;
constexpr uint32_t kMachineFrameRip = 1232;
constexpr uint32_t kMachineFrameKept = 1240;  // 16 bytes the guest stack held
constexpr uint32_t kMachineFrameRsp = 1256;
constexpr uint32_t kApcHeader32 = 16;  // routine and three arguments
constexpr uint32_t kFilledStart32 = 204;
constexpr uint32_t kFilledEnd32 = 660;
constexpr uint64_t kApcFlags = 0x202;  // IF and the always-one bit
constexpr NTSTATUS kStatusAccessViolation = NtStatus(0xC0000005);
constexpr uint8_t kSubKindApc = 1;

void Put(uint8_t* image, uint32_t offset, const void* value, uint32_t size) {
    std::memcpy(image + offset, value, size);
}

}  // namespace

NTSTATUS EmuDeliverApc(EmuThread* thread) {
    EmuApc apc{};
    while (thread->apcCount) {
        apc = thread->apcs[thread->apcStart];
        thread->apcStart = static_cast<uint8_t>((thread->apcStart + 1) % kEmuApcRingSize);
        --thread->apcCount;
        if (apc.routine)
            break;
    }
    if (!apc.routine)
        return STATUS_NO_MORE_ENTRIES;
    CpuContext* context = &thread->context;
    EmuProcess* process = thread->process;
    const bool wide = context->mode == kCpuModeLong;
    const uint64_t rsp = context->gpr[kCpuRsp];
    alignas(16) uint8_t image[kApcFrameSize64] = {};
    uint64_t frame;
    uint32_t size;
    uint64_t contextAddress;
    if (wide) {
        // Ends 32 bytes above ((RSP - 40) rounded down to 16): wholly below
        // the live stack.
        const uint64_t end = ((rsp - 40) & ~15ull) + 32;
        size = kApcFrameSize64;
        frame = end - size;
        contextAddress = frame;
        const uint32_t flags = kApcContextFlags64;
        Put(image, kContextFlagsOffset64, &flags, 4);
        EmuGetContextAmd64(context, image);
        Put(image, 0x00, &apc.arguments[0], 8);
        Put(image, 0x08, &apc.arguments[1], 8);
        Put(image, 0x10, &apc.arguments[2], 8);
        Put(image, 0x18, &apc.routine, 8);
        Put(image, kMachineFrameRip, &context->rip, 8);
        Put(image, kMachineFrameRsp, &rsp, 8);
        if (context->read(context, frame + kMachineFrameKept, 16, image + kMachineFrameKept))
            return kStatusAccessViolation;
    } else {
        size = kApcFrameSize32;
        frame = (rsp & ~3ull) - size;
        contextAddress = frame + kApcHeader32;
        const uint32_t header[4] = {
            static_cast<uint32_t>(apc.routine), static_cast<uint32_t>(apc.arguments[0]),
            static_cast<uint32_t>(apc.arguments[1]), static_cast<uint32_t>(apc.arguments[2])};
        Put(image, 0, header, sizeof header);
        const uint32_t flags = kApcContextFlags32;
        Put(image, kApcHeader32, &flags, 4);
        EmuGetContextI386(context, image + kApcHeader32);
        std::memset(image + kApcHeader32 + kFilledStart32, 0x1E, kFilledEnd32 - kFilledStart32);
    }
    if (context->write(context, frame, size, image))
        return kStatusAccessViolation;
    if (!thread->firstApcContext)
        thread->firstApcContext = contextAddress;
    context->gpr[kCpuRsp] = frame;
    context->rip = process->apcDispatcher;
    context->rflags |= kApcFlags;
    const CpuContext& model = process->templateContext;
    std::memcpy(context->segments, model.segments, sizeof context->segments);
    if (process->flags & kEmuProcessDriver)
        thread->tebAddress = process->peb;
    context->segments[wide ? kCpuSegGs : kCpuSegFs].base = thread->tebAddress;
    if (EmuEvent* event = EmuQueueEvent(thread->header.machine, kEmuEventEntry)) {
        event->process = process;
        event->thread = thread;
        event->payload.entry.subKind = kSubKindApc;
        for (int i = 0; i < 3; ++i)
            event->payload.entry.apcArguments[i] = apc.arguments[i];
    }
    return STATUS_SUCCESS;
}
