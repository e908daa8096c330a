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

constexpr char16_t kProgramFolder[] = u"\\??\\C:\\ZamtorTemp";
constexpr unsigned kRecordNameTries = 16;

// A record: these eight bytes, the file's id (0 until it is known), then the
// file's NT path in UTF-16.
constexpr uint8_t kMagic[8] = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '1'};
constexpr ULONG kIdAt = 8;
constexpr ULONG kPathAt = 16;
constexpr ULONG kLargestRecord = kPathAt + 2 * plat::kMaxCountedUnits;
// A record of a file moved aside for its copy: these eight bytes, the
// file's id, the copy's id, the file's attributes (4 bytes, 4 unused), then
// the NT path it is moved to, a NUL and the NT path of its name.
constexpr uint8_t kAsideMagic[8] = {'S', 'c', 'x', 'A', 's', 'i', 'd', 'e'};
constexpr ULONG kCopyIdAt = 16;
constexpr ULONG kAttributesAt = 24;
constexpr ULONG kAsidePathAt = 32;
constexpr ULONG kLargestAside = kAsidePathAt + 2 * (2 * plat::kMaxCountedUnits + 1);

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

NTSTATUS CreateFolder(const char16_t* path, ACCESS_MASK access, void* descriptor, HANDLE* folder) {
    plat::ObjectName name(path);
    name.attributes()->SecurityDescriptor = descriptor;
    IO_STATUS_BLOCK io{};
    return NtCreateFile(
        folder, access | SYNCHRONIZE, name.attributes(), &io, nullptr, FILE_ATTRIBUTE_NORMAL,
        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
}

// The folder of the records, made the program's alone when it is made. A
// link in its place is opened as itself and refuses every file made in it.
NTSTATUS OpenRecordFolder(bool create, HANDLE* folder) {
    if (!create) {
        return plat::OpenPath(
            folder, kPlatRecordFolder, FILE_LIST_DIRECTORY | SYNCHRONIZE,
            FILE_SHARE_READ | FILE_SHARE_WRITE,
            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT);
    }
    plat::PrivateDescriptor alone(true);
    if (!NT_SUCCESS(alone.status())) {
        return alone.status();
    }
    HANDLE parent = nullptr;
    NTSTATUS status = CreateFolder(kProgramFolder, FILE_LIST_DIRECTORY, nullptr, &parent);
    if (NT_SUCCESS(status)) {
        NtClose(parent);
        status = CreateFolder(kPlatRecordFolder, FILE_LIST_DIRECTORY | FILE_ADD_FILE,
                              alone.descriptor(), folder);
    }
    return status;
}

// The record's bytes for `path`, its id not yet known.
uint8_t* RecordBytes(const UNICODE_STRING& path, ULONG* length) {
    *length = kPathAt + path.Length;
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(*length));
    if (bytes != nullptr) {
        CrtMemCpy(bytes, kMagic, sizeof kMagic);
        CrtMemSet(bytes + kIdAt, 0, kPathAt - kIdAt);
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
        plat::FormatText(name, sizeof name / sizeof *name, u"%016I64X.rec",
                         static_cast<unsigned long long>(plat::FreshValue()));
        plat::ObjectName object(name, folder);
        object.attributes()->SecurityDescriptor = alone.descriptor();
        IO_STATUS_BLOCK io{};
        status =
            NtCreateFile(file, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE,
                         object.attributes(), &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (status != STATUS_OBJECT_NAME_COLLISION) {
            break;
        }
    }
    return status;
}

// What a record says: the file's NT path (heap) and its id, 0 when unknown.
struct Said {
    char16_t* path = nullptr;
    LONGLONG id = 0;
};

bool ReadRecord(HANDLE record, Said* said) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(record, &io, &standard, sizeof standard,
                                           FileStandardInformation)) ||
        standard.EndOfFile.QuadPart <= kPathAt || standard.EndOfFile.QuadPart > kLargestRecord ||
        (standard.EndOfFile.QuadPart - kPathAt) % 2 != 0) {
        return false;
    }
    const auto length = static_cast<ULONG>(standard.EndOfFile.QuadPart);
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(length));
    LARGE_INTEGER offset{};
    const bool read = bytes != nullptr &&
                      NT_SUCCESS(NtReadFile(record, nullptr, nullptr, nullptr, &io, bytes, length,
                                            &offset, nullptr)) &&
                      io.Information == length && CrtMemCmp(bytes, kMagic, sizeof kMagic) == 0;
    if (read) {
        CrtMemCpy(&said->id, bytes + kIdAt, sizeof said->id);
        said->path = plat::CopyText(reinterpret_cast<const char16_t*>(bytes + kPathAt),
                                    (length - kPathAt) / 2);
    }
    CrtFree(bytes);
    return read && said->path != nullptr && plat::TextLength(said->path) == (length - kPathAt) / 2;
}

// Removes what a record names while it is that file: the file of the id,
// or without an id (a kill came between its creation and the id's record)
// a file still empty and the program's own. True when the record is done
// with; false keeps it for a later run (the file is in use, or could not
// be looked at).
bool RemoveRecorded(const Said& said, PSID user) {
    plat::ObjectName name(said.path);
    if (!name.ok()) {
        return true;
    }
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtOpenFile(
        &file, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, name.attributes(), &io,
        0, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND ||
        status == STATUS_OBJECT_NAME_INVALID || status == STATUS_OBJECT_PATH_INVALID ||
        status == STATUS_FILE_IS_A_DIRECTORY || status == STATUS_REPARSE_POINT_NOT_RESOLVED ||
        status == STATUS_DELETE_PENDING) {
        return true;  // gone, or something else of that name
    }
    if (!NT_SUCCESS(status)) {
        return false;
    }
    bool ours = false;
    if (said.id != 0) {
        LONGLONG id = 0;
        ours = plat::FileIdOf(file, &id) && id == said.id;
    } else {
        FILE_STANDARD_INFORMATION standard{};
        ours = NT_SUCCESS(NtQueryInformationFile(file, &io, &standard, sizeof standard,
                                                 FileStandardInformation)) &&
               standard.EndOfFile.QuadPart == 0 && plat::OwnedBy(file, user);
    }
    const bool done = !ours || NT_SUCCESS(Delete(file));
    NtClose(file);
    return done;
}

// What a record of a file moved aside says; false when it is not one.
struct Aside {
    LONGLONG id = 0;
    LONGLONG copyId = 0;
    ULONG attributes = 0;
    char16_t* aside = nullptr;  // heap, both
    char16_t* path = nullptr;
};

bool ReadAside(HANDLE record, Aside* said) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(record, &io, &standard, sizeof standard,
                                           FileStandardInformation)) ||
        standard.EndOfFile.QuadPart <= kAsidePathAt ||
        standard.EndOfFile.QuadPart > kLargestAside ||
        (standard.EndOfFile.QuadPart - kAsidePathAt) % 2 != 0) {
        return false;
    }
    const auto length = static_cast<ULONG>(standard.EndOfFile.QuadPart);
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(length));
    LARGE_INTEGER offset{};
    const bool read = bytes != nullptr &&
                      NT_SUCCESS(NtReadFile(record, nullptr, nullptr, nullptr, &io, bytes, length,
                                            &offset, nullptr)) &&
                      io.Information == length &&
                      CrtMemCmp(bytes, kAsideMagic, sizeof kAsideMagic) == 0;
    if (read) {
        CrtMemCpy(&said->id, bytes + kIdAt, sizeof said->id);
        CrtMemCpy(&said->copyId, bytes + kCopyIdAt, sizeof said->copyId);
        CrtMemCpy(&said->attributes, bytes + kAttributesAt, sizeof said->attributes);
        const auto* text = reinterpret_cast<const char16_t*>(bytes + kAsidePathAt);
        const size_t units = (length - kAsidePathAt) / 2;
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

// Whether the name holds the file with `id`.
bool HoldsFile(const char16_t* path, LONGLONG id) {
    plat::ObjectName name(path);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    if (!name.ok() ||
        !NT_SUCCESS(NtOpenFile(
            &file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, name.attributes(), &io,
            FILE_SHARE_VALID_FLAGS,
            FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT))) {
        return false;
    }
    LONGLONG found = 0;
    const bool holds = plat::FileIdOf(file, &found) && found == id;
    NtClose(file);
    return holds;
}

// A file a kill left moved aside: back at its name while that is free,
// removed while the name holds its copy, else left where it is. True when
// the record is done with.
bool PutAsideBack(const Aside& said) {
    plat::ObjectName name(said.aside);
    if (!name.ok()) {
        return true;
    }
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtOpenFile(
        &file, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
        name.attributes(), &io, 0,
        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT);
    if (!NT_SUCCESS(status)) {
        return status != STATUS_SHARING_VIOLATION && status != STATUS_ACCESS_DENIED;
    }
    LONGLONG id = 0;
    bool done = true;
    const bool ours = plat::FileIdOf(file, &id) && id == said.id;
    if (ours && HoldsFile(said.path, said.id)) {
        // A kill between a link and an unlink left the file both names.
        done = NT_SUCCESS(Delete(file));
    } else if (ours) {
        const size_t bytes = plat::TextLength(said.path) * sizeof(char16_t);
        const size_t length = offsetof(FILE_RENAME_INFORMATION, FileName) + bytes;
        auto* rename = static_cast<FILE_RENAME_INFORMATION*>(CrtAlloc(length));
        NTSTATUS moved = STATUS_INSUFFICIENT_RESOURCES;
        if (rename != nullptr) {
            CrtMemSet(rename, 0, length);
            rename->ReplaceIfExists = FALSE_B;
            rename->FileNameLength = static_cast<ULONG>(bytes);
            CrtMemCpy(rename->FileName, said.path, bytes);
            moved = SetInformation(file, rename, static_cast<ULONG>(length), FileRenameInformation);
            CrtFree(rename);
        }
        FILE_BASIC_INFORMATION basic{};
        basic.FileAttributes = said.attributes != 0 ? said.attributes : FILE_ATTRIBUTE_NORMAL;
        if (NT_SUCCESS(moved)) {
            SetInformation(file, &basic, sizeof basic, FileBasicInformation);
        } else if (moved == STATUS_OBJECT_NAME_COLLISION && HoldsFile(said.path, said.copyId)) {
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            SetInformation(file, &basic, sizeof basic, FileBasicInformation);
            done = NT_SUCCESS(Delete(file));
        } else {
            done = moved == STATUS_OBJECT_NAME_COLLISION;
        }
    }
    NtClose(file);
    return done;
}

// One entry of the records' folder: a record of this program's (by its
// owner) is acted on and then deleted; anything else stays.
void HandleRecord(HANDLE folder, const char16_t* name, PSID user) {
    plat::ObjectName object(name, folder);
    HANDLE record = nullptr;
    IO_STATUS_BLOCK io{};
    if (!object.ok() ||
        !NT_SUCCESS(NtOpenFile(
            &record, GENERIC_READ | DELETE | READ_CONTROL | SYNCHRONIZE, object.attributes(), &io,
            0, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT))) {
        return;  // a live run's record, held open, among them
    }
    Aside aside;
    if (plat::OwnedBy(record, user) && ReadAside(record, &aside)) {
        if (PutAsideBack(aside)) {
            Delete(record);
        }
    } else if (plat::OwnedBy(record, user)) {
        Said said;
        // A record cut short by a crash names nothing and goes.
        if (!ReadRecord(record, &said) || RemoveRecorded(said, user)) {
            Delete(record);
        }
        CrtFree(said.path);
    }
    CrtFree(aside.aside);
    CrtFree(aside.path);
    NtClose(record);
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
    uint8_t* bytes = RecordBytes(nt.name(), &length);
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
        status = OpenRecordFolder(true, &folder);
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
    if (folder != nullptr) {
        NtClose(folder);
    }
    CrtFree(bytes);
    if (!NT_SUCCESS(status)) {
        PlatCloseRecord(record);
    }
    return status;
}

NTSTATUS PlatRecordFileId(PlatRecord* record, HANDLE made) {
    LONGLONG id = 0;
    if (record == nullptr || !plat::FileIdOf(made, &id)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Write(record->file, &id, sizeof id, kIdAt);
    if (NT_SUCCESS(status)) {
        status = Flush(record->file);
    }
    return status;
}

void PlatCloseRecord(PlatRecord** record) {
    PlatRecord* open = *record;
    if (open == nullptr) {
        return;
    }
    if (open->file != nullptr) {
        Delete(open->file);  // a record that stays names a file gone or renamed
        NtClose(open->file);
    }
    CrtFree(open);
    *record = nullptr;
}

NTSTATUS PlatRecordAside(PlatRecord** record, const char16_t* aside, const char16_t* path,
                         LONGLONG id, LONGLONG copyId, ULONG attributes) {
    plat::FilePath from(aside);
    plat::FilePath to(path);
    if (!from.ok() || !to.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG length = kAsidePathAt + from.name().Length + 2 + to.name().Length;
    auto* bytes = static_cast<uint8_t*>(CrtAlloc(length));
    *record = static_cast<PlatRecord*>(CrtAlloc(sizeof(PlatRecord)));
    if (bytes == nullptr || *record == nullptr) {
        CrtFree(bytes);
        CrtFree(*record);
        *record = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    **record = PlatRecord{};
    CrtMemSet(bytes, 0, length);
    CrtMemCpy(bytes, kAsideMagic, sizeof kAsideMagic);
    CrtMemCpy(bytes + kIdAt, &id, sizeof id);
    CrtMemCpy(bytes + kCopyIdAt, &copyId, sizeof copyId);
    CrtMemCpy(bytes + kAttributesAt, &attributes, sizeof attributes);
    CrtMemCpy(bytes + kAsidePathAt, from.name().Buffer, from.name().Length);
    CrtMemCpy(bytes + kAsidePathAt + from.name().Length + 2, to.name().Buffer, to.name().Length);
    HANDLE folder = nullptr;
    NTSTATUS status = OpenRecordFolder(true, &folder);
    if (NT_SUCCESS(status)) {
        status = CreateRecordFile(folder, &(*record)->file);
    }
    if (NT_SUCCESS(status)) {
        status = Write((*record)->file, bytes, length, 0);
    }
    if (NT_SUCCESS(status)) {
        status = Flush((*record)->file);
    }
    if (NT_SUCCESS(status)) {
        status = Flush(folder);
    }
    if (folder != nullptr) {
        NtClose(folder);
    }
    CrtFree(bytes);
    if (!NT_SUCCESS(status)) {
        PlatCloseRecord(record);
    }
    return status;
}

void PlatKeepRecord(PlatRecord** record) {
    PlatRecord* open = *record;
    if (open == nullptr) {
        return;
    }
    if (open->file != nullptr) {
        NtClose(open->file);
    }
    CrtFree(open);
    *record = nullptr;
}

void PlatRemoveRecordedFiles() {
    HANDLE folder = nullptr;
    if (!NT_SUCCESS(OpenRecordFolder(false, &folder))) {
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    alignas(8) uint8_t buffer[4096];
    for (bool restart = true; user != nullptr; restart = false) {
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
            if (name != nullptr && (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                HandleRecord(folder, name, user->User.Sid);
            }
            CrtFree(name);
            if (entry->NextEntryOffset == 0) {
                break;
            }
            at += entry->NextEntryOffset;
        }
    }
    CrtFree(user);
    NtClose(folder);
}
