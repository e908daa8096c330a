// Queued guest calls on a thread's stack, and the end of a thread object:
// teardown of what it holds and its destruction.
#include <algorithm>
#include <cstring>

#include "machine/chunks.h"
#include "machine/exceptions.h"
#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "machine/threads.h"
#include "native/crt.h"

namespace {

// Regions of images and views belong to their sections, never to a thread.
constexpr uint32_t kSectionRegionTypes = MEM_IMAGE | MEM_MAPPED;

// Frees the region that starts exactly at `base`, unless the process is
// already ending (its whole address space goes then).
void FreeRegionAt(EmuProcess* process, uint64_t base) {
    if (!base || EmuProcessIsExiting(process))
        return;
    VmRegion* region = EmuVmFindRegion(process, base);
    if (!region || region->base != base || (region->type & kSectionRegionTypes))
        return;
    EmuVmUnmapPages(&process->pageMap, base, (region->size + kVmPageMask) / kVmPageSize);
    EmuVmRemoveRegion(process, region);
}

void Unlink(EmuThread* thread, GuestCallFrame* frame) {
    if (frame->prev)
        frame->prev->next = frame->next;
    else
        thread->firstCall = frame->next;
    if (frame->next)
        frame->next->prev = frame->prev;
    else
        thread->lastCall = frame->prev;
}

void FreeFrame(GuestCallFrame* frame) {
    CrtHeapFree(frame->hostBuffer);
    CrtHeapFree(frame);
}

}  // namespace

GuestCallFrame* EmuAppendGuestCall(EmuThread* thread) {
    auto* frame = static_cast<GuestCallFrame*>(CrtHeapAlloc(sizeof(GuestCallFrame)));
    if (!frame)
        return nullptr;
    std::memset(frame, 0, sizeof *frame);
    frame->prev = thread->lastCall;
    if (thread->lastCall)
        thread->lastCall->next = frame;
    else
        thread->firstCall = frame;
    thread->lastCall = frame;
    return frame;
}

CpuStatus EmuPushCallbackFrame(EmuThread* thread, GuestCallFrame* frame) {
    CpuContext* context = &thread->context;
    uint32_t count = std::min<uint32_t>(frame->argumentCount, kGuestCallArgumentLimit);
    uint8_t image[8 * (kGuestCallArgumentLimit + 1)] = {};
    uint32_t size;
    uint64_t stack = context->gpr[kCpuRsp];
    if (thread->flags & kEmuThread64Bit) {
        uint32_t slots = std::max<uint32_t>(5, count + 1);
        size = 8 * slots;
        std::memcpy(image, &frame->returnAddress, 8);
        for (uint32_t i = 4; i < count; ++i)
            std::memcpy(image + 8 * (i + 1), &frame->arguments[i], 8);
        static constexpr uint8_t kRegisters[4] = {kCpuRcx, kCpuRdx, 8, 9};
        for (uint32_t i = 0; i < count && i < 4; ++i)
            context->gpr[kRegisters[i]] = frame->arguments[i];
        // The target must start as after a CALL from aligned code, with
        // RSP = 8 mod 16, or its aligned spills of XMM registers fault.
        stack &= ~15ull;
        if (slots % 2 == 0)
            stack -= 8;
    } else {
        size = 4 * count + 4;
        auto returnAddress = static_cast<uint32_t>(frame->returnAddress);
        std::memcpy(image, &returnAddress, 4);
        for (uint32_t i = 0; i < count; ++i) {
            auto argument = static_cast<uint32_t>(frame->arguments[i]);
            std::memcpy(image + 4 * (i + 1), &argument, 4);
        }
    }
    stack -= size;
    CpuStatus status = context->write(context, stack, size, image);
    context->gpr[kCpuRsp] = stack;
    return status;
}

void EmuPopSavedFrame(EmuThread* thread) {
    GuestCallFrame* frame = thread->currentCall;
    if (!frame)
        return;
    CpuContext* context = &thread->context;
    if (frame->kind == kGuestCallThreadStart)
        thread->exitStatus = static_cast<uint32_t>(context->gpr[kCpuRax]);
    std::memcpy(context->gpr, frame->savedRegisters, sizeof context->gpr);
    context->rip = frame->savedRegisters[16];
    context->rflags = frame->savedRegisters[17];
    Unlink(thread, frame);
    FreeRegionAt(thread->process, frame->stackRegion);
    FreeFrame(frame);
    thread->currentCall = thread->firstCall;
}

void EmuThreadTeardown(EmuMachine* machine, EmuThread* thread) {
    if (thread->lifeFlags & kEmuThreadTornDown)
        return;
    thread->lifeFlags |= kEmuThreadTornDown;
    EmuProcess* process = thread->process;
    if (thread->winsockBlock && process->defaultHeap)
        EmuHeapFree(process, process->defaultHeap, thread->winsockBlock);
    thread->winsockBlock = 0;
    EmuChunkClear(machine, &thread->chunk);
    FreeRegionAt(process, thread->stackBase);
    thread->stackBase = 0;
    FreeRegionAt(process, thread->tebAddress);
    thread->tebAddress = 0;
    EmuRemoveThreadTimers(machine, thread);
    while (GuestCallFrame* frame = thread->firstCall) {
        Unlink(thread, frame);
        FreeFrame(frame);
    }
    thread->currentCall = nullptr;
    EmuFreeThreadMessages(thread);
    EmuDebugFreeEvents(thread);
}

void EmuThreadDestroy(EmuMachine* machine, EmuObject* object) {
    auto* thread = reinterpret_cast<EmuThread*>(object);
    EmuThreadTeardown(machine, thread);
    EmuReleaseClientId(machine, thread->threadId);
    if (thread->lifeFlags & kEmuThreadListed) {
        EmuThreadListUnlink(machine, thread);
        thread->lifeFlags &= ~kEmuThreadListed;
        // An ended thread was counted down when it ended.
        if (thread->state < kEmuThreadEnding && machine->liveThreads)
            --machine->liveThreads;
    }
    if (machine->tearingDown)
        return;
    EmuProcess* process = thread->process;
    if (thread->processPrev)
        thread->processPrev->processNext = thread->processNext;
    else
        process->firstThread = thread->processNext;
    if (thread->processNext)
        thread->processNext->processPrev = thread->processPrev;
    else
        process->lastThread = thread->processPrev;
    // An ended thread left the count when it ended.
    if (thread->state < kEmuThreadEnding && process->threadCount)
        --process->threadCount;
    EmuObjectDereference(machine, &process->header);
}
