// Helpers shared by the platform layer's files; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/plat.h"
#include "nt/file.h"
#include "nt/nt.h"
#include "nt/security.h"

struct PlatDeletion;
struct PlatMetLink;
struct PlatRecord;
struct PlatPlace;

// A file's own owner and DACL, kept while a grant opens it up.
struct PlatSavedAccess {
    void* descriptor;    // self-relative: the owner and the DACL
    PlatRecord* record;  // the grant's record until the descriptor is back, or null
};

namespace plat {

// The longest text a counted text holds, in units.
constexpr size_t kMaxCountedUnits = 32766;

size_t TextLength(const char16_t* text);
char16_t AsciiUpper(char16_t unit);
// Whole texts compared unit by unit after `fold`.
bool EqualsFolded(const char16_t* a, const char16_t* b, char16_t (*fold)(char16_t));
// Whole texts compared with the ASCII letters folded.
bool EqualsIgnoreCase(const char16_t* a, const char16_t* b);
// Whether `text` starts with `prefix`, ASCII letters folded.
bool StartsWithIgnoreCase(const char16_t* text, const char16_t* prefix);
// Heap copy of `length` units and a NUL.
char16_t* CopyText(const char16_t* text, size_t length);
// Heap text made of the texts in order; null when out of memory or longer
// than a counted text can hold.
char16_t* JoinTexts(const char16_t* first, const char16_t* second, const char16_t* third = u"");

// CrtFormatWide with its arguments in place; the length the whole output needs.
size_t FormatText(char16_t* buffer, size_t capacity, const char16_t* format, ...);

// A counted view of a NUL-terminated text; false when it is too long for
// one (it is never cut, since a cut name may name another object).
bool CountedText(UNICODE_STRING* out, const char16_t* text);

// An object name and its attributes (case-insensitive) for one call.
class ObjectName {
public:
    // `name` is used as it is, relative to `root` when given.
    ObjectName(const char16_t* name, HANDLE root = nullptr);
    ~ObjectName();
    ObjectName(const ObjectName&) = delete;
    ObjectName& operator=(const ObjectName&) = delete;
    bool ok() const { return ok_; }
    OBJECT_ATTRIBUTES* attributes() { return &attributes_; }
    const UNICODE_STRING& name() const { return name_; }

protected:
    ObjectName() = default;
    void Finish(HANDLE root);
    UNICODE_STRING name_{};
    OBJECT_ATTRIBUTES attributes_{};
    bool ok_ = false;
    bool owned_ = false;
};

// The NT name of a path by the layer's path rule.
class FilePath : public ObjectName {
public:
    explicit FilePath(const char16_t* path);
};

// The attributes and reparse tag of a file, asked through its handle.
NTSTATUS AttributeTagOf(HANDLE file, ULONG* attributes, ULONG* tag);

// ---- Places: folders held, and what is opened and listed beneath them
// (places.cpp, listing.cpp) ----

// How a file or folder is opened: NtCreateFile's rights, sharing, options
// and disposition, and the descriptor one it makes is given.
struct Opening {
    ACCESS_MASK access;
    ULONG share;
    ULONG options;
    ULONG disposition = FILE_OPEN;
    void* made = nullptr;
};
// A name's units up to its NUL.
constexpr size_t kWholeName = SIZE_MAX;
// The one way the layer opens a file or folder: the first `units` of
// `name` looked up beneath `folder` alone, or with a null `folder` a whole
// NT name. `*file` is null on failure; a name longer than a counted text
// holds is STATUS_NAME_TOO_LONG, never cut.
NTSTATUS OpenBeneath(HANDLE* file, HANDLE folder, const char16_t* name, const Opening& how,
                     size_t units = kWholeName);
// The file or folder of `held` opened again through that handle: no name
// is looked up.
inline NTSTATUS Reopen(HANDLE* file, HANDLE held, const Opening& how) {
    return OpenBeneath(file, held, u"", how, 0);
}
// Opens a file or folder by the path rule.
NTSTATUS OpenPath(HANDLE* file, const char16_t* path, const Opening& how);
// The entries of the folder `path` lies in, walked to beneath its drive
// (PlatOpenPlace), through to its disk: a new name there is on the disk
// before a step that relies on it.
NTSTATUS FlushFolderOf(const char16_t* path);
// Keeps what an open gave only while it is the file with `id`: `opened`;
// with the handle closed, STATUS_OBJECT_NAME_NOT_FOUND where it is shown to
// be another file, or the id query's failure where that cannot be told.
NTSTATUS KeepIfFileId(HANDLE* file, LONGLONG id, NTSTATUS opened);
// Opens the file at `path` as itself (a link is never followed), sharing
// everything, and keeps it only while it is the file with `*id` (null: any).
NTSTATUS OpenPathWithId(HANDLE* file, const char16_t* path, ACCESS_MASK access, const LONGLONG* id);
// Opens the file at the place as itself (a link is never followed),
// beneath the place's folder, with `share` and `options` besides.
NTSTATUS OpenAt(HANDLE* file, const PlatPlace& place, ACCESS_MASK access, ULONG share,
                ULONG options);
// OpenAt sharing everything, kept only while it is the file with `*id`
// (null: any).
NTSTATUS OpenAtWithId(HANDLE* file, const PlatPlace& place, ACCESS_MASK access, const LONGLONG* id);
// PlatCreatePlainFileAt giving a file it makes the descriptor `made` (null:
// none).
NTSTATUS CreatePlainFileAt(HANDLE* handle, const PlatPlace& place, ACCESS_MASK access, ULONG share,
                           ULONG disposition, void* made);
// A look at each folder a walk beneath a drive goes through, from the
// drive's root on, through the handle the walk goes on from (opened with
// `access` besides its attributes): `look` is given the folder and the NT
// name's first `units` units, which reach it.
struct FolderLook {
    ACCESS_MASK access;
    void (*look)(void* context, HANDLE folder, const char16_t* name, size_t units);
    void* context;
};
// PlatOpenPlace with `*look` (null: none) shown each folder on the way.
NTSTATUS OpenPlaceLooking(PlatPlace* place, const char16_t* path, PlatMetLink* met, bool lastName,
                          const FolderLook* look);
// The first `units` of an NT name as the user names the path (heap): "\??\D:\u"
// is "D:\u", "\??\UNC\server\share\u" "\\server\share\u", and one on a drive
// by its letter ("\Device\HarddiskVolume1\WINDOWS" is "C:\WINDOWS").
char16_t* ShownPath(const char16_t* text, size_t units);
// One entry of a folder's listing.
struct Listed {
    ULONG attributes;
    ULONG tag;             // a reparse point's tag where the class carries it, else 0
    LONGLONG id;           // where the class carries it, else 0
    const char16_t* name;  // inside the records, not NUL-terminated
    size_t units;
    ULONG next;  // the next entry's offset from this one; 0 for the last
};
// The entry at `at` of the records NtQueryDirectoryFile wrote (`written`
// of the `room` bytes at `records`) in `information_class`
// (FileDirectoryInformation or FileIdBothDirectoryInformation), checked
// against what the call wrote: false where it says it wrote more than
// there is room for, or the entry or its name goes past what it wrote.
bool ReadListed(const uint8_t* records, size_t room, size_t written, size_t at,
                FILE_INFORMATION_CLASS information_class, Listed* entry);
// Calls `take(context, name, units)` for each file (not folder) of the
// folder whose name matches `pattern` (null: every file), listed to its
// end; false when the listing broke off or `take` did.
bool ListFiles(HANDLE folder, const char16_t* pattern,
               bool (*take)(void* context, const char16_t* name, size_t units), void* context);
template <typename Take>
bool ListFiles(HANDLE folder, const char16_t* pattern, Take take) {
    return ListFiles(
        folder, pattern,
        [](void* context, const char16_t* name, size_t units) {
            return (*static_cast<Take*>(context))(name, units);
        },
        &take);
}

// ---- Files ----

// A file exists when it opens, or when it is there but refuses the open. A
// link is looked at as itself: one that leads nowhere is still there.
bool FileExists(const char16_t* path);

// The file's names (hard links), asked through a handle of it; 0 when it
// cannot tell.
ULONG NameCountOf(HANDLE file);

// The file's id (its internal index number); `options` FILE_OPEN_REPARSE_POINT
// takes a link's own.
NTSTATUS QueryFileId(HANDLE file, LONGLONG* id);
NTSTATUS PathFileId(const char16_t* path, LONGLONG* id, ULONG options = 0);
// The names of the program's files beside a file it heals: this prefix, 16
// hexadecimal digits of a value no one can foretell, and the ending of a
// work copy or of the file moved aside for it.
constexpr char16_t kWorkPrefix[] = u"zamtor";
constexpr size_t kWorkDigits = 16;
constexpr char16_t kCopyEnding[] = u".heal";
constexpr char16_t kAsideEnding[] = u".orig";
static_assert(sizeof kCopyEnding == sizeof kAsideEnding);
// Whether `name` is "zamtor", 16 hexadecimal digits and `ending`.
bool IsWorkName(const char16_t* name, const char16_t* ending);
// Whether `name` is one the program gives a temporary file: "zamtor", 4
// hexadecimal digits and ".tmp".
bool IsTemporaryName(const char16_t* name);
// Where the name starts in an NT path: after its last backslash, with a
// folder before it; 0 when it names no file in a folder.
size_t NameStartOf(const char16_t* path);

// One 4-byte value of the host's POSIX form ("$LXUID", "$LXGID", "$LXMOD")
// as an entry of an NtSetEaFile list at `at` of `list`, which has room for
// kHostValueBytes more; where the next entry goes. The entry points on
// to it: the caller ends the list.
constexpr size_t kHostValueBytes =
    (offsetof(FILE_FULL_EA_INFORMATION, EaName) + 6 + 1 + sizeof(ULONG) + 3) & ~size_t{3};
size_t PutHostValue(uint8_t* list, size_t at, const char* name, ULONG value);
// What a file holds: its size and the SHA-256 digest of its bytes, read
// through a handle with read access from its start.
constexpr size_t kDigestBytes = 32;
struct Contents {
    LONGLONG size;
    uint8_t digest[kDigestBytes];
};
NTSTATUS ContentsOf(HANDLE file, Contents* contents);

// A DOS short name: 8.3, so never more units than this.
constexpr size_t kShortNameUnits = 16;
// The file's DOS short name (heap), or null where it has none or it cannot
// be read.
char16_t* ShortNameOf(HANDLE file);
// Gives the file (opened with DELETE access) the short name `name` (null or
// empty: nothing), unless it has it already; the volume refuses one that
// another file holds. Giving one takes the restore privilege.
NTSTATUS GiveShortName(HANDLE file, const char16_t* name);

// Moves the file of the handle to `name` (below `root`, or a full NT name
// with a null root) through the handle, whatever has been renamed since; a
// name that is taken fails the move and stays as it is.
NTSTATUS MoveFileTo(HANDLE file, HANDLE root, const char16_t* name);

// Security descriptor of an object (self-relative, heap) or null.
void* QuerySecurity(HANDLE object, ULONG information, NTSTATUS* status);

// A file's owner and DACL kept and given back through an open file: saving
// needs READ_CONTROL; RestoreAccess gives them (and with `attributes` the
// file's attributes; with `saved` null, those alone) back through
// GiveAccessBack, writes that through to the disk and then lets `saved`
// go, its record with it (CommitStep); the record is kept for the next run
// where the file is not shown to have them, or they were not saved. They
// are written through the file: through `writing` (null: none), a handle
// of it that may write its data, opened before a change that takes that
// right away; else through one opened again from `file` once they are back,
// where the file's own list allows it; a file that refuses both has its
// folder's entries flushed instead (`folder`, a handle that may add files;
// null: none). A flush that fails sets `*unsaved` (null: not asked) to its
// status, which is returned.
PlatSavedAccess* SaveAccess(HANDLE file);
NTSTATUS RestoreAccess(HANDLE file, PlatSavedAccess* saved, const ULONG* attributes = nullptr,
                       HANDLE writing = nullptr, HANDLE folder = nullptr,
                       NTSTATUS* unsaved = nullptr);
// RestoreAccess of a file opened beneath the place's folder, written
// through the file where it may be, else through that folder.
NTSTATUS RestoreAccessAt(const PlatPlace& place, HANDLE file, PlatSavedAccess* saved,
                         const ULONG* attributes = nullptr, NTSTATUS* unsaved = nullptr);
// Frees what was kept without putting it back (null: nothing): the grant's
// work is shown done (the file is gone, was never changed, or has its own
// access list back), so its record goes.
void ForgetAccess(PlatSavedAccess* saved);
// The kept owner and DACL as a self-relative descriptor.
void* AccessDescriptor(const PlatSavedAccess& saved);
// Leaves the record of the grant that `saved` undoes for the next run (null,
// or none: nothing): the file may still be opened up.
void KeepAccessRecord(PlatSavedAccess* saved);
// Whether the file's owner and DACL (READ_CONTROL) are those of the
// self-relative `descriptor`, control flags and all.
bool HasAccess(HANDLE file, void* descriptor);
// Puts the owner (where it is another) and the DACL of the self-relative
// `descriptor` back through `file` (READ_CONTROL, WRITE_DAC, WRITE_OWNER).
NTSTATUS PutAccess(HANDLE file, void* descriptor);

// Records, before a grant changes it, the file's own owner and DACL
// (`descriptor`, self-relative) and, where the opening-up also changes
// them, its `attributes` (null: left as they are), with what knows the file
// again: its id and creation time (`file` has FILE_READ_ATTRIBUTES), the id
// and volume of `folder`, which holds it, its size and last write time, and
// its path (the path rule). The next run gives a file still so opened up
// its descriptor and attributes back. On failure `*record` is null.
NTSTATUS RecordGrant(PlatRecord** record, HANDLE folder, const char16_t* path, HANDLE file,
                     void* descriptor, const ULONG* attributes);
// Records, before the first bytes of the file (`file`, FILE_READ_ATTRIBUTES)
// at `path` in `folder` are spoiled, its id and creation time, the id and
// volume of its folder and its path (the path rule), so that each later
// run tries its deletion again and says it is there while it stays. On
// failure `*record` is null.
NTSTATUS RecordSpoiled(PlatRecord** record, HANDLE folder, const char16_t* path, HANDLE file);
// PlatDeleteFileAt; with `recorded` a record names the file already (a
// spoiled file's own, played back), so that its spoiling needs none more.
NTSTATUS DeleteFileAt(const PlatPlace& place, const LONGLONG* id, PlatDeletion* deletion,
                      bool recorded);
// Records and makes an opening-up of the file (`file`, opened beneath the
// place's folder and checked, with READ_CONTROL and FILE_READ_ATTRIBUTES):
// its owner and DACL (and with `attributes` its attributes) kept and
// recorded, then Everyone given `mask` through a handle whose id is
// checked, taking ownership first where only that lets the DACL be written.
// `*saved` holds what puts it back (RestoreAccess); on failure nothing is
// changed and `*saved` is null.
NTSTATUS OpenUp(const PlatPlace& place, HANDLE file, ACCESS_MASK mask, const ULONG* attributes,
                PlatSavedAccess** saved, HANDLE* writing);
// Opens the file at the place to look at its descriptor (READ_CONTROL and
// FILE_READ_ATTRIBUTES), with the backup privilege where its own list
// withholds that; kept only while it is the file with `*id` (null: any).
NTSTATUS OpenToLook(HANDLE* file, const PlatPlace& place, const LONGLONG* id);

// Copies the source's bytes to the same offsets of the target, a chunk of
// `chunk_size` bytes at a time, until the source's end.
NTSTATUS CopyContent(HANDLE source, HANDLE target, uint8_t* chunk, ULONG chunk_size);

// The token's user: a TOKEN_USER with its SID after it (heap), or null.
TOKEN_USER* QueryTokenUser(NTSTATUS* status);

// A protected descriptor that lets in only the token's user and Local
// System, and with `administrators` the Administrators as well: for what the
// program makes for itself. Nothing is inherited into it.
class PrivateDescriptor {
public:
    explicit PrivateDescriptor(bool administrators);
    ~PrivateDescriptor();
    PrivateDescriptor(const PrivateDescriptor&) = delete;
    PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;
    NTSTATUS status() const { return status_; }
    void* descriptor() { return &descriptor_; }

private:
    TOKEN_USER* user_ = nullptr;
    ULONG system_[3] = {};
    ULONG administrators_[4] = {};
    alignas(ULONG) uint8_t acl_[256] = {};
    SECURITY_DESCRIPTOR descriptor_{};
    NTSTATUS status_ = STATUS_SUCCESS;
};

// Whether the object's owner is `user`, Local System, the Administrators or
// the system's installer service: an owner that no one else can give what
// they make.
bool OwnedBy(HANDLE object, PSID user);
// OwnedBy of a self-relative descriptor's owner (none: false).
bool OwnedByTrusted(void* descriptor, PSID user);
// The owner of a self-relative descriptor, inside it, or null.
PSID OwnerOfDescriptor(void* descriptor);

// The object's owner as a person reads it, as the program's refusals name
// an owner: the host's uid where the host's owner counts, else the SID
// ("S-1-5-21-..."); false when it cannot be read or does not fit `capacity`.
bool OwnerText(HANDLE object, char16_t* out, size_t capacity);

// What lets one change a file or folder, or what a folder holds.
constexpr ACCESS_MASK kWritingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                       DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                       GENERIC_ALL | MAXIMUM_ALLOWED;
// Whether the self-relative descriptor's access list lets anyone but `user`
// and the accounts OwnedBy trusts any of `rights` (a missing list lets
// everyone everything).
bool DaclLetsOthers(void* descriptor, PSID user, ACCESS_MASK rights);

// The SID as text ("S-1-5-18") into `out` (null and 0: measured only); the
// length the whole text needs, without its NUL.
size_t FormatSid(char16_t* out, size_t capacity, PSID sid);
// Room for the text of the longest SID (15 sub-authorities) and its NUL.
constexpr size_t kSidTextUnits = 192;

// Whether the host's POSIX owner, group and mode say who may use the object,
// read into `*lx`: where the file system keeps them, but not on a volume that
// keeps each file's descriptor itself (NTFS, whose files ntfs-3g shows as
// mode 0777 whatever their descriptor allows).
bool HostFormCounts(HANDLE object, FILE_STAT_LX_INFORMATION* lx);

// The "$LXACL" entry of `file` (FILE_READ_EA), whole, in `*acl` (heap) and
// `*bytes` where it has a POSIX ACL; left as they are where it has none or
// its file system keeps none.
NTSTATUS ReadHostAcl(HANDLE file, uint8_t** acl, ULONG* bytes);
// What `file` (READ_CONTROL, FILE_READ_ATTRIBUTES and FILE_READ_EA, and
// ACCESS_SYSTEM_SECURITY with `systemSecurity`, which reads the SACL too)
// lets in; `saved` (null: none) is its own owner and DACL where a grant
// opened it up. No volume is asked: whether the host form counts is the
// caller's to say as the form is given. On failure, what was read is to be
// forgotten too.
NTSTATUS ReadAccessForm(HANDLE file, const PlatSavedAccess* saved, bool systemSecurity,
                        PlatAccessForm* form);
void ForgetAccessForm(PlatAccessForm* form);
// A FILE_FULL_EA_INFORMATION list, `last` the offset of its last entry.
struct EaList {
    const void* bytes;
    ULONG length;
    ULONG last;
};
// Gives a copy, the program's alone until then (its bytes flushed by the
// caller), what `from` lets in: where `hostCounts` (the POSIX form says who
// may use files on both disks) the owner's bits first where they give less
// than the copy has, then in one list the POSIX owner, group, ACL and mode,
// with `others` (null: none) after them; then the descriptor (the file's
// own, not a grant's, and the SACL where it was read). An owner or group
// the program may not give is left, with the bits that would let in more;
// a list that cannot be given fails.
NTSTATUS GiveAccess(HANDLE copy, const PlatAccessForm& from, bool hostCounts, const EaList* others);
// A script's copy (PlatCopyFile): the bytes of `source` (read access,
// synchronous) written into a heal's work copy beside the name `at` holds,
// given `*form` (taken over; empty: the program alone), and given the name
// as a heal's copy is (PlatReplaceByWorkCopy). A file at the name is held
// as the heal holds its file, and refused where it has another name
// (STATUS_TOO_MANY_LINKS), another account owns it (STATUS_INVALID_OWNER)
// or it is read-only (STATUS_ACCESS_DENIED), before anything is made.
NTSTATUS CopyOnto(const PlatPlace& at, HANDLE source, PlatAccessForm* form);

// What a trusted object is to the program: one of its own folders, a folder
// on the way to a file it trusts, or that file.
enum class Trust { kOwnFolder, kFolderOnPath, kFile };
// What keeps a folder or a file from being trusted, looked at through its
// handle (FILE_READ_ATTRIBUTES and READ_CONTROL): a link, or for a folder
// anything but a folder, in its place; an owner other than `user` and the
// accounts OwnedBy trusts (`*owner`, heap, null: not asked, then names it);
// or anyone else's right to write it. Where the host's POSIX mode says who
// may use it (not on a volume that keeps each file's descriptor itself),
// group or everyone write bits count too, and a folder on the way may be
// sticky and writable by all, as /tmp is; elsewhere a folder on the way may
// let others add entries of their own (which are then not trusted), never
// remove or rename one. kPlatFolderFailed, with `*status`, when it cannot be
// looked at.
PlatFolderFault TrustFault(HANDLE object, PSID user, Trust trust, char16_t** owner,
                           NTSTATUS* status);

// A 64-bit value no one outside can foretell: the clocks, a unique id and
// where this process was placed, mixed.
uint64_t FreshValue();

}  // namespace plat
