// Loading and finding modules: the LoadLibrary family and LdrLoadDll, a
// library mapped as a data file, GetModuleHandle, GetModuleHandleEx,
// LdrGetDllHandle and GetModuleFileName.
#include <cstring>
#include <string>

#include "api/api_ids.h"
#include "api/loader/internal.h"
#include "api/text.h"
#include "machine/dispatch.h"
#include "machine/files.h"
#include "machine/host.h"
#include "machine/objects.h"
#include "machine/sections.h"
#include "machine/vfs.h"
#include "native/crt.h"
#include "native/format.h"

namespace {

constexpr uint32_t kNameCapacity = 260;
constexpr uint32_t kLoadAsDataFile = 0x2;
constexpr uint32_t kLoadAsDataFileExclusive = 0x40;
constexpr uint32_t kDontResolveReferences = 0x1;
constexpr uint32_t kPinFlag = 0x1;
constexpr uint32_t kUnchangedCount = 0x2;
constexpr uint32_t kFromAddress = 0x4;
constexpr uint32_t kErrorInsufficientBuffer = 122;

bool AsciiSame(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 0x20) : *a;
        const char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 0x20) : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

// The built-in library whose file name is the module's base name, or -1.
int32_t BuiltinIndex(const EmuModule* module) {
    for (uint32_t number = 1; number <= kApiModuleCount; ++number)
        if (module->baseName && AsciiSame(ApiModule(number)->name, module->baseName))
            return static_cast<int32_t>(number);
    return -1;
}

// A sample that passes an API name where a library name belongs (say
// "GetProcAddress" right after loading kernel32.dll) fails with the search's
// status instead of receiving a substitute library.
bool IsApiNameOfLastBuiltin(EmuProcess* process, const char* name, NTSTATUS* status) {
    const EmuModuleTable* table = process->modules;
    if (!table || table->lastBuiltin < 0)
        return false;
    char path[kNameCapacity];
    *status = EmuVfsSearchPath(process, nullptr, name, ".dll", path, sizeof path, nullptr, nullptr);
    return *status != STATUS_SUCCESS &&
           ApiFindRow(*ApiModule(static_cast<uint32_t>(table->lastBuiltin)), name) >= 0;
}

ApiStatus LoadLibrary(CpuContext* context, uint64_t address, uint32_t flags, GuestStringMode mode) {
    if (!address)
        return ApiFailWith(context, kStatusDllNotFound);
    char name[kNameCapacity];
    if (CpuStatus status = ApiReadStoredText(context, mode, address, sizeof name, name, nullptr))
        return ApiFault(context, status);
    if (ApiCallerMachine(context)->runMode & kRunTrace) {
        EmuTraceWord(context, kApiTraceKernel32_LoadLibraryA);
        EmuTraceHashString(context, name);
    }
    if (flags & (kLoadAsDataFile | kLoadAsDataFileExclusive)) {
        context->gpr[kCpuRax] = ApiMapDataFile(context, name);
        return 0;
    }
    EmuProcess* process = ApiCallerProcess(context);
    uint32_t options = kModuleReadExports;
    if (flags & kDontResolveReferences) {
        options = kModuleBuiltin | kModuleMapOnly;
    } else if (NTSTATUS searched = 0; IsApiNameOfLastBuiltin(process, name, &searched)) {
        return ApiFailWith(context, searched);
    }
    EmuModule* module = nullptr;
    if (NTSTATUS status = EmuLdrLoadDll(context, name, options, &module, nullptr))
        return ApiFailWith(context, status);
    process->modules->lastBuiltin = BuiltinIndex(module);
    context->gpr[kCpuRax] = module->imageBase;
    context->rflags &= ~kGuestCarryFlag;
    return 0;
}

// The text of a UNICODE_STRING narrowed to 8 bits, in a host buffer the
// caller frees. A guest fault is returned; other failures are `ntStatus`.
struct NarrowedName {
    char* text;  // null when the record has no text and a zero length
    NTSTATUS ntStatus;
};

CpuStatus ReadNarrowedName(CpuContext* context, uint64_t address, NarrowedName* name) {
    CapturedUnicodeString captured;
    name->text = nullptr;
    name->ntStatus = EmuCaptureUnicodeString(context, address, &captured);
    if (name->ntStatus == STATUS_ACCESS_VIOLATION)
        return ApiFault(context, kCpuStatusPageFault);
    if (name->ntStatus == STATUS_INSUFFICIENT_RESOURCES)
        name->ntStatus = STATUS_NO_MEMORY;
    if (name->ntStatus != STATUS_SUCCESS)
        return 0;
    if (captured.length == 0 && captured.guestAddress == 0) {
        if (captured.maximumLength)
            return 0;
        // The read of the missing text's first character faults at 0.
        context->cr[2] = 0;
        context->errorCode = kEmuFaultRead;
        return ApiFault(context, kCpuStatusPageFault);
    }
    const uint32_t count = captured.length / 2u;
    name->text = static_cast<char*>(CrtHeapAlloc(count + 1));
    if (!name->text) {
        EmuFreeCapturedString(&captured);
        name->ntStatus = STATUS_NO_MEMORY;
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i)
        name->text[i] = static_cast<char>(captured.buffer[i] & 0xFF);
    name->text[count] = 0;
    EmuFreeCapturedString(&captured);
    return 0;
}

ApiStatus GetModuleHandle(CpuContext* context, uint64_t address, GuestStringMode mode) {
    char name[kNameCapacity];
    if (address)
        if (CpuStatus status = ApiReadStoredText(context, mode, address, sizeof name, name, nullptr))
            return ApiFault(context, status);
    EmuModule* module = nullptr;
    const uint64_t base = EmuLdrGetModuleHandle(context, address ? name : nullptr, &module);
    if (!base)
        return ApiFailWith(context, kStatusDllNotFound);
    context->gpr[kCpuRax] = base;
    return 0;
}

ApiStatus GetModuleHandleEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    const auto flags = static_cast<uint32_t>(args[0]);
    const uint64_t out = args[2];
    if ((flags & (kPinFlag | kUnchangedCount)) == (kPinFlag | kUnchangedCount)) {
        ApiFailWith(context, STATUS_INVALID_PARAMETER_1);
        if (CpuStatus status = ApiWritePointer(context, out, 0))
            return ApiFault(context, status);
        return 0;
    }
    if (!out)
        return ApiFailWith(context, STATUS_INVALID_PARAMETER_2);
    context->gpr[kCpuRax] = 0;
    if (CpuStatus status = ApiWritePointer(context, out, 0))
        return ApiFault(context, status);
    EmuModule* module = nullptr;
    uint64_t base = 0;
    if (flags & kFromAddress) {
        module = ApiModuleByHandle(ApiCallerProcess(context), args[1]);
        base = module ? module->imageBase : 0;
    } else {
        char name[kNameCapacity];
        if (args[1])
            if (CpuStatus status =
                    ApiReadStoredText(context, mode, args[1], sizeof name, name, nullptr))
                return ApiFault(context, status);
        base = EmuLdrGetModuleHandle(context, args[1] ? name : nullptr, &module);
    }
    if (module) {
        if (CpuStatus status = ApiWritePointer(context, out, base))
            return ApiFault(context, status);
        if (!(flags & kUnchangedCount))
            EmuLdrCountUp(context, module);
        if (flags & kPinFlag)
            module->loadCount = kModulePinnedCount;
    }
    if (!base)
        return ApiFailWith(context, kStatusDllNotFound);
    context->gpr[kCpuRax] = 1;
    return 0;
}

ApiStatus GetModuleFileName(CpuContext* context, const uint64_t* args, bool wide) {
    EmuProcess* process = ApiCallerProcess(context);
    const EmuModule* module = ApiModuleByHandle(process, args[0]);
    if (!module) {
        uint64_t main = 0;
        if (ApiMainImageBase(context, &main) || main != args[0] || !process->modules) {
            context->gpr[kCpuRax] = 0;
            return 0;
        }
        module = &process->modules->slots[0];
    }
    const auto size = static_cast<uint32_t>(args[2]);
    if (size == 0) {
        ApiStoreLastError(context, kErrorInsufficientBuffer);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    // The kept path as the form gives it, cut to the buffer with its terminator.
    const uint32_t unit = wide ? 2 : 1;
    std::string text = ApiGuestText(module->path, wide);
    const auto length = static_cast<uint32_t>(text.size() / unit);
    const bool truncated = size < length + 1;
    const uint32_t count = truncated ? size : length + 1;
    text.resize(unit * (count - 1));
    text.append(unit, '\0');
    const CpuStatus status = context->write(context, args[1], unit * count, text.data());
    if (status)
        return ApiFault(context, status);
    context->gpr[kCpuRax] = truncated ? size : length;
    return 0;
}

}  // namespace

uint64_t ApiMapDataFile(CpuContext* context, const char* name) {
    EmuProcess* process = ApiCallerProcess(context);
    char path[kNameCapacity];
    if (EmuVfsSearchPath(process, nullptr, name, ".dll", path, sizeof path, nullptr, nullptr))
        return 0;
    VfsNodeInfo info{};
    if (EmuVfsQueryNode(process, path, &info))
        return 0;
    uint64_t file = 0;
    if (EmuFileOpen(process, path, GENERIC_READ, FILE_SHARE_READ, kFileOpenExisting, 0, &file,
                    nullptr, 0))
        return 0;
    char sectionName[16];
    CrtFormatNarrow(sectionName, sizeof sectionName, "Data%08X", static_cast<uint32_t>(info.id));
    EmuSection* section = nullptr;
    uint64_t handle = 0;
    const NTSTATUS created =
        EmuSectionCreate(process, file, PAGE_READONLY, 0, sectionName, &section, &handle);
    EmuHandleClose(process, file);
    if (created != STATUS_SUCCESS && created != STATUS_OBJECT_NAME_EXISTS)
        return 0;
    uint64_t base = 0;
    const NTSTATUS mapped =
        EmuSectionMapView(process, section, 0, 0, 0, PAGE_READONLY, &base, nullptr);
    EmuHandleClose(process, handle);
    return mapped == STATUS_SUCCESS ? base | 1 : 0;
}

ApiStatus ApiLoadLibraryA(CpuContext* context, const uint64_t* args) {
    return LoadLibrary(context, args[0], 0, kGuestString8);
}

ApiStatus ApiLoadLibraryW(CpuContext* context, const uint64_t* args) {
    return LoadLibrary(context, args[0], 0, kGuestString16To8);
}

ApiStatus ApiLoadLibraryExA(CpuContext* context, const uint64_t* args) {
    return LoadLibrary(context, args[0], static_cast<uint32_t>(args[2]), kGuestString8);
}

ApiStatus ApiLoadLibraryExW(CpuContext* context, const uint64_t* args) {
    return LoadLibrary(context, args[0], static_cast<uint32_t>(args[2]), kGuestString16To8);
}

ApiStatus ApiLdrLoadDll(CpuContext* context, const uint64_t* args) {
    if (!args[2])
        return ApiNativeResult(context, STATUS_INVALID_PARAMETER);
    NarrowedName name;
    if (CpuStatus status = ReadNarrowedName(context, args[2], &name))
        return status;
    if (name.ntStatus != STATUS_SUCCESS || !name.text) {
        // No text, a zero length and room for one: nothing loaded, success.
        ApiNativeResult(context, name.ntStatus);
        return name.ntStatus == STATUS_NO_MEMORY ? kApiHostMemoryExhausted : 0;
    }
    EmuModule* module = nullptr;
    const NTSTATUS status = EmuLdrLoadDll(context, name.text, kModuleReadExports, &module, nullptr);
    CrtHeapFree(name.text);
    if (status != STATUS_SUCCESS)
        return ApiNativeResult(context, status);
    if ((module->flags & kModuleMarked) && module->entryPoint)
        return 0;
    if (CpuStatus fault = ApiWritePointer(context, args[3], module->imageBase))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = 0;
    return 0;
}

ApiStatus ApiGetModuleHandleA(CpuContext* context, const uint64_t* args) {
    return GetModuleHandle(context, args[0], kGuestString8);
}

ApiStatus ApiGetModuleHandleW(CpuContext* context, const uint64_t* args) {
    return GetModuleHandle(context, args[0], kGuestString16To8);
}

ApiStatus ApiGetModuleHandleExA(CpuContext* context, const uint64_t* args) {
    return GetModuleHandleEx(context, args, kGuestString8);
}

ApiStatus ApiGetModuleHandleExW(CpuContext* context, const uint64_t* args) {
    return GetModuleHandleEx(context, args, kGuestString16To8);
}

ApiStatus ApiLdrGetDllHandle(CpuContext* context, const uint64_t* args) {
    NarrowedName name;
    if (CpuStatus status = ReadNarrowedName(context, args[2], &name))
        return status;
    if (name.ntStatus == STATUS_NO_MEMORY)
        return kApiHostMemoryExhausted;
    if (name.ntStatus != STATUS_SUCCESS)
        return ApiNativeResult(context, name.ntStatus);
    EmuModule* module = nullptr;
    const uint64_t base = EmuLdrGetModuleHandle(context, name.text ? name.text : "", &module);
    CrtHeapFree(name.text);
    if (CpuStatus status = ApiWritePointer(context, args[3], base))
        return ApiFault(context, status);
    return ApiNativeResult(context, base ? STATUS_SUCCESS : kStatusDllNotFound);
}

ApiStatus ApiGetModuleFileNameA(CpuContext* context, const uint64_t* args) {
    return GetModuleFileName(context, args, false);
}

ApiStatus ApiGetModuleFileNameW(CpuContext* context, const uint64_t* args) {
    return GetModuleFileName(context, args, true);
}
