// Deleting files now, harder each time, or at the next reboot, and saying
// why a file stays.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"
#include "native/plat/record_store.h"
#include "nt/registry.h"
#include "nt/sync.h"

namespace {

constexpr char16_t kSessionManager[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingRenames[] = u"PendingFileRenameOperations";

// Asks for the name's deletion through a handle opened beneath the place's
// folder and checked to be the file of `id`: the step's status. The name
// goes once no handle opened through it is left.
NTSTATUS AskDeletion(const PlatPlace& place, LONGLONG id) {
    HANDLE file = nullptr;
    NTSTATUS status = plat::OpenAtWithId(&file, place, DELETE | FILE_READ_ATTRIBUTES, &id);
    if (NT_SUCCESS(status)) {
        status = plat::SetDeleteDisposition(file);
        NtClose(file);
    }
    return status;
}

// A refusal that says why, rather than that the file system said no.
bool NamesItsCause(NTSTATUS status) {
    return status == STATUS_MEDIA_WRITE_PROTECTED || status == STATUS_DISK_FULL ||
           status == STATUS_LOG_FILE_FULL || status == STATUS_SHARING_VIOLATION ||
           status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_IO_DEVICE_ERROR;
}

// Keeps the refusal of a step that failed: the latest, unless an earlier
// one named its cause and this one does not.
void Note(NTSTATUS* refused, NTSTATUS status) {
    if (!NT_SUCCESS(status) && (NamesItsCause(status) || !NamesItsCause(*refused))) {
        *refused = status;
    }
}

// Why a file asked to go is still there: the refusal of a step where it
// names its cause; else (the file system said no, or took the request and
// kept the name: a host may fail only as the name goes) what its disk says
// of itself, mounted read-only or full.
NTSTATUS WhyStill(HANDLE folder, NTSTATUS refused) {
    if (NamesItsCause(refused)) {
        return refused;
    }
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS asked = NtQueryVolumeInformationFile(folder, &io, &volume, sizeof volume,
                                                        FileFsAttributeInformation);
    if ((NT_SUCCESS(asked) || asked == STATUS_BUFFER_OVERFLOW) &&
        (volume.FileSystemAttributes & FILE_READ_ONLY_VOLUME) != 0) {
        return STATUS_MEDIA_WRITE_PROTECTED;
    }
    FILE_FS_SIZE_INFORMATION size{};
    if (NT_SUCCESS(
            NtQueryVolumeInformationFile(folder, &io, &size, sizeof size, FileFsSizeInformation)) &&
        size.TotalAllocationUnits.QuadPart != 0 && size.AvailableAllocationUnits.QuadPart == 0) {
        return STATUS_DISK_FULL;
    }
    return NT_SUCCESS(refused) ? STATUS_CANNOT_DELETE : refused;
}

// Spoils the file's "MZ" so that it can no longer be loaded: recorded first,
// unless a record names it already (`recorded`), so that each later run
// tries its deletion again and says it is there. A file that does not start
// with "MZ", one spoiled already among them, is left as it is. True when
// its first bytes were overwritten; `*record` then holds the record, and
// `*unsaved` the status of a flush of them that failed.
bool Spoil(const PlatPlace& place, LONGLONG id, bool recorded, PlatRecord** record,
           NTSTATUS* unsaved) {
    HANDLE file = nullptr;
    const NTSTATUS opened = plat::OpenAt(
        &file, place, FILE_READ_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_VALID_FLAGS, FILE_SYNCHRONOUS_IO_NONALERT);
    if (!NT_SUCCESS(plat::KeepIfFileId(&file, id, opened))) {
        return false;
    }
    uint8_t head[2] = {};
    LARGE_INTEGER start{};
    IO_STATUS_BLOCK io{};
    bool spoiled = false;
    if (NT_SUCCESS(
            NtReadFile(file, nullptr, nullptr, nullptr, &io, head, sizeof head, &start, nullptr)) &&
        io.Information == sizeof head && head[0] == 'M' && head[1] == 'Z' &&
        (recorded || NT_SUCCESS(plat::RecordSpoiled(record, place.folder, place.path, file)))) {
        const uint8_t zeros[2] = {0, 0};
        spoiled = NT_SUCCESS(plat::WriteAt(file, zeros, sizeof zeros, 0));
        if (spoiled) {
            *unsaved = plat::FlushThrough(file);
        }
    }
    NtClose(file);
    return spoiled;
}

constexpr ACCESS_MASK kGiveBackRights =
    READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

// A deletion whose change its disk did not save: the file is still said to
// be there, with the flush's status.
NTSTATUS NotSaved(PlatDeletion* said, NTSTATUS status) {
    said->refused = status;
    said->unsaved = true;
    return STATUS_CANNOT_DELETE;
}

// The name's going through to the disk: the folder's entries flushed.
NTSTATUS FlushGone(const PlatPlace& place) {
    return plat::FlushFolder(place.folder);
}

}  // namespace

bool plat::FileExists(const char16_t* path) {
    HANDLE file = nullptr;
    const NTSTATUS status = plat::OpenPath(&file, path, {SYNCHRONIZE, 0, FILE_OPEN_REPARSE_POINT});
    if (NT_SUCCESS(status)) {
        NtClose(file);
        return true;
    }
    return status == STATUS_SHARING_VIOLATION || status == STATUS_ACCESS_DENIED;
}

NTSTATUS plat::DeleteFileAt(const PlatPlace& place, const LONGLONG* id, PlatDeletion* deletion,
                            bool recorded) {
    PlatDeletion unasked{};
    PlatDeletion* said = deletion != nullptr ? deletion : &unasked;
    said->refused = STATUS_SUCCESS;
    said->spoiled = false;
    said->unsaved = false;
    HANDLE look = nullptr;
    NTSTATUS status = plat::OpenToLook(&look, place, id);
    if (status == STATUS_ACCESS_DENIED) {
        status = plat::OpenAtWithId(&look, place, FILE_READ_ATTRIBUTES, id);
    }
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        // Gone already; with an id, the name holds no such file.
        said->refused =
            id == nullptr || status == STATUS_OBJECT_PATH_NOT_FOUND ? STATUS_SUCCESS : status;
        return said->refused;
    }
    if (!NT_SUCCESS(status)) {
        said->refused = status;
        return status == STATUS_SHARING_VIOLATION ? STATUS_CANNOT_DELETE : status;
    }
    // Every later step checks this id and identity: the file first found.
    LONGLONG known = 0;
    plat::record::Identity identity{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(plat::QueryFileId(look, &known)) ||
        !NT_SUCCESS(plat::QueryIdentity(look, &identity)) ||
        !NT_SUCCESS(
            NtQueryInformationFile(look, &io, &basic, sizeof basic, FileBasicInformation))) {
        NtClose(look);
        said->refused = STATUS_CANNOT_DELETE;
        return STATUS_CANNOT_DELETE;
    }
    // A deletion removes a name, which may need no right on the file (on
    // Linux it needs none): the file is asked as it is first, held by
    // nothing of the program's, so that its name goes at once.
    NtClose(look);
    NTSTATUS refused = AskDeletion(place, known);
    if (NT_SUCCESS(refused) && plat::ShownGone(place.folder, place.name, identity)) {
        const NTSTATUS flushed = FlushGone(place);
        return NT_SUCCESS(flushed) ? STATUS_SUCCESS : NotSaved(said, flushed);
    }
    status = plat::OpenToLook(&look, place, &known);
    if (!NT_SUCCESS(status)) {
        Note(&refused, status);
        said->refused = WhyStill(place.folder, refused);
        return STATUS_CANNOT_DELETE;
    }
    // Windows wants the right to delete the file, and no read-only
    // attribute: the file is opened up for it, recorded first, so that the
    // next run gives back what a kill leaves. A file whose access list
    // cannot be read and kept is not opened up.
    PlatSavedAccess* saved = nullptr;
    HANDLE changed = nullptr;
    status = plat::OpenUp(place, look, GENERIC_ALL, &basic.FileAttributes, &saved, &changed);
    NtClose(look);
    if (!NT_SUCCESS(status)) {
        Note(&refused, status);
        said->refused = WhyStill(place.folder, refused);
        return STATUS_CANNOT_DELETE;
    }
    // Held from here on: the file may have another name, or be given one
    // while it is open to all, and every other name outlives this one. It
    // gets back what it had through this handle before the name goes, which
    // is once the handle closes (Windows keeps a name asked to go while a
    // handle opened through it lives). Without it the file is not deleted,
    // and gets its own back at once through the handle that opened it up
    // (failing that, its record gives it back).
    HANDLE held = nullptr;
    status = plat::OpenAtWithId(&held, place, kGiveBackRights, &known);
    if (!NT_SUCCESS(status)) {
        NTSTATUS unsaved = STATUS_SUCCESS;
        plat::RestoreAccessAt(place, changed, saved, nullptr, &unsaved);
        NtClose(changed);
        if (!NT_SUCCESS(unsaved)) {
            return NotSaved(said, unsaved);
        }
        Note(&refused, status);
        said->refused = WhyStill(place.folder, refused);
        return STATUS_CANNOT_DELETE;
    }
    NtClose(changed);
    Note(&refused, plat::SetAttributes(held, FILE_ATTRIBUTE_NORMAL));
    // What the file gets back reaches the disk through a handle that may
    // write it, had while it is opened up and not read-only, before its
    // deletion is asked (which keeps any other open out).
    HANDLE writing = plat::ReopenToFlush(held);
    // A file that keeps other names is never spoiled: they are its owner's.
    PlatRecord* spoil = nullptr;
    NTSTATUS unsaved = STATUS_SUCCESS;
    status = AskDeletion(place, known);
    Note(&refused, status);
    const bool alone = plat::NameCountOf(held) == 1;
    if (!NT_SUCCESS(status) && alone) {
        said->spoiled = Spoil(place, known, recorded, &spoil, &unsaved);
    }
    const bool given = NT_SUCCESS(plat::GiveAccessBack(held, plat::AccessDescriptor(*saved),
                                                       &basic.FileAttributes));
    if (given && writing != nullptr && NT_SUCCESS(unsaved)) {
        unsaved = plat::FlushThrough(writing);
    }
    if (writing != nullptr) {
        NtClose(writing);
    }
    NtClose(held);
    // A file that is still there was not deleted, whatever the last try did.
    const bool gone = plat::ShownGone(place.folder, place.name, identity);
    // Its folder through to the disk, then the records it needs no more:
    // the spoiled file's once it is gone, and the grant's once it has its
    // own back or went with its one name.
    HANDLE folder = nullptr;
    if (NT_SUCCESS(unsaved)) {
        unsaved = plat::OpenFolderToFlush(place.folder, &folder);
    }
    if (NT_SUCCESS(unsaved)) {
        HANDLE* records[] = {gone && spoil != nullptr ? &spoil->file : nullptr,
                             (given || (gone && alone)) && saved->record != nullptr
                                 ? &saved->record->file
                                 : nullptr};
        unsaved = plat::CommitStep(&folder, 1, records, 2);
    }
    if (folder != nullptr) {
        NtClose(folder);
    }
    // A record still held guards what is not shown done, or not saved.
    plat::KeepAccessRecord(saved);
    plat::ForgetAccess(saved);
    if (!NT_SUCCESS(unsaved)) {
        PlatKeepRecord(&spoil);
        return NotSaved(said, unsaved);
    }
    if (gone) {
        said->spoiled = false;
        PlatRecordDone(&spoil);
        return STATUS_SUCCESS;
    }
    // The record of a spoiled file stays for the runs after; one whose
    // overwrite did not happen guards nothing.
    if (said->spoiled) {
        PlatKeepRecord(&spoil);
    } else {
        PlatRecordDone(&spoil);
    }
    said->refused = WhyStill(place.folder, refused);
    return STATUS_CANNOT_DELETE;
}

void PlatForgetDeletion(PlatDeletion* deletion) {
    CrtFree(deletion->path);
    *deletion = PlatDeletion{};
}

NTSTATUS PlatDeleteFileAt(const PlatPlace& place, const LONGLONG* id, PlatDeletion* deletion) {
    return plat::DeleteFileAt(place, id, deletion, false);
}

NTSTATUS PlatDeleteFile(const char16_t* path, PlatMetLink* met, PlatDeletion* deletion) {
    if (deletion != nullptr) {
        *deletion = PlatDeletion{};
    }
    if (path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, path, met);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND) {
        return STATUS_SUCCESS;  // its folder is not there: neither is it
    }
    if (NT_SUCCESS(status)) {
        status = PlatDeleteFileAt(place, nullptr, deletion);
    } else if (deletion != nullptr) {
        deletion->refused = status;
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
