// The PEB, the TEBs, the default heap and the loader data with its lists.
#include <cstring>

#include "machine/heap.h"
#include "machine/structures.h"
#include "machine/structures/guest_write.h"
#include "machine/structures/layouts.h"

namespace {

template <typename Peb>
void FillCommon(const EmuProcess* process, Peb* peb) {
    peb->beingDebugged = process->beingDebugged;
    peb->mutant = static_cast<decltype(peb->mutant)>(~0ull);
    peb->imageBaseAddress = static_cast<decltype(peb->imageBaseAddress)>(process->imageBase);
    peb->ldr = static_cast<decltype(peb->ldr)>(process->ldrData);
    peb->processParameters = static_cast<decltype(peb->processParameters)>(process->processParameters);
    peb->processHeap =
        static_cast<decltype(peb->processHeap)>(process->defaultHeap ? process->defaultHeap->address : 0);
    peb->readOnlySharedMemoryBase =
        static_cast<decltype(peb->readOnlySharedMemoryBase)>(process->readOnlySharedBase);
    peb->readOnlySharedMemoryHeap = peb->readOnlySharedMemoryBase;
    peb->readOnlyStaticServerData =
        static_cast<decltype(peb->readOnlyStaticServerData)>(process->staticServerData);
    peb->heapSegmentReserve = static_cast<decltype(peb->heapSegmentReserve)>(process->imageHeapReserve);
    peb->heapSegmentCommit = static_cast<decltype(peb->heapSegmentCommit)>(process->imageHeapCommit);
    peb->heapDeCommitTotalFreeThreshold = 0x10000;
    peb->heapDeCommitFreeBlockThreshold = 0x1000;
    peb->numberOfHeaps = process->heapCount;
    peb->maximumNumberOfHeaps = kEmuHeapLimit;
    // The heap array begins at the ProcessHeap field.
    peb->processHeaps = static_cast<decltype(peb->processHeaps)>(
        process->peb + offsetof(Peb, processHeap));
    peb->osCsdVersion = 0x200;
    peb->osPlatformId = 2;
    peb->imageSubsystem = process->imageSubsystem;
    peb->imageKind = process->imageKind;
}

template <typename Word>
void Relink(CpuContext* context, uint64_t head, uint64_t entry) {
    auto read = [context](uint64_t address, Word* value) {
        return context->lastStatus = context->read(context, address, sizeof(Word), value);
    };
    auto write = [context](uint64_t address, uint64_t value) {
        Word word = static_cast<Word>(value);
        return context->lastStatus = context->write(context, address, sizeof(Word), &word);
    };
    Word blink;
    if (read(head + sizeof(Word), &blink))
        return;
    if (blink == static_cast<Word>(head)) {
        if (!write(head, entry) && !write(head + sizeof(Word), entry) && !write(entry, head))
            write(entry + sizeof(Word), head);
        return;
    }
    uint64_t last = blink;
    if (!write(last, entry) && !write(entry, head) && !write(entry + sizeof(Word), last))
        write(head + sizeof(Word), entry);
}

template <typename Word>
NTSTATUS WriteLdrData(EmuProcess* process, uint64_t address) {
    GuestLdrData<Word> data{};
    data.length = sizeof data;
    data.initialized = 1;
    Word self[3] = {
        static_cast<Word>(address + offsetof(GuestLdrData<Word>, inLoadOrderModuleList)),
        static_cast<Word>(address + offsetof(GuestLdrData<Word>, inMemoryOrderModuleList)),
        static_cast<Word>(address + offsetof(GuestLdrData<Word>, inInitializationOrderModuleList)),
    };
    data.inLoadOrderModuleList = {self[0], self[0]};
    data.inMemoryOrderModuleList = {self[1], self[1]};
    data.inInitializationOrderModuleList = {self[2], self[2]};
    return StructWrite(process, address, &data, sizeof data);
}

}  // namespace

NTSTATUS StructWrite(EmuProcess* process, uint64_t address, const void* bytes, uint64_t length) {
    CpuContext* context = &process->templateContext;
    auto* data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    // Pieces of at most a page keep the callback's 32-bit length honest.
    for (uint64_t done = 0; done < length;) {
        uint32_t piece = static_cast<uint32_t>(length - done < kVmPageSize ? length - done : kVmPageSize);
        if (context->systemAccess(context, 2, address + done, piece, data + done, nullptr))
            return STATUS_ACCESS_DENIED;
        done += piece;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StructPlaceBelow(EmuProcess* process, uint64_t start, uint64_t size, uint64_t* base) {
    uint64_t candidate = start;
    for (VmRegion* region = process->regions.last; region; region = region->prev) {
        if (region->base >= candidate + size)
            continue;
        if (region->end <= candidate)
            break;
        if (region->base < size)
            return STATUS_NO_MEMORY;
        candidate = (region->base - size) & ~kVmPageMask;
    }
    if (candidate < process->regions.lowest)
        return STATUS_NO_MEMORY;
    *base = candidate;
    return EmuVmAllocate(process, base, size, size, MEM_PRIVATE | kVmPageGranularity, PAGE_READWRITE);
}

NTSTATUS EmuWritePeb(EmuProcess* process) {
    bool wide = StructWide(process);
    if (!process->peb) {
        uint64_t base;
        if (NTSTATUS status = StructPlaceBelow(process, wide ? kPebAddress64 : kPebAddress32, kVmPageSize, &base))
            return status;
        process->peb = base;
    }
    if (wide) {
        GuestPeb64 peb{};
        FillCommon(process, &peb);
        peb.osMajorVersion = 5;
        peb.osMinorVersion = 2;
        peb.osBuildNumber = 3790;
        peb.imageSubsystemMajorVersion = 5;
        peb.imageSubsystemMinorVersion = 2;
        return StructWrite(process, process->peb, &peb, sizeof peb);
    }
    GuestPeb32 peb{};
    FillCommon(process, &peb);
    peb.fastPebLock = 0x7C81006E;
    peb.tlsBitmap = static_cast<uint32_t>(process->peb + offsetof(GuestPeb32, tlsBitmapSize));
    peb.tlsBitmapSize = 0x40;
    peb.osMajorVersion = 5;
    peb.osMinorVersion = 1;
    peb.osBuildNumber = 2600;
    peb.imageSubsystemMajorVersion = 4;
    peb.imageSubsystemMinorVersion = 0;
    return StructWrite(process, process->peb, &peb, sizeof peb);
}

NTSTATUS EmuWriteTeb(EmuProcess* process, EmuThread* thread) {
    bool wide = StructWide(process);
    uint64_t size = wide ? sizeof(GuestTeb64) : sizeof(GuestTeb32);
    if (!thread->tebAddress) {
        uint64_t base;
        if (NTSTATUS status = StructPlaceBelow(process, wide ? kFirstTeb64 : kFirstTeb32, size, &base))
            return status;
        thread->tebAddress = base;
    }
    uint64_t stackBase = thread->stackLimit + thread->stackCommit;
    if (wide) {
        GuestTeb64 teb{};
        teb.stackBase = stackBase;
        teb.stackLimit = thread->stackLimit;
        teb.version = 0x1E00;
        teb.self = thread->tebAddress;
        teb.processId = process->processId;
        teb.threadId = thread->threadId;
        teb.processEnvironmentBlock = process->peb;
        teb.currentLocale = 0x409;
        teb.deallocationStack = thread->stackBase;
        return StructWrite(process, thread->tebAddress, &teb, sizeof teb);
    }
    GuestTeb32 teb{};
    teb.exceptionList = 0xFFFFFFFF;  // no handler
    teb.stackBase = static_cast<uint32_t>(stackBase);
    teb.stackLimit = static_cast<uint32_t>(thread->stackLimit);
    teb.version = 0x1E00;
    teb.self = static_cast<uint32_t>(thread->tebAddress);
    teb.processId = process->processId;
    teb.threadId = thread->threadId;
    teb.processEnvironmentBlock = static_cast<uint32_t>(process->peb);
    teb.currentLocale = 0x409;
    teb.gdiBatch6E8 = 0xBBC30000;
    teb.deallocationStack = static_cast<uint32_t>(thread->stackBase);
    return StructWrite(process, thread->tebAddress, &teb, sizeof teb);
}

NTSTATUS EmuCreateDefaultHeap(EmuProcess* process) {
    HeapRecord* heap =
        EmuHeapCreate(process, process->imageHeapReserve, process->imageHeapCommit, kHeapGrowable);
    if (!heap)
        heap = EmuHeapCreate(process, 0, kVmPageSize, kHeapGrowable);
    if (!heap)
        return STATUS_NO_MEMORY;
    process->defaultHeap = heap;
    return STATUS_SUCCESS;
}

NTSTATUS EmuBuildLdrData(EmuProcess* process) {
    bool wide = StructWide(process);
    uint32_t size = wide ? sizeof(GuestLdrData64) : sizeof(GuestLdrData32);
    uint64_t address = EmuHeapAlloc(process, process->defaultHeap, size, 0);
    if (!address)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = wide ? WriteLdrData<uint64_t>(process, address) : WriteLdrData<uint32_t>(process, address);
    if (status == STATUS_SUCCESS)
        process->ldrData = address;
    return status;
}

void EmuRelinkListEntry32(CpuContext* context, uint64_t head, uint64_t entry) {
    Relink<uint32_t>(context, head, entry);
}

void EmuRelinkListEntry64(CpuContext* context, uint64_t head, uint64_t entry) {
    Relink<uint64_t>(context, head, entry);
}
