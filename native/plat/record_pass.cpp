// Playing records back together: the one order and the one set of rules
// every playback keeps, whether a heal ends now, a run closes a record, or
// a run that starts finds what ended runs left. What waits, and what goes
// with its work undone, is told.
#include "native/plat/record_pass.h"

#include "native/crt.h"
#include "nt/security.h"

namespace plat {

namespace {

using record::Kind;

// The NT path a record's work lies in, and its folder part.
const char16_t* PathOf(const Entry& entry) {
    return entry.texts.path;
}

size_t FolderUnitsOf(const Entry& entry) {
    return PathOf(entry) != nullptr ? NameStartOf(PathOf(entry)) : 0;
}

bool SameFolderPath(const Entry& a, const Entry& b) {
    const size_t units = FolderUnitsOf(a);
    if (units == 0 || units != FolderUnitsOf(b)) {
        return false;
    }
    for (size_t i = 0; i < units; ++i) {
        if (AsciiUpper(PathOf(a)[i]) != AsciiUpper(PathOf(b)[i])) {
            return false;
        }
    }
    return true;
}

// The folder id, disk and id format a record's work lies in.
struct Where {
    LONGLONG folder;
    bool earlier;
    record::Volume volume;
};

Where WhereOf(const record::Record& said) {
    switch (said.kind) {
        case Kind::kAside:
            return {said.aside.folderKnown ? said.aside.folder : 0, said.aside.file.earlier,
                    said.aside.volume};
        case Kind::kGrant:
            return {said.grant.folder, said.grant.file.earlier, said.grant.volume};
        case Kind::kSpoiled:
            return {said.spoiled.folder, false, said.spoiled.volume};
        case Kind::kMade:
            break;
    }
    return {said.made.folder, said.made.file.earlier, said.made.volume};
}

// Whether a record of a file moved aside names `path` as where the file
// went: an exchange of names puts the file at its copy's name, which is
// then no longer known by its name alone.
bool AsideNames(const Entry* entries, size_t count, const char16_t* path) {
    for (size_t i = 0; i < count; ++i) {
        const Entry& other = entries[i];
        if (!Goes(other.outcome) && other.said.kind == Kind::kAside && other.texts.aside != nullptr &&
            EqualsIgnoreCase(other.texts.aside, path)) {
            return true;
        }
    }
    return false;
}

// The file a record is about.
const record::Identity& FileOf(const record::Record& said) {
    switch (said.kind) {
        case Kind::kAside:
            return said.aside.file;
        case Kind::kGrant:
            return said.grant.file;
        case Kind::kSpoiled:
            return said.spoiled.file;
        case Kind::kMade:
            break;
    }
    return said.made.file;
}

// The entry of kind `kind` about `file`, still to be done.
Entry* PendingOf(Entry* entries, size_t count, Kind kind, const record::Identity& file) {
    for (size_t i = 0; i < count; ++i) {
        Entry& other = entries[i];
        if (!Goes(other.outcome) && other.said.kind == kind &&
            record::SameFile(FileOf(other.said), file)) {
            return &other;
        }
    }
    return nullptr;
}

// Whether a record of the entry's folder met a file it names there.
bool FolderShown(const Entry* entries, size_t count, const Entry& entry) {
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].found && SameFolderPath(entries[i], entry)) {
            return true;
        }
    }
    return false;
}

void PlayOne(Entry* entry, Entry* entries, size_t count, HANDLE held, PSID user) {
    entry->outcome = Outcome{};
    if (entry->said.kind == Kind::kGrant) {
        if (const Entry* aside = PendingOf(entries, count, Kind::kAside, entry->said.grant.file)) {
            entry->outcome.why = aside->outcome.why;  // its file is not back where it belongs
            entry->outcome.why.atAside = false;
            return;
        }
    }
    const size_t nameStart = FolderUnitsOf(*entry);
    if (nameStart == 0) {
        // Left empty by a kill before its first write: it names nothing,
        // and goes, said.
        entry->outcome.fate = Fate::kEnded;
        entry->outcome.why.reason = kPlatWaitEmptied;
        return;
    }
    Playing playing;
    playing.user = user;
    playing.folder = held;
    if (held == nullptr) {
        const Where where = WhereOf(entry->said);
        bool shown = false;
        if (!OpenRecordedFolder(PathOf(*entry), where.folder, where.earlier, where.volume,
                                &playing.folder, &shown, &entry->outcome.why)) {
            return;
        }
        playing.diskShown = shown || FolderShown(entries, count, *entry);
    }
    playing.byName =
        entry->said.kind != Kind::kMade || !AsideNames(entries, count, entry->texts.path);
    // A grant pairs with the aside or the spoiling of its file.
    Entry* grant = entry->said.kind == Kind::kAside || entry->said.kind == Kind::kSpoiled
                       ? PendingOf(entries, count, Kind::kGrant, FileOf(entry->said))
                       : nullptr;
    if (grant != nullptr) {
        playing.grant = &grant->said.grant;
        playing.grantDescriptor = grant->texts.descriptor;
    }
    entry->outcome = PlayBack(entry->said, entry->texts, playing);
    entry->found = entry->found || entry->outcome.found;
    if (grant != nullptr && Goes(entry->outcome) && entry->outcome.grantDone) {
        grant->outcome = Outcome{};
        grant->outcome.fate = Fate::kDone;
    }
    if (held == nullptr) {
        if (entry->folder != nullptr) {
            NtClose(entry->folder);
        }
        entry->folder = playing.folder;
        if (!Goes(entry->outcome)) {
            NtClose(entry->folder);
            entry->folder = nullptr;
        }
    }
}

// Whether entry `i` goes with entry `at`'s folder, its record not yet gone.
bool Beside(const Entry* entries, size_t i, size_t at, bool oneFolder, HANDLE* const* records) {
    return (i == at || oneFolder || SameFolderPath(entries[i], entries[at])) &&
           Goes(entries[i].outcome) && records[i] != nullptr && *records[i] != nullptr;
}

// The records of the going entries in `entries[at..]` that share entry
// `at`'s folder, into `list` in the order they go; how many. `*folder` is
// a handle of that folder one of them holds (a grant done with its file's
// playback holds none of its own).
size_t GroupOf(const Entry* entries, size_t count, size_t at, bool oneFolder,
               HANDLE* const* records, HANDLE** list, size_t room, HANDLE* folder) {
    constexpr Kind kOrder[] = {Kind::kMade, Kind::kSpoiled, Kind::kGrant, Kind::kAside};
    size_t taken = 0;
    for (const Kind kind : kOrder) {
        for (size_t i = at; i < count && taken < room; ++i) {
            if (entries[i].said.kind == kind && Beside(entries, i, at, oneFolder, records)) {
                list[taken++] = records[i];
                *folder = *folder != nullptr ? *folder : entries[i].folder;
            }
        }
    }
    return taken;
}

}  // namespace

bool EntryOf(const uint8_t* bytes, ULONG length, Entry* entry) {
    *entry = Entry{};
    if (record::Decode(bytes, length, &entry->said) == record::Decoded::kWellFormed &&
        TextsOf(entry->said, bytes, &entry->texts)) {
        return true;
    }
    entry->outcome.fate = Fate::kDamaged;
    return false;
}

void ReleaseEntry(Entry* entry) {
    FreeTexts(&entry->texts);
    if (entry->folder != nullptr) {
        NtClose(entry->folder);
        entry->folder = nullptr;
    }
}

void CommitEntries(Entry* entries, size_t count, HANDLE folder, HANDLE* const* records) {
    // Out of memory, each record is retired on its own.
    auto** list = static_cast<HANDLE**>(CrtAlloc(count * sizeof(HANDLE*)));
    HANDLE* one[1] = {};
    for (size_t at = 0; at < count; ++at) {
        if (!Goes(entries[at].outcome) || records[at] == nullptr || *records[at] == nullptr) {
            continue;
        }
        HANDLE** group = list != nullptr ? list : one;
        HANDLE flush = folder;
        const size_t taken = GroupOf(entries, list != nullptr ? count : at + 1, at,
                                     folder != nullptr, records, group, list != nullptr ? count : 1,
                                     &flush);
        const NTSTATUS status = CommitStep(&flush, 1, group, taken);
        if (NT_SUCCESS(status)) {
            continue;
        }
        for (size_t i = at; i < count; ++i) {
            for (size_t k = 0; k < taken; ++k) {
                if (group[k] == records[i]) {
                    const bool found = entries[i].outcome.found;
                    entries[i].outcome = Outcome{};
                    entries[i].outcome.why.reason = kPlatWaitNotSaved;
                    entries[i].outcome.why.status = status;
                    entries[i].outcome.found = found;
                }
            }
        }
    }
    CrtFree(list);
}

void PlayBackEntries(Entry* entries, size_t count, HANDLE folder, PSID user) {
    const struct {
        Kind kind;
        bool again;
    } passes[] = {{Kind::kAside, false},
                  {Kind::kMade, false},
                  {Kind::kAside, true},
                  {Kind::kSpoiled, false},
                  {Kind::kGrant, false}};
    for (const auto& pass : passes) {
        for (size_t i = 0; i < count; ++i) {
            Entry& entry = entries[i];
            if (entry.said.kind == pass.kind && entry.outcome.fate == Fate::kWaits &&
                (!pass.again || entry.outcome.why.reason == kPlatWaitShortName)) {
                PlayOne(&entry, entries, count, folder, user);
            }
        }
    }
    // A record that could not tell its disk from another plays again once a
    // record of its folder found its own file there.
    for (const auto& pass : passes) {
        for (size_t i = 0; i < count && !pass.again; ++i) {
            Entry& entry = entries[i];
            if (entry.said.kind == pass.kind && entry.outcome.fate == Fate::kWaits &&
                entry.outcome.why.reason == kPlatWaitUnknownDisk &&
                FolderShown(entries, count, entry)) {
                PlayOne(&entry, entries, count, folder, user);
            }
        }
    }
}

}  // namespace plat

void PlatCloseRecord(PlatRecord** record) {
    if (*record == nullptr) {
        return;
    }
    plat::Entry entry;
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    if (user != nullptr && plat::EntryOf((*record)->bytes, (*record)->length, &entry)) {
        plat::PlayBackEntries(&entry, 1, nullptr, user->User.Sid);
        HANDLE* const file = &(*record)->file;
        plat::CommitEntries(&entry, 1, nullptr, &file);
    }
    CrtFree(user);
    plat::ReleaseEntry(&entry);
    plat::ReleaseRecord(record, false);
}

namespace {

// A DOS path of an NT path, for the console: "\??\" taken off.
const char16_t* Shown(const char16_t* path) {
    return path != nullptr && plat::StartsWithIgnoreCase(path, u"\\??\\") ? path + 4 : path;
}

PlatRecordKind KindTold(plat::record::Kind kind) {
    switch (kind) {
        case plat::record::Kind::kAside:
            return kPlatRecordAside;
        case plat::record::Kind::kGrant:
            return kPlatRecordGrant;
        case plat::record::Kind::kSpoiled:
            return kPlatRecordSpoiled;
        case plat::record::Kind::kMade:
            break;
    }
    return kPlatRecordMade;
}

// One record of the pass: its name in the records' folder, held unshared
// while the pass goes on.
struct Held {
    HANDLE file = nullptr;
    char16_t name[plat::kListedNameUnits + 1] = {};
    uint8_t* bytes = nullptr;
};

// The record's own DOS path: the records' folder, a backslash and its name.
using RecordText =
    char16_t[sizeof kPlatRecordFolder / sizeof *kPlatRecordFolder + 1 + plat::kListedNameUnits];

void RecordPath(const char16_t* name, RecordText& path) {
    plat::FormatText(path, sizeof path / sizeof *path, u"%s\\%s", kPlatRecordFolder, name);
}

// Tells of a record that cannot be acted on now, or ever (with `owner`, the
// account that owns it).
void TellOfRecord(PlatRecordWaits waits, void* context, const char16_t* name, PlatWaitReason reason,
                  NTSTATUS status, const char16_t* owner = nullptr) {
    if (waits == nullptr) {
        return;
    }
    RecordText path;
    RecordPath(name, path);
    PlatWait wait{};
    wait.kind = kPlatRecordMade;
    wait.reason = reason;
    wait.file = path;
    wait.record = path;
    wait.status = status;
    wait.owner = owner;
    waits(context, wait);
}

void Tell(PlatRecordWaits waits, void* context, const Held& held, const plat::Entry& entry) {
    if (waits == nullptr) {
        return;
    }
    RecordText path;
    RecordPath(held.name, path);
    PlatWait wait{};
    wait.kind = KindTold(entry.said.kind);
    const plat::Waiting& why = entry.outcome.why;
    wait.reason = why.reason;
    // A record that names nothing is told by its own path.
    wait.file = why.reason == kPlatWaitEmptied ? path : Shown(entry.texts.path);
    wait.aside = entry.said.kind == plat::record::Kind::kAside && why.atAside
                     ? Shown(entry.texts.aside)
                     : nullptr;
    wait.record = path;
    wait.status = why.status;
    wait.expectedSerial = why.expectedSerial;
    wait.foundSerial = why.foundSerial;
    wait.ended = entry.outcome.fate == plat::Fate::kEnded;
    waits(context, wait);
}

// Tells that a record another account owns is not acted on, naming the
// owner.
void TellOfOwner(PlatRecordWaits waits, void* context, const Held& held) {
    char16_t owner[plat::kSidTextUnits] = {};
    TellOfRecord(waits, context, held.name, kPlatWaitOtherOwner, STATUS_SUCCESS,
                 plat::OwnerText(held.file, owner, sizeof owner / sizeof *owner) ? owner : nullptr);
}

// Opens, reads and decodes one file of the records' folder; false when it is
// no record to act on: none at all (another name, and no record's mark),
// which is passed over without a word; a live run's (held); or one told
// and kept: another account's, of another format, or one that is not whole
// or not sound, its name or mark damaged among them. One left empty is
// taken, and goes.
bool TakeRecord(HANDLE folder, PSID user, Held* held, plat::Entry* entry, PlatRecordWaits waits,
                void* context) {
    const bool named = plat::IsRecordName(held->name);
    const NTSTATUS opened = plat::OpenBeneath(
        &held->file, folder, held->name,
        {GENERIC_READ | DELETE | READ_CONTROL | SYNCHRONIZE, 0,
         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT});
    if (!NT_SUCCESS(opened)) {
        // A live run holds its records unshared, and a run may have ended
        // one since the listing (Windows may say so as "no such file"):
        // neither is this pass's to tell. A file of another name is not
        // known to be a record until it is read.
        if (named && opened != STATUS_SHARING_VIOLATION && opened != STATUS_OBJECT_NAME_NOT_FOUND &&
            opened != STATUS_NO_SUCH_FILE && opened != STATUS_DELETE_PENDING) {
            TellOfRecord(waits, context, held->name, kPlatWaitUnreadable, opened);
        }
        return false;
    }
    const bool ours = plat::OwnedBy(held->file, user);
    if (named && !ours) {
        TellOfOwner(waits, context, *held);
        NtClose(held->file);
        held->file = nullptr;
        return false;
    }
    ULONG length = 0;
    const NTSTATUS read = plat::ReadWholeRecord(held->file, &held->bytes, &length);
    bool take = false;
    if (!named) {
        // Renamed, or its name damaged: a record all the same, never acted on.
        if (NT_SUCCESS(read) && plat::record::HasMark(held->bytes, length)) {
            if (ours) {
                TellOfRecord(waits, context, held->name, kPlatWaitDamaged, STATUS_SUCCESS);
            } else {
                TellOfOwner(waits, context, *held);
            }
        }
    } else if (!NT_SUCCESS(read)) {
        TellOfRecord(waits, context, held->name, kPlatWaitUnreadable, read);
    } else {
        switch (plat::record::Decode(held->bytes, length, &entry->said)) {
            case plat::record::Decoded::kMalformed:
                TellOfRecord(waits, context, held->name, kPlatWaitDamaged, STATUS_SUCCESS);
                break;
            case plat::record::Decoded::kOtherFormat:
                TellOfRecord(waits, context, held->name, kPlatWaitOtherFormat, STATUS_SUCCESS);
                break;
            case plat::record::Decoded::kWellFormed:
                take = plat::EntryOf(held->bytes, length, entry);
                if (!take) {
                    TellOfRecord(waits, context, held->name, kPlatWaitUnreadable,
                                 STATUS_INSUFFICIENT_RESOURCES);
                }
                break;
        }
    }
    if (!take) {
        NtClose(held->file);
        held->file = nullptr;
    }
    return take;
}

}  // namespace

void PlatRemoveRecordedFiles(PlatRecordWaits waits, void* context) {
    HANDLE folder = nullptr;
    const char16_t* wrong = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (plat::OpenRecordFolder(false, true, &folder, &wrong, &status) != kPlatFolderOk) {
        return;
    }
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    char16_t* names = nullptr;
    size_t count = 0;
    const bool listed = user != nullptr && plat::ListRecordFolder(folder, &names, &count);
    auto* held = count != 0 ? static_cast<Held*>(CrtAlloc(count * sizeof(Held))) : nullptr;
    auto* entries =
        count != 0 ? static_cast<plat::Entry*>(CrtAlloc(count * sizeof(plat::Entry))) : nullptr;
    auto** records = count != 0 ? static_cast<HANDLE**>(CrtAlloc(count * sizeof(HANDLE*))) : nullptr;
    const bool room = held != nullptr && entries != nullptr && records != nullptr;
    size_t taken = 0;
    for (size_t i = 0; room && i < count; ++i) {
        held[taken] = Held{};
        entries[taken] = plat::Entry{};
        CrtMemCpy(held[taken].name, names + i * (plat::kListedNameUnits + 1),
                  sizeof held[taken].name);
        if (TakeRecord(folder, user->User.Sid, &held[taken], &entries[taken], waits, context)) {
            ++taken;
        } else {
            CrtFree(held[taken].bytes);
            plat::ReleaseEntry(&entries[taken]);
        }
    }
    if ((!listed && user != nullptr) || (count != 0 && !room)) {
        PlatWait wait{};
        wait.kind = kPlatRecordMade;
        wait.reason = kPlatWaitUnreadable;
        wait.file = kPlatRecordFolder;
        wait.record = kPlatRecordFolder;
        wait.status = listed ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        if (waits != nullptr) {
            waits(context, wait);
        }
    }
    if (taken != 0) {
        for (size_t i = 0; i < taken; ++i) {
            records[i] = &held[i].file;
        }
        plat::PlayBackEntries(entries, taken, nullptr, user->User.Sid);
        plat::CommitEntries(entries, taken, nullptr, records);
    }
    for (size_t i = 0; i < taken; ++i) {
        if (entries[i].outcome.fate != plat::Fate::kDone) {
            Tell(waits, context, held[i], entries[i]);
        }
    }
    for (size_t i = 0; i < taken; ++i) {
        if (held[i].file != nullptr) {
            NtClose(held[i].file);
        }
        CrtFree(held[i].bytes);
        plat::ReleaseEntry(&entries[i]);
    }
    CrtFree(records);
    CrtFree(entries);
    CrtFree(held);
    CrtFree(names);
    CrtFree(user);
    NtClose(folder);
}
