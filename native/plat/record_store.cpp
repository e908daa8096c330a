// The store of the program's records: its own folders, checked before use;
// records written through to the disk before their step, held while their
// work goes on, read back whole, and deleted only once it is shown done.
#include "native/plat/record_store.h"

#include "native/crt.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"
#include "nt/security.h"
#include "nt/sync.h"

namespace {

using plat::record::Decoded;
using plat::record::Identity;

constexpr unsigned kRecordNameTries = 16;
constexpr char16_t kProgramFolder[] = u"\\??\\C:\\ZamtorTemp";
// Where its path starts in kProgramFolder, after the device prefix.
constexpr size_t kProgramPathAt = 4;
// A record's name: 16 upper-case hexadecimal digits and this ending.
constexpr size_t kRecordDigits = 16;
constexpr char16_t kRecordEnding[] = u".rec";
static_assert(plat::kRecordNameUnits == kRecordDigits + sizeof kRecordEnding / 2 - 1);
constexpr ACCESS_MASK kFolderLooks = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL;
// Making files in it and flushing their names need write access.
constexpr ACCESS_MASK kFolderUses = FILE_ADD_FILE;
constexpr ACCESS_MASK kFolderMends = WRITE_DAC | FILE_WRITE_EA;
// The host's mode bits of group and others.
constexpr ULONG kOthersModeBits = 0077;

// A records' disk that is full is C:'s, not the disk of the file the
// record's step is for: said apart, so that no caller blames the file's.
NTSTATUS RecordsRefusal(NTSTATUS status) {
    return status == STATUS_DISK_FULL ? STATUS_LOG_FILE_FULL : status;
}

// A record (or the records' folder) through to the disk; one the disk did
// not save is C:'s failing, said apart as a full C: is.
NTSTATUS FlushRecords(HANDLE handle) {
    return NT_SUCCESS(plat::FlushThrough(handle)) ? STATUS_SUCCESS : STATUS_LOST_WRITEBEHIND_DATA;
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
    NTSTATUS status = STATUS_SUCCESS;
    return plat::TrustFault(folder, user, plat::Trust::kOwnFolder, nullptr, &status);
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

// Opens one of the program's folders (`name` in `parent`; without a parent,
// `name` is kProgramFolder) and checks it through the handle; with `create`
// it makes it first where it is missing, the program's alone whatever the
// umask. With `mend` a folder that others may write is put right when the
// program owns it.
PlatFolderFault OpenOwnFolder(HANDLE parent, const char16_t* name, bool create, bool mend,
                              PSID user, HANDLE* folder, NTSTATUS* status) {
    plat::PrivateDescriptor alone(true);
    *status = alone.status();
    if (!NT_SUCCESS(*status)) {
        return kPlatFolderFailed;
    }
    constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    constexpr ULONG kOptions = FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT;
    *status = STATUS_OBJECT_NAME_COLLISION;
    if (create) {
        *status =
            plat::OpenBeneath(folder, parent, name,
                              {kFolderLooks | kFolderUses | SYNCHRONIZE, kShare,
                               kOptions | FILE_DIRECTORY_FILE, FILE_CREATE, alone.descriptor()});
        // A folder made is on the disk by its name too before anything is
        // kept in it: a record in a folder a power cut forgets is lost.
        if (NT_SUCCESS(*status)) {
            *status = parent != nullptr ? plat::FlushFolder(parent)
                                        : plat::FlushFolderOf(name + kProgramPathAt);
            if (!NT_SUCCESS(*status)) {
                NtClose(*folder);
                *folder = nullptr;
                return kPlatFolderUnsaved;
            }
        }
    }
    if (*status == STATUS_OBJECT_NAME_COLLISION) {
        // One that is there already is looked at as it is, a link as itself.
        *status = plat::OpenBeneath(
            folder, parent, name,
            {kFolderLooks | kFolderUses | kFolderMends | SYNCHRONIZE, kShare, kOptions});
        if (*status == STATUS_ACCESS_DENIED) {
            *status = plat::OpenBeneath(folder, parent, name,
                                        {kFolderLooks | SYNCHRONIZE, kShare, kOptions});
        }
    }
    if (!NT_SUCCESS(*status)) {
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

}  // namespace

PlatFolderFault plat::OpenRecordFolder(bool create, bool mend, HANDLE* folder,
                                       const char16_t** wrong, NTSTATUS* status) {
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
        fault = OpenOwnFolder(program, plat::kRecordFolderName, create, mend, user->User.Sid,
                              folder, status);
        NtClose(program);
    }
    CrtFree(user);
    return fault;
}

namespace {

NTSTATUS CreateRecordFile(HANDLE folder, HANDLE* file) {
    plat::PrivateDescriptor alone(true);
    NTSTATUS status = alone.status();
    for (unsigned attempt = 0; NT_SUCCESS(alone.status()) && attempt < kRecordNameTries;
         ++attempt) {
        char16_t name[24];
        plat::FormatText(name, sizeof name / sizeof *name, u"%016I64X%s",
                         static_cast<unsigned long long>(plat::FreshValue()), kRecordEnding);
        // Shared for reading only: a walk may read what a live record names,
        // and an open that shares nothing (the next run's) is refused while
        // its run holds it.
        status =
            plat::OpenBeneath(file, folder, name,
                              {GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, FILE_SHARE_READ,
                               FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, FILE_CREATE,
                               alone.descriptor()});
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }
    return status;
}

}  // namespace

bool plat::IsRecordName(const char16_t* name) {
    if (plat::TextLength(name) != plat::kRecordNameUnits) {
        return false;
    }
    for (size_t i = 0; i < kRecordDigits; ++i) {
        if (!((name[i] >= u'0' && name[i] <= u'9') || (name[i] >= u'A' && name[i] <= u'F'))) {
            return false;
        }
    }
    return plat::EqualsIgnoreCase(name + kRecordDigits, kRecordEnding);
}

namespace {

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
    NTSTATUS status = plat::WriteAt(record->file, bytes, length, 0);
    if (NT_SUCCESS(status)) {
        status =
            NtSetInformationFile(record->file, &io, &end, sizeof end, FileEndOfFileInformation);
    }
    if (NT_SUCCESS(status)) {
        status = FlushRecords(record->file);
    }
    if (NT_SUCCESS(status)) {
        CrtFree(record->bytes);
        record->bytes = bytes;
        record->length = length;
    } else {
        CrtFree(bytes);
    }
    return RecordsRefusal(status);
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
        if (nameStart != 0) {
            text[nameStart - 1 + (nameStart > 1 && text[nameStart - 2] == u':')] = 0;
            if (!NT_SUCCESS(plat::OpenPath(&opened, text,
                                           {FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                            FILE_SHARE_VALID_FLAGS, FILE_DIRECTORY_FILE}))) {
                opened = nullptr;
            }
        }
        CrtFree(text);
        folder = opened;
    }
    LONGLONG folderId = 0;
    plat::record::Volume volume{};
    if (folder != nullptr && !NT_SUCCESS(plat::QueryFileId(folder, &folderId))) {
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
    // A record that would not be read back as whole (it names a file of
    // another name than its kind's) is never written.
    plat::record::Record said{};
    NTSTATUS status = plat::record::Decode(bytes, length, &said) == Decoded::kWellFormed
                          ? STATUS_SUCCESS
                          : STATUS_OBJECT_NAME_INVALID;
    if (NT_SUCCESS(status) &&
        OpenRecordFolder(true, true, &records, &wrong, &status) != kPlatFolderOk &&
        NT_SUCCESS(status)) {
        status = STATUS_ACCESS_DENIED;  // a folder others have a hand in
    }
    if (NT_SUCCESS(status)) {
        status = CreateRecordFile(records, &(*record)->file);
    }
    if (NT_SUCCESS(status)) {
        status = plat::WriteAt((*record)->file, bytes, length, 0);
    }
    if (NT_SUCCESS(status)) {
        status = FlushRecords((*record)->file);
    }
    // The record's own name reaches the disk before its step is taken.
    if (NT_SUCCESS(status)) {
        status = FlushRecords(records);
    }
    if (records != nullptr) {
        NtClose(records);
    }
    if (!NT_SUCCESS(status)) {
        // Nothing it names was done: it goes.
        ReleaseRecord(record, true);
    }
    return RecordsRefusal(status);
}

NTSTATUS PlatRecordPath(PlatRecord** record, const char16_t* path) {
    return RecordMade(record, nullptr, path);
}

NTSTATUS PlatRecordPathIn(PlatRecord** record, HANDLE folder, const char16_t* path) {
    return folder != nullptr ? RecordMade(record, folder, path) : STATUS_INVALID_PARAMETER;
}

namespace {

// The whole made record again in one write, `mark` applied to a copy of
// its bytes, which seals it again: a write cut short leaves it failing its
// checksum, never naming a wrong file.
template <typename Mark>
NTSTATUS RewriteMade(PlatRecord* record, Mark mark) {
    if (record == nullptr || record->bytes == nullptr ||
        record->length < plat::record::kMadeIdentityAt + 2 * sizeof(LONGLONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(record->length));
    if (bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CrtMemCpy(bytes, record->bytes, record->length);
    mark(bytes, record->length);
    NTSTATUS status = plat::WriteAt(record->file, bytes, record->length, 0);
    if (NT_SUCCESS(status)) {
        status = FlushRecords(record->file);
    }
    if (NT_SUCCESS(status)) {
        CrtFree(record->bytes);
        record->bytes = bytes;
    } else {
        CrtFree(bytes);
    }
    return RecordsRefusal(status);
}

}  // namespace

NTSTATUS PlatRecordFileId(PlatRecord* record, HANDLE made) {
    Identity identity{};
    if (!NT_SUCCESS(plat::QueryIdentity(made, &identity))) {
        return STATUS_INVALID_PARAMETER;
    }
    return RewriteMade(record, [&](uint8_t* bytes, uint32_t length) {
        plat::record::SetMadeIdentity(bytes, length, identity);
    });
}

NTSTATUS PlatRecordFileContents(PlatRecord* record, HANDLE made) {
    plat::Contents contents{};
    const NTSTATUS status = plat::ContentsOf(made, &contents);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return RewriteMade(record, [&](uint8_t* bytes, uint32_t length) {
        plat::record::SetMadeContents(bytes, length, contents);
    });
}

void PlatRecordDone(PlatRecord** record) {
    plat::ReleaseRecord(record, true);
}

void PlatKeepRecord(PlatRecord** record) {
    plat::ReleaseRecord(record, false);
}

NTSTATUS PlatRecordAside(PlatRecord** record, HANDLE folder, const char16_t* aside,
                         const char16_t* path, HANDLE file, HANDLE copy, ULONG attributes,
                         const char16_t* shortName, bool keepsIds) {
    *record = nullptr;
    plat::FilePath from(aside);
    plat::FilePath to(path);
    plat::record::Aside fields{};
    if (!NT_SUCCESS(plat::QueryIdentity(file, &fields.file)) ||
        !NT_SUCCESS(plat::QueryIdentity(copy, &fields.copy)) ||
        !NT_SUCCESS(plat::QueryFileId(folder, &fields.folder))) {
        return STATUS_INVALID_PARAMETER;
    }
    plat::VolumeOf(folder, &fields.volume);
    // Where ids last, they alone know the two files: a large file is not
    // read through twice for a digest no run would compare.
    fields.folderKnown = true;
    fields.contentsKnown = !keepsIds;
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
    if (!NT_SUCCESS(QueryIdentity(file, &fields.file)) ||
        !NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                           FileStandardInformation)) ||
        !NT_SUCCESS(
            NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation)) ||
        length == 0 || !NT_SUCCESS(QueryFileId(folder, &fields.folder))) {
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

NTSTATUS plat::RecordSpoiled(PlatRecord** record, HANDLE folder, const char16_t* path,
                             HANDLE file) {
    *record = nullptr;
    FilePath nt(path);
    if (!nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record::Spoiled fields{};
    if (!NT_SUCCESS(QueryIdentity(file, &fields.file)) ||
        !NT_SUCCESS(QueryFileId(folder, &fields.folder))) {
        return STATUS_INVALID_PARAMETER;
    }
    VolumeOf(folder, &fields.volume);
    const ULONG length = record::SpoiledLength(nt.name().Length);
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(length));
    if (bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record::EncodeSpoiled(fields, nt.name().Buffer, nt.name().Length, bytes);
    return WriteNewRecord(record, bytes, length);
}

PlatFolderFault PlatPrepareOwnFolders(const char16_t** folder, NTSTATUS* status) {
    HANDLE records = nullptr;
    const PlatFolderFault fault = plat::OpenRecordFolder(true, true, &records, folder, status);
    if (records != nullptr) {
        NtClose(records);
    }
    return fault;
}

// The whole record (heap, `*length` bytes, none for an empty one) read
// through its handle: STATUS_SUCCESS, or why it could not be read (the
// record is then kept). One longer than any record is read as its mark
// alone, which tells it is none of this program's to act on.
NTSTATUS plat::ReadWholeRecord(HANDLE record, uint8_t** bytes, ULONG* length) {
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

namespace {

// The names `ListFiles` gives that `wanted` takes, each in `slot` units
// with its NUL (heap); false when the listing broke off.
template <typename Wanted>
bool ListNames(HANDLE folder, size_t slot, Wanted wanted, char16_t** names, size_t* count) {
    *names = nullptr;
    *count = 0;
    size_t capacity = 0;
    return plat::ListFiles(folder, nullptr, [&](const char16_t* listed, size_t units) {
        if (units >= slot) {
            return true;  // longer than a file system's name: never one of ours
        }
        char16_t name[plat::kListedNameUnits + 1] = {};
        CrtMemCpy(name, listed, units * sizeof(char16_t));
        if (!wanted(name)) {
            return true;
        }
        if (*count == capacity) {
            capacity = capacity == 0 ? 64 : capacity * 2;
            auto* grown =
                static_cast<char16_t*>(CrtHeapRealloc(*names, capacity * slot * sizeof(char16_t)));
            if (grown == nullptr) {
                return false;
            }
            *names = grown;
        }
        CrtMemCpy(*names + *count * slot, name, slot * sizeof(char16_t));
        ++*count;
        return true;
    });
}

}  // namespace

bool plat::ListRecordNames(HANDLE folder, char16_t** names, size_t* count) {
    return ListNames(folder, kRecordNameUnits + 1, IsRecordName, names, count);
}

bool plat::ListRecordFolder(HANDLE folder, char16_t** names, size_t* count) {
    return ListNames(
        folder, kListedNameUnits + 1, [](const char16_t*) { return true; }, names, count);
}

// Deletes a record through its handle (DELETE access) and shows it gone
// from the records' folder; a record whose deletion was not taken stays.
void plat::DeleteRecord(HANDLE folder, const char16_t* name, HANDLE* record) {
    Identity identity{};
    plat::QueryIdentity(*record, &identity);
    plat::SetDeleteDisposition(*record);
    NtClose(*record);
    *record = nullptr;
    plat::ShownGone(folder, name, identity);
}

NTSTATUS plat::CommitStep(const HANDLE* flushes, size_t flushCount, HANDLE* const* records,
                          size_t count) {
    for (size_t i = 0; i < flushCount; ++i) {
        if (flushes[i] != nullptr) {
            const NTSTATUS status = plat::FlushThrough(flushes[i]);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
    }
    // A record whose deletion is not taken stays: the next run plays it
    // again, and finds its work done.
    for (size_t i = 0; i < count; ++i) {
        if (records[i] != nullptr && *records[i] != nullptr) {
            plat::SetDeleteDisposition(*records[i]);
            NtClose(*records[i]);
            *records[i] = nullptr;
        }
    }
    return STATUS_SUCCESS;
}

// Closes a record, deleted first when `done`.
void plat::ReleaseRecord(PlatRecord** record, bool done) {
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
