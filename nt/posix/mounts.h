// The host's mount table as /proc/self/mountinfo gives it: one reader, one
// parser, read again only when the kernel says the table changed, and the
// rule that keeps the machine out of the mounts of other accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/posix/unique_fd.h"

namespace standin {

struct Kernel;

// One mount: "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [FIELDS...] - TYPE
// SOURCE SUPER-OPTIONS", its \ooo escapes undone.
struct MountLine {
    uint64_t id = 0;  // as fdinfo's mnt_id and statx's stx_mnt_id give it
    uint64_t parent = 0;
    uint64_t dev = 0;  // makedev(major, minor): the superblock's, which a btrfs file need not carry
    std::string root;  // the folder of its file system that is mounted
    std::string point;  // where, from the process's root
    std::string type;
    std::string source;  // as whoever mounted it named it: a FUSE mount's owner chooses it
    std::string super_options;
    // A FUSE mount's owner (`user_id=`); unset for every other kind, and for
    // a FUSE mount that names none.
    std::optional<uint32_t> fuse_owner;
    bool fuse = false;  // fuse, fuse.<subtype>, fuseblk
};

// One line of the table; false for text that is no such line.
bool ParseMountLine(std::string_view line, MountLine* out);

// The table of the process, kept in the kernel. `file` stays open: poll(2)
// answers POLLPRI|POLLERR on it once a mount was made or removed since it
// was last asked, and only then is it read again.
struct MountTable {
    UniqueFd file;
    bool read = false;
    std::vector<MountLine> lines;
    // The last names of the points of the mounts the machine does not enter
    // (IsForeignMount), for the entries of a listing that may be one.
    std::vector<std::string> foreign_names;
};

// The table as it is now, read again only when it changed.
const std::vector<MountLine>& CurrentMounts(const Kernel& k);
// The line of the mount `id`, or null.
const MountLine* MountById(const Kernel& k, uint64_t id);
// Whether the mount is one the machine does not enter: a FUSE mount whose
// owner is not the running account (or that names none), unless a line of
// `drives` maps it. Its daemon is another account's to run or to stop: a
// look at it may wait for ever.
bool IsForeignMount(const Kernel& k, const MountLine& mount);
// The mounts `ids` lie on the way to, or are, the folder of a drive: a
// line of `drives` maps them.
void MapMounts(Kernel& k, const std::vector<uint64_t>& ids);
// The same, once a drive is mapped: the owner of a FUSE mount of another
// account, mapped or not, whose fsname tells nothing of a disk.
bool IsOthersFuseMount(const MountLine& mount);
// Whether the absolute host path `path` is the point of a mount the machine
// does not enter, or lies below one, by its text.
bool UnderForeignMount(const Kernel& k, std::string_view path);
// The mount of the object a descriptor holds (O_PATH will do), as
// /proc/self/fdinfo tells it without asking its file system; false when it
// cannot be read.
bool MountIdOfHeld(int fd, uint64_t* id);
// Whether the entry `held` (O_PATH, opened as `name` in its folder without
// following a link, and not yet asked anything) is the root of a mount the
// machine does not enter: the table is read again first where it changed,
// so that a mount made before the entry was held is known.
bool IsForeignMountRoot(const Kernel& k, int held, std::string_view name);

}  // namespace standin
