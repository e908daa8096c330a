// What a walk asks of the records while it runs: whether a file is one
// the program made and still holds by a record, and whether a folder is
// the records' own, which it passes over.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/record_store.h"
#include "native/plat/recovery.h"

namespace {

using plat::record::Decoded;
using plat::record::Identity;
using plat::record::Kind;

// The identity of what `path` names, opened as itself without taking part
// in sharing: the operator's or the walk's own path. `*lasting` says
// whether its volume keeps ids for good.
bool IdentityAt(const char16_t* path, ULONG options, Identity* identity, bool* lasting = nullptr) {
    HANDLE file = nullptr;
    if (!NT_SUCCESS(
            plat::OpenPath(&file, path,
                           {FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                            options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT}))) {
        return false;
    }
    const bool known = NT_SUCCESS(plat::QueryIdentity(file, identity));
    if (lasting != nullptr) {
        *lasting = plat::KeepsIds(file);
    }
    NtClose(file);
    return known;
}

}  // namespace

namespace {

// Whether `path` is named as a heal's work copy or as a file moved aside for
// one.
bool IsWorkPath(const char16_t* path) {
    const size_t length = plat::TextLength(path);
    constexpr size_t kWorkNameUnits =
        sizeof plat::kWorkPrefix / 2 - 1 + plat::kWorkDigits + sizeof plat::kCopyEnding / 2 - 1;
    if (length <= kWorkNameUnits || path[length - kWorkNameUnits - 1] != u'\\') {
        return false;
    }
    const char16_t* name = path + length - kWorkNameUnits;
    return plat::IsWorkName(name, plat::kCopyEnding) || plat::IsWorkName(name, plat::kAsideEnding);
}

// Whether a record the program keeps names the work file at `path`: by its
// identity once the record has one, where `identity` (null: the file could
// not be looked at) is known.
bool RecordNames(const char16_t* path, const Identity* identity, bool lasting) {
    // Only a record the program keeps makes it the program's: a name and a
    // lock are anyone's to give a file.
    plat::FilePath nt(path);
    char16_t* ntPath = nt.ok() ? plat::CopyText(nt.name().Buffer, nt.name().Length / 2) : nullptr;
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = nullptr;
    char16_t* names = nullptr;
    size_t count = 0;
    if (ntPath != nullptr &&
        plat::OpenRecordFolder(false, false, &folder, &wrong, &status) == kPlatFolderOk) {
        user = plat::QueryTokenUser(&status);
        plat::ListRecordNames(folder, &names, &count);
    }
    bool recorded = false;
    for (size_t i = 0; user != nullptr && !recorded && i < count; ++i) {
        HANDLE record = nullptr;
        if (!NT_SUCCESS(plat::OpenBeneath(
                &record, folder, names + i * (plat::kRecordNameUnits + 1),
                {FILE_READ_DATA | READ_CONTROL | SYNCHRONIZE, FILE_SHARE_VALID_FLAGS,
                 FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                     FILE_OPEN_REPARSE_POINT}))) {
            continue;
        }
        uint8_t* bytes = nullptr;
        ULONG bytesRead = 0;
        plat::record::Record said{};
        plat::Texts texts{};
        if (plat::OwnedBy(record, user->User.Sid) &&
            NT_SUCCESS(plat::ReadWholeRecord(record, &bytes, &bytesRead)) &&
            plat::record::Decode(bytes, bytesRead, &said) == Decoded::kWellFormed &&
            (said.kind == Kind::kMade || said.kind == Kind::kAside) &&
            plat::TextsOf(said, bytes, &texts)) {
            // By the file's identity once the record has one, else (a copy
            // made, its id not yet recorded; a volume whose ids do not last)
            // by its NT path, a name no one could foretell.
            const char16_t* named = said.kind == Kind::kAside ? texts.aside : texts.path;
            const Identity& own = said.kind == Kind::kAside ? said.aside.file : said.made.file;
            recorded = plat::EqualsIgnoreCase(named, ntPath) &&
                       (own.id == 0 || !lasting || identity == nullptr ||
                        plat::record::SameFile(own, *identity));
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

}  // namespace

bool PlatIsRecordedWorkFile(const char16_t* path) {
    Identity identity{};
    bool lasting = true;
    return IsWorkPath(path) && IdentityAt(path, FILE_NON_DIRECTORY_FILE, &identity, &lasting) &&
           RecordNames(path, &identity, lasting);
}

bool PlatIsRecordedWorkFileAt(const PlatPlace& place) {
    if (place.path == nullptr || !IsWorkPath(place.path)) {
        return false;
    }
    HANDLE file = nullptr;
    Identity identity{};
    bool known = false;
    bool lasting = true;
    if (NT_SUCCESS(plat::OpenAt(&file, place, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_VALID_FLAGS,
                                FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT))) {
        known = NT_SUCCESS(plat::QueryIdentity(file, &identity));
        lasting = plat::KeepsIds(file);
        NtClose(file);
    }
    return RecordNames(place.path, known ? &identity : nullptr, lasting);
}

bool PlatIsRecordFolder(const char16_t* path) {
    constexpr size_t kNameUnits = sizeof plat::kRecordFolderName / 2 - 1;
    const size_t length = plat::TextLength(path);
    if (length <= kNameUnits || path[length - kNameUnits - 1] != u'\\' ||
        !plat::EqualsIgnoreCase(path + length - kNameUnits, plat::kRecordFolderName)) {
        return false;
    }
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    Identity records{};
    Identity named{};
    if (plat::OpenRecordFolder(false, false, &folder, &wrong, &status) != kPlatFolderOk) {
        return false;
    }
    const bool known = NT_SUCCESS(plat::QueryIdentity(folder, &records));
    NtClose(folder);
    return known && IdentityAt(path, FILE_DIRECTORY_FILE, &named) && named.id == records.id &&
           named.created == records.created;
}

bool PlatIsRecordFolderAt(const PlatPlace& place) {
    constexpr size_t kNameUnits = sizeof plat::kRecordFolderName / 2 - 1;
    if (place.name == nullptr || plat::TextLength(place.name) != kNameUnits ||
        !plat::EqualsIgnoreCase(place.name, plat::kRecordFolderName)) {
        return false;
    }
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    Identity records{};
    if (plat::OpenRecordFolder(false, false, &folder, &wrong, &status) != kPlatFolderOk) {
        return false;
    }
    const bool known = NT_SUCCESS(plat::QueryIdentity(folder, &records));
    NtClose(folder);
    HANDLE named = nullptr;
    Identity identity{};
    if (!known || !NT_SUCCESS(plat::OpenAt(&named, place, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                           FILE_SHARE_VALID_FLAGS,
                                           FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT))) {
        return false;
    }
    const bool same = NT_SUCCESS(plat::QueryIdentity(named, &identity)) &&
                      identity.id == records.id && identity.created == records.created;
    NtClose(named);
    return same;
}
