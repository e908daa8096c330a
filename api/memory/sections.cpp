// NtCreateSection and NtOpenSection over the machine's section core, with
// the two names samples map system code and kernel memory through:
// "\KnownDlls\" (and "\KnownDlls32\" for a 64-bit process's 32-bit view)
// open the image section of a marked system library, and
// "\Device\PhysicalMemory" is one page-file section for the whole machine.
#include <cstdint>

#include "api/files.h"
#include "api/guest.h"
#include "api/tables.h"
#include "machine/files.h"
#include "machine/objects.h"
#include "machine/sections.h"
#include "machine/vfs.h"
#include "native/crt.h"
#include "native/format.h"
#include "nt/file.h"

namespace {

constexpr uint32_t kNameLimit = 259;  // characters; a longer name is none
constexpr char kKnownDlls[] = "\\KnownDlls\\";
constexpr char kKnownDlls32[] = "\\KnownDlls32\\";
constexpr char kPhysicalMemoryPath[] = "\\Device\\PhysicalMemory";
constexpr char kPhysicalMemoryName[] = "PhysicalMemory";
constexpr uint64_t kPhysicalMemorySize = 0x40000000;
constexpr uint32_t kKnownDllAccess = 0x20;  // FILE_EXECUTE

ApiStatus NtResult(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
    return 0;
}

bool HasPrefix(const char* text, const char* prefix, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

NTSTATUS ApiOpenKnownDllSection(EmuProcess* process, const char* directory, const char* library,
                                uint64_t* handle) {
    char path[kVfsPathCapacity];
    if (CrtFormatNarrow(path, sizeof path, "%s%s", directory, library) >= sizeof path)
        return STATUS_UNSUCCESSFUL;
    VfsNodeInfo info{};
    if (EmuVfsQueryNode(process, path, &info) || !(info.flags & kVfsKnownDll))
        return STATUS_UNSUCCESSFUL;
    uint64_t file = 0;
    if (EmuFileOpen(process, path, kKnownDllAccess, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    kFileOpenExisting, 0, &file, nullptr, 0))
        return STATUS_UNSUCCESSFUL;
    char name[16];
    CrtFormatNarrow(name, sizeof name, "Image%08X", static_cast<uint32_t>(info.id));
    EmuSection* section = nullptr;
    const NTSTATUS status =
        EmuSectionCreate(process, file, SEC_IMAGE | PAGE_EXECUTE, 0, name, &section, handle);
    EmuHandleClose(process, file);
    return status;
}

// One object for the machine: the first call makes it, later ones find it
// and may map it at page offsets from then on.
NTSTATUS PhysicalMemory(EmuProcess* process, uint64_t* handle) {
    EmuSection* section = nullptr;
    const NTSTATUS status =
        EmuSectionCreate(process, 0, PAGE_EXECUTE_READWRITE, kPhysicalMemorySize,
                         kPhysicalMemoryName, &section, handle);
    if (status == STATUS_OBJECT_NAME_EXISTS)
        section->kind |= kSectionSmallOffsets;
    return status;
}

// The special names; false when the name is none of them or its routine
// failed, and the call goes on as for any name.
bool OpenSpecial(EmuProcess* process, const char* name, uint64_t* handle) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    const size_t known = sizeof kKnownDlls - 1;
    const size_t known32 = sizeof kKnownDlls32 - 1;
    if (HasPrefix(name, kKnownDlls, known))
        status = ApiOpenKnownDllSection(process, "C:\\WINDOWS\\system32\\", name + known, handle);
    else if ((process->flags & kEmuProcess64Bit) && HasPrefix(name, kKnownDlls32, known32))
        status = ApiOpenKnownDllSection(process, "C:\\WINDOWS\\SysWOW64\\", name + known32, handle);
    else if (CrtStrICmp(name, kPhysicalMemoryPath) == 0)
        status = PhysicalMemory(process, handle);
    return status == STATUS_SUCCESS || status == STATUS_OBJECT_NAME_EXISTS;
}

bool HandleOutWritable(CpuContext* context, uint64_t address) {
    return EmuVmProbeRange(ApiCallerProcess(context), address, ApiPointerWidth(context),
                           kVmPageWrite) == 0;
}

ApiStatus Answer(CpuContext* context, uint64_t out, uint64_t handle, NTSTATUS status) {
    if (ApiWritePointer(context, out, handle))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    return NtResult(context, status);
}

}  // namespace

ApiStatus ApiNtCreateSection(CpuContext* context, const uint64_t* args) {
    // SectionHandle, DesiredAccess, ObjectAttributes, MaximumSize,
    // SectionPageProtection, AllocationAttributes, FileHandle.
    if (!HandleOutWritable(context, args[0]))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    EmuProcess* process = ApiCallerProcess(context);
    char name[kNameLimit + 1] = {};
    bool tooLong = false;
    if (args[2] && ApiReadObjectName(context, args[2], name, kNameLimit, &tooLong))
        name[0] = 0;
    uint64_t maximumSize = 0;
    if (args[3] && context->read(context, args[3], 8, &maximumSize))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    uint64_t handle = 0;
    if (name[0] && OpenSpecial(process, name, &handle))
        return Answer(context, args[0], handle, STATUS_OBJECT_NAME_EXISTS);
    const uint32_t protection = static_cast<uint32_t>(args[4]) | static_cast<uint32_t>(args[5]);
    EmuSection* section = nullptr;
    const NTSTATUS status = EmuSectionCreate(process, args[6], protection, maximumSize,
                                             name[0] ? name : nullptr, &section, &handle);
    if (status != STATUS_SUCCESS && status != STATUS_OBJECT_NAME_EXISTS)
        return NtResult(context, status);
    return Answer(context, args[0], handle, status);
}

ApiStatus ApiNtOpenSection(CpuContext* context, const uint64_t* args) {
    // SectionHandle, DesiredAccess, ObjectAttributes.
    if (!HandleOutWritable(context, args[0]))
        return NtResult(context, STATUS_ACCESS_VIOLATION);
    EmuProcess* process = ApiCallerProcess(context);
    char name[kNameLimit + 1] = {};
    bool tooLong = false;
    if (NTSTATUS status = ApiReadObjectName(context, args[2], name, kNameLimit, &tooLong))
        return NtResult(context, status);
    uint64_t handle = 0;
    if (name[0] && OpenSpecial(process, name, &handle))
        return Answer(context, args[0], handle, STATUS_SUCCESS);
    const NTSTATUS status =
        EmuSectionOpen(process, static_cast<uint32_t>(args[1]), name[0] ? name : nullptr, &handle);
    if (status)
        return NtResult(context, status);
    return Answer(context, args[0], handle, STATUS_SUCCESS);
}
