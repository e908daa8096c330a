// The store of the program's records: its own folders, checked before use;
// records written through to the disk before their step, held while their
// work goes on, and deleted only once it is shown done; and the pass of a
// run that starts, which plays back what ended runs left.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/plat/recovery.h"
#include "nt/security.h"
#include "nt/sync.h"

namespace {

using plat::record::Decoded;
using plat::record::Identity;
using plat::record::Kind;

constexpr unsigned kRecordNameTries = 16;
constexpr char16_t kProgramFolder[] = u"\\??\\C:\\ZamtorTemp";
constexpr char16_t kRecordFolderName[] = u"Records";
// A record's name: 16 upper-case hexadecimal digits and this ending.
constexpr size_t kRecordDigits = 16;
constexpr char16_t kRecordEnding[] = u".rec";
constexpr size_t kRecordNameUnits = kRecordDigits + sizeof kRecordEnding / 2 - 1;
constexpr ULONG kRecordOptions =
    FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
constexpr ACCESS_MASK kFolderLooks = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;
// Making files in it and flushing their names need write access.
constexpr ACCESS_MASK kFolderUses = FILE_ADD_FILE;
constexpr ACCESS_MASK kFolderMends = WRITE_DAC | FILE_WRITE_EA;
// The host's mode bits of group and others.
constexpr ULONG kOthersModeBits = 0077;
constexpr ULONG kOthersWriteBits = 0022;

NTSTATUS Write(HANDLE file, const void* data, ULONG length, LONGLONG at) {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER offset{};
    offset.QuadPart = at;
    const NTSTATUS status =
        NtWriteFile(file, nullptr, nullptr, nullptr, &io, data, length, &offset, nullptr);
    return NT_SUCCESS(status) && io.Information != length ? STATUS_DISK_FULL : status;
}

NTSTATUS Flush(HANDLE file) {
    IO_STATUS_BLOCK io{};
    return NtFlushBuffersFile(file, &io);
}

// The host's mode bits where the file system keeps them.
bool HostModeOf(HANDLE file, ULONG* mode) {
    FILE_STAT_LX_INFORMATION lx{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(file, &io, &lx, sizeof lx, FileStatLxInformation)) ||
        (lx.LxFlags & LX_FILE_METADATA_HAS_MODE) == 0) {
        return false;
    }
    *mode = lx.LxMode;
    return true;
}

NTSTATUS SetHostMode(HANDLE file, ULONG mode) {
    alignas(ULONG) uint8_t entry[plat::kHostValueBytes];
    const size_t length = plat::PutHostValue(entry, 0, "$LXMOD", mode);
    reinterpret_cast<FILE_FULL_EA_INFORMATION*>(entry)->NextEntryOffset = 0;
    IO_STATUS_BLOCK io{};
    return NtSetEaFile(file, &io, entry, static_cast<ULONG>(length));
}

// What is wrong with a folder the program keeps its files in, through its
// handle: a link or a file in its place, another owner, or others' write.
PlatFolderFault FolderFault(HANDLE folder, PSID user) {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(
            NtQueryInformationFile(folder, &io, &basic, sizeof basic, FileBasicInformation))) {
        return kPlatFolderFailed;
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return kPlatFolderLink;
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return kPlatFolderNotFolder;
    }
    if (!plat::OwnedBy(folder, user)) {
        return kPlatFolderOtherOwner;
    }
    ULONG mode = 0;
    const bool others = plat::OthersMayWrite(folder, user) ||
                        (HostModeOf(folder, &mode) && (mode & kOthersWriteBits) != 0);
    return others ? kPlatFolderOthersWrite : kPlatFolderOk;
}

// Takes away what others may do in a folder the program owns: its access
// list and the host's mode become the program's alone.
void MakePrivate(HANDLE folder) {
    plat::PrivateDescriptor alone(true);
    if (NT_SUCCESS(alone.status())) {
        NtSetSecurityObject(folder, DACL_SECURITY_INFORMATION, alone.descriptor());
    }
    ULONG mode = 0;
    if (HostModeOf(folder, &mode)) {
        SetHostMode(folder, mode & ~kOthersModeBits);
    }
}

// Opens one of the program's folders (`name` in `parent`, or a full NT name)
// and checks it through the handle; with `create` it makes it first where
// it is missing, the program's alone whatever the umask. With `mend` a
// folder that others may write is put right when the program owns it.
PlatFolderFault OpenOwnFolder(HANDLE parent, const char16_t* name, bool create, bool mend,
                              PSID user, HANDLE* folder, NTSTATUS* status) {
    plat::ObjectName object(name, parent);
    plat::PrivateDescriptor alone(true);
    *status = !object.ok() ? STATUS_INSUFFICIENT_RESOURCES : alone.status();
    if (!NT_SUCCESS(*status)) {
        return kPlatFolderFailed;
    }
    IO_STATUS_BLOCK io{};
    constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    constexpr ULONG kOptions = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
    *status = STATUS_OBJECT_NAME_COLLISION;
    if (create) {
        object.attributes()->SecurityDescriptor = alone.descriptor();
        *status = NtCreateFile(folder, kFolderLooks | kFolderUses | SYNCHRONIZE,
                               object.attributes(), &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShare,
                               FILE_CREATE, kOptions | FILE_DIRECTORY_FILE, nullptr, 0);
        object.attributes()->SecurityDescriptor = nullptr;
    }
    if (*status == STATUS_OBJECT_NAME_COLLISION) {
        // One that is there already is looked at as it is, a link as itself.
        *status = NtOpenFile(folder, kFolderLooks | kFolderUses | kFolderMends | SYNCHRONIZE,
                             object.attributes(), &io, kShare, kOptions);
        if (*status == STATUS_ACCESS_DENIED) {
            *status = NtOpenFile(folder, kFolderLooks | SYNCHRONIZE, object.attributes(), &io,
                                 kShare, kOptions);
        }
    }
    if (!NT_SUCCESS(*status)) {
        *folder = nullptr;
        return kPlatFolderFailed;
    }
    PlatFolderFault fault = FolderFault(*folder, user);
    if (fault == kPlatFolderOthersWrite && mend) {
        MakePrivate(*folder);
        fault = FolderFault(*folder, user);
    }
    if (fault != kPlatFolderOk) {
        NtClose(*folder);
        *folder = nullptr;
    }
    return fault;
}

// The folder of the records inside the program's folder, both checked (and
// with `create` made, with `mend` put right) as OpenOwnFolder does. `*wrong`
// says which is at fault.
PlatFolderFault OpenRecordFolder(bool create, bool mend, HANDLE* folder, const char16_t** wrong,
                                 NTSTATUS* status) {
    *folder = nullptr;
    *wrong = kPlatProgramFolder;
    TOKEN_USER* user = plat::QueryTokenUser(status);
    if (user == nullptr) {
        return kPlatFolderFailed;
    }
    HANDLE program = nullptr;
    PlatFolderFault fault =
        OpenOwnFolder(nullptr, kProgramFolder, create, mend, user->User.Sid, &program, status);
    if (fault == kPlatFolderOk) {
        *wrong = kPlatRecordFolder;
        fault =
            OpenOwnFolder(program, kRecordFolderName, create, mend, user->User.Sid, folder, status);
        NtClose(program);
    }
    CrtFree(user);
    return fault;
}

NTSTATUS CreateRecordFile(HANDLE folder, HANDLE* file) {
    plat::PrivateDescriptor alone(true);
    NTSTATUS status = alone.status();
    for (unsigned attempt = 0; NT_SUCCESS(alone.status()) && attempt < kRecordNameTries;
         ++attempt) {
        char16_t name[24];
        plat::FormatText(name, sizeof name / sizeof *name, u"%016I64X%s",
                         static_cast<unsigned long long>(plat::FreshValue()), kRecordEnding);
        plat::ObjectName object(name, folder);
        object.attributes()->SecurityDescriptor = alone.descriptor();
        IO_STATUS_BLOCK io{};
        // Shared for reading only: a walk may read what a live record names,
        // and an open that shares nothing (the next run's) is refused while
        // its run holds it.
        status = NtCreateFile(file, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                              object.attributes(), &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                              FILE_SHARE_READ, FILE_CREATE,
                              FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }
    return status;
}

// The whole record (heap, `*length` bytes, none for an empty one) read
// through its handle: STATUS_SUCCESS, or why it could not be read (the
// record is then kept). One longer than any record is read as its mark
// alone, which tells it is none of this program's to act on.
NTSTATUS ReadWholeRecord(HANDLE record, uint8_t** bytes, ULONG* length) {
    *bytes = nullptr;
    *length = 0;
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtQueryInformationFile(record, &io, &standard, sizeof standard, FileStandardInformation);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const LONGLONG size = standard.EndOfFile.QuadPart;
    if (size < 0) {
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG wanted = size > plat::record::kLargestRecord ? 8 : static_cast<ULONG>(size);
    if (wanted == 0) {
        return STATUS_SUCCESS;
    }
    *bytes = static_cast<uint8_t*>(CrtAlloc(wanted));
    if (*bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    LARGE_INTEGER offset{};
    status = NtReadFile(record, nullptr, nullptr, nullptr, &io, *bytes, wanted, &offset, nullptr);
    if (NT_SUCCESS(status) && io.Information != wanted) {
        status = STATUS_UNSUCCESSFUL;  // it changed while it was read
    }
    if (!NT_SUCCESS(status)) {
        CrtFree(*bytes);
        *bytes = nullptr;
        return status;
    }
    // Longer than any record: its mark is read, and more would be malformed.
    *length = size > plat::record::kLargestRecord ? plat::record::kLargestRecord + 1 : wanted;
    return STATUS_SUCCESS;
}

// What a record's bytes say, for one longer than any record too.
Decoded DecodeRead(const uint8_t* bytes, ULONG length, plat::record::Record* said) {
    if (length > plat::record::kLargestRecord) {
        plat::record::Record ignored{};
        return plat::record::Decode(bytes, 8, &ignored) == Decoded::kOtherFormat
                   ? Decoded::kOtherFormat
                   : Decoded::kMalformed;
    }
    return plat::record::Decode(bytes, length, said);
}

// Whether `name` is one the program gives its records.
bool IsRecordName(const char16_t* name) {
    if (plat::TextLength(name) != kRecordNameUnits) {
        return false;
    }
    for (size_t i = 0; i < kRecordDigits; ++i) {
        if (!((name[i] >= u'0' && name[i] <= u'9') || (name[i] >= u'A' && name[i] <= u'F'))) {
            return false;
        }
    }
    return plat::EqualsIgnoreCase(name + kRecordDigits, kRecordEnding);
}

// The names of the records' folder named as records are, listed to the end
// before any is handled (heap, `*count` of kRecordNameUnits + 1 units each);
// false when the listing broke off.
bool ListRecordNames(HANDLE folder, char16_t** names, size_t* count) {
    *names = nullptr;
    *count = 0;
    size_t capacity = 0;
    alignas(8) uint8_t buffer[4096];
    for (bool restart = true;; restart = false) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer,
                                                     sizeof buffer, FileDirectoryInformation,
                                                     FALSE_B, nullptr, restart ? TRUE_B : FALSE_B);
        if (status == STATUS_NO_MORE_FILES || status == STATUS_NO_SUCH_FILE) {
            return true;
        }
        if (!NT_SUCCESS(status)) {
            return false;
        }
        for (size_t at = 0;
             at + offsetof(FILE_DIRECTORY_INFORMATION, FileName) <= io.Information;) {
            FILE_DIRECTORY_INFORMATION entry{};
            CrtMemCpy(&entry, buffer + at, offsetof(FILE_DIRECTORY_INFORMATION, FileName));
            const size_t end =
                at + offsetof(FILE_DIRECTORY_INFORMATION, FileName) + entry.FileNameLength;
            if (end > io.Information) {
                return false;
            }
            char16_t name[kRecordNameUnits + 1] = {};
            if (entry.FileNameLength == kRecordNameUnits * sizeof(char16_t) &&
                (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                CrtMemCpy(name, buffer + at + offsetof(FILE_DIRECTORY_INFORMATION, FileName),
                          entry.FileNameLength);
            }
            if (IsRecordName(name)) {
                if (*count == capacity) {
                    capacity = capacity == 0 ? 64 : capacity * 2;
                    auto* grown = static_cast<char16_t*>(
                        CrtHeapRealloc(*names, capacity * (kRecordNameUnits + 1) * 2));
                    if (grown == nullptr) {
                        return false;
                    }
                    *names = grown;
                }
                CrtMemCpy(*names + *count * (kRecordNameUnits + 1), name, sizeof name);
                ++*count;
            }
            if (entry.NextEntryOffset == 0) {
                break;
            }
            at += entry.NextEntryOffset;
        }
    }
}

// A DOS path of an NT path, for the console: "\??\" taken off.
const char16_t* Shown(const char16_t* path) {
    return path != nullptr && plat::StartsWithIgnoreCase(path, u"\\??\\") ? path + 4 : path;
}

PlatRecordKind KindTold(Kind kind) {
    return kind == Kind::kAside   ? kPlatRecordAside
           : kind == Kind::kGrant ? kPlatRecordGrant
                                  : kPlatRecordMade;
}

// The NT path and folder id a record's work lies in.
struct Where {
    const char16_t* path;
    LONGLONG folder;
    bool earlier;
    plat::record::Volume volume;
};

Where WhereOf(const plat::record::Record& said, const plat::Texts& texts) {
    switch (said.kind) {
        case Kind::kAside:
            return {texts.path, said.aside.folderKnown ? said.aside.folder : 0,
                    said.aside.file.earlier, said.aside.volume};
        case Kind::kGrant:
            return {texts.path, said.grant.folder, said.grant.file.earlier, said.grant.volume};
        case Kind::kMade:
            break;
    }
    return {texts.path, said.made.folder, said.made.file.earlier, said.made.volume};
}

// One record of the folder, held unshared while the pass goes on.
struct Held {
    HANDLE file = nullptr;
    char16_t name[kRecordNameUnits + 1] = {};
    uint8_t* bytes = nullptr;
    plat::record::Record said{};
    plat::Texts texts{};
    bool done = false;
    plat::Waiting why{};
};

// Deletes a record through its handle (DELETE access) and shows it gone
// from the records' folder; a record whose deletion was not taken stays.
void DeleteRecord(HANDLE folder, const char16_t* name, HANDLE* record) {
    Identity identity{};
    plat::IdentityOf(*record, &identity);
    plat::SetDeleteDisposition(*record);
    NtClose(*record);
    *record = nullptr;
    plat::ShownGone(folder, name, identity);
}

void Tell(PlatRecordWaits waits, void* context, const Held& held) {
    if (waits == nullptr) {
        return;
    }
    PlatWait wait{};
    wait.kind = KindTold(held.said.kind);
    wait.reason = held.why.reason;
    wait.file = Shown(held.texts.path);
    wait.aside = held.said.kind == Kind::kAside ? Shown(held.texts.aside) : nullptr;
    wait.status = held.why.status;
    wait.expectedSerial = held.why.expectedSerial;
    wait.foundSerial = held.why.foundSerial;
    waits(context, wait);
}

// Whether a record of a file moved aside names `path` as where the file
// went: an exchange of names puts the file at its copy's name.
bool AsideNames(const Held* records, size_t count, const char16_t* path) {
    for (size_t i = 0; i < count; ++i) {
        const Held& other = records[i];
        if (!other.done && other.said.kind == Kind::kAside && other.texts.aside != nullptr &&
            plat::EqualsIgnoreCase(other.texts.aside, path)) {
            return true;
        }
    }
    return false;
}

// A record of a file moved aside that waits, for the file a grant opened
// up: the grant waits with it, as the file it names is not back.
const Held* AsideWaitingFor(const Held* records, size_t count, const Identity& file) {
    for (size_t i = 0; i < count; ++i) {
        const Held& other = records[i];
        if (!other.done && other.said.kind == Kind::kAside &&
            plat::record::SameFile(other.said.aside.file, file)) {
            return &other;
        }
    }
    return nullptr;
}

// Plays one held record back: its folder opened by its path and checked.
void PlayBackOne(Held* held, const Held* records, size_t count, PSID user) {
    held->why = plat::Waiting{};
    if (held->said.kind == Kind::kGrant) {
        if (const Held* aside = AsideWaitingFor(records, count, held->said.grant.file)) {
            held->why = aside->why;
            return;
        }
    }
    const Where where = WhereOf(held->said, held->texts);
    const size_t nameStart = where.path != nullptr ? plat::NameStartOf(where.path) : 0;
    if (nameStart == 0) {
        held->done = true;  // a record that names nothing (left empty by a kill)
        return;
    }
    HANDLE folder = nullptr;
    if (!plat::OpenRecordedFolder(where.path, nameStart, where.folder, where.earlier, where.volume,
                                  &folder, &held->why)) {
        return;
    }
    const bool byName =
        held->said.kind != Kind::kMade || !AsideNames(records, count, held->texts.path);
    held->done = plat::PlayBack(held->said, held->texts, folder, user, byName, &held->why);
    NtClose(folder);
}

// Opens, reads and decodes one record of the pass; false when it is none to
// act on: a live run's (held), another's, of another format. One not whole
// goes; one that cannot be read is kept and told.
bool TakeRecord(HANDLE folder, PSID user, Held* held, PlatRecordWaits waits, void* context) {
    plat::ObjectName object(held->name, folder);
    IO_STATUS_BLOCK io{};
    if (!object.ok() ||
        !NT_SUCCESS(NtOpenFile(&held->file, GENERIC_READ | DELETE | READ_CONTROL | SYNCHRONIZE,
                               object.attributes(), &io, 0, kRecordOptions))) {
        held->file = nullptr;
        return false;  // a live run's record, held open, among them
    }
    if (!plat::OwnedBy(held->file, user)) {
        NtClose(held->file);
        held->file = nullptr;
        return false;
    }
    ULONG length = 0;
    const NTSTATUS read = ReadWholeRecord(held->file, &held->bytes, &length);
    const Decoded decoded =
        NT_SUCCESS(read) ? DecodeRead(held->bytes, length, &held->said) : Decoded::kOtherFormat;
    bool take = NT_SUCCESS(read) && decoded == Decoded::kWellFormed &&
                plat::TextsOf(held->said, held->bytes, &held->texts);
    if (!NT_SUCCESS(read) || (decoded == Decoded::kWellFormed && !take)) {
        // Kept for a run that can read it.
        if (waits != nullptr) {
            char16_t path[sizeof kPlatRecordFolder / 2 + kRecordNameUnits + 1];
            plat::FormatText(path, sizeof path / sizeof *path, u"%s\\%s", kPlatRecordFolder,
                             held->name);
            PlatWait wait{};
            wait.kind = kPlatRecordMade;
            wait.reason = kPlatWaitUnreadable;
            wait.file = path;
            wait.status = NT_SUCCESS(read) ? STATUS_INSUFFICIENT_RESOURCES : read;
            waits(context, wait);
        }
        take = false;
    } else if (decoded == Decoded::kMalformed) {
        // Written whole before its step, a record that is not was cut short
        // before anything it names was done: it goes, not acted on.
        DeleteRecord(folder, held->name, &held->file);
    }
    if (!take && held->file != nullptr) {
        NtClose(held->file);
        held->file = nullptr;
    }
    return take;
}

void Release(Held* held) {
    if (held->file != nullptr) {
        NtClose(held->file);
    }
    CrtFree(held->bytes);
    plat::FreeTexts(&held->texts);
}

// The identity of what `path` names, opened as itself without taking part
// in sharing: the operator's or the walk's own path. `*lasting` says
// whether its volume keeps ids for good.
bool IdentityAt(const char16_t* path, ULONG options, Identity* identity, bool* lasting = nullptr) {
    HANDLE file = nullptr;
    if (!NT_SUCCESS(
            plat::OpenPath(&file, path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                           options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT))) {
        return false;
    }
    const bool known = plat::IdentityOf(file, identity);
    if (lasting != nullptr) {
        *lasting = plat::KeepsIds(file);
    }
    NtClose(file);
    return known;
}

// Closes a record, deleted first when `done`.
void ReleaseRecord(PlatRecord** record, bool done) {
    PlatRecord* open = *record;
    if (open == nullptr) {
        return;
    }
    if (open->file != nullptr) {
        if (done) {
            plat::SetDeleteDisposition(open->file);
        }
        NtClose(open->file);
    }
    CrtFree(open->bytes);
    CrtFree(open);
    *record = nullptr;
}

// The record's bytes for a made file at `path` in the folder of
// `folderId` on `volume`, its id not yet known.
uint8_t* MadeBytes(const UNICODE_STRING& path, LONGLONG folderId,
                   const plat::record::Volume& volume, ULONG* length) {
    plat::record::Made made{};
    made.folder = folderId;
    made.volume = volume;
    *length = plat::record::MadeLength(path.Length);
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(*length));
    if (bytes != nullptr) {
        plat::record::EncodeMade(made, path.Buffer, path.Length, bytes);
    }
    return bytes;
}

// Writes `bytes` (heap, taken over) over a record the run holds, through to
// the disk: the path it names changed before its file was made.
NTSTATUS RewriteRecord(PlatRecord* record, uint8_t* bytes, ULONG length) {
    FILE_END_OF_FILE_INFORMATION end{};
    end.EndOfFile.QuadPart = length;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = Write(record->file, bytes, length, 0);
    if (NT_SUCCESS(status)) {
        status =
            NtSetInformationFile(record->file, &io, &end, sizeof end, FileEndOfFileInformation);
    }
    if (NT_SUCCESS(status)) {
        status = Flush(record->file);
    }
    if (NT_SUCCESS(status)) {
        CrtFree(record->bytes);
        record->bytes = bytes;
        record->length = length;
    } else {
        CrtFree(bytes);
    }
    return status;
}

// Records a made file at `path` in `folder` (null: the folder its path
// names, looked up for its id).
NTSTATUS RecordMade(PlatRecord** record, HANDLE folder, const char16_t* path) {
    plat::FilePath nt(path);
    if (!nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    HANDLE opened = nullptr;
    if (folder == nullptr) {
        char16_t* text = plat::CopyText(nt.name().Buffer, nt.name().Length / 2);
        const size_t nameStart = text != nullptr ? plat::NameStartOf(text) : 0;
        plat::Waiting ignored;
        if (nameStart != 0) {
            plat::OpenRecordedFolder(text, nameStart, 0, false, plat::record::Volume{}, &opened,
                                     &ignored);
        }
        CrtFree(text);
        folder = opened;
    }
    LONGLONG folderId = 0;
    plat::record::Volume volume{};
    if (folder != nullptr && !plat::FileIdOf(folder, &folderId)) {
        folderId = 0;
    }
    if (folder != nullptr) {
        plat::VolumeOf(folder, &volume);
    }
    if (opened != nullptr) {
        NtClose(opened);
    }
    ULONG length = 0;
    uint8_t* bytes = MadeBytes(nt.name(), folderId, volume, &length);
    if (bytes == nullptr) {
        PlatKeepRecord(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (*record == nullptr) {
        return plat::WriteNewRecord(record, bytes, length);
    }
    const NTSTATUS status = RewriteRecord(*record, bytes, length);
    if (!NT_SUCCESS(status)) {
        PlatKeepRecord(record);
    }
    return status;
}

}  // namespace

uint64_t plat::FreshValue() {
    LARGE_INTEGER time{};
    LARGE_INTEGER counter{};
    LUID luid{};
    NtQuerySystemTime(&time);
    NtQueryPerformanceCounter(&counter, nullptr);
    NtAllocateLocallyUniqueId(&luid);
    const uint64_t parts[] = {
        static_cast<uint64_t>(time.QuadPart), static_cast<uint64_t>(counter.QuadPart),
        (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart,
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&time))};
    uint64_t value = 0;
    for (const uint64_t part : parts) {
        // The finaliser of SplitMix64: every bit of the input moves every bit.
        value += part + 0x9E3779B97F4A7C15ULL;
        value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
        value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
        value ^= value >> 31;
    }
    return value;
}

NTSTATUS plat::WriteNewRecord(PlatRecord** record, uint8_t* bytes, ULONG length) {
    *record = static_cast<PlatRecord*>(CrtAlloc(sizeof(PlatRecord)));
    if (*record == nullptr) {
        CrtFree(bytes);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    **record = PlatRecord{nullptr, bytes, length};
    HANDLE records = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (OpenRecordFolder(true, true, &records, &wrong, &status) != kPlatFolderOk &&
        NT_SUCCESS(status)) {
        status = STATUS_ACCESS_DENIED;  // a folder others have a hand in
    }
    if (NT_SUCCESS(status)) {
        status = CreateRecordFile(records, &(*record)->file);
    }
    if (NT_SUCCESS(status)) {
        status = Write((*record)->file, bytes, length, 0);
    }
    if (NT_SUCCESS(status)) {
        status = Flush((*record)->file);
    }
    // The record's own name reaches the disk before its step is taken.
    if (NT_SUCCESS(status)) {
        status = Flush(records);
    }
    if (records != nullptr) {
        NtClose(records);
    }
    if (!NT_SUCCESS(status)) {
        // Nothing it names was done: it goes.
        ReleaseRecord(record, true);
    }
    return status;
}

NTSTATUS PlatRecordPath(PlatRecord** record, const char16_t* path) {
    return RecordMade(record, nullptr, path);
}

NTSTATUS PlatRecordPathIn(PlatRecord** record, HANDLE folder, const char16_t* path) {
    return folder != nullptr ? RecordMade(record, folder, path) : STATUS_INVALID_PARAMETER;
}

NTSTATUS PlatRecordFileId(PlatRecord* record, HANDLE made) {
    Identity identity{};
    if (record == nullptr || record->bytes == nullptr ||
        record->length < plat::record::kMadeIdentityAt + 2 * sizeof(LONGLONG) ||
        !plat::IdentityOf(made, &identity)) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONGLONG fields[2] = {identity.id, identity.created};
    NTSTATUS status = Write(record->file, fields, sizeof fields, plat::record::kMadeIdentityAt);
    if (NT_SUCCESS(status)) {
        status = Flush(record->file);
    }
    if (NT_SUCCESS(status)) {
        CrtMemCpy(record->bytes + plat::record::kMadeIdentityAt, fields, sizeof fields);
    }
    return status;
}

void PlatRecordDone(PlatRecord** record) {
    ReleaseRecord(record, true);
}

void PlatKeepRecord(PlatRecord** record) {
    ReleaseRecord(record, false);
}

void PlatCloseRecord(PlatRecord** record) {
    if (*record == nullptr) {
        return;
    }
    plat::Waiting why;
    if (!plat::PlayBackHeld(record, nullptr, &why)) {
        PlatKeepRecord(record);
    }
}

bool plat::PlayBackHeld(PlatRecord** record, HANDLE folder, Waiting* why) {
    PlatRecord* held = *record;
    if (held == nullptr) {
        return true;
    }
    record::Record said{};
    Texts texts{};
    bool done = false;
    if (record::Decode(held->bytes, held->length, &said) == Decoded::kWellFormed &&
        TextsOf(said, held->bytes, &texts)) {
        const Where where = WhereOf(said, texts);
        const size_t nameStart = where.path != nullptr ? NameStartOf(where.path) : 0;
        HANDLE opened = nullptr;
        NTSTATUS status = STATUS_SUCCESS;
        TOKEN_USER* user = QueryTokenUser(&status);
        if (nameStart == 0) {
            done = true;
        } else if (user != nullptr &&
                   (folder != nullptr ||
                    OpenRecordedFolder(where.path, nameStart, where.folder, where.earlier,
                                       where.volume, &opened, why))) {
            done = PlayBack(said, texts, folder != nullptr ? folder : opened, user->User.Sid, true,
                            why);
        } else if (user == nullptr) {
            why->reason = kPlatWaitRefused;
            why->status = status;
        }
        if (opened != nullptr) {
            NtClose(opened);
        }
        CrtFree(user);
    } else {
        why->reason = kPlatWaitUnreadable;
        why->status = STATUS_INSUFFICIENT_RESOURCES;
    }
    FreeTexts(&texts);
    ReleaseRecord(record, done);
    return done;
}

NTSTATUS PlatRecordAside(PlatRecord** record, HANDLE folder, const char16_t* aside,
                         const char16_t* path, HANDLE file, HANDLE copy, ULONG attributes,
                         const char16_t* shortName) {
    *record = nullptr;
    plat::FilePath from(aside);
    plat::FilePath to(path);
    plat::record::Aside fields{};
    if (!plat::IdentityOf(file, &fields.file) || !plat::IdentityOf(copy, &fields.copy) ||
        !plat::FileIdOf(folder, &fields.folder)) {
        return STATUS_INVALID_PARAMETER;
    }
    plat::VolumeOf(folder, &fields.volume);
    // Where ids last, they alone know the two files: a large file is not
    // read through twice for a digest no run would compare.
    fields.folderKnown = true;
    fields.contentsKnown = !plat::KeepsIds(folder);
    if (fields.contentsKnown) {
        NTSTATUS status = plat::ContentsOf(file, &fields.contents);
        if (NT_SUCCESS(status)) {
            status = plat::ContentsOf(copy, &fields.copyContents);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    if (!from.ok() || !to.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const size_t shortUnits = shortName != nullptr ? plat::TextLength(shortName) : 0;
    if (shortUnits > plat::kShortNameUnits) {
        return STATUS_INVALID_PARAMETER;
    }
    CrtMemCpy(fields.shortName, shortName, shortUnits * sizeof(char16_t));
    fields.attributes = attributes;
    const ULONG length = plat::record::AsideLength(from.name().Length, to.name().Length);
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(length));
    if (bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    plat::record::EncodeAside(fields, from.name().Buffer, from.name().Length, to.name().Buffer,
                              to.name().Length, bytes);
    return plat::WriteNewRecord(record, bytes, length);
}

NTSTATUS plat::RecordGrant(PlatRecord** record, HANDLE folder, const char16_t* path, HANDLE file,
                           void* descriptor, const ULONG* attributes) {
    *record = nullptr;
    FilePath nt(path);
    if (!nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record::Grant fields{};
    FILE_STANDARD_INFORMATION standard{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    const ULONG descriptorBytes = RtlLengthSecurityDescriptor(descriptor);
    const ULONG length = record::GrantLength(descriptorBytes, nt.name().Length);
    if (!IdentityOf(file, &fields.file) ||
        !NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                           FileStandardInformation)) ||
        !NT_SUCCESS(
            NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation)) ||
        length == 0 || !FileIdOf(folder, &fields.folder)) {
        return STATUS_INVALID_PARAMETER;
    }
    VolumeOf(folder, &fields.volume);
    fields.size = standard.EndOfFile.QuadPart;
    fields.written = basic.LastWriteTime.QuadPart;
    fields.attributesKnown = attributes != nullptr;
    fields.attributes = attributes != nullptr ? *attributes : 0;
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(length));
    if (bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record::EncodeGrant(fields, descriptor, descriptorBytes, nt.name().Buffer, nt.name().Length,
                        bytes);
    return WriteNewRecord(record, bytes, length);
}

bool PlatIsRecordedWorkFile(const char16_t* path) {
    const size_t length = plat::TextLength(path);
    constexpr size_t kWorkNameUnits =
        sizeof plat::kWorkPrefix / 2 - 1 + plat::kWorkDigits + sizeof plat::kCopyEnding / 2 - 1;
    if (length <= kWorkNameUnits || path[length - kWorkNameUnits - 1] != u'\\') {
        return false;
    }
    const char16_t* name = path + length - kWorkNameUnits;
    if (!plat::IsWorkName(name, plat::kCopyEnding) && !plat::IsWorkName(name, plat::kAsideEnding)) {
        return false;
    }
    // Only a record the program keeps makes it the program's: a name and a
    // lock are anyone's to give a file.
    plat::FilePath nt(path);
    char16_t* ntPath = nt.ok() ? plat::CopyText(nt.name().Buffer, nt.name().Length / 2) : nullptr;
    Identity identity{};
    bool lasting = true;
    if (!IdentityAt(path, FILE_NON_DIRECTORY_FILE, &identity, &lasting)) {
        CrtFree(ntPath);
        return false;
    }
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = nullptr;
    char16_t* names = nullptr;
    size_t count = 0;
    if (ntPath != nullptr &&
        OpenRecordFolder(false, false, &folder, &wrong, &status) == kPlatFolderOk) {
        user = plat::QueryTokenUser(&status);
        ListRecordNames(folder, &names, &count);
    }
    bool recorded = false;
    for (size_t i = 0; user != nullptr && !recorded && i < count; ++i) {
        plat::ObjectName object(names + i * (kRecordNameUnits + 1), folder);
        HANDLE record = nullptr;
        IO_STATUS_BLOCK io{};
        if (!object.ok() ||
            !NT_SUCCESS(NtOpenFile(&record, FILE_READ_DATA | READ_CONTROL | SYNCHRONIZE,
                                   object.attributes(), &io, FILE_SHARE_VALID_FLAGS,
                                   kRecordOptions))) {
            continue;
        }
        uint8_t* bytes = nullptr;
        ULONG bytesRead = 0;
        plat::record::Record said{};
        plat::Texts texts{};
        if (plat::OwnedBy(record, user->User.Sid) &&
            NT_SUCCESS(ReadWholeRecord(record, &bytes, &bytesRead)) &&
            DecodeRead(bytes, bytesRead, &said) == Decoded::kWellFormed &&
            said.kind != Kind::kGrant && plat::TextsOf(said, bytes, &texts)) {
            // By the file's identity once the record has one, else (a copy
            // made, its id not yet recorded; a volume whose ids do not last)
            // by its NT path, a name no one could foretell.
            const char16_t* named = said.kind == Kind::kAside ? texts.aside : texts.path;
            const Identity& own = said.kind == Kind::kAside ? said.aside.file : said.made.file;
            recorded = plat::EqualsIgnoreCase(named, ntPath) &&
                       (own.id == 0 || !lasting || plat::record::SameFile(own, identity));
        }
        plat::FreeTexts(&texts);
        CrtFree(bytes);
        NtClose(record);
    }
    CrtFree(names);
    CrtFree(user);
    if (folder != nullptr) {
        NtClose(folder);
    }
    CrtFree(ntPath);
    return recorded;
}

bool PlatIsRecordFolder(const char16_t* path) {
    constexpr size_t kNameUnits = sizeof kRecordFolderName / 2 - 1;
    const size_t length = plat::TextLength(path);
    if (length <= kNameUnits || path[length - kNameUnits - 1] != u'\\' ||
        !plat::EqualsIgnoreCase(path + length - kNameUnits, kRecordFolderName)) {
        return false;
    }
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    Identity records{};
    Identity named{};
    if (OpenRecordFolder(false, false, &folder, &wrong, &status) != kPlatFolderOk) {
        return false;
    }
    const bool known = plat::IdentityOf(folder, &records);
    NtClose(folder);
    return known && IdentityAt(path, FILE_DIRECTORY_FILE, &named) && named.id == records.id &&
           named.created == records.created;
}

PlatFolderFault PlatPrepareOwnFolders(const char16_t** folder, NTSTATUS* status) {
    HANDLE records = nullptr;
    const PlatFolderFault fault = OpenRecordFolder(true, true, &records, folder, status);
    if (records != nullptr) {
        NtClose(records);
    }
    return fault;
}

void PlatRemoveRecordedFiles(PlatRecordWaits waits, void* context) {
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (OpenRecordFolder(false, true, &folder, &wrong, &status) != kPlatFolderOk) {
        return;
    }
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    char16_t* names = nullptr;
    size_t count = 0;
    const bool listed = user != nullptr && ListRecordNames(folder, &names, &count);
    auto* records = count != 0 ? static_cast<Held*>(CrtAlloc(count * sizeof(Held))) : nullptr;
    size_t taken = 0;
    for (size_t i = 0; records != nullptr && i < count; ++i) {
        Held* held = &records[taken];
        *held = Held{};
        CrtMemCpy(held->name, names + i * (kRecordNameUnits + 1), sizeof held->name);
        if (TakeRecord(folder, user->User.Sid, held, waits, context)) {
            ++taken;
        } else {
            Release(held);
        }
    }
    if ((!listed && user != nullptr) || (count != 0 && records == nullptr)) {
        PlatWait wait{};
        wait.kind = kPlatRecordMade;
        wait.reason = kPlatWaitUnreadable;
        wait.file = kPlatRecordFolder;
        wait.status =
            records == nullptr && listed ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        if (waits != nullptr) {
            waits(context, wait);
        }
    }
    // Files moved aside first, so that a file at its copy's name is back at
    // its own before the copy goes; the copies; once more the files whose
    // copy kept a second name (its own, which its short name waited for);
    // then the grants, once the files are where they belong.
    const struct {
        Kind kind;
        bool again;
    } passes[] = {
        {Kind::kAside, false}, {Kind::kMade, false}, {Kind::kAside, true}, {Kind::kGrant, false}};
    for (const auto& pass : passes) {
        for (size_t i = 0; i < taken; ++i) {
            Held& held = records[i];
            if (held.said.kind != pass.kind || held.done ||
                (pass.again && held.why.reason != kPlatWaitShortName)) {
                continue;
            }
            PlayBackOne(&held, records, taken, user->User.Sid);
            if (held.done) {
                DeleteRecord(folder, held.name, &held.file);
            }
        }
    }
    for (size_t i = 0; i < taken; ++i) {
        if (!records[i].done) {
            Tell(waits, context, records[i]);
        }
        Release(&records[i]);
    }
    CrtFree(records);
    CrtFree(names);
    CrtFree(user);
    NtClose(folder);
}
