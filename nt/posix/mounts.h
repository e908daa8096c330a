// The host's mount table as /proc/self/mountinfo gives it: one reader, one
// parser, read again only when the kernel says the table changed, and the
// rule that keeps the machine out of the mounts of other accounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// What a mount is to the machine: one it does not enter, one whose driver
// answers a look of its own (FUSE, whose attributes the kernel may keep
// from before, even of a disk whose driver is gone), or the kernel's own.
enum class MountKind : uint8_t { Foreign, Fuse, Kernel };

// The table of the process, kept in the kernel. `file` stays open: poll(2)
// answers POLLPRI|POLLERR on it once a mount was made or removed since it
// was last asked, and only then is it read again.
struct MountTable {
    UniqueFd file;
    bool read = false;
    std::vector<MountLine> lines;
    // The ids of `lines`, sorted, each with its kind (KindOfMount).
    std::vector<std::pair<uint64_t, MountKind>> kinds;
    // The host's stat says which mount an object is on (statx's
    // STATX_MNT_ID): asked of the hold or the name, it answers the check.
    bool ids_in_stat = false;
    // Why the table could not be read when the machine was set up; the
    // machine then walks nothing.
    std::string refusal;
};

// Reads the table when the machine is set up; false, with the reason in
// `refusal`, when it cannot be read, so that no mount of another account
// could be told.
bool ReadMountTable(const Kernel& k);
// The table as it is now, read again only when it changed.
const std::vector<MountLine>& CurrentMounts(const Kernel& k);
// The line of the mount `id`, or null.
const MountLine* MountById(const Kernel& k, uint64_t id);
// Whether the mount is one the machine does not enter: a FUSE mount whose
// owner is not the running account (or that names none), mapped by a line
// of `drives` or not. Its daemon is another account's to run or to stop: a
// look at it may wait for ever.
bool IsForeignMount(const MountLine& mount);
// The kind of the mount `id`, from the table alone: one it does not have is
// looked for again where the table changed, and one it has not even then
// (gone, or a table that can no longer be read) is not entered.
MountKind KindOfMount(const Kernel& k, uint64_t id);
// Whether the absolute host path `path` is the point of a mount the machine
// does not enter, or lies below one, by its text.
bool UnderForeignMount(const Kernel& k, std::string_view path);
// The mount of the object a descriptor holds (O_PATH will do), as
// /proc/self/fdinfo tells it without asking its file system; false when it
// cannot be read.
bool MountIdOfHeld(int fd, uint64_t* id);

}  // namespace standin
