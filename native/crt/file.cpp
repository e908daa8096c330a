// POSIX-like file functions on NT handles.
#include "nt/file.h"
#include "native/crt.h"

namespace {

// The process's one errno.
int g_errno = 0;

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
constexpr size_t kMaxNameUnits = 32766;

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<uint32_t>(fd)));
}

bool IsLetter(char16_t c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

int64_t UnixSeconds(LONGLONG nt_time) {
    return nt_time / 10000000 - kSecondsFrom1601To1970;
}

bool QueryPosition(HANDLE file, int64_t* position) {
    FILE_POSITION_INFORMATION information{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryInformationFile(file, &io, &information, sizeof(information),
                                                   FilePositionInformation);
    if (!NT_SUCCESS(status)) {
        CrtErrnoFromStatus(status);
        return false;
    }
    *position = information.CurrentByteOffset.QuadPart;
    return true;
}

}  // namespace

void CrtSetErrno(int value) {
    g_errno = value;
}
int CrtGetErrno() {
    return g_errno;
}

int CrtErrnoFromStatus(int32_t status) {
    int error = kCrtEinval;
    switch (static_cast<uint32_t>(status)) {
        case 0:
            CrtSetErrno(0);
            return 0;
        case 0xC0000008:  // STATUS_INVALID_HANDLE
        case 0xC0000024:  // STATUS_OBJECT_TYPE_MISMATCH
            error = kCrtEbadf;
            break;
        case 0xC0000017:  // STATUS_NO_MEMORY
        case 0xC000009A:  // STATUS_INSUFFICIENT_RESOURCES
            error = kCrtEnomem;
            break;
        case 0xC0000022:  // STATUS_ACCESS_DENIED
            error = kCrtEacces;
            break;
        case 0xC0000034:  // STATUS_OBJECT_NAME_NOT_FOUND
        case 0xC000003A:  // STATUS_OBJECT_PATH_NOT_FOUND
            error = kCrtEnoent;
            break;
        case 0xC0000035:  // STATUS_OBJECT_NAME_COLLISION
            error = kCrtEexist;
            break;
        case 0xC00000D4:  // STATUS_NOT_SAME_DEVICE
            error = kCrtExdev;
            break;
        case 0x8000002D:  // STATUS_STOPPED_ON_SYMLINK
            error = kCrtEloop;
            break;
        default:
            break;
    }
    CrtSetErrno(error);
    return -1;
}

int32_t CrtCheckPlainFile(void* file) {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return STATUS_STOPPED_ON_SYMLINK;
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    return STATUS_SUCCESS;
}

bool CrtMakeNtPath(UNICODE_STRING* out, const void* path, bool path_is_wide) {
    UNICODE_STRING widened{};
    const WCHAR* wide = static_cast<const WCHAR*>(path);
    if (!path_is_wide) {
        if (!RtlCreateUnicodeStringFromAsciiz(&widened, static_cast<const CHAR*>(path))) {
            return false;
        }
        wide = widened.Buffer;
    }
    bool made = false;
    const bool nt_path = (wide[0] == '\\' && IsLetter(wide[1])) ||
                         (wide[0] == '\\' && wide[1] == '?' && wide[2] == '?' && wide[3] == '\\');
    if (nt_path) {
        size_t length = 0;
        while (wide[length] != 0 && length <= kMaxNameUnits) {
            ++length;
        }
        auto* copy = static_cast<WCHAR*>(CrtAlloc((length + 1) * sizeof(WCHAR)));
        if (length <= kMaxNameUnits && copy != nullptr) {
            CrtMemCpy(copy, wide, (length + 1) * sizeof(WCHAR));
            out->Buffer = copy;
            out->Length = static_cast<USHORT>(length * 2);
            out->MaximumLength = static_cast<USHORT>(length * 2 + 2);
            made = true;
        } else {
            CrtFree(copy);
        }
    } else {
        made = RtlDosPathNameToNtPathName_U(wide, out, nullptr, nullptr) != 0;
    }
    if (!path_is_wide) {
        RtlFreeUnicodeString(&widened);
    }
    return made;
}

int CrtOpenW(const char16_t* path, int flags, int mode) {
    ACCESS_MASK access = SYNCHRONIZE;
    switch (flags & 3) {
        case kCrtOpenReadOnly:
            access |= GENERIC_READ;
            break;
        case kCrtOpenWriteOnly:
            access |= GENERIC_WRITE;
            break;
        case kCrtOpenReadWrite:
            access |= GENERIC_READ | GENERIC_WRITE;
            break;
        default:
            CrtSetErrno(kCrtEinval);
            return -1;
    }
    ULONG disposition = FILE_OPEN;
    bool truncate_after = false;
    switch (flags & (kCrtOpenCreate | kCrtOpenTruncate | kCrtOpenExclusive)) {
        case kCrtOpenCreate:
            disposition = FILE_OPEN_IF;
            break;
        case kCrtOpenTruncate:
        case kCrtOpenTruncate | kCrtOpenExclusive:
            truncate_after = true;
            break;
        case kCrtOpenCreate | kCrtOpenTruncate:
            disposition = FILE_OVERWRITE_IF;
            break;
        case kCrtOpenCreate | kCrtOpenExclusive:
        case kCrtOpenCreate | kCrtOpenTruncate | kCrtOpenExclusive:
            disposition = FILE_CREATE;
            break;
        default:
            break;
    }
    ULONG attributes = FILE_ATTRIBUTE_NORMAL;
    if ((flags & kCrtOpenCreate) != 0 && (mode & kCrtModeWrite) == 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if ((flags & kCrtOpenShortLived) != 0) {
        attributes |= FILE_ATTRIBUTE_TEMPORARY;
    }
    ULONG share = 0;
    ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
    if ((flags & kCrtOpenPlainFile) != 0) {
        access |= FILE_READ_ATTRIBUTES;
        options |= FILE_OPEN_REPARSE_POINT;
    }
    if ((flags & kCrtOpenTemporary) != 0) {
        access |= DELETE;
        share = FILE_SHARE_DELETE;
        options |= FILE_DELETE_ON_CLOSE;
    }
    UNICODE_STRING name{};
    if (path == nullptr || !CrtMakeNtPath(&name, path, true)) {
        return CrtErrnoFromStatus(STATUS_OBJECT_NAME_INVALID);
    }
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE file = nullptr;
    NTSTATUS status = NtCreateFile(&file, access, &object, &io, nullptr, attributes, share,
                                   disposition, options, nullptr, 0);
    RtlFreeUnicodeString(&name);
    if (NT_SUCCESS(status) && (flags & kCrtOpenPlainFile) != 0) {
        status = CrtCheckPlainFile(file);
        if (!NT_SUCCESS(status)) {
            NtClose(file);
        }
    }
    if (NT_SUCCESS(status) && truncate_after) {
        FILE_END_OF_FILE_INFORMATION end{};
        status = NtSetInformationFile(file, &io, &end, sizeof(end), FileEndOfFileInformation);
        if (!NT_SUCCESS(status)) {
            NtClose(file);
        }
    }
    if (!NT_SUCCESS(status)) {
        return CrtErrnoFromStatus(status);
    }
    return static_cast<int>(reinterpret_cast<uintptr_t>(file));
}

int64_t CrtLseek(int fd, int64_t offset, int origin) {
    const HANDLE file = HandleOf(fd);
    int64_t base = 0;
    if (origin == 1) {
        if (!QueryPosition(file, &base)) {
            return -1;
        }
    } else if (origin == 2) {
        FILE_STANDARD_INFORMATION standard{};
        IO_STATUS_BLOCK io{};
        const NTSTATUS status =
            NtQueryInformationFile(file, &io, &standard, sizeof(standard), FileStandardInformation);
        if (!NT_SUCCESS(status)) {
            return CrtErrnoFromStatus(status);
        }
        base = standard.EndOfFile.QuadPart;
    } else if (origin != 0) {
        CrtSetErrno(kCrtEinval);
        return -1;
    }
    FILE_POSITION_INFORMATION position{};
    if (__builtin_add_overflow(base, offset, &position.CurrentByteOffset.QuadPart)) {
        CrtSetErrno(kCrtEinval);
        return -1;
    }
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtSetInformationFile(file, &io, &position, sizeof(position), FilePositionInformation);
    if (!NT_SUCCESS(status)) {
        return CrtErrnoFromStatus(status);
    }
    return position.CurrentByteOffset.QuadPart;
}

int64_t CrtTell(int fd) {
    int64_t position = 0;
    return QueryPosition(HandleOf(fd), &position) ? position : -1;
}

int32_t CrtRead(int fd, void* buffer, uint32_t count) {
    // The count of bytes read has to fit the result.
    count = count > 0x7FFFFFFF ? 0x7FFFFFFF : count;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtReadFile(HandleOf(fd), nullptr, nullptr, nullptr, &io, buffer, count, nullptr, nullptr);
    if (status == STATUS_END_OF_FILE) {
        return 0;
    }
    if (!NT_SUCCESS(status)) {
        return CrtErrnoFromStatus(status);
    }
    return static_cast<int32_t>(io.Information);
}

int32_t CrtWrite(int fd, const void* data, uint32_t count) {
    count = count > 0x7FFFFFFF ? 0x7FFFFFFF : count;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtWriteFile(HandleOf(fd), nullptr, nullptr, nullptr, &io, data, count, nullptr, nullptr);
    if (NT_SUCCESS(status) || status == STATUS_DISK_FULL) {
        return static_cast<int32_t>(io.Information);
    }
    return CrtErrnoFromStatus(status);
}

int CrtFstat(int fd, CrtStatRecord* stat) {
    CrtMemSet(stat, 0, sizeof(*stat));
    const HANDLE file = HandleOf(fd);
    FILE_BASIC_INFORMATION basic{};
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtQueryInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
    if (NT_SUCCESS(status)) {
        status =
            NtQueryInformationFile(file, &io, &standard, sizeof(standard), FileStandardInformation);
    }
    if (!NT_SUCCESS(status)) {
        return CrtErrnoFromStatus(status);
    }
    stat->mode = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    stat->links = 1;
    stat->size = standard.EndOfFile.QuadPart;
    const LONGLONG written = basic.LastWriteTime.QuadPart;
    stat->modification_time = UnixSeconds(written);
    stat->access_time =
        UnixSeconds(basic.LastAccessTime.QuadPart != 0 ? basic.LastAccessTime.QuadPart : written);
    stat->creation_time =
        UnixSeconds(basic.CreationTime.QuadPart != 0 ? basic.CreationTime.QuadPart : written);
    return 0;
}

int CrtCommit(int fd) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtFlushBuffersFile(HandleOf(fd), &io);
    return NT_SUCCESS(status) ? 0 : CrtErrnoFromStatus(status);
}

int CrtClose(int fd) {
    const NTSTATUS status = NtClose(HandleOf(fd));
    return NT_SUCCESS(status) ? 0 : CrtErrnoFromStatus(status);
}
