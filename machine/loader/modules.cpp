// The module table of a process: claiming records, loading the main image
// and DLLs (found on the search path or made from the universal image),
// mapping them as image views, the built-in dependencies, the guest's loader
// lists, the DLL-entry call and module events 65 and 66.
#include <cstring>

#include "api/api_layout.h"
#include "api/images.h"
#include "machine/files.h"
#include "machine/heap.h"
#include "machine/loader/internal.h"
#include "machine/structures.h"
#include "machine/vfs.h"
#include "native/crt.h"
#include "native/format.h"

namespace {

constexpr uint32_t kLoadNameLimit = 280;
constexpr uint16_t kLoadCountLimit = 0xFFFE;  // one below pinned, so counting never pins
constexpr uint32_t kDependencyFlags = kModuleDependency | kModuleByNumber;
constexpr char kSeparateCopyName[] = "pkel001.dll";
constexpr const char* kRefusedDlls[] = {"vmcheck.dll", "SbieDll.dll", "api_log.dll",
                                        "dir_watch.dll"};

// Built-in dependencies by slot, in load order; 0 ends a list.
constexpr uint8_t kDepsNone[] = {0};
constexpr uint8_t kDepsKernel32[] = {1, 0};
constexpr uint8_t kDepsBase[] = {2, 1, 0};
constexpr uint8_t kDepsUser32[] = {5, 2, 1, 0};
constexpr uint8_t kDepsGdi32[] = {4, 2, 1, 0};
constexpr uint8_t kDepsShell[] = {4, 3, 2, 1, 0};
constexpr uint8_t kDepsWsock32[] = {6, 0};
constexpr uint8_t kDepsWininet[] = {6, 8, 4, 3, 2, 1, 0};
constexpr uint8_t kDepsGui[] = {4, 5, 3, 2, 1, 0};
constexpr uint8_t kDepsPsapi[] = {32, 2, 1, 0};
constexpr uint8_t kDepsWinmm[] = {4, 3, 2, 1, 5, 22, 0};
constexpr uint8_t kDepsNet[] = {3, 22, 2, 1, 0};
constexpr uint8_t kDepsSfcOs[] = {27, 2, 1, 0};
constexpr uint8_t kDepsIcmp[] = {29, 3, 22, 2, 1, 0};
constexpr uint8_t kDepsMsvcp[] = {9, 2, 1, 0};
constexpr uint8_t kDepsOther[] = {16, 6, 8, 4, 3, 2, 1, 18, 9, 21, 17, 0};

const uint8_t* Dependencies(uint32_t slot) {
    switch (slot) {
    case 0:
    case 1:
        return kDepsNone;
    case 2:
        return kDepsKernel32;
    case 3: case 9: case 10: case 11: case 12: case 13: case 14: case 22: case 23: case 27:
    case 31: case 32:
        return kDepsBase;
    case 4:
        return kDepsUser32;
    case 5:
        return kDepsGdi32;
    case 6: case 8: case 48:
        return kDepsShell;
    case 7:
        return kDepsWsock32;
    case 16:
        return kDepsWininet;
    case 17: case 18: case 24: case 33: case 36:
        return kDepsGui;
    case 19:
        return kDepsPsapi;
    case 20:
        return kDepsWinmm;
    case 26: case 29: case 35: case 37:
        return kDepsNet;
    case 28:
        return kDepsSfcOs;
    case 30:
        return kDepsIcmp;
    case 38: case 39: case 40: case 41: case 42:
        return kDepsMsvcp;
    default:
        return kDepsOther;
    }
}

bool NotFound(NTSTATUS status) {
    return status == STATUS_NO_SUCH_FILE || status == STATUS_OBJECT_NAME_NOT_FOUND ||
           status == STATUS_OBJECT_PATH_NOT_FOUND;
}

// Up to 276 characters with '\' separators.
void StorePath(EmuModule* module, const char* path) {
    uint32_t i = 0;
    for (; i < kModulePathLimit && path[i]; ++i)
        module->path[i] = path[i] == '/' ? '\\' : path[i];
    module->path[i] = 0;
    module->baseName = LdrBaseName(module->path);
}

// The DLL-entry call: the thread continues in ntdll's DLL-entry routine,
// which calls the entry and comes back to the current instruction pointer.
void EnterDllEntry(CpuContext* context, EmuProcess* process, uint64_t argument) {
    const EmuModule& ntdll = process->modules->slots[1];
    if (!(ntdll.flags & kModuleMapped))
        return;
    const bool wide = context->mode == kCpuModeLong;
    const uint32_t width = wide ? 8 : 4;
    const uint64_t stack = context->gpr[kCpuRsp] - width;
    uint64_t returnAddress = context->rip;
    if (context->write(context, stack, width, &returnAddress))
        return;
    context->gpr[kCpuRsp] = wide ? stack : stack & 0xFFFFFFFF;
    context->gpr[kCpuRcx] = argument;
    context->rip = ntdll.imageBase +
                   (LdrWide(process) ? kApiRvaX64Ntdll_FourthRoutine : kApiRvaX86Ntdll_FourthRoutine);
}

void CallDllEntry(CpuContext* context, EmuProcess* process, EmuModule* module) {
    uint64_t argument = module->imageBase;
    const uint8_t* bytes = context->instructionBytes;
    if (bytes[0] == kApiTrapMarker0 && bytes[1] == kApiTrapMarker1) {
        const uint8_t caller = bytes[4];  // the module byte of the ApiId
        if (caller == 0x80 || caller == 0x81)
            argument = 0;
    }
    EnterDllEntry(context, process, argument);
}

// Step 6 of a load: counts, file marks and the first event 65.
NTSTATUS FinishLoad(CpuContext* context, EmuModule* module, uint32_t loadFlags,
                    uint32_t nodeFlags, bool made, EmuModule** out, uint8_t* found) {
    *out = module;
    if (found)
        *found = 1;
    if (module->loading || !(module->flags & kModuleMapped))
        return STATUS_SUCCESS;
    if (loadFlags & kModulePinned)
        module->flags |= kModulePinned;
    if (module->loadCount == 0) {
        if (nodeFlags & kVfsSample)
            module->flags |= kModuleMarked;
        if (nodeFlags & kVfsGuestWritten)
            module->flags |= kModuleGuestWritten;
        if (made)
            module->flags |= kModuleMadeUniversal;
        module->loadCount = module->flags & kModulePinned ? kModulePinnedCount : 1;
        EmuQueueModuleEvent(context, LdrProcess(context), module, nullptr, kEmuEventModuleLoaded);
        return STATUS_SUCCESS;
    }
    if (module->flags & kModulePinned)
        module->loadCount = kModulePinnedCount;
    else
        EmuLdrCountUp(context, module);
    return STATUS_SUCCESS;
}

struct GuestLdrEntry32 {
    uint32_t links[6];
    uint32_t dllBase;
    uint32_t entryPoint;
    uint32_t sizeOfImage;
    uint16_t fullLength;
    uint16_t fullMaximum;
    uint32_t fullBuffer;
    uint16_t baseLength;
    uint16_t baseMaximum;
    uint32_t baseBuffer;
    uint32_t flags;
    uint16_t loadCount;
    uint16_t tlsIndex;
    uint32_t hashLinks[2];
    uint8_t reserved[0x24];
};
static_assert(sizeof(GuestLdrEntry32) == 104);
static_assert(offsetof(GuestLdrEntry32, dllBase) == 0x18);
static_assert(offsetof(GuestLdrEntry32, fullLength) == 0x24);
static_assert(offsetof(GuestLdrEntry32, baseLength) == 0x2C);
static_assert(offsetof(GuestLdrEntry32, flags) == 0x34);
static_assert(offsetof(GuestLdrEntry32, loadCount) == 0x38);
static_assert(offsetof(GuestLdrEntry32, hashLinks) == 0x3C);

struct GuestLdrEntry64 {
    uint64_t links[6];
    uint64_t dllBase;
    uint64_t entryPoint;
    uint32_t sizeOfImage;
    uint32_t padding;
    uint16_t fullLength;
    uint16_t fullMaximum;
    uint32_t fullPadding;
    uint64_t fullBuffer;
    uint16_t baseLength;
    uint16_t baseMaximum;
    uint32_t basePadding;
    uint64_t baseBuffer;
    uint32_t flags;
    uint16_t loadCount;
    uint16_t tlsIndex;
    uint64_t hashLinks[2];
    uint8_t reserved[0x40];
};
static_assert(sizeof(GuestLdrEntry64) == 192);
static_assert(offsetof(GuestLdrEntry64, dllBase) == 0x30);
static_assert(offsetof(GuestLdrEntry64, fullLength) == 0x48);
static_assert(offsetof(GuestLdrEntry64, baseLength) == 0x58);
static_assert(offsetof(GuestLdrEntry64, flags) == 0x68);
static_assert(offsetof(GuestLdrEntry64, loadCount) == 0x6C);
static_assert(offsetof(GuestLdrEntry64, hashLinks) == 0x70);

template <typename Entry>
void FillLdrEntry(Entry* entry, const EmuModule* module, uint64_t address, uint32_t ldrFlags,
                  bool started) {
    const auto length = static_cast<uint16_t>(std::strlen(module->path));
    const auto baseOffset = static_cast<uint16_t>(module->baseName - module->path);
    const uint64_t text = address + sizeof(Entry);
    entry->dllBase = static_cast<decltype(entry->dllBase)>(module->imageBase);
    entry->entryPoint = static_cast<decltype(entry->entryPoint)>(
        module->flags & kModuleMapOnly ? 0 : module->entryPoint);
    entry->sizeOfImage = module->imageSize;
    entry->fullLength = static_cast<uint16_t>(2 * length);
    entry->fullMaximum = static_cast<uint16_t>(2 * length + 2);
    entry->fullBuffer = static_cast<decltype(entry->fullBuffer)>(text);
    entry->baseLength = static_cast<uint16_t>(2 * (length - baseOffset));
    entry->baseMaximum = static_cast<uint16_t>(2 * (length - baseOffset) + 2);
    entry->baseBuffer = static_cast<decltype(entry->baseBuffer)>(text + 2 * baseOffset);
    entry->flags = ldrFlags | (module->flags & kModuleDll ? 0x4 : 0) |
                   (module->flags & kModuleDependency ? 0x2 : 0);
    entry->loadCount = started ? 1 : kModulePinnedCount;
    auto* path = reinterpret_cast<uint8_t*>(entry + 1);
    for (uint16_t i = 0; i < length; ++i)
        path[2 * i] = static_cast<uint8_t>(module->path[i]);
}

template <typename Entry>
NTSTATUS WriteLdrEntry(CpuContext* context, EmuProcess* process, EmuModule* module,
                       uint32_t ldrFlags, void (*relink)(CpuContext*, uint64_t, uint64_t)) {
    const uint32_t size = static_cast<uint32_t>(sizeof(Entry) + 2 * (std::strlen(module->path) + 1));
    const uint64_t address = EmuHeapAlloc(process, process->defaultHeap, size, 0);
    if (!address)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* bytes = static_cast<uint8_t*>(CrtHeapAlloc(size));
    if (!bytes) {
        EmuHeapFree(process, process->defaultHeap, address);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(bytes, 0, size);
    FillLdrEntry(reinterpret_cast<Entry*>(bytes), module, address, ldrFlags, process->started);
    uint32_t moved;
    const CpuStatus written = context->systemAccess(context, 2, address, size, bytes, &moved);
    CrtHeapFree(bytes);
    if (written) {
        EmuHeapFree(process, process->defaultHeap, address);
        return STATUS_ACCESS_DENIED;
    }
    module->ldrEntry = address;
    const uint64_t link = sizeof(Entry::links) / 3;
    const uint64_t head = process->ldrData + (sizeof(Entry::links[0]) == 8 ? 0x10 : 0x0C);
    relink(context, head, address);
    relink(context, head + link, address + link);
    if (module != &process->modules->slots[0])
        relink(context, head + 2 * link, address + 2 * link);
    return STATUS_SUCCESS;
}

// Opens the module's file and maps its image section; relocates a view
// away from its preferred base.
NTSTATUS MapView(CpuContext* context, EmuProcess* process, EmuModule* module) {
    uint64_t fileHandle = 0;
    if (NTSTATUS status = EmuFileOpen(process, module->path, GENERIC_EXECUTE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, kFileOpenExisting, 0,
                                      &fileHandle, nullptr, 0))
        return status;
    const VfsNode* node = reinterpret_cast<EmuFile*>(EmuHandleLookup(process, fileHandle)->object)->node;
    const uint32_t nodeFlags = node->flags;
    char name[16];
    CrtFormatNarrow(name, sizeof name, "Image%08X", static_cast<uint32_t>(node->id));
    EmuSection* section = nullptr;
    uint64_t sectionHandle = 0;
    NTSTATUS status = EmuSectionCreate(process, fileHandle, PAGE_EXECUTE | SEC_IMAGE, 0, name,
                                       &section, &sectionHandle);
    EmuHandleClose(process, fileHandle);
    if (status != STATUS_SUCCESS && status != STATUS_OBJECT_NAME_EXISTS)
        return status;
    // A guest can name a section of its own like an image's.
    if ((section->kind & kSectionKindMask) != kSectionImage) {
        EmuHandleClose(process, sectionHandle);
        return STATUS_INVALID_IMAGE_FORMAT;
    }
    uint64_t base = 0;
    status = EmuSectionMapView(process, section, 0, 0, 0, PAGE_EXECUTE, &base, nullptr);
    if (status == STATUS_SUCCESS || status == STATUS_IMAGE_NOT_AT_BASE)
        ++section->header.pointerCount;
    EmuHandleClose(process, sectionHandle);
    if (status != STATUS_SUCCESS && status != STATUS_IMAGE_NOT_AT_BASE)
        return status;
    EmuView* view = process->lastView;
    if (status == STATUS_IMAGE_NOT_AT_BASE && !(module->flags & kModuleMapOnly) &&
        EmuLdrRelocateImage(context, base) != STATUS_SUCCESS) {
        EmuSectionFreeView(process, view);
        EmuObjectDereference(process->header.machine, &section->header);
        return STATUS_DLL_INIT_FAILED;
    }
    module->section = section;
    module->view = view;
    module->imageBase = base;
    module->imageSize = section->image->sizeOfImage;
    module->flags |= kModuleMapped;
    if (nodeFlags & kVfsSample)
        module->flags |= kModuleMarked;
    return STATUS_SUCCESS;
}

// Write and write-copy rights on the resource pages, so guest writes there
// make private copies.
void OpenResources(EmuProcess* process, const EmuModule* module, const ImageRecord* image) {
    const ImageDirectory& resources = image->directories[kLdrDirectoryResource];
    if (!resources.virtualAddress || !resources.size || kLdrDirectoryResource >= image->numberOfRvaAndSizes)
        return;
    const uint64_t start = resources.virtualAddress & ~kVmPageMask;
    const uint64_t end = uint64_t(resources.virtualAddress) + resources.size;
    if (end > module->imageSize)
        return;
    EmuVmSetPageFlags(&process->pageMap, module->imageBase + start,
                      (end - start + kVmPageMask) / kVmPageSize, 0,
                      kVmPageWrite | kVmPageWriteCopy);
}

}  // namespace

void EmuLdrCountUp(CpuContext* context, EmuModule* module) {
    if (module->loadCount == kModulePinnedCount)
        return;
    if (module->ldrEntry) {
        const uint64_t at = module->ldrEntry + (LdrWide(LdrProcess(context)) ? 0x6C : 0x38);
        uint16_t count;
        uint32_t moved;
        if (context->systemAccess(context, 1, at, 2, &count, &moved) == 0 &&
            count != kModulePinnedCount) {
            ++count;
            context->systemAccess(context, 2, at, 2, &count, &moved);
        }
    }
    if (module->loadCount < kLoadCountLimit)
        ++module->loadCount;
}

EmuModuleTable* EmuLdrModules(EmuProcess* process) {
    if (!process->modules) {
        auto* table = static_cast<EmuModuleTable*>(CrtHeapAlloc(sizeof(EmuModuleTable)));
        if (!table)
            return nullptr;
        std::memset(table, 0, sizeof *table);
        table->count = kApiRuntimeModuleFirst;
        table->lastBuiltin = -1;
        process->modules = table;
    }
    return process->modules;
}

uint32_t EmuLdrSlotOf(EmuProcess* process, const EmuModule* module) {
    return static_cast<uint32_t>(module - process->modules->slots);
}

EmuModule* EmuLdrFindModule(EmuProcess* process, const char* name, bool byBaseName) {
    EmuModuleTable* table = process->modules;
    if (!table || !name)
        return nullptr;
    char wanted[kModulePathLimit + 5];
    const char* text = byBaseName ? LdrBaseName(name) : name;
    const size_t length = std::strlen(text);
    if (length >= kModulePathLimit + 1)
        return nullptr;
    std::memcpy(wanted, text, length + 1);
    if (!CrtStrChr(LdrBaseName(wanted), '.') && length < kModulePathLimit)
        std::memcpy(wanted + length, ".dll", 5);
    for (uint32_t i = 0; i < table->count; ++i) {
        EmuModule& module = table->slots[i];
        if (module.path[0] && LdrSameName(byBaseName ? module.baseName : module.path, wanted))
            return &module;
    }
    return nullptr;
}

EmuModule* EmuLdrClaimModule(EmuProcess* process, const char* path, uint8_t* existed) {
    *existed = 0;
    EmuModuleTable* table = EmuLdrModules(process);
    if (!table)
        return nullptr;
    char copy[kLoadNameLimit + 5];
    size_t length = 0;
    for (; length < kLoadNameLimit && path[length]; ++length)
        copy[length] = path[length] == '/' ? '\\' : path[length];
    copy[length] = 0;
    if (!CrtStrChr(LdrBaseName(copy), '.') && length < kModulePathLimit)
        std::memcpy(copy + length, ".dll", 5);
    for (uint32_t i = 0; i < table->count; ++i) {
        if (table->slots[i].path[0] && LdrSameName(table->slots[i].path, copy)) {
            *existed = 1;
            return &table->slots[i];
        }
    }
    const char* base = LdrBaseName(copy);
    uint32_t slot = 0;
    for (uint32_t n = 1; n <= kApiModuleCount; ++n) {
        if (CrtStrICmp(base, ApiModule(n)->name) != 0)
            continue;
        // A built-in slot loaded from another path stays as it is.
        if (!table->slots[n].path[0])
            slot = n;
        break;
    }
    if (!slot) {
        slot = table->count > kApiRuntimeModuleFirst ? table->count : kApiRuntimeModuleFirst;
        if (slot >= kModuleSlots)
            return nullptr;
        table->count = slot + 1;
    }
    EmuModule* module = &table->slots[slot];
    std::memset(module, 0, sizeof *module);
    StorePath(module, copy);
    if (LdrWide(process))
        module->flags |= kModule64Bit;
    if (slot <= kApiModuleCount) {
        const DllDescriptor* descriptor = ApiModule(slot);
        module->flags |= kModuleBuiltin | kModuleNoStubs;
        module->rows = descriptor->rows;
        module->rowCount = descriptor->row_count;
        module->slots = descriptor->slots;
    }
    return module;
}

void EmuLdrFreeModule(EmuProcess* process, EmuModule* module) {
    if (module->section) {
        // The view may be gone already (the guest can unmap it): only a view
        // still in the process's list is freed, found by identity.
        for (EmuView* view = process->firstView; view && !EmuProcessIsExiting(process);
             view = view->next) {
            if (view == module->view && view->section == module->section) {
                EmuSectionFreeView(process, view);
                break;
            }
        }
        EmuObjectDereference(process->header.machine, &module->section->header);
    }
    for (uint32_t i = 0; i < module->exportCount; ++i)
        if (module->exports[i].kind & ApiKindRunTime)
            CrtHeapFree(const_cast<char*>(module->exports[i].name));
    CrtHeapFree(module->exports);
    std::memset(module, 0, sizeof *module);
}

void EmuLdrFreeModules(EmuProcess* process) {
    if (!process->modules)
        return;
    for (EmuModule& module : process->modules->slots)
        EmuLdrFreeModule(process, &module);
    CrtHeapFree(process->modules);
    process->modules = nullptr;
}

NTSTATUS EmuLdrCreateDllFile(CpuContext* context, const char* name, uint32_t loadFlags,
                             char* path) {
    EmuProcess* process = LdrProcess(context);
    size_t length;
    if (LdrHasDrive(name))
        length = CrtFormatNarrow(path, kVfsPathCapacity, "%s", name);
    else
        length = CrtFormatNarrow(path, kVfsPathCapacity, "C:\\WINDOWS\\%s\\%s",
                               process->wow64 ? "SysWOW64" : "system32", LdrBaseName(name));
    if (length + 4 >= kVfsPathCapacity)
        return STATUS_OBJECT_NAME_INVALID;
    for (char* at = path; *at; ++at)
        if (*at == '/')
            *at = '\\';
    if (!CrtStrChr(LdrBaseName(path), '.'))
        std::memcpy(path + length, ".dll", 5);
    else if (path[length - 1] == '.')
        path[length - 1] = 0;
    if (!(loadFlags & kModulePinned))
        for (const char* refused : kRefusedDlls)
            if (CrtStrICmp(LdrBaseName(path), refused) == 0)
                return STATUS_NO_SUCH_FILE;
    const ApiImage& image = LdrWide(process) ? kApiUniversalImageX64 : kApiUniversalImageX86;
    return EmuVfsAddMemoryFile(process->header.machine, path, nullptr, image.bytes, image.size, 0, 0);
}

NTSTATUS EmuLdrLoadDependencies(CpuContext* context, uint32_t moduleFlags, uint32_t slot) {
    const uint32_t flags = kDependencyFlags | (moduleFlags & kModulePinned);
    NTSTATUS status = STATUS_SUCCESS;
    for (const uint8_t* next = Dependencies(slot); *next && status == STATUS_SUCCESS; ++next) {
        EmuModule* module;
        status = EmuLdrLoadDll(context, EmuLdrBuiltinName(*next), flags, &module, nullptr);
    }
    return status;
}

NTSTATUS EmuLdrMapModule(CpuContext* context, EmuModule* module, uint32_t loadFlags) {
    EmuProcess* process = LdrProcess(context);
    if (!(module->flags & kModuleMapped))
        if (NTSTATUS status = MapView(context, process, module))
            return status;
    const ImageRecord* image = module->section->image;
    if (image->characteristics & kImageFileDll)
        module->flags |= kModuleDll;
    if (!module->entryPoint && (image->entryPoint || !(module->flags & kModuleDll)))
        module->entryPoint = module->imageBase + image->entryPoint;
    if (!module->firstSection)
        module->firstSection = module->imageBase + (image->numberOfSections ? image->rows[1].virtualAddress : 0);
    const uint32_t slot = EmuLdrSlotOf(process, module);
    if ((slot == 0 || slot > kApiModuleCount) && (module->flags & kModuleReadExports) &&
        !module->exportCount && image->numberOfRvaAndSizes > kLdrDirectoryExport) {
        const ImageDirectory& exports = image->directories[kLdrDirectoryExport];
        if (NTSTATUS status = EmuLdrReadExports(context, module, exports.virtualAddress, exports.size))
            return status;
    }
    if (!(loadFlags & kModuleMapOnly) && !(module->flags & kModuleMarked))
        EmuLdrLoadDependencies(context, module->flags, slot);
    if (process->defaultHeap && process->ldrData && !module->ldrEntry)
        EmuLdrWriteLdrEntry(context, module, 0);
    OpenResources(process, module, image);
    if (module->flags & kModuleDll) {
        if (!(module->flags & (kModuleBound | kModuleBuiltin)))
            EmuLdrBindImports(context, module, module->imageBase);
        if (!(module->flags & kModuleMapOnly) && process->started &&
            !(loadFlags & kModuleDependency))
            CallDllEntry(context, process, module);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EmuLdrLoadDll(CpuContext* context, const char* name, uint32_t loadFlags,
                       EmuModule** module, uint8_t* found) {
    *module = nullptr;
    if (found)
        *found = 0;
    EmuProcess* process = LdrProcess(context);
    EmuModuleTable* table = EmuLdrModules(process);
    if (!table)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (loadFlags & kModuleByNumber) {
        const auto number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name));
        if (number < 1 || number > kApiModuleCount)
            return STATUS_INVALID_PARAMETER;
        EmuModule* builtin = &table->slots[number];
        if (builtin->loadCount && !builtin->loading) {
            EmuLdrCountUp(context, builtin);
            *module = builtin;
            if (found)
                *found = 1;
            return STATUS_SUCCESS;
        }
        name = ApiModule(number)->name;
    }
    if (!name || !*name)
        return STATUS_INVALID_PARAMETER;
    if (!(loadFlags & kModuleByNumber))
        if (EmuModule* loaded = EmuLdrFindModule(process, name, !LdrHasDrive(name)))
            return FinishLoad(context, loaded, loadFlags, 0, false, module, found);
    char path[kVfsPathCapacity];
    char made[kVfsPathCapacity] = {};
    VfsNodeInfo info{};
    NTSTATUS status;
    for (;;) {
        status = EmuVfsSearchPath(process, nullptr, name, ".dll", path, sizeof path, nullptr, nullptr);
        if (status == STATUS_SUCCESS) {
            status = EmuVfsQueryNode(process, path, &info);
            if (status == STATUS_SUCCESS && !info.content)
                status = STATUS_UNSUCCESSFUL;
        }
        if (!NotFound(status) || made[0])
            break;
        const char* bare = LdrBaseName(name);
        if (bare != name && EmuVfsSearchPath(process, nullptr, bare, ".dll", path, sizeof path,
                                             nullptr, nullptr) == STATUS_SUCCESS)
            return status;
        const NTSTATUS creation = EmuLdrCreateDllFile(context, name, loadFlags, made);
        if (creation != STATUS_SUCCESS)
            return creation;
    }
    uint8_t existed = 0;
    EmuModule* record = status == STATUS_SUCCESS ? EmuLdrClaimModule(process, path, &existed) : nullptr;
    if (record && existed && (loadFlags & kModuleSeparateCopy))
        record = EmuLdrClaimModule(process, kSeparateCopyName, &existed);
    if (status == STATUS_SUCCESS && !record)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (status == STATUS_SUCCESS && !existed) {
        record->flags |= loadFlags;
        record->loading = 1;
        status = EmuLdrMapModule(context, record, loadFlags);
        record->loading = 0;
        if (status != STATUS_SUCCESS) {
            const uint32_t slot = EmuLdrSlotOf(process, record);
            EmuLdrFreeModule(process, record);
            if (slot >= kApiRuntimeModuleFirst && slot + 1 == table->count)
                --table->count;
        }
    }
    if (status != STATUS_SUCCESS) {
        if (made[0])
            EmuVfsDeleteFile(process->header.machine, made);
        return status;
    }
    return FinishLoad(context, record, loadFlags, info.flags, made[0] != 0, module, found);
}

NTSTATUS EmuLdrLoadMainImage(CpuContext* context, const char* path, uint32_t loadFlags,
                             EmuModule** module) {
    EmuProcess* process = LdrProcess(context);
    EmuModuleTable* table = EmuLdrModules(process);
    if (!table)
        return STATUS_INSUFFICIENT_RESOURCES;
    EmuModule* main = &table->slots[0];
    EmuLdrFreeModule(process, main);
    StorePath(main, path);
    main->flags = loadFlags | (LdrWide(process) ? kModule64Bit : 0);
    main->loading = 1;
    const NTSTATUS status = EmuLdrMapModule(context, main, loadFlags);
    main->loading = 0;
    if (status) {
        EmuLdrFreeModule(process, main);
        return status;
    }
    if (main->loadCount == 0)
        EmuQueueModuleEvent(context, process, main, nullptr, kEmuEventModuleLoaded);
    if (main->flags & kModulePinned)
        main->loadCount = kModulePinnedCount;
    else if (main->loadCount < kLoadCountLimit)
        ++main->loadCount;
    *module = main;
    return STATUS_SUCCESS;
}

NTSTATUS EmuLdrWriteLdrEntry(CpuContext* context, EmuModule* module, uint32_t ldrFlags) {
    EmuProcess* process = LdrProcess(context);
    if (!process->defaultHeap || !process->ldrData)
        return STATUS_INSUFFICIENT_RESOURCES;
    return LdrWide(process)
               ? WriteLdrEntry<GuestLdrEntry64>(context, process, module, ldrFlags, EmuRelinkListEntry64)
               : WriteLdrEntry<GuestLdrEntry32>(context, process, module, ldrFlags, EmuRelinkListEntry32);
}

uint32_t EmuQueueModuleEvent(CpuContext* context, EmuProcess* process, const EmuModule* module,
                             const EmuViewReport* view, uint8_t code) {
    EmuEvent* event = EmuQueueEvent(process->header.machine, code);
    if (!event)
        return 0;
    event->process = LdrProcess(context);
    event->thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    EmuEventModule& payload = event->payload.module;
    payload.owner = process;
    if (!module) {
        payload.imageBase = view->base;
        payload.viewFlags = view->viewFlags;
        return view->viewFlags;
    }
    payload.imageBase = module->imageBase;
    payload.entryPoint = module->entryPoint;
    payload.firstSection = module->firstSection;
    if (code == kEmuEventModuleLoaded)
        payload.path = module->path;
    payload.imageSize = module->imageSize;
    payload.slot = EmuLdrSlotOf(process, module);
    payload.relocatable = !(module->flags & kModuleMapOnly);
    payload.marked = (module->flags & kModuleMarked) != 0;
    payload.guestWritten = (module->flags & kModuleGuestWritten) != 0;
    payload.universal = (module->flags & kModuleMadeUniversal) != 0;
    if (EmuMachine* machine = process->header.machine; machine->hooks.moduleDebugEvent)
        machine->hooks.moduleDebugEvent(machine, process, code, module->imageBase);
    return module->flags;
}

void EmuLdrCallDllEntry(CpuContext* context, EmuModule* module) {
    EnterDllEntry(context, LdrProcess(context), module->imageBase);
}
