// Deleting files now, harder each time, or at the next reboot.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "nt/registry.h"
#include "nt/sync.h"

namespace {

constexpr char16_t kSessionManager[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingRenames[] = u"PendingFileRenameOperations";

// The file a deletion is after: the one its path names, or, with an id,
// only the file of that id. A link is always taken as itself, never its
// target.
struct Target {
    const char16_t* path;
    const LONGLONG* id;
};

// Opens the file by its id, which reaches it past a name that the
// name-based calls cannot use. A link is reached as itself.
NTSTATUS OpenById(const Target& target, ACCESS_MASK access, HANDLE* file) {
    LONGLONG id = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (target.id != nullptr) {
        id = *target.id;
    } else {
        status = plat::PathFileId(target.path, &id, FILE_OPEN_REPARSE_POINT);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING name{};
    name.Buffer = reinterpret_cast<char16_t*>(&id);
    name.Length = name.MaximumLength = sizeof(id);
    IO_STATUS_BLOCK io{};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    return NtOpenFile(file, access | SYNCHRONIZE, &attributes, &io, FILE_SHARE_READ,
                      FILE_OPEN_BY_FILE_ID | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_ALERT);
}

NTSTATUS SetDeleteDisposition(HANDLE file) {
    FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, &disposition, sizeof(disposition),
                                FileDispositionInformation);
}

NTSTATUS DeleteById(const Target& target) {
    HANDLE file = nullptr;
    NTSTATUS status = OpenById(target, DELETE, &file);
    if (NT_SUCCESS(status)) {
        status = SetDeleteDisposition(file);
        NtClose(file);
    }
    return status;
}

// Spoils the file's "MZ" so that it can no longer be loaded.
NTSTATUS OverwriteById(const Target& target) {
    HANDLE file = nullptr;
    NTSTATUS status = OpenById(target, FILE_WRITE_DATA, &file);
    if (NT_SUCCESS(status)) {
        const uint8_t zeros[2] = {0, 0};
        LARGE_INTEGER offset{};
        IO_STATUS_BLOCK io{};
        status = NtWriteFile(file, nullptr, nullptr, nullptr, &io, zeros, sizeof(zeros), &offset,
                             nullptr);
        if (status == STATUS_PENDING) {
            NtWaitForSingleObject(file, FALSE_B, nullptr);
            status = io.Status;
        }
        NtClose(file);
    }
    return status;
}

// Whether the path names the target: a file that is there, and with an id
// that file. A file that is there but refuses to be asked counts.
bool Present(const Target& target) {
    if (target.id == nullptr) {
        return plat::FileExists(target.path);
    }
    LONGLONG id = 0;
    const NTSTATUS status = plat::PathFileId(target.path, &id, FILE_OPEN_REPARSE_POINT);
    return NT_SUCCESS(status)
               ? id == *target.id
               : status != STATUS_OBJECT_NAME_NOT_FOUND && status != STATUS_OBJECT_PATH_NOT_FOUND;
}

// Deletes by name; with an id, through a handle that is checked to be it.
NTSTATUS DeleteByName(const Target& target) {
    plat::FilePath name(target.path);
    if (!name.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (target.id == nullptr) {
        return NtDeleteFile(name.attributes());
    }
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtOpenFile(&file, DELETE | FILE_READ_ATTRIBUTES, name.attributes(), &io,
                                 FILE_SHARE_VALID_FLAGS, FILE_OPEN_REPARSE_POINT);
    if (NT_SUCCESS(status)) {
        LONGLONG id = 0;
        status = plat::FileIdOf(file, &id) && id == *target.id ? SetDeleteDisposition(file)
                                                               : STATUS_OBJECT_NAME_NOT_FOUND;
        NtClose(file);
    }
    return status;
}

// Opens the file the target names as itself, checked to be the target's
// file when it has an id.
NTSTATUS OpenTarget(const Target& target, ACCESS_MASK access, HANDLE* file) {
    return plat::OpenPathWithId(file, target.path, access, target.id);
}

// What opening a file up for its deletion changes, kept while the file has
// other names: the file they reach gets it back.
struct Kept {
    ULONG names = 1;
    LONGLONG id = 0;
    PlatSavedAccess* access = nullptr;
    ULONG attributes = 0;
    HANDLE held = nullptr;  // opened after the grant, to give it back through
};

constexpr ACCESS_MASK kGiveBackRights =
    READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// Counts the file's names and, when it has others, keeps its owner, DACL and
// attributes. False for a file with other names that cannot be kept: it is
// not opened up. A file whose names cannot be counted counts as one.
bool KeepFile(const Target& target, Kept* kept) {
    HANDLE file = nullptr;
    NTSTATUS status = OpenTarget(target, READ_CONTROL | FILE_READ_ATTRIBUTES, &file);
    if (status == STATUS_ACCESS_DENIED) {
        status = OpenTarget(target, FILE_READ_ATTRIBUTES, &file);
    }
    if (!NT_SUCCESS(status)) {
        return true;
    }
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    if (NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                          FileStandardInformation))) {
        kept->names = standard.NumberOfLinks;
    }
    bool whole = true;
    if (kept->names > 1) {
        FILE_BASIC_INFORMATION basic{};
        kept->access = plat::SaveAccess(file);
        whole = kept->access != nullptr && plat::FileIdOf(file, &kept->id) &&
                NT_SUCCESS(
                    NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation));
        kept->attributes = basic.FileAttributes;
    }
    NtClose(file);
    return whole;
}

// The handle the kept file gets its access list and attributes back
// through, by its name or else by its id: the file itself, whatever the name
// stands for by now.
void HoldFile(const Target& target, Kept* kept) {
    const Target same{target.path, &kept->id};
    if (!NT_SUCCESS(OpenTarget(same, kGiveBackRights, &kept->held))) {
        kept->held = nullptr;
        if (!NT_SUCCESS(OpenById(same, kGiveBackRights, &kept->held))) {
            kept->held = nullptr;
        }
    }
}

// Gives the kept file its access list and attributes back and lets it go.
void GiveBack(Kept* kept) {
    if (kept->held == nullptr) {
        plat::ForgetAccess(kept->access);
        kept->access = nullptr;
        return;
    }
    plat::RestoreAccess(kept->held, kept->access);
    kept->access = nullptr;
    // The attributes last: a host may keep no stored data on a read-only file.
    FILE_BASIC_INFORMATION basic{};  // zero times: the times stay
    basic.FileAttributes = kept->attributes != 0 ? kept->attributes : ULONG{FILE_ATTRIBUTE_NORMAL};
    IO_STATUS_BLOCK io{};
    NtSetInformationFile(kept->held, &io, &basic, sizeof basic, FileBasicInformation);
    NtClose(kept->held);
    kept->held = nullptr;
}

NTSTATUS DeleteHard(const Target& target) {
    if (target.path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target.id != nullptr) {
        LONGLONG id = 0;
        if (!NT_SUCCESS(plat::PathFileId(target.path, &id, FILE_OPEN_REPARSE_POINT)) ||
            id != *target.id) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    } else if (!plat::FileExists(target.path)) {
        return STATUS_SUCCESS;
    }
    // A deletion removes a name, which may need no right on the file (on
    // Linux it needs none): the file is asked as it is first.
    NTSTATUS status = DeleteByName(target);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }
    if (!Present(target)) {
        return STATUS_SUCCESS;
    }
    // Windows wants the right to delete the file, and no read-only
    // attribute: the file is opened up for it.
    Kept kept;
    if (!KeepFile(target, &kept)) {
        GiveBack(&kept);
        return STATUS_CANNOT_DELETE;
    }
    plat::SetFileAccess(target.path, GENERIC_ALL, FILE_OPEN_REPARSE_POINT);
    if (kept.names > 1) {
        // The file stays, reached by its other names: it gets its access
        // list and attributes back through a handle held across the
        // deletion, and is never overwritten.
        HoldFile(target, &kept);
        if (!NT_SUCCESS(DeleteByName(target))) {
            DeleteById(target);
        }
        GiveBack(&kept);
        return Present(target) ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
    }
    status = DeleteByName(target);
    if (status == STATUS_INSUFFICIENT_RESOURCES) {
        return status;
    }
    if (Present(target)) {
        DeleteById(target);
    }
    if (Present(target)) {
        OverwriteById(target);
    }
    // A file that is still there was not deleted, whatever the last try did.
    return Present(target) ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
}

}  // namespace

bool plat::FileExists(const char16_t* path) {
    HANDLE file = nullptr;
    const NTSTATUS status = plat::OpenPath(&file, path, SYNCHRONIZE, 0, FILE_OPEN_REPARSE_POINT);
    if (NT_SUCCESS(status)) {
        NtClose(file);
        return true;
    }
    return status == STATUS_SHARING_VIOLATION || status == STATUS_ACCESS_DENIED;
}

NTSTATUS PlatDeleteFile(const char16_t* path) {
    return DeleteHard(Target{path, nullptr});
}

NTSTATUS PlatDeleteFileWithId(const char16_t* path, LONGLONG id) {
    return DeleteHard(Target{path, &id});
}

NTSTATUS PlatGetFileId(const char16_t* path, LONGLONG* id) {
    return path != nullptr ? plat::PathFileId(path, id, FILE_OPEN_REPARSE_POINT)
                           : STATUS_INVALID_PARAMETER;
}

bool PlatScheduleDeleteAtReboot(const char16_t* path) {
    if (path == nullptr) {
        return false;
    }
    plat::FilePath nt_path(path);
    if (!nt_path.ok()) {
        return false;
    }
    plat::ObjectName key_name(kSessionManager);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(NtOpenKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE, key_name.attributes()))) {
        return false;
    }
    UNICODE_STRING value_name{};
    plat::CountedText(&value_name, kPendingRenames);
    // Every size below is in bytes; the path is at most 65534 of them.
    const size_t path_bytes = nt_path.name().Length;
    const size_t added = path_bytes + 3 * sizeof(char16_t);  // its NUL, the empty target, the end
    ULONG needed = 0;
    KEY_VALUE_PARTIAL_INFORMATION* block = nullptr;
    NTSTATUS status =
        NtQueryValueKey(key, &value_name, KeyValuePartialInformation, nullptr, 0, &needed);
    ULONG title_index = 0;
    ULONG type = REG_MULTI_SZ;
    size_t kept_bytes = 0;
    for (int attempt = 0;
         attempt < 4 && (status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW);
         ++attempt) {
        CrtFree(block);
        const size_t size = size_t{needed} + added;
        block = size <= 0xFFFFFFFF ? static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(CrtAlloc(size))
                                   : nullptr;
        status = block == nullptr
                     ? STATUS_INSUFFICIENT_RESOURCES
                     : NtQueryValueKey(key, &value_name, KeyValuePartialInformation, block,
                                       static_cast<ULONG>(size - added), &needed);
    }
    uint8_t* data = nullptr;
    if (NT_SUCCESS(status) && block != nullptr) {
        title_index = block->TitleIndex;
        type = block->Type;
        data = block->Data;
        // Whole units only; the list's final NUL gives way to the new entry.
        kept_bytes = block->DataLength & ~size_t{1};
        if (kept_bytes >= 2 && data[kept_bytes - 2] == 0 && data[kept_bytes - 1] == 0) {
            kept_bytes -= 2;
        }
    } else if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        block = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(
            CrtAlloc(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + added));
        data = block != nullptr ? block->Data : nullptr;
        status = block != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status) && kept_bytes + added > 0xFFFFFFFF) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        uint8_t* end = data + kept_bytes;
        CrtMemCpy(end, nt_path.name().Buffer, path_bytes);
        CrtMemSet(end + path_bytes, 0, 3 * sizeof(char16_t));
        status = NtSetValueKey(key, &value_name, title_index, type, data,
                               static_cast<ULONG>(kept_bytes + added));
    }
    CrtFree(block);
    NtClose(key);
    return NT_SUCCESS(status);
}
