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
    // Its folder, opened by its path for a record that goes, until it is
    // retired (null where the playback was given the folder).
    HANDLE folder = nullptr;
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
// file waits moved aside waits with it). With `folder` every entry lies in
// it (a live run's, the recorded one). Without, each entry's folder is
// opened by its path and checked, and held while its record is to go.
void PlayBackEntries(Entry* entries, size_t count, HANDLE folder, PSID user);

// Retires the entries that go (CommitStep), each folder once: the folder
// (`folder`, or each entry's own) through to the disk, then the records of
// its entries that go, `records[i]` being entries[i]'s (a handle with
// DELETE access, or null), made files first and files moved aside last
// (what they find shows a folder's disk to a later run). Where the disk
// did not save a folder, its entries wait, said as not saved, and their
// records stay.
void CommitEntries(Entry* entries, size_t count, HANDLE folder, HANDLE* const* records);

}  // namespace plat
