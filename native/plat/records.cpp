// Records of the files the program makes that a kill could leave behind: a
// heal's work copy and a temporary file. Each record is a file of the
// program's own folder naming what is made and, once it exists, its id; the
// next run removes what a record names while it is still that file, and
// nothing else.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"
#include "nt/security.h"
#include "nt/sync.h"

struct PlatRecord {
    HANDLE file;
};

namespace {

constexpr unsigned kRecordNameTries = 16;

// A record: these eight bytes, the file's id and its creation time (0 until
// they are known), the id of its folder (0 when it could not be opened),
// then the file's NT path in UTF-16. An id alone could be another file's by
// then: a file system may give a freed id to the next file.
constexpr uint8_t kMagic[8] = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '3'};
constexpr ULONG kIdAt = 8;
constexpr ULONG kMadeFolderIdAt = 24;
constexpr ULONG kPathAt = 32;
static_assert(kMadeFolderIdAt == kIdAt + 2 * sizeof(LONGLONG));
constexpr ULONG kLargestRecord = kPathAt + 2 * plat::kMaxCountedUnits;
// Such a record of the release before, without the folder's id.
constexpr uint8_t kMagicBefore[8] = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '2'};
constexpr ULONG kPathAtBefore = 24;
constexpr ULONG kLargestRecordBefore = kPathAtBefore + 2 * plat::kMaxCountedUnits;
// A record of a file moved aside for its copy: these eight bytes, the
// file's id and creation time, the copy's, the file's attributes (4 bytes,
// 4 unused), the id of their folder, the file's size and digest, the copy's,
// the file's short name (kShortNameUnits UTF-16 units, NULs after it; all
// NUL for none), then the NT path it is moved to, a NUL and the NT path of
// its name. Where the volume keeps no lasting ids the contents know the two
// files again.
constexpr uint8_t kAsideMagic[8] = {'S', 'c', 'x', 'A', 's', 'i', 'd', '4'};
constexpr ULONG kCopyIdAt = 24;
constexpr ULONG kAttributesAt = 40;
constexpr ULONG kFolderIdAt = 48;
constexpr ULONG kContentsAt = 56;
constexpr ULONG kCopyContentsAt = kContentsAt + sizeof(plat::Contents);
constexpr ULONG kShortNameAt = kCopyContentsAt + sizeof(plat::Contents);
constexpr ULONG kAsidePathAt = kShortNameAt + plat::kShortNameUnits * sizeof(char16_t);
static_assert(sizeof(plat::Contents) == 40 && kAsidePathAt == 168);
constexpr ULONG kLargestAside = kAsidePathAt + 2 * (2 * plat::kMaxCountedUnits + 1);
// Such a record of the release before, without the short name: its paths
// follow the contents.
constexpr uint8_t kAsideMagicBefore[8] = {'S', 'c', 'x', 'A', 's', 'i', 'd', '3'};
constexpr ULONG kAsidePathAtBefore = kShortNameAt;
constexpr ULONG kLargestAsideBefore = kAsidePathAtBefore + 2 * (2 * plat::kMaxCountedUnits + 1);
// Such a record of the release before that, without the folder and the
// contents either: its paths follow the attributes.
constexpr uint8_t kAsideMagicOldest[8] = {'S', 'c', 'x', 'A', 's', 'i', 'd', '2'};
constexpr ULONG kAsidePathAtOldest = 48;
constexpr ULONG kLargestAsideOldest = kAsidePathAtOldest + 2 * (2 * plat::kMaxCountedUnits + 1);

// A record of a grant that opens a file up, written before the file's
// descriptor is changed: these eight bytes, the file's id and creation time,
// its folder's id, its size and last write time (which know it again where
// the volume keeps no lasting ids: the grant is made because its bytes
// cannot be read), the length of its own descriptor (4 bytes, 4 unused),
// that descriptor (self-relative: its owner and DACL with their control
// flags), then the file's NT path.
constexpr uint8_t kGrantMagic[8] = {'S', 'c', 'x', 'G', 'r', 'n', 't', '1'};
constexpr ULONG kGrantFolderIdAt = 24;
constexpr ULONG kGrantSizeAt = 32;
constexpr ULONG kGrantWrittenAt = 40;
constexpr ULONG kGrantDescriptorBytesAt = 48;
constexpr ULONG kGrantDescriptorAt = 56;
// A descriptor of an owner and a DACL, each of the largest size.
constexpr ULONG kLargestDescriptor = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 68 + 0x10000;
constexpr ULONG kLargestGrant =
    kGrantDescriptorAt + kLargestDescriptor + 2 * plat::kMaxCountedUnits;

constexpr char16_t kProgramFolder[] = u"\\??\\C:\\ZamtorTemp";
constexpr char16_t kRecordFolderName[] = u"Records";
// A record's name: 16 upper-case hexadecimal digits and this ending.
constexpr size_t kRecordDigits = 16;
constexpr char16_t kRecordEnding[] = u".rec";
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

NTSTATUS SetInformation(HANDLE file, void* information, ULONG length,
                        FILE_INFORMATION_CLASS information_class) {
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(file, &io, information, length, information_class);
}

NTSTATUS Delete(HANDLE file) {
    FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
    return SetInformation(file, &disposition, sizeof disposition, FileDispositionInformation);
}

// The file's id and creation time, which together name it for good.
bool IdentityOf(HANDLE file, LONGLONG (&identity)[2]) {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    if (!plat::FileIdOf(file, &identity[0]) ||
        !NT_SUCCESS(
            NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation))) {
        return false;
    }
    identity[1] = basic.CreationTime.QuadPart;
    return true;
}

bool SameIdentity(HANDLE file, const LONGLONG (&identity)[2]) {
    LONGLONG found[2] = {};
    return IdentityOf(file, found) && found[0] == identity[0] && found[1] == identity[1];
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

// A record of `length` bytes, zeros after its eight-byte mark; null when
// there is no memory for it.
uint8_t* NewRecordBytes(const uint8_t (&magic)[8], ULONG length) {
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(length));
    if (bytes != nullptr) {
        CrtMemSet(bytes, 0, length);
        CrtMemCpy(bytes, magic, sizeof magic);
    }
    return bytes;
}

// The record's bytes for `path` in the folder of `folderId`, the file's id
// not yet known.
uint8_t* RecordBytes(const UNICODE_STRING& path, LONGLONG folderId, ULONG* length) {
    *length = kPathAt + path.Length;
    uint8_t* bytes = NewRecordBytes(kMagic, *length);
    if (bytes != nullptr) {
        CrtMemCpy(bytes + kMadeFolderIdAt, &folderId, sizeof folderId);
        CrtMemCpy(bytes + kPathAt, path.Buffer, path.Length);
    }
    return bytes;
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
        // and an open that shares nothing (the cleanup's) is refused while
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

// What a record says: the file's NT path (heap), its id and creation time,
// 0 when unknown.
struct Said {
    char16_t* path = nullptr;
    LONGLONG identity[2] = {};
    LONGLONG folder = 0;  // 0: unknown
};

// The whole record (heap, `*length` bytes) when it starts with `magic` and
// holds more than `pathAt` bytes, an even number past it, and no more than
// `largest`; null otherwise.
uint8_t* ReadWholeRecord(HANDLE record, const void* magic, size_t magicBytes, LONGLONG pathAt,
                         LONGLONG largest, ULONG* length) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(record, &io, &standard, sizeof standard,
                                           FileStandardInformation)) ||
        standard.EndOfFile.QuadPart <= pathAt || standard.EndOfFile.QuadPart > largest ||
        (standard.EndOfFile.QuadPart - pathAt) % 2 != 0) {
        return nullptr;
    }
    *length = static_cast<ULONG>(standard.EndOfFile.QuadPart);
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(*length));
    LARGE_INTEGER offset{};
    if (bytes != nullptr &&
        (!NT_SUCCESS(NtReadFile(record, nullptr, nullptr, nullptr, &io, bytes, *length, &offset,
                                nullptr)) ||
         io.Information != *length || CrtMemCmp(bytes, magic, magicBytes) != 0)) {
        CrtFree(bytes);
        bytes = nullptr;
    }
    return bytes;
}

bool ReadRecord(HANDLE record, Said* said) {
    ULONG length = 0;
    ULONG pathAt = kPathAt;
    uint8_t* bytes =
        ReadWholeRecord(record, kMagic, sizeof kMagic, kPathAt, kLargestRecord, &length);
    if (bytes != nullptr) {
        CrtMemCpy(&said->folder, bytes + kMadeFolderIdAt, sizeof said->folder);
    } else {
        pathAt = kPathAtBefore;
        bytes = ReadWholeRecord(record, kMagicBefore, sizeof kMagicBefore, kPathAtBefore,
                                kLargestRecordBefore, &length);
    }
    const bool read = bytes != nullptr;
    if (read) {
        CrtMemCpy(said->identity, bytes + kIdAt, sizeof said->identity);
        said->path = plat::CopyText(reinterpret_cast<const char16_t*>(bytes + pathAt),
                                    (length - pathAt) / 2);
    }
    CrtFree(bytes);
    return read && said->path != nullptr && plat::TextLength(said->path) == (length - pathAt) / 2;
}

// What became of a record: done with, kept (its file in use), or waiting
// for a run that reaches its folder.
enum class Outcome { kDone, kKept, kWaits };

// Whether the volume gives each file an id for as long as it lives; one
// that cannot say is taken to.
bool KeepsIds(HANDLE folder) {
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtQueryVolumeInformationFile(folder, &io, &volume, sizeof volume,
                                                         FileFsAttributeInformation);
    return (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) ||
           (volume.FileSystemAttributes & FILE_SUPPORTS_OPEN_BY_FILE_ID) != 0;
}

// The length of a name the program gives its files beside a file it heals.
constexpr size_t kWorkNameUnits =
    sizeof plat::kWorkPrefix / 2 - 1 + plat::kWorkDigits + sizeof plat::kCopyEnding / 2 - 1;

// Whether `name` is "zamtor", 16 hexadecimal digits and `ending`.
bool IsWorkName(const char16_t* name, const char16_t* ending) {
    constexpr size_t kPrefixUnits = sizeof plat::kWorkPrefix / 2 - 1;
    if (plat::TextLength(name) != kWorkNameUnits ||
        !plat::StartsWithIgnoreCase(name, plat::kWorkPrefix) ||
        !plat::EqualsIgnoreCase(name + kPrefixUnits + plat::kWorkDigits, ending)) {
        return false;
    }
    for (size_t i = kPrefixUnits; i < kPrefixUnits + plat::kWorkDigits; ++i) {
        const char16_t unit = plat::AsciiUpper(name[i]);
        if (!((unit >= u'0' && unit <= u'9') || (unit >= u'A' && unit <= u'F'))) {
            return false;
        }
    }
    return true;
}

// Opens the folder of an NT path (`nameStart` units of it, with the last
// backslash, which a drive's root keeps) and checks it is the one of `id`
// where the volume keeps ids (0: unknown, not checked).
Outcome OpenRecordedFolder(const char16_t* path, size_t nameStart, LONGLONG id, HANDLE* folder) {
    size_t units = nameStart - 1;
    if (units > 0 && path[units - 1] == u':') {
        ++units;
    }
    char16_t* text = plat::CopyText(path, units);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (text != nullptr) {
        plat::ObjectName name(text);
        IO_STATUS_BLOCK io{};
        if (name.ok()) {
            status = NtOpenFile(
                folder, FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                name.attributes(), &io, FILE_SHARE_VALID_FLAGS,
                FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
        }
    }
    CrtFree(text);
    if (!NT_SUCCESS(status)) {
        *folder = nullptr;
        return Outcome::kWaits;
    }
    LONGLONG found = 0;
    if (id != 0 && KeepsIds(*folder) && (!plat::FileIdOf(*folder, &found) || found != id)) {
        NtClose(*folder);
        *folder = nullptr;
        return Outcome::kWaits;
    }
    return Outcome::kDone;
}

// Where the name starts in an NT path; 0 when it names no file in a folder.
size_t NameStartOf(const char16_t* path) {
    size_t start = 0;
    for (size_t i = 0; path[i] != 0; ++i) {
        if (path[i] == u'\\') {
            start = i + 1;
        }
    }
    return start > 1 && path[start] != 0 ? start : 0;
}

// The folder a record's path names, held and checked as OpenRecordedFolder
// does, and the file's name in it. A path that names no file in a folder is
// done with: kDone and no folder.
Outcome OpenFolderOf(const char16_t* path, LONGLONG id, HANDLE* folder, const char16_t** name) {
    *folder = nullptr;
    const size_t nameStart = NameStartOf(path);
    if (nameStart == 0) {
        return Outcome::kDone;
    }
    *name = path + nameStart;
    return OpenRecordedFolder(path, nameStart, id, folder);
}

// Opens `name` in the folder as itself to look at its descriptor, with as
// many of the rights to put one back as it may have: `*rights` says which.
NTSTATUS OpenToPutBack(HANDLE folder, const char16_t* name, HANDLE* file, ACCESS_MASK* rights) {
    plat::ObjectName object(name, folder);
    // Nothing is read or written through it: no SYNCHRONIZE, which a list
    // that shuts everyone out refuses too.
    constexpr ACCESS_MASK kLooks = READ_CONTROL | FILE_READ_ATTRIBUTES;
    constexpr ACCESS_MASK kTries[] = {WRITE_DAC | WRITE_OWNER, WRITE_DAC, WRITE_OWNER, 0};
    NTSTATUS status = object.ok() ? STATUS_ACCESS_DENIED : STATUS_INSUFFICIENT_RESOURCES;
    for (size_t i = 0; i < sizeof kTries / sizeof *kTries && status == STATUS_ACCESS_DENIED; ++i) {
        IO_STATUS_BLOCK io{};
        *rights = kTries[i];
        status =
            NtOpenFile(file, kLooks | kTries[i], object.attributes(), &io, FILE_SHARE_VALID_FLAGS,
                       FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    }
    if (!NT_SUCCESS(status)) {
        *file = nullptr;
    }
    return status;
}

// Opens `name` in the folder, the file of `identity`, with the right to
// write its DACL, taking ownership of it where only that gives the right:
// the file is then opened again and checked again, since its name is looked
// up once more. STATUS_ACCESS_DENIED when it is another file or the right
// cannot be had.
NTSTATUS OpenWritingDacl(HANDLE folder, const char16_t* name, const LONGLONG (&identity)[2],
                         HANDLE* file) {
    ACCESS_MASK rights = 0;
    NTSTATUS status = OpenToPutBack(folder, name, file, &rights);
    if (NT_SUCCESS(status) && (identity[0] == 0 || !SameIdentity(*file, identity))) {
        status = STATUS_ACCESS_DENIED;
    } else if (NT_SUCCESS(status) && (rights & WRITE_DAC) == 0) {
        status = (rights & WRITE_OWNER) != 0 ? PlatTakeOwnership(*file) : STATUS_ACCESS_DENIED;
        NtClose(*file);
        *file = nullptr;
        if (NT_SUCCESS(status)) {
            status = OpenToPutBack(folder, name, file, &rights);
        }
        if (NT_SUCCESS(status) && (!SameIdentity(*file, identity) || (rights & WRITE_DAC) == 0)) {
            status = STATUS_ACCESS_DENIED;
        }
    }
    if (!NT_SUCCESS(status) && *file != nullptr) {
        NtClose(*file);
        *file = nullptr;
    }
    return status;
}

// Opens a file the program made, the file of `identity`, for its removal
// when its own descriptor refuses that: a copy cut short after it took the
// descriptor of the file it heals. Checked through a handle that may change
// its descriptor, it is opened up to its deletion, then opened again,
// unshared, for the caller to check again.
NTSTATUS OpenUpToRemove(HANDLE folder, const char16_t* name, const LONGLONG (&identity)[2],
                        HANDLE* file) {
    HANDLE held = nullptr;
    NTSTATUS status = OpenWritingDacl(folder, name, identity, &held);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PlatSetEveryoneDacl(held, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE);
    NtClose(held);
    plat::ObjectName object(name, folder);
    IO_STATUS_BLOCK io{};
    return !NT_SUCCESS(status) ? status
           : !object.ok()
               ? STATUS_INSUFFICIENT_RESOURCES
               : NtOpenFile(file, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                            object.attributes(), &io, 0,
                            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                FILE_OPEN_REPARSE_POINT);
}

// Removes what a record names while it is that file: the file of the id
// made at the recorded time, or without an id (a kill came between its
// creation and the id's record) a file still empty and the program's own;
// with `byName`, where ids do not last, the file at a work copy's name.
// It is looked for in its folder, opened by its path and checked; a record
// whose file is in use or could not be looked at is kept, one whose folder
// is out of reach or not the recorded one waits.
Outcome RemoveRecorded(const Said& said, PSID user, bool byName) {
    HANDLE folder = nullptr;
    const char16_t* named = nullptr;
    const Outcome held = OpenFolderOf(said.path, said.folder, &folder, &named);
    if (folder == nullptr) {
        return held;
    }
    plat::ObjectName name(named, folder);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        !name.ok() ? STATUS_INSUFFICIENT_RESOURCES
                   : NtOpenFile(&file, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                                name.attributes(), &io, 0,
                                FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                    FILE_OPEN_REPARSE_POINT);
    if (status == STATUS_ACCESS_DENIED) {
        status = OpenUpToRemove(folder, named, said.identity, &file);
    }
    // Where ids do not last (FAT, FUSE drivers other than ntfs-3g) a copy
    // has another id once the disk was mounted again, and a copy cut short
    // has no contents to know it by: a work copy's name, which no one could
    // foretell, in the recorded folder names it then, unless a file moved
    // aside was recorded at that name (an exchange put it there).
    const bool atCopyName = byName && !KeepsIds(folder) && IsWorkName(named, plat::kCopyEnding);
    NtClose(folder);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_NAME_INVALID ||
        status == STATUS_FILE_IS_A_DIRECTORY || status == STATUS_REPARSE_POINT_NOT_RESOLVED ||
        status == STATUS_DELETE_PENDING) {
        return Outcome::kDone;  // gone, or something else of that name
    }
    if (!NT_SUCCESS(status)) {
        return Outcome::kKept;
    }
    bool ours = atCopyName;
    if (!ours && said.identity[0] != 0) {
        ours = SameIdentity(file, said.identity);
    } else if (!ours) {
        FILE_STANDARD_INFORMATION standard{};
        ours = NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                                 FileStandardInformation)) &&
               standard.EndOfFile.QuadPart == 0 && plat::OwnedBy(file, user);
    }
    const bool done = !ours || NT_SUCCESS(Delete(file));
    NtClose(file);
    return done ? Outcome::kDone : Outcome::kKept;
}

// What a record of a file moved aside says; false when it is not one.
struct Aside {
    LONGLONG identity[2] = {};
    LONGLONG copy[2] = {};
    ULONG attributes = 0;
    // The folder's id and both files' contents; an earlier release's record
    // has none of them.
    bool known = false;
    LONGLONG folder = 0;
    plat::Contents contents{};
    plat::Contents copyContents{};
    // The file's short name, empty for none (and in an earlier release's).
    char16_t shortName[plat::kShortNameUnits + 1] = {};
    char16_t* aside = nullptr;  // heap, both
    char16_t* path = nullptr;
};

bool ReadAside(HANDLE record, Aside* said) {
    ULONG length = 0;
    ULONG pathAt = kAsidePathAt;
    uint8_t* bytes = ReadWholeRecord(record, kAsideMagic, sizeof kAsideMagic, kAsidePathAt,
                                     kLargestAside, &length);
    if (bytes != nullptr) {
        CrtMemCpy(said->shortName, bytes + kShortNameAt, kAsidePathAt - kShortNameAt);
    } else {
        // A kill under an earlier release left it: its file is put back too.
        pathAt = kAsidePathAtBefore;
        bytes = ReadWholeRecord(record, kAsideMagicBefore, sizeof kAsideMagicBefore,
                                kAsidePathAtBefore, kLargestAsideBefore, &length);
    }
    if (bytes != nullptr) {
        said->known = true;
        CrtMemCpy(&said->folder, bytes + kFolderIdAt, sizeof said->folder);
        CrtMemCpy(&said->contents, bytes + kContentsAt, sizeof said->contents);
        CrtMemCpy(&said->copyContents, bytes + kCopyContentsAt, sizeof said->copyContents);
    } else {
        pathAt = kAsidePathAtOldest;
        bytes = ReadWholeRecord(record, kAsideMagicOldest, sizeof kAsideMagicOldest,
                                kAsidePathAtOldest, kLargestAsideOldest, &length);
    }
    if (bytes != nullptr) {
        CrtMemCpy(said->identity, bytes + kIdAt, sizeof said->identity);
        CrtMemCpy(said->copy, bytes + kCopyIdAt, sizeof said->copy);
        CrtMemCpy(&said->attributes, bytes + kAttributesAt, sizeof said->attributes);
        const auto* text = reinterpret_cast<const char16_t*>(bytes + pathAt);
        const size_t units = (length - pathAt) / 2;
        size_t nul = 0;
        while (nul < units && text[nul] != 0) {
            ++nul;
        }
        if (nul > 0 && nul + 1 < units) {
            said->aside = plat::CopyText(text, nul);
            said->path = plat::CopyText(text + nul + 1, units - nul - 1);
        }
    }
    CrtFree(bytes);
    return said->aside != nullptr && said->path != nullptr && plat::TextLength(said->path) > 0;
}

bool SameContents(HANDLE file, const plat::Contents& contents) {
    plat::Contents found{};
    return NT_SUCCESS(plat::ContentsOf(file, &found)) && found.size == contents.size &&
           CrtMemCmp(found.digest, contents.digest, sizeof found.digest) == 0;
}

// Opens `name` in the folder, sharing everything, as itself, and keeps it
// only while it holds the file of `identity`, or with `contents` a file of
// those contents; null otherwise.
HANDLE OpenHeldFile(HANDLE folder, const char16_t* name, ACCESS_MASK access,
                    const LONGLONG (&identity)[2], const plat::Contents* contents) {
    plat::ObjectName object(name, folder);
    // The id first, which needs no right the file's own list may refuse (a
    // healed copy carries it); the contents only where the id is not the one.
    for (const ACCESS_MASK read : {ACCESS_MASK{0}, ACCESS_MASK{FILE_READ_DATA}}) {
        HANDLE file = nullptr;
        IO_STATUS_BLOCK io{};
        if ((read != 0 && contents == nullptr) || !object.ok() ||
            !NT_SUCCESS(NtOpenFile(&file, access | FILE_READ_ATTRIBUTES | read | SYNCHRONIZE,
                                   object.attributes(), &io, FILE_SHARE_VALID_FLAGS,
                                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                       FILE_OPEN_REPARSE_POINT))) {
            continue;
        }
        if (read == 0 ? SameIdentity(file, identity) : SameContents(file, *contents)) {
            return file;
        }
        NtClose(file);
    }
    return nullptr;
}

bool HoldsFile(HANDLE folder, const char16_t* name, const LONGLONG (&identity)[2],
               const plat::Contents* contents) {
    const HANDLE file = OpenHeldFile(folder, name, 0, identity, contents);
    if (file != nullptr) {
        NtClose(file);
    }
    return file != nullptr;
}

// Which of the two files a kill left at the name.
enum class AtName { kNeither, kFile, kCopy };

// The file at the name, the recorded one of the two, gets the file's short
// name (a move took it away) where it has not got it and no other file
// holds it; the copy also gets the file's attributes (a kill may have come
// before its read-only). It is opened again by its name after any move, as
// a file of two names (the one it left, while it was open) takes no short
// name. False when the name does not hold that file.
bool GiveNameItsOwn(HANDLE folder, const char16_t* name, const Aside& said, AtName at) {
    if (at == AtName::kNeither) {
        return false;
    }
    const bool copy = at == AtName::kCopy;
    const HANDLE file =
        OpenHeldFile(folder, name, DELETE | FILE_WRITE_ATTRIBUTES, copy ? said.copy : said.identity,
                     said.known ? (copy ? &said.copyContents : &said.contents) : nullptr);
    if (file == nullptr) {
        return false;
    }
    plat::GiveShortName(file, said.shortName);
    if (copy && said.attributes != 0) {
        FILE_BASIC_INFORMATION basic{};
        basic.FileAttributes = said.attributes;
        SetInformation(file, &basic, sizeof basic, FileBasicInformation);
    }
    NtClose(file);
    return true;
}

// A file a kill left moved aside: back at its name while that is free,
// removed while the name holds its copy, else left where it is. All of it
// happens in the folder the record names, opened by its path and checked,
// and the file is known by its id and creation time, or by its contents
// where the volume keeps no lasting ids. Whichever of the two has the name
// then has the file's short name too, the copy its attributes, also when
// the file had gone already. A folder out of reach or not the recorded one
// leaves the record waiting.
Outcome PutAsideBack(const Aside& said) {
    const size_t nameStart = NameStartOf(said.aside);
    if (nameStart == 0 || NameStartOf(said.path) != nameStart ||
        CrtMemCmp(said.aside, said.path, nameStart * sizeof(char16_t)) != 0) {
        return Outcome::kDone;  // names no move within a folder
    }
    const char16_t* asideName = said.aside + nameStart;
    const char16_t* name = said.path + nameStart;
    HANDLE folder = nullptr;
    if (OpenRecordedFolder(said.path, nameStart, said.known ? said.folder : 0, &folder) !=
        Outcome::kDone) {
        return Outcome::kWaits;
    }
    plat::ObjectName object(asideName, folder);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        !object.ok() ? STATUS_INSUFFICIENT_RESOURCES
                     : NtOpenFile(&file,
                                  DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES |
                                      FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                  object.attributes(), &io, 0,
                                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                      FILE_OPEN_REPARSE_POINT);
    if (!NT_SUCCESS(status)) {
        // Shown gone: the checked folder holds no file of that name, or
        // another that shuts the program out (a work copy that took the
        // file's own descriptor before the file left its name). The file
        // went once its copy had the name, or is back at its name after a
        // heal that failed.
        const bool gone = status == STATUS_OBJECT_NAME_NOT_FOUND ||
                          status == STATUS_FILE_IS_A_DIRECTORY || status == STATUS_DELETE_PENDING ||
                          (status == STATUS_ACCESS_DENIED && KeepsIds(folder) &&
                           !HoldsFile(folder, asideName, said.identity, nullptr));
        if (gone && !GiveNameItsOwn(folder, name, said, AtName::kCopy)) {
            GiveNameItsOwn(folder, name, said, AtName::kFile);
        }
        NtClose(folder);
        return gone ? Outcome::kDone : Outcome::kKept;
    }
    bool done = true;
    AtName at = AtName::kNeither;
    const bool ours =
        SameIdentity(file, said.identity) || (said.known && SameContents(file, said.contents));
    if (ours && HoldsFile(folder, name, said.identity, nullptr)) {
        // A kill between a link and an unlink left the file both names.
        done = NT_SUCCESS(Delete(file));
        at = AtName::kFile;
    } else if (ours) {
        const NTSTATUS moved = plat::MoveFileTo(file, folder, name);
        FILE_BASIC_INFORMATION basic{};
        basic.FileAttributes = said.attributes != 0 ? said.attributes : FILE_ATTRIBUTE_NORMAL;
        if (moved == STATUS_OBJECT_NAME_COLLISION &&
            HoldsFile(folder, name, said.copy, said.known ? &said.copyContents : nullptr)) {
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            SetInformation(file, &basic, sizeof basic, FileBasicInformation);
            done = NT_SUCCESS(Delete(file));
            at = AtName::kCopy;
        } else if (NT_SUCCESS(moved) || moved == STATUS_OBJECT_NAME_COLLISION) {
            // Back at its name, or left aside by a file that took the name:
            // its attributes as they were either way.
            SetInformation(file, &basic, sizeof basic, FileBasicInformation);
            at = NT_SUCCESS(moved) ? AtName::kFile : AtName::kNeither;
        } else {
            done = false;
        }
    }
    NtClose(file);
    if (done) {
        GiveNameItsOwn(folder, name, said, at);
    }
    NtClose(folder);
    return done ? Outcome::kDone : Outcome::kKept;
}

// What a record of a grant says; false when it is not one.
struct Grant {
    LONGLONG identity[2] = {};
    LONGLONG folder = 0;
    LONGLONG size = 0;
    LONGLONG written = 0;
    void* descriptor = nullptr;  // heap, both
    char16_t* path = nullptr;
};

// Whether a whole SID starts at `at` of a descriptor `length` bytes long.
bool SidFits(const uint8_t* descriptor, ULONG length, ULONG at) {
    constexpr ULONG kFixed = 8;  // revision, count and authority
    return at >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && at <= length && length - at >= kFixed &&
           (length - at - kFixed) / sizeof(ULONG) >= descriptor[at + 1];
}

// Whether the bytes are a self-relative descriptor of an owner and at most a
// DACL whose every part lies inside them: the record is read back whole
// before it is handed on.
bool WellFormedDescriptor(const uint8_t* bytes, ULONG length) {
    SECURITY_DESCRIPTOR_RELATIVE header{};
    if (length < sizeof header) {
        return false;
    }
    CrtMemCpy(&header, bytes, sizeof header);
    if (header.Revision != SECURITY_DESCRIPTOR_REVISION ||
        (header.Control & SE_SELF_RELATIVE) == 0 || header.Group != 0 || header.Sacl != 0 ||
        !SidFits(bytes, length, header.Owner)) {
        return false;
    }
    if (header.Dacl == 0) {
        return true;
    }
    ACL acl{};
    if (header.Dacl < sizeof header || header.Dacl > length || length - header.Dacl < sizeof acl) {
        return false;
    }
    CrtMemCpy(&acl, bytes + header.Dacl, sizeof acl);
    if (acl.AclSize < sizeof acl || acl.AclSize > length - header.Dacl) {
        return false;
    }
    ULONG at = sizeof acl;
    for (ULONG index = 0; index < acl.AceCount; ++index) {
        ACE_HEADER entry{};
        if (acl.AclSize - at < sizeof entry) {
            return false;
        }
        CrtMemCpy(&entry, bytes + header.Dacl + at, sizeof entry);
        if (entry.AceSize < sizeof entry || entry.AceSize > acl.AclSize - at) {
            return false;
        }
        at += entry.AceSize;
    }
    return true;
}

bool ReadGrant(HANDLE record, Grant* said) {
    ULONG length = 0;
    uint8_t* bytes = ReadWholeRecord(record, kGrantMagic, sizeof kGrantMagic, kGrantDescriptorAt,
                                     kLargestGrant, &length);
    ULONG descriptorBytes = 0;
    if (bytes != nullptr) {
        CrtMemCpy(said->identity, bytes + kIdAt, sizeof said->identity);
        CrtMemCpy(&said->folder, bytes + kGrantFolderIdAt, sizeof said->folder);
        CrtMemCpy(&said->size, bytes + kGrantSizeAt, sizeof said->size);
        CrtMemCpy(&said->written, bytes + kGrantWrittenAt, sizeof said->written);
        CrtMemCpy(&descriptorBytes, bytes + kGrantDescriptorBytesAt, sizeof descriptorBytes);
    }
    const ULONG pathAt = kGrantDescriptorAt + descriptorBytes;
    if (bytes != nullptr && descriptorBytes % sizeof(ULONG) == 0 &&
        descriptorBytes <= kLargestDescriptor && pathAt < length &&
        WellFormedDescriptor(bytes + kGrantDescriptorAt, descriptorBytes)) {
        said->descriptor = CrtAlloc(descriptorBytes);
        if (said->descriptor != nullptr) {
            CrtMemCpy(said->descriptor, bytes + kGrantDescriptorAt, descriptorBytes);
        }
        said->path = plat::CopyText(reinterpret_cast<const char16_t*>(bytes + pathAt),
                                    (length - pathAt) / 2);
    }
    CrtFree(bytes);
    return said->descriptor != nullptr && said->path != nullptr &&
           plat::TextLength(said->path) == (length - pathAt) / 2;
}

// Whether the file is the one the grant's record names: its id and creation
// time, or where the volume keeps no lasting ids its size and last write
// time, which a grant does not change.
bool GrantNames(HANDLE file, const Grant& said, bool keepsIds) {
    if (SameIdentity(file, said.identity)) {
        return true;
    }
    FILE_STANDARD_INFORMATION standard{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    return !keepsIds &&
           NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                             FileStandardInformation)) &&
           NT_SUCCESS(
               NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation)) &&
           standard.EndOfFile.QuadPart == said.size && basic.LastWriteTime.QuadPart == said.written;
}

// A file a kill left opened up: given its own descriptor back when it does
// not have it, its owner too, through the file's handle. It is looked for in
// the folder the record names, opened by its path and checked, and known as
// GrantNames says. A file gone, or another at its name (a healed copy,
// which carries the file's own descriptor), is done with; a folder out of
// reach or not the recorded one leaves the record waiting.
Outcome PutGrantBack(const Grant& said) {
    HANDLE folder = nullptr;
    const char16_t* name = nullptr;
    const Outcome held = OpenFolderOf(said.path, said.folder, &folder, &name);
    if (folder == nullptr) {
        return held;
    }
    const bool keepsIds = KeepsIds(folder);
    HANDLE file = nullptr;
    ACCESS_MASK rights = 0;
    const NTSTATUS status = OpenToPutBack(folder, name, &file, &rights);
    if (!NT_SUCCESS(status)) {
        NtClose(folder);
        return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_NAME_INVALID ||
                       status == STATUS_FILE_IS_A_DIRECTORY ||
                       status == STATUS_REPARSE_POINT_NOT_RESOLVED ||
                       status == STATUS_DELETE_PENDING
                   ? Outcome::kDone
                   : Outcome::kKept;
    }
    bool done = !GrantNames(file, said, keepsIds) || plat::HasAccess(file, said.descriptor);
    if (!done && (rights & WRITE_DAC) == 0) {
        // A kill between the owner's return and the DACL's: its owner may
        // write the DACL.
        NtClose(file);
        OpenWritingDacl(folder, name, said.identity, &file);
    }
    done = done || (file != nullptr && NT_SUCCESS(plat::PutAccess(file, said.descriptor)));
    if (file != nullptr) {
        NtClose(file);
    }
    NtClose(folder);
    return done ? Outcome::kDone : Outcome::kKept;
}

// A DOS path of an NT path, for the console: "\??\" taken off.
const char16_t* Shown(const char16_t* path) {
    return plat::StartsWithIgnoreCase(path, u"\\??\\") ? path + 4 : path;
}

// Whether `name` is one the program gives its records.
bool IsRecordName(const char16_t* name) {
    for (size_t i = 0; i < kRecordDigits; ++i) {
        if (!((name[i] >= u'0' && name[i] <= u'9') || (name[i] >= u'A' && name[i] <= u'F'))) {
            return false;
        }
    }
    return plat::EqualsIgnoreCase(name + kRecordDigits, kRecordEnding);
}

// What a file of the records' folder is written as: a record of a format
// this program reads, by the mark it starts with, or (empty: a kill came
// before its first write) a record that names nothing. A record of another
// format is not this program's to read.
enum class Kind { kNone, kMade, kAside, kGrant };

Kind KindOf(HANDLE record) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(record, &io, &standard, sizeof standard,
                                           FileStandardInformation))) {
        return Kind::kNone;
    }
    if (standard.EndOfFile.QuadPart == 0) {
        return Kind::kMade;
    }
    uint8_t mark[sizeof kMagic] = {};
    LARGE_INTEGER offset{};
    if (!NT_SUCCESS(NtReadFile(record, nullptr, nullptr, nullptr, &io, mark, sizeof mark, &offset,
                               nullptr)) ||
        io.Information != sizeof mark) {
        return Kind::kNone;
    }
    const auto is = [&](const uint8_t(&magic)[8]) { return CrtMemCmp(mark, magic, 8) == 0; };
    return is(kMagic) || is(kMagicBefore)                                      ? Kind::kMade
           : is(kAsideMagic) || is(kAsideMagicBefore) || is(kAsideMagicOldest) ? Kind::kAside
           : is(kGrantMagic)                                                   ? Kind::kGrant
                                                                               : Kind::kNone;
}

// Calls `visit` with the name of each entry of the records' folder named as
// a record is.
template <typename Visit>
void ForEachRecordName(HANDLE folder, Visit visit) {
    alignas(8) uint8_t buffer[4096];
    for (bool restart = true;; restart = false) {
        IO_STATUS_BLOCK io{};
        if (!NT_SUCCESS(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer,
                                             sizeof buffer, FileDirectoryInformation, FALSE_B,
                                             nullptr, restart ? TRUE_B : FALSE_B))) {
            break;
        }
        for (size_t at = 0;
             at + offsetof(FILE_DIRECTORY_INFORMATION, FileName) <= io.Information;) {
            const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer + at);
            const size_t end =
                at + offsetof(FILE_DIRECTORY_INFORMATION, FileName) + entry->FileNameLength;
            if (end > io.Information) {
                break;
            }
            char16_t* name = plat::CopyText(reinterpret_cast<const char16_t*>(entry->FileName),
                                            entry->FileNameLength / 2);
            if (name != nullptr && (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                IsRecordName(name)) {
                visit(name);
            }
            CrtFree(name);
            if (entry->NextEntryOffset == 0) {
                break;
            }
            at += entry->NextEntryOffset;
        }
    }
}

// Whether a record of a file moved aside names `path` as where the file
// went: an exchange of names puts the file at its copy's name.
bool AsideRecordNames(HANDLE folder, const char16_t* path) {
    bool names = false;
    ForEachRecordName(folder, [&](const char16_t* name) {
        plat::ObjectName object(name, folder);
        HANDLE record = nullptr;
        IO_STATUS_BLOCK io{};
        if (names || !object.ok() ||
            !NT_SUCCESS(NtOpenFile(&record, GENERIC_READ | SYNCHRONIZE, object.attributes(), &io,
                                   FILE_SHARE_VALID_FLAGS, kRecordOptions))) {
            return;
        }
        Aside aside;
        names = KindOf(record) == Kind::kAside && ReadAside(record, &aside) &&
                plat::TextLength(aside.aside) == plat::TextLength(path) &&
                CrtMemCmp(aside.aside, path, plat::TextLength(path) * sizeof(char16_t)) == 0;
        CrtFree(aside.aside);
        CrtFree(aside.path);
        NtClose(record);
    });
    return names;
}

// One entry of the records' folder: a record of this program's (by its
// name, its owner and its contents) is acted on and then deleted; anything
// else stays. Only records of the kind `pass` are handled: files moved
// aside first, so that a file at its copy's name is back at its own before
// the copy goes, and before it gets its own descriptor back.
void HandleRecord(HANDLE folder, const char16_t* name, PSID user, Kind pass, PlatRecordWaits waits,
                  void* context) {
    plat::ObjectName object(name, folder);
    HANDLE record = nullptr;
    IO_STATUS_BLOCK io{};
    if (!object.ok() ||
        !NT_SUCCESS(NtOpenFile(&record, GENERIC_READ | DELETE | READ_CONTROL | SYNCHRONIZE,
                               object.attributes(), &io, 0, kRecordOptions))) {
        return;  // a live run's record, held open, among them
    }
    const Kind kind = plat::OwnedBy(record, user) ? KindOf(record) : Kind::kNone;
    if (kind == Kind::kNone || kind != pass) {
        NtClose(record);
        return;
    }
    // A record cut short by a crash names nothing and goes.
    Outcome outcome = Outcome::kDone;
    Aside aside;
    Said said;
    Grant grant;
    const char16_t* file = nullptr;
    const char16_t* asideName = nullptr;
    PlatRecordKind told = kPlatRecordMade;
    if (kind == Kind::kAside && ReadAside(record, &aside)) {
        outcome = PutAsideBack(aside);
        file = aside.path;
        asideName = Shown(aside.aside);
        told = kPlatRecordAside;
    } else if (kind == Kind::kGrant && ReadGrant(record, &grant)) {
        outcome = PutGrantBack(grant);
        file = grant.path;
        told = kPlatRecordGrant;
    } else if (kind == Kind::kMade && ReadRecord(record, &said)) {
        outcome = RemoveRecorded(said, user, !AsideRecordNames(folder, said.path));
        file = said.path;
    }
    if (outcome == Outcome::kDone) {
        Delete(record);
    } else if (outcome == Outcome::kWaits && waits != nullptr) {
        waits(context, told, Shown(file), asideName);
    }
    CrtFree(aside.aside);
    CrtFree(aside.path);
    CrtFree(said.path);
    CrtFree(grant.descriptor);
    CrtFree(grant.path);
    NtClose(record);
}

// Whether a record names the file: by the file's identity once the record
// has one, else (a copy made, its id not yet recorded) by its NT path.
bool RecordNames(const LONGLONG (&recorded)[2], const char16_t* recordedPath,
                 const LONGLONG* identity, const char16_t* path) {
    if (recorded[0] != 0) {
        return identity != nullptr && recorded[0] == identity[0] && recorded[1] == identity[1];
    }
    return plat::EqualsIgnoreCase(recordedPath, path);
}

// Whether the record `name` in `folder`, the program's own, names the file
// of `identity` (null: unknown) at the NT path `path`, and the run that
// wrote it holds it still.
bool LiveRecordNames(HANDLE folder, const char16_t* name, PSID user, const LONGLONG* identity,
                     const char16_t* path) {
    plat::ObjectName object(name, folder);
    HANDLE record = nullptr;
    IO_STATUS_BLOCK io{};
    if (!object.ok() ||
        !NT_SUCCESS(NtOpenFile(&record, FILE_READ_DATA | READ_CONTROL | SYNCHRONIZE,
                               object.attributes(), &io, FILE_SHARE_VALID_FLAGS, kRecordOptions))) {
        return false;
    }
    bool names = false;
    if (plat::OwnedBy(record, user)) {
        Aside aside;
        Said said;
        if (ReadAside(record, &aside)) {
            names = RecordNames(aside.identity, aside.aside, identity, path);
        } else if (ReadRecord(record, &said)) {
            names = RecordNames(said.identity, said.path, identity, path);
        }
        CrtFree(aside.aside);
        CrtFree(aside.path);
        CrtFree(said.path);
    }
    NtClose(record);
    if (!names) {
        return false;
    }
    // Its run holds it open, shared for reading alone, until it is done
    // with: an open that shares nothing meets that hold, and no other.
    HANDLE held = nullptr;
    const NTSTATUS status = NtOpenFile(&held, FILE_READ_DATA | SYNCHRONIZE, object.attributes(),
                                       &io, 0, kRecordOptions);
    if (NT_SUCCESS(status)) {
        NtClose(held);
    }
    return status == STATUS_SHARING_VIOLATION;
}

// The identity of what `path` names, opened as itself without taking part
// in sharing.
bool IdentityAt(const char16_t* path, ULONG options, LONGLONG (&identity)[2]) {
    HANDLE file = nullptr;
    if (!NT_SUCCESS(
            plat::OpenPath(&file, path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                           options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT))) {
        return false;
    }
    const bool known = IdentityOf(file, identity);
    NtClose(file);
    return known;
}

// The id of the folder of an NT path, for its record: 0 when it cannot be
// opened (the record's file is then looked for without that check).
LONGLONG FolderIdOf(const UNICODE_STRING& path) {
    char16_t* text = plat::CopyText(path.Buffer, path.Length / sizeof(char16_t));
    const size_t nameStart = text != nullptr ? NameStartOf(text) : 0;
    HANDLE folder = nullptr;
    LONGLONG id = 0;
    if (nameStart != 0 && OpenRecordedFolder(text, nameStart, 0, &folder) == Outcome::kDone &&
        !plat::FileIdOf(folder, &id)) {
        id = 0;
    }
    if (folder != nullptr) {
        NtClose(folder);
    }
    CrtFree(text);
    return id;
}

// Closes a record; with `remove` it is deleted first, its file being in
// place or gone.
void ReleaseRecord(PlatRecord** record, bool remove) {
    PlatRecord* open = *record;
    if (open == nullptr) {
        return;
    }
    if (open->file != nullptr) {
        if (remove) {
            Delete(open->file);
        }
        NtClose(open->file);
    }
    CrtFree(open);
    *record = nullptr;
}

// Lets go of what writing a record held; a record that could not be
// written is closed.
NTSTATUS EndRecordWrite(PlatRecord** record, HANDLE folder, void* bytes, NTSTATUS status) {
    if (folder != nullptr) {
        NtClose(folder);
    }
    CrtFree(bytes);
    if (!NT_SUCCESS(status)) {
        PlatCloseRecord(record);
    }
    return status;
}

// Makes a record of its own in the records' folder holding `length` bytes
// (heap, freed), written through to the disk with its name; on failure
// `*record` stays null.
NTSTATUS WriteNewRecord(PlatRecord** record, uint8_t* bytes, ULONG length) {
    *record = static_cast<PlatRecord*>(CrtAlloc(sizeof(PlatRecord)));
    if (*record == nullptr) {
        CrtFree(bytes);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    **record = PlatRecord{};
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
    if (NT_SUCCESS(status)) {
        status = Flush(records);
    }
    return EndRecordWrite(record, records, bytes, status);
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

NTSTATUS PlatRecordPath(PlatRecord** record, const char16_t* path) {
    plat::FilePath nt(path);
    if (!nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG length = 0;
    uint8_t* bytes = RecordBytes(nt.name(), FolderIdOf(nt.name()), &length);
    const bool made = *record == nullptr;
    if (made && bytes != nullptr) {
        *record = static_cast<PlatRecord*>(CrtAlloc(sizeof(PlatRecord)));
        if (*record != nullptr) {
            **record = PlatRecord{};
        }
    }
    if (bytes == nullptr || *record == nullptr) {
        CrtFree(bytes);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PlatRecord* open = *record;
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE folder = nullptr;
    if (made) {
        const char16_t* wrong = nullptr;
        if (OpenRecordFolder(true, true, &folder, &wrong, &status) != kPlatFolderOk &&
            NT_SUCCESS(status)) {
            status = STATUS_ACCESS_DENIED;  // a folder others have a hand in
        }
        if (NT_SUCCESS(status)) {
            status = CreateRecordFile(folder, &open->file);
        }
    }
    FILE_END_OF_FILE_INFORMATION end{};
    end.EndOfFile.QuadPart = length;
    if (NT_SUCCESS(status)) {
        status = Write(open->file, bytes, length, 0);
    }
    if (NT_SUCCESS(status) && !made) {
        status = SetInformation(open->file, &end, sizeof end, FileEndOfFileInformation);
    }
    if (NT_SUCCESS(status)) {
        status = Flush(open->file);
    }
    // The record's own name reaches the disk before what it names is made.
    if (NT_SUCCESS(status) && made) {
        status = Flush(folder);
    }
    return EndRecordWrite(record, folder, bytes, status);
}

NTSTATUS PlatRecordFileId(PlatRecord* record, HANDLE made) {
    LONGLONG identity[2] = {};
    if (record == nullptr || !IdentityOf(made, identity)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Write(record->file, identity, sizeof identity, kIdAt);
    if (NT_SUCCESS(status)) {
        status = Flush(record->file);
    }
    return status;
}

void PlatCloseRecord(PlatRecord** record) {
    ReleaseRecord(record, true);
}

NTSTATUS PlatRecordAside(PlatRecord** record, const char16_t* aside, const char16_t* path,
                         HANDLE folder, HANDLE file, HANDLE copy, ULONG attributes,
                         const char16_t* shortName) {
    plat::FilePath from(aside);
    plat::FilePath to(path);
    LONGLONG identity[2] = {};
    LONGLONG copyIdentity[2] = {};
    LONGLONG folderId = 0;
    if (!IdentityOf(file, identity) || !IdentityOf(copy, copyIdentity) ||
        !plat::FileIdOf(folder, &folderId)) {
        return STATUS_INVALID_PARAMETER;
    }
    plat::Contents contents{};
    plat::Contents copyContents{};
    NTSTATUS status = plat::ContentsOf(file, &contents);
    if (NT_SUCCESS(status)) {
        status = plat::ContentsOf(copy, &copyContents);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!from.ok() || !to.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const size_t shortUnits = shortName != nullptr ? plat::TextLength(shortName) : 0;
    if (shortUnits > plat::kShortNameUnits) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG length = kAsidePathAt + from.name().Length + 2 + to.name().Length;
    uint8_t* bytes = NewRecordBytes(kAsideMagic, length);
    if (bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CrtMemCpy(bytes + kIdAt, identity, sizeof identity);
    CrtMemCpy(bytes + kCopyIdAt, copyIdentity, sizeof copyIdentity);
    CrtMemCpy(bytes + kAttributesAt, &attributes, sizeof attributes);
    CrtMemCpy(bytes + kFolderIdAt, &folderId, sizeof folderId);
    CrtMemCpy(bytes + kContentsAt, &contents, sizeof contents);
    CrtMemCpy(bytes + kCopyContentsAt, &copyContents, sizeof copyContents);
    CrtMemCpy(bytes + kShortNameAt, shortName, shortUnits * sizeof(char16_t));
    CrtMemCpy(bytes + kAsidePathAt, from.name().Buffer, from.name().Length);
    CrtMemCpy(bytes + kAsidePathAt + from.name().Length + 2, to.name().Buffer, to.name().Length);
    return WriteNewRecord(record, bytes, length);
}

NTSTATUS plat::RecordGrant(PlatRecord** record, const char16_t* path, HANDLE file,
                           void* descriptor) {
    *record = nullptr;
    plat::FilePath nt(path);
    if (!nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    LONGLONG identity[2] = {};
    FILE_STANDARD_INFORMATION standard{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    const ULONG descriptorBytes = RtlLengthSecurityDescriptor(descriptor);
    const ULONG kept = (descriptorBytes + 3) & ~ULONG{3};
    if (!IdentityOf(file, identity) ||
        !NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                           FileStandardInformation)) ||
        !NT_SUCCESS(
            NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation)) ||
        kept > kLargestDescriptor) {
        return STATUS_INVALID_PARAMETER;
    }
    const LONGLONG folderId = FolderIdOf(nt.name());
    const ULONG length = kGrantDescriptorAt + kept + nt.name().Length;
    uint8_t* bytes = NewRecordBytes(kGrantMagic, length);
    if (bytes == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CrtMemCpy(bytes + kIdAt, identity, sizeof identity);
    CrtMemCpy(bytes + kGrantFolderIdAt, &folderId, sizeof folderId);
    CrtMemCpy(bytes + kGrantSizeAt, &standard.EndOfFile.QuadPart, sizeof(LONGLONG));
    CrtMemCpy(bytes + kGrantWrittenAt, &basic.LastWriteTime.QuadPart, sizeof(LONGLONG));
    CrtMemCpy(bytes + kGrantDescriptorBytesAt, &kept, sizeof kept);
    CrtMemCpy(bytes + kGrantDescriptorAt, descriptor, descriptorBytes);
    CrtMemCpy(bytes + kGrantDescriptorAt + kept, nt.name().Buffer, nt.name().Length);
    return WriteNewRecord(record, bytes, length);
}

void PlatKeepRecord(PlatRecord** record) {
    ReleaseRecord(record, false);
}

bool PlatIsLiveWorkCopy(const char16_t* path) {
    const size_t length = plat::TextLength(path);
    if (length <= kWorkNameUnits || path[length - kWorkNameUnits - 1] != u'\\') {
        return false;
    }
    const char16_t* name = path + length - kWorkNameUnits;
    // A file moved aside for a copy is held unshared as the copy is.
    const bool named = IsWorkName(name, plat::kCopyEnding) || IsWorkName(name, plat::kAsideEnding);
    if (!named) {
        return false;
    }
    // Only a live run's record, held by that run, makes it another run's: a
    // name and a lock are anyone's to give a file.
    plat::FilePath nt(path);
    char16_t* ntPath = nt.ok() ? plat::CopyText(nt.name().Buffer, nt.name().Length / 2) : nullptr;
    LONGLONG identity[2] = {};
    const bool known = IdentityAt(path, FILE_NON_DIRECTORY_FILE, identity);
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = nullptr;
    if (ntPath != nullptr &&
        OpenRecordFolder(false, false, &folder, &wrong, &status) == kPlatFolderOk) {
        user = plat::QueryTokenUser(&status);
    }
    bool live = false;
    if (user != nullptr) {
        ForEachRecordName(folder, [&](const char16_t* name) {
            live = live || LiveRecordNames(folder, name, user->User.Sid, known ? identity : nullptr,
                                           ntPath);
        });
    }
    CrtFree(user);
    if (folder != nullptr) {
        NtClose(folder);
    }
    CrtFree(ntPath);
    return live;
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
    LONGLONG records[2] = {};
    LONGLONG named[2] = {};
    if (OpenRecordFolder(false, false, &folder, &wrong, &status) != kPlatFolderOk) {
        return false;
    }
    const bool known = IdentityOf(folder, records);
    NtClose(folder);
    return known && IdentityAt(path, FILE_DIRECTORY_FILE, named) && named[0] == records[0] &&
           named[1] == records[1];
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
    if (user != nullptr) {
        for (const Kind pass : {Kind::kAside, Kind::kMade, Kind::kGrant}) {
            ForEachRecordName(folder, [&](const char16_t* name) {
                HandleRecord(folder, name, user->User.Sid, pass, waits, context);
            });
        }
    }
    CrtFree(user);
    NtClose(folder);
}
