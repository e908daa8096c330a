// The PE loader of the emulated machine: each process's module table, the
// main image and DLLs mapped as image views, relocation, import binding, the
// guest loader lists, DLLs made from the universal image, module events 65
// and 66; and the export side: export records, lookups by name and ordinal,
// run-time trap stubs, forwarders, the GetModuleHandle core, and the
// machine's API allow and override lists.
#pragma once

#include <cstdint>

#include "api/tables.h"
#include "machine/emu.h"
#include "machine/sections.h"
#include "streams/streams.h"

constexpr NTSTATUS STATUS_DLL_INIT_FAILED = NtStatus(0xC0000142);
constexpr NTSTATUS STATUS_ORDINAL_NOT_FOUND = NtStatus(0xC0000138);
constexpr NTSTATUS STATUS_ENTRYPOINT_NOT_FOUND = NtStatus(0xC0000139);

// ModuleFlags; the load flags a caller passes share the word.
constexpr uint32_t kModuleReadExports = 0x1;
constexpr uint32_t kModuleMarked = 0x2;  // the machine's mark: no built-in dependencies
constexpr uint32_t kModuleBuiltin = 0x4;  // as a load flag: do not bind imports
constexpr uint32_t kModuleNoStubs = 0x8;
constexpr uint32_t kModuleSeparateCopy = 0x10;  // load flag
constexpr uint32_t kModule64Bit = 0x20;
constexpr uint32_t kModuleMapOnly = 0x40;
constexpr uint32_t kModulePinned = 0x80;
constexpr uint32_t kModuleMadeUniversal = 0x100;
constexpr uint32_t kModuleDependency = 0x200;
constexpr uint32_t kModuleByNumber = 0x400;  // load flag: the name is a module number
constexpr uint32_t kModuleDll = 0x10000;
constexpr uint32_t kModuleBound = 0x20000;
constexpr uint32_t kModuleMapped = 0x40000;
constexpr uint32_t kModuleGuestWritten = 0x80000;

constexpr uint32_t kModuleSlots = 73;
constexpr uint16_t kModulePinnedCount = 0xFFFF;
constexpr uint32_t kModulePathLimit = 276;  // characters
constexpr uint32_t kModuleStubAreaSize = 0x6000;
constexpr uint32_t kExportGrowth = 32;

// Ordinal of a run-time row made by name.
constexpr uint16_t kExportOrdinalByName = 0x8000;

struct ExportRecord {
    const char* name;  // owned under ApiKindRunTime, else a shared empty text
    uint32_t rva;
    uint32_t cost;
    uint32_t secondCost;
    uint16_t ordinal;
    uint8_t argCount;
    uint8_t kind;  // ApiKind bits
    ApiSlot slot;  // all zero: not emulated
};

struct EmuModule {
    const char* baseName;  // into path
    EmuSection* section;   // one reference held while mapped
    EmuView* view;
    // A built-in DLL's rows and slots.
    const ApiRow* rows;
    uint32_t rowCount;
    const ApiSlot* slots;
    ExportRecord* exports;
    uint32_t exportCapacity;
    uint32_t exportCount;
    uint64_t stubStart;
    uint64_t stubNext;
    uint64_t stubEnd;
    uint64_t imageBase;
    uint64_t entryPoint;  // 0 for a DLL whose entry RVA is 0
    uint64_t firstSection;
    uint64_t ldrEntry;  // guest address of its LDR_DATA_TABLE_ENTRY
    uint32_t imageSize;
    uint32_t flags;  // ModuleFlags
    uint16_t loadCount;  // 0 not in use, kModulePinnedCount pinned
    // Set while its first mapping runs, so loads it starts that come back to
    // it neither count it nor report it.
    uint8_t loading;
    char path[kModulePathLimit + 1];  // '\' separators
};

// Slot 0 the main image, 1-48 the built-in DLLs by module number, 49 on any
// other DLL.
struct EmuModuleTable {
    uint32_t count;       // starts at 49
    int32_t lastBuiltin;  // the last built-in module a LoadLibrary call loaded, or -1
    EmuModule slots[kModuleSlots];
};

struct ApiOverride {
    ApiSlot replacement;
    ApiId id;
};

// What EmuSetApiOverrides reports of a replaced id: its own slot, or the
// row's constant for a constant-result row; and the row's ApiFlags, whose
// double-result bits a canned outcome obeys.
struct ApiOriginal {
    ApiSlot slot;
    uint64_t constant;
    uint16_t flags = 0;
};

// Images and the module table.
// Reads the DOS header and up to 264 bytes of NT headers into `headers`.
NTSTATUS EmuImageQuickCheck(ZamtorBasSeekableStream* stream, uint8_t* headers);
// The process's table, made on first use; null when memory fails.
EmuModuleTable* EmuLdrModules(EmuProcess* process);
// A load name for a module number under kModuleByNumber.
inline const char* EmuLdrBuiltinName(uint32_t number) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(number));
}
// Slot number of a record of the process's table.
uint32_t EmuLdrSlotOf(EmuProcess* process, const EmuModule* module);

NTSTATUS EmuLdrLoadMainImage(CpuContext* context, const char* path, uint32_t loadFlags,
                             EmuModule** module);
NTSTATUS EmuLdrLoadDll(CpuContext* context, const char* name, uint32_t loadFlags,
                       EmuModule** module, uint8_t* found);
NTSTATUS EmuLdrMapModule(CpuContext* context, EmuModule* module, uint32_t loadFlags);
NTSTATUS EmuLdrBindImports(CpuContext* context, EmuModule* module, uint64_t imageBase);
CpuStatus EmuLdrBindImportTable(CpuContext* context, EmuModule* importer, EmuModule* exporter,
                                uint64_t lookupTable, uint64_t iat);
NTSTATUS EmuLdrRelocateImage(CpuContext* context, uint64_t imageBase);
NTSTATUS EmuLdrRelocateBlock(CpuContext* context, uint64_t block, uint64_t imageBase,
                             uint64_t delta, uint64_t* next);
NTSTATUS EmuLdrWriteLdrEntry(CpuContext* context, EmuModule* module, uint32_t ldrFlags);
void EmuLdrFreeModule(EmuProcess* process, EmuModule* module);
// Process teardown: every record freed, the table with them.
void EmuLdrFreeModules(EmuProcess* process);
EmuModule* EmuLdrFindModule(EmuProcess* process, const char* name, bool byBaseName);
// The thread continues in ntdll's DLL-entry routine, which calls the module's
// entry point and comes back to the thread's current instruction pointer.
void EmuLdrCallDllEntry(CpuContext* context, EmuModule* module);
// One more load of a module: its count and its guest LDR entry's LoadCount
// rise, stopping one below pinned; a pinned module stays pinned.
void EmuLdrCountUp(CpuContext* context, EmuModule* module);
EmuModule* EmuLdrClaimModule(EmuProcess* process, const char* path, uint8_t* existed);
NTSTATUS EmuLdrLoadDependencies(CpuContext* context, uint32_t moduleFlags, uint32_t slot);
NTSTATUS EmuLdrCreateDllFile(CpuContext* context, const char* name, uint32_t loadFlags,
                             char* path);
NTSTATUS EmuPrepareDriverContext(EmuProcess* process);

// Events 65 and 66 for a module, or (module null) for an unmapped view.
// Returns the module's flags (the view's flags without a module), or 0 when
// no event record could be had.
uint32_t EmuQueueModuleEvent(CpuContext* context, EmuProcess* process, const EmuModule* module,
                             const EmuViewReport* view, uint8_t code);

// Exports.
NTSTATUS EmuLdrReadExports(CpuContext* context, EmuModule* module, uint32_t directoryRva,
                           uint32_t directorySize);
uint64_t EmuLdrGetModuleHandle(CpuContext* context, const char* name, EmuModule** module);
uint64_t EmuLdrGetProcByName(EmuProcess* process, EmuModule* module, const char* name,
                             uint8_t* kind);
uint64_t EmuLdrGetProcByOrdinal(EmuProcess* process, EmuModule* module, uint32_t ordinal,
                                uint8_t* kind);
NTSTATUS EmuResolveForwarder(CpuContext* context, uint64_t text, uint64_t* address);
bool EmuRequireProcessStarted(CpuContext* context, EmuProcess* target);

// Allow and override lists.
// EmuSetAllowListMode is a host operation (machine/machine.h).
bool EmuSetAllowedApis(EmuMachine* machine, const uint32_t* ids);
bool EmuSetApiOverrides(EmuMachine* machine, const ApiOverride* overrides,
                        ApiOriginal* originals);
// Machine teardown.
void EmuFreeApiLists(EmuMachine* machine);
// Runs the slot's handler, or its canned outcome: RAX, and for a maths row
// whose flags ask for it a 32-bit caller's x87 operands popped, then +0.0
// where a double result goes.
CpuStatus EmuCallApiSlot(const ApiOriginal* slot, CpuContext* context, const uint64_t* args);
