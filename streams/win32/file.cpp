// The file classes over Win32 handles: the dialog program's backend. Results
// are those of the NT backend; the system's errors map through the same table.
#include <windows.h>

#include "native/crt.h"
#include "streams/streams.h"

// The platform layer's records (native/plat.h, which cannot meet windows.h),
// whose statuses become Win32 errors as the native API maps them.
extern "C" ULONG WINAPI RtlNtStatusToDosError(LONG status);
int32_t PlatRecordPath(PlatRecord** record, const char16_t* path);
int32_t PlatRecordFileId(PlatRecord* record, void* made);
void PlatCloseRecord(PlatRecord** record);
void PlatRecordDone(PlatRecord** record);

namespace {

constexpr int kTemporaryNameTries = 256;
constexpr size_t kPathUnits = 260;  // the temporary file's path buffer

uint32_t LastResult() {
    return StreamResultFromError(GetLastError());
}

bool Valid(void* handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

DWORD AccessOf(uint32_t access) {
    const struct {
        uint32_t flag;
        DWORD right;
    } rights[] = {
        {StreamAccessReadAttributes, FILE_READ_ATTRIBUTES},
        {StreamAccessRead, GENERIC_READ},
        {StreamAccessWrite, GENERIC_WRITE},
        {StreamAccessDelete, DELETE},
        {StreamAccessExecute, FILE_EXECUTE},
        {StreamAccessWriteDac, WRITE_DAC},
        {StreamAccessWriteOwner, WRITE_OWNER},
    };
    DWORD mask = 0;
    for (const auto& row : rights) {
        if ((access & row.flag) != 0) {
            mask |= row.right;
        }
    }
    return mask;
}

DWORD DispositionOf(uint32_t disposition) {
    switch (disposition) {
        case StreamCreateNew:
            return CREATE_NEW;
        case StreamOpenExisting:
            return OPEN_EXISTING;
        case StreamOpenAlways:
            return OPEN_ALWAYS;
        case StreamTruncateExisting:
            return TRUNCATE_EXISTING;
        default:
            return CREATE_ALWAYS;
    }
}

// Handles are synchronous here: positioned transfers move the file pointer.
DWORD FlagsOf(uint32_t options) {
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if ((options & StreamDeleteOnClose) != 0) {
        flags |= FILE_FLAG_DELETE_ON_CLOSE;
    }
    if ((options & StreamRandomAccess) != 0) {
        flags |= FILE_FLAG_RANDOM_ACCESS;
    }
    if ((options & StreamSequentialOnly) != 0) {
        flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    }
    if ((options & StreamPlainFile) != 0) {
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    return flags;
}

// StreamPlainFile: a link opened as itself, or a folder, is refused.
uint32_t CheckPlainFile(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) {
        return LastResult();
    }
    return (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? kResultIsLink
           : (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? kResultIsFolder
                                                                              : kResultSuccess;
}

bool MoveTo(void* handle, int64_t position) {
    LARGE_INTEGER offset{};
    offset.QuadPart = position;
    return SetFilePointerEx(handle, offset, nullptr, FILE_BEGIN) != FALSE;
}

}  // namespace

bool ZamtorBasFileImplementation::IsOpen() {
    return Valid(handle_);
}

uint32_t ZamtorBasFileImplementation::Open(const char16_t* path, uint32_t disposition,
                                           uint32_t access, uint32_t share, uint32_t options) {
    if (path == nullptr || path[0] == 0) {
        return kResultInvalidArgument;
    }
    Close();
    flags_ = access;
    position_ = 0;
    // An NT path "\??\C:\x" is the Win32 path "\\?\C:\x".
    wchar_t* converted = nullptr;
    if (path[0] == u'\\' && path[1] == u'?' && path[2] == u'?' && path[3] == u'\\') {
        size_t length = 0;
        while (path[length] != 0) {
            ++length;
        }
        converted = static_cast<wchar_t*>(CrtAlloc((length + 1) * sizeof(wchar_t)));
        if (converted == nullptr) {
            return kResultOutOfMemory;
        }
        CrtMemCpy(converted, path, (length + 1) * sizeof(wchar_t));
        converted[1] = L'\\';
    }
    const wchar_t* name = converted != nullptr ? converted : reinterpret_cast<const wchar_t*>(path);
    const bool plain = (options & StreamPlainFile) != 0;
    HANDLE handle = CreateFileW(name, AccessOf(access) | (plain ? FILE_READ_ATTRIBUTES : 0),
                                share & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE),
                                nullptr, DispositionOf(disposition), FlagsOf(options), nullptr);
    uint32_t result = handle == INVALID_HANDLE_VALUE ? LastResult() : kResultSuccess;
    if (result == kResultSuccess && plain) {
        result = CheckPlainFile(handle);
        if (result != kResultSuccess) {
            CloseHandle(handle);
        }
    } else if (result == kResultAccessDenied && plain) {
        // A folder does not open as a file at all; only the answer tells it.
        const DWORD attributes = GetFileAttributesW(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            result = kResultIsFolder;
        }
    }
    CrtFree(converted);
    handle_ = result == kResultSuccess ? handle : nullptr;
    return result;
}

uint32_t ZamtorBasFileImplementation::ReadAt(int64_t position, void* buffer, uint32_t length,
                                             uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (!MoveTo(handle_, position)) {
        return LastResult();
    }
    DWORD done = 0;
    if (!ReadFile(handle_, buffer, length, &done, nullptr)) {
        return GetLastError() == ERROR_HANDLE_EOF ? kResultEndOfFile : LastResult();
    }
    return ReadTail(done, length, count);
}

uint32_t ZamtorBasFileImplementation::WriteAt(int64_t position, const void* data, uint32_t length,
                                              uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (!MoveTo(handle_, position)) {
        return LastResult();
    }
    DWORD done = 0;
    const BOOL written = WriteFile(handle_, data, length, &done, nullptr);
    // What was written is told even when the disk filled up on the way.
    if (count != nullptr) {
        *count = done;
    }
    if (!written) {
        return LastResult();
    }
    return done < length ? StreamResultFromError(ERROR_DISK_FULL) : kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::GetSize(uint64_t* size) {
    *size = 0;
    DWORD high = 0;
    const DWORD low = GetFileSize(handle_, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) {
        return LastResult();
    }
    *size = (static_cast<uint64_t>(high) << 32) | low;
    return kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::SetSize(uint64_t size) {
    if (!MoveTo(handle_, static_cast<int64_t>(size)) || !SetEndOfFile(handle_)) {
        return LastResult();
    }
    return kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::GetFileId(uint64_t* id) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle_, &information)) {
        return LastResult();
    }
    *id = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::Flush() {
    return FlushFileBuffers(handle_) ? kResultSuccess : LastResult();
}

uint32_t ZamtorBasFileImplementation::Close() {
    if (Valid(handle_)) {
        CloseHandle(handle_);
    }
    handle_ = nullptr;
    return kResultSuccess;
}

ZamtorBasFile::~ZamtorBasFile() {
    Close();
}

ZamtorBasVirtualFile::~ZamtorBasVirtualFile() {
    Close();
}

bool ZamtorBasVirtualFile::GetStateFlag() {
    return false;
}

// Created to be deleted on close, the file goes with its handle, also when
// the process is ended.
uint32_t ZamtorBasVirtualFile::Close() {
    ZamtorBasFileImplementation::Close();
    PlatCloseRecord(&record_);
    path_[0] = 0;
    return kResultSuccess;
}

uint32_t ZamtorBasVirtualFile::Create(uint64_t size) {
    Close();
    position_ = 0;
    auto* path = reinterpret_cast<wchar_t*>(path_);
    const DWORD folder = GetTempPathW(kPathUnits, path);
    // The folder must leave room for "zamtorXXXX.tmp".
    constexpr DWORD kNameUnits = 14;
    if (folder == 0 || folder + kNameUnits >= kPathUnits) {
        path_[0] = 0;
        return kResultTempNamesExhausted;
    }
    const DWORD ticks = GetTickCount();
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    static constexpr wchar_t kPrefix[] = L"zamtor";
    static constexpr wchar_t kSuffix[] = L".tmp";
    for (DWORD i = 0; i < 6; ++i) {
        path[folder + i] = kPrefix[i];
    }
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const DWORD number = (ticks + attempt) & 0xFFFF;
        for (DWORD digit = 0; digit < 4; ++digit) {
            path[folder + 6 + digit] = kDigits[(number >> (12 - 4 * digit)) & 0xF];
        }
        for (DWORD i = 0; i < 5; ++i) {
            path[folder + 10 + i] = kSuffix[i];
        }
        // Recorded before it is made, and its id before it holds a byte.
        if (const int32_t status = PlatRecordPath(&record_, path_); status < 0) {
            path_[0] = 0;
            return StreamResultFromError(RtlNtStatusToDosError(status));
        }
        HANDLE handle =
            CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            handle_ = handle;
            break;
        }
    }
    if (!Valid(handle_)) {
        PlatRecordDone(&record_);  // nothing was made
        path_[0] = 0;
        return kResultTempNamesExhausted;
    }
    if (const int32_t status = PlatRecordFileId(record_, handle_); status < 0) {
        Close();
        return StreamResultFromError(RtlNtStatusToDosError(status));
    }
    const uint32_t result = SetSize(size);
    if (result != kResultSuccess) {
        Close();
        return result;
    }
    flags_ = StreamAccessRead | StreamAccessWrite;
    return kResultSuccess;
}
