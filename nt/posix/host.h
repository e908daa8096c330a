// The host file system under the stand-in: descriptors, stat records, name
// resolution below a volume's folder, and the attribute store.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nt/file.h"
#include "nt/nt.h"
#include "nt/posix/kernel.h"
#include "nt/posix/unique_fd.h"

namespace standin {

enum class HostKind : uint8_t { File, Folder, Link, Special };

struct HostStat {
    HostKind kind = HostKind::Special;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t links = 0;
    uint64_t size = 0;
    uint64_t blocks = 0;      // 512-byte units
    int64_t access_time = 0;  // NT times
    int64_t write_time = 0;
    int64_t change_time = 0;
    int64_t birth_time = 0;  // 0 when the file system does not keep it
    uint64_t mount = 0;      // the id of the mount it is on; 0 where the host does not say
};

// NT time from host seconds and nanoseconds.
int64_t NtTimeFromHost(int64_t seconds, uint32_t nanoseconds);

// `name` empty stats the descriptor itself (which may be an O_PATH one).
// `sync`: 0 asks as stat(2) does; AT_STATX_DONT_SYNC takes what the host
// holds of the object without asking its file system anew (a FUSE daemon
// is not reached).
int StatAt(int dir_fd, const char* name, bool follow, HostStat* out, int sync = 0);
inline int StatFd(int fd, HostStat* out) {
    return StatAt(fd, "", false, out);
}

// What HoldEntry answers for the root of a mount of another account, which
// the machine does not enter (mounts.h); no errno means it.
constexpr int kErrorForeignMount = 4096;
// The state of the object an O_PATH descriptor holds, read only as far as
// the host holds it without asking its file system, and given only once
// the mount it is on is known from the mount table to be one the machine
// enters: no daemon of another account is reached. 0, kErrorForeignMount
// or an errno.
int HeldState(const Kernel& k, int held, HostStat* st);
// What a name answers where the entries that match it ignoring case (none
// exactly) are not all one account's: which is meant cannot be told.
constexpr int kErrorCaseClash = 4097;
// Holds the entry `name` of the folder `dir` (O_PATH and O_NOFOLLOW, with
// `flags`: O_DIRECTORY) and reads its state `st` from the hold
// (HeldState): a mount made at the name meanwhile is what is held and
// checked. 0, kErrorForeignMount or an errno.
int HoldEntry(const Kernel& k, int dir, const char* name, int flags, UniqueFd* held, HostStat* st);
// The state of the entry `name` of the folder `dir`, not following a link,
// as HoldEntry gives it but without holding it, for a listing that only
// looks: whatever stands at the name when it is looked at is checked.
int LookAtEntry(const Kernel& k, int dir, const char* name, HostStat* st);
// The absolute path `named` with its "." and ".." taken away by the text
// alone: no link on the way is followed, so they mean what the text says.
// False when its last name is "." or "..", which would leave the folder
// named for another.
bool WalkedHostPath(std::string_view named, std::string* path);
// Opens the absolute host folder `path` (O_PATH) from "/" one name at a
// time as HoldEntry holds each, following no link ("." and ".." taken by
// the text, a last "." or ".." refused with EINVAL). A path at or below
// the point of another account's mount is refused (kErrorForeignMount)
// from the mount table before anything of it is opened, and one mounted
// on the way meanwhile as it is held. Invalid with errno on failure,
// `reached` then naming where it failed.
UniqueFd OpenHostFolder(const Kernel& k, std::string_view path, std::string* reached);

// The stable 64-bit id of a host file (FileInternalInformation): its inode
// with its file system's identity folded into the top 16 bits. `fd`, a
// descriptor of the file or of another of its disk where the caller holds
// one, lets the disk be asked of itself (VolumeIdentityOf).
uint64_t FileIdOf(Kernel& k, uint64_t dev, uint64_t ino, int fd = -1);

// Translation of a host errno; `intermediate` picks the path statuses.
NTSTATUS StatusFromErrno(int error, bool intermediate = false);
// Translation of the errno of a write or create refused on the file system
// of `fd`: a refusal where less than `needed` bytes are free is a full disk,
// as a driver that says so no other way (FAT through FUSE) means it.
NTSTATUS WriteStatusFromErrno(int fd, int error, uint64_t needed);

bool IsHidden(const Kernel& k, const HostStat& st);

// A volume: a host folder reachable through an NT device name. The folder is
// opened once, when the machine is set up, and every name of the volume is
// resolved from that descriptor: whatever is renamed or put at its path
// later changes nothing.
struct Volume : Object {
    Volume();
    std::string host_root;  // absolute, as named
    std::string real_root;  // as the host resolved it when the machine was set up, or empty
    UniqueFd folder;        // O_PATH; invalid when the folder could not be opened
    char16_t letter = 0;    // its drive letter
    bool visible = false;   // the folder is none of the hidden ones (seen at set-up)
};
extern const ObjectType kVolumeType;
// C:, the drive inside the machine folder.
inline bool IsMachineDrive(const Volume& volume) {
    return volume.letter == u'C';
}

// The result of resolving a volume-relative NT path on the host.
struct HostEntry {
    UniqueFd parent;  // O_PATH folder holding the entry
    // The same folder as a handle already holds it, kept by the object
    // opened in place of `parent`; the folder itself where `parent` is none.
    SharedFd held_parent;
    std::string name;  // the entry's host name in `parent`; "." for a folder reached itself
    // The entry itself (O_PATH) where the walk or a handle holds it, `st`
    // taken from it: used rather than the name.
    UniqueFd self;
    bool exists = false;
    bool is_link = false;  // a symbolic link opened as itself
    bool trailing_separator = false;
    HostStat st;
    std::u16string nt_path;  // volume-relative, with the names found on disk

    int ParentFd() const { return parent.valid() ? parent.get() : held_parent.get(); }
};

// Walks `remainder` ("" or "\a\b") below the volume's folder: names match
// exactly first, otherwise the first name (in byte order) that matches
// ignoring case, where all that match are one account's (else
// STATUS_CASE_DIFFERING_NAMES_IN_DIR). Every step opens one name relative
// to the folder reached so far, without following links. Host symbolic links on the way are
// followed by hand inside the volume's folder only (the final one only when `open_link` is false):
// a link whose text leads out of it answers STATUS_REPARSE_POINT_NOT_RESOLVED, and the hidden
// folders stay hidden.
NTSTATUS ResolveHostEntry(Kernel& k, const Volume& volume, std::u16string_view remainder,
                          bool open_link, HostEntry* out);
// Walks the relative name `name` ("a\\b") below the folder descriptor a
// handle holds, as ResolveHostEntry walks a path but following no host
// symbolic link: one on the way answers STATUS_REPARSE_POINT_NOT_RESOLVED,
// as does one named last unless `open_link` finds it as itself. So what is
// reached is below the folder the handle was opened on, wherever that folder
// has gone and whatever stands at its old path. `nt_path` is relative to it.
// A name in the folder itself is walked from `folder`, which `held_parent`
// then keeps in place of `parent`.
NTSTATUS ResolveBelowFolder(Kernel& k, const SharedFd& folder, std::u16string_view name,
                            bool open_link, HostEntry* out);

// Where the stored data of a host object can be reached.
struct MetaTarget {
    int fd = -1;                 // open descriptor of the object, or -1
    bool fd_is_path = false;     // an O_PATH descriptor
    int dir_fd = -1;             // else, or for an O_PATH one where /proc is missing,
    const char* name = nullptr;  // the folder and the name
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t birth_time = 0;
    bool on_drive_c = false;  // inside the machine folder, where data may go with the object
    bool unnamed = false;     // no name on the host: it lives only while it is held
};

// An extended attribute of the host object by its full name: false with
// errno when it has none or it cannot be read (or written).
bool ReadHostAttribute(const Kernel& k, const MetaTarget& target, const char* key,
                       std::string* value);
bool WriteHostAttribute(const Kernel& k, const MetaTarget& target, const char* key,
                        std::string_view value);

// The magic link of /proc/self/fd that stands for the object an O_PATH
// descriptor holds, for the host calls that take no such descriptor (chmod,
// utimes): followed, it reaches that object itself (a link as itself),
// whatever now stands at the object's name. Where /proc is missing, calls
// on it fail.
inline std::string HeldObjectPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}
// Opens the object that the O_PATH descriptor `held` holds with `flags`,
// through the descriptor rather than a name: a folder as its own ".", a
// file through /proc/self/fd. Where /proc is missing a file is opened as
// `name` in `parent`, and the caller checks that it is the object held.
// A descriptor or -1 with errno.
int ReopenHeld(const Kernel& k, int held, bool folder, int parent, const char* name, int flags);
// The reparse tag of a host symbolic link: ntfs-3g shows every reparse
// point as one, junctions and those it cannot read (compressed by Windows,
// deduplicated) too, and keeps its tag in the first 4 bytes of the extended
// attribute "system.ntfs_reparse_data"; elsewhere a symbolic link's tag.
ULONG LinkReparseTag(const Kernel& k, const MetaTarget& link);
// Whether the file system of the folder `fd` holds is one of the kernel's
// own that has no "system.ntfs_*" values at all (ext4, tmpfs); a FUSE
// driver may answer for each file as it likes, and is asked for each.
bool KeepsNoNtfsValues(const Kernel& k, int fd);
// What is known of the disk of device `dev` while it is mounted, where a
// drive's folder lies on it; null for any other disk, whose number may be
// another disk's by the next call.
DiskFacts* DriveDiskFacts(Kernel& k, uint64_t dev);
// Whether a reparse point of this tag leads to another name, which is
// followed; any other's data is its driver's, which no host file system here
// reads.
inline bool LeadsToAName(ULONG tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Why a place the machine trusts (its folder, a folder on the way to it, the
// files it reads there) cannot be trusted, said for a message; empty when it
// can: a folder (`folder`) or a regular file, not a link, owned by the
// running account or root, and writable by no one else (a POSIX ACL's mask
// is the group's bits). `above`: a folder on the way, which others may write
// when it is sticky, as /tmp is, since they cannot then take its names.
std::string WhyUntrusted(const HostStat& st, bool folder, bool above);
// A folder of the machine folder for the stand-in's own files (registry,
// metadata), created when asked, opened without following a link: the
// machine's files are opened relative to it with O_NOFOLLOW, so that a link
// planted there never leads them out. Invalid with errno on failure (ELOOP
// when a link stands there).
UniqueFd OpenMachineFolder(const Kernel& k, const char* name, bool create);
// Whether a refused change of owner, group or mode was refused because the
// file system keeps no such bits: a driver without the call (ENOSYS), or FAT
// and exFAT, which hold one read-only bit (EPERM). Every file there has what
// the mount gives it.
bool KeepsNoOwnerOrMode(int fd, int error);
// Why a host file could not be used, for messages: a link is named as one.
std::string HostErrorText(int error);
// Writes all of `data`; false with errno (ENOSPC for a write that takes
// nothing) otherwise.
bool WriteWhole(int fd, std::string_view data);

// Named data kept with a host object: on C: an extended attribute
// "user.scourex.<name>", or where the file system has none, and on every other
// drive, beside it, so that a user's file never carries the stand-in's data.
// Beside is a file of $SCOUREX_ROOT/metadata keyed by the disk and the inode,
// where the disk gives a file one inode number for as long as it lives; for
// a file without a name, and every file of a disk that numbers its files
// anew, it is the machine's memory, which holds the file meanwhile so that
// its number goes to no other file. False when nothing is stored.
bool ReadStoredData(const Kernel& k, const MetaTarget& target, const char* name,
                    std::string* value);
NTSTATUS WriteStoredData(Kernel& k, const MetaTarget& target, const char* name,
                         std::string_view value);
// Forgets one kind of stored data of a host object: a value that restates
// the default is not kept.
NTSTATUS ClearStoredData(Kernel& k, const MetaTarget& target, const char* name);
// Writes through to the disk what is stored of a host object beside it in
// `metadata/`: each entry is written through as it is made (and one removed
// as it goes), and the folder here carries their names. The fault hook sees
// it as a flush of "\metadata". STATUS_SUCCESS where nothing of it is kept
// there.
NTSTATUS FlushStoredData(const Kernel& k, const MetaTarget& target);
// Forgets the stored data beside a host object (deleted or new).
void ForgetStoredData(Kernel& k, uint64_t dev, uint64_t ino);
// The last name `name` of the file `st` in the held folder `folder` is about
// to go: where the file's data lies in `metadata/`, the name is recorded
// there first, so that when the process ends between the name going and
// the data going, the machine's next set-up finds the name without the
// file and removes the data, or the file still at its name and keeps it.
// Whether a record was made.
bool RecordLastName(Kernel& k, int folder, const std::string& name, const HostStat& st);
// After the name went (`gone`) the file's data goes, its record last; else
// the record alone goes.
void EndLastName(Kernel& k, const HostStat& st, bool recorded, bool gone);
// Tidies the metadata store when the machine is set up: removes what writes
// that a kill cut short left there (the names of processes that no longer
// run), the data of files whose recorded last name went, and entries of
// disks that number their files anew, which earlier releases kept there.
void RemoveStaleMetadata(Kernel& k);

// The kept bits of an object that stores none.
ULONG DefaultStoredAttributes(const HostStat& st);
// Attribute bits the store keeps.
constexpr ULONG kStoredAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY |
                                    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace standin
