// Address-space regions of a process and the virtual-memory operations over
// them: reserve, commit, decommit, release, free-range search.
#include "machine/emu.h"
#include "native/crt.h"

struct VmRegionBlock {
    VmRegionBlock* next;
    VmRegion nodes[kVmRegionNodesPerBlock];
};

namespace {

constexpr uint64_t kAllocationGranularity = 0x10000;
// Larger than any user space, small enough that sums of a few stay below 2^64.
constexpr uint64_t kBeyondAnySpace = 1ull << 52;
constexpr uint64_t kDefaultTop = 0x0008000000000000;

uint64_t PageUp(uint64_t value) {
    return (value + kVmPageMask) & ~kVmPageMask;
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    if (alignment <= 1)
        return value;
    uint64_t rest = value % alignment;
    if (rest == 0)
        return value;
    return value > ~0ull - (alignment - rest) ? ~0ull : value + (alignment - rest);
}

uint64_t AlignDown(uint64_t value, uint64_t alignment) {
    return alignment <= 1 ? value : value - value % alignment;
}

void PushFree(VmRegionList* list, VmRegion* node) {
    node->prev = nullptr;
    node->next = list->freeNodes;
    list->freeNodes = node;
}

// Links a node after `prev` (at the start when null).
void LinkAfter(VmRegionList* list, VmRegion* prev, VmRegion* node) {
    node->prev = prev;
    node->next = prev ? prev->next : list->first;
    if (node->next)
        node->next->prev = node;
    else
        list->last = node;
    if (prev)
        prev->next = node;
    else
        list->first = node;
}

// The region after which [base, end) would go, or `refused` when it overlaps
// a region or ends beyond the top.
struct Placement {
    VmRegion* prev;
    bool refused;
};

Placement Place(const VmRegionList* list, uint64_t base, uint64_t end) {
    VmRegion* next = list->first;
    while (next && next->base < end)
        next = next->next;
    VmRegion* prev = next ? next->prev : list->last;
    bool refused = (prev && prev->end > base) || (!next && end > list->top);
    return {prev, refused};
}

bool IsView(const VmRegion* region) {
    return region->type & (MEM_MAPPED | MEM_IMAGE);
}

bool IsSystem(const VmRegion* region) {
    return region->type & kVmRegionSystem;
}

}  // namespace

void EmuVmInitRegions(EmuProcess* process, uint32_t nodeLimit) {
    VmRegionList* list = &process->regions;
    list->first = list->last = nullptr;
    list->freeNodes = nullptr;
    list->blocks = nullptr;
    list->count = 0;
    list->capacity = kVmInlineRegionNodes;
    list->limit = nodeLimit;
    list->lowest = 0;
    list->top = kDefaultTop;
    for (uint32_t i = kVmInlineRegionNodes; i-- > 0;)
        PushFree(list, &list->inlineNodes[i]);
}

void EmuVmFreeRegions(EmuProcess* process) {
    VmRegionList* list = &process->regions;
    while (VmRegionBlock* block = list->blocks) {
        list->blocks = block->next;
        CrtHeapFree(block);
    }
    list->first = list->last = nullptr;
    list->freeNodes = nullptr;
    list->count = 0;
    list->capacity = 0;
}

VmRegion* EmuVmRegionNodeAlloc(VmRegionList* list, uint64_t base, uint64_t size, uint32_t type,
                               uint32_t protection) {
    if (!list->freeNodes) {
        // The limit keeps a guest that reserves endlessly from exhausting the host.
        if (list->capacity >= list->limit)
            return nullptr;
        auto* block = static_cast<VmRegionBlock*>(CrtHeapAlloc(sizeof(VmRegionBlock)));
        if (!block)
            return nullptr;
        block->next = list->blocks;
        list->blocks = block;
        list->capacity += kVmRegionNodesPerBlock;
        for (uint32_t i = kVmRegionNodesPerBlock; i-- > 0;)
            PushFree(list, &block->nodes[i]);
    }
    VmRegion* node = list->freeNodes;
    list->freeNodes = node->next;
    node->prev = node->next = nullptr;
    node->base = base;
    node->size = size;
    node->end = base + size;
    node->type = type;
    node->protection = protection;
    ++list->count;
    return node;
}

VmRegion* EmuVmInsertRegion(EmuProcess* process, uint64_t base, uint64_t size, uint32_t type,
                            uint32_t protection) {
    VmRegionList* list = &process->regions;
    uint64_t end = base + size;
    if (end <= base)
        return nullptr;
    Placement placement = Place(list, base, end);
    if (placement.refused)
        return nullptr;
    VmRegion* node = EmuVmRegionNodeAlloc(list, base, size, type, protection);
    if (node)
        LinkAfter(list, placement.prev, node);
    return node;
}

void EmuVmRemoveRegion(EmuProcess* process, VmRegion* region) {
    VmRegionList* list = &process->regions;
    if (region->prev)
        region->prev->next = region->next;
    else
        list->first = region->next;
    if (region->next)
        region->next->prev = region->prev;
    else
        list->last = region->prev;
    PushFree(list, region);
    --list->count;
}

void EmuVmRemoveRegionAt(EmuProcess* process, uint64_t base) {
    for (VmRegion* region = process->regions.first; region && region->base <= base;
         region = region->next) {
        if (region->base == base) {
            EmuVmRemoveRegion(process, region);
            return;
        }
    }
}

bool EmuVmTrimRegion(EmuProcess* process, VmRegion* region, uint64_t address, uint64_t size) {
    uint64_t cutEnd = address + size;
    if (size == 0 || cutEnd < address || address < region->base || cutEnd > region->end)
        return false;
    if (address == region->base && cutEnd == region->end) {
        EmuVmRemoveRegion(process, region);
    } else if (address == region->base) {
        region->base = cutEnd;
        region->size = region->end - cutEnd;
    } else if (cutEnd == region->end) {
        region->end = address;
        region->size = address - region->base;
    } else {
        VmRegion* rest = EmuVmRegionNodeAlloc(&process->regions, cutEnd, region->end - cutEnd,
                                              region->type, region->protection);
        if (!rest)
            return false;
        region->end = address;
        region->size = address - region->base;
        LinkAfter(&process->regions, region, rest);
    }
    return true;
}

VmRegion* EmuVmFindRegion(EmuProcess* process, uint64_t address) {
    for (VmRegion* region = process->regions.first; region && region->base <= address;
         region = region->next) {
        if (address < region->end)
            return region;
    }
    return nullptr;
}

uint64_t EmuVmFindFreeBottomUp(EmuProcess* process, uint64_t size, uint64_t alignment) {
    const VmRegionList* list = &process->regions;
    uint64_t candidate = AlignUp(list->lowest, alignment);
    for (VmRegion* region = list->first; region; region = region->next) {
        if (region->base >= candidate && region->base - candidate >= size)
            return candidate;
        // Regions below the lowest address must not pull the candidate down.
        if (region->end > candidate)
            candidate = AlignUp(region->end, alignment);
    }
    return list->top >= candidate && list->top - candidate >= size ? candidate : kVmNoRoom;
}

uint64_t EmuVmFindFreeTopDown(EmuProcess* process, uint64_t size, uint64_t alignment) {
    const VmRegionList* list = &process->regions;
    if (size > list->top)
        return kVmNoRoom;
    uint64_t candidate = AlignDown(list->top - size, alignment);
    for (VmRegion* region = list->last; region; region = region->prev) {
        if (candidate >= region->end)
            break;
        if (region->base < size)
            return kVmNoRoom;
        uint64_t below = AlignDown(region->base - size, alignment);
        if (below < candidate)
            candidate = below;
    }
    return candidate >= list->lowest ? candidate : kVmNoRoom;
}

int32_t EmuVmProtectToRights(uint32_t protection) {
    if (protection >= 0x800)
        return -1;
    int32_t rights;
    switch (protection & 0xFF) {
        case PAGE_NOACCESS: rights = 0; break;
        case PAGE_READONLY: rights = 0x1; break;
        case PAGE_READWRITE: rights = 0x3; break;
        case PAGE_WRITECOPY: rights = 0x100003; break;
        case PAGE_EXECUTE: rights = 0x4; break;
        case PAGE_EXECUTE_READ: rights = 0x5; break;
        case PAGE_EXECUTE_READWRITE: rights = 0x7; break;
        case PAGE_EXECUTE_WRITECOPY: rights = 0x100007; break;
        default: return -1;
    }
    if (protection & PAGE_GUARD) {
        if ((protection & 0xFF) == PAGE_NOACCESS)
            return -1;
        rights |= kVmPageGuard;
    }
    return rights;
}

uint32_t EmuVmRightsToProtect(uint32_t rights) {
    uint32_t protection;
    switch (rights & (kVmPageRights | kVmPageWriteCopy)) {
        case 0: protection = PAGE_NOACCESS; break;
        case 0x1: protection = PAGE_READONLY; break;
        case 0x3: protection = PAGE_READWRITE; break;
        case 0x100003: protection = PAGE_WRITECOPY; break;
        case 0x4: protection = PAGE_EXECUTE; break;
        case 0x5: protection = PAGE_EXECUTE_READ; break;
        case 0x7: protection = PAGE_EXECUTE_READWRITE; break;
        case 0x100007: protection = PAGE_EXECUTE_WRITECOPY; break;
        default: return 0;
    }
    return rights & kVmPageGuard ? protection | PAGE_GUARD : protection;
}

int32_t EmuVmCommit(EmuProcess* process, uint64_t address, uint64_t size, uint32_t rights) {
    if (size == 0)
        return 0;
    uint64_t last = address + (size - 1);
    if (last < address)
        return -1;
    uint64_t first = address & ~kVmPageMask;
    uint64_t pages = (last - first) / kVmPageSize + 1;
    if (EmuVmReserveTables(&process->pageMap, first, pages) != 0)
        return -1;
    EmuVmSetPageFlags(&process->pageMap, first, pages, kVmPageRightsGroup,
                      (rights & kVmPageRightsGroup) | kVmPageZeroFill);
    return 0;
}

NTSTATUS EmuVmAllocate(EmuProcess* process, uint64_t* base, uint64_t reserveSize,
                       uint64_t commitSize, uint32_t type, uint32_t protection) {
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    int32_t rights = EmuVmProtectToRights(protection);
    if (rights < 0)
        return STATUS_INVALID_PAGE_PROTECTION;
    if (reserveSize == 0 && commitSize == 0)
        return STATUS_INVALID_PARAMETER_4;
    // Sizes and addresses past any user space cannot fit; capping them keeps
    // the arithmetic below from wrapping.
    uint64_t reserve = reserveSize > kBeyondAnySpace ? kBeyondAnySpace : PageUp(reserveSize);
    uint64_t commit = commitSize > kBeyondAnySpace ? kBeyondAnySpace : PageUp(commitSize);
    uint64_t address = *base;
    if (address > kBeyondAnySpace)
        return reserve ? STATUS_INVALID_ADDRESS : STATUS_CONFLICTING_ADDRESSES;
    uint64_t page = address & ~kVmPageMask;
    auto extent = [address, page](uint64_t size) { return page + PageUp((address & kVmPageMask) + size); };

    VmRegion* reserved = nullptr;
    uint64_t start;
    uint64_t commitEnd;
    if (reserve) {
        uint64_t granularity = type & kVmPageGranularity ? kVmPageSize : kAllocationGranularity;
        uint64_t reserveEnd;
        if (address == 0) {
            start = type & MEM_TOP_DOWN ? EmuVmFindFreeTopDown(process, reserve, granularity)
                                        : EmuVmFindFreeBottomUp(process, reserve, granularity);
            if (start == kVmNoRoom)
                return STATUS_NO_MEMORY;
            reserveEnd = start + reserve;
            commitEnd = start + commit;
        } else {
            start = AlignDown(address, granularity);
            reserveEnd = extent(reserve);
            commitEnd = extent(commit);
            if (reserveEnd > process->regions.top)
                return STATUS_INVALID_ADDRESS;
        }
        if (Place(&process->regions, start, reserveEnd).refused)
            return STATUS_CONFLICTING_ADDRESSES;
        reserved = EmuVmInsertRegion(process, start, reserveEnd - start, type, protection);
        if (!reserved)
            return STATUS_NO_MEMORY;
        // Never commit past the reservation just made.
        if (commitEnd > reserveEnd)
            commitEnd = reserveEnd;
    } else {
        start = page;
        commitEnd = extent(commit);
        VmRegion* region = EmuVmFindRegion(process, start);
        if (!region || commitEnd > region->end || IsSystem(region))
            return STATUS_CONFLICTING_ADDRESSES;
        if (IsView(region))
            return STATUS_ALREADY_COMMITTED;
    }
    if (commit && EmuVmCommit(process, start, commitEnd - start, static_cast<uint32_t>(rights))) {
        if (reserved)
            EmuVmRemoveRegion(process, reserved);
        return STATUS_NO_MEMORY;
    }
    *base = start;
    return STATUS_SUCCESS;
}

NTSTATUS EmuVmFree(EmuProcess* process, uint64_t address, uint64_t size, uint32_t freeType) {
    if (EmuProcessIsExiting(process))
        return STATUS_PROCESS_IS_TERMINATING;
    VmRegion* region = EmuVmFindRegion(process, address);
    if (!region || IsSystem(region))
        return STATUS_INVALID_ADDRESS;
    if (IsView(region))
        return STATUS_UNABLE_TO_DELETE_SECTION;
    if (freeType != MEM_RELEASE && freeType != MEM_DECOMMIT)
        return STATUS_SUCCESS;
    VmPageMap* map = &process->pageMap;
    if (size == 0) {
        if (address != region->base)
            return STATUS_FREE_VM_NOT_AT_BASE;
        EmuVmUnmapPages(map, region->base, PageUp(region->size) / kVmPageSize);
        if (freeType == MEM_RELEASE)
            EmuVmRemoveRegion(process, region);
        return STATUS_SUCCESS;
    }
    uint64_t start = address & ~kVmPageMask;
    uint64_t end = address + size;
    if (end < address || end > region->end)
        return STATUS_UNABLE_TO_FREE_VM;
    end = PageUp(end);
    if (freeType == MEM_RELEASE && !EmuVmTrimRegion(process, region, start, end - start))
        return STATUS_UNABLE_TO_FREE_VM;
    EmuVmUnmapPages(map, start, (end - start) / kVmPageSize);
    return STATUS_SUCCESS;
}

void EmuSetUserSpaceLimits(EmuProcess* process, bool largeAddressAware) {
    bool reserveUpperGigabyte = false;
    if (process->flags & kEmuProcess64Bit) {
        process->highestUserAddress = 0x7FFFFFEFFFF;
        process->userSpaceTop = 0x7FFFFFF0000;
    } else {
        process->highestUserAddress = 0x7FFEFFFF;
        process->userSpaceTop = 0x7FFF0000;
        bool threeGigabytes = process->header.machine &&
                              (process->header.machine->settings.machineFlags & kMachineLargeUserSpace);
        if (largeAddressAware && process->wow64) {
            process->highestUserAddress = 0xFFFEFFFF;
            process->userSpaceTop = 0xFFFF0000;
        } else if (threeGigabytes) {
            process->highestUserAddress = 0xBFFEFFFF;
            process->userSpaceTop = 0xBFFF0000;
            // An image that never asked for it must not see the third gigabyte.
            reserveUpperGigabyte = !largeAddressAware;
        }
    }
    // Reserved before the top comes down: the gigabyte reaches past it.
    if (reserveUpperGigabyte)
        EmuVmInsertRegion(process, 0x80000000, 0x40000000, MEM_PRIVATE | MEM_RESERVE, PAGE_NOACCESS);
    process->regions.lowest = 0x10000;
    process->regions.top = process->userSpaceTop;
}
