// NT metadata of files on NTFS volumes served by ntfs-3g.
#include "nt/posix/ntfs.h"

#include <cerrno>
#include <cstdlib>

#include "nt/posix/names.h"

namespace standin {
namespace {

// The bits ntfs-3g lets a caller change, as SetFileAttributes would.
constexpr ULONG kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// ntfs-3g marks a folder by its index rather than the directory bit.
constexpr ULONG kIndexPresent = 0x10000000;

// The values are big-endian, whatever the host's order.
uint64_t BigEndian(std::string_view bytes) {
    uint64_t value = 0;
    for (const char byte : bytes) {
        value = (value << 8) | static_cast<uint8_t>(byte);
    }
    return value;
}

std::string BigEndianBytes(uint64_t value, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = size; i > 0; --i) {
        bytes[i - 1] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

NTSTATUS Write(const Kernel& k, const MetaTarget& target, const char* key, std::string_view value) {
    return WriteHostAttribute(k, target, key, value) ? STATUS_SUCCESS : StatusFromErrno(errno);
}

}  // namespace

bool NtfsAttributes(const Kernel& k, const MetaTarget& target, ULONG* attributes) {
    std::string value;
    if (!ReadHostAttribute(k, target, "system.ntfs_attrib_be", &value) || value.size() != 4) {
        return false;
    }
    ULONG bits = static_cast<ULONG>(BigEndian(value));
    if ((bits & kIndexPresent) != 0) {
        bits = (bits & ~kIndexPresent) | FILE_ATTRIBUTE_DIRECTORY;
    }
    *attributes = bits != 0 ? bits : FILE_ATTRIBUTE_NORMAL;
    return true;
}

NTSTATUS SetNtfsAttributes(const Kernel& k, const MetaTarget& target, ULONG current,
                           ULONG attributes) {
    const ULONG kept =
        current & ~(kSettableAttributes | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY);
    const ULONG wanted = kept | (attributes & kSettableAttributes);
    if (wanted == (current & ~(FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY))) {
        return STATUS_SUCCESS;
    }
    return Write(k, target, "system.ntfs_attrib_be", BigEndianBytes(wanted, 4));
}

bool NtfsSecurity(const Kernel& k, const MetaTarget& target, std::string* descriptor) {
    return ReadHostAttribute(k, target, "system.ntfs_acl", descriptor) && !descriptor->empty();
}

NTSTATUS SetNtfsSecurity(const Kernel& k, const MetaTarget& target, std::string_view descriptor) {
    return Write(k, target, "system.ntfs_acl", descriptor);
}

NTSTATUS SetNtfsCreationTime(const Kernel& k, const MetaTarget& target, int64_t time) {
    return Write(k, target, "system.ntfs_crtime_be",
                 BigEndianBytes(static_cast<uint64_t>(time), sizeof(time)));
}

NTSTATUS NtfsShortName(const Kernel& k, const MetaTarget& target, std::u16string* name) {
    std::string value;
    if (!ReadHostAttribute(k, target, "system.ntfs_dos_name", &value) || value.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *name = HostNameToNt(value);
    return STATUS_SUCCESS;
}

NTSTATUS SetNtfsShortName(const Kernel& k, const MetaTarget& target, std::u16string_view name) {
    std::string host;
    ULONG attributes = 0;
    if (!NtfsAttributes(k, target, &attributes)) {
        return STATUS_NOT_SUPPORTED;  // no volume without short names takes one
    }
    if (name.empty() || name.size() > 12 || !NtNameToHost(name, &host)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Write(k, target, "system.ntfs_dos_name", host);
}

bool IsReadOnlyFile(const Kernel& k, const HostStat& st, const MetaTarget& target) {
    if (st.kind != HostKind::File) {
        return false;
    }
    ULONG attributes = 0;
    return (st.mode & 0222) == 0 ||
           (NtfsAttributes(k, target, &attributes) && (attributes & FILE_ATTRIBUTE_READONLY) != 0);
}

uint64_t NameCountOf(const Kernel& k, const HostStat& st, const MetaTarget& target,
                     std::string_view name) {
    std::u16string short_name;
    if (st.links < 2 || st.kind != HostKind::File ||
        !NT_SUCCESS(NtfsShortName(k, target, &short_name)) ||
        NamesEqualIgnoringCase(short_name, HostNameToNt(name))) {
        return st.links;
    }
    return st.links - 1;
}

int64_t CreationTimeOf(const Kernel& k, const HostStat& st, const MetaTarget& target) {
    std::string value;
    if (ReadHostAttribute(k, target, "system.ntfs_crtime_be", &value) && value.size() == 8) {
        return static_cast<int64_t>(BigEndian(value));
    }
    return st.birth_time != 0 ? st.birth_time : st.write_time;
}

namespace {

// A file is sparse when its holes come to more than this: so small files
// that a file system keeps inside its records, and rounding, never count.
constexpr uint64_t kSparseSlack = 64 * 1024;

}  // namespace

ULONG AttributesOf(const Kernel& k, const HostStat& st, const MetaTarget& target) {
    ULONG attributes = 0;
    if (st.kind == HostKind::Link) {
        attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    } else if (NtfsAttributes(k, target, &attributes)) {
        return attributes;  // the volume keeps them all, read-only too
    } else {
        std::string value;
        if (ReadStoredData(k, target, "attributes", &value)) {
            attributes =
                static_cast<ULONG>(std::strtoul(value.c_str(), nullptr, 16)) & kStoredAttributes;
        } else {
            attributes = DefaultStoredAttributes(st);
        }
        if (st.kind == HostKind::Folder) {
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        }
        if ((st.mode & 0222) == 0) {
            attributes |= FILE_ATTRIBUTE_READONLY;
        }
        if (st.kind == HostKind::File && st.size > st.blocks * 512 + kSparseSlack) {
            attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
        }
    }
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace standin
