// Deleting files now, harder each time, or at the next reboot.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/plat/recovery.h"
#include "nt/registry.h"
#include "nt/sync.h"

namespace {

constexpr char16_t kSessionManager[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingRenames[] = u"PendingFileRenameOperations";

// Asks for the name's deletion through a handle opened beneath the place's
// folder and checked to be the file of `id`; true when the file took it.
// The name goes once no handle opened through it is left.
bool AskDeletion(const PlatPlace& place, LONGLONG id) {
    HANDLE file = nullptr;
    if (!NT_SUCCESS(plat::OpenAtWithId(&file, place, DELETE | FILE_READ_ATTRIBUTES, &id))) {
        return false;
    }
    const NTSTATUS status = plat::SetDeleteDisposition(file);
    NtClose(file);
    return NT_SUCCESS(status);
}

// AskDeletion, held by nothing else of the program's: true once the name
// is shown gone.
bool DeleteName(const PlatPlace& place, LONGLONG id, const plat::record::Identity& identity) {
    return AskDeletion(place, id) && plat::ShownGone(place.folder, place.name, identity);
}

// Spoils the file's "MZ" so that it can no longer be loaded.
void Overwrite(const PlatPlace& place, LONGLONG id) {
    HANDLE file = nullptr;
    if (NT_SUCCESS(plat::OpenAtWithId(&file, place, FILE_WRITE_DATA | SYNCHRONIZE, &id))) {
        const uint8_t zeros[2] = {0, 0};
        LARGE_INTEGER offset{};
        IO_STATUS_BLOCK io{};
        if (NtWriteFile(file, nullptr, nullptr, nullptr, &io, zeros, sizeof(zeros), &offset,
                        nullptr) == STATUS_PENDING) {
            NtWaitForSingleObject(file, FALSE_B, nullptr);
        }
        NtClose(file);
    }
}

constexpr ACCESS_MASK kGiveBackRights =
    READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

}  // namespace

ULONG plat::NameCountOf(HANDLE file) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    return NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                             FileStandardInformation))
               ? standard.NumberOfLinks
               : 0;
}

bool plat::FileExists(const char16_t* path) {
    HANDLE file = nullptr;
    const NTSTATUS status = plat::OpenPath(&file, path, SYNCHRONIZE, 0, FILE_OPEN_REPARSE_POINT);
    if (NT_SUCCESS(status)) {
        NtClose(file);
        return true;
    }
    return status == STATUS_SHARING_VIOLATION || status == STATUS_ACCESS_DENIED;
}

NTSTATUS PlatDeleteFileAt(const PlatPlace& place, const LONGLONG* id) {
    HANDLE look = nullptr;
    NTSTATUS status = plat::OpenToLook(&look, place, id);
    if (status == STATUS_ACCESS_DENIED) {
        status = plat::OpenAtWithId(&look, place, FILE_READ_ATTRIBUTES, id);
    }
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        // Gone already; with an id, the name holds no such file.
        return id == nullptr || status == STATUS_OBJECT_PATH_NOT_FOUND ? STATUS_SUCCESS : status;
    }
    if (!NT_SUCCESS(status)) {
        return status == STATUS_SHARING_VIOLATION ? STATUS_CANNOT_DELETE : status;
    }
    // Every later step checks this id and identity: the file first found.
    LONGLONG known = 0;
    plat::record::Identity identity{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    if (!plat::FileIdOf(look, &known) || !plat::IdentityOf(look, &identity) ||
        !NT_SUCCESS(
            NtQueryInformationFile(look, &io, &basic, sizeof basic, FileBasicInformation))) {
        NtClose(look);
        return STATUS_CANNOT_DELETE;
    }
    // A deletion removes a name, which may need no right on the file (on
    // Linux it needs none): the file is asked as it is first, held by
    // nothing of the program's, so that its name goes at once.
    NtClose(look);
    if (DeleteName(place, known, identity)) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(plat::OpenToLook(&look, place, &known))) {
        return STATUS_CANNOT_DELETE;
    }
    // Windows wants the right to delete the file, and no read-only
    // attribute: the file is opened up for it, recorded first, so that the
    // next run gives back what a kill leaves. A file whose access list
    // cannot be read and kept is not opened up.
    PlatSavedAccess* saved = nullptr;
    HANDLE changed = nullptr;
    const bool openedUp =
        NT_SUCCESS(plat::OpenUp(place, look, GENERIC_ALL, &basic.FileAttributes, &saved, &changed));
    NtClose(look);
    if (changed != nullptr) {
        NtClose(changed);
    }
    if (!openedUp) {
        return STATUS_CANNOT_DELETE;
    }
    // Held from here on: the file may have another name, or be given one
    // while it is open to all, and every other name outlives this one. It
    // gets back what it had through this handle before the name goes, which
    // is once the handle closes (Windows keeps a name asked to go while a
    // handle opened through it lives). Without it the file is not deleted,
    // and the record gives it back.
    HANDLE held = nullptr;
    if (!NT_SUCCESS(plat::OpenAtWithId(&held, place, kGiveBackRights, &known))) {
        plat::KeepAccessRecord(saved);
        plat::ForgetAccess(saved);
        return STATUS_CANNOT_DELETE;
    }
    plat::SetAttributes(held, FILE_ATTRIBUTE_NORMAL);
    // A file that keeps other names is never spoiled: they are its owner's.
    if (!AskDeletion(place, known) && plat::NameCountOf(held) == 1) {
        Overwrite(place, known);
    }
    plat::RestoreAccess(held, saved, &basic.FileAttributes);
    NtClose(held);
    // A file that is still there was not deleted, whatever the last try did.
    return plat::ShownGone(place.folder, place.name, identity) ? STATUS_SUCCESS
                                                               : STATUS_CANNOT_DELETE;
}

NTSTATUS PlatDeleteFile(const char16_t* path, PlatMetLink* met) {
    if (path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, path, met);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        return STATUS_SUCCESS;  // its folder is not there: neither is it
    }
    if (NT_SUCCESS(status)) {
        status = PlatDeleteFileAt(place, nullptr);
    }
    PlatClosePlace(&place);
    return status;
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
