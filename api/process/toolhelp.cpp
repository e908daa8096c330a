// Toolhelp snapshots: CreateToolhelp32Snapshot copies the process, thread,
// module and heap lists into a snapshot object, and the First/Next walkers
// hand its entries out in the published records of the caller's bitness.
#include <cstring>

#include "api/errors.h"
#include "api/guest.h"
#include "api/process.h"
#include "api/process/records.h"
#include "api/tables.h"
#include "machine/heap.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/seeds.h"
#include "native/crt.h"

using namespace apiprocess;

namespace {

constexpr uint32_t kSnapHeapList = 0x1;
constexpr uint32_t kSnapProcess = 0x2;
constexpr uint32_t kSnapThread = 0x4;
constexpr uint32_t kSnapModule = 0x8;
constexpr uint32_t kSnapModule32 = 0x10;
constexpr uint32_t kSnapshotAccess = 0xF0007;
constexpr uint32_t kSnapshotRead = 0x4;
constexpr uint32_t kHeapListShared = 0x2;
constexpr uint16_t kStaticUsage = 0xFFFF;
constexpr uint32_t kStaticModules = 3;   // the first ones listed count as static
constexpr uint32_t kCrossBitnessModules = 2;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr ApiStatus kStopRequested = 53;
// The one module a predefined process no one opened shows.
constexpr uint32_t kPhantomImageSize = 0x3000;
constexpr uint64_t kPhantomImageBase = 0x400000;
constexpr uint32_t kSystemRows = 2;  // the idle process and System have no modules

struct SnapshotProcess {
    uint32_t threads;
    uint32_t processId;
    uint32_t parentId;
    uint32_t basePriority;
    char name[260];
};

struct SnapshotThread {
    uint32_t threadId;
    uint32_t ownerId;
    uint32_t priority;
};

struct SnapshotModule {
    uint32_t usage;
    uint32_t size;
    uint64_t base;
    char name[kModuleNameChars];
    char path[kModulePathChars + 4];
};

struct SnapshotHeap {
    uint64_t id;
    uint32_t flags;
};

template <typename Entry>
struct SnapshotList {
    Entry* entries;
    uint32_t count;
    uint32_t capacity;
    uint32_t cursor;

    bool Add(const Entry& entry) {
        if (count == capacity) {
            const uint32_t grown = capacity ? 2 * capacity : 16;
            auto* bigger = static_cast<Entry*>(CrtHeapAlloc(grown * sizeof(Entry)));
            if (!bigger)
                return false;
            if (count)
                std::memcpy(bigger, entries, count * sizeof(Entry));
            CrtHeapFree(entries);
            entries = bigger;
            capacity = grown;
        }
        entries[count++] = entry;
        return true;
    }
    void Free() {
        CrtHeapFree(entries);
        entries = nullptr;
    }
};

struct Snapshot {
    EmuObject header;
    uint32_t processId;
    SnapshotList<SnapshotProcess> processes;
    SnapshotList<SnapshotThread> threads;
    SnapshotList<SnapshotModule> modules;
    SnapshotList<SnapshotHeap> heaps;
};

void CopyName(char* out, size_t capacity, const char* text) {
    std::strncpy(out, text, capacity - 1);
    out[capacity - 1] = 0;
}

struct Collector {
    Snapshot* snapshot;
    bool processes;
    bool threads;
    bool failed;
};

bool Collect(const ApiListedProcess& entry, void* user) {
    auto* collector = static_cast<Collector*>(user);
    Snapshot* s = collector->snapshot;
    bool ok = true;
    if (collector->processes) {
        SnapshotProcess process = {static_cast<uint32_t>(entry.threads.size()), entry.processId,
                                   entry.parentId, entry.basePriority, {}};
        CopyName(process.name, sizeof process.name, entry.name.c_str());
        ok = s->processes.Add(process);
    }
    if (collector->threads)
        for (const ApiListedThread& thread : entry.threads)
            ok = ok && s->threads.Add({thread.threadId, entry.processId, thread.priority});
    collector->failed = !ok;
    return ok;
}

// The modules of a process as loaded, in table order.
bool CollectModules(Snapshot* s, EmuProcess* target, uint32_t limit) {
    EmuModuleTable* table = target->modules;
    uint32_t listed = 0;
    for (uint32_t slot = 0; table && slot < table->count && listed < limit; ++slot) {
        const EmuModule& module = table->slots[slot];
        if (!module.loadCount)
            continue;
        SnapshotModule entry = {};
        entry.usage = listed < kStaticModules ? kStaticUsage : module.loadCount;
        entry.size = module.imageSize;
        entry.base = module.imageBase;
        CopyName(entry.name, sizeof entry.name, module.baseName ? module.baseName : "");
        CopyName(entry.path, sizeof entry.path, module.path);
        if (!s->modules.Add(entry))
            return false;
        ++listed;
    }
    return true;
}

bool CollectPhantomModule(Snapshot* s, uint32_t row) {
    const char* name = kPredefinedProcesses[row].name;
    SnapshotModule entry = {kStaticUsage, kPhantomImageSize, kPhantomImageBase, {}, {}};
    CopyName(entry.name, sizeof entry.name, name);
    std::strcpy(entry.path, row == kPredefinedExplorerRow ? "C:\\WINDOWS\\" : "C:\\WINDOWS\\system32\\");
    std::strncat(entry.path, name, sizeof entry.path - 1 - std::strlen(entry.path));
    return s->modules.Add(entry);
}

bool CollectHeaps(Snapshot* s, const EmuProcess* target) {
    for (uint32_t i = 0; i < target->heapCount; ++i)
        if (target->heaps[i] && !s->heaps.Add({target->heaps[i]->address, kHeapListShared}))
            return false;
    return true;
}

// The module and heap lists of the process the id names.
NTSTATUS CollectTarget(CpuContext* context, Snapshot* s, uint32_t flags, uint32_t processId) {
    EmuMachine* machine = ApiCallerMachine(context);
    EmuProcess* target = ApiCallerProcess(context);
    processId &= ~3u;
    if (processId) {
        if (EmuNeedsDebugPrivilege(context, processId, 0))
            return STATUS_ACCESS_DENIED;
        target = nullptr;
        for (EmuProcess* process = machine->firstProcess; process; process = process->nextProcess)
            if (process->processId == processId && !EmuProcessIsExiting(process))
                target = process;
        const int32_t row = EmuPredefinedRowOf(machine, processId);
        if (!target && row >= 0) {
            if (row < static_cast<int32_t>(kSystemRows))
                return (flags & kSnapHeapList) ? STATUS_INVALID_HANDLE : STATUS_NO_MEMORY;
            return (flags & (kSnapModule | kSnapModule32)) && !CollectPhantomModule(s, row)
                       ? STATUS_NO_MEMORY
                       : STATUS_SUCCESS;
        }
        if (!target)
            return STATUS_INVALID_PARAMETER;
    }
    const bool caller64 = ApiLongMode(context);
    const bool target64 = target->flags & kEmuProcess64Bit;
    const bool own = target == ApiCallerProcess(context);
    if (!own && target64 && !caller64)
        return STATUS_INVALID_PARAMETER;
    uint32_t limit = kModuleSlots;
    if (!own && caller64 && !target64 && !(flags & kSnapModule32))
        limit = kCrossBitnessModules;
    s->processId = target->processId;
    if ((flags & (kSnapModule | kSnapModule32)) && !CollectModules(s, target, limit))
        return STATUS_NO_MEMORY;
    if ((flags & kSnapHeapList) && !CollectHeaps(s, target))
        return STATUS_NO_MEMORY;
    return STATUS_SUCCESS;
}

NTSTATUS Fill(CpuContext* context, Snapshot* s, uint32_t flags, uint32_t processId) {
    s->processId = ApiCallerProcess(context)->processId;
    if (flags & (kSnapHeapList | kSnapModule | kSnapModule32))
        if (NTSTATUS status = CollectTarget(context, s, flags, processId))
            return status;
    Collector collector = {s, (flags & kSnapProcess) != 0, (flags & kSnapThread) != 0, false};
    if (!collector.processes && !collector.threads)
        return STATUS_SUCCESS;
    // The idle process comes first, one thread with id 0.
    SnapshotProcess idle = {1, 0, 0, 0, "[System Process]"};
    if ((collector.processes && !s->processes.Add(idle)) ||
        (collector.threads && !s->threads.Add({0, 0, 0})))
        return STATUS_NO_MEMORY;
    ApiWalkProcessList(ApiCallerMachine(context), Collect, &collector);
    return collector.failed ? STATUS_NO_MEMORY : STATUS_SUCCESS;
}

Snapshot* ResolveSnapshot(CpuContext* context, uint64_t handle) {
    EmuObject* object = nullptr;
    if (NTSTATUS status = EmuHandleResolve(ApiCallerProcess(context), handle & 0xFFFFFFFF,
                                           kEmuTypeSnapshot, kSnapshotRead, &object)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = 0;
        return nullptr;
    }
    return reinterpret_cast<Snapshot*>(object);
}

// Where a walk stands: the entry to return, its snapshot and list, and the
// record size the caller declared in the record's first field.
template <typename Entry>
struct WalkHead {
    Snapshot* snapshot;
    SnapshotList<Entry>* list;
    uint32_t position;
    uint64_t declared;
};

// Every walker's start: the snapshot of args[0], the position (the list's
// start or its cursor) and the declared size, read `sizeWidth` bytes wide.
// False when the call ends here: a bad handle, a position past the list
// (ERROR_NO_MORE_FILES) or a fault, whose status goes to `result`.
template <typename Entry>
bool BeginWalk(CpuContext* context, const uint64_t* args, SnapshotList<Entry> Snapshot::*member,
               bool atCursor, uint32_t sizeWidth, WalkHead<Entry>* head, ApiStatus* result) {
    *result = 0;
    head->snapshot = ResolveSnapshot(context, args[0]);
    if (!head->snapshot)
        return false;
    head->list = &(head->snapshot->*member);
    head->position = atCursor ? head->list->cursor : 0;
    if (head->position >= head->list->count) {
        ApiStoreLastError(context, kErrorNoMoreFiles);
        context->gpr[kCpuRax] = 0;
        return false;
    }
    head->declared = 0;
    if (CpuStatus status = context->read(context, args[1], sizeWidth, &head->declared)) {
        *result = ApiFault(context, status);
        return false;
    }
    return true;
}

bool SizeMismatch(CpuContext* context, bool refused) {
    if (!refused)
        return false;
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INFO_LENGTH_MISMATCH));
    context->gpr[kCpuRax] = 0;
    return true;
}

// The walk moves past the entry, then its record goes to the guest: RAX 1.
ApiStatus WriteEntry(CpuContext* context, uint32_t* cursor, uint32_t position, uint64_t address,
                     uint32_t size, uint8_t* record) {
    *cursor = position + 1;
    if (CpuStatus status = context->write(context, address, size, record))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

// A name as 8-bit text or widened to UTF-16; the bytes written, terminator included.
uint32_t PutName(uint8_t* out, const char* name, uint32_t capacity, bool wide) {
    uint32_t length = 0;
    while (name[length] && length + 1 < capacity)
        ++length;
    for (uint32_t i = 0; i <= length; ++i) {
        const auto c = static_cast<uint8_t>(i < length ? name[i] : 0);
        if (wide) {
            out[2 * i] = c;
            out[2 * i + 1] = 0;
        } else {
            out[i] = c;
        }
    }
    return (length + 1) * (wide ? 2 : 1);
}

void Put(uint8_t* record, uint32_t at, uint64_t value, uint32_t width) {
    std::memcpy(record + at, &value, width);
}

// mode bit 0: the 8-bit record; bit 1: continue at the cursor.
ApiStatus ApiProcess32Walk(CpuContext* context, const uint64_t* args, uint32_t mode) {
    WalkHead<SnapshotProcess> head;
    if (ApiStatus result;
        !BeginWalk(context, args, &Snapshot::processes, mode & 2, 4, &head, &result))
        return result;
    const uint64_t declared = head.declared;
    const bool narrow = mode & 1;
    const ProcessEntryLayout& l = ApiLongMode(context) ? kProcessEntry64 : kProcessEntry32;
    if (SizeMismatch(context, declared < (narrow ? l.size : l.wideSize)))
        return 0;
    const SnapshotProcess& entry = head.list->entries[head.position];
    uint8_t record[kProcessEntry64.wideSize] = {};
    Put(record, 0, declared, 4);
    Put(record, l.processId, entry.processId, 4);
    Put(record, l.threads, entry.threads, 4);
    Put(record, l.parentId, entry.parentId, 4);
    Put(record, l.priority, entry.basePriority, 4);
    const uint32_t used = l.exeFile + PutName(record + l.exeFile, entry.name, 260, !narrow);
    return WriteEntry(context, &head.list->cursor, head.position, args[1], used, record);
}

ApiStatus ApiThread32Walk(CpuContext* context, const uint64_t* args, bool first) {
    WalkHead<SnapshotThread> head;
    if (ApiStatus result; !BeginWalk(context, args, &Snapshot::threads, !first, 4, &head, &result))
        return result;
    const uint64_t declared = head.declared;
    if (SizeMismatch(context, declared != kThreadEntrySize))
        return 0;
    const SnapshotThread& entry = head.list->entries[head.position];
    uint8_t record[kThreadEntrySize] = {};
    Put(record, 0, declared, 4);
    Put(record, kThreadEntryThreadId, entry.threadId, 4);
    Put(record, kThreadEntryOwnerId, entry.ownerId, 4);
    Put(record, kThreadEntryBasePriority, entry.priority, 4);
    return WriteEntry(context, &head.list->cursor, head.position, args[1], kThreadEntrySize,
                      record);
}

ApiStatus ApiModule32Walk(CpuContext* context, const uint64_t* args, uint32_t mode) {
    WalkHead<SnapshotModule> head;
    if (ApiStatus result;
        !BeginWalk(context, args, &Snapshot::modules, mode & 2, 4, &head, &result))
        return result;
    const uint64_t declared = head.declared;
    const bool narrow = mode & 1;
    const ModuleEntryLayout& l = ApiLongMode(context) ? kModuleEntry64 : kModuleEntry32;
    const uint32_t size = narrow ? l.size : l.wideSize;
    if (SizeMismatch(context, declared < size))
        return 0;
    const SnapshotModule& entry = head.list->entries[head.position];
    const uint32_t width = ApiPointerWidth(context);
    uint8_t record[kModuleEntry64.wideSize] = {};
    Put(record, 0, declared, 4);
    Put(record, l.moduleId, 1, 4);
    Put(record, l.processId, head.snapshot->processId, 4);
    Put(record, l.globalUsage, entry.usage, 4);
    Put(record, l.processUsage, entry.usage, 4);
    Put(record, l.base, entry.base, width);
    Put(record, l.baseSize, entry.size, 4);
    Put(record, l.module, entry.base, width);
    PutName(record + l.name, entry.name, kModuleNameChars, !narrow);
    PutName(record + (narrow ? l.path : l.widePath), entry.path, kModulePathChars, !narrow);
    return WriteEntry(context, &head.list->cursor, head.position, args[1], size, record);
}

ApiStatus ApiHeap32ListWalk(CpuContext* context, const uint64_t* args, bool first) {
    const bool wide = ApiLongMode(context);
    const HeapListLayout& l = wide ? kHeapList64 : kHeapList32;
    // dwSize of a heap list is a SIZE_T.
    WalkHead<SnapshotHeap> head;
    if (ApiStatus result; !BeginWalk(context, args, &Snapshot::heaps, !first,
                                     ApiPointerWidth(context), &head, &result))
        return result;
    const uint64_t declared = head.declared;
    if (SizeMismatch(context, declared != l.size))
        return 0;
    const SnapshotHeap& entry = head.list->entries[head.position];
    uint8_t record[kHeapList64.size] = {};
    Put(record, 0, declared, wide ? 8 : 4);
    Put(record, l.processId, head.snapshot->processId, 4);
    Put(record, l.heapId, entry.id, ApiPointerWidth(context));
    Put(record, l.flags, entry.flags, 4);
    return WriteEntry(context, &head.list->cursor, head.position, args[1], l.size, record);
}

}  // namespace

void ApiToolhelpSnapshotDestroy(EmuMachine*, EmuObject* object) {
    auto* s = reinterpret_cast<Snapshot*>(object);
    s->processes.Free();
    s->threads.Free();
    s->modules.Free();
    s->heaps.Free();
}

ApiStatus ApiCreateToolhelp32Snapshot(CpuContext* context, const uint64_t* args) {
    const auto flags = static_cast<uint32_t>(args[0]);
    const auto processId = static_cast<uint32_t>(args[1]);
    EmuMachine* machine = ApiCallerMachine(context);
    auto* s = reinterpret_cast<Snapshot*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeSnapshot, sizeof(Snapshot)));
    NTSTATUS status = STATUS_NO_MEMORY;
    uint64_t handle = 0;
    if (s) {
        s->header.destroy = ApiToolhelpSnapshotDestroy;
        status = Fill(context, s, flags, processId);
        if (!status)
            status = EmuHandleInsert(ApiCallerProcess(context), &s->header, kSnapshotAccess, 0, 0,
                                     &handle);
        if (status)
            EmuObjectDereference(machine, &s->header);
    }
    if (status) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = ApiLongMode(context) ? ~0ull : 0xFFFFFFFFull;
        return status == STATUS_INSUFFICIENT_RESOURCES ? kStopRequested : 0;
    }
    context->gpr[kCpuRax] = handle;
    return 0;
}

ApiStatus ApiProcess32First(CpuContext* context, const uint64_t* args) {
    return ApiProcess32Walk(context, args, 1);
}

ApiStatus ApiProcess32FirstW(CpuContext* context, const uint64_t* args) {
    return ApiProcess32Walk(context, args, 0);
}

ApiStatus ApiProcess32Next(CpuContext* context, const uint64_t* args) {
    return ApiProcess32Walk(context, args, 3);
}

ApiStatus ApiProcess32NextW(CpuContext* context, const uint64_t* args) {
    return ApiProcess32Walk(context, args, 2);
}

ApiStatus ApiThread32First(CpuContext* context, const uint64_t* args) {
    return ApiThread32Walk(context, args, true);
}

ApiStatus ApiThread32Next(CpuContext* context, const uint64_t* args) {
    return ApiThread32Walk(context, args, false);
}

ApiStatus ApiModule32First(CpuContext* context, const uint64_t* args) {
    return ApiModule32Walk(context, args, 1);
}

ApiStatus ApiModule32FirstW(CpuContext* context, const uint64_t* args) {
    return ApiModule32Walk(context, args, 0);
}

ApiStatus ApiModule32Next(CpuContext* context, const uint64_t* args) {
    return ApiModule32Walk(context, args, 3);
}

ApiStatus ApiModule32NextW(CpuContext* context, const uint64_t* args) {
    return ApiModule32Walk(context, args, 2);
}

ApiStatus ApiHeap32ListFirst(CpuContext* context, const uint64_t* args) {
    return ApiHeap32ListWalk(context, args, true);
}

ApiStatus ApiHeap32ListNext(CpuContext* context, const uint64_t* args) {
    return ApiHeap32ListWalk(context, args, false);
}
