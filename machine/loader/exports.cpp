// Exports: records read from a DLL's export directory, lookups by name and
// ordinal in the static rows and the records, run-time trap stubs in the
// universal image's stub area, forwarders, the GetModuleHandle core and the
// retry of a call until its target process has started.
#include <cstdlib>
#include <cstring>

#include "machine/loader/internal.h"
#include "native/crt.h"
#include "native/format.h"

namespace {

constexpr uint32_t kFunctionLimit = 10000;
constexpr uint32_t kNameCountLimit = 0xFFFF;
constexpr uint32_t kHostileCount = 32;  // what an oversized count is taken as
constexpr uint32_t kExportNameLimit = 512;
constexpr uint32_t kForwarderLimit = 532;
constexpr uint32_t kRunTimeCost = 500;
constexpr uint32_t kRunTimeSecondCost = 20000;
constexpr uint8_t kUnresolvable = ApiKindInternal | ApiKindOrdinalOnly;
constexpr char kStubAreaName[] = "zD";
constexpr char kNoName[] = "";

bool Wide(const EmuModule* module) {
    return module->flags & kModule64Bit;
}

uint16_t RowOrdinal(const EmuModule* module, const ApiRow& row) {
    return Wide(module) ? row.ordinal_x64 : row.ordinal_x86;
}

uint32_t RowRva(const EmuModule* module, const ApiRow& row) {
    return Wide(module) ? row.rva_x64 : row.rva_x86;
}

int32_t FindStaticRow(const EmuModule* module, const char* name) {
    if (!module->rows)
        return -1;
    const DllDescriptor rows{nullptr, module->rows, module->rowCount, 0, module->slots};
    const int32_t index = ApiFindRow(rows, name);
    return index >= 0 && RowOrdinal(module, module->rows[index]) ? index : -1;
}

ExportRecord* FindRecord(EmuModule* module, const char* name) {
    for (uint32_t i = 0; i < module->exportCount; ++i)
        if (std::strcmp(module->exports[i].name, name) == 0)
            return &module->exports[i];
    return nullptr;
}

ExportRecord* AddExportRecord(EmuModule* module) {
    if (module->exportCount == module->exportCapacity) {
        const uint32_t capacity = module->exportCapacity + kExportGrowth;
        void* grown = CrtHeapRealloc(module->exports, capacity * sizeof(ExportRecord));
        if (!grown)
            return nullptr;
        module->exports = static_cast<ExportRecord*>(grown);
        module->exportCapacity = capacity;
    }
    ExportRecord* record = &module->exports[module->exportCount++];
    *record = ExportRecord{};
    record->name = kNoName;
    record->cost = kRunTimeCost;
    record->secondCost = kRunTimeSecondCost;
    return record;
}

char* CopyName(const char* name) {
    const size_t length = std::strlen(name);
    auto* copy = static_cast<char*>(CrtHeapAlloc(length + 1));
    if (copy)
        std::memcpy(copy, name, length + 1);
    return copy;
}

// The "zD" export, once; an area that would pass the image's end is cut there.
bool FindStubArea(EmuModule* module) {
    if (module->stubStart)
        return true;
    uint64_t rva;
    const int32_t row = FindStaticRow(module, kStubAreaName);
    if (row >= 0) {
        rva = RowRva(module, module->rows[row]);
    } else if (const ExportRecord* record = FindRecord(module, kStubAreaName)) {
        rva = record->rva;
    } else {
        module->flags |= kModuleNoStubs;
        return false;
    }
    const uint64_t end = rva + kModuleStubAreaSize;
    module->stubStart = module->stubNext = module->imageBase + rva;
    module->stubEnd = module->imageBase + (end < module->imageSize ? end : module->imageSize);
    return true;
}

// A run-time row with a fresh trap stub; 0, with no record left behind, when
// the area is missing, full or unwritable.
uint64_t MakeTrapStub(EmuProcess* process, EmuModule* module, const char* name, uint16_t ordinal,
                      uint8_t* kind) {
    if (module->flags & (kModuleMarked | kModuleNoStubs) || !FindStubArea(module))
        return 0;
    const uint32_t size = Wide(module) ? kApiStubSizeX64 : kApiStubSizeX86;
    if (module->stubNext + size > module->stubEnd)
        return 0;
    char* copy = CopyName(name);
    ExportRecord* record = copy ? AddExportRecord(module) : nullptr;
    if (!record) {
        CrtHeapFree(copy);
        return 0;
    }
    const uint32_t row = module->rowCount + module->exportCount - 1;
    const ApiId id = MakeApiId(EmuLdrSlotOf(process, module), row);
    uint8_t stub[kApiStubSizeX64];
    if (Wide(module))
        ApiWriteTrapStubX64(stub, id, false);
    else
        ApiWriteTrapStubX86(stub, id, 0, false);
    CpuContext* context = &process->templateContext;
    uint32_t moved;
    if (row > 0xFFFF || context->systemAccess(context, 2, module->stubNext, size, stub, &moved)) {
        --module->exportCount;
        CrtHeapFree(copy);
        return 0;
    }
    const uint64_t address = module->stubNext;
    module->stubNext += size;
    record->name = copy;
    record->kind = ApiKindRunTime;
    record->ordinal = ordinal;
    record->rva = static_cast<uint32_t>(address - module->imageBase);
    *kind = ApiKindRunTime;
    return address;
}

}  // namespace

NTSTATUS EmuLdrReadExports(CpuContext* context, EmuModule* module, uint32_t directoryRva,
                           uint32_t directorySize) {
    uint32_t directory[10];
    const uint64_t base = module->imageBase;
    if (!directoryRva || uint64_t(directoryRva) + sizeof directory > module->imageSize ||
        context->read(context, base + directoryRva, sizeof directory, directory))
        return STATUS_SUCCESS;
    const uint32_t ordinalBase = directory[4];
    const uint32_t functions = directory[5] > kFunctionLimit ? kHostileCount : directory[5];
    const uint32_t names = directory[6] > kNameCountLimit ? kHostileCount : directory[6];
    const uint64_t functionsAt = directory[7];
    const uint64_t namesAt = directory[8];
    const uint64_t ordinalsAt = directory[9];
    if (functionsAt + 4ull * functions > module->imageSize || namesAt + 4ull * names > module->imageSize ||
        ordinalsAt + 2ull * names > module->imageSize)
        return STATUS_SUCCESS;
    // One block: the first name index of each function, function RVAs,
    // name RVAs, then name ordinals.
    const size_t bytes = 8ull * functions + 6ull * names;
    auto* block = static_cast<uint8_t*>(CrtHeapAlloc(bytes ? bytes : 1));
    if (!block)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* nameOf = reinterpret_cast<int32_t*>(block);
    auto* functionRvas = reinterpret_cast<uint32_t*>(nameOf + functions);
    auto* nameRvas = functionRvas + functions;
    auto* nameOrdinals = reinterpret_cast<uint16_t*>(nameRvas + names);
    NTSTATUS status = STATUS_SUCCESS;
    if ((functions && context->read(context, base + functionsAt, 4 * functions, functionRvas)) ||
        (names && context->read(context, base + namesAt, 4 * names, nameRvas)) ||
        (names && context->read(context, base + ordinalsAt, 2 * names, nameOrdinals))) {
        CrtHeapFree(block);
        return STATUS_SUCCESS;
    }
    for (uint32_t i = 0; i < functions; ++i)
        nameOf[i] = -1;
    for (uint32_t i = 0; i < names; ++i)
        if (nameOrdinals[i] < functions && nameOf[nameOrdinals[i]] < 0)
            nameOf[nameOrdinals[i]] = static_cast<int32_t>(i);
    for (uint32_t i = 0; i < functions && status == STATUS_SUCCESS; ++i) {
        const uint32_t rva = functionRvas[i];
        if (!rva)
            continue;
        char name[kExportNameLimit];
        name[0] = 0;
        uint32_t stored = 0;
        if (nameOf[i] >= 0 && nameRvas[nameOf[i]] < module->imageSize &&
            EmuReadGuestString(context, kGuestString8, base + nameRvas[nameOf[i]], sizeof name,
                               name, &stored))
            name[0] = 0;
        char* copy = name[0] ? CopyName(name) : nullptr;
        ExportRecord* record = !name[0] || copy ? AddExportRecord(module) : nullptr;
        if (!record) {
            CrtHeapFree(copy);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        record->rva = rva;
        record->ordinal = static_cast<uint16_t>(ordinalBase + i);
        if (rva >= directoryRva && rva < uint64_t(directoryRva) + directorySize)
            record->kind |= ApiKindForwarder;
        if (copy) {
            record->name = copy;
            record->kind |= ApiKindRunTime;
        }
    }
    CrtHeapFree(block);
    return status;
}

uint64_t EmuLdrGetProcByName(EmuProcess* process, EmuModule* module, const char* name,
                             uint8_t* kind) {
    *kind = 0;
    if (!name || !*name)
        return 0;
    const int32_t row = FindStaticRow(module, name);
    if (row >= 0) {
        *kind = module->rows[row].kind;
        return *kind & kUnresolvable ? 0 : module->imageBase + RowRva(module, module->rows[row]);
    }
    if (const ExportRecord* record = FindRecord(module, name)) {
        *kind = record->kind;
        return *kind & kUnresolvable ? 0 : module->imageBase + record->rva;
    }
    return MakeTrapStub(process, module, name, kExportOrdinalByName, kind);
}

uint64_t EmuLdrGetProcByOrdinal(EmuProcess* process, EmuModule* module, uint32_t ordinal,
                                uint8_t* kind) {
    *kind = 0;
    if (ordinal > 0xFFFF)
        return 0;
    if (ordinal) {
        for (uint32_t i = 0; i < module->rowCount; ++i) {
            const ApiRow& row = module->rows[i];
            if (RowOrdinal(module, row) != ordinal)
                continue;
            *kind = row.kind;
            return *kind & ApiKindInternal ? 0 : module->imageBase + RowRva(module, row);
        }
        for (uint32_t i = 0; i < module->exportCount; ++i) {
            const ExportRecord& record = module->exports[i];
            if (record.ordinal != ordinal)
                continue;
            *kind = record.kind;
            return *kind & ApiKindInternal ? 0 : module->imageBase + record.rva;
        }
    }
    char stem[64];
    uint32_t length = 0;
    for (const char* at = module->baseName; *at && *at != '.' && length < sizeof stem - 1; ++at)
        stem[length++] = *at >= 'a' && *at <= 'z' ? static_cast<char>(*at - 0x20) : *at;
    stem[length] = 0;
    char name[96];
    CrtFormatNarrow(name, sizeof name, "%.64s_ORD%u", stem, ordinal & 0x7FFF);
    return MakeTrapStub(process, module, name, static_cast<uint16_t>(ordinal), kind);
}

NTSTATUS EmuResolveForwarder(CpuContext* context, uint64_t text, uint64_t* address) {
    *address = 0;
    char forwarder[kForwarderLimit + 1];
    uint32_t stored = 0;
    if (EmuReadGuestString(context, kGuestString8, text, sizeof forwarder, forwarder, &stored))
        return STATUS_ACCESS_VIOLATION;
    char* dot = const_cast<char*>(CrtStrChr(forwarder, '.'));
    if (!forwarder[0] || !dot)
        return STATUS_ENTRYPOINT_NOT_FOUND;
    *dot = 0;
    const char* export_ = dot + 1;
    EmuModule* module = nullptr;
    if (NTSTATUS status = EmuLdrLoadDll(context, forwarder, 0, &module, nullptr))
        return status;
    EmuProcess* process = LdrProcess(context);
    uint8_t kind = 0;
    uint64_t found;
    NTSTATUS missing;
    if (export_[0] == '#') {
        char* end = nullptr;
        const unsigned long ordinal = std::strtoul(export_ + 1, &end, 0);
        missing = STATUS_ORDINAL_NOT_FOUND;
        found = end != export_ + 1 && !*end && ordinal <= 0xFFFF
                    ? EmuLdrGetProcByOrdinal(process, module, static_cast<uint32_t>(ordinal), &kind)
                    : 0;
    } else {
        missing = STATUS_ENTRYPOINT_NOT_FOUND;
        found = EmuLdrGetProcByName(process, module, export_, &kind);
    }
    // One step only: a forwarder that leads to another resolves to nothing.
    if (!found || (kind & ApiKindForwarder))
        return missing;
    *address = found;
    return STATUS_SUCCESS;
}

uint64_t EmuLdrGetModuleHandle(CpuContext* context, const char* name, EmuModule** module) {
    *module = nullptr;
    EmuProcess* process = LdrProcess(context);
    if (!process->modules)
        return 0;
    const bool wide = LdrWide(process);
    uint32_t moved;
    EmuModule* found;
    if (!name) {
        found = &process->modules->slots[0];
        if (process->peb) {
            uint64_t base = 0;
            if (found->loadCount == 0 ||
                context->systemAccess(context, 1, process->peb + (wide ? 0x10 : 0x08), wide ? 8 : 4,
                                      &base, &moved))
                return 0;
            found->imageBase = base;
            *module = found;
            return base;
        }
    } else {
        found = EmuLdrFindModule(process, name, !LdrHasDrive(name));
    }
    if (!found || found->loadCount == 0)
        return 0;
    if (found->ldrEntry) {
        uint64_t base = 0;
        if (context->systemAccess(context, 1, found->ldrEntry + (wide ? 0x30 : 0x18), wide ? 8 : 4,
                                  &base, &moved) == 0)
            found->imageBase = base;
    }
    *module = found;
    return found->imageBase;
}

bool EmuRequireProcessStarted(CpuContext* context, EmuProcess* target) {
    if (target->started)
        return true;
    for (EmuThread* thread = target->firstThread; thread; thread = thread->processNext) {
        if (thread->suspendCount == 0 && thread->freezeCount == 0) {
            context->rip -= context->length;
            return false;
        }
    }
    return true;
}
