// The native file handlers: NtCreateFile, NtOpenFile, NtReadFile and
// NtWriteFile over the emulated file system, and the DOS-to-NT path
// conversion of RtlDosPathNameToNtPathName_U. The status is the result;
// faults of the request come back as STATUS_ACCESS_VIOLATION.
#include <cstring>

#include "api/files.h"
#include "api/files/guest.h"
#include "machine/files.h"
#include "machine/heap.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"

using namespace apifiles;

namespace {

constexpr uint32_t kNativePathLimit = 260;  // characters
constexpr char kGlobalRoot[] = "\\\\?\\GlobalRoot";
constexpr uint32_t kGlobalRootLength = sizeof kGlobalRoot - 1;
// Create dispositions FILE_SUPERSEDE to FILE_OVERWRITE_IF in the Win32 numbering.
constexpr uint32_t kDispositions[] = {kFileCreateAlways, kFileOpenExisting,     kFileCreateNew,
                                      kFileOpenAlways,   kFileTruncateExisting, kFileCreateAlways};

void SetResult(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
}

// Steps shared by the create and the open: the handle variable probed, the
// object name captured, narrowed and given the global-root prefix.
NTSTATUS PreparePath(CpuContext* context, uint64_t handleAddress, uint64_t attributesAddress,
                     char (&path)[kNativePathLimit + 1]) {
    if (context->stackWidth && EmuVmProbeRange(ApiCallerProcess(context), handleAddress,
                                               context->stackWidth, kVmPageWrite))
        return STATUS_ACCESS_VIOLATION;
    // Only ObjectName counts, and it is captured even when null.
    ApiObjectAttributes attributes{};
    if (NTSTATUS status = ApiReadObjectAttributes(context, attributesAddress, &attributes))
        return status;
    bool tooLong = false;
    if (NTSTATUS status =
            ApiReadNarrowName(context, attributes.objectName, path, kNativePathLimit, &tooLong))
        return status;
    if (tooLong)
        return STATUS_BUFFER_OVERFLOW;
    const size_t length = std::strlen(path);
    if (length + kGlobalRootLength <= kNativePathLimit) {
        std::memmove(path + kGlobalRootLength, path, length + 1);
        std::memcpy(path, kGlobalRoot, kGlobalRootLength);
    }
    return STATUS_SUCCESS;
}

void WriteOpened(CpuContext* context, uint64_t handleAddress, uint64_t ioStatus, uint64_t handle,
                 uint32_t information) {
    if (context->stackWidth)
        WriteValue(context, handleAddress, context->stackWidth, handle);
    ApiWriteIoStatus(context, ioStatus, STATUS_SUCCESS, information);
}

// NtReadFile and NtWriteFile: FileHandle, Event, ApcRoutine, ApcContext,
// IoStatusBlock, Buffer, Length, ByteOffset, Key.
ApiStatus NativeTransfer(CpuContext* context, const uint64_t* args, Transfer transfer) {
    const uint64_t ioStatus = args[4];
    uint64_t position = ~0ull;  // the file object's own
    uint32_t count = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (args[7] && ReadValue(context, args[7], 8, &position))
        status = STATUS_ACCESS_VIOLATION;
    else
        status =
            transfer(context, args[0], position, args[5], static_cast<uint32_t>(args[6]), &count);
    // The block, the event and the APC report the outcome, failure or not.
    ApiWriteIoStatus(context, ioStatus, static_cast<uint32_t>(status), count);
    if (args[1])
        EmuEventObjectSet(ApiCallerProcess(context), args[1], 1);
    // The APC waits for the thread's next alertable wait.
    EmuThread* thread = ApiCallerThread(context);
    if (args[2] && thread && thread->state < kEmuThreadEnding)
        EmuAppendThreadApc(thread, args[2], args[3], ioStatus, 0);
    SetResult(context, status);
    return 0;
}

}  // namespace

NTSTATUS ApiReadObjectAttributes(CpuContext* context, uint64_t address,
                                 ApiObjectAttributes* attributes) {
    // Length, RootDirectory, ObjectName, Attributes and the two descriptors.
    const uint32_t width = ApiPointerWidth(context);
    uint8_t record[6 * 8];
    *attributes = ApiObjectAttributes{};
    if (context->read(context, address, 6 * width, record))
        return STATUS_ACCESS_VIOLATION;
    std::memcpy(&attributes->rootDirectory, record + width, width);
    std::memcpy(&attributes->objectName, record + 2 * width, width);
    return STATUS_SUCCESS;
}

NTSTATUS ApiReadNarrowName(CpuContext* context, uint64_t address, char* name, uint32_t limit,
                           bool* tooLong) {
    name[0] = 0;
    *tooLong = false;
    CapturedUnicodeString captured{};
    if (NTSTATUS status = EmuCaptureUnicodeString(context, address, &captured))
        return status;
    const uint32_t units = captured.length / 2;
    if (units > limit) {
        *tooLong = true;
    } else {
        // The low byte of each unit, as every 8-bit name of the machine.
        for (uint32_t i = 0; i < units; ++i)
            name[i] = static_cast<char>(captured.buffer[i]);
        name[units] = 0;
    }
    EmuFreeCapturedString(&captured);
    return STATUS_SUCCESS;
}

NTSTATUS ApiReadObjectName(CpuContext* context, uint64_t attributes, char* name, uint32_t limit,
                           bool* tooLong) {
    name[0] = 0;
    *tooLong = false;
    ApiObjectAttributes record{};
    if (NTSTATUS status = ApiReadObjectAttributes(context, attributes, &record))
        return status;
    if (!record.objectName)
        return STATUS_SUCCESS;
    return ApiReadNarrowName(context, record.objectName, name, limit, tooLong);
}

void ApiWriteIoStatus(CpuContext* context, uint64_t address, uint32_t status,
                      uint32_t information) {
    if (ApiCallerProcess(context)->flags & kEmuProcess64Bit) {
        uint64_t block[2] = {static_cast<uint64_t>(static_cast<int32_t>(status)), information};
        context->write(context, address, sizeof block, block);
    } else {
        uint32_t block[2] = {status, information};
        context->write(context, address, sizeof block, block);
    }
}

// FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize,
// FileAttributes, ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength.
ApiStatus ApiNtCreateFile(CpuContext* context, const uint64_t* args) {
    char path[kNativePathLimit + 1];
    NTSTATUS status = PreparePath(context, args[0], args[2], path);
    const auto disposition = static_cast<uint32_t>(args[7]);
    if (status == STATUS_SUCCESS && disposition >= std::size(kDispositions))
        status = STATUS_INVALID_PARAMETER;
    if (status == STATUS_SUCCESS) {
        uint64_t handle = 0;
        uint64_t information = 0;
        status = EmuFileOpen(ApiCallerProcess(context), path, static_cast<uint32_t>(args[1]),
                             static_cast<uint32_t>(args[6]), kDispositions[disposition],
                             static_cast<uint32_t>(args[5]), &handle, &information, 0);
        if (status == STATUS_SUCCESS)
            WriteOpened(context, args[0], args[3], handle, static_cast<uint32_t>(information));
    }
    SetResult(context, status);
    return 0;
}

// FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, ShareAccess, OpenOptions.
ApiStatus ApiNtOpenFile(CpuContext* context, const uint64_t* args) {
    char path[kNativePathLimit + 1];
    NTSTATUS status = PreparePath(context, args[0], args[2], path);
    if (status == STATUS_SUCCESS) {
        uint64_t handle = 0;
        status =
            EmuFileOpen(ApiCallerProcess(context), path, static_cast<uint32_t>(args[1]),
                        static_cast<uint32_t>(args[4]), kFileOpenExisting, 0, &handle, nullptr, 0);
        if (status == STATUS_SUCCESS)
            WriteOpened(context, args[0], args[3], handle, kFileOpened);
    }
    SetResult(context, status);
    return 0;
}

ApiStatus ApiNtReadFile(CpuContext* context, const uint64_t* args) {
    return NativeTransfer(context, args, Read);
}

ApiStatus ApiNtWriteFile(CpuContext* context, const uint64_t* args) {
    return NativeTransfer(context, args, Write);
}

// DosFileName, NtFileName out; FilePart and RelativeName are never written.
ApiStatus ApiRtlDosPathNameToNtPathName(CpuContext* context, const uint64_t* args) {
    constexpr uint32_t kTextBytes = 520;
    constexpr char16_t kPrefix[] = u"\\??\\";
    constexpr uint32_t kPrefixUnits = 4;
    char16_t text[kPrefixUnits + kTextBytes / 2];
    char16_t* dos = text + kPrefixUnits;
    uint32_t bytes = 0;
    if (CpuStatus fault =
            EmuReadGuestString(context, kGuestString16, args[0], kTextBytes, dos, &bytes))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = 0;
    char16_t* result = dos;
    uint32_t capacity = 522;
    if (bytes > 12 && dos[0] == u'\\' && dos[1] == u'\\' && dos[2] == u'?' && dos[3] == u'\\' &&
        dos[5] == u':') {
        dos[1] = u'?';  // \\?\X: becomes \??\X:
    } else if (bytes > 4 && dos[1] == u':') {
        result = text;
        std::memcpy(text, kPrefix, kPrefixUnits * 2);
        bytes += kPrefixUnits * 2;
        capacity = 538;
    } else {
        return 0;
    }
    EmuProcess* process = ApiCallerProcess(context);
    const uint64_t buffer = EmuHeapAlloc(process, process->defaultHeap, capacity, 0);
    if (!buffer)
        return 0;
    if (CpuStatus fault = context->write(context, buffer, bytes + 2, result))
        return ApiFault(context, fault);
    uint8_t record[16] = {};
    const uint16_t counts[2] = {static_cast<uint16_t>(bytes), static_cast<uint16_t>(capacity)};
    std::memcpy(record, counts, 4);
    std::memcpy(record + (ApiLongMode(context) ? 8 : 4), &buffer, ApiLongMode(context) ? 8 : 4);
    if (CpuStatus fault = context->write(context, args[1], ApiLongMode(context) ? 16 : 8, record))
        return ApiFault(context, fault);
    context->gpr[kCpuRax] = 1;
    return 0;
}
