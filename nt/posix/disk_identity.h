// What a disk says of itself, read once per device number: the identity
// that records and stored data know it by, however it is mounted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/posix/kernel.h"
#include "nt/posix/unique_fd.h"

namespace standin {

// The identity of the file system of device `dev`, asked once per device
// number while the machine is up. Its own where the disk or image
// /proc/self/mountinfo names as its source can be read (NTFS, FAT, exFAT,
// ext2/3/4, XFS) or the kernel derives its fsid from its UUID (ext2/3/4,
// btrfs, tmpfs); else the device number's or the source's. `fd`, where the
// caller holds a descriptor of a file of the device, is what the file
// system is asked through: a btrfs subvolume that is mounted nowhere has no
// mount point to ask it at.
const VolumeIdentity& VolumeIdentityOf(const Kernel& k, uint64_t dev, int fd = -1);
// A mount point of device `dev` that is still that device's (O_PATH), to
// ask its file system of itself; invalid when none is mounted, or it lies
// in a mount of another account.
UniqueFd OpenMountOf(const Kernel& k, uint64_t dev);
// What the first bytes of a disk or image (its first 4 KiB are enough) say
// of the file system on it; false for none known, one whose id is null (as
// `tune2fs -U null` leaves it), or bytes cut too short.
bool ParseDiskHead(const uint8_t* head, size_t length, VolumeIdentity* out);

}  // namespace standin
