// Playing a record back: the one routine per kind of record that a heal
// failing now and a run that starts after a kill both use, inside a folder
// held and checked, knowing each file again by what the record says of it.
#pragma once

#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/plat/record_format.h"

struct PlatRecord {
    HANDLE file;     // the record, held unshared but for reading while its work goes on
    uint8_t* bytes;  // what it says (heap), as written
    ULONG length;
};

namespace plat {

// Why a record's work is not done yet; kPlatWaitNone when it is.
struct Waiting {
    PlatWaitReason reason = kPlatWaitNone;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG expectedSerial = 0;  // kPlatWaitOtherDisk
    ULONG foundSerial = 0;
};

// The file's identity, through a handle with FILE_READ_ATTRIBUTES.
bool IdentityOf(HANDLE file, record::Identity* identity);
bool SameIdentity(HANDLE file, const record::Identity& identity);
// The volume serial number of the disk a handle's file or folder lies on.
bool VolumeOf(HANDLE handle, record::Volume* volume);
// Whether the volume gives each file an id for as long as it lives; one
// that cannot say is taken to.
bool KeepsIds(HANDLE folder);
// Where the name starts in an NT path; 0 when it names no file in a folder.
size_t NameStartOf(const char16_t* path);
// Whether `name` is "zamtor", 16 hexadecimal digits and `ending`.
bool IsWorkName(const char16_t* name, const char16_t* ending);
NTSTATUS SetDeleteDisposition(HANDLE file);
// The attributes (FILE_WRITE_ATTRIBUTES) but the sparse one, which only its
// own request sets; none given is FILE_ATTRIBUTE_NORMAL, and the times stay.
NTSTATUS SetAttributes(HANDLE file, ULONG attributes);
// Whether `name` in `folder` no longer stands for the file of `identity`:
// nothing there, or another file.
bool ShownGone(HANDLE folder, const char16_t* name, const record::Identity& identity);

// Opens the folder of an NT path (`nameStart` units, with its last
// backslash) by its path and checks it: on the recorded disk (its volume
// serial, where known) and, where the volume keeps ids, the folder of
// `folderId` (0: unknown, not checked; `earlier`: of an earlier release's
// record). False with `why` when it cannot be reached or is not the
// recorded one.
bool OpenRecordedFolder(const char16_t* path, size_t nameStart, LONGLONG folderId, bool earlier,
                        const record::Volume& volume, HANDLE* folder, Waiting* why);

// The texts of a record (heap, NUL-terminated, freed by FreeTexts): its
// NT paths, and the name part of each.
struct Texts {
    char16_t* path = nullptr;   // the file's (made, grant) or its name's (aside)
    char16_t* aside = nullptr;  // where a file moved aside waits
    void* descriptor = nullptr;
};
bool TextsOf(const record::Record& said, const uint8_t* bytes, Texts* texts);
void FreeTexts(Texts* texts);

// Plays one record back inside `folder` (its recorded folder, held and
// checked); `byName`: where ids do not last, a made record's work copy is
// known by its name. True when its work is done.
bool PlayBack(const record::Record& said, const Texts& texts, HANDLE folder, PSID user, bool byName,
              Waiting* why);

// PlayBack for a record the run holds: in `folder`, or null for the folder
// its path names, opened and checked. Done, the record is deleted and
// closed (null); else it is closed and kept, and `why` says what it waits
// for.
bool PlayBackHeld(PlatRecord** record, HANDLE folder, Waiting* why);

// Writes a new record of `length` bytes (heap, taken over) in the records'
// folder, through to the disk with its name; on failure `*record` is null.
NTSTATUS WriteNewRecord(PlatRecord** record, uint8_t* bytes, ULONG length);

}  // namespace plat
