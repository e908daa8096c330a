// Small steps through a held handle, and what it tells of its file and disk.
#include "native/plat/handle_steps.h"

#include "native/crt.h"
#include "nt/security.h"

namespace plat {

NTSTATUS SetInformation(HANDLE file, const void* information, ULONG length,
                        FILE_INFORMATION_CLASS information_class) {
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, const_cast<void*>(information), length,
                                information_class);
}

NTSTATUS WriteAt(HANDLE file, const void* bytes, ULONG count, LONGLONG offset) {
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtWriteFile(file, nullptr, nullptr, nullptr, &io,
                                        const_cast<void*>(bytes), count, &at, nullptr);
    return NT_SUCCESS(status) && io.Information != count ? STATUS_DISK_FULL : status;
}

NTSTATUS FlushThrough(HANDLE handle) {
    IO_STATUS_BLOCK io{};
    return NtFlushBuffersFile(handle, &io);
}

NTSTATUS OpenFolderToFlush(HANDLE held, HANDLE* folder) {
    return Reopen(folder, held,
                  {FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT});
}

NTSTATUS FlushFolder(HANDLE held) {
    HANDLE folder = nullptr;
    NTSTATUS status = OpenFolderToFlush(held, &folder);
    if (NT_SUCCESS(status)) {
        status = FlushThrough(folder);
        NtClose(folder);
    }
    return status;
}

HANDLE ReopenToFlush(HANDLE file) {
    HANDLE writing = nullptr;
    // Synchronous, so that the flush is done when it returns; for backup, so
    // that the restore privilege lets it write where the file's own list
    // (given back, or a grant's that reads alone) would not.
    Reopen(&writing, file,
           {FILE_WRITE_DATA | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
                FILE_OPEN_FOR_BACKUP_INTENT});
    return writing;
}

NTSTATUS SetDeleteDisposition(HANDLE file) {
    FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
    return SetInformation(file, &disposition, sizeof disposition, FileDispositionInformation);
}

NTSTATUS SetAttributes(HANDLE file, ULONG attributes) {
    FILE_BASIC_INFORMATION basic{};  // zero times: the times stay
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_SPARSE_FILE;
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetInformation(file, &basic, sizeof basic, FileBasicInformation);
}

NTSTATUS QueryIdentity(HANDLE file, record::Identity* identity) {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status = QueryFileId(file, &identity->id);
    if (NT_SUCCESS(status)) {
        status = NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
    }
    identity->created = basic.CreationTime.QuadPart;
    return status;
}

NTSTATUS CheckIdentity(HANDLE file, const record::Identity& identity) {
    record::Identity found{};
    const NTSTATUS status = QueryIdentity(file, &found);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return record::SameFile(identity, found) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

bool VolumeOf(HANDLE handle, record::Volume* volume) {
    alignas(FILE_FS_VOLUME_INFORMATION) uint8_t buffer[sizeof(FILE_FS_VOLUME_INFORMATION) + 64];
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryVolumeInformationFile(handle, &io, buffer, sizeof buffer, FileFsVolumeInformation);
    *volume = record::Volume{};
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) {
        return false;
    }
    FILE_FS_VOLUME_INFORMATION information{};
    CrtMemCpy(&information, buffer, offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel));
    // A volume that tells no serial number (0) cannot be known again by it.
    *volume = record::Volume{information.VolumeSerialNumber, information.VolumeSerialNumber != 0};
    return volume->known;
}

bool KeepsIds(HANDLE folder) {
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryVolumeInformationFile(folder, &io, &volume, sizeof volume,
                                                         FileFsAttributeInformation);
    return (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) ||
           (volume.FileSystemAttributes & FILE_SUPPORTS_OPEN_BY_FILE_ID) != 0;
}

ULONG NameCountOf(HANDLE file) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    return NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                             FileStandardInformation))
               ? standard.NumberOfLinks
               : 0;
}

bool NotThere(NTSTATUS status) {
    return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_NAME_INVALID ||
           status == STATUS_FILE_IS_A_DIRECTORY || status == STATUS_REPARSE_POINT_NOT_RESOLVED ||
           status == STATUS_DELETE_PENDING;
}

bool ShownGone(HANDLE folder, const char16_t* name, const record::Identity& identity) {
    HANDLE file = nullptr;
    const NTSTATUS status = OpenBeneath(
        &file, folder, name,
        {FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT});
    if (!NT_SUCCESS(status)) {
        return NotThere(status);
    }
    const bool other = CheckIdentity(file, identity) == STATUS_OBJECT_NAME_NOT_FOUND;
    NtClose(file);
    return other;
}

NTSTATUS GiveAccessBack(HANDLE file, const void* descriptor, const ULONG* attributes) {
    void* own = const_cast<void*>(descriptor);
    NTSTATUS status = PutAccess(file, own);
    if (NT_SUCCESS(status) && attributes != nullptr) {
        status = SetAttributes(file, *attributes);
    }
    if (NT_SUCCESS(status) && !HasAccess(file, own)) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

bool Unchanged(const PlatFileState& before, const PlatFileState& now, bool changeToo) {
    return now.size == before.size && now.written == before.written &&
           (!changeToo || now.changed == before.changed);
}

}  // namespace plat

NTSTATUS PlatQueryFileState(HANDLE file, PlatFileState* state) {
    FILE_STANDARD_INFORMATION standard{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtQueryInformationFile(file, &io, &standard, sizeof standard, FileStandardInformation);
    if (NT_SUCCESS(status)) {
        status = NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
    }
    *state = PlatFileState{standard.EndOfFile.QuadPart, basic.LastWriteTime.QuadPart,
                           basic.ChangeTime.QuadPart};
    return status;
}
