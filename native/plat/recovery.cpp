// Playing records back. Each kind of record has one routine, run inside its
// folder held and checked, whether the heal that wrote it is ending or
// failing now or a later run found it after a kill: a file moved aside goes
// back to its name or, once its copy has the name, goes; a file the program
// made goes while it is still that file; a file opened up gets its own
// access back; a spoiled file's deletion is tried again. Each works only on the file the record
// knows, says why it stops, and where it cannot tell the recorded disk from another, takes nothing
// it does not find for done.
#include "native/plat/recovery.h"

#include "native/crt.h"
#include "nt/security.h"

namespace plat {

namespace {

using record::Identity;

Outcome Waits(PlatWaitReason reason, NTSTATUS status = STATUS_SUCCESS) {
    Outcome outcome;
    outcome.why.reason = reason;
    outcome.why.status = status;
    return outcome;
}

// Why an open or a step failed, as a record waits for it.
Outcome WaitsFor(NTSTATUS status) {
    const PlatWaitReason reason =
        status == STATUS_SHARING_VIOLATION ? kPlatWaitInUse
        : status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_IO_DEVICE_ERROR
            ? kPlatWaitFolderAway
        : status == STATUS_LOST_WRITEBEHIND_DATA ? kPlatWaitNotSaved  // a record of the step's
                                                 : kPlatWaitRefused;
    return Waits(reason, status);
}

Outcome Done() {
    Outcome outcome;
    outcome.fate = Fate::kDone;
    return outcome;
}

// The outcome of a record that met a file it names.
Outcome Found(Outcome outcome) {
    outcome.found = true;
    return outcome;
}

// Nothing of the record's stands at its name any more: its work is done,
// where the disk is shown to be the recorded one. Elsewhere that shows
// nothing (another disk may stand where it was), and it waits.
Outcome DoneWhereShown(const Playing& playing) {
    return playing.diskShown ? Done() : Waits(kPlatWaitUnknownDisk);
}

// The file the record names is not where the record left it, so its work
// cannot be done: the record goes, and is said to have gone undone; where
// the disk is not shown to be the recorded one, it waits instead.
Outcome EndsUndone(const Playing& playing) {
    if (!playing.diskShown) {
        return Waits(kPlatWaitUnknownDisk);
    }
    Outcome outcome;
    outcome.fate = Fate::kEnded;
    outcome.why.reason = kPlatWaitFileGone;
    return outcome;
}

// A record whose work its disk did not save waits, said so: what it found
// stays known.
Outcome NotSaved(const Outcome& outcome, NTSTATUS status) {
    Outcome waits = Waits(kPlatWaitNotSaved, status);
    waits.found = outcome.found;
    return waits;
}

// What a playback set on a file that stays reaches the disk through the
// file itself before the record goes: through `writing`, a handle that may
// write its data opened from the changing one before a change that takes
// that right away (read-only, a list given back), else one opened from
// `file` now. A file that refuses both has only its folder's flush, as the
// record is retired. An outcome that goes, whose flush fails, waits.
Outcome Saved(const Outcome& outcome, HANDLE file, HANDLE writing) {
    if (!Goes(outcome)) {
        return outcome;
    }
    const HANDLE late = writing == nullptr && file != nullptr ? ReopenToFlush(file) : nullptr;
    const HANDLE through = writing != nullptr ? writing : late;
    const NTSTATUS status = through != nullptr ? FlushThrough(through) : STATUS_SUCCESS;
    if (late != nullptr) {
        NtClose(late);
    }
    return NT_SUCCESS(status) ? outcome : NotSaved(outcome, status);
}

void CloseIfOpen(HANDLE handle) {
    if (handle != nullptr) {
        NtClose(handle);
    }
}

constexpr ULONG kOpenAsItself = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;

// Only a handle that reads or writes data asks for SYNCHRONIZE: a healed
// file's own list may grant nothing else than its running, and the right
// to read its attributes, which every file gives those who list its folder,
// is all that knows it again.
NTSTATUS OpenIn(HANDLE folder, const char16_t* name, ACCESS_MASK access, ULONG share,
                HANDLE* file) {
    const bool data = (access & (FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    return OpenBeneath(file, folder, name,
                       {access | (data ? SYNCHRONIZE : 0), share,
                        kOpenAsItself | (data ? FILE_SYNCHRONOUS_IO_NONALERT : 0)});
}

// Whether the file holds `contents`, as CheckIdentity tells an identity:
// STATUS_OBJECT_NAME_NOT_FOUND where it is shown to hold others, the read's
// failure where that cannot be told.
NTSTATUS CheckContents(HANDLE file, const Contents& contents) {
    Contents found{};
    const NTSTATUS status = ContentsOf(file, &found);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return found.size == contents.size &&
                   CrtMemCmp(found.digest, contents.digest, sizeof found.digest) == 0
               ? STATUS_SUCCESS
               : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Whether the record knows the file by its contents: recorded where ids did
// not last, and read where they still do not.
bool ByContents(HANDLE folder, const Contents* contents) {
    return contents != nullptr && !KeepsIds(folder);
}

// Opens `name` in the folder, sharing everything, and keeps it only while
// it holds the file of `identity`, or with `contents` where ids do not last
// a file of those contents. NOT_FOUND when it holds another; the check's
// failure where that cannot be told, which ends nothing; the open's status
// otherwise.
NTSTATUS OpenKnown(HANDLE folder, const char16_t* name, ACCESS_MASK access,
                   const Identity& identity, const Contents* contents, HANDLE* file) {
    // Where ids do not last, the bytes alone know the file: the disk numbers
    // its files anew, a number freed goes to the next file it meets, and a
    // healed copy has the times of the file it heals. Elsewhere the id,
    // which needs no right the file's own list may refuse (a healed copy
    // carries it): another id is another file, and its bytes are not read.
    const bool byContents = ByContents(folder, contents);
    NTSTATUS status =
        OpenIn(folder, name, access | FILE_READ_ATTRIBUTES | (byContents ? FILE_READ_DATA : 0),
               FILE_SHARE_VALID_FLAGS, file);
    if (NT_SUCCESS(status)) {
        status = byContents ? CheckContents(*file, *contents) : CheckIdentity(*file, identity);
        if (!NT_SUCCESS(status)) {
            NtClose(*file);
            *file = nullptr;
        }
    }
    return status;
}

// Whether the name holds the known file: STATUS_SUCCESS, a status NotThere
// takes where it is shown not to, or why that cannot be told.
NTSTATUS Holds(HANDLE folder, const char16_t* name, const Identity& identity,
               const Contents* contents) {
    HANDLE file = nullptr;
    const NTSTATUS status = OpenKnown(folder, name, 0, identity, contents, &file);
    if (NT_SUCCESS(status)) {
        NtClose(file);
    }
    return status;
}

// Opens `name` in the folder as itself to look at its descriptor, with as
// many of the rights to put one back as it may have: `*rights` says which.
NTSTATUS OpenToPutBack(HANDLE folder, const char16_t* name, HANDLE* file, ACCESS_MASK* rights) {
    // Nothing is read or written through it: no SYNCHRONIZE, which a list
    // that shuts everyone out refuses too.
    constexpr ACCESS_MASK kLooks = READ_CONTROL | FILE_READ_ATTRIBUTES;
    constexpr ACCESS_MASK kTries[] = {WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES,
                                      WRITE_DAC | WRITE_OWNER, WRITE_DAC, WRITE_OWNER, 0};
    NTSTATUS status = STATUS_ACCESS_DENIED;
    for (size_t i = 0; i < sizeof kTries / sizeof *kTries && status == STATUS_ACCESS_DENIED; ++i) {
        *rights = kTries[i];
        status = OpenBeneath(file, folder, name,
                             {kLooks | kTries[i], FILE_SHARE_VALID_FLAGS, kOpenAsItself});
    }
    return status;
}

// Opens `name` in the folder, the file of `identity`, with the right to
// write its DACL, taking ownership of it where only that gives the right:
// the file is then opened again and checked again, since its name is looked
// up once more. STATUS_OBJECT_NAME_NOT_FOUND when it is shown to be another
// file; the check's failure where that cannot be told.
NTSTATUS OpenWritingDacl(HANDLE folder, const char16_t* name, const Identity& identity,
                         HANDLE* file, ACCESS_MASK* rights) {
    NTSTATUS status = OpenToPutBack(folder, name, file, rights);
    if (NT_SUCCESS(status)) {
        status = identity.id == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : CheckIdentity(*file, identity);
    }
    if (NT_SUCCESS(status) && (*rights & WRITE_DAC) == 0) {
        status = (*rights & WRITE_OWNER) != 0 ? PlatTakeOwnership(*file) : STATUS_ACCESS_DENIED;
        NtClose(*file);
        *file = nullptr;
        if (NT_SUCCESS(status)) {
            status = OpenToPutBack(folder, name, file, rights);
        }
        if (NT_SUCCESS(status)) {
            status = CheckIdentity(*file, identity);
        }
        if (NT_SUCCESS(status) && (*rights & WRITE_DAC) == 0) {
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
// when its own descriptor or its read-only attribute refuses that: a copy
// cut short after it took the descriptor and attributes of the file it
// heals. Checked through a handle that may change its descriptor, it is
// opened up to its deletion, its read-only attribute cleared, then opened
// again, unshared, for the caller to check again.
NTSTATUS OpenUpToRemove(HANDLE folder, const char16_t* name, const Identity& identity,
                        HANDLE* file) {
    HANDLE held = nullptr;
    ACCESS_MASK rights = 0;
    NTSTATUS status = OpenWritingDacl(folder, name, identity, &held, &rights);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = PlatSetEveryoneDacl(
        held, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE);
    NtClose(held);
    if (NT_SUCCESS(status) &&
        NT_SUCCESS(OpenIn(folder, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                          FILE_SHARE_VALID_FLAGS, &held))) {
        if (NT_SUCCESS(CheckIdentity(held, identity))) {
            SetAttributes(held, FILE_ATTRIBUTE_NORMAL);
        }
        NtClose(held);
    }
    return NT_SUCCESS(status)
               ? OpenIn(folder, name, DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, 0, file)
               : status;
}

// A FUSE driver hides a name unlinked while its file is open as
// ".fuse_hidden" and a number, and removes it at the file's last close: a
// driver ended first leaves it behind, a second name of the file. Such a
// name of this file goes, where the file has more than one, as the file is
// closed. True when one was found.
bool DropHiddenNames(HANDLE folder, HANDLE file) {
    Identity identity{};
    if (NameCountOf(file) <= 1 || !NT_SUCCESS(QueryIdentity(file, &identity))) {
        return false;
    }
    bool found = false;
    ListFiles(folder, u".fuse_hidden*", [&](const char16_t* name, size_t units) {
        HANDLE hidden = nullptr;
        if (NT_SUCCESS(OpenBeneath(
                &hidden, folder, name,
                {DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, kOpenAsItself}, units))) {
            if (NT_SUCCESS(CheckIdentity(hidden, identity))) {
                found = NT_SUCCESS(SetDeleteDisposition(hidden)) || found;
            }
            NtClose(hidden);
        }
        return true;
    });
    return found;
}

// The owner, DACL and (where known and the handle may set them) attributes
// a grant recorded, given back through `giving`, opened by OpenWritingDacl
// with `rights`. True once the file has them.
bool GiveGrantBack(HANDLE giving, ACCESS_MASK rights, const Playing& playing) {
    const record::Grant& grant = *playing.grant;
    const bool attributes = grant.attributesKnown && (rights & FILE_WRITE_ATTRIBUTES) != 0;
    return NT_SUCCESS(
        GiveAccessBack(giving, playing.grantDescriptor, attributes ? &grant.attributes : nullptr));
}

// The name of an open file (DELETE and FILE_WRITE_ATTRIBUTES access) asked
// to go, then shown gone. A file a grant recorded opening up
// (`playing->grant`) that has another name, one given to it while it was
// opened up, gets its own owner, DACL and attributes back through a handle
// opened first, before the name goes as the handles close, and the
// `attributes` it had (null: those it has) through its own; a file of one
// name goes with it, and needs nothing back. The outcome's `grantDone`
// says the grant's work is done either way.
Outcome DeleteShown(HANDLE file, HANDLE folder, const char16_t* name, const Identity& identity,
                    const ULONG* attributes, const Playing& playing) {
    HANDLE giving = nullptr;
    const bool named = NameCountOf(file) > 1;
    const bool others = playing.grant != nullptr && named;
    ACCESS_MASK rights = 0;
    if (others && !NT_SUCCESS(OpenWritingDacl(folder, name, identity, &giving, &rights))) {
        giving = nullptr;
    }
    // What a file that keeps another name gets back reaches the disk
    // through it, before this name goes.
    const HANDLE writing =
        named ? ReopenToFlush(giving != nullptr ? giving : file) : nullptr;
    const NTSTATUS status = SetDeleteDisposition(file);
    if (NT_SUCCESS(status) && named && attributes != nullptr) {
        SetAttributes(file, *attributes);
    }
    bool given = playing.grant != nullptr && !others;
    if (NT_SUCCESS(status) && giving != nullptr) {
        given = GiveGrantBack(giving, rights, playing);
    }
    const NTSTATUS saved =
        NT_SUCCESS(status) && writing != nullptr ? FlushThrough(writing) : STATUS_SUCCESS;
    if (!NT_SUCCESS(saved)) {
        // Not saved: the name stays, for the next run.
        FILE_DISPOSITION_INFORMATION stays{FALSE_B};
        SetInformation(file, &stays, sizeof stays, FileDispositionInformation);
    }
    CloseIfOpen(writing);
    NtClose(file);
    CloseIfOpen(giving);
    if (!NT_SUCCESS(status)) {
        return WaitsFor(status);
    }
    if (!NT_SUCCESS(saved)) {
        return Waits(kPlatWaitNotSaved, saved);
    }
    if (!ShownGone(folder, name, identity)) {
        return Waits(kPlatWaitRefused, STATUS_CANNOT_DELETE);
    }
    Outcome outcome = Done();
    outcome.grantDone = given;
    return outcome;
}

// The file at the name, the recorded one of the two, gets the file's short
// name (a move took it away) where it has not got it and no other file
// holds it; the copy also gets the file's attributes (a kill may have come
// before its read-only). It is opened again by its name after any move, as
// a file of two names (the one it left, while it was open) takes no short
// name. Done when the name holds that file and has what it should.
Outcome GiveNameItsOwn(HANDLE folder, const char16_t* name, const Texts& texts,
                       const record::Aside& said, bool copy) {
    const bool shortName = said.shortName[0] != 0;
    if (!shortName && (!copy || said.attributes == 0)) {
        return Done();
    }
    const Contents* contents =
        said.contentsKnown ? (copy ? &said.copyContents : &said.contents) : nullptr;
    const Identity& identity = copy ? said.copy : said.file;
    constexpr ACCESS_MASK kGives = DELETE | FILE_WRITE_ATTRIBUTES;
    HANDLE file = nullptr;
    NTSTATUS status = OpenKnown(folder, name, kGives, identity, contents, &file);
    PlatSavedAccess* saved = nullptr;
    HANDLE changed = nullptr;
    if (status == STATUS_ACCESS_DENIED) {
        // Its own access list (a copy carries the file's) shuts the program
        // out: it is opened up for the step, recorded first, and given its
        // list back through the handle that opened it up.
        HANDLE look = nullptr;
        const PlatPlace place{folder, name, texts.path, nullptr};
        status = OpenKnown(folder, name, READ_CONTROL, identity, contents, &look);
        if (NT_SUCCESS(status)) {
            status = OpenUp(place, look, kGives | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            nullptr, &saved, &changed);
            NtClose(look);
        }
        if (NT_SUCCESS(status)) {
            status = OpenKnown(folder, name, kGives, identity, contents, &file);
        }
    }
    NTSTATUS given = STATUS_SUCCESS;
    if (NT_SUCCESS(status) && DropHiddenNames(folder, file)) {
        // A file of two names takes no short name: the hidden one goes as
        // the file is closed, and it is opened again.
        NtClose(file);
        status = OpenKnown(folder, name, kGives, identity, contents, &file);
    }
    NTSTATUS unsaved = STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        char16_t* own = shortName ? ShortNameOf(file) : nullptr;
        const bool names = shortName && (own == nullptr || !EqualsIgnoreCase(own, said.shortName));
        CrtFree(own);
        FILE_BASIC_INFORMATION basic{};
        IO_STATUS_BLOCK io{};
        const bool sets = copy && said.attributes != 0 &&
                          (!NT_SUCCESS(NtQueryInformationFile(file, &io, &basic, sizeof basic,
                                                              FileBasicInformation)) ||
                           basic.FileAttributes != said.attributes);
        // Had before read-only may come back with the attributes.
        const HANDLE writing = names || sets ? ReopenToFlush(file) : nullptr;
        if (names) {
            given = GiveShortName(file, said.shortName);
        }
        if (sets) {
            SetAttributes(file, said.attributes);
        }
        if (writing != nullptr) {
            unsaved = FlushThrough(writing);
            NtClose(writing);
        }
        NtClose(file);
    }
    if (changed != nullptr) {
        RestoreAccess(changed, saved, nullptr, nullptr, folder,
                      NT_SUCCESS(unsaved) ? &unsaved : nullptr);
        NtClose(changed);
    }
    if (!NT_SUCCESS(status)) {
        return WaitsFor(status);
    }
    if (!NT_SUCCESS(unsaved)) {
        return Waits(kPlatWaitNotSaved, unsaved);
    }
    // A short name another file holds now is that file's; a file system
    // that keeps none has none to give.
    return NT_SUCCESS(given) || given == STATUS_OBJECT_NAME_COLLISION ||
                   given == STATUS_NOT_SUPPORTED || given == STATUS_INVALID_DEVICE_REQUEST ||
                   given == STATUS_INVALID_INFO_CLASS
               ? Done()
               : Waits(kPlatWaitShortName, given);
}

// The name's own once the file moved aside has gone: the copy's where it
// has the name, else the file's where a failed heal put it back. Neither
// there: the file is no longer where the record left it. Where either
// cannot be told, the record waits, said why.
Outcome GiveTheNameItsOwn(HANDLE folder, const char16_t* name, const Texts& texts,
                          const record::Aside& said, const Playing& playing) {
    const Contents* copyContents = said.contentsKnown ? &said.copyContents : nullptr;
    const Contents* contents = said.contentsKnown ? &said.contents : nullptr;
    NTSTATUS untold = STATUS_SUCCESS;
    for (const bool copy : {true, false}) {
        const NTSTATUS held =
            Holds(folder, name, copy ? said.copy : said.file, copy ? copyContents : contents);
        if (NT_SUCCESS(held)) {
            return Found(GiveNameItsOwn(folder, name, texts, said, copy));
        }
        if (!NotThere(held)) {
            untold = held;
        }
    }
    return NT_SUCCESS(untold) ? EndsUndone(playing) : WaitsFor(untold);
}

// Both names' own after the file moved aside went, as a kill between the
// two steps leaves them to the next run.
Outcome GoneThenOwn(const Outcome& deleted, HANDLE folder, const char16_t* name,
                    const Texts& texts, const record::Aside& said, bool copy) {
    if (!Goes(deleted)) {
        Outcome outcome = Found(deleted);
        outcome.why.atAside = true;
        return outcome;
    }
    Outcome outcome = Found(GiveNameItsOwn(folder, name, texts, said, copy));
    outcome.grantDone = Goes(outcome) && deleted.grantDone;
    return outcome;
}

Outcome RecoverAside(const Texts& texts, const record::Aside& recorded, const Playing& playing) {
    const HANDLE folder = playing.folder;
    const size_t nameStart = NameStartOf(texts.path);
    const char16_t* asideName = texts.aside + nameStart;
    const char16_t* name = texts.path + nameStart;
    const Contents* contents = recorded.contentsKnown ? &recorded.contents : nullptr;
    const Contents* copyContents = recorded.contentsKnown ? &recorded.copyContents : nullptr;
    constexpr ACCESS_MASK kMoves = DELETE | FILE_READ_DATA | FILE_WRITE_ATTRIBUTES;
    record::Aside said = recorded;
    HANDLE file = nullptr;
    // Known by the name it moved to, the file is known by the id it has
    // now only while it is held: a FUSE driver that forgets a file numbers
    // it anew when its name is looked up again. The disk is asked whether
    // its ids last only once a file is there.
    NTSTATUS status =
        OpenIn(folder, asideName, kMoves | FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, &file);
    const bool knownByName = NT_SUCCESS(status) && contents == nullptr && !KeepsIds(folder);
    if (knownByName) {
        // Recorded where ids lasted (or by an earlier release), read where
        // they do not: neither id nor bytes know the file, but the name it
        // moved to, which no one could foretell, in the recorded folder does,
        // and the id it has now knows it from there on. Putting it back
        // replaces nothing.
        QueryIdentity(file, &said.file);
    } else if (NT_SUCCESS(status) &&
               (contents != nullptr || !NT_SUCCESS(CheckIdentity(file, said.file)))) {
        NtClose(file);
        file = nullptr;
        status = OpenKnown(folder, asideName, kMoves, said.file, contents, &file);
    }
    if (status == STATUS_ACCESS_DENIED) {
        // The file there shuts the program out: only a file of another
        // identity (a copy that took the file's descriptor, exchanged back)
        // lets the name count as without the file.
        HANDLE looked = nullptr;
        status = OpenIn(folder, asideName, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, &looked);
        if (NT_SUCCESS(status)) {
            const NTSTATUS known =
                KeepsIds(folder) ? CheckIdentity(looked, said.file) : STATUS_SUCCESS;
            status = NT_SUCCESS(known) ? STATUS_ACCESS_DENIED : known;
            NtClose(looked);
        }
    }
    if (NotThere(status)) {
        // The file went once its copy had the name, or is back at its name
        // after a heal that failed: whichever holds the name gets its own.
        return GiveTheNameItsOwn(folder, name, texts, said, playing);
    }
    // Something of the file's stands at its aside name, whatever keeps it.
    if (!NT_SUCCESS(status)) {
        Outcome outcome = WaitsFor(status);
        outcome.why.atAside = true;
        return outcome;
    }
    DropHiddenNames(folder, file);
    const NTSTATUS both = Holds(folder, name, said.file, contents);
    if (NT_SUCCESS(both)) {
        // A kill between a link and an unlink left the file both names.
        return GoneThenOwn(DeleteShown(file, folder, asideName, said.file, nullptr, playing),
                           folder, name, texts, said, false);
    }
    // The exact name: a file whose name differs only in case is another.
    // Where what holds the name cannot be told, the file stays aside.
    status = NotThere(both) ? MoveFileTo(file, folder, name) : both;
    const NTSTATUS copyThere = status == STATUS_OBJECT_NAME_COLLISION
                                   ? Holds(folder, name, said.copy, copyContents)
                                   : STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(copyThere)) {
        // The copy has the name: the heal was done but for this.
        SetAttributes(file, FILE_ATTRIBUTE_NORMAL);
        return GoneThenOwn(
            DeleteShown(file, folder, asideName, said.file, &said.attributes, playing), folder,
            name, texts, said, true);
    }
    if (!NotThere(copyThere)) {
        status = copyThere;
    }
    // Back at its name, or kept aside while another file has the name: its
    // attributes as they were either way, through to the disk.
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    NTSTATUS unsaved = STATUS_SUCCESS;
    if (!NT_SUCCESS(NtQueryInformationFile(file, &io, &basic, sizeof basic,
                                           FileBasicInformation)) ||
        basic.FileAttributes != said.attributes) {
        const HANDLE writing = ReopenToFlush(file);
        SetAttributes(file, said.attributes);
        if (writing != nullptr) {
            unsaved = FlushThrough(writing);
            NtClose(writing);
        }
    }
    if (knownByName) {
        // A FUSE driver may give a file it moved a new write time, which is
        // its creation time where the disk keeps none: it is known as it
        // is now, through the handle that holds it.
        QueryIdentity(file, &said.file);
    } else {
        NtClose(file);
        file = nullptr;
    }
    Outcome outcome;
    if (status == STATUS_OBJECT_NAME_COLLISION) {
        outcome = Waits(kPlatWaitNameTaken, status);
    } else if (!NT_SUCCESS(status)) {
        outcome = WaitsFor(status);
    }
    outcome.why.atAside = true;
    if (NT_SUCCESS(status)) {
        outcome = NT_SUCCESS(unsaved) ? GiveNameItsOwn(folder, name, texts, said, false)
                                      : Waits(kPlatWaitNotSaved, unsaved);
    }
    if (file != nullptr) {
        NtClose(file);
    }
    return Found(outcome);
}

// Whether `name` no longer holds the known file: nothing there, or another
// file (by its contents where they know it).
bool GoneFrom(HANDLE folder, const char16_t* name, const Identity& identity,
              const Contents* contents) {
    if (contents == nullptr) {
        return ShownGone(folder, name, identity);
    }
    HANDLE file = nullptr;
    const NTSTATUS status = OpenKnown(folder, name, 0, identity, contents, &file);
    if (NT_SUCCESS(status)) {
        NtClose(file);
        return false;
    }
    return NotThere(status);
}

// What a made record names goes while it is that file: the file of the id
// made at the recorded time, or without an id (a kill came between its
// creation and the id's record) a file still empty and the program's own;
// by its work name where ids do not last (`byName`), or once its bytes were
// final and recorded, by them.
Outcome RecoverMade(const char16_t* name, const record::Made& said, const Playing& playing) {
    const HANDLE folder = playing.folder;
    const Contents* recorded = said.contentsKnown && !playing.byName ? &said.contents : nullptr;
    HANDLE file = nullptr;
    NTSTATUS status = OpenIn(
        folder, name,
        DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | (recorded != nullptr ? FILE_READ_DATA : 0),
        0, &file);
    if (status == STATUS_ACCESS_DENIED) {
        status = OpenUpToRemove(folder, name, said.file, &file);
    }
    if (NotThere(status)) {
        return DoneWhereShown(playing);  // gone, or never made
    }
    if (!NT_SUCCESS(status)) {
        return WaitsFor(status);
    }
    // Where ids do not last (FAT, FUSE drivers other than ntfs-3g) a copy
    // has another id once the disk was mounted again (perhaps the one the
    // file it heals had), and its times are that file's, or what a driver
    // that died setting them left: a work copy's name, which no one could
    // foretell, in the recorded folder names it, even cut short; where a
    // file moved aside was recorded at that name (an exchange put it there),
    // the copy's bytes, once they were final and recorded, tell it from
    // that file. The disk is asked only once a file is there.
    const bool workName = playing.byName && IsWorkName(name, kCopyEnding);
    const bool idsLast = (!workName && recorded == nullptr) || KeepsIds(folder);
    const Contents* contents = idsLast ? nullptr : recorded;
    const bool atCopyName = workName && !idsLast;
    NTSTATUS ours = atCopyName ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    if (contents != nullptr) {
        ours = CheckContents(file, *contents);
    } else if (!atCopyName && said.file.id != 0) {
        ours = CheckIdentity(file, said.file);
    } else if (!atCopyName) {
        FILE_STANDARD_INFORMATION standard{};
        IO_STATUS_BLOCK io{};
        ours =
            NtQueryInformationFile(file, &io, &standard, sizeof standard, FileStandardInformation);
        if (NT_SUCCESS(ours) &&
            (standard.EndOfFile.QuadPart != 0 || !OwnedBy(file, playing.user))) {
            ours = STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    Identity identity{};
    if (NT_SUCCESS(ours)) {
        ours = QueryIdentity(file, &identity);
    }
    if (!NT_SUCCESS(ours)) {
        NtClose(file);
        // Another file has the name: the copy took the file's, or the file
        // an exchange moved aside stands there. What cannot be told waits.
        return NotThere(ours) ? DoneWhereShown(playing) : WaitsFor(ours);
    }
    status = SetDeleteDisposition(file);
    NtClose(file);
    if (status == STATUS_CANNOT_DELETE) {
        // Read-only, as a copy is once it has the file's mode: cleared
        // through a handle of the same file, and deleted again.
        if (NT_SUCCESS(OpenKnown(folder, name, FILE_WRITE_ATTRIBUTES, identity, contents, &file))) {
            SetAttributes(file, FILE_ATTRIBUTE_NORMAL);
            NtClose(file);
        }
        status = OpenKnown(folder, name, DELETE, identity, contents, &file);
        if (NT_SUCCESS(status)) {
            status = SetDeleteDisposition(file);
            NtClose(file);
        }
    }
    if (!NT_SUCCESS(status)) {
        return Found(WaitsFor(status));
    }
    return Found(GoneFrom(folder, name, identity, contents)
                     ? Done()
                     : Waits(kPlatWaitRefused, STATUS_CANNOT_DELETE));
}

// A file left opened up gets its own descriptor back where it does not have
// it (its owner too), and its attributes where the opening-up cleared them,
// through the file's handle, known by its id and creation time (where ids
// do not last, by that id alone: what a grant changed is kept by it). A
// file no longer at its name cannot be given them back: the record goes,
// said.
Outcome RecoverGrant(const char16_t* name, const record::Grant& said, const void* descriptor,
                     const Playing& playing) {
    const HANDLE folder = playing.folder;
    HANDLE file = nullptr;
    ACCESS_MASK rights = 0;
    NTSTATUS status = OpenToPutBack(folder, name, &file, &rights);
    if (NotThere(status)) {
        return EndsUndone(playing);
    }
    if (!NT_SUCCESS(status)) {
        return WaitsFor(status);
    }
    if (const NTSTATUS known = CheckIdentity(file, said.file); !NT_SUCCESS(known)) {
        NtClose(file);
        return NotThere(known) ? EndsUndone(playing) : WaitsFor(known);
    }
    const bool attributes = said.attributesKnown;
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    const bool hasAttributes =
        !attributes || (NT_SUCCESS(NtQueryInformationFile(file, &io, &basic, sizeof basic,
                                                          FileBasicInformation)) &&
                        basic.FileAttributes == said.attributes);
    if (hasAttributes && HasAccess(file, const_cast<void*>(descriptor))) {
        // Given back by a run whose disk may not have saved it.
        const Outcome outcome = Saved(Found(Done()), file, nullptr);
        NtClose(file);
        return outcome;
    }
    if ((rights & WRITE_DAC) == 0) {
        // A kill between the owner's return and the DACL's: its owner may
        // write the DACL.
        NtClose(file);
        status = OpenWritingDacl(folder, name, said.file, &file, &rights);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            return Found(EndsUndone(playing));
        }
        if (!NT_SUCCESS(status)) {
            return Found(WaitsFor(status));
        }
    }
    const bool settable = attributes && (rights & FILE_WRITE_ATTRIBUTES) != 0;
    // Opened up still, the file may let the program write it.
    const HANDLE writing = ReopenToFlush(file);
    status = GiveAccessBack(file, descriptor, settable ? &said.attributes : nullptr);
    if (NT_SUCCESS(status) && attributes && !settable) {
        // The file's own list may give what the opened-up one did not.
        HANDLE setting = nullptr;
        status = OpenIn(folder, name, FILE_WRITE_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, &setting);
        if (NT_SUCCESS(status)) {
            status = CheckIdentity(setting, said.file);
            if (NT_SUCCESS(status)) {
                status = SetAttributes(setting, said.attributes);
            }
            NtClose(setting);
        }
    }
    const Outcome outcome =
        Saved(Found(NT_SUCCESS(status) ? Done() : WaitsFor(status)), file, writing);
    CloseIfOpen(writing);
    NtClose(file);
    return outcome;
}

// A file whose first bytes a run spoiled when its deletion was refused: its
// deletion is tried again while it is the file of the record, through the
// handles the deletion checks, which never spoils a file twice. Gone from
// its name, its work is done; another file there, it can no longer be done.
// Refused again, it waits, and says why. A grant its opening-up recorded
// gives the file its own back first, so that the deletion keeps that for
// any name the file has or is given; the file gone with its one name, the
// grant needs nothing back.
Outcome RecoverSpoiled(const char16_t* path, const char16_t* name, const record::Spoiled& said,
                       const Playing& playing) {
    HANDLE file = nullptr;
    const NTSTATUS status =
        OpenIn(playing.folder, name, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, &file);
    if (NotThere(status)) {
        return DoneWhereShown(playing);
    }
    if (!NT_SUCCESS(status)) {
        return WaitsFor(status);
    }
    LONGLONG id = 0;
    NTSTATUS known = CheckIdentity(file, said.file);
    if (NT_SUCCESS(known)) {
        known = QueryFileId(file, &id);
    }
    const bool alone = NameCountOf(file) == 1;
    NtClose(file);
    if (!NT_SUCCESS(known)) {
        return NotThere(known) ? EndsUndone(playing) : WaitsFor(known);
    }
    bool given = false;
    if (playing.grant != nullptr) {
        HANDLE giving = nullptr;
        ACCESS_MASK rights = 0;
        if (NT_SUCCESS(OpenWritingDacl(playing.folder, name, said.file, &giving, &rights))) {
            // What it gets back is on the disk before its deletion is tried.
            const HANDLE writing = ReopenToFlush(giving);
            given = GiveGrantBack(giving, rights, playing);
            const Outcome saved = Saved(Found(Done()), giving, writing);
            CloseIfOpen(writing);
            NtClose(giving);
            if (given && !Goes(saved)) {
                return saved;
            }
        }
    }
    const PlatPlace place{playing.folder, name, path, nullptr};
    PlatDeletion deletion{};
    const NTSTATUS deleted = DeleteFileAt(place, &id, &deletion, true);
    if (NT_SUCCESS(deleted)) {
        Outcome outcome = Found(Done());
        outcome.grantDone = alone || given;
        return outcome;
    }
    if (deleted == STATUS_OBJECT_NAME_NOT_FOUND) {
        return Found(EndsUndone(playing));
    }
    return Found(
        Waits(deletion.unsaved ? kPlatWaitNotSaved : kPlatWaitRefused, deletion.refused));
}

char16_t* CopySpan(const uint8_t* bytes, const record::Span& span) {
    auto* text = static_cast<char16_t*>(CrtAlloc((span.units + 1) * sizeof(char16_t)));
    if (text != nullptr) {
        CrtMemCpy(text, bytes + span.at, span.units * sizeof(char16_t));
        text[span.units] = 0;
    }
    return text;
}

}  // namespace

bool OpenRecordedFolder(const char16_t* path, LONGLONG folderId, bool earlier,
                        const record::Volume& volume, HANDLE* folder, bool* shown, Waiting* why) {
    *folder = nullptr;
    *shown = false;
    // Walked from its drive's root one folder at a time, each opened as
    // itself beneath the one before, then opened again through the handle
    // that holds it with what the playback needs.
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, path);
    if (NT_SUCCESS(status)) {
        status =
            Reopen(folder, place.folder,
                   {FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_VALID_FLAGS, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT});
    }
    PlatClosePlace(&place);
    if (!NT_SUCCESS(status)) {
        // A link on the way stands where the folder was: what is at its
        // path is not the folder.
        why->reason =
            status == STATUS_STOPPED_ON_SYMLINK ? kPlatWaitOtherFolder : kPlatWaitFolderAway;
        why->status = status;
        return false;
    }
    // A disk that tells no serial number, where the record knows its disk's,
    // is another disk: unknown is never the same.
    record::Volume found{};
    VolumeOf(*folder, &found);
    LONGLONG id = 0;
    const bool idsLast = folderId != 0 && KeepsIds(*folder);
    if (volume.known && (!found.known || found.serial != volume.serial)) {
        why->expectedSerial = volume.serial;
        why->foundSerial = found.serial;
        why->reason = kPlatWaitOtherDisk;
    } else if (const NTSTATUS asked = idsLast ? QueryFileId(*folder, &id) : STATUS_SUCCESS;
               !NT_SUCCESS(asked)) {
        // Its id cannot be read: not shown to be another folder either.
        why->reason = kPlatWaitFolderAway;
        why->status = asked;
    } else if (idsLast && !record::SameFolder(folderId, id, earlier)) {
        why->reason = kPlatWaitOtherFolder;
    } else {
        // Where ids last, a folder's id folds in its disk's identity (a
        // disk that tells none, its device number's): its own folder shows
        // the disk to be the recorded one as its serial does.
        *shown = volume.known || idsLast;
        return true;
    }
    NtClose(*folder);
    *folder = nullptr;
    return false;
}

bool TextsOf(const record::Record& said, const uint8_t* bytes, Texts* texts) {
    *texts = Texts{};
    switch (said.kind) {
        case record::Kind::kMade:
            texts->path = CopySpan(bytes, said.made.path);
            return texts->path != nullptr;
        case record::Kind::kAside:
            texts->aside = CopySpan(bytes, said.aside.aside);
            texts->path = CopySpan(bytes, said.aside.path);
            return texts->aside != nullptr && texts->path != nullptr;
        case record::Kind::kSpoiled:
            texts->path = CopySpan(bytes, said.spoiled.path);
            return texts->path != nullptr;
        case record::Kind::kGrant:
            texts->path = CopySpan(bytes, said.grant.path);
            texts->descriptor = CrtAlloc(said.grant.descriptorBytes);
            if (texts->descriptor != nullptr) {
                CrtMemCpy(texts->descriptor, bytes + said.grant.descriptorAt,
                          said.grant.descriptorBytes);
            }
            return texts->path != nullptr && texts->descriptor != nullptr;
    }
    return false;
}

void FreeTexts(Texts* texts) {
    CrtFree(texts->path);
    CrtFree(texts->aside);
    CrtFree(texts->descriptor);
    *texts = Texts{};
}

Outcome PlayBack(const record::Record& said, const Texts& texts, const Playing& playing) {
    const size_t nameStart = texts.path != nullptr ? NameStartOf(texts.path) : 0;
    if (nameStart == 0) {
        return Done();  // names no file in a folder: nothing to do
    }
    switch (said.kind) {
        case record::Kind::kMade:
            return RecoverMade(texts.path + nameStart, said.made, playing);
        case record::Kind::kAside:
            return RecoverAside(texts, said.aside, playing);
        case record::Kind::kGrant:
            return RecoverGrant(texts.path + nameStart, said.grant, texts.descriptor, playing);
        case record::Kind::kSpoiled:
            return RecoverSpoiled(texts.path, texts.path + nameStart, said.spoiled, playing);
    }
    return Done();
}

}  // namespace plat
