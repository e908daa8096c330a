// The processor's memory callbacks over the page map, page-in, the special
// pages (shared user data, guard pages and stack growth), the range probes
// and the fault-free peek.
#include <cstring>

#include "machine/memory/guest.h"

// The processor serves reads and writes from its page cache by these bits.
static_assert(kCpuPagePresent == kVmPagePresent && kCpuPageRights == kVmPageRights &&
              kCpuPageAccessed == kVmPageAccessed && kCpuPageDirty == kVmPageDirty &&
              kCpuPageWrite == kVmPageWrite && kCpuPageWriteCopy == kVmPageWriteCopy &&
              kCpuPageImageShared == kVmPageImageShared &&
              kCpuPageSpecial == (kVmPageSystem | kVmPageGuard | kVmPageSharedData));

namespace {

constexpr uint64_t kEferNxe = 1ull << 11;
constexpr uint32_t kNotPlain = kVmPagePresent | kVmPageSystem | kVmPageGuard | kVmPageSharedData;

// Operands of the usual sizes are copied as such rather than by a block copy.
inline void CopyOperand(void* to, const void* from, uint32_t length) {
    switch (length) {
        case 1: std::memcpy(to, from, 1); break;
        case 2: std::memcpy(to, from, 2); break;
        case 4: std::memcpy(to, from, 4); break;
        case 8: std::memcpy(to, from, 8); break;
        case 10: std::memcpy(to, from, 10); break;
        case 16: std::memcpy(to, from, 16); break;
        default: std::memcpy(to, from, length); break;
    }
}

// The entry of a one-page access that needs no special handling: present,
// user-reachable, neither guard nor shared data.
inline VmPageEntry* PlainEntry(VmPageMap* map, uint64_t address, uint32_t length) {
    if ((address & kVmPageMask) + length > kVmPageSize)
        return nullptr;
    VmPageEntry* entry = EmuVmLookup(map, address);
    if (!entry || (entry->flags & kNotPlain) != kVmPagePresent)
        return nullptr;
    return entry;
}

inline void RecordRead(CpuContext* context, VmPageEntry* entry, uint8_t* host) {
    context->lastReadPageFlags = &entry->flags;
    context->lastReadHost = host;
}

inline bool Executable(const CpuContext* context, uint32_t flags) {
    if (flags & kVmPageSystem)
        return false;
    if (flags & kVmPageExecute)
        return true;
    return !(context->msrs[0].value & kEferNxe) && (flags & (kVmPageRead | kVmPageWrite));
}

CpuStatus SpecialPageRefused(CpuContext* context, CpuStatus status, uint64_t start) {
    context->errorCode = kEmuFaultSpecialPage;
    context->cr[2] = start;
    return status;
}

// Writes machine-owned bytes (a TEB field) into pages that already have their
// host bytes, or nothing at all.
bool StoreIntoPresentPages(VmPageMap* map, uint64_t address, const void* bytes, uint32_t length) {
    for (uint64_t done = 0; done < length;) {
        VmPageEntry* entry = EmuVmLookup(map, address + done);
        if (!entry || !entry->data)
            return false;
        done += GuestChunk(address + done, length - done);
    }
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t chunk = GuestChunk(at, length - done);
        std::memcpy(EmuVmLookup(map, at)->data + (at & kVmPageMask),
                    static_cast<const uint8_t*>(bytes) + done, chunk);
        done += chunk;
    }
    return true;
}

CpuStatus GuardPage(CpuContext* context, VmPageMap* map, uint64_t page) {
    // A guard fires once.
    EmuVmSetPageFlags(map, page, 1, kVmPageGuard, 0);
    auto* thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    if (!thread || !process || thread->stackLimit < kVmPageSize)
        return kCpuStatusGuardPage;
    uint64_t guard = thread->stackLimit - kVmPageSize;
    if (page != guard)
        return kCpuStatusGuardPage;
    bool wide = process->flags & kEmuProcess64Bit;
    uint64_t stackLimit = guard;
    if (!StoreIntoPresentPages(map, thread->tebAddress + (wide ? 0x10 : 0x08), &stackLimit,
                               wide ? 8 : 4))
        return kCpuStatusPageFault;
    thread->stackLimit = guard;
    if (guard > thread->stackBase + 2 * kVmPageSize) {
        EmuVmCommit(process, guard - kVmPageSize, kVmPageSize, kVmPageGuard | 0x3);
        return kCpuStatusDone;
    }
    // The reservation is used up: the page above its bottom stays unguarded.
    EmuVmCommit(process, thread->stackBase + kVmPageSize, kVmPageSize, 0x3);
    return kCpuStatusStackGuard;
}

template <typename Step>
uint32_t ForEachPage(uint64_t address, uint64_t length, Step step) {
    if (length == 0)
        return 0;
    uint64_t last = address + (length - 1);
    if (last < address)
        return kVmProbeRefused;
    for (uint64_t page = address & ~kVmPageMask;; page += kVmPageSize) {
        if (uint32_t result = step(page))
            return result;
        if (page == (last & ~kVmPageMask))
            return 0;
    }
}

// A page of a section's view: the frame the section already holds for it,
// shared, or a new one filled from the section and kept there for every
// later view. Pages beyond the section's frame array stay the view's own.
uint8_t* ViewPageIn(VmPageMap* map, VmPageEntry* entry, uint64_t page) {
    const EmuView* view = entry->view;
    const uint64_t offset = view->sectionOffset + (page - view->base);
    const uint64_t index = offset / kVmPageSize;
    VmPageArray* pages = view->pages;
    const bool kept = pages && index < pages->count;
    if (kept && pages->frames[index]) {
        VmFrame* frame = pages->frames[index];
        ++frame->refCount;
        entry->frame = frame;
        entry->data = frame->data;
        entry->flags |= kVmPagePresent;
        return entry->data;
    }
    uint8_t* data = EmuVmAttachFrame(map, entry);
    if (!data)
        return nullptr;
    if (!view->fill(view, entry, offset, data)) {
        EmuVmReleaseFrame(map, entry);
        return nullptr;
    }
    if (kept) {
        pages->frames[index] = entry->frame;
        ++entry->frame->refCount;
    }
    return data;
}

}  // namespace

uint8_t* GuestBringIn(VmPageMap* map, VmPageEntry* entry, uint64_t address) {
    if (entry->data)
        return entry->data;
    const uint32_t backing = entry->flags & kVmPageBacking;
    if (backing == kVmPageZeroFill) {
        uint8_t* data = EmuVmAttachFrame(map, entry);
        if (data)
            std::memset(data, 0, kVmPageSize);
        return data;
    }
    if ((backing != kVmPageImageView && backing != kVmPageDataView) || !entry->view)
        return nullptr;
    return ViewPageIn(map, entry, address & ~kVmPageMask);
}

uint8_t* GuestMakePrivate(CpuContext* context, VmPageEntry* entry, uint64_t page) {
    if (!(entry->flags & (kVmPageWriteCopy | kVmPageImageShared)))
        return entry->data;
    if (context->codePageBase == page)
        CpuFlushCodePage(context);
    return EmuVmCopyOnWrite(GuestPageMap(context), entry);
}

CpuStatus GuestSourcePage(CpuContext* context, uint64_t at, uint64_t start, VmPageEntry** entry,
                          uint8_t** data) {
    VmPageMap* map = GuestPageMap(context);
    VmPageEntry* found = EmuVmLookup(map, at);
    if (!found)
        return GuestFault(context, at, kEmuFaultRead);
    if (found->flags & (kVmPageGuard | kVmPageSharedData)) {
        if (CpuStatus status = EmuVmSpecialPage(context, found, at & ~kVmPageMask))
            return SpecialPageRefused(context, status, start);
    }
    if (!GuestUserRights(found->flags) || !(*data = GuestBringIn(map, found, at)))
        return GuestFault(context, at, kEmuFaultRead);
    found->flags |= kVmPageAccessed;
    *entry = found;
    return kCpuStatusDone;
}

CpuStatus GuestDestinationPage(CpuContext* context, uint64_t at, uint64_t start, uint8_t** data) {
    VmPageMap* map = GuestPageMap(context);
    VmPageEntry* entry = EmuVmLookup(map, at);
    if (!entry)
        return GuestFault(context, at, kEmuFaultWriteAbsent);
    uint64_t page = at & ~kVmPageMask;
    if (entry->flags & (kVmPageGuard | kVmPageSharedData)) {
        if (CpuStatus status = EmuVmSpecialPage(context, entry, page))
            return SpecialPageRefused(context, status, start);
    }
    if (!(entry->flags & kVmPageWrite) || (entry->flags & kVmPageSystem))
        return GuestFault(context, at, kEmuFaultWriteRefused);
    if (!GuestBringIn(map, entry, at))
        return GuestFault(context, at, kEmuFaultWriteAbsent);
    if (!(*data = GuestMakePrivate(context, entry, page)))
        return GuestFault(context, at, kEmuFaultWriteRefused);
    entry->flags |= kVmPageAccessed | kVmPageDirty;
    return kCpuStatusDone;
}

CpuStatus GuestPlainSourcePage(CpuContext* context, uint64_t at, uint8_t** data) {
    VmPageMap* map = GuestPageMap(context);
    VmPageEntry* entry = EmuVmLookup(map, at);
    if (!entry || !GuestUserRights(entry->flags) || !(*data = GuestBringIn(map, entry, at)))
        return GuestFault(context, at, kEmuFaultRead);
    entry->flags |= kVmPageAccessed;
    return kCpuStatusDone;
}

CpuStatus EmuReadGuest(CpuContext* context, uint64_t address, uint32_t length, void* buffer) {
    context->accessFlags &= ~kCpuAccessReadSpansPages;
    VmPageEntry* entry = PlainEntry(GuestPageMap(context), address, length);
    if (entry && (entry->flags & kVmPageRights)) {
        entry->flags |= kVmPageAccessed;
        uint8_t* host = entry->data + (address & kVmPageMask);
        RecordRead(context, entry, host);
        CopyOperand(buffer, host, length);
        return kCpuStatusDone;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t chunk = GuestChunk(at, length - done);
        uint8_t* data;
        if (CpuStatus status = GuestSourcePage(context, at, address, &entry, &data))
            return status;
        uint8_t* host = data + (at & kVmPageMask);
        RecordRead(context, entry, host);
        std::memcpy(out + done, host, chunk);
        done += chunk;
        if (done < length)
            context->accessFlags |= kCpuAccessReadSpansPages;
    }
    return kCpuStatusDone;
}

CpuStatus EmuWriteGuest(CpuContext* context, uint64_t address, uint32_t length, void* buffer) {
    VmPageEntry* entry = PlainEntry(GuestPageMap(context), address, length);
    if (entry && (entry->flags & (kVmPageWrite | kVmPageWriteCopy | kVmPageImageShared)) ==
                     kVmPageWrite) {
        entry->flags |= kVmPageAccessed | kVmPageDirty;
        CopyOperand(entry->data + (address & kVmPageMask), buffer, length);
        return kCpuStatusDone;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t chunk = GuestChunk(at, length - done);
        uint8_t* data;
        if (CpuStatus status = GuestDestinationPage(context, at, address, &data))
            return status;
        std::memcpy(data + (at & kVmPageMask), in + done, chunk);
        done += chunk;
    }
    return kCpuStatusDone;
}

CpuStatus EmuFetchGuest(CpuContext* context, uint64_t address, uint32_t length, void* buffer) {
    VmPageMap* map = GuestPageMap(context);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t page = at & ~kVmPageMask;
        uint64_t chunk = GuestChunk(at, length - done);
        VmPageEntry* entry = EmuVmLookup(map, at);
        if (!entry)
            return GuestFault(context, at, kEmuFaultRead);
        if (entry->flags & (kVmPageGuard | kVmPageSharedData)) {
            if (CpuStatus status = EmuVmSpecialPage(context, entry, page))
                return SpecialPageRefused(context, status, address);
        }
        uint8_t* data;
        if (!Executable(context, entry->flags) || !(data = GuestBringIn(map, entry, at)))
            return GuestFault(context, at, kEmuFaultRead);
        entry->flags |= kVmPageAccessed;
        context->codePageBase = page;
        context->codePage = data;
        std::memcpy(out + done, data + (at & kVmPageMask), chunk);
        done += chunk;
    }
    return kCpuStatusDone;
}

CpuStatus EmuSystemAccess(CpuContext* context, uint8_t kind, uint64_t address, uint32_t length,
                          void* buffer, uint32_t* moved) {
    VmPageMap* map = GuestPageMap(context);
    auto* bytes = static_cast<uint8_t*>(buffer);
    bool write = kind == 2;
    CpuStatus status = write || kind == 1 || kind == 4 ? kCpuStatusDone : kCpuStatusPageFault;
    uint64_t done = 0;
    while (status == kCpuStatusDone && done < length) {
        uint64_t at = address + done;
        uint64_t page = at & ~kVmPageMask;
        uint64_t chunk = GuestChunk(at, length - done);
        VmPageEntry* entry = EmuVmLookup(map, at);
        uint8_t* data = entry ? GuestBringIn(map, entry, at) : nullptr;
        if (data && write) {
            data = GuestMakePrivate(context, entry, page);
            if (context->codePageBase == page)
                CpuFlushCodePage(context);
        }
        if (!data) {
            status = kCpuStatusPageFault;
        } else if (write) {
            entry->flags |= kVmPageAccessed | kVmPageDirty;
            std::memcpy(data + (at & kVmPageMask), bytes + done, chunk);
            done += chunk;
        } else {
            entry->flags |= kVmPageAccessed;
            std::memcpy(bytes + done, data + (at & kVmPageMask), chunk);
            done += chunk;
        }
    }
    if (moved)
        *moved = static_cast<uint32_t>(done);
    return status;
}

CpuStatus EmuVmSpecialPage(CpuContext* context, VmPageEntry* entry, uint64_t pageAddress) {
    VmPageMap* map = GuestPageMap(context);
    if (entry->flags & kVmPageSharedData) {
        auto* machine = reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
        auto* process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
        uint8_t* data = GuestBringIn(map, entry, pageAddress);
        if (machine && data) {
            EmuCatchUpTicks(machine, context);
            // TickCountLow in 32-bit processes, TickCount in 64-bit ones.
            uint32_t ticks = EmuUptimeMs(machine);
            bool wide = process && (process->flags & kEmuProcess64Bit);
            std::memcpy(data + (wide ? 0x320 : 0), &ticks, sizeof ticks);
        }
        return kCpuStatusDone;
    }
    if (!(entry->flags & kVmPageGuard))
        return kCpuStatusDone;
    return GuardPage(context, map, pageAddress);
}

uint8_t* EmuVmPageIn(EmuProcess* process, VmPageEntry* entry, uint64_t pageAddress) {
    return GuestBringIn(&process->pageMap, entry, pageAddress);
}

uint32_t EmuVmProbeRange(EmuProcess* process, uint64_t address, uint64_t length, uint32_t bits) {
    VmPageMap* map = &process->pageMap;
    return ForEachPage(address, length, [map, bits](uint64_t page) -> uint32_t {
        VmPageEntry* entry = EmuVmLookup(map, page);
        if (!entry || (entry->flags & bits) != bits)
            return kVmProbeRefused;
        return GuestBringIn(map, entry, page) ? 0 : kVmProbePageInFailed;
    });
}

uint32_t EmuVmCheckAccess(EmuProcess* process, uint64_t address, uint64_t length, uint32_t bits) {
    VmPageMap* map = &process->pageMap;
    return ForEachPage(address, length, [map, bits](uint64_t page) -> uint32_t {
        VmPageEntry* entry = EmuVmLookup(map, page);
        return entry && (entry->flags & bits) ? 0 : kVmProbeRefused;
    });
}

uint64_t EmuPeekGuest(CpuContext* context, uint64_t address, uint64_t length, void* buffer,
                      uint8_t fill) {
    VmPageMap* map = GuestPageMap(context);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t taken = 0;
    for (uint64_t done = 0; done < length;) {
        uint64_t at = address + done;
        uint64_t chunk = GuestChunk(at, length - done);
        VmPageEntry* entry = EmuVmLookup(map, at);
        uint8_t* data = entry ? GuestBringIn(map, entry, at) : nullptr;
        if (data) {
            std::memcpy(out + done, data + (at & kVmPageMask), chunk);
            taken += chunk;
        } else {
            std::memset(out + done, fill, chunk);
        }
        done += chunk;
    }
    return taken;
}
