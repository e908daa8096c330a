// The kernel32 folder, directory, path and search handlers.
#include <cstring>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "api/text.h"
#include "machine/objects.h"
#include "machine/vfs.h"

using namespace apifiles;

namespace {

constexpr uint64_t kInvalidHandle = ~0ull;
constexpr ApiStatus kHostResourcesExhausted = 53;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInvalidName = 123;
// Set at process creation and never changed.
constexpr std::string_view kTempFolder = "C:\\WINDOWS\\Temp\\";
constexpr std::string_view kSystemFolder = "C:\\WINDOWS\\system32";
constexpr std::string_view kWindowsFolder = "C:\\WINDOWS";
// GetLongPathName's own bound: bytes read, whatever the form.
constexpr uint32_t kLongPathReadLimit = 520;

// WIN32_FIND_DATAA/W: the name at 44, the short name at 304 or 564; the
// sizes leave out the trailing alignment bytes.
constexpr uint32_t kFindNameOffset = 44;
constexpr uint32_t kFindDataSizeA = 318;
constexpr uint32_t kFindDataSizeW = 592;

GuestStringMode ReadingMode(bool wide) {
    return wide ? kGuestString16To8 : kGuestString8;
}

// A write through a null pointer, as the guest's own code would fault.
CpuStatus NullWriteFault(CpuContext* context) {
    context->cr[2] = 0;
    context->errorCode = kEmuFaultWriteAbsent;
    return ApiFault(context, kCpuStatusPageFault);
}

void Put32(uint8_t* at, uint64_t value) {
    const auto low = static_cast<uint32_t>(value);
    std::memcpy(at, &low, 4);
}

// One write of the whole record, so a fault leaves the rest as it was.
CpuStatus ApiWriteFindData(CpuContext* context, const VfsNodeInfo& entry, uint64_t address,
                           bool wide) {
    uint8_t record[kFindDataSizeW] = {};
    Put32(record, entry.attributes);
    std::memcpy(record + 4, &entry.creationTime, 8);
    std::memcpy(record + 12, &entry.lastAccessTime, 8);
    std::memcpy(record + 20, &entry.lastWriteTime, 8);
    Put32(record + 28, entry.size >> 32);
    Put32(record + 32, entry.size);
    const std::string name = ApiGuestText(std::string_view(entry.name, entry.nameLength), wide);
    std::memcpy(record + kFindNameOffset, name.data(),
                name.size() < (wide ? 2 : 1) * kVfsNameLimit ? name.size()
                                                             : (wide ? 2 : 1) * kVfsNameLimit);
    return context->write(context, address, wide ? kFindDataSizeW : kFindDataSizeA, record);
}

// nBufferLength or uSize against a text and its terminator: the size asked
// for when it does not fit, else the text written and its length.
ApiStatus AnswerText(CpuContext* context, uint64_t address, uint32_t size, std::string_view text,
                     bool wide) {
    const auto length = static_cast<uint32_t>(ApiGuestLength(text));
    context->gpr[kCpuRax] = length + 1;
    if (size < length + 1)
        return 0;
    if (CpuStatus status = WriteText(context, address, text, wide))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = length;
    return 0;
}

// RAX = 1, or 0 with the last error; exhausted host resources stop the run.
ApiStatus Answer(CpuContext* context, NTSTATUS status) {
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        return kHostResourcesExhausted;
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status != STATUS_SUCCESS)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

ApiStatus CreateDirectory(CpuContext* context, uint64_t address, bool wide) {
    context->gpr[kCpuRax] = 0;
    if (!address) {
        ApiStoreLastError(context, kErrorPathNotFound);
        return 0;
    }
    ApiPathName path;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, ReadingMode(wide), address, path, &fits, 0);
        status || !fits)
        return status;
    return Answer(context, EmuVfsCreateDirectory(ApiCallerProcess(context), path));
}

ApiStatus RemoveDirectory(CpuContext* context, uint64_t address, bool wide) {
    context->gpr[kCpuRax] = 0;
    if (!address) {
        ApiStoreLastError(context, kErrorPathNotFound);
        return 0;
    }
    ApiPathName path;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, ReadingMode(wide), address, path, &fits, 0);
        status || !fits)
        return status;
    const NTSTATUS status = EmuVfsRemoveDirectory(ApiCallerProcess(context), path);
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status != STATUS_SUCCESS)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

// lpFileName, lpFindFileData.
ApiStatus FindFirstFile(CpuContext* context, uint64_t pattern, uint64_t findData, bool wide) {
    context->gpr[kCpuRax] = kInvalidHandle;
    if (!pattern) {
        ApiStoreLastError(context, kErrorPathNotFound);
        return 0;
    }
    if (!findData)
        return NullWriteFault(context);
    ApiPathName name;
    bool fits;
    if (CpuStatus status =
            ApiReadPathName(context, ReadingMode(wide), pattern, name, &fits, kInvalidHandle);
        status || !fits)
        return status;
    VfsNodeInfo entry{};
    uint64_t handle;
    if (NTSTATUS status = EmuFileFindFirst(ApiCallerProcess(context), name, &entry, &handle)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    if (CpuStatus status = ApiWriteFindData(context, entry, findData, wide))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = handle;
    return 0;
}

// lpFileName, fInfoLevelId, lpFindFileData, fSearchOp, lpSearchFilter,
// dwAdditionalFlags: only the standard level and a plain name match.
ApiStatus FindFirstFileEx(CpuContext* context, const uint64_t* args, bool wide) {
    if (static_cast<uint32_t>(args[1]) || static_cast<uint32_t>(args[3]) || args[4] ||
        static_cast<uint32_t>(args[5])) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        context->gpr[kCpuRax] = kInvalidHandle;
        return 0;
    }
    return FindFirstFile(context, args[0], args[2], wide);
}

// hFindFile, lpFindFileData. Search handles grant no access: the type alone
// decides.
ApiStatus FindNextFile(CpuContext* context, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = 0;
    EmuObject* object;
    if (NTSTATUS status =
            EmuHandleResolve(ApiCallerProcess(context), ApiSignExtended(context, args[0]),
                             kEmuTypeFileSearch, 0, &object)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    VfsNodeInfo entry{};
    if (!EmuVfsNextListing(reinterpret_cast<EmuFileSearch*>(object)->listing, &entry)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_NO_MORE_FILES));
        return 0;
    }
    if (CpuStatus status = ApiWriteFindData(context, entry, args[1], wide))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

// An empty current directory is the root of C:, as the file system takes it.
// Kept with its backslash; answered without it except at a root ("C:\\").
std::string_view CurrentDirectory(const EmuProcess* process) {
    std::string_view folder =
        process->currentDirectory[0] ? std::string_view(process->currentDirectory) : "C:\\";
    if (folder.size() > 3 && folder.back() == '\\')
        folder.remove_suffix(1);
    return folder;
}

ApiStatus SetCurrentDirectory(CpuContext* context, uint64_t address, bool wide) {
    context->gpr[kCpuRax] = 0;
    if (!address) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    ApiPathName path;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, ReadingMode(wide), address, path, &fits, 0);
        status || !fits)
        return status;
    if (!path[0]) {
        ApiStoreLastError(context, kErrorInvalidName);
        return 0;
    }
    return Answer(context, EmuVfsSetCurrentDirectory(ApiCallerProcess(context), path));
}

// A found or built path into lpBuffer when it fits, and lpFilePart pointing
// into it; else the size it needs.
ApiStatus AnswerPath(CpuContext* context, std::string_view path, uint32_t filePart, uint32_t size,
                     uint64_t buffer, uint64_t filePartOut, bool wide) {
    const auto length = static_cast<uint32_t>(ApiGuestLength(path));
    context->gpr[kCpuRax] = length + 1;
    if (size <= length)
        return 0;
    if (CpuStatus status = WriteText(context, buffer, path, wide))
        return ApiFault(context, status);
    if (filePartOut) {
        const uint64_t part =
            buffer + (wide ? 2ull : 1ull) * ApiGuestLength(path.substr(0, filePart));
        if (CpuStatus status = ApiWritePointer(context, filePartOut, part))
            return ApiFault(context, status);
    }
    context->gpr[kCpuRax] = length;
    return 0;
}

// lpFileName, nBufferLength, lpBuffer, lpFilePart. The file need not exist.
ApiStatus GetFullPathName(CpuContext* context, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = 0;
    if (!args[0])
        return 0;
    ApiPathName name;
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, ReadingMode(wide), args[0], name, &fits, 0);
        status || !fits)
        return status;
    char full[kVfsPathCapacity];
    if (NTSTATUS status =
            EmuVfsNormalizePath(ApiCallerProcess(context), name, 0, full, sizeof full)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    const char* slash = std::strrchr(full, '\\');
    const auto filePart = static_cast<uint32_t>(slash ? slash - full + 1 : 0);
    return AnswerPath(context, full, filePart, static_cast<uint32_t>(args[1]), args[2], args[3],
                      wide);
}

// lpPath, lpFileName, lpExtension, nBufferLength, lpBuffer, lpFilePart. The
// name and its extension are one name: neither is cut.
ApiStatus SearchPath(CpuContext* context, const uint64_t* args, bool wide) {
    context->gpr[kCpuRax] = 0;
    const GuestStringMode mode = ReadingMode(wide);
    char directories[kVfsPathCapacity] = {};
    uint32_t stored;
    if (args[0]) {
        if (CpuStatus status =
                ApiReadStoredText(context, mode, args[0], sizeof directories, directories, &stored))
            return ApiFault(context, status);
    }
    if (!args[1]) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    ApiPathName name;
    ApiPathName extension = {};
    bool fits;
    if (CpuStatus status = ApiReadPathName(context, mode, args[1], name, &fits, 0); status || !fits)
        return status;
    if (args[2]) {
        if (CpuStatus status = ApiReadPathName(context, mode, args[2], extension, &fits, 0);
            status || !fits)
            return status;
    }
    char found[kVfsPathCapacity];
    uint32_t length = 0;
    uint32_t filePart = 0;
    if (NTSTATUS status = EmuVfsSearchPath(
            ApiCallerProcess(context), args[0] ? directories : nullptr, name,
            args[2] ? extension : nullptr, found, sizeof found, &length, &filePart)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    return AnswerPath(context, std::string_view(found, length), filePart,
                      static_cast<uint32_t>(args[3]), args[4], args[5], wide);
}

// nBufferLength, lpBuffer. A write fault is the call's failure, not the
// guest's.
ApiStatus GetTempPath(CpuContext* context, const uint64_t* args, bool wide) {
    const auto size = static_cast<uint32_t>(args[0]);
    const auto length = static_cast<uint32_t>(kTempFolder.size());
    context->gpr[kCpuRax] = length + 1;
    if (size < length + 1)
        return 0;
    if (WriteText(context, args[1], kTempFolder, wide)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_ACCESS_VIOLATION));
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    context->gpr[kCpuRax] = length;
    return 0;
}

// lpszShortPath, lpszLongPath, cchBuffer: the text comes back as given, the
// wide form's units untouched.
ApiStatus GetLongPathName(CpuContext* context, const uint64_t* args, bool wide) {
    uint8_t text[kLongPathReadLimit + 2] = {};
    uint32_t stored = 0;
    if (CpuStatus status = EmuReadGuestString(context, wide ? kGuestString16 : kGuestString8,
                                              args[0], kLongPathReadLimit, text, &stored))
        return ApiFault(context, status);
    const uint32_t unit = wide ? 2 : 1;
    const uint32_t length = stored / unit;
    context->gpr[kCpuRax] = length + 1;
    if (static_cast<uint32_t>(args[2]) < length + 1)
        return 0;
    if (CpuStatus status = context->write(context, args[1], unit * (length + 1), text))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = length;
    return 0;
}

}  // namespace

ApiStatus ApiCreateDirectoryA(CpuContext* context, const uint64_t* args) {
    return CreateDirectory(context, args[0], false);
}

ApiStatus ApiCreateDirectoryW(CpuContext* context, const uint64_t* args) {
    return CreateDirectory(context, args[0], true);
}

// The template directory and the security attributes are not used.
ApiStatus ApiCreateDirectoryExA(CpuContext* context, const uint64_t* args) {
    return CreateDirectory(context, args[1], false);
}

ApiStatus ApiCreateDirectoryExW(CpuContext* context, const uint64_t* args) {
    return CreateDirectory(context, args[1], true);
}

ApiStatus ApiRemoveDirectoryA(CpuContext* context, const uint64_t* args) {
    return RemoveDirectory(context, args[0], false);
}

ApiStatus ApiRemoveDirectoryW(CpuContext* context, const uint64_t* args) {
    return RemoveDirectory(context, args[0], true);
}

ApiStatus ApiFindFirstFileA(CpuContext* context, const uint64_t* args) {
    return FindFirstFile(context, args[0], args[1], false);
}

ApiStatus ApiFindFirstFileW(CpuContext* context, const uint64_t* args) {
    return FindFirstFile(context, args[0], args[1], true);
}

ApiStatus ApiFindFirstFileExA(CpuContext* context, const uint64_t* args) {
    return FindFirstFileEx(context, args, false);
}

ApiStatus ApiFindFirstFileExW(CpuContext* context, const uint64_t* args) {
    return FindFirstFileEx(context, args, true);
}

ApiStatus ApiFindNextFileA(CpuContext* context, const uint64_t* args) {
    return FindNextFile(context, args, false);
}

ApiStatus ApiFindNextFileW(CpuContext* context, const uint64_t* args) {
    return FindNextFile(context, args, true);
}

// Closes whatever the handle names, as CloseHandle's core does.
ApiStatus ApiFindClose(CpuContext* context, const uint64_t* args) {
    const NTSTATUS status =
        EmuHandleClose(ApiCallerProcess(context), ApiSignExtended(context, args[0]));
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status != STATUS_SUCCESS)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

ApiStatus ApiGetCurrentDirectoryA(CpuContext* context, const uint64_t* args) {
    return AnswerText(context, args[1], static_cast<uint32_t>(args[0]),
                      CurrentDirectory(ApiCallerProcess(context)), false);
}

ApiStatus ApiGetCurrentDirectoryW(CpuContext* context, const uint64_t* args) {
    return AnswerText(context, args[1], static_cast<uint32_t>(args[0]),
                      CurrentDirectory(ApiCallerProcess(context)), true);
}

ApiStatus ApiSetCurrentDirectoryA(CpuContext* context, const uint64_t* args) {
    return SetCurrentDirectory(context, args[0], false);
}

ApiStatus ApiSetCurrentDirectoryW(CpuContext* context, const uint64_t* args) {
    return SetCurrentDirectory(context, args[0], true);
}

ApiStatus ApiGetFullPathNameA(CpuContext* context, const uint64_t* args) {
    return GetFullPathName(context, args, false);
}

ApiStatus ApiGetFullPathNameW(CpuContext* context, const uint64_t* args) {
    return GetFullPathName(context, args, true);
}

ApiStatus ApiSearchPathA(CpuContext* context, const uint64_t* args) {
    return SearchPath(context, args, false);
}

ApiStatus ApiSearchPathW(CpuContext* context, const uint64_t* args) {
    return SearchPath(context, args, true);
}

ApiStatus ApiGetTempPathA(CpuContext* context, const uint64_t* args) {
    return GetTempPath(context, args, false);
}

ApiStatus ApiGetTempPathW(CpuContext* context, const uint64_t* args) {
    return GetTempPath(context, args, true);
}

// A 32-bit process on the 64-bit machine is told system32 too; its opens
// there are redirected.
ApiStatus ApiGetSystemDirectoryA(CpuContext* context, const uint64_t* args) {
    return AnswerText(context, args[0], static_cast<uint32_t>(args[1]), kSystemFolder, false);
}

ApiStatus ApiGetSystemDirectoryW(CpuContext* context, const uint64_t* args) {
    return AnswerText(context, args[0], static_cast<uint32_t>(args[1]), kSystemFolder, true);
}

ApiStatus ApiGetWindowsDirectoryA(CpuContext* context, const uint64_t* args) {
    return AnswerText(context, args[0], static_cast<uint32_t>(args[1]), kWindowsFolder, false);
}

ApiStatus ApiGetWindowsDirectoryW(CpuContext* context, const uint64_t* args) {
    return AnswerText(context, args[0], static_cast<uint32_t>(args[1]), kWindowsFolder, true);
}

// Also GetShortPathNameA and GetShortPathNameW: there are no short names.
ApiStatus ApiGetLongPathNameA(CpuContext* context, const uint64_t* args) {
    return GetLongPathName(context, args, false);
}

ApiStatus ApiGetLongPathNameW(CpuContext* context, const uint64_t* args) {
    return GetLongPathName(context, args, true);
}
