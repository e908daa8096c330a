// The machine's frame pool and each process's four-level page map.
#include <cstring>

#include "machine/emu.h"
#include "native/crt.h"

namespace {

constexpr uint64_t kLeafSpan = uint64_t{kVmTableEntries} * kVmPageSize;  // 2 MB

unsigned TableIndex(uint64_t address, unsigned shift) {
    return static_cast<unsigned>((address >> shift) & (kVmTableEntries - 1));
}

template <typename T>
T* AllocZeroed() {
    void* block = CrtHeapAlloc(sizeof(T));
    if (block)
        std::memset(block, 0, sizeof(T));
    return static_cast<T*>(block);
}

// Pages from `address` to the end of its half of the address space.
uint64_t PagesToHalfEnd(uint64_t address) {
    uint64_t page = address & ~kVmPageMask;
    return (address < kVmLowerHalfEnd ? kVmLowerHalfEnd - page : 0 - page) / kVmPageSize;
}

VmLeafTable* FindLeaf(const VmPageMap* map, uint64_t address) {
    if (!EmuVmCanonical(address))
        return nullptr;
    VmDirectory* second = map->top[TableIndex(address, 39)];
    if (!second)
        return nullptr;
    auto* third = static_cast<VmDirectory*>(second->next[TableIndex(address, 30)]);
    if (!third)
        return nullptr;
    return static_cast<VmLeafTable*>(third->next[TableIndex(address, 21)]);
}

// Visits the entries of the pages that have tables. A huge reservation has
// none in most of its range, so missing tables are skipped a leaf at a time.
template <typename Visit>
void ForEachEntry(VmPageMap* map, uint64_t address, uint64_t pageCount, Visit visit) {
    if (!EmuVmCanonical(address))
        return;
    address &= ~kVmPageMask;
    uint64_t room = PagesToHalfEnd(address);
    if (pageCount > room)
        pageCount = room;
    while (pageCount > 0) {
        VmLeafTable* leaf = FindLeaf(map, address);
        uint64_t index = (address >> 12) & (kVmTableEntries - 1);
        uint64_t inLeaf = kVmTableEntries - index;
        if (inLeaf > pageCount)
            inLeaf = pageCount;
        for (uint64_t i = 0; leaf && i < inLeaf; ++i)
            visit(leaf->entries[index + i]);
        pageCount -= inLeaf;
        address += inLeaf * kVmPageSize;
    }
}

template <typename Visit>
void ForEachContext(EmuProcess* owner, Visit visit) {
    if (!owner)
        return;
    visit(&owner->templateContext);
    for (EmuThread* thread = owner->firstThread; thread; thread = thread->processNext)
        visit(&thread->context);
}

// A frame is about to leave this map (or be replaced): no context of the
// owner may keep reading or writing it behind the callbacks' back.
void ForgetHostPage(VmPageMap* map, const uint8_t* data) {
    auto page = reinterpret_cast<uintptr_t>(data);
    ForEachContext(map->owner, [page](CpuContext* context) {
        if (reinterpret_cast<uintptr_t>(context->codePage) == page)
            CpuFlushCodePage(context);
        if (reinterpret_cast<uintptr_t>(context->lastReadHost) - page < kVmPageSize) {
            context->lastReadHost = nullptr;
            context->lastReadPageFlags = nullptr;
        }
        for (CpuCachedPage& cached : context->cachedPages) {
            if (reinterpret_cast<uintptr_t>(cached.host) == page)
                cached = CpuCachedPage{};
        }
    });
}

// Rights of these pages change: a cached code page there must be fetched
// again so that the new rights are checked.
void ForgetCodePages(VmPageMap* map, uint64_t address, uint64_t pageCount) {
    uint64_t first = address & ~kVmPageMask;
    ForEachContext(map->owner, [first, pageCount](CpuContext* context) {
        if (context->codePage && context->codePageBase >= first &&
            (context->codePageBase - first) / kVmPageSize < pageCount)
            CpuFlushCodePage(context);
    });
}

VmFrame* TakeFrame(VmFramePool* pool) {
    if (!pool->freeList) {
        VmFrameBlock* block =
            pool->capacity < pool->limit ? static_cast<VmFrameBlock*>(CrtHeapAlloc(sizeof(VmFrameBlock)))
                                         : nullptr;
        if (!block) {
            pool->flags |= kVmPoolExhausted;
            return nullptr;
        }
        block->next = pool->blocks;
        pool->blocks = block;
        pool->capacity += kVmFramesPerBlock;
        for (uint32_t i = kVmFramesPerBlock; i-- > 0;) {
            block->frames[i].next = pool->freeList;
            pool->freeList = &block->frames[i];
        }
    }
    VmFrame* frame = pool->freeList;
    pool->freeList = frame->next;
    frame->next = nullptr;
    frame->refCount = 1;
    frame->flags = 0;
    return frame;
}

void DropFrame(VmFramePool* pool, VmFrame* frame) {
    if (--frame->refCount == 0) {
        frame->next = pool->freeList;
        pool->freeList = frame;
    }
}

}  // namespace

void EmuVmDropFrame(VmFramePool* pool, VmFrame* frame) {
    DropFrame(pool, frame);
}

void EmuVmFramePoolInit(VmFramePool* pool, uint32_t frameLimit) {
    pool->freeList = nullptr;
    pool->blocks = nullptr;
    pool->capacity = kVmInlineFrames;
    pool->limit = frameLimit;
    pool->flags = 0;
    for (uint32_t i = kVmInlineFrames; i-- > 0;) {
        pool->inlineFrames[i].refCount = 0;
        pool->inlineFrames[i].flags = 0;
        pool->inlineFrames[i].next = pool->freeList;
        pool->freeList = &pool->inlineFrames[i];
    }
}

void EmuVmFramePoolFree(VmFramePool* pool) {
    while (VmFrameBlock* block = pool->blocks) {
        pool->blocks = block->next;
        CrtHeapFree(block);
    }
    pool->freeList = nullptr;
    pool->capacity = 0;
    pool->limit = 0;
}

void EmuVmPageMapInit(VmPageMap* map, VmFramePool* pool, EmuProcess* owner) {
    std::memset(map, 0, sizeof *map);
    map->pool = pool;
    map->owner = owner;
    for (VmLookupSlot& slot : map->lookup)
        slot.page = ~0ull;
}

void EmuVmPageMapDestroy(VmPageMap* map) {
    for (VmDirectory* second : map->top) {
        if (!second)
            continue;
        for (void* thirdSlot : second->next) {
            auto* third = static_cast<VmDirectory*>(thirdSlot);
            if (!third)
                continue;
            for (void* leafSlot : third->next) {
                auto* leaf = static_cast<VmLeafTable*>(leafSlot);
                if (!leaf)
                    continue;
                for (VmPageEntry& entry : leaf->entries) {
                    if (entry.frame)
                        DropFrame(map->pool, entry.frame);
                }
                CrtHeapFree(leaf);
            }
            CrtHeapFree(third);
        }
        CrtHeapFree(second);
    }
    std::memset(map, 0, sizeof *map);
    for (VmLookupSlot& slot : map->lookup)
        slot.page = ~0ull;
}

VmPageEntry* EmuVmWalk(VmPageMap* map, uint64_t address) {
    VmLeafTable* leaf = FindLeaf(map, address);
    return leaf ? &leaf->entries[TableIndex(address, 12)] : nullptr;
}

bool EmuVmEnsureTables(VmPageMap* map, uint64_t address) {
    if (!EmuVmCanonical(address))
        return false;
    if (FindLeaf(map, address))
        return true;
    if (map->leafCount >= kVmLeafTableLimit)
        return false;
    VmDirectory*& second = map->top[TableIndex(address, 39)];
    if (!second && !(second = AllocZeroed<VmDirectory>()))
        return false;
    void*& thirdSlot = second->next[TableIndex(address, 30)];
    if (!thirdSlot && !(thirdSlot = AllocZeroed<VmDirectory>()))
        return false;
    void*& leafSlot = static_cast<VmDirectory*>(thirdSlot)->next[TableIndex(address, 21)];
    if (!(leafSlot = AllocZeroed<VmLeafTable>()))
        return false;
    ++map->leafCount;
    return true;
}

int32_t EmuVmReserveTables(VmPageMap* map, uint64_t address, uint64_t pageCount) {
    if (!EmuVmCanonical(address) || pageCount > PagesToHalfEnd(address))
        return -1;
    uint64_t firstIndex = (address >> 12) & (kVmTableEntries - 1);
    uint64_t leaves = (firstIndex + pageCount + kVmTableEntries - 1) / kVmTableEntries;
    for (uint64_t i = 0; i < leaves; ++i) {
        if (!EmuVmEnsureTables(map, address + i * kLeafSpan))
            return -1;
    }
    return 0;
}

uint32_t EmuVmSetPageFlags(VmPageMap* map, uint64_t address, uint64_t pageCount, uint32_t clear,
                           uint32_t set) {
    uint32_t last = 0;
    ForEachEntry(map, address, pageCount, [&last, clear, set](VmPageEntry& entry) {
        entry.flags = (entry.flags & ~clear) | set;
        last = entry.flags;
    });
    ForgetCodePages(map, address, pageCount);
    return last;
}

uint32_t EmuVmQueryPageFlags(VmPageMap* map, uint64_t address) {
    VmPageEntry* entry = EmuVmLookup(map, address);
    return entry ? entry->flags : 0;
}

void EmuVmUnmapPages(VmPageMap* map, uint64_t address, uint64_t pageCount) {
    ForEachEntry(map, address, pageCount, [map](VmPageEntry& entry) {
        if (entry.frame) {
            entry.frame->flags |= entry.flags & kVmPageDirty;
            EmuVmReleaseFrame(map, &entry);
        }
        std::memset(&entry, 0, sizeof entry);
    });
}

uint8_t* EmuVmAttachFrame(VmPageMap* map, VmPageEntry* entry) {
    if (entry->frame)
        EmuVmReleaseFrame(map, entry);
    VmFrame* frame = TakeFrame(map->pool);
    if (!frame)
        return nullptr;
    entry->frame = frame;
    entry->data = frame->data;
    entry->flags |= kVmPagePresent;
    return frame->data;
}

void EmuVmReleaseFrame(VmPageMap* map, VmPageEntry* entry) {
    if (entry->frame) {
        ForgetHostPage(map, entry->data);
        DropFrame(map->pool, entry->frame);
    }
    entry->frame = nullptr;
    entry->data = nullptr;
    entry->flags &= ~kVmPagePresent;
}

uint8_t* EmuVmCopyOnWrite(VmPageMap* map, VmPageEntry* entry) {
    VmFrame* shared = entry->frame;
    if (!shared)
        return nullptr;
    if (shared->refCount > 1) {
        VmFrame* copy = TakeFrame(map->pool);
        if (!copy)
            return nullptr;
        std::memcpy(copy->data, shared->data, kVmPageSize);
        ForgetHostPage(map, shared->data);
        DropFrame(map->pool, shared);
        entry->frame = copy;
        entry->data = copy->data;
    }
    entry->flags = (entry->flags & ~(kVmPageWriteCopy | kVmPageImageShared)) | kVmPagePrivateCopy;
    return entry->data;
}
