#include "nt/posix/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "nt/posix/disk_identity.h"
#include "nt/posix/mounts.h"
#include "nt/posix/names.h"

namespace standin {
namespace {

// Symbolic links followed while resolving one name, as on Linux.
constexpr int kMaxLinkHops = 40;

constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

int64_t NtTime(const struct statx_timestamp& stamp) {
    return NtTimeFromHost(stamp.tv_sec, stamp.tv_nsec);
}

// Opens a folder met on the way, refusing the hidden ones.
NTSTATUS EnterFolder(const Kernel& k, int dir, const char* name, UniqueFd* out) {
    UniqueFd fd;
    HostStat st;
    if (const int error = HoldEntry(k, dir, name, O_DIRECTORY, &fd, &st); error != 0) {
        return StatusFromErrno(error, true);
    }
    if (IsHidden(k, st)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    *out = std::move(fd);
    return STATUS_SUCCESS;
}

// Opens the folder named exactly `host` in `dir`, refusing hidden ones;
// false when there is no such folder (or it cannot be opened), so that the
// caller looks for the name as it may be.
bool EnterExactFolder(const Kernel& k, int dir, const std::string& host, UniqueFd* out,
                      HostStat* st) {
    UniqueFd fd;
    if (HoldEntry(k, dir, host.c_str(), O_DIRECTORY, &fd, st) != 0 ||
        st->kind != HostKind::Folder || IsHidden(k, *st)) {
        return false;
    }
    *out = std::move(fd);
    return true;
}

// Finds `host` in `dir`: the exact name, else the name that matches `nt`
// ignoring case, the first in byte order where more than one does. Only
// then are the matches asked for their owners, and matches of different
// owners are kErrorCaseClash: no account's entry stands in for another's
// by case. 0, ENOENT, kErrorCaseClash or another errno.
int FindEntry(const Kernel& k, int dir, const std::string& host, std::u16string_view nt,
              std::string* found, HostStat* st) {
    UniqueFd held;
    int error = HoldEntry(k, dir, host.c_str(), 0, &held, st);
    if (error != ENOENT) {
        if (error == 0) {
            *found = host;
        }
        return error;
    }
    const int list_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) {
        return ENOENT;
    }
    DIR* listing = fdopendir(list_fd);
    if (listing == nullptr) {
        close(list_fd);
        return ENOENT;
    }
    std::vector<std::string> matches;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != ".." && NamesEqualIgnoringCase(HostNameToNt(name), nt)) {
            matches.emplace_back(name);
        }
    }
    closedir(listing);
    std::sort(matches.begin(), matches.end());
    bool any = false;
    for (const std::string& name : matches) {
        HostStat seen;
        error = HoldEntry(k, dir, name.c_str(), 0, &held, &seen);
        if (error == ENOENT) {
            continue;  // gone since the listing
        }
        if (error != 0) {
            return error;
        }
        if (any && seen.uid != st->uid) {
            return kErrorCaseClash;
        }
        if (!any) {
            *found = name;
            *st = seen;
            any = true;
        }
        if (matches.size() == 1) {
            break;
        }
    }
    return any ? 0 : ENOENT;
}

// Where a name was found: the folder holding it and, for the confinement
// of links, the host names leading from the drive's folder to that folder.
struct Location {
    UniqueFd parent;
    std::string name;
    bool exists = false;
    HostStat st;
    std::vector<std::string> trail;
};

// The drive a name is resolved in, and so the folder its links stay inside.
struct Beneath {
    const Volume& volume;
    int root;  // the drive's folder
};

// The parts of a host path, without empty and "." ones.
void SplitHostPath(std::string_view text, std::vector<std::string>* parts) {
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('/', at), text.size());
        const std::string_view part = text.substr(at, end - at);
        if (!part.empty() && part != ".") {
            parts->emplace_back(part);
        }
        at = end + 1;
    }
}

// Whether `parts` of an absolute path begin with the drive's folder (as it
// is named, or as the host resolves it); the rest is left in `parts`.
bool StripDriveFolder(const Volume& volume, std::vector<std::string>* parts) {
    for (const std::string* folder : {&volume.host_root, &volume.real_root}) {
        if (folder->empty()) {
            continue;
        }
        std::vector<std::string> head;
        SplitHostPath(*folder, &head);
        if (head.size() <= parts->size() && std::equal(head.begin(), head.end(), parts->begin())) {
            parts->erase(parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(head.size()));
            return true;
        }
    }
    return false;
}

// The drive's host "/" cannot be left by "..": ".." of "/" is "/".
bool IsHostRoot(const Volume& volume) {
    return volume.host_root == "/" || volume.real_root == "/";
}

// Puts the parts of a link's text in front of what is left to walk. An
// absolute text starts again at the drive's folder, and only when it names
// that folder or something below it; false when it leaves the drive.
bool ExpandLinkText(const Volume& volume, std::string_view text, std::vector<std::string>* trail,
                    std::deque<std::string>* pending, bool* absolute) {
    std::vector<std::string> parts;
    SplitHostPath(text, &parts);
    *absolute = !text.empty() && text.front() == '/';
    if (*absolute) {
        if (!StripDriveFolder(volume, &parts)) {
            return false;
        }
        trail->clear();
    }
    pending->insert(pending->begin(), parts.begin(), parts.end());
    return !text.empty();
}

// Opens the folder that `trail` leads to from the drive's folder again,
// one name at a time without following links.
NTSTATUS OpenTrail(const Kernel& k, const Beneath& beneath, const std::vector<std::string>& trail,
                   UniqueFd* out) {
    UniqueFd cur(fcntl(beneath.root, F_DUPFD_CLOEXEC, 0));
    if (!cur.valid()) {
        return StatusFromErrno(errno, true);
    }
    for (const std::string& name : trail) {
        UniqueFd next;
        if (const NTSTATUS status = EnterFolder(k, cur.get(), name.c_str(), &next);
            !NT_SUCCESS(status)) {
            return status;
        }
        cur = std::move(next);
    }
    *out = std::move(cur);
    return STATUS_SUCCESS;
}

// A reparse point whose data is its driver's is no name to follow: opened
// through, it answers as Windows does where no driver handles its tag.
NTSTATUS ReadLinkText(const Kernel& k, int dir, const std::string& name, std::string* text) {
    MetaTarget link;
    link.dir_fd = dir;
    link.name = name.c_str();
    if (!LeadsToAName(LinkReparseTag(k, link))) {
        return STATUS_IO_REPARSE_TAG_NOT_HANDLED;
    }
    text->assign(PATH_MAX, '\0');
    const ssize_t length = readlinkat(dir, name.c_str(), text->data(), text->size());
    if (length < 0) {
        return StatusFromErrno(errno);
    }
    if (static_cast<size_t>(length) >= text->size()) {
        return STATUS_REPARSE_POINT_NOT_RESOLVED;
    }
    text->resize(static_cast<size_t>(length));
    return STATUS_SUCCESS;
}

// Resolves the host symbolic link `name` of the folder `dir` (reached by
// `trail`) inside the drive. A relative text goes on from the link's folder;
// ".." goes back along the trail, never above the drive's folder, and the
// folder it names is opened again from the drive's folder, so no host ".."
// is ever opened. Links met on the way are resolved by the same rule.
NTSTATUS ResolveLinkAt(const Kernel& k, const Beneath& beneath, int dir,
                       std::vector<std::string> trail, const std::string& name, int* hops,
                       Location* out) {
    std::string text;
    NTSTATUS status = ReadLinkText(k, dir, name, &text);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::deque<std::string> pending;
    bool absolute = false;
    if (!ExpandLinkText(beneath.volume, text, &trail, &pending, &absolute)) {
        return STATUS_REPARSE_POINT_NOT_RESOLVED;
    }
    UniqueFd cur(absolute ? -1 : fcntl(dir, F_DUPFD_CLOEXEC, 0));
    while (true) {
        if (!cur.valid() && !NT_SUCCESS(status = OpenTrail(k, beneath, trail, &cur))) {
            return status;
        }
        if (pending.empty()) {
            // The text names a folder itself.
            out->name = ".";
            out->exists = true;
            out->trail = std::move(trail);
            const int error = StatFd(cur.get(), &out->st);
            out->parent = std::move(cur);
            return StatusFromErrno(error);
        }
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (trail.empty()) {
                if (!IsHostRoot(beneath.volume)) {
                    return STATUS_REPARSE_POINT_NOT_RESOLVED;  // above the drive's folder
                }
                continue;
            }
            trail.pop_back();
            cur.reset();
            continue;
        }
        const bool last = pending.empty();
        HostStat st;
        UniqueFd held;
        const int error = HoldEntry(k, cur.get(), part.c_str(), 0, &held, &st);
        if (error == ENOENT && last) {
            out->parent = std::move(cur);
            out->name = part;
            out->exists = false;
            out->trail = std::move(trail);
            return STATUS_SUCCESS;
        }
        if (error != 0) {
            return StatusFromErrno(error, !last);
        }
        if (st.kind == HostKind::Link) {
            if (++*hops > kMaxLinkHops) {
                return STATUS_REPARSE_POINT_NOT_RESOLVED;
            }
            if (!NT_SUCCESS(status = ReadLinkText(k, cur.get(), part, &text))) {
                return status;
            }
            if (!ExpandLinkText(beneath.volume, text, &trail, &pending, &absolute)) {
                return STATUS_REPARSE_POINT_NOT_RESOLVED;
            }
            if (absolute) {
                cur.reset();
            }
            continue;
        }
        if (last) {
            out->parent = std::move(cur);
            out->name = part;
            out->exists = true;
            out->st = st;
            out->trail = std::move(trail);
            return STATUS_SUCCESS;
        }
        if (st.kind != HostKind::Folder) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        UniqueFd next;
        if (!NT_SUCCESS(status = EnterFolder(k, cur.get(), part.c_str(), &next))) {
            return status;
        }
        cur = std::move(next);
        trail.push_back(part);
    }
}

std::string ProcFdPath(int fd, const char* name) {
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (name != nullptr) {
        path += '/';
        path += name;
    }
    return path;
}

// The file of `metadata/` that keeps one kind of data of one host object:
// by its disk's own identity and its inode where the disk has one, so that
// an entry goes with its disk however it is mounted, and never reaches a
// file of another disk that comes up under the same device number; else,
// as entries of every file were kept before, by device number and inode.
std::string MetaFileName(const Kernel& k, uint64_t dev, uint64_t ino, const char* name,
                         int fd = -1) {
    const VolumeIdentity& volume = VolumeIdentityOf(k, dev, fd);
    char key[96];
    if (volume.family.empty()) {
        std::snprintf(key, sizeof(key), "%llx-%llx.", static_cast<unsigned long long>(dev),
                      static_cast<unsigned long long>(ino));
    } else {
        std::snprintf(key, sizeof(key), "%s-%llx-%llx.", volume.family.c_str(),
                      static_cast<unsigned long long>(volume.id),
                      static_cast<unsigned long long>(ino));
    }
    return key + std::string(name);
}

// The name an entry of a file of a block device had when entries were kept
// by device number: such a number lasts, so that entry is still the file's.
// False where there is no other name.
bool OldMetaFileName(const Kernel& k, uint64_t dev, uint64_t ino, const char* name,
                     std::string* old) {
    if (major(dev) == 0 || VolumeIdentityOf(k, dev).family.empty()) {
        return false;
    }
    char key[64];
    std::snprintf(key, sizeof(key), "%llx-%llx.", static_cast<unsigned long long>(dev),
                  static_cast<unsigned long long>(ino));
    *old = key + std::string(name);
    return true;
}

// What a write of an entry is named while it takes the entry's place.
constexpr std::string_view kNewEntry = ".new";

constexpr char kMetadataFolder[] = "metadata";

// Every name of data kept per object, so that forgetting an object forgets all.
const char* const kStoredNames[] = {"attributes", "security"};

bool IsUnsupported(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// -1 and errno on failure, like the xattr calls. `capacity` 0 asks for the size.
ssize_t GetAttributeOnce(const Kernel& k, const MetaTarget& target, const std::string& key,
                         std::string* value, size_t capacity) {
    value->assign(capacity, '\0');
    char* buffer = capacity == 0 ? nullptr : value->data();
    ssize_t length = -1;
    if (target.fd >= 0 && !target.fd_is_path) {
        length = fgetxattr(target.fd, key.c_str(), buffer, capacity);
    } else if (k.proc_fd_paths) {
        length = target.fd >= 0 ? getxattr(ProcFdPath(target.fd, nullptr).c_str(), key.c_str(),
                                           buffer, capacity)
                                : lgetxattr(ProcFdPath(target.dir_fd, target.name).c_str(),
                                            key.c_str(), buffer, capacity);
    } else if (target.dir_fd >= 0) {
        // Without /proc a name is all there is to read through: only while
        // it stands for the object meant.
        UniqueFd fd(openat(target.dir_fd, target.name,
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        HostStat st;
        if (!fd.valid()) {
            return -1;
        }
        if (StatFd(fd.get(), &st) != 0 || st.dev != target.dev || st.ino != target.ino) {
            errno = ENODATA;
            return -1;
        }
        length = fgetxattr(fd.get(), key.c_str(), buffer, capacity);
    } else {
        errno = ENODATA;
    }
    if (length >= 0 && capacity != 0) {
        value->resize(static_cast<size_t>(length));
    }
    return length;
}

// Values larger than a first guess (security descriptors can be) are read
// again at their size. ntfs-3g answers a buffer too short for its
// descriptor with EIO rather than ERANGE: its size tells which it was.
ssize_t GetAttribute(const Kernel& k, const MetaTarget& target, const std::string& key,
                     std::string* value) {
    constexpr size_t kGuess = 4096;
    ssize_t length = GetAttributeOnce(k, target, key, value, kGuess);
    for (int attempt = 0; length < 0 && (errno == ERANGE || errno == EIO) && attempt < 3;
         ++attempt) {
        const int error = errno;
        const ssize_t size = GetAttributeOnce(k, target, key, value, 0);
        if (size < 0) {
            return size;
        }
        if (error == EIO && attempt == 0 && static_cast<size_t>(size) <= kGuess) {
            errno = EIO;  // a failure of the disk, not of the buffer
            return -1;
        }
        length = GetAttributeOnce(k, target, key, value, static_cast<size_t>(size) + 1);
    }
    return length;
}

int SetAttribute(const Kernel& k, const MetaTarget& target, const std::string& key,
                 std::string_view value) {
    if (target.fd >= 0 && !target.fd_is_path) {
        return fsetxattr(target.fd, key.c_str(), value.data(), value.size(), 0);
    }
    if (k.proc_fd_paths) {
        return target.fd >= 0 ? setxattr(ProcFdPath(target.fd, nullptr).c_str(), key.c_str(),
                                         value.data(), value.size(), 0)
                              : lsetxattr(ProcFdPath(target.dir_fd, target.name).c_str(),
                                          key.c_str(), value.data(), value.size(), 0);
    }
    errno = EACCES;
    return -1;
}

int RemoveAttribute(const Kernel& k, const MetaTarget& target, const std::string& key) {
    if (target.fd >= 0 && !target.fd_is_path) {
        return fremovexattr(target.fd, key.c_str());
    }
    if (k.proc_fd_paths) {
        return target.fd >= 0
                   ? removexattr(ProcFdPath(target.fd, nullptr).c_str(), key.c_str())
                   : lremovexattr(ProcFdPath(target.dir_fd, target.name).c_str(), key.c_str());
    }
    errno = EACCES;
    return -1;
}

}  // namespace

bool ReadHostAttribute(const Kernel& k, const MetaTarget& target, const char* key,
                       std::string* value) {
    if (std::string_view(key).starts_with("system.ntfs_") &&
        std::find(k.plain_devices.begin(), k.plain_devices.end(), target.dev) !=
            k.plain_devices.end()) {
        errno = EOPNOTSUPP;
        return false;
    }
    return GetAttribute(k, target, key, value) >= 0;
}

bool WriteHostAttribute(const Kernel& k, const MetaTarget& target, const char* key,
                        std::string_view value) {
    return SetAttribute(k, target, key, value) == 0;
}

ULONG LinkReparseTag(const Kernel& k, const MetaTarget& link) {
    std::string value;
    if (!ReadHostAttribute(k, link, "system.ntfs_reparse_data", &value) || value.size() < 4) {
        return IO_REPARSE_TAG_SYMLINK;
    }
    ULONG tag = 0;
    for (size_t i = 4; i > 0; --i) {
        tag = (tag << 8) | static_cast<uint8_t>(value[i - 1]);
    }
    return tag;
}

bool KeepsNoNtfsValues(const Kernel& k, int fd) {
    struct statfs fs {};
    if (!k.proc_fd_paths || fstatfs(fd, &fs) != 0 || fs.f_type == FUSE_SUPER_MAGIC) {
        return false;
    }
    return getxattr(ProcFdPath(fd, nullptr).c_str(), "system.ntfs_attrib_be", nullptr, 0) < 0 &&
           IsUnsupported(errno);
}

DiskFacts* DriveDiskFacts(Kernel& k, uint64_t dev) {
    const auto found = k.drive_disks.find(dev);
    return found != k.drive_disks.end() ? &found->second : nullptr;
}

int64_t NtTimeFromHost(int64_t seconds, uint32_t nanoseconds) {
    return (seconds + kSecondsFrom1601To1970) * 10000000LL + nanoseconds / 100;
}

int StatAt(int dir_fd, const char* name, bool follow, HostStat* out, int sync) {
    struct statx sx {};
    int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | sync;
    if (name[0] == '\0') {
        flags |= AT_EMPTY_PATH;
    }
    if (statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx) != 0) {
        return errno;
    }
    const uint32_t type = sx.stx_mode & S_IFMT;
    out->kind = type == S_IFREG   ? HostKind::File
                : type == S_IFDIR ? HostKind::Folder
                : type == S_IFLNK ? HostKind::Link
                                  : HostKind::Special;
    out->mode = sx.stx_mode;
    out->uid = sx.stx_uid;
    out->gid = sx.stx_gid;
    out->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out->ino = sx.stx_ino;
    out->links = sx.stx_nlink;
    out->size = sx.stx_size;
    out->blocks = sx.stx_blocks;
    out->access_time = NtTime(sx.stx_atime);
    out->write_time = NtTime(sx.stx_mtime);
    out->change_time = NtTime(sx.stx_ctime);
    out->birth_time = (sx.stx_mask & STATX_BTIME) != 0 ? NtTime(sx.stx_btime) : 0;
    out->mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
    return 0;
}

namespace {

uint64_t Fold16(uint64_t value) {
    return (value ^ (value >> 16)) & 0xFFFF;
}

}  // namespace

uint64_t FileIdOf(Kernel& k, uint64_t dev, uint64_t ino, int fd) {
    // The file system's identity folded into the top 16 bits keeps ids of
    // different disks apart, and a disk's the same however it is mounted.
    return (ino & 0x0000FFFFFFFFFFFFULL) ^ (Fold16(VolumeIdentityOf(k, dev, fd).serial) << 48);
}

namespace {

// The state of `name` in `dir` ("": `dir` itself), looked at as far as the
// host holds it and checked against the mount table: 0, kErrorForeignMount
// or an errno; -1 where the look cannot say which mount it is on, or it
// must be asked again through a hold: a FUSE disk of the machine's own is,
// as the attributes the kernel kept of it may be of a driver gone since,
// unless `kept` takes them as they are.
int LookWithoutAsking(const Kernel& k, int dir, const char* name, HostStat* st,
                      bool kept = false) {
    if (!k.mounts.ids_in_stat) {
        return -1;
    }
    const int error = StatAt(dir, name, false, st, AT_STATX_DONT_SYNC);
    if (error != 0) {
        return error == ENOENT ? error : -1;
    }
    switch (KindOfMount(k, st->mount)) {
        case MountKind::Foreign:
            return kErrorForeignMount;
        case MountKind::Fuse:
            // Asked again through what was looked at: a hold, not a name.
            if (name[0] == '\0') {
                return kept ? 0 : StatAt(dir, name, false, st);
            }
            return -1;
        case MountKind::Kernel:
            break;
    }
    return 0;
}

}  // namespace

namespace {

int HeldStateOrKept(const Kernel& k, int held, HostStat* st, bool kept) {
    if (const int error = LookWithoutAsking(k, held, "", st, kept); error >= 0) {
        return error;
    }
    // Where the host's stat does not say, or the look was refused (as a
    // FUSE mount that lets no other account in refuses it), the mount is
    // read from the hold.
    uint64_t id = 0;
    if (!MountIdOfHeld(held, &id) || KindOfMount(k, id) == MountKind::Foreign) {
        return kErrorForeignMount;
    }
    return StatFd(held, st);
}

int HoldEntryOrKept(const Kernel& k, int dir, const char* name, int flags, UniqueFd* held,
                    HostStat* st, bool kept) {
    UniqueFd fd(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
    if (!fd.valid()) {
        return errno;
    }
    if (const int error = HeldStateOrKept(k, fd.get(), st, kept); error != 0) {
        return error;
    }
    *held = std::move(fd);
    return 0;
}

}  // namespace

int HeldState(const Kernel& k, int held, HostStat* st) {
    return HeldStateOrKept(k, held, st, false);
}

int HoldEntry(const Kernel& k, int dir, const char* name, int flags, UniqueFd* held, HostStat* st) {
    return HoldEntryOrKept(k, dir, name, flags, held, st, false);
}

int LookAtEntry(const Kernel& k, int dir, const char* name, HostStat* st) {
    if (const int error = LookWithoutAsking(k, dir, name, st); error >= 0) {
        return error;
    }
    UniqueFd held;
    return HoldEntry(k, dir, name, 0, &held, st);
}

bool WalkedHostPath(std::string_view named, std::string* path) {
    const std::string_view last = named.substr(named.rfind('/') + 1);
    if (last == "." || last == "..") {
        path->clear();
        return false;
    }
    *path = HostPathByText(named);
    return true;
}

UniqueFd OpenHostFolder(const Kernel& k, std::string_view named, std::string* reached) {
    std::string path;
    *reached = named;
    if (named.empty() || named[0] != '/' || !WalkedHostPath(named, &path)) {
        errno = EINVAL;
        return UniqueFd();
    }
    if (UnderForeignMount(k, path)) {
        *reached = path;
        errno = kErrorForeignMount;
        return UniqueFd();
    }
    UniqueFd folder(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    *reached = "/";
    size_t at = 1;
    while (folder.valid() && at <= path.size()) {
        const size_t end = std::min(path.find('/', at), path.size());
        const std::string name = path.substr(at, end - at);
        *reached = path.substr(0, end);
        UniqueFd next;
        HostStat st;
        if (const int error = HoldEntry(k, folder.get(), name.c_str(), 0, &next, &st); error != 0) {
            errno = error;
            return UniqueFd();
        }
        if (st.kind != HostKind::Folder) {
            errno = st.kind == HostKind::Link ? ELOOP : ENOTDIR;
            return UniqueFd();
        }
        folder = std::move(next);
        at = end + 1;
    }
    return folder;
}

NTSTATUS StatusFromErrno(int error, bool intermediate) {
    switch (error) {
        case 0:
            return STATUS_SUCCESS;
        case ENOENT:
        case ENOTDIR:
            return intermediate ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
        case EACCES:
        case EPERM:
            return STATUS_ACCESS_DENIED;
        case EEXIST:
            return STATUS_OBJECT_NAME_COLLISION;
        case EISDIR:
            return STATUS_FILE_IS_A_DIRECTORY;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return STATUS_DISK_FULL;
        case EROFS:
            return STATUS_MEDIA_WRITE_PROTECTED;
        case ENAMETOOLONG:
            return STATUS_OBJECT_NAME_INVALID;
        case ELOOP:
            return STATUS_REPARSE_POINT_NOT_RESOLVED;
        // The program's own limit, or the host's, on files held open: not
        // its memory.
        case EMFILE:
        case ENFILE:
            return STATUS_TOO_MANY_OPENED_FILES;
        case ENOMEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        case ENOTEMPTY:
            return STATUS_DIRECTORY_NOT_EMPTY;
        case EXDEV:
            return STATUS_NOT_SAME_DEVICE;
        case EBUSY:
        case ETXTBSY:
            return STATUS_SHARING_VIOLATION;
        case EIO:
            return STATUS_IO_DEVICE_ERROR;
        // A disk gone: its FUSE driver ended (the first call after says the
        // connection was aborted), or its device removed.
        case ENOTCONN:
        case ECONNABORTED:
        case ENODEV:
        case ESHUTDOWN:
            return STATUS_DEVICE_NOT_CONNECTED;
        case EINVAL:
            return STATUS_INVALID_PARAMETER;
        case kErrorForeignMount:
            return STATUS_MOUNT_POINT_NOT_RESOLVED;
        case kErrorCaseClash:
            return STATUS_CASE_DIFFERING_NAMES_IN_DIR;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS WriteStatusFromErrno(int fd, int error, uint64_t needed) {
    struct statvfs fs {};
    if ((error == EPERM || error == EACCES) && fstatvfs(fd, &fs) == 0) {
        // A file system that counts no blocks (FAT through FUSE) may still
        // count its free clusters as its free entries; one that counts
        // neither has room unknown, and its refusal is one.
        const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : 512;
        const uint64_t free = fs.f_blocks != 0  ? uint64_t{fs.f_bavail} * unit
                              : fs.f_files != 0 ? uint64_t{fs.f_ffree} * unit
                                                : UINT64_MAX;
        if (free < needed) {
            return STATUS_DISK_FULL;
        }
    }
    return StatusFromErrno(error);
}

bool IsHidden(const Kernel& k, const HostStat& st) {
    for (const auto& [dev, ino] : k.hidden.folders) {
        if (st.dev == dev && st.ino == ino) {
            return true;
        }
    }
    for (const uint64_t dev : k.hidden.devices) {
        if (st.dev == dev) {
            return true;
        }
    }
    return false;
}

int ReopenHeld(const Kernel& k, int held, bool folder, int parent, const char* name, int flags) {
    if (folder) {
        return openat(held, ".", flags);
    }
    if (k.proc_fd_paths) {
        // The magic link is the object itself, never a name to follow.
        return open(HeldObjectPath(held).c_str(), flags & ~O_NOFOLLOW);
    }
    return openat(parent, name, flags);
}

bool KeepsNoOwnerOrMode(int fd, int error) {
    struct statfs fs {};
    return error == ENOSYS || (error == EPERM && fstatfs(fd, &fs) == 0 &&
                               (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == EXFAT_SUPER_MAGIC));
}

std::string WhyUntrusted(const HostStat& st, bool folder, bool above) {
    if (st.kind == HostKind::Link) {
        return HostErrorText(ELOOP);
    }
    if (folder && st.kind != HostKind::Folder) {
        return "it is not a folder";
    }
    if (!folder && st.kind != HostKind::File) {
        return "it is not a file";
    }
    if (st.uid != geteuid() && st.uid != 0) {
        return "another account (uid " + std::to_string(st.uid) + ") owns it";
    }
    if ((st.mode & (S_IWGRP | S_IWOTH)) != 0 && !(above && (st.mode & S_ISVTX) != 0)) {
        return "others may write it";
    }
    return {};
}

UniqueFd OpenMachineFolder(const Kernel& k, const char* name, bool create) {
    if (k.root_fd < 0) {
        errno = ENOENT;
        return UniqueFd();
    }
    if (create && mkdirat(k.root_fd, name, 0700) != 0 && errno != EEXIST) {
        return UniqueFd();
    }
    UniqueFd folder(openat(k.root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() && errno == ENOTDIR) {
        HostStat st;
        errno =
            StatAt(k.root_fd, name, false, &st) == 0 && st.kind == HostKind::Link ? ELOOP : ENOTDIR;
    }
    return folder;
}

bool WriteWhole(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t put = write(fd, data.data(), data.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            errno = put < 0 ? errno : ENOSPC;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

std::string HostErrorText(int error) {
    if (error == kErrorForeignMount) {
        return "another account mounted it, which is not entered";
    }
    return error == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(error);
}

namespace {

// Walks `rest` ("a\\b", no leading separator) from the folder `dir`. With
// `beneath`, host links on the way are followed by hand inside that drive;
// without (a walk below a folder a handle holds) none is: a link on the way
// answers as a link that leads out of a drive does, and a link named last
// is found as itself only with `open_link`. `dir_seen`: `dir` is known to be
// none of the hidden folders.
// `from` is the folder walked from: a descriptor the walk owns, or else
// `borrowed`, one the caller holds for as long as `out` lives.
NTSTATUS WalkName(Kernel& k, UniqueFd from, int borrowed, bool dir_seen, const Beneath* beneath,
                  std::u16string_view rest, bool open_link, HostEntry* out) {
    UniqueFd dir = std::move(from);
    int at_fd = dir.valid() ? dir.get() : borrowed;
    if (at_fd < 0) {
        return StatusFromErrno(errno, true);
    }
    HostStat st;
    // A folder already seen not to be hidden is not asked again to walk
    // below it: a disk gone from under it says so at the first name opened.
    const bool seen = dir_seen && !rest.empty();
    if (const int error = seen ? 0 : StatFd(at_fd, &st); error != 0) {
        return StatusFromErrno(error, true);
    }
    if (!seen && IsHidden(k, st)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (rest.empty()) {
        out->parent = std::move(dir);
        out->name = ".";
        out->exists = true;
        out->st = st;
        return STATUS_SUCCESS;
    }
    out->trailing_separator = rest.back() == '\\';
    if (out->trailing_separator) {
        rest.remove_suffix(1);
    }
    std::vector<std::u16string_view> parts;
    std::vector<std::string> hosts;
    size_t at = 0;
    while (true) {
        const size_t end = std::min(rest.find('\\', at), rest.size());
        const std::u16string_view part = rest.substr(at, end - at);
        std::string host;
        if (part.empty() || part == u"." || part == u".." || !NtNameToHost(part, &host) ||
            host.size() > NAME_MAX) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        parts.push_back(part);
        hosts.push_back(std::move(host));
        if (end == rest.size()) {
            break;
        }
        at = end + 1;
    }

    std::vector<std::string> trail;  // from the drive's folder to `dir`
    int hops = 0;
    std::string found;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // The common case, a folder of exactly that name, costs one look.
        if (UniqueFd next; EnterExactFolder(k, at_fd, hosts[i], &next, &st)) {
            out->nt_path += u'\\';
            out->nt_path += HostNameToNt(hosts[i]);
            trail.push_back(hosts[i]);
            dir = std::move(next);
            at_fd = dir.get();
            continue;
        }
        const int error = FindEntry(k, at_fd, hosts[i], parts[i], &found, &st);
        if (error != 0) {
            return StatusFromErrno(error, true);
        }
        out->nt_path += u'\\';
        out->nt_path += HostNameToNt(found);
        UniqueFd next;
        NTSTATUS status = STATUS_OBJECT_PATH_NOT_FOUND;
        if (st.kind == HostKind::Link && beneath == nullptr) {
            return STATUS_REPARSE_POINT_NOT_RESOLVED;
        }
        if (st.kind == HostKind::Link) {
            Location target;
            status = ResolveLinkAt(k, *beneath, at_fd, trail, found, &hops, &target);
            if (!NT_SUCCESS(status)) {
                return status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_OBJECT_PATH_NOT_FOUND
                                                              : status;
            }
            if (!target.exists || target.st.kind != HostKind::Folder) {
                return STATUS_OBJECT_PATH_NOT_FOUND;
            }
            status = EnterFolder(k, target.parent.get(), target.name.c_str(), &next);
            trail = std::move(target.trail);
            if (target.name != ".") {
                trail.push_back(std::move(target.name));
            }
        } else if (st.kind == HostKind::Folder) {
            status = EnterFolder(k, at_fd, found.c_str(), &next);
            trail.push_back(found);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        dir = std::move(next);
        at_fd = dir.get();
    }

    // The entry is held from the look that finds it, so that opening it
    // asks no more of the file system. What the kernel kept of it is taken
    // as it is: the open that follows opens it again, for its data or its
    // listing even where neither is asked for, which asks a FUSE driver, and
    // a driver gone is seen there.
    UniqueFd self;
    int error = HoldEntryOrKept(k, at_fd, hosts.back().c_str(), 0, &self, &st, true);
    if (error == 0) {
        found = hosts.back();
    } else if (error != kErrorForeignMount) {
        self.reset();
        error = FindEntry(k, at_fd, hosts.back(), parts.back(), &found, &st);
    }
    if (error == ENOENT) {
        out->parent = std::move(dir);
        out->name = hosts.back();
        out->exists = false;
        out->nt_path += u'\\';
        out->nt_path += parts.back();
        return STATUS_SUCCESS;
    }
    if (error != 0) {
        return StatusFromErrno(error);
    }
    out->nt_path += u'\\';
    out->nt_path += HostNameToNt(found);
    if (st.kind == HostKind::Link && !open_link && beneath == nullptr) {
        return STATUS_REPARSE_POINT_NOT_RESOLVED;
    }
    if (st.kind == HostKind::Link && !open_link) {
        Location target;
        const NTSTATUS status =
            ResolveLinkAt(k, *beneath, at_fd, std::move(trail), found, &hops, &target);
        if (!NT_SUCCESS(status)) {
            return status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND
                       ? STATUS_REPARSE_POINT_NOT_RESOLVED
                       : status;
        }
        if (!target.exists) {
            return STATUS_REPARSE_POINT_NOT_RESOLVED;
        }
        out->parent = std::move(target.parent);
        out->name = std::move(target.name);
        out->st = target.st;
    } else {
        out->parent = std::move(dir);
        out->name = std::move(found);
        out->self = std::move(self);
        out->st = st;
        out->is_link = st.kind == HostKind::Link;
    }
    if (IsHidden(k, out->st)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    out->exists = true;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ResolveHostEntry(Kernel& k, const Volume& volume, std::u16string_view remainder,
                          bool open_link, HostEntry* out) {
    out->nt_path.clear();
    if (!volume.folder.valid()) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (!remainder.empty() && remainder.front() != '\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Links resolve inside the drive's folder.
    const Beneath beneath{volume, volume.folder.get()};
    const NTSTATUS status =
        WalkName(k, UniqueFd(fcntl(volume.folder.get(), F_DUPFD_CLOEXEC, 0)), -1, volume.visible,
                 &beneath, remainder.empty() ? remainder : remainder.substr(1), open_link, out);
    if (NT_SUCCESS(status) && remainder == u"\\") {
        out->trailing_separator = true;
    }
    return status;
}

NTSTATUS ResolveBelowFolder(Kernel& k, const SharedFd& folder, std::u16string_view name,
                            bool open_link, HostEntry* out) {
    out->nt_path.clear();
    if (name.empty() || name.front() == '\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // A handle holds no hidden folder: the walk that opened it refused them.
    // A name in the folder itself is walked from the handle's descriptor,
    // which the entry then keeps: nothing locks or lists through a parent.
    const NTSTATUS status = WalkName(k, UniqueFd(), folder.get(), true, nullptr, name, open_link, out);
    if (!out->parent.valid()) {
        out->held_parent = folder;
    }
    return status;
}

namespace {

// An extended attribute holding this says the value lives in the metadata
// folder: it was larger than the file system keeps in an attribute.
constexpr std::string_view kInMetadata = "@metadata";

// The kind of entry that records a file's last name while it goes
// (RecordLastName).
constexpr char kLastName[] = "last-name";

// What a record of a last name holds, besides the birth time of its file
// (its entry's first line).
struct LastName {
    std::string writer;  // the process that made it, in decimal
    std::string folder;  // the folder's host path
    std::string name;    // the file's name in it
    uint64_t folder_ino = 0;
    int64_t folder_birth = 0;
    uint64_t ino = 0;  // the file's
};

// "<writer>\0<folder>\0<name>\0<folder_ino> <folder_birth> <ino>": no path
// or name holds a NUL.
std::string LastNameText(const LastName& record) {
    std::string text = record.writer;
    for (const std::string* field : {&record.folder, &record.name}) {
        text += '\0';
        text += *field;
    }
    text += '\0';
    return text + std::to_string(record.folder_ino) + ' ' + std::to_string(record.folder_birth) +
           ' ' + std::to_string(record.ino);
}

// False for a text that is no such record: a folder that is no absolute
// path, or a name that is no single name.
bool ParseLastName(std::string_view text, LastName* out) {
    std::string_view fields[4];
    for (size_t i = 0; i < 4; ++i) {
        const size_t end = text.find('\0');
        if ((end == std::string_view::npos) != (i == 3)) {
            return false;
        }
        fields[i] = text.substr(0, end);
        text.remove_prefix(i == 3 ? text.size() : end + 1);
    }
    unsigned long long folder_ino = 0;
    long long folder_birth = 0;
    unsigned long long ino = 0;
    char rest = 0;
    if (!fields[1].starts_with('/') || fields[2].empty() ||
        fields[2].find('/') != std::string_view::npos ||
        std::sscanf(std::string(fields[3]).c_str(), "%llu %lld %llu%c", &folder_ino, &folder_birth,
                    &ino, &rest) != 3) {
        return false;
    }
    *out = {.writer = std::string(fields[0]),
            .folder = std::string(fields[1]),
            .name = std::string(fields[2]),
            .folder_ino = folder_ino,
            .folder_birth = folder_birth,
            .ino = ino};
    return true;
}

// What the fault hook is told an entry is: "\metadata\<entry>".
std::u16string StorePath(const std::string& entry) {
    return u"\\" + HostNameToNt(kMetadataFolder) + u"\\" + HostNameToNt(entry);
}

// An entry of the store: its first line the birth time of the file it was
// made for (0 where the disk keeps none), then its value. False with errno
// (ENOENT where there is none).
bool ReadEntry(int folder, const std::string& name, int64_t* birth, std::string* value) {
    const UniqueFd fd(openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    std::string content;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd.get(), chunk, sizeof(chunk))) > 0) {
        content.append(chunk, static_cast<size_t>(got));
    }
    const size_t line_end = content.find('\n');
    if (got < 0 || line_end == std::string::npos) {
        errno = got < 0 ? errno : EINVAL;
        return false;
    }
    *birth = std::strtoll(content.substr(0, line_end).c_str(), nullptr, 10);
    value->assign(content, line_end + 1);
    return true;
}

bool ReadMetadataFile(const Kernel& k, const MetaTarget& target, const char* name,
                      std::string* value) {
    const UniqueFd folder = OpenMachineFolder(k, kMetadataFolder, false);
    if (!folder.valid()) {
        return false;
    }
    int64_t birth = 0;
    std::string content;
    if (std::string old;
        !ReadEntry(folder.get(), MetaFileName(k, target.dev, target.ino, name, target.fd), &birth,
                   &content) &&
        !(errno == ENOENT && OldMetaFileName(k, target.dev, target.ino, name, &old) &&
          ReadEntry(folder.get(), old, &birth, &content))) {
        return false;
    }
    // An entry left behind by a deleted file does not reach a new one.
    if (birth != 0 && target.birth_time != 0 && birth != target.birth_time) {
        return false;
    }
    *value = std::move(content);
    return true;
}

// Removes the entry of one kind of data of a host object, under either name;
// one removed reaches the disk as a written one does, or its failure is
// answered.
NTSTATUS RemoveMetadataFile(const Kernel& k, uint64_t dev, uint64_t ino, const char* name) {
    const UniqueFd folder = OpenMachineFolder(k, kMetadataFolder, false);
    if (!folder.valid()) {
        return STATUS_SUCCESS;
    }
    bool removed = unlinkat(folder.get(), MetaFileName(k, dev, ino, name).c_str(), 0) == 0;
    if (std::string old; OldMetaFileName(k, dev, ino, name, &old)) {
        removed = unlinkat(folder.get(), old.c_str(), 0) == 0 || removed;
    }
    return removed && fsync(folder.get()) != 0 ? StatusFromErrno(errno) : STATUS_SUCCESS;
}

// Whether the store holds an entry of a host object, under either name.
bool HasMetadataFiles(const Kernel& k, int folder, uint64_t dev, uint64_t ino) {
    for (const char* name : kStoredNames) {
        std::string old;
        if (faccessat(folder, MetaFileName(k, dev, ino, name).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) ==
                0 ||
            (OldMetaFileName(k, dev, ino, name, &old) &&
             faccessat(folder, old.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)) {
            return true;
        }
    }
    return false;
}

// An entry is written whole before it takes the entry's name in one step,
// so that a kill leaves the old or the new one. It is made without a name
// (O_TMPFILE) and linked in at the entry's name where there is none yet;
// one that replaces an entry is linked beside it as `<entry>.new<pid>` and
// renamed over it, since a link cannot replace. Where the folder's file
// system makes no unnamed files, the entry is written under that name. A
// kill so leaves at most such a name of a process that no longer runs,
// which the machine's set-up removes (RemoveStaleMetadata).
NTSTATUS WriteMetadataFile(const Kernel& k, const MetaTarget& target, const char* name,
                           std::string_view value) {
    if (k.root.empty()) {
        return STATUS_NOT_SUPPORTED;
    }
    const UniqueFd folder = OpenMachineFolder(k, kMetadataFolder, true);
    if (!folder.valid()) {
        return StatusFromErrno(errno);
    }
    const std::string file_name = MetaFileName(k, target.dev, target.ino, name, target.fd);
    const std::string temporary = file_name + std::string(kNewEntry) + std::to_string(getpid());
    const std::u16string fault_path = StorePath(file_name);
    unlinkat(folder.get(), temporary.c_str(), 0);  // no write of this process is under way
    UniqueFd fd(k.proc_fd_paths ? openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                                : -1);
    const bool unnamed = fd.valid();
    if (!unnamed) {
        fd.reset(openat(folder.get(), temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd.valid()) {
        return StatusFromErrno(errno);
    }
    NTSTATUS status = WriteWhole(fd.get(), std::to_string(target.birth_time) + "\n")
                          ? CheckFault(k, StandInOp::StoreData, fault_path, 0, 1)
                          : StatusFromErrno(errno);
    if (NT_SUCCESS(status) && !(WriteWhole(fd.get(), value) && fsync(fd.get()) == 0)) {
        status = StatusFromErrno(errno);
    }
    bool placed = false;
    if (NT_SUCCESS(status) && unnamed) {
        const std::string held = HeldObjectPath(fd.get());
        placed =
            linkat(AT_FDCWD, held.c_str(), folder.get(), file_name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        if (!placed && (errno != EEXIST || linkat(AT_FDCWD, held.c_str(), folder.get(),
                                                  temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)) {
            status = StatusFromErrno(errno);
        }
    }
    if (NT_SUCCESS(status) && !placed) {
        status = CheckFault(k, StandInOp::StoreData, fault_path, 0, 2);
        if (NT_SUCCESS(status) &&
            renameat(folder.get(), temporary.c_str(), folder.get(), file_name.c_str()) != 0) {
            status = StatusFromErrno(errno);
        }
    }
    if (!NT_SUCCESS(status)) {
        unlinkat(folder.get(), temporary.c_str(), 0);
        return status;
    }
    // The entry's name reaches the disk before the change is reported made.
    if (fsync(folder.get()) != 0) {
        return StatusFromErrno(errno);
    }
    // Kept under the new name now.
    if (std::string old; OldMetaFileName(k, target.dev, target.ino, name, &old)) {
        unlinkat(folder.get(), old.c_str(), 0);
    }
    return STATUS_SUCCESS;
}

// Only C: is the machine's own: elsewhere the files are the user's, and the
// stand-in's data stays in the machine folder.
bool KeptWithObject(const Kernel& k, const MetaTarget& target) {
    return k.use_extended_attributes && target.on_drive_c;
}

// Whether the file system of `fd` may give a file another inode number
// while it lives, once the kernel has let it go: the kernel's FAT and exFAT
// drivers number inodes as they read them in, and a FUSE driver numbers
// what it has looked up. (Of those, ntfs-3g gives numbers that last, but it
// keeps a file's NT metadata itself: nothing of its files is stored.) A
// file system that cannot be asked is taken to.
bool NumbersFilesAnew(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) != 0 || fs.f_type == MSDOS_SUPER_MAGIC ||
           fs.f_type == EXFAT_SUPER_MAGIC || fs.f_type == FUSE_SUPER_MAGIC;
}

// NumbersFilesAnew for the device `dev`, which `fd` (or -1) is a
// descriptor on: asked once of a drive's disk, and each time of another,
// whose number may be another disk's by the next call.
bool RenumberingDevice(const Kernel& k, uint64_t dev, int fd) {
    const auto drive = k.drive_disks.find(dev);
    if (drive != k.drive_disks.end() && drive->second.numbers_files_anew.has_value()) {
        return *drive->second.numbers_files_anew;
    }
    HostStat st;
    if (fd < 0 || StatFd(fd, &st) != 0 || st.dev != dev) {
        return true;  // not known: nothing goes where a later file might take it
    }
    const bool anew = NumbersFilesAnew(fd);
    if (drive != k.drive_disks.end()) {
        drive->second.numbers_files_anew = anew;
    }
    return anew;
}

// Whether the stored data of `target` is kept in the machine's memory
// rather than in `metadata/`: an entry there keyed by an inode number that
// another file may get next would reach that file, and a file without a
// name ends with the process, which may be killed before it can remove an
// entry of it.
bool KeptInMemory(const Kernel& k, const MetaTarget& target) {
    if (target.unnamed) {
        return true;
    }
    const auto drive = k.drive_disks.find(target.dev);
    UniqueFd held;
    if (target.fd < 0 && target.dir_fd >= 0 &&
        (drive == k.drive_disks.end() || !drive->second.numbers_files_anew.has_value())) {
        held.reset(openat(target.dir_fd, target.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    return RenumberingDevice(k, target.dev, target.fd >= 0 ? target.fd : held.get());
}

// A descriptor of the object of its own (O_PATH): one that shared the
// handle's open file would keep the handle's lock after its close.
UniqueFd HoldObject(const Kernel& k, const MetaTarget& target) {
    UniqueFd held;
    if (target.fd >= 0 && target.fd_is_path) {
        held.reset(fcntl(target.fd, F_DUPFD_CLOEXEC, 0));
    } else if (target.fd >= 0 && k.proc_fd_paths) {
        held.reset(open(HeldObjectPath(target.fd).c_str(), O_PATH | O_CLOEXEC));
    } else if (target.fd < 0 && target.dir_fd >= 0) {
        held.reset(openat(target.dir_fd, target.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    } else {
        errno = ENOTSUP;
    }
    HostStat st;
    if (held.valid() &&
        (StatFd(held.get(), &st) != 0 || st.dev != target.dev || st.ino != target.ino)) {
        held.reset();
        errno = ESTALE;
    }
    return held;
}

bool ReadBeside(const Kernel& k, const MetaTarget& target, const char* name, std::string* value) {
    const auto held = k.held_data.find({target.dev, target.ino});
    if (held == k.held_data.end()) {
        return !KeptInMemory(k, target) && ReadMetadataFile(k, target, name, value);
    }
    const auto found = held->second.values.find(name);
    if (found == held->second.values.end()) {
        return false;
    }
    *value = found->second;
    return true;
}

NTSTATUS WriteBeside(Kernel& k, const MetaTarget& target, const char* name,
                     std::string_view value) {
    if (!KeptInMemory(k, target)) {
        return WriteMetadataFile(k, target, name, value);
    }
    const std::pair key{target.dev, target.ino};
    auto held = k.held_data.find(key);
    if (held == k.held_data.end()) {
        UniqueFd file = HoldObject(k, target);
        if (!file.valid()) {
            return StatusFromErrno(errno);
        }
        held = k.held_data.emplace(key, HeldData{std::move(file), {}}).first;
    }
    held->second.values[name] = value;
    return STATUS_SUCCESS;
}

NTSTATUS ClearBeside(Kernel& k, const MetaTarget& target, const char* name) {
    const auto held = k.held_data.find({target.dev, target.ino});
    if (held != k.held_data.end() && held->second.values.erase(name) != 0 &&
        held->second.values.empty()) {
        k.held_data.erase(held);
    }
    return RemoveMetadataFile(k, target.dev, target.ino, name);
}

// A name of a process that may still be writing: one of another process
// that has not ended.
bool WriterRuns(std::string_view digits) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return true;  // no such name
    }
    // This process has no write under way while it sets the machine up.
    const auto pid = static_cast<pid_t>(std::strtol(std::string(digits).c_str(), nullptr, 10));
    return pid != getpid() && !(kill(pid, 0) != 0 && errno == ESRCH);
}

// Whether an entry of the store is one of a disk that numbers its files
// anew, which earlier releases kept there: a FAT or exFAT disk's, or one
// named by the device number of a disk mounted now whose driver numbers
// them anew, or of no disk mounted now that got its number for one mount
// only (a FUSE disk that said nothing of itself), which the next such
// mount would take. `renumbering` keeps what each device answered.
bool OfRenumberingDisk(const Kernel& k, std::string_view name,
                       std::map<uint64_t, bool>* renumbering) {
    if (name.starts_with("fat-") || name.starts_with("exfat-")) {
        return true;
    }
    const size_t dash = name.find('-');
    const size_t dot = name.find('.');
    const auto hex = [](std::string_view digits) {
        return !digits.empty() && digits.size() <= 16 &&
               digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot < dash ||
        !hex(name.substr(0, dash)) || !hex(name.substr(dash + 1, dot - dash - 1))) {
        return false;
    }
    const uint64_t dev = std::strtoull(std::string(name.substr(0, dash)).c_str(), nullptr, 16);
    const auto known = renumbering->find(dev);
    if (known != renumbering->end()) {
        return known->second;
    }
    const UniqueFd point = OpenMountOf(k, dev);
    return renumbering
        ->emplace(dev, point.valid() ? NumbersFilesAnew(point.get()) : major(dev) == 0)
        .first->second;
}

// A record of a last name whose process ended before its work did: once
// the name is seen without the file, the file's data goes, then the record;
// while the name still holds the file, only the record goes. A record whose
// folder cannot be reached as it was recorded is kept for a later set-up.
void SettleLastName(Kernel& k, int store, const std::string& entry) {
    int64_t birth = 0;
    std::string text;
    LastName record;
    if (!ReadEntry(store, entry, &birth, &text)) {
        return;
    }
    if (!ParseLastName(text, &record)) {
        unlinkat(store, entry.c_str(), 0);  // none of this machine's making
        return;
    }
    if (WriterRuns(record.writer)) {
        return;
    }
    std::string reached;
    const UniqueFd folder = OpenHostFolder(k, record.folder, &reached);
    HostStat at;
    if (!folder.valid() || StatFd(folder.get(), &at) != 0 || at.ino != record.folder_ino ||
        (record.folder_birth != 0 && at.birth_time != 0 && at.birth_time != record.folder_birth) ||
        MetaFileName(k, at.dev, record.ino, kLastName, folder.get()) != entry) {
        return;
    }
    HostStat now;
    UniqueFd held;
    const bool kept = HoldEntry(k, folder.get(), record.name.c_str(), 0, &held, &now) == 0 &&
                      now.dev == at.dev && now.ino == record.ino &&
                      (birth == 0 || now.birth_time == 0 || now.birth_time == birth);
    if (kept) {
        unlinkat(store, entry.c_str(), 0);
    } else {
        ForgetStoredData(k, at.dev, record.ino);  // the record, which is `entry`, last
    }
}

}  // namespace

bool ReadStoredData(const Kernel& k, const MetaTarget& target, const char* name,
                    std::string* value) {
    if (KeptWithObject(k, target)) {
        if (GetAttribute(k, target, std::string("user.scourex.") + name, value) >= 0) {
            return *value != kInMetadata || ReadBeside(k, target, name, value);
        }
        if (!IsUnsupported(errno)) {
            return false;
        }
    }
    return ReadBeside(k, target, name, value);
}

NTSTATUS WriteStoredData(Kernel& k, const MetaTarget& target, const char* name,
                         std::string_view value) {
    if (KeptWithObject(k, target)) {
        const std::string key = std::string("user.scourex.") + name;
        if (SetAttribute(k, target, key, value) == 0) {
            return ClearBeside(k, target, name);
        }
        if (errno == E2BIG || errno == ENOSPC) {
            // Too large for an attribute here: keep it beside, point at it.
            NTSTATUS status = WriteBeside(k, target, name, value);
            if (NT_SUCCESS(status) && SetAttribute(k, target, key, kInMetadata) != 0) {
                status = StatusFromErrno(errno);
            }
            return status;
        }
        if (!IsUnsupported(errno)) {
            return StatusFromErrno(errno);
        }
    }
    return WriteBeside(k, target, name, value);
}

NTSTATUS ClearStoredData(Kernel& k, const MetaTarget& target, const char* name) {
    if (KeptWithObject(k, target)) {
        RemoveAttribute(k, target, std::string("user.scourex.") + name);
    }
    return ClearBeside(k, target, name);
}

NTSTATUS FlushStoredData(const Kernel& k, const MetaTarget& target) {
    if (k.root.empty() || KeptWithObject(k, target) || target.unnamed ||
        k.held_data.contains({target.dev, target.ino})) {
        return STATUS_SUCCESS;
    }
    // A drive's disk whose driver keeps NTFS values, or numbers files anew
    // (FUSE), has nothing of its files there, and is not asked again.
    const bool drive = k.drive_disks.contains(target.dev);
    if ((drive && std::find(k.plain_devices.begin(), k.plain_devices.end(), target.dev) ==
                      k.plain_devices.end()) ||
        KeptInMemory(k, target)) {
        return STATUS_SUCCESS;
    }
    const UniqueFd folder = OpenMachineFolder(k, kMetadataFolder, false);
    if (!folder.valid()) {
        return errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);
    }
    // One removed went through to the disk as it went.
    if (!HasMetadataFiles(k, folder.get(), target.dev, target.ino)) {
        return STATUS_SUCCESS;
    }
    const NTSTATUS status = CheckFault(k, StandInOp::Flush, u"\\" + HostNameToNt(kMetadataFolder),
                                       FILE_ADD_FILE, 0);
    if (status == kStandInSkipFlush) {
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status) && fsync(folder.get()) != 0) {
        return StatusFromErrno(errno);
    }
    return status;
}

bool RecordLastName(Kernel& k, int folder, const std::string& name, const HostStat& st) {
    const UniqueFd store = OpenMachineFolder(k, kMetadataFolder, false);
    HostStat at;
    char path[PATH_MAX];
    if (!store.valid() || RenumberingDevice(k, st.dev, folder) ||
        !HasMetadataFiles(k, store.get(), st.dev, st.ino) || StatFd(folder, &at) != 0 ||
        at.links == 0) {
        return false;  // nothing on disk to go, or no folder to look in again
    }
    // The folder as the host names it now, for a later set-up to look in.
    const ssize_t length = readlink(HeldObjectPath(folder).c_str(), path, sizeof(path));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(path) || path[0] != '/') {
        return false;
    }
    const LastName record{.writer = std::to_string(getpid()),
                          .folder = std::string(path, static_cast<size_t>(length)),
                          .name = name,
                          .folder_ino = at.ino,
                          .folder_birth = at.birth_time,
                          .ino = st.ino};
    MetaTarget file;
    file.dev = st.dev;
    file.ino = st.ino;
    file.birth_time = st.birth_time;
    if (!NT_SUCCESS(WriteMetadataFile(k, file, kLastName, LastNameText(record)))) {
        return false;
    }
    CheckFault(k, StandInOp::StoreData, StorePath(MetaFileName(k, st.dev, st.ino, kLastName)), 0,
               3);
    return true;
}

void EndLastName(Kernel& k, const HostStat& st, bool recorded, bool gone) {
    if (!gone) {
        if (recorded) {
            RemoveMetadataFile(k, st.dev, st.ino, kLastName);
        }
        return;
    }
    if (recorded) {
        CheckFault(k, StandInOp::StoreData, StorePath(MetaFileName(k, st.dev, st.ino, kLastName)),
                   0, 4);
    }
    ForgetStoredData(k, st.dev, st.ino);
}

void RemoveStaleMetadata(Kernel& k) {
    const UniqueFd folder = OpenMachineFolder(k, kMetadataFolder, false);
    const int list_fd =
        folder.valid() ? openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    DIR* listing = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (listing == nullptr) {
        if (list_fd >= 0) {
            close(list_fd);
        }
        return;
    }
    const std::string last_name = std::string(".") + kLastName;
    std::vector<std::string> stale;
    std::vector<std::string> records;
    std::map<uint64_t, bool> renumbering;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name(entry->d_name);
        const size_t at = name.rfind(kNewEntry);
        if (at != std::string_view::npos) {
            if (!WriterRuns(name.substr(at + kNewEntry.size()))) {
                stale.emplace_back(name);
            }
        } else if (name.ends_with(last_name)) {
            records.emplace_back(name);
        } else if (OfRenumberingDisk(k, name, &renumbering)) {
            stale.emplace_back(name);
        }
    }
    closedir(listing);
    for (const std::string& name : stale) {
        unlinkat(folder.get(), name.c_str(), 0);
    }
    for (const std::string& record : records) {
        SettleLastName(k, folder.get(), record);
    }
}

void ForgetStoredData(Kernel& k, uint64_t dev, uint64_t ino) {
    k.held_data.erase({dev, ino});
    for (const char* name : kStoredNames) {
        RemoveMetadataFile(k, dev, ino, name);
    }
    // The record of its last name goes last: until then it says what to remove.
    RemoveMetadataFile(k, dev, ino, kLastName);
}

ULONG DefaultStoredAttributes(const HostStat& st) {
    return st.kind == HostKind::File ? FILE_ATTRIBUTE_ARCHIVE : 0;  // a new file's on Windows
}

}  // namespace standin
