// Small steps on a file or folder through a handle the platform layer
// holds, and what the handle tells of its file and its disk: the pieces the
// heal, the deletion, the grants and the records' playback share.
#pragma once

#include "native/plat.h"
#include "native/plat/internal.h"
#include "native/plat/record_format.h"

namespace plat {

NTSTATUS SetInformation(HANDLE file, const void* information, ULONG length,
                        FILE_INFORMATION_CLASS information_class);
// `count` bytes at `offset`; a write that took fewer is a full disk.
NTSTATUS WriteAt(HANDLE file, const void* bytes, ULONG count, LONGLONG offset);
// The file's data, or a folder's entries (a handle that may add files),
// through to the disk.
NTSTATUS FlushThrough(HANDLE handle);
NTSTATUS SetDeleteDisposition(HANDLE file);
// The folder a handle holds, opened again through that handle with the
// right to add files, which a flush of its entries needs.
NTSTATUS OpenFolderToFlush(HANDLE held, HANDLE* folder);
// The entries of the folder a handle holds through to the disk, through a
// handle OpenFolderToFlush opens.
NTSTATUS FlushFolder(HANDLE held);
// The file of `file` opened again through that handle, no name looked up,
// sharing everything, with the right to write its data, which NT asks of a
// flush: so what is set on the file through `file` can be written through.
// Null where the file refuses that right now (read-only, its own access
// list, a deletion asked, or a handle that shares nothing): opened before a
// change that takes the right away (read-only, a list given back), it holds
// it across the change.
HANDLE ReopenToFlush(HANDLE file);
// The attributes (FILE_WRITE_ATTRIBUTES) but the sparse one, which only its
// own request sets; none given is FILE_ATTRIBUTE_NORMAL, and the times stay.
NTSTATUS SetAttributes(HANDLE file, ULONG attributes);

// The file's identity, through a handle with FILE_READ_ATTRIBUTES: the
// query's status.
NTSTATUS QueryIdentity(HANDLE file, record::Identity* identity);
// Whether the file of the handle is the file of `identity`: STATUS_SUCCESS;
// STATUS_OBJECT_NAME_NOT_FOUND where it is shown to be another; where that
// cannot be told (an I/O error, a refused query), the query's failure,
// which is never an answer.
NTSTATUS CheckIdentity(HANDLE file, const record::Identity& identity);
// The volume serial number of the disk a handle's file or folder lies on;
// false, and not known, where the disk tells none (0).
bool VolumeOf(HANDLE handle, record::Volume* volume);
// Whether the volume gives each file an id for as long as it lives; one
// that cannot say is taken to.
bool KeepsIds(HANDLE folder);
// What an open's failure says of the file: not there (or something else of
// that name: a folder, a file being deleted, a link that leads nowhere).
bool NotThere(NTSTATUS status);
// Whether `name` in `folder` is shown no longer to stand for the file of
// `identity`: nothing there, or another file. False where that cannot be
// told.
bool ShownGone(HANDLE folder, const char16_t* name, const record::Identity& identity);

// Whether nothing was written to a file between two looks at it: the same
// size and last write time, and with `changeToo` the same change time,
// which the program's own steps on the file (a grant, a move) change too.
bool Unchanged(const PlatFileState& before, const PlatFileState& now, bool changeToo);

// Gives the file, through `file` (READ_CONTROL, WRITE_DAC, and WRITE_OWNER
// where its owner must go back; FILE_WRITE_ATTRIBUTES with `attributes`),
// the owner and DACL of the self-relative `descriptor` and then its
// `attributes` (null: left as they are), the attributes last since a host
// may keep no stored data on a read-only file. STATUS_SUCCESS only once the
// file is shown to have them. Not flushed through the file: NT flushes only
// through a handle that may write its data, which the file's own list or
// read-only may refuse.
NTSTATUS GiveAccessBack(HANDLE file, const void* descriptor, const ULONG* attributes);

}  // namespace plat
