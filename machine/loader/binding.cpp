// Import binding: the import descriptors of a mapped image, each named DLL
// loaded, and its IAT filled from the lookup table by name or ordinal.
#include <cstring>

#include "machine/loader/internal.h"

namespace {

constexpr uint32_t kDescriptorSize = 20;
constexpr uint32_t kDllNameLimit = 128;
constexpr uint32_t kImportNameLimit = 512;
constexpr uint32_t kChunkBytes = 128;
constexpr uint32_t kImportLoadFlags = kModuleReadExports | kModulePinned | kModuleDependency;
constexpr uint16_t kOrdinalLimit = 0xFFFF;

// An export address for the IAT: a forwarder is followed one step, so a
// chain or a cycle leaves 0.
uint64_t Resolve(CpuContext* context, EmuProcess* process, EmuModule* exporter, uint64_t entry,
                 bool wide, uint64_t importBase, uint32_t importSize, bool* stop) {
    const uint64_t ordinalFlag = wide ? 1ull << 63 : 1ull << 31;
    uint8_t kind = 0;
    uint64_t address;
    if (entry & ordinalFlag) {
        const uint64_t ordinal = entry & ~ordinalFlag;
        if (ordinal > kOrdinalLimit) {
            *stop = true;
            return 0;
        }
        address = EmuLdrGetProcByOrdinal(process, exporter, static_cast<uint32_t>(ordinal), &kind);
    } else {
        if (entry + 2 >= importSize)
            return 0;
        char name[kImportNameLimit];
        uint32_t stored = 0;
        if (EmuReadGuestString(context, kGuestString8, importBase + entry + 2, sizeof name, name,
                               &stored))
            return 0;
        address = EmuLdrGetProcByName(process, exporter, name, &kind);
    }
    if (address && (kind & ApiKindForwarder)) {
        uint64_t target = 0;
        address = EmuResolveForwarder(context, address, &target) == STATUS_SUCCESS ? target : 0;
    }
    return address;
}

}  // namespace

CpuStatus EmuLdrBindImportTable(CpuContext* context, EmuModule* importer, EmuModule* exporter,
                                uint64_t lookupTable, uint64_t iat) {
    EmuProcess* process = LdrProcess(context);
    const bool wide = LdrWide(process);
    const uint32_t width = wide ? 8 : 4;
    const uint64_t base = importer->imageBase;
    const uint64_t end = base + importer->imageSize;
    uint8_t lookups[kChunkBytes];
    uint8_t resolved[kChunkBytes];
    for (uint64_t at = lookupTable, target = iat;;) {
        if (at < base || at + width > end || target < base || target + width > end)
            return 0;
        uint64_t room = end - (at > target ? at : target);
        uint32_t length = room < kChunkBytes ? static_cast<uint32_t>(room / width * width) : kChunkBytes;
        if (context->read(context, at, length, lookups))
            return 0;
        uint32_t count = 0;
        bool stop = false;
        for (; count < length / width && !stop; ++count) {
            uint64_t entry = 0;
            std::memcpy(&entry, lookups + count * width, width);
            if (!entry) {
                stop = true;
                break;
            }
            const uint64_t address =
                Resolve(context, process, exporter, entry, wide, base, importer->imageSize, &stop);
            if (stop)
                break;
            std::memcpy(resolved + count * width, &address, width);
        }
        if (count) {
            uint32_t moved;
            if (CpuStatus status = context->systemAccess(context, 2, target, count * width, resolved, &moved))
                return status;
        }
        if (stop)
            return 0;
        at += length;
        target += length;
    }
}

NTSTATUS EmuLdrBindImports(CpuContext* context, EmuModule* module, uint64_t imageBase) {
    EmuProcess* process = LdrProcess(context);
    EmuModuleTable* table = EmuLdrModules(process);
    if (!table)
        return STATUS_INSUFFICIENT_RESOURCES;
    const bool wide = LdrWide(process);
    const bool main = imageBase == 0;
    const bool driver = process->flags & kEmuProcessDriver;
    if (main) {
        module = &table->slots[0];
        if (driver) {
            imageBase = module->imageBase;
        } else {
            uint32_t moved;
            if (context->systemAccess(context, 1, process->peb + (wide ? 0x10 : 0x08), wide ? 8 : 4,
                                      &imageBase, &moved))
                return STATUS_ACCESS_VIOLATION;
        }
        module->loadCount = kModulePinnedCount;
    }
    LdrHeaders headers;
    const NTSTATUS read = LdrReadHeaders(context, imageBase, wide, &headers);
    if (read)
        return read == STATUS_INVALID_IMAGE_FORMAT ? STATUS_ACCESS_VIOLATION : read;
    module->imageBase = imageBase;
    module->firstSection = imageBase + headers.firstSectionRva;
    if (headers.entryRva || !(headers.characteristics & kImageFileDll))
        module->entryPoint = imageBase + headers.entryRva;
    module->imageSize = headers.sizeOfImage;
    const ImageDirectory* imports = LdrDirectory(headers, kLdrDirectoryImport);
    const ImageDirectory* bound = LdrDirectory(headers, kLdrDirectoryBoundImport);
    if (main && !driver) {
        process->imageHeapReserve = headers.heapReserve;
        process->imageHeapCommit = headers.heapCommit;
        const EmuMachineHooks& hooks = process->header.machine->hooks;
        if (hooks.bootstrapProcess)
            if (NTSTATUS status = hooks.bootstrapProcess(context))
                return status;
        const ImageDirectory* exports = LdrDirectory(headers, kLdrDirectoryExport);
        if (exports && !module->exportCount)
            if (NTSTATUS status = EmuLdrReadExports(context, module, exports->virtualAddress, exports->size))
                return status;
    }
    if (!imports || !imports->virtualAddress)
        return STATUS_SUCCESS;
    const bool hasBound = bound && bound->virtualAddress;
    NTSTATUS last = STATUS_SUCCESS;
    for (uint64_t rva = imports->virtualAddress; rva + kDescriptorSize <= headers.sizeOfImage;
         rva += kDescriptorSize) {
        uint32_t descriptor[5];
        if (context->read(context, imageBase + rva, sizeof descriptor, descriptor))
            return STATUS_ACCESS_VIOLATION;
        const uint32_t lookupRva = descriptor[0];
        const uint32_t nameRva = descriptor[3];
        const uint32_t iatRva = descriptor[4];
        if (!nameRva || !iatRva || nameRva >= headers.sizeOfImage)
            break;
        char name[kDllNameLimit + 1];
        uint32_t stored = 0;
        if (EmuReadGuestString(context, kGuestString8, imageBase + nameRva, sizeof name, name, &stored))
            return STATUS_ACCESS_VIOLATION;
        EmuModule* exporter = nullptr;
        last = EmuLdrLoadDll(context, name, kImportLoadFlags, &exporter, nullptr);
        if (last != STATUS_SUCCESS)
            continue;
        uint32_t lookup = lookupRva;
        // Without a lookup table the IAT is its own.
        if (!lookup || (!hasBound && (lookup < headers.sizeOfHeaders || lookup >= headers.sizeOfImage)))
            lookup = iatRva;
        EmuLdrBindImportTable(context, module, exporter, imageBase + lookup, imageBase + iatRva);
    }
    module->flags |= kModuleBound;
    return last;
}
