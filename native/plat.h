// The native platform layer: the free functions through which the native
// program reaches the NT native API for files, the registry, privileges and
// security, services, the resident shield and the boot-execute list.
//
// Results are NT statuses (negative = failure) unless said otherwise; every
// function frees what it allocates and leaves no handle open, except what it
// hands back. Heap results come from the process heap: free them with CrtFree.
//
// Paths: one that starts with a backslash followed by a letter, or with
// "\??\", is an NT path and used as it is; any other path is a DOS path and
// converted with the current directory ("C:\x", "x.txt", "\\server\share\x").
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/file.h"
#include "nt/nt.h"
#include "nt/registry.h"

// ---- Files ----

struct PlatPlace;

// The disposition's top bit asks PlatOpenFile for a directory; its low 16
// bits are the NT disposition (FILE_OPEN, FILE_CREATE, ...).
constexpr ULONG kPlatOpenDirectory = 0x80000000;
// This bit takes the path's last name as it is: a link there is opened as
// itself and refused, never followed, and so is a folder (CrtCheckPlainFile).
// For the files the program writes under fixed names.
constexpr ULONG kPlatOpenPlainFile = 0x40000000;

// Creates or opens with attributes NORMAL. With SYNCHRONIZE in `access` the
// handle does synchronous I/O. A null `handle` closes the handle at once (a
// test for existence, or a creation). STATUS_INSUFFICIENT_RESOURCES when no NT
// path can be made (also for a null path).
NTSTATUS PlatOpenFile(HANDLE* handle, const char16_t* path, ACCESS_MASK access, ULONG share,
                      ULONG disposition);

// ---- Places: folders held, and what is opened and listed beneath them ----

// The longest path, in units, that names a file: what a counted text of the
// native API holds. An entry deeper than that cannot be named in a log,
// a record or a message, and is neither entered nor opened.
constexpr size_t kPlatLongestPath = 32767;

// One directory enumeration. Zero-initialise it; PlatFindClose may be called
// on it at any time, also twice, also after PlatFindFirst failed.
struct DirEnumState {
    char16_t* path;   // full path of the current entry (heap), NUL-terminated
    size_t capacity;  // of `path`, in units
    char16_t* name;   // the entry's name inside `path`
    HANDLE directory;
    FILE_INFORMATION_CLASS information_class;  // the class in use
    uint8_t is_folder;
    uint8_t is_read_only;
    uint8_t path_too_long;  // `path` is longer than kPlatLongestPath
    ULONG attributes;       // all of the entry's attributes (reparse points among them)
    ULONG reparse_tag;      // a reparse point's tag, else 0
    LONGLONG file_id;       // the entry's id where the listing gives one, else 0
    // Why the folder could not be opened or listed to its end; STATUS_SUCCESS
    // when the entries ran out.
    NTSTATUS failure;
};

// `pattern`: a folder, a backslash and a name filter with * and ?. True when
// an entry was found; false releases the state (nothing left open).
bool PlatFindFirst(DirEnumState* state, const char16_t* pattern);
// True when a further entry was found.
bool PlatFindNext(DirEnumState* state);
void PlatFindClose(DirEnumState* state);

// A walk of a folder's tree, depth first: each folder is listed beneath the
// handle of the one it was listed in, entered as itself, so that a folder
// exchanged for a link meanwhile leads nowhere. The folders it is in share
// one path (each one's path starts its entries'), and it keeps one record
// per folder, so that what it keeps grows with the tree's depth alone;
// nothing in it recurses. It holds a bounded number of handles however deep
// the tree: a folder whose handle was let go is opened again by its name
// beneath the nearest folder held, kept only while it is the folder walked
// (its id as it was), and listed on from the entry the walk left it at.
// Zero-initialise it; PlatWalkEnd may be called on it at any time, also
// twice.
struct PlatWalkFolder;
struct PlatWalk {
    // The entry given last, beneath the deepest folder's handle
    // (PlatPlaceOfListing). Once PlatWalkNext answers false it is that folder
    // itself: its path in `path`, and in `failure` why its listing broke
    // off, or STATUS_SUCCESS where its entries ran out; once PlatWalkLeave
    // left it, `path` and `name` are still its own.
    DirEnumState entry;
    PlatWalkFolder* folders;  // heap, `depth` of them
    size_t depth;
    size_t room;
    // A few of the folders keep their handles, the first and the deepest
    // always; the others are opened again, beneath the nearest one held,
    // when the walk comes back to them.
    size_t held;
    size_t deepest_held;  // the index of the deepest folder held
};
// Starts at the folder at the place, opened as itself beneath the place's
// folder (a link there is not listed through: STATUS_STOPPED_ON_SYMLINK);
// `folder.path` names it in the entries' paths. False, with nothing held
// and `entry.failure` saying why, when it cannot be opened.
bool PlatWalkBeginAt(PlatWalk* walk, const PlatPlace& folder);
// Starts at the folder `path` names, opened by that path: a drive's root,
// or a folder reached through a link on an area's way.
bool PlatWalkBegin(PlatWalk* walk, const char16_t* path);
// The next entry of the deepest folder ("." and ".." are none): true with
// `entry` set; false once that folder's entries have run out or its
// listing broke off (`entry`, above), or once it could not be opened again
// (STATUS_OBJECT_NAME_NOT_FOUND where another folder stands at its name).
bool PlatWalkNext(PlatWalk* walk);
// Enters the folder that the current entry is, opened as itself beneath the
// folder it was listed in, which then is the deepest. False, entering
// nothing, with `entry.failure` saying why, when it cannot be opened
// (STATUS_STOPPED_ON_SYMLINK where a link stands at its name by then;
// STATUS_NAME_TOO_LONG where its path is longer than a path may be).
bool PlatWalkEnter(PlatWalk* walk);
// Leaves the deepest folder, closing it; false when that was the folder the
// walk began at, and nothing is held any more.
bool PlatWalkLeave(PlatWalk* walk);
void PlatWalkEnd(PlatWalk* walk);

// A file reached beneath a folder held open: every step opens `name`
// relative to `folder`, so that no folder on the way is looked up again and
// a folder exchanged for a link meanwhile leads nowhere. `path` names the
// file in records and messages only.
struct PlatPlace {
    HANDLE folder;
    const char16_t* name;  // as the folder's listing gives it
    const char16_t* path;
    void* owned;  // what PlatOpenPlace made (heap); null for a listing's entry
};
// The entry a listing just gave, beneath the listing's own folder handle;
// it lives as long as the entry does.
PlatPlace PlatPlaceOfListing(const DirEnumState* state);
// Where a path met a link or a junction: the path as it was given, and the
// part of it that is the link, as a DOS path where it lies on a drive
// ("D:\u"). Heap texts, both null while no link was met.
struct PlatMetLink {
    char16_t* path;
    char16_t* link;
};
// Frees the texts and zeroes the record; a zeroed one: nothing.
void PlatForgetLink(PlatMetLink* met);
// `path` as a link at its last name is named (heap), as PlatOpenPlace names
// a link it meets: as a DOS path where it lies on a drive; the Windows
// folder ("\SystemRoot") by its drive ("C:\WINDOWS").
char16_t* PlatShownPath(const char16_t* path);
// Where a path meets a name that matches entries of different owners when
// case is ignored, which the machine refuses to choose between
// (STATUS_CASE_DIFFERING_NAMES_IN_DIR): the path up to that name, shown as
// PlatShownPath shows it, and the entries' names, ", " between them. Heap
// texts, both null while no such name is found.
struct PlatCaseClash {
    char16_t* name;
    char16_t* entries;
};
// Walks `path` as PlatOpenPlace does, to the first name that meets such
// entries; `*clash` stays zeroed where none does.
void PlatFindCaseClash(const char16_t* path, PlatCaseClash* clash);
// Frees the texts and zeroes the record; a zeroed one: nothing.
void PlatForgetCaseClash(PlatCaseClash* clash);
// Opens the folder of `path` (the path rule) beneath its drive, one folder
// at a time, for what the operator, a script or the scanned machine names:
// the drive's root ("\??\D:\", a share's) is opened by its name, then each
// folder of the path relative to the one before, as itself, so that no link
// on the way is followed, whether it is there from the start or put there
// meanwhile. "\SystemRoot" is walked from the drive its link leads to, the
// Windows folder ("C:\WINDOWS") as one of the folders on the way, so that a
// link there is met and named as any other. With `lastName` the path's last
// name is looked at as itself too. STATUS_STOPPED_ON_SYMLINK, with nothing
// held, when one of them is a link or a junction; `*met` (null: not asked)
// then says which. A folder of the path that is not there is
// STATUS_OBJECT_PATH_NOT_FOUND; a path that is its drive's root, with no
// name below it, STATUS_OBJECT_NAME_INVALID; and one with an empty, "." or
// ".." name, which the walk never takes, STATUS_OBJECT_PATH_SYNTAX_BAD.
NTSTATUS PlatOpenPlace(PlatPlace* place, const char16_t* path, PlatMetLink* met = nullptr,
                       bool lastName = false);
// Closes what PlatOpenPlace opened; a listing's entry or a zeroed place:
// nothing.
void PlatClosePlace(PlatPlace* place);
// The id (FileInternalInformation) of the file at the place, a link's own.
NTSTATUS PlatGetFileIdAt(const PlatPlace& place, LONGLONG* id);
// Opens the existing file at the place for synchronous I/O; a link named
// there is refused, never followed.
NTSTATUS PlatOpenFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access, ULONG share);
// Opens or creates (`disposition`) the file at the place as itself, for
// synchronous I/O: a link there is refused (STATUS_STOPPED_ON_SYMLINK), as
// is a folder, and nothing is ever made or written through a link. For the
// files the program writes or reads at a path it was given.
NTSTATUS PlatCreatePlainFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access,
                               ULONG share, ULONG disposition);
// The attributes and reparse tag of what the place names, asked of it as
// itself.
NTSTATUS PlatQueryAttributeTagAt(const PlatPlace& place, ULONG* attributes, ULONG* tag);

// ---- Drives, copies, folders and access ----

// Room for every drive letter and the NUL.
constexpr size_t kPlatDriveLettersCapacity = 27;
// Writes the letters A-Z that have a DOS device link, then a NUL; returns how
// many were written. `out` holds kPlatDriveLettersCapacity units.
size_t PlatListDriveLetters(char16_t* out);

// Whom a copy lets in: what its source does (never a grant made to read
// it), or the program alone, for a copy the program keeps for itself.
enum PlatCopyAccess : uint32_t { kPlatCopySourceAccess, kPlatCopyProgramOnly };
// Copies `source` to `target`. With `numbering`, `target` is a format holding
// one unsigned conversion ("C:\q\x_%04u.vir"); the numbers 0 to 99 are tried
// until a new file can be created (a link at a name takes that number: a new
// file is never made through it). Without it the copy is made as a heal's
// work copy is (PlatCreateWorkCopy): a new file beside the target, named as
// a work copy and recorded, the program's alone from its first byte (its
// own, mode 0600 and no ACL its folder would give, whatever the umask), its
// bytes written and flushed, then given its source's owner, group, mode and
// POSIX ACL and descriptor where the program may give them, flushed, and
// then it takes the target's name as a heal's copy takes the file's
// (PlatReplaceByWorkCopy), its folder flushed before success: nothing is
// ever written into a file at the name, which whoever holds it open keeps
// reading as it was. A file at the name is replaced only while it has one
// name (else STATUS_TOO_MANY_LINKS) and is the running account's or one the
// program's own folders may be (else STATUS_INVALID_OWNER), and is not
// read-only (else STATUS_ACCESS_DENIED). Both are reached as PlatOpenPlace
// reaches a path: a link on the way to either, or at either's name, is not
// read, written or replaced (STATUS_STOPPED_ON_SYMLINK; `*met`, null: not
// asked, says which).
// `last_name` (optional) receives a heap copy of the target's name on
// success, null otherwise; success comes only once the copy is through to
// its disk.
NTSTATUS PlatCopyFile(const char16_t* source, const char16_t* target, char16_t** last_name,
                      bool numbering, PlatMetLink* met = nullptr);
// PlatCopyFile of the file at `source`, only while it is the file with
// `*id` (null: the file its first open finds): opened once, and where it
// denies the program its reading, granted read through that handle for the
// copy alone (PlatGrantFileAccess). `access` says whom the copy lets in.
NTSTATUS PlatCopyFileAt(const PlatPlace& source, const LONGLONG* id, const char16_t* target,
                        char16_t** last_name, bool numbering, PlatMetLink* met = nullptr,
                        PlatCopyAccess access = kPlatCopySourceAccess);

// Why the program may not write or replace the file (a handle with
// READ_CONTROL and FILE_READ_ATTRIBUTES) for anyone: another name reaches
// it (STATUS_TOO_MANY_LINKS), which would keep or show what it is given,
// or an account the program's own folders may not be owned by owns it
// (STATUS_INVALID_OWNER); STATUS_SUCCESS where neither, and a file system
// that keeps no owner shows none. Looked at through the handle.
NTSTATUS PlatOwnFileRefusal(HANDLE file);

// Creates every folder along `path` (not its last component unless
// `including_last`); 0 when the deepest one asked for exists afterwards,
// otherwise the first failure.
NTSTATUS PlatCreateFolders(const char16_t* path, bool including_last);

// Gives Everyone `mask` on the file as its only DACL entry, taking ownership
// first when the DACL cannot be written. When `mask` has any of GENERIC_WRITE,
// GENERIC_ALL, DELETE or FILE_WRITE_DATA it also clears the file's attributes
// (NORMAL), so that a read-only file can be changed. The file is reached as
// PlatOpenPlace reaches it, its own name too: nothing is given through a
// link (STATUS_STOPPED_ON_SYMLINK; `*met`, null: not asked, says which).
NTSTATUS PlatSetFileAccess(const char16_t* path, ACCESS_MASK mask, PlatMetLink* met = nullptr);

// True when the file's DACL is one access-allowed entry for Everyone that
// lacks any of READ_CONTROL, FILE_READ_DATA, FILE_READ_EA, FILE_READ_ATTRIBUTES.
bool PlatIsReadDeniedToEveryone(const char16_t* path);
bool PlatIsReadDeniedToEveryoneAt(const PlatPlace& place);

// The file's owner and DACL, kept while a grant opens it up so that they
// can be put back. Opaque.
struct PlatSavedAccess;

// A grant that opened a file up, held through the file's own handle so
// that it is undone on that file whatever its name holds by then.
struct PlatFileGrant {
    HANDLE file;             // READ_CONTROL and WRITE_DAC (WRITE_OWNER where held)
    PlatSavedAccess* saved;  // the file's own owner and DACL; null once taken over
    // Its folder, to flush the give-back through where the file itself
    // cannot be written (read-only); null where it could not be opened so.
    HANDLE folder;
};
// Opens the file at the place as itself (a link is never followed), checks that
// it is the file with `*id` (null: the file the first open finds; another
// gives STATUS_OBJECT_NAME_NOT_FOUND), keeps its owner and DACL and gives
// Everyone `mask` as its only DACL entry, taking ownership first where the
// DACL cannot be written, each step through a handle whose id was checked.
// The owner and DACL are recorded first (see the records below), so that a
// run that starts after a kill gives the file them back; a grant that
// cannot be recorded is not made. Attributes are left as they are. On
// failure nothing is changed or held.
NTSTATUS PlatGrantFileAccess(PlatFileGrant* grant, const PlatPlace& place, const LONGLONG* id,
                             ACCESS_MASK mask);
// Puts the kept owner and DACL back through the grant's handle (nothing when
// `saved` was taken over) and closes it, writes that through the file to its
// disk, then removes the grant's record; a zeroed grant: nothing. Where the
// disk did not save it (`*unsaved`, null: not asked; the status returned is
// the failed flush's), or the file would not take it back, the record stays
// for the next run.
NTSTATUS PlatUndoFileGrant(PlatFileGrant* grant, bool* unsaved = nullptr);

// Whether the file (a link as itself) has names besides this one; false
// when its names cannot be counted.
bool PlatHasOtherNames(const PlatPlace& place);
// Whether the file or folder lies on a volume mounted read-only; false when
// that cannot be told.
bool PlatIsOnReadOnlyVolume(const char16_t* path);
// The attributes and reparse tag (0 for no reparse point) of what the path
// names, asked of it through an open for its attributes alone, which takes
// no part in sharing. `follow` asks what a link or junction leads to, else
// it is asked itself.
NTSTATUS PlatQueryAttributeTag(const char16_t* path, bool follow, ULONG* attributes, ULONG* tag);
// Whether a reparse point of this tag leads to another name: a symbolic link
// or a junction. The data of any other is held by its driver.
bool PlatIsLinkTag(ULONG tag);
// After a failure at `path`: why its disk can no longer be read (gone, its
// driver ended, or failing: STATUS_DEVICE_NOT_CONNECTED, STATUS_IO_DEVICE_ERROR),
// asked of the path itself; STATUS_SUCCESS while it answers otherwise.
NTSTATUS PlatLostDisk(const char16_t* path);

// What a deletion that left the file met: why the file is still there, and
// whether its first bytes were spoiled so that it cannot run.
struct PlatDeletion {
    // The step's refusal, or where the file system took the request and
    // kept the name, what the disk says of itself: STATUS_MEDIA_WRITE_PROTECTED
    // (mounted read-only), STATUS_DISK_FULL, STATUS_LOG_FILE_FULL (the
    // program's records on C: could not be written), STATUS_SHARING_VIOLATION
    // (another program holds it), a lost disk's status, or a refusal as such
    // (STATUS_ACCESS_DENIED, STATUS_CANNOT_DELETE). STATUS_SUCCESS when the
    // name went.
    NTSTATUS refused;
    bool spoiled;
    // Its disk did not save what the deletion changed (a flush failed, and
    // `refused` is its status): what relied on it is not done, and the
    // records that guard it stay.
    bool unsaved;
    // PlatRemoveService: the file it could not delete (heap, freed by
    // PlatForgetDeletion); null otherwise.
    char16_t* path;
};
// Frees the path and zeroes the record; a zeroed one: nothing.
void PlatForgetDeletion(PlatDeletion* deletion);

// Deletes the file's name at the place, only while it is the file with
// `*id` (null: the file its first open finds, whose id every later step
// checks), and trying harder each time, every step through a handle opened
// beneath the place's folder and checked: the name as the file is; when that
// is refused, the file opened up (Everyone given all access, its read-only
// attribute cleared), recorded first as a grant is, so that a kill leaves
// the next run to give it back; then the file's first two bytes overwritten
// (it no longer starts with "MZ"). A file that keeps other names is never
// overwritten. A file opened up gets the attributes and access list it had
// back through a handle held across the deletion, before its name goes, so
// that nothing reached through another name it has, or is given while it
// is opened up, changes (one whose access list cannot be read is not
// opened up at all). 0 when the name is shown gone or never existed;
// STATUS_OBJECT_NAME_NOT_FOUND, with nothing changed, when it names another
// file than `*id`'s; STATUS_CANNOT_DELETE when it is still there, and
// `*deletion` (null: not asked) says why and whether it was spoiled. A file
// is spoiled only while it starts with "MZ", so never twice, and only once
// a record of it is on the disk (a spoiled file no longer looks like a
// program): each run that starts tries its deletion again, through this
// routine, and says it is there while it stays. A deletion is done once its
// folder is flushed; one whose flush the disk fails is still there to its
// caller (`unsaved`), its records kept. A link is deleted as itself:
// nothing is granted on, written to or deleted of its target.
NTSTATUS PlatDeleteFileAt(const PlatPlace& place, const LONGLONG* id,
                          PlatDeletion* deletion = nullptr);
// PlatDeleteFileAt of a path the operator or the scanned machine names, its
// folder opened once, beneath its drive (PlatOpenPlace): a link on the way
// deletes nothing (STATUS_STOPPED_ON_SYMLINK; `*met`, null: not asked, says
// which), a link at the name is deleted as itself.
NTSTATUS PlatDeleteFile(const char16_t* path, PlatMetLink* met = nullptr,
                        PlatDeletion* deletion = nullptr);

// The id (FileInternalInformation) of the file the path names; a link's own.
NTSTATUS PlatGetFileId(const char16_t* path, LONGLONG* id);

// ---- Records of what the program makes and changes ----
//
// A file the program makes that a kill could leave behind (a heal's work
// copy, a temporary file), a file it moves aside for its copy and a file it
// opens up (a grant) is recorded first: a record in the program's own
// folder, written through to the disk before the step, says what the next
// run needs to finish or undo it: the file's NT path, its folder's id and
// its disk's volume serial number, and once the file exists, its id and
// creation time (and what else knows it again). A record stays until its
// work is shown done: it is deleted by PlatRecordDone, after the caller has
// checked that the name holds the healed file or that the file is gone from
// its checked folder, or by a playback that shows it (PlatCloseRecord), and
// kept otherwise. A run that starts plays
// back the records of ended runs (a live run holds its records open, shared
// for reading alone) through the same routines a failing heal uses: each
// file only while it is still the file of its record, nothing else, and no
// file is ever removed for its name alone, but a work copy's name no one
// could foretell where the volume keeps no lasting ids. A record that
// cannot be written because its disk, C:, is full fails with
// STATUS_LOG_FILE_FULL, so that its caller does not blame the disk of the
// file the record is for.

// Where the records are: inside the machine's folder on Linux (its drive C:),
// the program's own folder on Windows. Made the program's alone (its user,
// Local System and the Administrators); a record is acted on only when one of
// these, or the system's installer service, owns it.
constexpr char16_t kPlatProgramFolder[] = u"C:\\ZamtorTemp";
constexpr char16_t kPlatRecordFolder[] = u"C:\\ZamtorTemp\\Records";

// What keeps one of the program's own folders, or a file it takes
// instructions from and the folders on its way, from being used.
enum PlatFolderFault : uint32_t {
    kPlatFolderOk,
    kPlatFolderNotFolder,    // a file or other object is in its place
    kPlatFolderLink,         // a link is in its place
    kPlatFolderOtherOwner,   // another account owns it
    kPlatFolderOthersWrite,  // others may write in it, and that could not be put right
    kPlatFolderFailed,       // it could not be made or opened (`*status` says why)
    kPlatFolderUnsaved,      // it was made, but its disk did not save its name (`*status`)
};
// Makes the program's folder and its records' folder where they are
// missing, with the program's alone whatever the umask, and checks both
// through their handles: real folders (not links), owned by the running
// account, Local System, the Administrators or the system's installer, and
// writable by no one else. One the program owns that others may write is
// made its alone. Otherwise the fault and the folder (`*folder`, one of the
// two above); records are made and acted on only in folders that pass.
PlatFolderFault PlatPrepareOwnFolders(const char16_t** folder, NTSTATUS* status);

// Why a file the run would take instructions from (a script) is not used:
// the first folder or file at fault and what is wrong with it.
struct PlatDistrust {
    PlatFolderFault fault;  // kPlatFolderOk while nothing is
    char16_t* path;         // the folder or the file, as the user names it (heap)
    // For kPlatFolderOtherOwner, the owner: "uid 4321" where the host's
    // owner says who may use the file, else its SID (heap).
    char16_t* owner;
    NTSTATUS status;  // for kPlatFolderFailed: why it could not be looked at
};
// Frees the texts and zeroes the record; a zeroed one: nothing.
void PlatForgetDistrust(PlatDistrust* distrust);
// Opens the existing file at `path` for reading, reached as PlatOpenPlace
// reaches it (a link on the way or at its name: STATUS_STOPPED_ON_SYMLINK,
// `*met` saying which), only while the file and every folder on its way
// from its drive's root are trusted as the program's own folders are:
// real folders and a file owned by the running account, Local System, the
// Administrators or the system's installer, that no one else may write (a
// folder on the way may be sticky, or let others add entries, but not
// remove or rename one). Each is looked at through the handle the walk
// goes on from, the file through the handle it is read from. A folder at
// fault does not end the walk, so that the caller learns whether the file
// is there (the open's failure); where it is, STATUS_ACCESS_DENIED, with
// nothing held, and `*distrust` names the first at fault.
NTSTATUS PlatOpenTrustedFile(HANDLE* file, const char16_t* path, PlatMetLink* met,
                             PlatDistrust* distrust);

// One record (heap), held open while its work goes on, so that a run that
// starts meanwhile leaves it (on Windows, where sharing reaches across
// processes).
struct PlatRecord;
// Records that the file at `path` (the path rule) is about to be made in
// the folder its path names: with `*record` null it makes the record, else
// it names another path in it (the name before was not free). On failure
// the record is closed (null).
NTSTATUS PlatRecordPath(PlatRecord** record, const char16_t* path);
// PlatRecordPath of a file about to be made in `folder`, held: its id and
// volume are the folder's, never looked up by the path again.
NTSTATUS PlatRecordPathIn(PlatRecord** record, HANDLE folder, const char16_t* path);
// Writes the id and creation time of the file just made (open with read
// access) into the record, through to the disk.
NTSTATUS PlatRecordFileId(PlatRecord* record, HANDLE made);
// Writes the size and SHA-256 digest of the bytes of the file the record
// names (open for reading), once they are final, into the record, through
// to the disk: where the volume keeps no lasting ids they, not its id and
// creation time, know the file again, whatever became of its times or
// attributes since.
NTSTATUS PlatRecordFileContents(PlatRecord* record, HANDLE made);
// Its work shown done: deletes the record, closes it and sets it null (null:
// nothing). A record whose deletion the disk does not take stays for the
// next run.
void PlatRecordDone(PlatRecord** record);
// Closes the record and keeps it for the next run, and sets it null.
void PlatKeepRecord(PlatRecord** record);
// For a made record: done when the file it names is shown gone from its
// name (a temporary file closed), else kept.
void PlatCloseRecord(PlatRecord** record);
// Records, in a record of its own, that `file` (its id and creation time)
// at `path` is about to be moved to `aside` in its `folder` so that `copy`
// takes its name; `attributes` and `shortName` (null: none)
// are the file's own. The record also holds the folder's id and volume and
// the size and digest of the file and of the copy (both open with read
// access), by which they are known again on a volume that keeps no lasting
// ids. The next run opens the folder by its path and checks it (its disk,
// and its id where the volume keeps ids), then, inside it, puts the file
// back at its name while that is free, removes it while the name holds the
// copy, and otherwise keeps the record and says so; whichever of the two
// then has the name (the copy also when the file is gone) gets the short
// name unless another file holds it, and the copy the attributes. On
// failure `*record` stays null. `keepsIds` says whether the folder's
// volume keeps lasting ids, as the caller asked it: where it does, no
// digest is taken.
NTSTATUS PlatRecordAside(PlatRecord** record, HANDLE folder, const char16_t* aside,
                         const char16_t* path, HANDLE file, HANDLE copy, ULONG attributes,
                         const char16_t* shortName, bool keepsIds);
// What a record waits to do: remove a file the program made, put back a
// file moved aside, give a file a grant opened up its own owner and DACL,
// or delete a file whose deletion was refused and whose first bytes were
// spoiled instead.
enum PlatRecordKind : uint32_t {
    kPlatRecordMade,
    kPlatRecordAside,
    kPlatRecordGrant,
    kPlatRecordSpoiled,
};
// Why a record's work waits for a later run.
enum PlatWaitReason : uint32_t {
    kPlatWaitNone,
    kPlatWaitFolderAway,   // its folder cannot be reached: a drive not mapped, a disk gone
    kPlatWaitOtherDisk,    // another disk is where its disk was
    kPlatWaitOtherFolder,  // the folder at its path is not the recorded one
    kPlatWaitNameTaken,    // another file has the name the file moved aside must go back to
    kPlatWaitInUse,        // another program holds the file open
    // The file system refused a step (`status` says why; for a spoiled
    // file, its deletion's refusal, as PlatDeletion says it).
    kPlatWaitRefused,
    kPlatWaitUnreadable,  // the record cannot be read now (`status` says why)
    kPlatWaitShortName,   // the file at the name would not take its short name
    // Its disk told no serial number, so the disk at its path cannot be told
    // from another, and nothing found there shows it is the one.
    kPlatWaitUnknownDisk,
    // The record is cut short, grown, damaged (its mark or its name too) or
    // names what it cannot: it is never acted on.
    kPlatWaitDamaged,
    // Ended: the file is no longer where the record left it, so its work
    // cannot be done.
    kPlatWaitFileGone,
    // Another account owns the record (`owner` names it): it is never acted
    // on.
    kPlatWaitOtherOwner,
    // The record is of another release's format, which this one does not
    // read: it is not acted on.
    kPlatWaitOtherFormat,
    // Ended: the record was left empty by a kill before its first write, so
    // it names nothing.
    kPlatWaitEmptied,
    // Its disk did not save what its work changed (a flush failed: `status`
    // says why): the record stays for a later run.
    kPlatWaitNotSaved,
};
// A record that waits, or with `ended` one that went with its work undone:
// `file` is the DOS path it names (for a record not read, not sound or
// empty, the record's own), `aside` where the file waits moved aside where
// it is known to be there (null otherwise), `record` the record's own DOS
// path, which removed ends a wait that cannot end by itself.
struct PlatWait {
    PlatRecordKind kind;
    PlatWaitReason reason;
    const char16_t* file;
    const char16_t* aside;
    const char16_t* record;
    NTSTATUS status;
    ULONG expectedSerial;  // kPlatWaitOtherDisk: the disk it was on, and the one there now (0:
    ULONG foundSerial;     // it tells none)
    bool ended;
    const char16_t* owner;  // kPlatWaitOtherOwner: the owner's SID ("S-1-5-21-..."), or null
};
using PlatRecordWaits = void (*)(void* context, const PlatWait& wait);
// Plays back the records of earlier runs: files moved aside first, then
// what was made, then spoiled files (each deleted while it is still the
// file of its record, or waiting, told, while its deletion is refused),
// then grants; each record whose work is done goes once its
// folder (and a file it gave something back) is through to the disk, and
// where the disk fails that flush it waits; each that waits, or goes with
// its work undone, is told to `waits` (null: no one) with why. A file named
// as a record ("<16 hexadecimal digits>.rec"), or of another name but with
// a record's mark, is a record; only one owned as the program's folders are
// is acted on, and one another account owns is kept and told with its
// owner. Anything else in the folder is left as it is, without a word. A
// record of another release's format is not this program's to read, and
// is kept and told; one that is not whole, fails its checksum, has its mark
// or its name damaged or names what it cannot is never acted on, and is
// kept and told; an empty one (a kill before its first write) goes, told.
// A record that knows its disk's serial number waits while another disk,
// or one that tells none, is at its path; one made on a disk that tells
// none acts only on what it finds, and waits rather than takes a file not
// found for gone, until what the records of its folder find there shows
// the disk.
void PlatRemoveRecordedFiles(PlatRecordWaits waits, void* context);
// Whether the file at `path`, named as a heal's work copy or as a file moved
// aside for one, is the file of a record still kept (a live run's, or one
// that waits): a walk passes it over, as it is no file of the user's. A
// name, or a lock on the file, is never enough.
bool PlatIsRecordedWorkFile(const char16_t* path);
// PlatIsRecordedWorkFile of the file at the place (a listing's entry), asked
// of it beneath its folder. Where the file cannot be looked at any more (a
// heal that ended took it away), a record that names its path is enough.
bool PlatIsRecordedWorkFileAt(const PlatPlace& place);
// Whether the folder at `path` is the program's own records' folder (itself,
// whatever path reaches it), which a walk passes over.
bool PlatIsRecordFolder(const char16_t* path);
// PlatIsRecordFolder of the folder at the place, asked of it beneath its
// folder.
bool PlatIsRecordFolderAt(const PlatPlace& place);

// What shows that no one wrote a file between two looks at it through a
// handle: its size (FileStandardInformation), last write and change times
// (FileBasicInformation).
struct PlatFileState {
    LONGLONG size;
    LONGLONG written;
    LONGLONG changed;
};
NTSTATUS PlatQueryFileState(HANDLE file, PlatFileState* state);

// What a file lets in, as a copy of it is given it: read once, given one
// way, by a heal's work copy and a script's copy alike.
struct PlatAccessForm {
    // Its owner, group, DACL and control flags, and its SACL where
    // `systemSecurity` says it could be read and set (heap); null where its
    // file system keeps none.
    void* descriptor;
    bool systemSecurity;
    void* own;  // where a grant opened it, its own owner and DACL (heap), else null
    // The POSIX owner, group and mode its file system keeps of it
    // (LX_FILE_METADATA_* in `hostFlags`; `host` where it keeps a mode).
    bool host;
    ULONG hostFlags;
    ULONG uid;
    ULONG gid;
    ULONG mode;
    // Its access ACL as the "$LXACL" attribute's whole
    // FILE_FULL_EA_INFORMATION entry (heap), null where it has none.
    uint8_t* acl;
    ULONG aclBytes;
};

// ---- Heals on a work copy ----
//
// A heal writes a copy of the file made beside it, in the same folder, and
// the copy then takes the file's place: a heal cut short at any moment
// leaves the file as it was or healed, and at most the copy, named "zamtor"
// and 16 hexadecimal digits of a value no one can foretell, with ".heal",
// which its record lets the next run remove. The copy is the program's
// alone (a protected descriptor for the token's user and Local System)
// until the healed bytes are on the disk; only then does it take the file's
// owner and group, its full mode, its access list, attributes and times,
// and the file's place. It holds only the file's ranges of data, so holes
// stay holes. From the check of the file's id on, everything is done
// through the handles of the file and of its copy; nothing is opened by
// name after the replace, but where a FUSE driver will not give the copy
// the short name while it is open (the name it moved from is still the
// copy's): then the copy is closed and the short name given to the file at
// the name only while its id and creation time are the copy's. The file
// itself is never changed before it has left its name, nor replaced by a
// copy of what it no longer is: a write another program makes to it while
// it is healed is never lost.
struct PlatWorkCopy {
    HANDLE work;      // the copy: read, write and delete access
    // The file, its id checked: read, write and delete access; null for a
    // script's copy to a name that holds no file.
    HANDLE original;
    // `original` may write the file's data too (it was not read-only), so
    // that what is given back to it can be flushed through it.
    bool originalWrites;
    HANDLE folder;    // the folder of the file and its copy
    // The copy opened again for reading alone (PlatOpenWorkCopyReader), or
    // null.
    HANDLE reader;
    // The file as the heal checked it through `original`, before its bytes
    // were read for the copy, which it must still be as the copy takes its
    // name; once the file has moved, its times as the move left them.
    PlatFileState checked;
    // What the file lets in, which the copy takes (for a script's copy,
    // its source's).
    PlatAccessForm form;
    char16_t* where;     // the folder's NT path with its last backslash (heap)
    char16_t* name;      // the file's name in its folder (heap)
    char16_t* copyName;  // the copy's name in the folder until it takes the file's (heap)
    PlatRecord* record;  // names the copy until it is renamed or deleted
    // The file's own owner and DACL when a grant opened it (taken over).
    PlatSavedAccess* access;
    // The file's times and attributes as they were, and whether its
    // read-only attribute may be cleared once it has left its name, so that
    // it can be deleted.
    FILE_BASIC_INFORMATION basic;
    bool openUp;
    // The copy holds another file's bytes (a script's copy over the file):
    // it keeps its own times, and takes the file's attributes alone.
    bool ofAnother;
    // When a copy would not fit (STATUS_DISK_FULL): the bytes it needs, with
    // room to spare, and the bytes free.
    uint64_t needed;
    uint64_t available;
    // The file's DOS short name (heap), or null where it has none.
    char16_t* shortName;
    // The file's other extended attributes (on a Linux file system its own,
    // on NTFS through ntfs-3g its named streams) as a FILE_FULL_EA_INFORMATION
    // list (heap), `easLast` the offset of its last entry; null for none.
    void* eas;
    ULONG easBytes;
    ULONG easLast;
    // Where a heal left the file waiting for a later run, moved aside (a
    // DOS path, heap: the caller frees it with CrtFree), and why (and for a
    // refused step, the refusal); null when it did not.
    char16_t* waitsAs;
    PlatWaitReason waitReason;
    NTSTATUS waitStatus;
    // A flush its disk failed (its status; STATUS_SUCCESS when none did),
    // which stopped the heal: what relied on it is not done, and the
    // records that guard it stay for the next run, as `waitsAs` says.
    NTSTATUS unsaved;
};
// Opens the file, checks that it is the file with `id`
// (STATUS_OBJECT_NAME_NOT_FOUND when it is another) and keeps its times and
// attributes. A read-only file is healed only with `openUp` and when no other
// name reaches it (else STATUS_ACCESS_DENIED): its read-only attribute is
// cleared once it has left its name, to delete it. Then opens it again (read,
// attribute-writing and delete access, unshared: the rights a heal needs, and
// READ_CONTROL, WRITE_DAC and, where it may be had, WRITE_OWNER with
// `access`), checks the id again, takes its size, last write and change times
// as `checked` (with `scanned`, null: not asked, its size and last write time
// must be the scan's, else STATUS_FILE_INVALID: the change time is not, which
// a grant changes), keeps its security, checks that its data and a margin fit
// the disk's free space (STATUS_DISK_FULL with `needed` and `available` set)
// and copies its ranges of data into a new work file beside it, which takes
// the file's creation time before its id is recorded. A file that changed
// while its bytes were read (a read came short, or it is no longer as
// `checked` says) is not healed: STATUS_FILE_INVALID.
// On success the copy takes over `access`, the file's own owner and DACL
// when the caller replaced them by a grant to open it (null: none). On
// failure nothing is left and `access` stays the caller's. A taken name for
// the copy leads to another.
NTSTATUS PlatCreateWorkCopy(PlatWorkCopy* copy, const PlatPlace& place, LONGLONG id, bool openUp,
                            PlatSavedAccess* access, const PlatFileState* scanned = nullptr);
// Opens the copy again as `reader`, beneath the folder, for reading alone,
// its id checked against `work`'s (the copy's handle, which the caller may
// hold then): a FUSE driver may refuse to read a file back through the
// descriptor that wrote it. Nothing where `reader` is open.
NTSTATUS PlatOpenWorkCopyReader(PlatWorkCopy* copy, HANDLE work);
// Closes `reader`, writes the copy through, gives it the file's owner and
// group, then its access ACL and mode, its descriptor (the file's own, never
// a grant's) and its times and attributes but read-only. Just before the copy
// takes the name, the file is shown through its handle to be as `checked`
// says (else STATUS_FILE_INVALID, and nothing moved). Then the copy takes the
// name: where the file system can exchange two names
// (FILE_RENAME_EXCHANGE_STANDIN), the copy and the file exchange theirs in
// one step, recorded first as the file moved aside to the copy's name, and
// are exchanged back when what came out is not the file; elsewhere the file
// moves aside through its handle (a recorded name beside it) and the copy
// moves to the name, which fails rather than replaces. The copy then gets the
// file's short name and read-only through its own handle, and is flushed
// through it and then its folder. A flush the disk fails stops the heal where
// it is (`unsaved`, and the status returned): nothing that relies on it is
// done, and every record stays for the next run. Then the file is shown
// unchanged again: its size as `checked`, its write and change times as the
// move left them (where ids last, the write time as `checked`, which a move
// keeps); else STATUS_FILE_INVALID, and the file takes its name back. Only
// then is the file, its read-only cleared through its handle, deleted
// through it. When the name does not hold the file or the copy cannot take
// it, nothing at the name is touched, the file goes back to its name when
// that is free, and the copy is deleted (the file's access list put back
// through its handle). Everything is closed either way.
NTSTATUS PlatReplaceByWorkCopy(PlatWorkCopy* copy);
// Deletes the copy, puts back through the file's handle what was changed
// of it, and closes both.
void PlatDiscardWorkCopy(PlatWorkCopy* copy);

// Appends the file to the Session Manager's PendingFileRenameOperations with
// an empty target; true on success.
bool PlatScheduleDeleteAtReboot(const char16_t* path);

// Whether a path read from the scanned machine (its registry or its files:
// Drivers32 values, AppInit_DLLs, service image paths) may be opened: by the
// path rule it must name the Windows folder ("\SystemRoot...") or a drive of
// the machine ("\??\X:..." whose DOS device link opens, as
// PlatListDriveLetters lists them), with no "." or ".." part. So such a path
// never reaches the stand-in's Z: (the host's "/"), another device, a UNC
// share or a namespace link, whichever of "\??\", "\\?\", "\\.\",
// "\Device\..." or a relative form it is written in; only the user names Z:.
bool PlatIsMachinePath(const char16_t* path);

// ---- Text and paths ----

const char16_t* PlatGetWildcard();  // "*"
// The program's own path: set by the entry point (entry 0 of its argument
// list) for the time of the run; null outside it.
const char16_t* PlatGetProgramPath();
void PlatSetProgramPath(const char16_t* path);
const char16_t* PlatGetWindowsDir();  // "\SystemRoot"

// Heap copy of a counted text, NUL-terminated: a `length` above 1 is in bytes
// (an odd last byte is dropped); 0 or 1 copies up to the text's NUL.
char16_t* PlatCopyCountedText(const char16_t* text, size_t length);
// Heap copy of a byte text, each byte widened to one unit, NUL-terminated;
// `count` 0 copies up to its NUL.
char16_t* PlatWidenText(const char* bytes, size_t count);
NTSTATUS PlatCloseHandle(HANDLE handle);

// ---- Privileges and security ----

// Enables take-ownership, restore and debug in the process token;
// STATUS_NOT_ALL_ASSIGNED when the token lacks some of them.
NTSTATUS PlatEnablePrivileges();
// Makes the token's user the owner of the object (needs WRITE_OWNER).
NTSTATUS PlatTakeOwnership(HANDLE object);
// Sets a DACL of one access-allowed entry for Everyone with `mask` (needs WRITE_DAC).
NTSTATUS PlatSetEveryoneDacl(HANDLE object, ACCESS_MASK mask);

// Room for the longest user path (15 sub-authorities).
constexpr size_t kPlatUserRegistryPathCapacity = 256;
// "\Registry\User\S-1-5-21-...\" for the token's user, NUL-terminated, into
// `out` of `capacity` units (STATUS_BUFFER_TOO_SMALL when it does not fit).
NTSTATUS PlatGetUserRegistryPath(char16_t* out, size_t capacity);

// ---- Registry (texts and names are UTF-16) ----

// The two named roots; any other root is an open key handle.
inline HANDLE const kPlatHkeyCurrentUser = reinterpret_cast<HANDLE>(uintptr_t{0x80000001});
inline HANDLE const kPlatHkeyLocalMachine = reinterpret_cast<HANDLE>(uintptr_t{0x80000002});

// Opens `key_path` (leading backslashes ignored) below the root.
NTSTATUS PlatRegOpenKey(HANDLE root, const char16_t* key_path, ACCESS_MASK access, HANDLE* key);
// Opened for querying values; null when it cannot be opened.
HANDLE PlatRegOpenForQuery(HANDLE root, const char16_t* key_path);
// The value's partial information (heap) or null; with `delete_after` the
// value is deleted once read.
KEY_VALUE_PARTIAL_INFORMATION* PlatRegQueryValue(HANDLE root, const char16_t* key_path,
                                                 const char16_t* value_name, bool delete_after);
// The value's data as a heap text of DataLength / 2 + 1 units (one more for
// REG_MULTI_SZ) whose last data unit is replaced by a NUL, so a text stored
// without its NUL loses its last character; null when it cannot be read.
char16_t* PlatRegQueryString(HANDLE root, const char16_t* key_path, const char16_t* value_name,
                             bool delete_after);
// Sets a REG_SZ value to `text` and its NUL (an empty text for null).
NTSTATUS PlatRegSetString(HANDLE root, const char16_t* key_path, const char16_t* value_name,
                          const char16_t* text);

// Results of PlatRegEnumValue (Win32 error numbers, not statuses).
constexpr uint32_t kPlatEnumValueOk = 0;
constexpr uint32_t kPlatEnumNoMoreValues = 70;
// The value exists but its record does not fit the 4096-byte information
// block: skip it and go on with the next index.
constexpr uint32_t kPlatEnumValueTooLarge = 234;
// Value `index` of an open key (opened with KEY_QUERY_VALUE): its name, cut
// to `name_capacity` - 1 units and NUL-terminated, and its data: for REG_SZ
// and REG_EXPAND_SZ a text cut to `data_capacity` bytes with its NUL, for
// other types the raw bytes, at most `data_capacity`.
uint32_t PlatRegEnumValue(HANDLE key, ULONG index, char16_t* name, size_t name_capacity, void* data,
                          size_t data_capacity);

// Writes the key, its values and its subkeys (depth first) to `file_path`
// as REGEDIT4 text: created or overwritten, CR LF line ends, value names and
// texts narrowed by the system's ANSI conversion (RtlUnicodeToMultiByteN:
// Windows-1252, one byte per unit, '?' for what it lacks), key names as the
// low byte of each unit. Subkeys that refuse access are left out.
// `root` is kPlatHkeyLocalMachine, kPlatHkeyCurrentUser or an open key (no
// root name is written for a key). 0 only when the whole key was written
// and is through to its disk; otherwise the file's creation status or the first error of the export, so
// that a caller never takes a partial file for a backup. A link at the file's
// path is not written through (STATUS_STOPPED_ON_SYMLINK).
NTSTATUS PlatRegExportKey(HANDLE root, const char16_t* key_path, const char16_t* file_path);

// ---- Tar archives ----

// A file to archive; nodes keep the order they were added in.
constexpr uint32_t kPlatTarDeleteAfter = 0x1;  // delete the file once archived
struct TarListNode {
    TarListNode* next;
    uint32_t flags;
    const char16_t* base_name;  // inside `path`
    char16_t* path;             // stored in the same block, after the node
};

// Appends `path` to the list. kResultInvalidArgument for a null list, an
// empty path or no memory; 0 when added, and 0 with nothing added when a node
// of the same base name (case ignored) is already there.
uint32_t PlatTarAddFile(TarListNode** list, const char16_t* path, uint32_t flags);
// Writes the listed files to the archive and ends it with one zero record;
// once the archive is through to its disk, deletes each marked file it
// holds (none where it is not: kResultFailed). `create_new`: the archive must not
// exist yet; otherwise an existing archive is continued over its end record
// (one not ending in a zero record is refused) and a missing one created.
// kResultInvalidArgument for a null path or an empty list; kResultIsLink when
// a link stands at the archive's path (it is not written through);
// kResultFailed when the archive cannot be opened otherwise or an entry fails
// (the walk stops there and the archive ends after the last whole entry).
uint32_t PlatTarWriteArchive(const TarListNode* list, const char16_t* archive_path,
                             bool create_new);
// Writes one file's ustar header and data records at the archive's position
// (a descriptor of CrtOpenW); 0 or kResultFailed.
uint32_t PlatTarAddEntry(int archive, const char16_t* path);
// Frees every node and empties the list.
void PlatTarFreeList(TarListNode** list);

// ---- Resident shield, services, boot-execute ----

// off: switches the shield off and keeps its 4-byte state in `state`; on:
// hands `state` back and sets it to 0. True also when no shield is installed.
bool PlatControlShield(uint32_t* state, bool off);

// Modes of PlatRemoveService: how a service is matched, and whether its files go too.
constexpr uint32_t kPlatServiceByName = 1;        // the service key's name
constexpr uint32_t kPlatServiceByImagePath = 2;   // its ImagePath text
constexpr uint32_t kPlatServiceByServiceDll = 3;  // Parameters\ServiceDll text
constexpr uint32_t kPlatServiceDeleteFiles = 0x200;
// Removes the matching services from ControlSet000 to ControlSet009 (texts
// compared whole, case-insensitively, unexpanded). 0 when one was removed and
// none failed; a failure status when a matching service could not be removed
// (STATUS_CANNOT_DELETE: its file could not be deleted, so its key was kept);
// kResultNotFound when nothing matched. With kPlatServiceDeleteFiles, the file
// of ImagePath is deleted, unless it names no existing file or a file that a
// service of another name also names (a shared host); then the ServiceDll's.
// By ServiceDll, a service an earlier removal left disabled, hosted by
// svchost and without its Parameters key is removed too. A file whose path
// meets a link is not deleted (PlatDeleteFile) and keeps its service; `*met`
// (null: not asked) says which file and which link, and `*deletion` (null:
// not asked) which file could not be deleted, and why.
NTSTATUS PlatRemoveService(const char16_t* name_or_path, uint32_t mode, PlatMetLink* met = nullptr,
                           PlatDeletion* deletion = nullptr);

// Removes the program's base name from the Session Manager's BootExecute list.
NTSTATUS PlatRemoveBootExecuteEntry(const char16_t* program_path);
