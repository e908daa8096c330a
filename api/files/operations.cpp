// The kernel32 operations on a file named by its path: attributes, copy,
// move, delete and temporary names. Copies, moves and deletes feed the
// behaviour trace, each form under the A form's code.
#include <cstring>

#include "api/api_ids.h"
#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "api/text.h"
#include "machine/files.h"
#include "machine/objects.h"
#include "machine/vfs.h"
#include "native/format.h"
#include "nt/nt.h"

using namespace apifiles;

namespace {

constexpr uint64_t kInvalidAttributes = 0xFFFFFFFF;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kMoveDelayUntilReboot = 0x4;
constexpr ApiStatus kStopRequested = 53;     // host resources exhausted
constexpr uint32_t kAttributeDataSize = 36;  // WIN32_FILE_ATTRIBUTE_DATA, both layouts
// GetTempFileName's path may be longer than a path; the name made from it
// must still fit one.
constexpr uint32_t kTempPathCapacity = 507;

// A null path is ERROR_PATH_NOT_FOUND; a name that does not fit whole is
// refused by the reader. False when the caller's answer is already set.
bool ReadName(CpuContext* context, GuestStringMode mode, uint64_t address, ApiPathName& name,
              uint64_t failure, ApiStatus* result) {
    *result = 0;
    if (!address) {
        ApiStoreLastError(context, kErrorPathNotFound);
        context->gpr[kCpuRax] = failure;
        return false;
    }
    bool fits;
    *result = ApiReadPathName(context, mode, address, name, &fits, failure);
    return !*result && fits;
}

// RAX = 1, or 0 with the last error from the status.
void Answer(CpuContext* context, NTSTATUS status) {
    if (status)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    context->gpr[kCpuRax] = status ? 0 : 1;
}

// Windows never answers 0: a file with no attributes has FILE_ATTRIBUTE_NORMAL.
uint32_t Answered(uint32_t attributes) {
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

void TraceNames(CpuContext* context, uint16_t code, const char* first, const char* second) {
    if (!Tracing(context))
        return;
    EmuTraceWord(context, code);
    EmuTraceHashString(context, first);
    if (second)
        EmuTraceHashString(context, second);
}

ApiStatus GetFileAttributes(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    ApiPathName name;
    ApiStatus result;
    if (!ReadName(context, mode, args[0], name, kInvalidAttributes, &result))
        return result;
    uint32_t attributes = 0;
    if (NTSTATUS status = EmuVfsGetAttributes(ApiCallerProcess(context), name, &attributes)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = kInvalidAttributes;
        return 0;
    }
    context->gpr[kCpuRax] = Answered(attributes);
    return 0;
}

// lpFileName, fInfoLevelId, lpFileInformation.
ApiStatus GetFileAttributesEx(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    if (static_cast<uint32_t>(args[1]) != 0) {
        ApiStoreLastError(context, kErrorInvalidParameter);
        return 0;
    }
    if (!args[2]) {
        ApiStoreLastError(context, kErrorPathNotFound);
        return 0;
    }
    ApiPathName name;
    ApiStatus result;
    if (!ReadName(context, mode, args[0], name, 0, &result))
        return result;
    VfsNodeInfo info{};
    if (NTSTATUS status = EmuVfsQueryNode(ApiCallerProcess(context), name, &info)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    uint8_t data[kAttributeDataSize];
    const uint32_t sizeHigh = static_cast<uint32_t>(info.size >> 32);
    const uint32_t sizeLow = static_cast<uint32_t>(info.size);
    const uint32_t attributes = Answered(info.attributes);
    std::memcpy(data, &attributes, 4);
    std::memcpy(data + 4, &info.creationTime, 8);
    std::memcpy(data + 12, &info.lastAccessTime, 8);
    std::memcpy(data + 20, &info.lastWriteTime, 8);
    std::memcpy(data + 28, &sizeHigh, 4);
    std::memcpy(data + 32, &sizeLow, 4);
    if (CpuStatus status = context->write(context, args[2], sizeof data, data))
        return ApiFault(context, status);
    context->gpr[kCpuRax] = 1;
    return 0;
}

// lpFileName, dwFileAttributes.
ApiStatus SetFileAttributes(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    ApiPathName name;
    ApiStatus result;
    if (!ReadName(context, mode, args[0], name, 0, &result))
        return result;
    Answer(context,
           EmuVfsSetAttributes(ApiCallerProcess(context), name, static_cast<uint32_t>(args[1])));
    return 0;
}

ApiStatus CopyFile(CpuContext* context, const uint64_t* args, GuestStringMode mode,
                   bool failIfExists) {
    context->gpr[kCpuRax] = 0;
    if (!args[0] || !args[1]) {
        ApiStoreLastError(context, kErrorPathNotFound);
        return 0;
    }
    ApiPathName source;
    ApiPathName target;
    ApiStatus result;
    if (!ReadName(context, mode, args[0], source, 0, &result) ||
        !ReadName(context, mode, args[1], target, 0, &result))
        return result;
    TraceNames(context, kApiTraceKernel32_CopyFileA, source, target);
    const NTSTATUS status = EmuFileCopy(ApiCallerProcess(context), source, target,
                                        failIfExists ? kFileCopyFailIfExists : 0);
    // As CreateFile with CREATE_NEW, a target that is there already is
    // ERROR_FILE_EXISTS; RAX stays 0.
    if (failIfExists && status == STATUS_OBJECT_NAME_COLLISION)
        ApiStoreLastError(context, kErrorFileExists);
    else
        Answer(context, status);
    return status == STATUS_INSUFFICIENT_RESOURCES ? kStopRequested : 0;
}

// A scheduled move or delete succeeds at once and changes no file.
ApiStatus MoveFile(CpuContext* context, const uint64_t* args, GuestStringMode mode,
                   uint32_t flags) {
    ApiPathName source;
    ApiPathName target = "";
    ApiStatus result;
    if (!ReadName(context, mode, args[0], source, 0, &result) ||
        (args[1] && !ReadName(context, mode, args[1], target, 0, &result)))
        return result;
    TraceNames(context, kApiTraceKernel32_MoveFileA, source, target);
    if (flags & kMoveDelayUntilReboot) {
        context->gpr[kCpuRax] = 1;
        return 0;
    }
    Answer(context,
           EmuFileMove(ApiCallerProcess(context), source, target, flags & kFileMoveReplace));
    return 0;
}

ApiStatus DeleteFile(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    ApiPathName name;
    ApiStatus result;
    if (!ReadName(context, mode, args[0], name, 0, &result))
        return result;
    TraceNames(context, kApiTraceKernel32_DeleteFileA, name, nullptr);
    Answer(context, EmuFileDelete(ApiCallerProcess(context), name));
    return 0;
}

// The name of one number appended at `length`; false when the name and its
// terminator would not fit in a path.
bool NameTemp(char* name, uint32_t length, uint32_t number) {
    char tail[16];
    const auto tailLength =
        static_cast<uint32_t>(CrtFormatNarrow(tail, sizeof tail, "%X.tmp", number & 0xFFFF));
    if (length + tailLength + 1 > kVfsPathCapacity)
        return false;
    std::memcpy(name + length, tail, tailLength + 1);
    return true;
}

// lpPathName, lpPrefixString, uUnique, lpTempFileName.
ApiStatus GetTempFileName(CpuContext* context, const uint64_t* args, GuestStringMode mode) {
    context->gpr[kCpuRax] = 0;
    auto fail = [context](NTSTATUS status) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return ApiStatus{0};
    };
    char name[kTempPathCapacity + 16] = {};
    if (ApiReadStoredText(context, mode, args[0], kTempPathCapacity, name, nullptr))
        return fail(STATUS_ACCESS_VIOLATION);
    uint32_t length = static_cast<uint32_t>(std::strlen(name));
    if (!length)
        return fail(STATUS_ACCESS_VIOLATION);
    if (name[length - 1] != '\\')
        name[length++] = '\\';
    if (args[1]) {
        if (ApiReadStoredText(context, mode, args[1], 4, name + length, nullptr))
            return fail(STATUS_ACCESS_VIOLATION);
        length += static_cast<uint32_t>(std::strlen(name + length));
    }
    const auto unique = static_cast<uint32_t>(args[2]);
    uint32_t number = unique;
    if (unique) {
        if (!NameTemp(name, length, unique)) {
            ApiStoreLastError(context, kErrorFilenameExcedRange);
            return 0;
        }
    } else {
        // 0 is the API's failure value, so the search never hands it out.
        EmuProcess* process = ApiCallerProcess(context);
        const uint32_t start = ApiCallerMachine(context)->totalTicks & 0xFFFF;
        number = start ? start : 1;
        for (;;) {
            if (!NameTemp(name, length, number)) {
                ApiStoreLastError(context, kErrorFilenameExcedRange);
                return 0;
            }
            uint64_t handle = 0;
            const NTSTATUS status =
                EmuFileOpen(process, name, GENERIC_READ, 0, kFileCreateNew, 0, &handle, nullptr, 0);
            if (status == STATUS_SUCCESS) {
                EmuHandleClose(process, handle);
                break;
            }
            if (status != STATUS_OBJECT_NAME_COLLISION) {
                fail(status);
                return status == STATUS_INSUFFICIENT_RESOURCES ? kStopRequested : 0;
            }
            number = number == 0xFFFF ? 1 : number + 1;
            if (number == (start ? start : 1))
                return fail(STATUS_UNSUCCESSFUL);
        }
    }
    if (WriteText(context, args[3], name, mode != kGuestString8))
        return fail(STATUS_ACCESS_VIOLATION);
    context->gpr[kCpuRax] = number;
    return 0;
}

}  // namespace

ApiStatus ApiGetFileAttributesA(CpuContext* context, const uint64_t* args) {
    return GetFileAttributes(context, args, kGuestString8);
}

ApiStatus ApiGetFileAttributesW(CpuContext* context, const uint64_t* args) {
    return GetFileAttributes(context, args, kGuestString16To8);
}

ApiStatus ApiGetFileAttributesExA(CpuContext* context, const uint64_t* args) {
    return GetFileAttributesEx(context, args, kGuestString8);
}

ApiStatus ApiGetFileAttributesExW(CpuContext* context, const uint64_t* args) {
    return GetFileAttributesEx(context, args, kGuestString16To8);
}

ApiStatus ApiSetFileAttributesA(CpuContext* context, const uint64_t* args) {
    return SetFileAttributes(context, args, kGuestString8);
}

ApiStatus ApiSetFileAttributesW(CpuContext* context, const uint64_t* args) {
    return SetFileAttributes(context, args, kGuestString16To8);
}

// lpExistingFileName, lpNewFileName, bFailIfExists.
ApiStatus ApiCopyFileA(CpuContext* context, const uint64_t* args) {
    return CopyFile(context, args, kGuestString8, static_cast<uint32_t>(args[2]) != 0);
}

ApiStatus ApiCopyFileW(CpuContext* context, const uint64_t* args) {
    return CopyFile(context, args, kGuestString16To8, static_cast<uint32_t>(args[2]) != 0);
}

// lpExistingFileName, lpNewFileName, lpProgressRoutine, lpData, pbCancel, dwCopyFlags.
ApiStatus ApiCopyFileExA(CpuContext* context, const uint64_t* args) {
    return CopyFile(context, args, kGuestString8, args[5] & kFileCopyFailIfExists);
}

ApiStatus ApiCopyFileExW(CpuContext* context, const uint64_t* args) {
    return CopyFile(context, args, kGuestString16To8, args[5] & kFileCopyFailIfExists);
}

ApiStatus ApiMoveFileA(CpuContext* context, const uint64_t* args) {
    return MoveFile(context, args, kGuestString8, 0);
}

ApiStatus ApiMoveFileW(CpuContext* context, const uint64_t* args) {
    return MoveFile(context, args, kGuestString16To8, 0);
}

ApiStatus ApiMoveFileExA(CpuContext* context, const uint64_t* args) {
    return MoveFile(context, args, kGuestString8, static_cast<uint32_t>(args[2]));
}

ApiStatus ApiMoveFileExW(CpuContext* context, const uint64_t* args) {
    return MoveFile(context, args, kGuestString16To8, static_cast<uint32_t>(args[2]));
}

// lpExistingFileName, lpNewFileName, lpProgressRoutine, lpData, dwFlags.
ApiStatus ApiMoveFileWithProgress(CpuContext* context, const uint64_t* args) {
    return MoveFile(context, args, kGuestString8, static_cast<uint32_t>(args[4]));
}

ApiStatus ApiMoveFileWithProgressW(CpuContext* context, const uint64_t* args) {
    return MoveFile(context, args, kGuestString16To8, static_cast<uint32_t>(args[4]));
}

ApiStatus ApiDeleteFileA(CpuContext* context, const uint64_t* args) {
    return DeleteFile(context, args, kGuestString8);
}

ApiStatus ApiDeleteFileW(CpuContext* context, const uint64_t* args) {
    return DeleteFile(context, args, kGuestString16To8);
}

ApiStatus ApiGetTempFileNameA(CpuContext* context, const uint64_t* args) {
    return GetTempFileName(context, args, kGuestString8);
}

ApiStatus ApiGetTempFileNameW(CpuContext* context, const uint64_t* args) {
    return GetTempFileName(context, args, kGuestString16To8);
}
