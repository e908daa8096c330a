// What a disk says of itself: the serial number, creation time and label its
// file system records, read from the disk or image it was mounted from, so
// that a disk is known wherever, from whatever and however often it is
// mounted, and two disks mounted one after the other from one path are not.
#include "nt/posix/disk_identity.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nt/posix/host.h"
#include "nt/posix/mounts.h"
#include "nt/posix/names.h"

namespace standin {
namespace {

uint32_t Le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint16_t Le16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

uint64_t Le64(const uint8_t* at) {
    return static_cast<uint64_t>(Le32(at)) | static_cast<uint64_t>(Le32(at + 4)) << 32;
}

uint32_t Fold32(uint64_t value) {
    return static_cast<uint32_t>(value) ^ static_cast<uint32_t>(value >> 32);
}

// A UUID's two 64-bit halves (little-endian) xored: for ext2/3/4 this is
// the kernel's own f_fsid, so the disk read and the disk only asked give one
// identity.
uint64_t FoldUuid(const uint8_t* uuid) {
    return Le64(uuid) ^ Le64(uuid + 8);
}

// Whether `size` bytes at `at` lie within a head of `length` bytes.
bool Holds(size_t length, size_t at, size_t size) {
    return at <= length && size <= length - at;
}

bool HasText(const uint8_t* head, size_t length, size_t at, const char* text) {
    const size_t size = std::strlen(text);
    return Holds(length, at, size) && std::memcmp(head + at, text, size) == 0;
}

// A label of at most `size` bytes, ended early by a NUL.
std::u16string LabelAt(const uint8_t* head, size_t size) {
    const auto* text = reinterpret_cast<const char*>(head);
    const void* end = std::memchr(text, '\0', size);
    return HostNameToNt(std::string_view(
        text, end == nullptr ? size : static_cast<size_t>(static_cast<const char*>(end) - text)));
}

// A FAT boot sector: the signature, and a BPB whose sizes are ones FAT has.
bool IsFatBootSector(const uint8_t* head, size_t length) {
    if (!Holds(length, 0, 512) || head[510] != 0x55 || head[511] != 0xAA) {
        return false;
    }
    const uint16_t sector = Le16(head + 0x0B);
    const uint8_t cluster = head[0x0D];
    return (sector == 512 || sector == 1024 || sector == 2048 || sector == 4096) && cluster != 0 &&
           (cluster & (cluster - 1)) == 0 && Le16(head + 0x0E) != 0 && head[0x10] != 0;
}

constexpr size_t kExtSuper = 1024;
constexpr uint16_t kExtMagic = 0xEF53;
// The first bytes of a disk hold every field read here.
constexpr size_t kHeadSize = 4096;

}  // namespace

bool ParseDiskHead(const uint8_t* head, size_t length, VolumeIdentity* out) {
    VolumeIdentity found;
    if (HasText(head, length, 3, "NTFS    ") && Holds(length, 0x48, 8)) {
        // Windows shows the low half of the 64-bit serial.
        found.family = "ntfs";
        found.id = Le64(head + 0x48);
        found.serial = static_cast<uint32_t>(found.id);
    } else if (HasText(head, length, 3, "EXFAT   ") && Holds(length, 0x64, 4)) {
        found.family = "exfat";
        found.serial = Le32(head + 0x64);
        found.id = found.serial;
    } else if (IsFatBootSector(head, length) && Le16(head + 0x16) == 0 && head[0x42] == 0x29) {
        found.family = "fat";  // FAT32: no FAT16 size, the extended BPB further on
        found.serial = Le32(head + 0x43);
        found.id = found.serial;
    } else if (IsFatBootSector(head, length) && Le16(head + 0x16) != 0 && head[0x26] == 0x29) {
        found.family = "fat";
        found.serial = Le32(head + 0x27);
        found.id = found.serial;
    } else if (Holds(length, kExtSuper, 0x278) && Le16(head + kExtSuper + 0x38) == kExtMagic) {
        const uint8_t* super = head + kExtSuper;
        found.family = "ext";
        found.id = FoldUuid(super + 0x68);
        found.serial = Fold32(found.id);
        // s_mkfs_time, with its high byte beyond 2038.
        const int64_t made =
            static_cast<int64_t>(Le32(super + 0x108)) | static_cast<int64_t>(super[0x276]) << 32;
        found.creation_time = made != 0 ? NtTimeFromHost(made, 0) : 0;
        found.label = LabelAt(super + 0x78, 16);
    } else if (HasText(head, length, 0, "XFSB") && Holds(length, 108, 12)) {
        found.family = "xfs";
        found.id = FoldUuid(head + 32);
        found.serial = Fold32(found.id);
        found.label = LabelAt(head + 108, 12);
    } else {
        return false;
    }
    if (found.id == 0) {
        return false;  // a null id tells every such disk alike
    }
    *out = std::move(found);
    return true;
}

namespace {

// The mounts the table names by the device number `dev`; for btrfs, whose
// files carry their subvolume's number rather than the one the table gives
// its superblock, every btrfs mount too, told apart by its point.
std::vector<MountLine> MountsOf(const Kernel& k, uint64_t dev) {
    std::vector<MountLine> mounts;
    for (const MountLine& mount : CurrentMounts(k)) {
        if (mount.dev == dev || mount.type == "btrfs") {
            mounts.push_back(mount);
        }
    }
    return mounts;
}

// The absolute host path `path` held as itself (O_PATH), walked from "/"
// one name at a time: no link anywhere on it is followed, and no mount not
// entered is; a link at its last name is not held either.
UniqueFd HoldUnlinked(const Kernel& k, const std::string& path) {
    std::string walked;
    if (path.empty() || path[0] != '/' || !WalkedHostPath(path, &walked)) {
        return UniqueFd();
    }
    const size_t slash = walked.rfind('/');
    std::string reached;
    const UniqueFd folder =
        slash == 0 ? UniqueFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))
                   : OpenHostFolder(k, walked.substr(0, slash), &reached);
    UniqueFd held;
    HostStat st;
    if (!folder.valid() ||
        HoldEntry(k, folder.get(), walked.c_str() + slash + 1, 0, &held, &st) != 0 ||
        st.kind == HostKind::Link) {
        return UniqueFd();
    }
    return held;
}

// The node of block device `dev` by the name the kernel gives it below
// /dev, as sysfs tells it (/sys/dev/block/7:0 leads to .../block/loop0, a
// '!' in it standing for '/'), as blkid finds a device by its number;
// empty where sysfs tells none.
std::string KernelDeviceNode(const Kernel& k, uint64_t dev) {
    std::string reached;
    const UniqueFd block = OpenHostFolder(k, "/sys/dev/block", &reached);
    const std::string number = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    char target[256];
    const ssize_t length =
        block.valid() ? readlinkat(block.get(), number.c_str(), target, sizeof target) : -1;
    if (length <= 0 || static_cast<size_t>(length) == sizeof target) {
        return "";
    }
    std::string name(target, static_cast<size_t>(length));
    name.erase(0, name.rfind('/') + 1);
    std::replace(name.begin(), name.end(), '!', '/');
    return name.empty() || name.find("..") != std::string::npos ? "" : "/dev/" + name;
}

// The first bytes of the disk or image a mount lies on, read only where
// that is a block device or a regular file held as itself first, so that no
// other kind of device is ever opened and no link is ever followed. A file
// system with a device number of its own lies on that device, opened by
// the kernel's name for it whatever the table names as its source (a
// /dev/disk/by-* or /dev/mapper name is a link): the number, not a name
// anyone may point elsewhere, says which. One without (FUSE) is read from
// the source the table names where that is the image or device itself; a
// link there (FUSE's fsname names what its driver likes) leads to nothing
// read. A FUSE mount of another account names what its owner likes:
// nothing of it is read, nor anything below a mount not entered.
bool ReadSourceHead(const Kernel& k, const MountLine& mount, uint64_t dev,
                    std::vector<uint8_t>* head) {
    if (!k.proc_fd_paths || mount.dev != dev || IsForeignMount(mount) ||
        (major(dev) == 0 && UnderForeignMount(k, mount.source))) {
        return false;
    }
    const bool numbered = major(dev) != 0;
    const UniqueFd held = HoldUnlinked(k, numbered ? KernelDeviceNode(k, dev) : mount.source);
    struct stat st {};
    if (!held.valid() || fstat(held.get(), &st) != 0 ||
        !(numbered ? S_ISBLK(st.st_mode) && st.st_rdev == dev
                   : S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        return false;
    }
    const UniqueFd fd(
        open(HeldObjectPath(held.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
        return false;
    }
    head->assign(kHeadSize, 0);
    size_t have = 0;
    while (have < head->size()) {
        const ssize_t got =
            pread(fd.get(), head->data() + have, head->size() - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    head->resize(have);
    return have != 0;
}

// Whether what a disk's first bytes say fits the file system it is mounted
// as: a disk made anew may keep an older boot sector in bytes the new file
// system leaves alone. A FUSE driver may serve any.
bool FitsMount(const std::string& family, const MountLine& mount) {
    const std::string& type = mount.type;
    return mount.fuse || (family == "ntfs" && (type == "ntfs" || type == "ntfs3")) ||
           (family == "fat" && (type == "vfat" || type == "msdos")) ||
           (family == "exfat" && type == "exfat") ||
           (family == "ext" && (type == "ext2" || type == "ext3" || type == "ext4")) ||
           (family == "xfs" && type == "xfs");
}

// A mount point of `dev` that is still the device's (O_PATH), or none: each
// walked from "/" one name at a time, never into a mount not entered.
UniqueFd MountPointOf(const Kernel& k, const std::vector<MountLine>& mounts, uint64_t dev) {
    for (const MountLine& mount : mounts) {
        if (IsForeignMount(mount)) {
            continue;
        }
        std::string reached;
        UniqueFd point = OpenHostFolder(k, mount.point, &reached);
        HostStat st;
        if (point.valid() && StatFd(point.get(), &st) == 0 && st.dev == dev) {
            return point;
        }
    }
    return UniqueFd();
}

// Where the kernel derives a file system's f_fsid from its own UUID (ext2/3/4,
// btrfs, whose fsid also folds in the subvolume, which numbers its files of
// its own, and tmpfs, whose UUID is new at every mount), that fsid; asked
// through `fd` where it is a descriptor of the device, else at a mount
// point that is still the device's.
bool KernelFsid(const Kernel& k, const std::vector<MountLine>& mounts, uint64_t dev, int fd,
                VolumeIdentity* out) {
    HostStat st;
    UniqueFd point;
    if (fd < 0 || StatFd(fd, &st) != 0 || st.dev != dev) {
        point = MountPointOf(k, mounts, dev);
        fd = point.get();
    }
    struct statfs fs {};
    if (fd < 0 || fstatfs(fd, &fs) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    const char* family = type == EXT4_SUPER_MAGIC    ? "ext"
                         : type == BTRFS_SUPER_MAGIC ? "btrfs"
                         : type == TMPFS_MAGIC       ? "tmpfs"
                                                     : nullptr;
    uint32_t words[2];
    static_assert(sizeof(words) == sizeof(fs.f_fsid));
    std::memcpy(words, &fs.f_fsid, sizeof(words));
    if (family == nullptr || (words[0] == 0 && words[1] == 0)) {
        return false;  // an fsid of no UUID (older kernels give tmpfs none)
    }
    out->family = family;
    out->id = static_cast<uint64_t>(words[1]) << 32 | words[0];
    out->serial = Fold32(out->id);
    return true;
}

}  // namespace

const VolumeIdentity& VolumeIdentityOf(const Kernel& k, uint64_t dev, int fd) {
    const auto known = k.volume_identities.find(dev);
    if (known != k.volume_identities.end() && (known->second.settled || fd < 0)) {
        return known->second;
    }
    const std::vector<MountLine> mounts = MountsOf(k, dev);
    VolumeIdentity identity;
    std::vector<uint8_t> head;
    bool own = false;
    for (const MountLine& mount : mounts) {
        VolumeIdentity read;
        if (ReadSourceHead(k, mount, dev, &head) &&
            ParseDiskHead(head.data(), head.size(), &read) && FitsMount(read.family, mount)) {
            identity = std::move(read);
            own = true;
            break;
        }
    }
    if (!own && !KernelFsid(k, mounts, dev, fd, &identity)) {
        // Nothing of the disk's own: its device number, or for a file system
        // that gets a new one at every mount (FUSE) the disk or image it was
        // mounted from, which a disk plugged back keeps; never the fsname of
        // another account's mount, which its owner chooses.
        uint64_t value = dev;
        const auto source = std::find_if(mounts.begin(), mounts.end(),
                                         [&](const MountLine& mount) { return mount.dev == dev; });
        if (major(dev) == 0 && source != mounts.end() && !source->source.empty() &&
            source->source[0] == '/' && !IsForeignMount(*source)) {
            value = 0xcbf29ce484222325ULL;  // FNV-1a
            for (const char c : source->type + '\0' + source->source) {
                value = (value ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
            }
        }
        identity = {};
        identity.serial = Fold32(value);
    } else {
        own = true;
    }
    // Asked through a file of the disk, or known by its own identity, it is
    // not asked again; known by nothing through a mount point alone, it is
    // asked again once a file of it is at hand (a btrfs subvolume mounted
    // nowhere has no point).
    identity.settled = own || fd >= 0;
    if (known != k.volume_identities.end()) {
        known->second = std::move(identity);
        return known->second;
    }
    return k.volume_identities.emplace(dev, std::move(identity)).first->second;
}

UniqueFd OpenMountOf(const Kernel& k, uint64_t dev) {
    return MountPointOf(k, MountsOf(k, dev), dev);
}

}  // namespace standin
