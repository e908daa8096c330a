// Records played back together, in the one order every playback keeps: a
// heal's own when it ends or fails, one record a run closes, and the pass
// of a run that starts over what ended runs left.
#pragma once

#include "native/plat/recovery.h"

namespace plat {

// One record of a playback: what it says, its texts, and what became of it.
struct Entry {
    record::Record said{};
    Texts texts{};
    Outcome outcome{};
    bool found = false;  // it met a file it names: its folder's disk is the recorded one
};

// The entry of a record the run holds; false, and damaged, when its bytes do
// not read back whole.
bool EntryOf(const uint8_t* bytes, ULONG length, Entry* entry);
void ReleaseEntry(Entry* entry);

// Plays the entries back: files moved aside first, each with the grant of
// its file, so that a file at its copy's name is back at its own before the
// copy goes and a file that goes gets back what a grant took where it keeps
// another name; then what was made; once more the files whose copy kept a
// second name (its own, which its short name waited for); then the spoiled
// files, each with the grant of its file, whose deletion is tried again;
// then the grants, once the files are where they belong (a grant whose
// file waits moved aside waits with it). With `folder` every entry lies in it (a live run's,
// the recorded one): the caller makes it reach the disk before any record
// goes. Without, each entry's folder is opened by its path and checked,
// and reaches the disk before a done entry's record goes.
void PlayBackEntries(Entry* entries, size_t count, HANDLE folder, PSID user);

}  // namespace plat
