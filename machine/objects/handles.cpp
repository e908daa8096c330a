// Per-process handle tables: pages of 64 entries, a free chain reused
// oldest-freed first, inheritance and duplication.
#include <cstring>

#include "machine/net.h"
#include "machine/objects.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kHandleLimitCap = 4096;
constexpr uint32_t kPageBytes = kHandlesPerPage * sizeof(HandleEntry);
static_assert(sizeof(void*) != 8 || kPageBytes == 1536);

HandleEntry& EntryAt(HandleTable& table, uint32_t index) {
    return table.pages[index / kHandlesPerPage][index % kHandlesPerPage];
}

void AppendFree(HandleTable& table, uint32_t index) {
    EntryAt(table, index).nextFree = kHandleNoEntry;
    if (table.lastFree != kHandleNoEntry)
        EntryAt(table, table.lastFree).nextFree = index;
    else
        table.firstFree = index;
    table.lastFree = index;
}

HandleEntry* NewPage() {
    auto* page = static_cast<HandleEntry*>(CrtHeapAlloc(kPageBytes));
    if (page)
        std::memset(page, 0, kPageBytes);
    return page;
}

// Empties an entry that holds an object; the caller drops the object's
// reference once its own bookkeeping is done.
EmuObject* EmptyEntry(HandleEntry& entry) {
    EmuObject* object = entry.object;
    entry = HandleEntry{nullptr, 0, 0, 0, kHandleNoEntry};
    if (object->handleCount)
        --object->handleCount;
    return object;
}

}  // namespace

void EmuHandleTableInit(EmuProcess* process, uint32_t limitRequest, uint32_t baseRequest) {
    HandleTable& table = process->handles;
    std::memset(&table, 0, sizeof(table));
    table.limit = limitRequest < kHandleLimitCap ? limitRequest : kHandleLimitCap;
    table.base = baseRequest & 0x3FFFFFFC;
    table.pageCount = 1;
    table.pages[0] = table.firstPage;
    for (uint32_t i = 0; i < kHandlesPerPage; ++i)
        table.firstPage[i].nextFree = i + 1 < kHandlesPerPage ? i + 1 : kHandleNoEntry;
    table.firstFree = 0;
    table.lastFree = kHandlesPerPage - 1;
}

HandleEntry* EmuHandleLookup(EmuProcess* process, uint64_t handle) {
    HandleTable& table = process->handles;
    const uint32_t index = (static_cast<uint32_t>(handle) - table.base) >> 2;
    if (index / kHandlesPerPage >= table.pageCount)
        return nullptr;
    HandleEntry& entry = EntryAt(table, index);
    return entry.object ? &entry : nullptr;
}

NTSTATUS EmuHandleResolve(EmuProcess* process, uint64_t handle, uint8_t type, uint32_t access,
                          EmuObject** object) {
    *object = nullptr;
    const HandleEntry* entry = EmuHandleLookup(process, handle);
    if (!entry)
        return STATUS_INVALID_HANDLE;
    if (type != 0 && entry->object->type != type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if ((entry->access & access) != access)
        return STATUS_ACCESS_DENIED;
    *object = entry->object;
    return STATUS_SUCCESS;
}

NTSTATUS EmuHandleInsert(EmuProcess* process, EmuObject* object, uint32_t access,
                         uint32_t attributes, uint32_t extra, uint64_t* handle) {
    HandleTable& table = process->handles;
    uint32_t index;
    if (table.firstFree == kHandleNoEntry) {
        if (table.inUse >= table.limit || table.pageCount >= kHandlePageLimit)
            return STATUS_INSUFFICIENT_RESOURCES;
        HandleEntry* page = NewPage();
        if (!page)
            return STATUS_INSUFFICIENT_RESOURCES;
        const uint32_t first = table.pageCount * kHandlesPerPage;
        table.pages[table.pageCount++] = page;
        for (uint32_t i = 1; i < kHandlesPerPage; ++i)
            page[i].nextFree = i + 1 < kHandlesPerPage ? first + i + 1 : kHandleNoEntry;
        table.firstFree = first + 1;
        table.lastFree = first + kHandlesPerPage - 1;
        index = first;
    } else {
        index = table.firstFree;
        table.firstFree = EntryAt(table, index).nextFree;
        if (table.firstFree == kHandleNoEntry)
            table.lastFree = kHandleNoEntry;
    }
    const uint32_t value = table.base + 4 * index;
    if (value == 0) {
        // Handle 0 is never issued; its entry stays out of the free chain.
        EntryAt(table, index).nextFree = kHandleNoEntry;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++table.inUse;
    EntryAt(table, index) = HandleEntry{object, access, attributes, extra, kHandleNoEntry};
    ++object->handleCount;
    *handle = value;
    return STATUS_SUCCESS;
}

NTSTATUS EmuHandleClose(EmuProcess* process, uint64_t handle) {
    HandleEntry* entry = EmuHandleLookup(process, handle);
    if (!entry)
        return STATUS_INVALID_HANDLE;
    if (entry->attributes & kHandleProtectFromClose)
        return STATUS_HANDLE_NOT_CLOSABLE;
    HandleTable& table = process->handles;
    EmuMachine* machine = process->header.machine;
    EmuObject* object = EmptyEntry(*entry);
    AppendFree(table, (static_cast<uint32_t>(handle) - table.base) >> 2);
    --table.inUse;
    // A wait holds a reference, so without this a thread blocked in accept
    // would outlive every handle of its listener.
    if (object->handleCount == 0 && object->type == kEmuTypeSocket)
        EmuSockEndWaits(object);
    // Last: destroying the object may reach back into this table.
    EmuObjectDereference(machine, object);
    return STATUS_SUCCESS;
}

NTSTATUS EmuCloseHandle(EmuProcess* process, uint64_t handle) {
    return EmuHandleClose(process, handle);
}

NTSTATUS EmuHandleTableInherit(EmuProcess* child, EmuProcess* parent) {
    HandleTable& from = parent->handles;
    HandleTable& to = child->handles;
    if (from.inUse == 0)
        return STATUS_SUCCESS;
    uint32_t lastPage = to.pageCount - 1;
    for (uint32_t page = to.pageCount; page < from.pageCount; ++page)
        for (uint32_t slot = 0; slot < kHandlesPerPage; ++slot) {
            const HandleEntry& entry = from.pages[page][slot];
            if (entry.object && (entry.attributes & kHandleInherit))
                lastPage = page;
        }
    to.firstFree = to.lastFree = kHandleNoEntry;
    for (uint32_t page = 0; page <= lastPage; ++page) {
        if (page == to.pageCount) {
            HandleEntry* fresh = NewPage();
            if (!fresh)
                return STATUS_NO_MEMORY;
            to.pages[to.pageCount++] = fresh;
        }
        for (uint32_t slot = 0; slot < kHandlesPerPage; ++slot) {
            HandleEntry& mine = to.pages[page][slot];
            const uint32_t index = page * kHandlesPerPage + slot;
            // An entry the child already uses is neither overwritten nor lost.
            if (mine.object)
                continue;
            const HandleEntry* theirs = page < from.pageCount ? &from.pages[page][slot] : nullptr;
            if (theirs && theirs->object && (theirs->attributes & kHandleInherit) &&
                to.base + 4 * index != 0) {
                mine = *theirs;
                mine.nextFree = kHandleNoEntry;
                ++to.inUse;
                ++theirs->object->handleCount;
                ++theirs->object->pointerCount;
            } else {
                AppendFree(to, index);
            }
        }
    }
    child->firstCallVerdict = 1;
    return STATUS_SUCCESS;
}

void EmuHandleTableCloseAll(EmuProcess* process) {
    HandleTable& table = process->handles;
    if (table.inUse == 0)
        return;
    for (uint32_t page = 0; page < table.pageCount; ++page)
        for (uint32_t slot = 0; slot < kHandlesPerPage; ++slot) {
            HandleEntry& entry = table.pages[page][slot];
            if (entry.object) {
                --table.inUse;
                EmuObjectDereference(process->header.machine, EmptyEntry(entry));
            }
        }
    table.inUse = 0;
}

void EmuHandleTableRelease(EmuProcess* process) {
    HandleTable& table = process->handles;
    for (uint32_t page = 1; page < table.pageCount; ++page)
        CrtHeapFree(table.pages[page]);
    table.pageCount = table.pages[0] ? 1 : 0;
    table.firstFree = table.lastFree = kHandleNoEntry;
}

NTSTATUS EmuDuplicateHandle(EmuProcess* source, uint64_t sourceHandle, EmuProcess* target,
                            uint64_t* handle, uint32_t desiredAccess, uint32_t attributes,
                            uint32_t options) {
    EmuMachine* machine = source->header.machine;
    EmuObject* object = nullptr;
    uint32_t access = 0;
    uint32_t extra = 0;
    const HandleEntry* entry = nullptr;
    const uint32_t low = static_cast<uint32_t>(sourceHandle);
    if (low == 0xFFFFFFFF) {
        object = &source->header;
    } else if (low == 0xFFFFFFFE) {
        if (!machine->currentThread)
            return STATUS_INVALID_HANDLE;
        object = &machine->currentThread->header;
    } else {
        entry = EmuHandleLookup(source, sourceHandle);
        if (!entry)
            return STATUS_INVALID_HANDLE;
        // A source that may not be closed refuses the whole duplication, so
        // no copy is left behind a failure.
        if ((options & kDuplicateCloseSource) && (entry->attributes & kHandleProtectFromClose))
            return STATUS_HANDLE_NOT_CLOSABLE;
        object = entry->object;
        access = entry->access;
        extra = entry->extra;
        attributes |= entry->attributes;
    }
    const uint32_t valid = EmuObjectTypeRow(object->type)->validAccess;
    if (!entry)
        access = valid;
    // Generic rights are not mapped here: they fall outside every valid mask.
    if (!(options & kDuplicateSameAccess))
        access = desiredAccess & valid;
    if (NTSTATUS status = EmuHandleInsert(target, object, access, attributes, extra, handle))
        return status;
    ++object->pointerCount;
    if ((options & kDuplicateCloseSource) && entry)
        EmuHandleClose(source, sourceHandle);
    target->firstCallVerdict = 1;
    return STATUS_SUCCESS;
}
