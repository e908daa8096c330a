// Critical sections: the guest's RTL_CRITICAL_SECTION read and written whole
// by each call; under contention the entering thread waits on an unnamed
// auto-reset event whose handle the record keeps, and a leave hands the
// section straight to the first waiter. Initialising a section gives it a
// debug record on the default heap, linked into the process's list of locks
// as XP does; deleting it unlinks and frees the record.
#include <cstddef>
#include <cstring>

#include "api/sync/internal.h"
#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/structures.h"
#include "machine/sync.h"

using namespace apisync;

namespace {

// The record's fields; LockCount and RecursionCount are guest data and
// change modulo 2^32.
struct Section {
    uint64_t debugInfo;
    uint32_t lockCount;
    uint32_t recursion;
    uint64_t owner;
    uint64_t semaphore;
    uint64_t spinCount;
};

constexpr uint32_t kSize32 = 24;
constexpr uint32_t kSize64 = 40;

uint32_t SizeOf(const CpuContext* context) {
    return ApiLongMode(context) ? kSize64 : kSize32;
}

CpuStatus Read(CpuContext* context, uint64_t address, Section* section) {
    uint8_t bytes[kSize64];
    if (CpuStatus fault = context->read(context, address, SizeOf(context), bytes))
        return ApiFault(context, fault);
    *section = {};
    if (ApiLongMode(context)) {
        std::memcpy(&section->debugInfo, bytes, 8);
        std::memcpy(&section->lockCount, bytes + 8, 4);
        std::memcpy(&section->recursion, bytes + 12, 4);
        std::memcpy(&section->owner, bytes + 16, 8);
        std::memcpy(&section->semaphore, bytes + 24, 8);
        std::memcpy(&section->spinCount, bytes + 32, 8);
    } else {
        uint32_t words[6];
        std::memcpy(words, bytes, sizeof words);
        *section = {words[0], words[1], words[2], words[3], words[4], words[5]};
    }
    return 0;
}

CpuStatus Write(CpuContext* context, uint64_t address, const Section& section) {
    uint8_t bytes[kSize64];
    if (ApiLongMode(context)) {
        std::memcpy(bytes, &section.debugInfo, 8);
        std::memcpy(bytes + 8, &section.lockCount, 4);
        std::memcpy(bytes + 12, &section.recursion, 4);
        std::memcpy(bytes + 16, &section.owner, 8);
        std::memcpy(bytes + 24, &section.semaphore, 8);
        std::memcpy(bytes + 32, &section.spinCount, 8);
    } else {
        const uint32_t words[6] = {
            static_cast<uint32_t>(section.debugInfo), section.lockCount, section.recursion,
            static_cast<uint32_t>(section.owner),     static_cast<uint32_t>(section.semaphore),
            static_cast<uint32_t>(section.spinCount)};
        std::memcpy(bytes, words, sizeof words);
    }
    if (CpuStatus fault = context->write(context, address, SizeOf(context), bytes))
        return ApiFault(context, fault);
    return 0;
}

uint32_t Owner(const Section& section) { return static_cast<uint32_t>(section.owner); }

// RTL_CRITICAL_SECTION_DEBUG in both layouts.
struct DebugRecord32 {
    uint16_t type;
    uint16_t creatorBackTraceIndex;
    uint32_t criticalSection;
    uint32_t processLocksList[2];  // Flink, Blink
    uint32_t entryCount;
    uint32_t contentionCount;
    uint32_t flags;
    uint16_t creatorBackTraceIndexHigh;
    uint16_t spareWord;
};
static_assert(sizeof(DebugRecord32) == 0x20);
static_assert(offsetof(DebugRecord32, criticalSection) == 0x4);
static_assert(offsetof(DebugRecord32, processLocksList) == 0x8);
static_assert(offsetof(DebugRecord32, entryCount) == 0x10);
static_assert(offsetof(DebugRecord32, contentionCount) == 0x14);
static_assert(offsetof(DebugRecord32, flags) == 0x18);

struct DebugRecord64 {
    uint16_t type;
    uint16_t creatorBackTraceIndex;
    uint32_t padding;
    uint64_t criticalSection;
    uint64_t processLocksList[2];
    uint32_t entryCount;
    uint32_t contentionCount;
    uint32_t flags;
    uint16_t creatorBackTraceIndexHigh;
    uint16_t spareWord;
};
static_assert(sizeof(DebugRecord64) == 0x30);
static_assert(offsetof(DebugRecord64, criticalSection) == 0x8);
static_assert(offsetof(DebugRecord64, processLocksList) == 0x10);
static_assert(offsetof(DebugRecord64, entryCount) == 0x20);
static_assert(offsetof(DebugRecord64, contentionCount) == 0x24);
static_assert(offsetof(DebugRecord64, flags) == 0x28);

// The record's ProcessLocksList, the entry the list links.
uint64_t LocksLink(const CpuContext* context, uint64_t record) {
    return record + (ApiLongMode(context) ? offsetof(DebugRecord64, processLocksList)
                                          : offsetof(DebugRecord32, processLocksList));
}

CpuStatus ReadLinks(CpuContext* context, uint64_t entry, uint64_t* flink, uint64_t* blink) {
    if (CpuStatus fault = ApiReadPointer(context, entry, flink))
        return fault;
    return ApiReadPointer(context, entry + ApiPointerWidth(context), blink);
}

CpuStatus WriteLinks(CpuContext* context, uint64_t entry, uint64_t flink, uint64_t blink) {
    if (CpuStatus fault = ApiWritePointer(context, entry, flink))
        return fault;
    return ApiWritePointer(context, entry + ApiPointerWidth(context), blink);
}

// The list head, made empty on the default heap the first time; 0 when
// memory runs out.
CpuStatus LocksList(CpuContext* context, uint64_t* head) {
    EmuProcess* process = ApiCallerProcess(context);
    *head = process->criticalSectionList;
    if (*head)
        return 0;
    const uint64_t made =
        EmuHeapAlloc(process, process->defaultHeap, 2 * ApiPointerWidth(context), 0);
    if (!made)
        return 0;
    if (CpuStatus fault = WriteLinks(context, made, made, made))
        return fault;
    process->criticalSectionList = *head = made;
    return 0;
}

// A new debug record of the section at the tail of the list of locks, or 0
// when memory runs out (the section then works without one).
CpuStatus MakeDebugRecord(CpuContext* context, uint64_t address, uint64_t* record) {
    *record = 0;
    EmuProcess* process = ApiCallerProcess(context);
    uint64_t head;
    if (CpuStatus fault = LocksList(context, &head))
        return fault;
    const bool wide = ApiLongMode(context);
    const uint32_t size = wide ? sizeof(DebugRecord64) : sizeof(DebugRecord32);
    const uint64_t made = head ? EmuHeapAlloc(process, process->defaultHeap, size, 0) : 0;
    if (!made)
        return 0;
    CpuStatus fault;
    if (wide) {
        DebugRecord64 debug{};
        debug.criticalSection = address;
        fault = context->write(context, made, sizeof debug, &debug);
    } else {
        DebugRecord32 debug{};
        debug.criticalSection = static_cast<uint32_t>(address);
        fault = context->write(context, made, sizeof debug, &debug);
    }
    if (fault)
        return fault;
    (wide ? EmuRelinkListEntry64 : EmuRelinkListEntry32)(context, head, LocksLink(context, made));
    if (context->lastStatus)
        return context->lastStatus;
    *record = made;
    return 0;
}

// Unlinks the record when its neighbours point back at it (a record the
// guest made up is left as it is), then frees it when it is a block of the
// default heap.
CpuStatus FreeDebugRecord(CpuContext* context, uint64_t record) {
    const uint64_t entry = LocksLink(context, record);
    const uint32_t width = ApiPointerWidth(context);
    uint64_t next;
    uint64_t previous;
    if (CpuStatus fault = ReadLinks(context, entry, &next, &previous))
        return fault;
    uint64_t nextBack = 0;
    uint64_t previousOn = 0;
    if (CpuStatus fault = ApiReadPointer(context, next + width, &nextBack))
        return fault;
    if (CpuStatus fault = ApiReadPointer(context, previous, &previousOn))
        return fault;
    if (nextBack == entry && previousOn == entry) {
        if (CpuStatus fault = ApiWritePointer(context, previous, next))
            return fault;
        if (CpuStatus fault = ApiWritePointer(context, next + width, previous))
            return fault;
    }
    EmuProcess* process = ApiCallerProcess(context);
    EmuHeapFree(process, process->defaultHeap, record);
    return 0;
}

// The event behind LockSemaphore, or null when it names none.
EmuObject* WaitEvent(CpuContext* context, const Section& section) {
    EmuObject* event = nullptr;
    if (!section.semaphore || EmuHandleResolve(ApiCallerProcess(context), section.semaphore,
                                               kEmuTypeEvent, 0, &event) != STATUS_SUCCESS)
        return nullptr;
    return event;
}

ApiStatus Initialize(CpuContext* context, uint64_t address) {
    Section section{};
    section.lockCount = 0xFFFFFFFF;
    if (CpuStatus fault = Write(context, address, section))
        return fault;
    if (CpuStatus fault = MakeDebugRecord(context, address, &section.debugInfo))
        return ApiFault(context, fault);
    return Write(context, address, section);
}

}  // namespace

ApiStatus ApiRtlInitializeCriticalSection(CpuContext* context, const uint64_t* args) {
    return Initialize(context, args[0]);
}

// The spin count is not used.
ApiStatus ApiRtlInitializeCriticalSectionAndSpinCount(CpuContext* context, const uint64_t* args) {
    if (ApiStatus fault = Initialize(context, args[0]))
        return fault;
    context->gpr[kCpuRax] = 1;
    return 0;
}

// A contended enter that finds no event ends its slice and returns without
// owning the section.
ApiStatus ApiRtlEnterCriticalSection(CpuContext* context, const uint64_t* args) {
    Section section;
    if (CpuStatus fault = Read(context, args[0], &section))
        return fault;
    EmuThread* thread = ApiCallerThread(context);
    ++section.lockCount;
    if (Owner(section) == 0) {
        section.owner = thread->threadId;
        section.recursion = 1;
    } else if (Owner(section) == thread->threadId) {
        ++section.recursion;
    } else {
        EmuProcess* process = ApiCallerProcess(context);
        if (!section.semaphore && process->handles.inUse < process->handles.limit) {
            uint64_t handle = 0;
            if (EmuCreateEvent(process, 0, 0, nullptr, nullptr, &handle) == STATUS_SUCCESS)
                section.semaphore = handle;
        }
        if (CpuStatus fault = Write(context, args[0], section))
            return fault;
        if (EmuObject* event = WaitEvent(context, section)) {
            event->signalState = 0;
            thread->waitObjects[0] = event;
            thread->waitCount = 1;
            thread->waitAll = 0;
            thread->alertable = 0;
            EmuEnterWait(thread, kEmuWaitForever);
        }
        return kEndSlice;
    }
    return Write(context, args[0], section);
}

ApiStatus ApiRtlTryEnterCriticalSection(CpuContext* context, const uint64_t* args) {
    Section section;
    if (CpuStatus fault = Read(context, args[0], &section))
        return fault;
    const uint32_t id = ApiCallerThread(context)->threadId;
    if (Owner(section) != 0 && Owner(section) != id) {
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    section.recursion = Owner(section) == 0 ? 1 : section.recursion + 1;
    ++section.lockCount;
    section.owner = id;
    Write(context, args[0], section);  // a fault here is ignored
    context->gpr[kCpuRax] = 1;
    return 0;
}

// The caller is not compared with the owner.
ApiStatus ApiRtlLeaveCriticalSection(CpuContext* context, const uint64_t* args) {
    Section section;
    if (CpuStatus fault = Read(context, args[0], &section))
        return fault;
    const uint32_t recursion = section.recursion--;
    --section.lockCount;
    if (recursion == 1) {
        section.owner = 0;
        if (EmuObject* event = WaitEvent(context, section)) {
            if (EmuThread* waiter = EmuDequeueWaiter(event)) {
                section.owner = waiter->threadId;
                section.recursion = 1;
                EmuEndWait(waiter, STATUS_SUCCESS);
            } else {
                event->signalState = 1;
            }
        }
    }
    return Write(context, args[0], section);
}

ApiStatus ApiRtlDeleteCriticalSection(CpuContext* context, const uint64_t* args) {
    Section section;
    if (CpuStatus fault = Read(context, args[0], &section))
        return fault;
    if (section.semaphore)
        EmuHandleClose(ApiCallerProcess(context), section.semaphore);
    if (section.debugInfo) {
        if (CpuStatus fault = FreeDebugRecord(context, section.debugInfo))
            return ApiFault(context, fault);
    }
    return Write(context, args[0], Section{});
}
