// The kernel32 handlers of a file handle's position, size, type, information
// and times: SetFilePointer, SetFilePointerEx, _llseek, SetEndOfFile,
// GetFileSize, GetFileSizeEx, GetFileType, GetFileInformationByHandle,
// GetFileTime, SetFileTime and _lclose.
#include <cstring>

#include "api/errors.h"
#include "api/files.h"
#include "api/files/guest.h"
#include "machine/files.h"
#include "machine/objects.h"

using namespace apifiles;

namespace {

constexpr uint64_t kLow32Failure = 0xFFFFFFFF;  // INVALID_SET_FILE_POINTER, HFILE_ERROR
constexpr uint64_t kHfileError = ~0ull;
constexpr uint32_t kErrorNegativeSeek = 131;
constexpr uint32_t kFileCurrent = 1;
constexpr uint32_t kFileEnd = 2;
constexpr ApiStatus kStopForHost = 48;
// GetFileType's answers.
constexpr uint64_t kFileTypeUnknown = 0;
constexpr uint64_t kFileTypeDisk = 1;
constexpr uint64_t kFileTypeChar = 2;

NTSTATUS ResolveFile(CpuContext* context, uint64_t handle, EmuFile** file) {
    EmuObject* object = nullptr;
    const NTSTATUS status =
        EmuHandleResolve(ApiCallerProcess(context), handle, kEmuTypeFile, 0, &object);
    *file = reinterpret_cast<EmuFile*>(object);
    return status;
}

// A low half of all ones is no failure: the last error says so.
void AnswerLow32(CpuContext* context, uint64_t value) {
    const uint64_t low = value & 0xFFFFFFFF;
    if (low == 0xFFFFFFFF)
        ApiStoreLastError(context, 0);
    context->gpr[kCpuRax] = low;
}

// RAX = 1, or 0 with the last error from the status.
ApiStatus AnswerBool(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = status == STATUS_SUCCESS;
    if (status)
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
    return 0;
}

// The size of a file that is no device.
NTSTATUS FileSize(CpuContext* context, uint64_t handle, uint64_t* size) {
    EmuFile* file = nullptr;
    if (NTSTATUS status = ResolveFile(context, handle, &file))
        return status;
    if (file->node->type >= kVfsDeviceFile)
        return STATUS_INVALID_DEVICE_REQUEST;
    *size = file->node->size;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ApiSeekFile(CpuContext* context, uint64_t handle, int64_t distance, uint32_t method,
                     uint64_t* position) {
    EmuFile* file = nullptr;
    if (NTSTATUS status = ResolveFile(context, handle, &file))
        return status;
    int64_t from = 0;
    if (method == kFileCurrent)
        from = static_cast<int64_t>(file->position);
    else if (method == kFileEnd)
        from = static_cast<int64_t>(file->node->size);
    int64_t target;
    if (__builtin_add_overflow(from, distance, &target) || target < 0)
        return STATUS_UNSUCCESSFUL;
    file->position = *position = static_cast<uint64_t>(target);
    return STATUS_SUCCESS;
}

// hFile, lDistanceToMove, lpDistanceToMoveHigh, dwMoveMethod.
ApiStatus ApiSetFilePointer(CpuContext* context, const uint64_t* args) {
    int64_t distance = static_cast<int32_t>(args[1]);
    const uint64_t high = args[2];
    if (high) {
        uint64_t upper;
        if (CpuStatus status = ReadValue(context, high, 4, &upper))
            return ApiFault(context, status);
        distance = static_cast<int64_t>(upper << 32 | static_cast<uint32_t>(args[1]));
    }
    uint64_t position;
    if (ApiSeekFile(context, args[0], distance, static_cast<uint32_t>(args[3]), &position)) {
        ApiStoreLastError(context, kErrorNegativeSeek);
        context->gpr[kCpuRax] = kLow32Failure;
        return 0;
    }
    if (high)
        WriteValue(context, high, 4, position >> 32);
    AnswerLow32(context, position);
    return 0;
}

// hFile, liDistanceToMove (LowPart and HighPart from a 32-bit caller),
// lpNewFilePointer, dwMoveMethod.
ApiStatus ApiSetFilePointerEx(CpuContext* context, const uint64_t* args) {
    // A 32-bit caller's 8-byte distance takes two argument slots.
    const uint32_t shift = ApiLongMode(context) ? 0 : 1;
    const auto distance = static_cast<int64_t>(
        ApiLongMode(context) ? args[1] : args[2] << 32 | static_cast<uint32_t>(args[1]));
    const uint64_t newPosition = args[2 + shift];
    uint64_t position;
    if (ApiSeekFile(context, args[0], distance, static_cast<uint32_t>(args[3 + shift]),
                    &position)) {
        ApiStoreLastError(context, kErrorNegativeSeek);
        context->gpr[kCpuRax] = 0;
        return 0;
    }
    if (newPosition)
        WriteValue(context, newPosition, 8, position);
    context->gpr[kCpuRax] = 1;
    return 0;
}

// hFile, lOffset, iOrigin.
ApiStatus ApiLlseek(CpuContext* context, const uint64_t* args) {
    const auto origin = static_cast<uint32_t>(args[2]);
    context->gpr[kCpuRax] = kLow32Failure;
    if (origin > kFileEnd)
        return 0;
    uint64_t position;
    if (NTSTATUS status =
            ApiSeekFile(context, args[0], static_cast<int32_t>(args[1]), origin, &position)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        return 0;
    }
    AnswerLow32(context, position);
    return 0;
}

// hFile.
ApiStatus ApiSetEndOfFile(CpuContext* context, const uint64_t* args) {
    return AnswerBool(context, EmuFileSetEnd(ApiCallerProcess(context), args[0]));
}

// hFile, lpFileSizeHigh.
ApiStatus ApiGetFileSize(CpuContext* context, const uint64_t* args) {
    uint64_t size = 0;
    if (NTSTATUS status = FileSize(context, args[0], &size)) {
        ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(status));
        context->gpr[kCpuRax] = kLow32Failure;
        return 0;
    }
    if (args[1])
        WriteValue(context, args[1], 4, size >> 32);
    AnswerLow32(context, size);
    return 0;
}

// hFile, lpFileSize.
ApiStatus ApiGetFileSizeEx(CpuContext* context, const uint64_t* args) {
    uint64_t size = 0;
    const NTSTATUS status = FileSize(context, args[0], &size);
    if (status == STATUS_SUCCESS)
        WriteValue(context, args[1], 8, size);
    return AnswerBool(context, status);
}

// hFile.
ApiStatus ApiGetFileType(CpuContext* context, const uint64_t* args) {
    const uint64_t handle = ApiTranslateStandardHandle(context, args[0]);
    // The console handles and, from a 64-bit caller, every negative value
    // shaped like one.
    if ((handle & 3) == 3 && static_cast<int64_t>(handle) < 12) {
        context->gpr[kCpuRax] = kFileTypeChar;
        return 0;
    }
    const HandleEntry* entry =
        handle ? EmuHandleLookup(ApiCallerProcess(context), handle) : nullptr;
    if (entry && entry->object->type == kEmuTypeFile) {
        context->gpr[kCpuRax] = kFileTypeDisk;
        return 0;
    }
    ApiSetLastErrorFromStatus(context, static_cast<uint32_t>(STATUS_INVALID_HANDLE));
    context->gpr[kCpuRax] = kFileTypeUnknown;
    return 0;
}

// hFile, lpFileInformation: BY_HANDLE_FILE_INFORMATION, the same in both layouts.
ApiStatus ApiGetFileInformationByHandle(CpuContext* context, const uint64_t* args) {
    EmuFile* file = nullptr;
    const NTSTATUS status = ResolveFile(context, args[0], &file);
    if (status == STATUS_SUCCESS) {
        const VfsNode* node = file->node;
        const uint32_t words[13] = {node->attributes,
                                    static_cast<uint32_t>(node->creationTime),
                                    static_cast<uint32_t>(node->creationTime >> 32),
                                    static_cast<uint32_t>(node->lastAccessTime),
                                    static_cast<uint32_t>(node->lastAccessTime >> 32),
                                    static_cast<uint32_t>(node->lastWriteTime),
                                    static_cast<uint32_t>(node->lastWriteTime >> 32),
                                    0,  // volume serial number
                                    static_cast<uint32_t>(node->size >> 32),
                                    static_cast<uint32_t>(node->size),
                                    1,  // links
                                    static_cast<uint32_t>(node->id >> 32),
                                    static_cast<uint32_t>(node->id)};
        uint8_t record[sizeof words];
        std::memcpy(record, words, sizeof words);
        context->write(context, args[1], sizeof record, record);
    }
    return AnswerBool(context, status);
}

// hFile, lpCreationTime, lpLastAccessTime, lpLastWriteTime.
ApiStatus ApiGetFileTime(CpuContext* context, const uint64_t* args) {
    EmuFile* file = nullptr;
    const NTSTATUS status = ResolveFile(context, args[0], &file);
    if (status == STATUS_SUCCESS) {
        const uint64_t times[3] = {file->node->creationTime, file->node->lastAccessTime,
                                   file->node->lastWriteTime};
        for (int i = 0; i < 3; ++i)
            if (args[1 + i])
                WriteValue(context, args[1 + i], 8, times[i]);
    }
    return AnswerBool(context, status);
}

// hFile, lpCreationTime, lpLastAccessTime, lpLastWriteTime.
ApiStatus ApiSetFileTime(CpuContext* context, const uint64_t* args) {
    uint64_t times[3];
    const uint64_t* given[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (!args[1 + i])
            continue;
        if (ReadValue(context, args[1 + i], 8, &times[i]))
            return AnswerBool(context, STATUS_ACCESS_VIOLATION);
        given[i] = &times[i];
    }
    const NTSTATUS status = EmuFileSetTimes(context, args[0], given[0], given[1], given[2]);
    if (status == kEmuStatusAlertQueued) {
        // The time stamp copied from a system file: the host hears of it at once.
        context->gpr[kCpuRax] = 1;
        return kStopForHost;
    }
    return AnswerBool(context, status);
}

// hFile.
ApiStatus ApiLclose(CpuContext* context, const uint64_t* args) {
    const ApiStatus status = ApiCloseHandle(context, args);
    context->gpr[kCpuRax] = context->gpr[kCpuRax] ? 0 : kHfileError;
    return status;
}
