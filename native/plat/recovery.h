// Playing a record back: the one routine per kind of record that a heal
// ending or failing now and a run that starts after a kill both use,
// inside a folder held and checked, knowing each file again by what the
// record says of it.
#pragma once

#include "native/plat.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"
#include "native/plat/record_format.h"
#include "native/plat/record_store.h"

namespace plat {

// Why a record's work is not done yet, or why it went without its work
// done.
struct Waiting {
    PlatWaitReason reason = kPlatWaitNone;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG expectedSerial = 0;  // kPlatWaitOtherDisk
    ULONG foundSerial = 0;
    // A file moved aside is known to wait at its aside name.
    bool atAside = false;
};

// What became of a record played back.
enum class Fate : uint8_t {
    kWaits,    // its work is not done: it stays, and `why` says why
    kDone,     // its work is done: it goes once that is on the disk
    kEnded,    // its file is no longer where it left it: it goes undone, said with `why`
    kDamaged,  // it does not read back whole: never acted on, kept
};

// A playback's one answer: the record's fate and why, and what it met.
struct Outcome {
    Fate fate = Fate::kWaits;
    Waiting why;
    // It met a file it names: its folder's disk is the recorded one.
    bool found = false;
    // The grant of its file (Playing::grant) needs nothing more: the file
    // went with its one name, or has its own back.
    bool grantDone = false;
};
// Whether the record goes: its work done, or undone for good.
inline bool Goes(const Outcome& outcome) {
    return outcome.fate == Fate::kDone || outcome.fate == Fate::kEnded;
}

// Opens the folder of an NT path, walked from its drive's root one folder at
// a time without following a link (a link on the way: kPlatWaitOtherFolder),
// and checks it against the record: a record that knows its disk's serial
// number takes a disk of another, or of none, for another disk; where the
// volume keeps ids, the folder must be the one of `folderId` (0: unknown,
// not checked; `earlier`: of an earlier release's record), and a folder
// whose id cannot be read waits. `*shown` says whether the disk is shown to be the recorded one,
// by its serial or by the folder's id: where it is not, only what a record
// finds there tells anything. False with `why` when the folder cannot be
// reached or is not the recorded one.
bool OpenRecordedFolder(const char16_t* path, LONGLONG folderId, bool earlier,
                        const record::Volume& volume, HANDLE* folder, bool* shown, Waiting* why);

// The texts of a record (heap, NUL-terminated, freed by FreeTexts): its
// NT paths, and the descriptor of a grant.
struct Texts {
    char16_t* path = nullptr;   // the file's (made, grant) or its name's (aside)
    char16_t* aside = nullptr;  // where a file moved aside waits
    void* descriptor = nullptr;
};
bool TextsOf(const record::Record& said, const uint8_t* bytes, Texts* texts);
void FreeTexts(Texts* texts);

// What a record is played back in, and with.
struct Playing {
    HANDLE folder = nullptr;  // its recorded folder, held and checked
    PSID user = nullptr;      // the program's account
    // A made record's copy is known by its work name where ids do not last
    // (false where a file moved aside was recorded at that name).
    bool byName = true;
    // False where the disk is not shown to be the recorded one: a file not
    // found then shows nothing, and the record waits rather than ends.
    bool diskShown = true;
    // A file moved aside or spoiled whose opening-up a grant recorded: the
    // grant is given back through the file's handle as the file goes, and
    // the outcome's `grantDone` says so; a file that goes with its last name
    // needs nothing back.
    const record::Grant* grant = nullptr;
    const void* grantDescriptor = nullptr;
};
// Plays one record back inside `playing.folder`: what became of it.
Outcome PlayBack(const record::Record& said, const Texts& texts, const Playing& playing);

}  // namespace plat
