// The file classes over NT handles: the native program's backend.
#include "nt/file.h"
#include "native/crt.h"
#include "native/plat.h"
#include "streams/streams.h"

namespace {

constexpr int kTemporaryNameTries = 256;

uint32_t ResultFromStatus(NTSTATUS status) {
    return StreamResultFromError(RtlNtStatusToDosError(status));
}

ACCESS_MASK AccessMaskOf(uint32_t access) {
    ACCESS_MASK mask = SYNCHRONIZE;
    const struct {
        uint32_t flag;
        ACCESS_MASK right;
    } rights[] = {
        {StreamAccessReadAttributes, FILE_READ_ATTRIBUTES},
        {StreamAccessRead, GENERIC_READ},
        {StreamAccessWrite, GENERIC_WRITE},
        {StreamAccessDelete, DELETE},
        {StreamAccessExecute, FILE_EXECUTE},
        {StreamAccessWriteDac, WRITE_DAC},
        {StreamAccessWriteOwner, WRITE_OWNER},
    };
    for (const auto& row : rights) {
        if ((access & row.flag) != 0) {
            mask |= row.right;
        }
    }
    return mask;
}

ULONG NtDispositionOf(uint32_t disposition) {
    switch (disposition) {
        case StreamCreateNew:
            return FILE_CREATE;
        case StreamCreateAlways:
            return FILE_OVERWRITE_IF;
        case StreamOpenExisting:
            return FILE_OPEN;
        case StreamOpenAlways:
            return FILE_OPEN_IF;
        case StreamTruncateExisting:
            return FILE_OVERWRITE;
        default:
            return FILE_SUPERSEDE;
    }
}

ULONG NtOptionsOf(uint32_t options) {
    ULONG nt = (options & StreamPlainFile) != 0 ? FILE_OPEN_REPARSE_POINT : 0;
    if ((options & StreamDeleteOnClose) != 0) {
        nt |= FILE_DELETE_ON_CLOSE;
    }
    if ((options & StreamAsynchronous) == 0) {
        nt |= FILE_SYNCHRONOUS_IO_NONALERT;
    }
    if ((options & StreamRandomAccess) != 0) {
        nt |= FILE_RANDOM_ACCESS;
    }
    if ((options & StreamSequentialOnly) != 0) {
        nt |= FILE_SEQUENTIAL_ONLY;
    }
    return nt;
}

NTSTATUS CreateByName(HANDLE* handle, UNICODE_STRING* name, ACCESS_MASK access, ULONG attributes,
                      ULONG share, ULONG disposition, ULONG options) {
    OBJECT_ATTRIBUTES object;
    InitializeObjectAttributes(&object, name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    return NtCreateFile(handle, access, &object, &io, nullptr, attributes, share, disposition,
                        options, nullptr, 0);
}

}  // namespace

bool ZamtorBasFileImplementation::IsOpen() {
    return handle_ != nullptr;
}

uint32_t ZamtorBasFileImplementation::Open(const char16_t* path, uint32_t disposition,
                                           uint32_t access, uint32_t share, uint32_t options) {
    if (path == nullptr || path[0] == 0) {
        return kResultInvalidArgument;
    }
    Close();
    flags_ = access;
    position_ = 0;
    UNICODE_STRING name{};
    if (!CrtMakeNtPath(&name, path, true)) {
        return ResultFromStatus(STATUS_OBJECT_NAME_INVALID);
    }
    const bool plain = (options & StreamPlainFile) != 0;
    const ACCESS_MASK mask = AccessMaskOf(access) | (plain ? FILE_READ_ATTRIBUTES : 0);
    NTSTATUS status =
        CreateByName(&handle_, &name, mask, FILE_ATTRIBUTE_NORMAL, share & FILE_SHARE_VALID_FLAGS,
                     NtDispositionOf(disposition), NtOptionsOf(options));
    RtlFreeUnicodeString(&name);
    if (NT_SUCCESS(status) && plain) {
        status = CrtCheckPlainFile(handle_);
        if (!NT_SUCCESS(status)) {
            NtClose(handle_);
        }
    }
    if (!NT_SUCCESS(status)) {
        handle_ = nullptr;
        return status == STATUS_STOPPED_ON_SYMLINK    ? kResultIsLink
               : status == STATUS_FILE_IS_A_DIRECTORY ? kResultIsFolder
                                                      : ResultFromStatus(status);
    }
    return kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::ReadAt(int64_t position, void* buffer, uint32_t length,
                                             uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{};
    offset.QuadPart = position;
    const NTSTATUS status =
        NtReadFile(handle_, nullptr, nullptr, nullptr, &io, buffer, length, &offset, nullptr);
    if (status == STATUS_END_OF_FILE) {
        return kResultEndOfFile;
    }
    if (!NT_SUCCESS(status)) {
        return ResultFromStatus(status);
    }
    const auto done = static_cast<uint32_t>(io.Information);
    return ReadTail(done, length, count);
}

uint32_t ZamtorBasFileImplementation::WriteAt(int64_t position, const void* data, uint32_t length,
                                              uint32_t* count) {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{};
    offset.QuadPart = position;
    const NTSTATUS status =
        NtWriteFile(handle_, nullptr, nullptr, nullptr, &io, data, length, &offset, nullptr);
    // What was written is told even when the disk filled up on the way.
    if (count != nullptr) {
        *count = static_cast<uint32_t>(io.Information);
    }
    if (!NT_SUCCESS(status) || io.Information < length) {
        return ResultFromStatus(status);
    }
    return kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::GetSize(uint64_t* size) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryInformationFile(handle_, &io, &standard, sizeof(standard), FileStandardInformation);
    if (!NT_SUCCESS(status)) {
        return ResultFromStatus(status);
    }
    *size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    return kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::SetSize(uint64_t size) {
    FILE_END_OF_FILE_INFORMATION end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtSetInformationFile(handle_, &io, &end, sizeof(end), FileEndOfFileInformation);
    return NT_SUCCESS(status) ? kResultSuccess : ResultFromStatus(status);
}

uint32_t ZamtorBasFileImplementation::GetFileId(uint64_t* id) {
    FILE_INTERNAL_INFORMATION internal{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryInformationFile(handle_, &io, &internal, sizeof(internal), FileInternalInformation);
    if (!NT_SUCCESS(status)) {
        return ResultFromStatus(status);
    }
    *id = static_cast<uint64_t>(internal.IndexNumber.QuadPart);
    return kResultSuccess;
}

uint32_t ZamtorBasFileImplementation::Flush() {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtFlushBuffersFile(handle_, &io);
    return NT_SUCCESS(status) ? kResultSuccess : ResultFromStatus(status);
}

uint32_t ZamtorBasFileImplementation::Close() {
    if (handle_ == nullptr) {
        return kResultSuccess;
    }
    const NTSTATUS status = NtClose(handle_);
    handle_ = nullptr;
    return NT_SUCCESS(status) ? kResultSuccess : ResultFromStatus(status);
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

uint32_t ZamtorBasVirtualFile::Close() {
    if (handle_ == nullptr) {
        return kResultSuccess;
    }
    FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
    IO_STATUS_BLOCK io{};
    NtSetInformationFile(handle_, &io, &disposition, sizeof(disposition),
                         FileDispositionInformation);
    const uint32_t result = ZamtorBasFileImplementation::Close();
    PlatCloseRecord(&record_);
    return result;
}

uint32_t ZamtorBasVirtualFile::Create(uint64_t size) {
    Close();
    position_ = 0;
    LUID luid{};
    if (const NTSTATUS status = NtAllocateLocallyUniqueId(&luid); !NT_SUCCESS(status)) {
        return ResultFromStatus(status);
    }
    uint32_t seed = luid.LowPart ^ static_cast<uint32_t>(luid.HighPart);
    static constexpr char16_t kPrefix[] = u"\\SystemRoot\\Temp\\zamtor";
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    constexpr size_t kPrefixLength = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
    for (size_t i = 0; i < kPrefixLength; ++i) {
        path_[i] = kPrefix[i];
    }
    for (int attempt = 0; attempt < kTemporaryNameTries && handle_ == nullptr; ++attempt, ++seed) {
        for (int digit = 0; digit < 4; ++digit) {
            path_[kPrefixLength + digit] = kDigits[(seed >> (12 - 4 * digit)) & 0xF];
        }
        const char16_t suffix[] = u".tmp";
        for (size_t i = 0; i < 5; ++i) {
            path_[kPrefixLength + 4 + i] = suffix[i];
        }
        UNICODE_STRING name{static_cast<USHORT>((kPrefixLength + 8) * 2),
                            static_cast<USHORT>((kPrefixLength + 8) * 2), path_};
        // Recorded before it is made, and its id before it holds a byte.
        if (const NTSTATUS status = PlatRecordPath(&record_, path_); !NT_SUCCESS(status)) {
            path_[0] = 0;
            return ResultFromStatus(status);
        }
        HANDLE handle = nullptr;
        if (NT_SUCCESS(CreateByName(
                &handle, &name, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                FILE_ATTRIBUTE_TEMPORARY, 0, FILE_CREATE,
                FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE))) {
            handle_ = handle;
        }
    }
    if (handle_ == nullptr) {
        PlatRecordDone(&record_);  // nothing was made
        path_[0] = 0;
        return kResultTempNamesExhausted;
    }
    if (const NTSTATUS status = PlatRecordFileId(record_, handle_); !NT_SUCCESS(status)) {
        Close();
        return ResultFromStatus(status);
    }
    const uint32_t result = SetSize(size);
    if (result != kResultSuccess) {
        Close();
        return result;
    }
    flags_ = StreamAccessRead | StreamAccessWrite;
    return kResultSuccess;
}
