// The NT metadata of files on an NTFS volume served by ntfs-3g, which offers
// each file's own attributes, security descriptor, times and DOS short name
// as the extended attributes "system.ntfs_*". Such a volume is known by what
// it answers, not by how it was mounted; on it the stand-in reads and writes
// these instead of keeping data of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nt/posix/host.h"

namespace standin {

// The file's NT attributes; false where the file system does not answer them.
bool NtfsAttributes(const Kernel& k, const MetaTarget& target, ULONG* attributes);
// Gives the file the attributes a caller may set (read-only, hidden, system,
// archive, temporary, offline, not indexed) of `attributes`, keeping the
// others of `current`.
NTSTATUS SetNtfsAttributes(const Kernel& k, const MetaTarget& target, ULONG current,
                           ULONG attributes);
// The file's own self-relative descriptor; false where there is none.
bool NtfsSecurity(const Kernel& k, const MetaTarget& target, std::string* descriptor);
NTSTATUS SetNtfsSecurity(const Kernel& k, const MetaTarget& target, std::string_view descriptor);
NTSTATUS SetNtfsCreationTime(const Kernel& k, const MetaTarget& target, int64_t time);
// The DOS short name; STATUS_OBJECT_NAME_NOT_FOUND when the file has none.
NTSTATUS NtfsShortName(const Kernel& k, const MetaTarget& target, std::u16string* name);
NTSTATUS SetNtfsShortName(const Kernel& k, const MetaTarget& target, std::u16string_view name);

// The DOS attributes of a host object: the volume's own where it keeps them,
// else read-only from the write bits, the kept bits from the store, folder
// and reparse point from its kind.
ULONG AttributesOf(const Kernel& k, const HostStat& st, const MetaTarget& target);
// Whether the file is read-only: no write bit, or the volume's own
// attribute where it keeps one (ntfs-3g shows every file writable).
bool IsReadOnlyFile(const Kernel& k, const HostStat& st, const MetaTarget& target);
// How many names the file has: the host's links, less a short name that NTFS
// keeps apart from the long name `name` (ntfs-3g counts it as a link).
uint64_t NameCountOf(const Kernel& k, const HostStat& st, const MetaTarget& target,
                     std::string_view name);

// The creation time: the volume's own where it keeps one, else the birth
// time, else the last write.
int64_t CreationTimeOf(const Kernel& k, const HostStat& st, const MetaTarget& target);

}  // namespace standin
