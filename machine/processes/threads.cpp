// Thread creation: the stack, the object in the run list and its process,
// the TEB, the first frame, the start APC and events 59 and 61.
#include <cstring>

#include "machine/loader.h"
#include "machine/processes.h"
#include "machine/structures.h"
#include "machine/objects.h"
#include "machine/threads.h"
#include "native/crt.h"

namespace {

constexpr uint64_t kFirstStackReserve = 0x40000;
constexpr uint64_t kFirstStackCommit = 8192;
constexpr uint64_t kReserveGranularity = 0x10000;
constexpr uint64_t kLargeReserveGranularity = 0x100000;
constexpr uint64_t kGuardRoom = 8192;
// Sizes beyond any user space cannot be reserved: capped, they fail as the
// allocation fails instead of wrapping to 0 when aligned.
constexpr uint64_t kSizeCap = 1ull << 48;

constexpr uint32_t kVmGuardFlags = kVmPageGuard | kVmPageZeroFill | kVmPageRead | kVmPageWrite;

constexpr uint64_t kMissingProcessStart = 0x87654321;
constexpr uint64_t kMissingThreadStart = 0x87654322;

uint64_t AlignUp(uint64_t value, uint64_t granularity) {
    if (value > kSizeCap)
        return kSizeCap;
    return (value + granularity - 1) & ~(granularity - 1);
}

bool ReadImageStackSizes(EmuProcess* process, uint64_t* reserve, uint64_t* commit) {
    CpuContext* context = &process->templateContext;
    const bool wide = process->flags & kEmuProcess64Bit;
    uint64_t base = 0;
    uint32_t moved = 0;
    if (!process->peb || context->systemAccess(context, 1, process->peb + (wide ? 0x10 : 0x08),
                                               wide ? 8 : 4, &base, &moved))
        return false;
    uint8_t dos[64];
    uint8_t nt[264] = {};
    if (context->systemAccess(context, 1, base, sizeof dos, dos, &moved) || dos[0] != 'M' ||
        dos[1] != 'Z')
        return false;
    uint32_t lfanew;
    std::memcpy(&lfanew, dos + 0x3C, 4);
    if (context->systemAccess(context, 1, base + lfanew, wide ? 264 : 248, nt, &moved) ||
        std::memcmp(nt, "PE\0\0", 4) != 0)
        return false;
    ImageFacts facts;
    EmuReadImageFacts(nt, &facts);
    *reserve = facts.stackReserve;
    *commit = facts.stackCommit;
    return true;
}

void QueueThreadCreated(EmuMachine* machine, EmuThread* thread, const ThreadCreateRecord* record) {
    EmuProcess* process = thread->process;
    EmuEvent* event = EmuQueueEvent(machine, kEmuEventThreadCreated);
    if (!event)
        return;
    event->process = record->creatorProcess ? record->creatorProcess : process;
    event->thread = record->creatorThread ? record->creatorThread : thread;
    EmuEventThreadCreated& payload = event->payload.threadCreated;
    payload.process = process;
    payload.thread = thread;
    payload.teb = thread->tebAddress;
    payload.processId = process->processId;
    payload.threadId = thread->threadId;
}

// The first thread completes its process's event 59 (the PEB is written
// after the event was queued) and becomes the thread of the module events
// queued while the process had none.
void CompleteProcessEvents(EmuMachine* machine, EmuThread* thread) {
    EmuProcess* process = thread->process;
    for (EmuEvent* event = machine->firstEvent; event; event = event->link) {
        if (event->code == kEmuEventProcessCreated && event->payload.processCreated.process == process &&
            !event->payload.processCreated.thread) {
            EmuEventProcessCreated& payload = event->payload.processCreated;
            payload.thread = thread;
            payload.peb = process->peb;
            payload.teb = thread->tebAddress;
            payload.threadId = thread->threadId;
        } else if (event->code == kEmuEventModuleLoaded && event->process == process && !event->thread) {
            event->thread = thread;
        }
    }
}

void LinkThread(EmuMachine* machine, EmuThread* thread, EmuProcess* process) {
    thread->process = process;
    thread->processPrev = process->lastThread;
    if (process->lastThread)
        process->lastThread->processNext = thread;
    else
        process->firstThread = thread;
    process->lastThread = thread;
    ++process->threadCount;
    ++process->header.pointerCount;
    EmuThreadListAppend(machine, thread);
}

NTSTATUS WriteFirstFrame(EmuThread* thread, bool first) {
    EmuProcess* process = thread->process;
    CpuContext* context = &thread->context;
    uint64_t* gpr = context->gpr;
    const bool wide = process->flags & kEmuProcess64Bit;
    const uint64_t top = thread->stackBase + thread->stackReserve;
    if (process->flags & kEmuProcessDriver) {
        context->rip = thread->startRoutine;
        gpr[kCpuRsp] = top - context->stackWidth;
        return STATUS_SUCCESS;
    }
    if (process->flags & kEmuProcessNative) {
        context->rip = thread->startRoutine;
        gpr[kCpuRbx] = 1;
        gpr[kCpuRsi] = 4;
        gpr[kCpuRdi] = 5;
        gpr[kCpuRax] = 0;
        gpr[kCpuRbp] = 0;
        if (wide) {
            gpr[kCpuRcx] = thread->startParameter;
            gpr[kCpuRdx] = 0;
            gpr[8] = 8;
            gpr[9] = 0xF0E0D0C0A0908070;
            for (int r = 10; r <= 15; ++r)
                gpr[r] = static_cast<uint64_t>(r);
            gpr[kCpuRsp] = top - 40;
            return STATUS_SUCCESS;
        }
        gpr[kCpuRcx] = 2;
        gpr[kCpuRdx] = 3;
        uint32_t parameter = static_cast<uint32_t>(thread->startParameter);
        uint32_t moved = 0;
        if (context->systemAccess(context, 2, top - 4, 4, &parameter, &moved))
            return STATUS_ACCESS_DENIED;
        gpr[kCpuRsp] = top - 8;
        return STATUS_SUCCESS;
    }
    if (first) {
        context->rip = process->processStartRoutine ? process->processStartRoutine : kMissingProcessStart;
    } else {
        context->rip = process->threadStartRoutine ? process->threadStartRoutine : kMissingThreadStart;
    }
    if (wide) {
        gpr[kCpuRcx] = thread->startRoutine;
        gpr[kCpuRdx] = thread->startParameter;
        gpr[kCpuRsp] = ((top - 40) & ~15ull) - 40;
    } else {
        gpr[kCpuRax] = thread->startRoutine;
        gpr[kCpuRbx] = thread->startParameter;
        gpr[kCpuRsp] = top - 4;
    }
    return STATUS_SUCCESS;
}

NTSTATUS SetUpThread(EmuThread* thread, const ThreadCreateRecord* record, bool first) {
    EmuProcess* process = record->process;
    if (process->firstStackBase) {
        thread->stackBase = process->firstStackBase;
        thread->stackLimit = process->firstStackLimit;
        thread->stackReserve = process->firstStackReserve;
        thread->stackCommit = process->firstStackCommit;
        process->firstStackBase = 0;
    } else if (NTSTATUS status = EmuCreateThreadStack(process, thread, record->stackReserve,
                                                      record->stackCommit)) {
        return status;
    }
    if (process->flags & kEmuProcessDriver) {
        thread->tebAddress = process->peb;
    } else if (NTSTATUS status = EmuWriteTeb(process, thread)) {
        return status;
    }
    if (NTSTATUS status = WriteFirstFrame(thread, first))
        return status;
    const int priority = process->basePriority + record->relativePriority;
    thread->priority = priority > 0 ? static_cast<uint8_t>(priority) : 3;
    const bool atEntry = (process->flags & kEmuProcessDriver) ||
                         (process->creationFlags & kCreateStartAtEntry);
    const uint64_t routine = atEntry && process->modules ? process->modules->slots[0].entryPoint
                                                         : process->userStartRoutine;
    if (NTSTATUS status = EmuQueueThreadApc(thread, routine, 0, process->ntdllBase, 0))
        return status;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS EmuCreateThreadStack(EmuProcess* process, EmuThread* thread, uint64_t reserve,
                              uint64_t commit) {
    const bool firstStack = thread == nullptr;
    if (reserve == 0 || commit == 0) {
        uint64_t imageReserve = kFirstStackReserve;
        uint64_t imageCommit = kFirstStackCommit;
        ReadImageStackSizes(process, &imageReserve, &imageCommit);
        if (firstStack) {
            imageReserve = imageReserve < kFirstStackReserve ? kFirstStackReserve : imageReserve;
            imageCommit = imageCommit < kFirstStackCommit ? kFirstStackCommit : imageCommit;
        }
        if (reserve == 0)
            reserve = imageReserve;
        if (commit == 0)
            commit = imageCommit;
    }
    reserve = reserve ? AlignUp(reserve, kReserveGranularity) : kReserveGranularity;
    commit = commit ? AlignUp(commit, kVmPageSize) : kVmPageSize;
    if (commit > reserve)
        reserve = AlignUp(commit, kLargeReserveGranularity);
    uint64_t base = 0;
    if (NTSTATUS status = EmuVmAllocate(process, &base, reserve, 0, MEM_PRIVATE, PAGE_READWRITE))
        return status;
    const uint64_t limit = base + reserve - commit;
    uint64_t committed = limit;
    NTSTATUS status = EmuVmAllocate(process, &committed, 0, commit, MEM_PRIVATE, PAGE_READWRITE);
    if (!status && limit - base >= kGuardRoom) {
        uint64_t guard = limit - kVmPageSize;
        status = EmuVmAllocate(process, &guard, 0, kVmPageSize, MEM_PRIVATE, PAGE_READWRITE);
        if (!status)
            EmuVmSetPageFlags(&process->pageMap, guard, 1, kVmPageRightsGroup, kVmGuardFlags);
    }
    if (status) {
        EmuVmFree(process, base, 0, MEM_RELEASE);
        return status;
    }
    if (firstStack) {
        process->firstStackBase = base;
        process->firstStackLimit = limit;
        process->firstStackReserve = reserve;
        process->firstStackCommit = commit;
    } else {
        thread->stackBase = base;
        thread->stackLimit = limit;
        thread->stackReserve = reserve;
        thread->stackCommit = commit;
    }
    return STATUS_SUCCESS;
}

bool EmuAppendThreadApc(EmuThread* thread, uint64_t routine, uint64_t argument1, uint64_t argument2,
                        uint64_t argument3) {
    if (thread->apcCount >= kEmuApcRingSize)
        return false;
    EmuApc& apc = thread->apcs[(thread->apcStart + thread->apcCount) % kEmuApcRingSize];
    apc = EmuApc{routine, {argument1, argument2, argument3}};
    ++thread->apcCount;
    return true;
}

NTSTATUS EmuQueueThreadApc(EmuThread* thread, uint64_t routine, uint64_t argument1,
                           uint64_t argument2, uint64_t argument3) {
    if (!EmuAppendThreadApc(thread, routine, argument1, argument2, argument3))
        return STATUS_UNSUCCESSFUL;
    thread->apcPending = 1;
    return STATUS_SUCCESS;
}

NTSTATUS EmuCreateThread(EmuMachine* machine, const ThreadCreateRecord* record, EmuThread** out) {
    *out = nullptr;
    EmuProcess* process = record->process;
    if (machine->liveThreads >= machine->settings.threadLimit) {
        machine->limitReached = kEmuLimitThreads;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (uint64_t(machine->poolBytesInUse) + EmuObjectTypeCharge(kEmuTypeThread) > machine->settings.poolQuota)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    auto* thread = reinterpret_cast<EmuThread*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeThread, sizeof(EmuThread)));
    if (!thread)
        return STATUS_INSUFFICIENT_RESOURCES;
    thread->header.destroy = EmuThreadDestroy;
    const bool first = process->threadCount == 0 && !process->started;
    thread->startRoutine = record->startRoutine;
    thread->startParameter = record->startParameter;
    thread->randSeed = 1;
    thread->suspendCount = record->suspendCount;
    thread->relativePriority = record->relativePriority;
    thread->state = kEmuThreadReady;
    thread->flags = static_cast<uint8_t>(
        ((process->flags & kEmuProcess64Bit) ? kEmuThread64Bit : 0) |
        ((process->flags & kEmuProcessNative) ? kEmuThreadNative : 0) |
        ((process->flags & kEmuProcessDriver) ? kEmuThreadDriver : 0) | record->creationFlags);
    thread->affinity = record->affinity ? record->affinity : process->affinity;
    thread->threadId = EmuAllocClientId(machine);
    thread->exitStatus = kStillActive;
    thread->context = process->templateContext;
    thread->context.userSlots[kEmuSlotThread] = reinterpret_cast<uintptr_t>(thread);
    LinkThread(machine, thread, process);
    if (NTSTATUS status = SetUpThread(thread, record, first)) {
        EmuObjectDereference(machine, &thread->header);
        return status;
    }
    if (first && !process->countedLive) {
        process->countedLive = 1;
        ++machine->liveProcesses;
    }
    ++machine->threadsCreated;
    if (process->threadCount == 1)
        CompleteProcessEvents(machine, thread);
    else
        QueueThreadCreated(machine, thread, record);
    *out = thread;
    return STATUS_SUCCESS;
}
