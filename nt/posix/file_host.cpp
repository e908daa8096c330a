// What NT asks of a file that the host keeps in its own terms: the ranges
// that hold data, the sizes of the volume, the POSIX owner, group, mode and
// access ACL read and set as extended attributes, and the host's own
// extended attributes as such.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nt/posix/disk_identity.h"
#include "nt/posix/file.h"

namespace standin {
namespace {

// The file object of a handle for a call that completes at once; `event`
// is reset now and set by Finish.
struct FileCall {
    FileObject* file = nullptr;
    ACCESS_MASK access = 0;
    Object* signal = nullptr;
};

NTSTATUS BeginFileCall(Kernel& k, HANDLE handle, HANDLE event, FileCall* call) {
    Object* object = nullptr;
    NTSTATUS status = LookupHandle(k, handle, &kFileType, &object, &call->access);
    if (NT_SUCCESS(status)) {
        call->file = static_cast<FileObject*>(object);
        status = BeginEvent(k, event, &call->signal);
    }
    return status;
}

NTSTATUS Finish(Kernel& k, const FileCall& call, IO_STATUS_BLOCK* io, NTSTATUS status,
                ULONG_PTR information) {
    io->Status = status;
    io->Information = information;
    CompleteEvent(k, call.signal);
    return status;
}

// The ranges of [start, end) that hold data, as the host's SEEK_DATA and
// SEEK_HOLE find them (a file system without holes gives the whole span).
NTSTATUS QueryAllocatedRanges(const FileObject& file, const void* input, ULONG input_length,
                              void* output, ULONG output_length, ULONG_PTR* written) {
    FILE_ALLOCATED_RANGE_BUFFER asked;
    if (input_length < sizeof(asked)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(&asked, input, sizeof(asked));
    if (asked.FileOffset.QuadPart < 0 || asked.Length.QuadPart < 0 ||
        asked.Length.QuadPart > INT64_MAX - asked.FileOffset.QuadPart) {
        return STATUS_INVALID_PARAMETER;
    }
    if (output_length < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    HostStat st;
    if (StatFd(file.fd.get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    const int64_t end =
        std::min(asked.FileOffset.QuadPart + asked.Length.QuadPart, static_cast<int64_t>(st.size));
    const ULONG room = output_length / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    ULONG count = 0;
    for (int64_t at = asked.FileOffset.QuadPart; at < end;) {
        const off_t data = lseek(file.fd.get(), static_cast<off_t>(at), SEEK_DATA);
        if (data < 0 && errno == ENXIO) {
            break;  // only a hole is left
        }
        const off_t hole = data < 0 ? -1 : lseek(file.fd.get(), data, SEEK_HOLE);
        if (data < 0 || hole < 0) {
            return StatusFromErrno(errno);
        }
        if (data >= end) {
            break;
        }
        if (count == room) {
            *written = count * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
            return STATUS_BUFFER_OVERFLOW;
        }
        FILE_ALLOCATED_RANGE_BUFFER range;
        range.FileOffset.QuadPart = data;
        range.Length.QuadPart = std::min<int64_t>(hole, end) - data;
        std::memcpy(static_cast<uint8_t*>(output) + count * sizeof(range), &range, sizeof(range));
        ++count;
        at = hole;
    }
    *written = count * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    return STATUS_SUCCESS;
}

// The size of the blocks the volume counts, as statvfs gives it.
uint64_t BlockSize(const struct statfs& fs) {
    return fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize)
                            : static_cast<uint64_t>(fs.f_bsize);
}

// Bytes the volume reports free: the host's figure for a caller without
// privileges (the blocks kept for root are not counted), lowered by the
// setting `free-space`, a test facility.
uint64_t FreeBytes(const Kernel& k, const struct statfs& fs) {
    uint64_t free = static_cast<uint64_t>(fs.f_bavail) * BlockSize(fs);
    const std::string limit(Setting(k, "free-space", ""));
    char* end = nullptr;
    const unsigned long long value = std::strtoull(limit.c_str(), &end, 10);
    if (!limit.empty() && *end == '\0' && value < free) {
        free = value;
    }
    return free;
}

// Whether the call may go on with a file's extended attributes: the handle
// needs `right`, and a link or a file opened for its name alone has none.
NTSTATUS EaStatus(const FileCall& call, ACCESS_MASK right) {
    if ((call.access & right) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    return call.file->link || call.file->fd_is_path ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
}

// Where the host keeps a file's access ACL, in the kernel's own form.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr size_t kEaFixed = offsetof(FILE_FULL_EA_INFORMATION, EaName);
constexpr size_t kMaxEaValue = 0xFFFF;

// The values of the POSIX metadata attributes a list sets.
struct LxValues {
    bool has_uid = false;
    bool has_gid = false;
    bool has_mode = false;
    bool has_acl = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;
    std::string acl;  // empty: none
    // Host extended attributes by name; a host attribute may be empty.
    std::vector<std::pair<std::string, std::string>> host;
};

// The host's extended attributes that are the file's own and that this
// process may set: its user's, and for root its security and trusted ones.
// The stand-in's own stored data and the system's (ACLs, NTFS metadata,
// given as what they are) are not among them.
bool IsHostAttribute(std::string_view name) {
    if (name.starts_with("user.")) {
        return !name.starts_with("user.scourex.");
    }
    return geteuid() == 0 && (name.starts_with("security.") || name.starts_with("trusted."));
}

bool NameIs(const char* name, size_t length, const char* wanted) {
    if (length != std::strlen(wanted)) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 32) : name[i];
        if (c != wanted[i]) {
            return false;
        }
    }
    return true;
}

// Reads the list: the host's extended attributes under their own names, and
// the POSIX attributes. "$LXACL" holds the access ACL in the kernel's form,
// or nothing to have none.
NTSTATUS ParseLxValues(const uint8_t* buffer, ULONG length, LxValues* values) {
    for (size_t at = 0;;) {
        if (length - at < kEaFixed) {
            return STATUS_INVALID_PARAMETER;
        }
        FILE_FULL_EA_INFORMATION entry;
        std::memcpy(&entry, buffer + at, kEaFixed);
        const size_t size = kEaFixed + entry.EaNameLength + 1 + entry.EaValueLength;
        if (size > length - at || buffer[at + kEaFixed + entry.EaNameLength] != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto* name = reinterpret_cast<const char*>(buffer + at + kEaFixed);
        const uint8_t* value = buffer + at + kEaFixed + entry.EaNameLength + 1;
        uint32_t number = 0;
        if (IsHostAttribute(std::string_view(name, entry.EaNameLength))) {
            values->host.emplace_back(
                std::string(name, entry.EaNameLength),
                std::string(reinterpret_cast<const char*>(value), entry.EaValueLength));
        } else if (NameIs(name, entry.EaNameLength, "$LXACL")) {
            values->has_acl = true;
            values->acl.assign(reinterpret_cast<const char*>(value), entry.EaValueLength);
        } else if (entry.EaValueLength != sizeof(number)) {
            return STATUS_NOT_SUPPORTED;
        } else {
            std::memcpy(&number, value, sizeof(number));
            if (NameIs(name, entry.EaNameLength, "$LXUID")) {
                values->has_uid = true;
                values->uid = number;
            } else if (NameIs(name, entry.EaNameLength, "$LXGID")) {
                values->has_gid = true;
                values->gid = number;
            } else if (NameIs(name, entry.EaNameLength, "$LXMOD")) {
                values->has_mode = true;
                values->mode = number;
            } else {
                return STATUS_NOT_SUPPORTED;
            }
        }
        if (entry.NextEntryOffset == 0) {
            return STATUS_SUCCESS;
        }
        if (entry.NextEntryOffset % 4 != 0 || entry.NextEntryOffset < size ||
            entry.NextEntryOffset > length - at) {
            return STATUS_INVALID_PARAMETER;
        }
        at += entry.NextEntryOffset;
    }
}

// ntfs-3g serving its Windows stream interface lists a file's named streams
// in this attribute and keeps each as "name:stream"; its xattr interface
// gives them as the file's "user." attributes, the names they have here in
// either.
constexpr char kStreamList[] = "ntfs.streams.list";
constexpr std::string_view kUserPrefix = "user.";

// The file's named streams where they are kept as "name:stream"; false
// where they are not.
bool ListWindowsStreams(int fd, std::vector<std::string>* streams) {
    std::string list;
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = fgetxattr(fd, kStreamList, nullptr, 0);
        if (size < 0) {
            return false;
        }
        list.resize(static_cast<size_t>(size));
        const ssize_t got = size == 0 ? 0 : fgetxattr(fd, kStreamList, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE || attempt == 3) {
            return false;
        }
    }
    for (size_t at = 0; at < list.size();) {
        const size_t end = std::min(list.find('\0', at), list.size());
        if (end > at) {
            streams->emplace_back(list.substr(at, end - at));
        }
        at = end + 1;
    }
    return true;
}

// A named stream of the file as "name:stream" beside it, kept only while it
// is the file's: a stream has its file's inode.
NTSTATUS OpenWindowsStream(const FileObject& file, std::string_view stream, int flags,
                           UniqueFd* out) {
    const std::string name = file.host_name + ":" + std::string(stream);
    UniqueFd fd(
        openat(file.parent.get(), name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return StatusFromErrno(errno);
    }
    HostStat st;
    HostStat own;
    if (StatFd(fd.get(), &st) != 0 || StatFd(file.fd.get(), &own) != 0 || st.dev != own.dev ||
        st.ino != own.ino) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *out = std::move(fd);
    return STATUS_SUCCESS;
}

NTSTATUS ReadWindowsStream(const FileObject& file, std::string_view stream, std::string* value) {
    UniqueFd fd;
    NTSTATUS status = OpenWindowsStream(file, stream, O_RDONLY, &fd);
    value->clear();
    char chunk[4096];
    while (NT_SUCCESS(status)) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got <= 0) {
            return got == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
        }
        value->append(chunk, static_cast<size_t>(got));
        if (value->size() > kMaxEaValue) {
            return STATUS_EA_TOO_LARGE;  // more than an attribute's value holds
        }
    }
    return status;
}

// The stream is emptied only once it is known to be the file's: a name that
// stands for another file by then keeps that file's stream as it was.
NTSTATUS WriteWindowsStream(const FileObject& file, std::string_view stream,
                            std::string_view value) {
    UniqueFd fd;
    NTSTATUS status = OpenWindowsStream(file, stream, O_WRONLY | O_CREAT, &fd);
    if (NT_SUCCESS(status) && ftruncate(fd.get(), 0) != 0) {
        status = StatusFromErrno(errno);
    }
    for (size_t done = 0; NT_SUCCESS(status) && done < value.size();) {
        const ssize_t wrote = write(fd.get(), value.data() + done, value.size() - done);
        if (wrote <= 0) {
            return wrote == 0 ? STATUS_DISK_FULL : StatusFromErrno(errno);
        }
        done += static_cast<size_t>(wrote);
    }
    return status;
}

// Sets one host extended attribute, or where the file system keeps named
// streams beside the file, the stream it stands for.
NTSTATUS SetHostAttribute(const FileObject& file, const std::string& name,
                          const std::string& value) {
    if (fsetxattr(file.fd.get(), name.c_str(), value.data(), value.size(), 0) == 0) {
        return STATUS_SUCCESS;
    }
    const int error = errno;
    std::vector<std::string> streams;
    if (error == ENOTSUP && name.starts_with(kUserPrefix) &&
        ListWindowsStreams(file.fd.get(), &streams)) {
        return WriteWindowsStream(file, std::string_view(name).substr(kUserPrefix.size()), value);
    }
    // A value larger than the file system holds is not one it keeps none of.
    return error == E2BIG     ? STATUS_EA_TOO_LARGE
           : error == ENOTSUP ? STATUS_NOT_SUPPORTED
                              : StatusFromErrno(error);
}

// A file system that keeps no ACLs keeps none of this file's either.
bool NoAcl(int error) {
    return error == ENODATA || error == EOPNOTSUPP;
}

NTSTATUS SetAccessAcl(int fd, const std::string& acl) {
    const int done = acl.empty() ? fremovexattr(fd, kAccessAcl)
                                 : fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0);
    if (done == 0 || (acl.empty() && NoAcl(errno))) {
        return STATUS_SUCCESS;
    }
    return errno == EINVAL ? STATUS_INVALID_PARAMETER : StatusFromErrno(errno);  // not an ACL
}

// The owner and group first, since a change of owner takes the set-id bits
// away; then the host's extended attributes; then the ACL, which lets in
// exactly whom it names, so that a file still private never lets in more
// than its ACL; then the mode, whose group bits are the ACL's mask and which
// brings the set-id bits back.
NTSTATUS SetLxValues(const FileObject& file, const LxValues& values) {
    HostStat st;
    if (StatFd(file.fd.get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    if (values.has_mode && (values.mode & S_IFMT) != 0 &&
        (values.mode & S_IFMT) != (st.mode & S_IFMT)) {
        return STATUS_INVALID_PARAMETER;  // the kind of a file is not changed
    }
    // What the file has already is not asked for again: a file system that
    // keeps no owner or mode refuses every change, even to the same value.
    const bool owner =
        (values.has_uid && values.uid != st.uid) || (values.has_gid && values.gid != st.gid);
    if (owner && fchown(file.fd.get(), values.has_uid ? values.uid : static_cast<uid_t>(-1),
                        values.has_gid ? values.gid : static_cast<gid_t>(-1)) != 0) {
        return StatusFromErrno(errno);
    }
    // After the owner, whose change takes a file's capabilities away.
    for (const auto& [name, value] : values.host) {
        if (const NTSTATUS status = SetHostAttribute(file, name, value); !NT_SUCCESS(status)) {
            return status;
        }
    }
    if (values.has_acl) {
        if (const NTSTATUS status = SetAccessAcl(file.fd.get(), values.acl); !NT_SUCCESS(status)) {
            return status;
        }
    }
    if (values.has_mode &&
        (owner || values.has_acl || (values.mode & 07777) != (st.mode & 07777)) &&
        fchmod(file.fd.get(), values.mode & 07777) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

// The value of one POSIX attribute of the file; nothing for a name the
// stand-in does not keep, as for an attribute a file lacks.
NTSTATUS LxValueOf(const FileObject& file, const char* name, size_t length, std::string* value) {
    value->clear();
    if (NameIs(name, length, "$LXACL")) {
        for (;;) {
            const ssize_t size = fgetxattr(file.fd.get(), kAccessAcl, nullptr, 0);
            if (size < 0) {
                return NoAcl(errno) ? STATUS_SUCCESS : StatusFromErrno(errno);
            }
            if (static_cast<size_t>(size) > kMaxEaValue) {
                return STATUS_EA_TOO_LARGE;  // more than an attribute's value holds
            }
            value->resize(static_cast<size_t>(size));
            const ssize_t got = fgetxattr(file.fd.get(), kAccessAcl, value->data(), value->size());
            if (got >= 0) {
                value->resize(static_cast<size_t>(got));
                return STATUS_SUCCESS;
            }
            if (errno != ERANGE) {
                return NoAcl(errno) ? STATUS_SUCCESS : StatusFromErrno(errno);
            }
        }
    }
    HostStat st;
    if (StatFd(file.fd.get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    const bool uid = NameIs(name, length, "$LXUID");
    const bool gid = NameIs(name, length, "$LXGID");
    if (uid || gid || NameIs(name, length, "$LXMOD")) {
        const uint32_t number = uid ? st.uid : gid ? st.gid : st.mode;
        value->assign(reinterpret_cast<const char*>(&number), sizeof(number));
    }
    return STATUS_SUCCESS;
}

// Asks for the size first, then reads; a value that grew meanwhile is asked
// for again.
NTSTATUS ReadHostAttributeValue(int fd, const char* name, std::string* value) {
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) {
            return errno == ENODATA                      ? STATUS_OBJECT_NAME_NOT_FOUND
                   : errno == ENOTSUP || errno == ENOSYS ? STATUS_EAS_NOT_SUPPORTED
                                                         : StatusFromErrno(errno);
        }
        if (static_cast<size_t>(size) > kMaxEaValue) {
            return STATUS_EA_TOO_LARGE;  // more than an attribute's value holds
        }
        value->resize(static_cast<size_t>(size));
        const ssize_t got = size == 0 ? 0 : fgetxattr(fd, name, value->data(), value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return STATUS_SUCCESS;
        }
        if (errno == E2BIG) {
            return STATUS_EA_TOO_LARGE;  // grown past what the host reads
        }
        if (errno != ERANGE || attempt == 3) {
            return errno == ENODATA ? STATUS_OBJECT_NAME_NOT_FOUND : StatusFromErrno(errno);
        }
    }
}

// The value of a name asked for: a host extended attribute by its host
// name, or where the file system keeps named streams beside the file, the
// stream it stands for; else a POSIX attribute. A name the file lacks, or
// its file system keeps none of, has no value.
NTSTATUS NamedValueOf(const FileObject& file, const char* name, size_t length, std::string* value) {
    const std::string_view asked(name, length);
    if (!IsHostAttribute(asked)) {
        return LxValueOf(file, name, length, value);
    }
    value->clear();
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    if (std::vector<std::string> streams;
        asked.starts_with(kUserPrefix) && ListWindowsStreams(file.fd.get(), &streams)) {
        const std::string_view stream = asked.substr(kUserPrefix.size());
        if (std::find(streams.begin(), streams.end(), stream) != streams.end()) {
            status = ReadWindowsStream(file, stream, value);
        }
    } else {
        status = ReadHostAttributeValue(file.fd.get(), std::string(asked).c_str(), value);
    }
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_EAS_NOT_SUPPORTED) {
        value->clear();
        return STATUS_SUCCESS;
    }
    return status;
}

// The names of the file's host extended attributes, in the host's order.
NTSTATUS ListHostAttributes(int fd, std::vector<std::string>* names) {
    std::string list;
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) {
            // A FUSE driver without the call, and ntfs-3g's Windows stream
            // interface, which answers it has no list, keep none.
            return errno == ENOTSUP || errno == ENODATA || errno == ENOSYS ? STATUS_SUCCESS
                                                                           : StatusFromErrno(errno);
        }
        list.resize(static_cast<size_t>(size));
        const ssize_t got = size == 0 ? 0 : flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE || attempt == 3) {
            return StatusFromErrno(errno);
        }
    }
    for (size_t at = 0; at < list.size();) {
        const size_t end = std::min(list.find('\0', at), list.size());
        const std::string_view name(list.data() + at, end - at);
        if (IsHostAttribute(name)) {
            names->emplace_back(name);
        }
        at = end + 1;
    }
    return STATUS_SUCCESS;
}

// Puts one FILE_FULL_EA_INFORMATION entry at `*out`, linked from the entry
// at `*last`; false when `output` has no room for it.
bool PutEaEntry(uint8_t* output, ULONG output_length, std::string_view name, std::string_view value,
                size_t* out, size_t* last, ULONG_PTR* written) {
    const size_t entry_size = kEaFixed + name.size() + 1 + value.size();
    if (entry_size > output_length - *out) {
        return false;
    }
    FILE_FULL_EA_INFORMATION entry{};
    entry.EaNameLength = static_cast<UCHAR>(name.size());
    entry.EaValueLength = static_cast<USHORT>(value.size());
    if (*out != 0) {
        const auto offset = static_cast<ULONG>(*out - *last);
        std::memcpy(output + *last, &offset, sizeof(offset));
    }
    std::memcpy(output + *out, &entry, kEaFixed);
    std::memcpy(output + *out + kEaFixed, name.data(), name.size());
    output[*out + kEaFixed + name.size()] = 0;
    std::memcpy(output + *out + kEaFixed + name.size() + 1, value.data(), value.size());
    *last = *out;
    *written = *out + entry_size;
    *out = std::min<size_t>((*written + 3) & ~size_t{3}, output_length);
    return true;
}

// Answers the file's host extended attributes from the `start`th on, as
// many as `output` holds (one when `single`), and remembers where the next
// query goes on.
NTSTATUS QueryHostAttributes(FileObject& file, size_t start, bool single, uint8_t* output,
                             ULONG output_length, ULONG_PTR* written) {
    std::vector<std::string> names;
    if (const NTSTATUS status = ListHostAttributes(file.fd.get(), &names); !NT_SUCCESS(status)) {
        return status;
    }
    std::vector<std::string> streams;
    ListWindowsStreams(file.fd.get(), &streams);
    const size_t attributes = names.size();
    for (const std::string& stream : streams) {
        names.push_back(std::string(kUserPrefix) + stream);
    }
    if (names.empty()) {
        return STATUS_NO_EAS_ON_FILE;
    }
    if (start >= names.size()) {
        return STATUS_NO_MORE_EAS;
    }
    size_t out = 0;
    size_t last = 0;
    for (size_t i = start; i < names.size(); ++i) {
        std::string value;
        const NTSTATUS status =
            i < attributes ? ReadHostAttributeValue(file.fd.get(), names[i].c_str(), &value)
                           : ReadWindowsStream(file, streams[i - attributes], &value);
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            file.next_ea = i + 1;  // removed since it was listed
            continue;
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (names[i].size() > 255) {
            return STATUS_NOT_SUPPORTED;  // longer than an attribute's name
        }
        if (!PutEaEntry(output, output_length, names[i], value, &out, &last, written)) {
            return out == 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
        }
        file.next_ea = i + 1;
        if (single) {
            break;
        }
    }
    return out == 0 ? STATUS_NO_MORE_EAS : STATUS_SUCCESS;
}

// Answers each name of `list` (FILE_GET_EA_INFORMATION entries) with a
// FILE_FULL_EA_INFORMATION entry, as many as `output` holds.
NTSTATUS QueryLxValues(const FileObject& file, const uint8_t* list, ULONG list_length, bool single,
                       uint8_t* output, ULONG output_length, ULONG_PTR* written) {
    constexpr size_t kGetFixed = offsetof(FILE_GET_EA_INFORMATION, EaName);
    size_t out = 0;
    size_t last = 0;
    for (size_t at = 0;;) {
        if (list_length - at < kGetFixed) {
            return STATUS_INVALID_PARAMETER;
        }
        FILE_GET_EA_INFORMATION asked;
        std::memcpy(&asked, list + at, kGetFixed);
        const size_t size = kGetFixed + asked.EaNameLength + 1;
        if (size > list_length - at || list[at + kGetFixed + asked.EaNameLength] != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto* name = reinterpret_cast<const char*>(list + at + kGetFixed);
        std::string value;
        if (const NTSTATUS status = NamedValueOf(file, name, asked.EaNameLength, &value);
            !NT_SUCCESS(status)) {
            return status;
        }
        const size_t entry_size = kEaFixed + asked.EaNameLength + 1 + value.size();
        if (entry_size > output_length - out) {
            return out == 0 ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
        }
        FILE_FULL_EA_INFORMATION entry{};
        entry.EaNameLength = asked.EaNameLength;
        entry.EaValueLength = static_cast<USHORT>(value.size());
        if (out != 0) {
            const auto offset = static_cast<ULONG>(out - last);
            std::memcpy(output + last, &offset, sizeof(offset));
        }
        std::memcpy(output + out, &entry, kEaFixed);
        std::memcpy(output + out + kEaFixed, name, asked.EaNameLength + 1U);
        std::memcpy(output + out + kEaFixed + asked.EaNameLength + 1, value.data(), value.size());
        last = out;
        *written = out + entry_size;
        out = std::min<size_t>((*written + 3) & ~size_t{3}, output_length);
        if (single || asked.NextEntryOffset == 0) {
            return STATUS_SUCCESS;
        }
        if (asked.NextEntryOffset % 4 != 0 || asked.NextEntryOffset < size ||
            asked.NextEntryOffset > list_length - at) {
            return STATUS_INVALID_PARAMETER;
        }
        at += asked.NextEntryOffset;
    }
}

constexpr long kFuseMagic = 0x65735546;

// Whether the file's disk is NTFS served by ntfs-3g (`fs` the file's file
// system): known by one look at a value only it answers, asked once of a
// drive's disk.
bool ServedByNtfs3g(Kernel& k, const FileObject& file, const struct statfs& fs) {
    if (static_cast<long>(fs.f_type) != kFuseMagic) {
        return false;
    }
    DiskFacts* disk = file.node != nullptr ? DriveDiskFacts(k, file.node->dev) : nullptr;
    if (disk != nullptr && disk->ntfs3g.has_value()) {
        return *disk->ntfs3g;
    }
    const bool ntfs = fgetxattr(file.fd.get(), "system.ntfs_attrib_be", nullptr, 0) >= 0;
    if (disk != nullptr) {
        disk->ntfs3g = ntfs;
    }
    return ntfs;
}

// Whether the file system (`fs`, the file's) gives a file one inode number
// for as long as it lives. The kernel's FAT drivers number inodes as they
// are read in, and a FUSE driver numbers what it has looked up unless it
// gives numbers of its own, as ntfs-3g does (its files' MFT numbers).
bool KeepsInodeNumbers(Kernel& k, const FileObject& file, const struct statfs& fs) {
    if (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == EXFAT_SUPER_MAGIC) {
        return false;
    }
    return static_cast<long>(fs.f_type) != kFuseMagic || ServedByNtfs3g(k, file, fs);
}

// Whether the file system may exchange two names in one step: not once the
// disk refused to (FUSE drivers), nor where renameat2's flags are taken as
// refused.
bool MayExchangeNames(Kernel& k, const FileObject& file) {
    const DiskFacts* disk = file.node != nullptr ? DriveDiskFacts(k, file.node->dev) : nullptr;
    return k.rename_flags && (disk == nullptr || !disk->refuses_exchange);
}

}  // namespace
}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtSetEaFile(HANDLE handle, IO_STATUS_BLOCK* io, PVOID buffer, ULONG length) {
    if (io == nullptr || buffer == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    FileCall call;
    NTSTATUS status = BeginFileCall(k, handle, nullptr, &call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const FileObject& file = *call.file;
    LxValues values;
    status = EaStatus(call, FILE_WRITE_EA);
    if (NT_SUCCESS(status)) {
        status = ParseLxValues(static_cast<const uint8_t*>(buffer), length, &values);
    }
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::SetInformation, file, call.access,
                            FileStatLxInformation);
    }
    if (NT_SUCCESS(status)) {
        status = SetLxValues(file, values);
    }
    return Finish(k, call, io, status, 0);
}

NTSTATUS NTAPI NtQueryEaFile(HANDLE handle, IO_STATUS_BLOCK* io, PVOID buffer, ULONG length,
                             BOOLEAN return_single_entry, PVOID ea_list, ULONG ea_list_length,
                             ULONG* ea_index, BOOLEAN restart_scan) {
    if (io == nullptr || buffer == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    FileCall call;
    NTSTATUS status = BeginFileCall(k, handle, nullptr, &call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const FileObject& file = *call.file;
    status = EaStatus(call, FILE_READ_EA);
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::QueryInformation, file, call.access,
                            FileStatLxInformation);
    }
    ULONG_PTR written = 0;
    if (NT_SUCCESS(status) && ea_list != nullptr) {
        status = QueryLxValues(file, static_cast<const uint8_t*>(ea_list), ea_list_length,
                               return_single_entry != 0, static_cast<uint8_t*>(buffer), length,
                               &written);
    } else if (NT_SUCCESS(status)) {
        // Without a list, the host's extended attributes, from the first,
        // from the index given (1 is the first) or where the last query ended.
        size_t start = restart_scan != 0 ? 0 : call.file->next_ea;
        if (ea_index != nullptr) {
            start = *ea_index != 0 ? *ea_index - 1 : ~size_t{0};
        }
        status = start == ~size_t{0}
                     ? STATUS_NONEXISTENT_EA_ENTRY
                     : QueryHostAttributes(*call.file, start, return_single_entry != 0,
                                           static_cast<uint8_t*>(buffer), length, &written);
    }
    return Finish(k, call, io, status, written);
}

NTSTATUS NTAPI NtQueryVolumeInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, PVOID information,
                                            ULONG length, FS_INFORMATION_CLASS information_class) {
    if (io == nullptr || information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    constexpr size_t kVolumeFixed = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
    if (information_class != FileFsVolumeInformation &&
        information_class != FileFsSizeInformation &&
        information_class != FileFsAttributeInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (length < (information_class == FileFsVolumeInformation ? kVolumeFixed
                  : information_class == FileFsSizeInformation
                      ? sizeof(FILE_FS_SIZE_INFORMATION)
                      : offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName))) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    FileCall call;
    NTSTATUS status = BeginFileCall(k, handle, nullptr, &call);
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::QueryVolume, *call.file, call.access,
                            information_class);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (information_class == FileFsVolumeInformation) {
        HostStat st;
        if (StatFd(call.file->fd.get(), &st) != 0) {
            return Finish(k, call, io, StatusFromErrno(errno), 0);
        }
        // The disk's own serial number, however it was mounted; 0 where it
        // has none that can be read, as what stands in for it then lasts
        // only while the disk is mounted and must not be taken for it.
        const VolumeIdentity& identity = VolumeIdentityOf(k, st.dev, call.file->fd.get());
        FILE_FS_VOLUME_INFORMATION volume{};
        volume.VolumeCreationTime.QuadPart = identity.creation_time;
        volume.VolumeSerialNumber = identity.family.empty() ? 0 : identity.serial;
        volume.VolumeLabelLength = static_cast<ULONG>(identity.label.size() * 2);
        volume.SupportsObjects = FALSE_B;
        // As much of the label as fits, in whole units, as Windows gives it.
        const size_t room = (length - kVolumeFixed) / 2 * 2;
        const size_t label = std::min<size_t>(volume.VolumeLabelLength, room);
        std::memcpy(information, &volume, kVolumeFixed);
        std::memcpy(static_cast<uint8_t*>(information) + kVolumeFixed, identity.label.data(),
                    label);
        return Finish(k, call, io,
                      label < volume.VolumeLabelLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS,
                      kVolumeFixed + label);
    }
    // Its sizes and whether it is read-only can change while it is mounted:
    // asked each time, in one call.
    struct statfs fs {};
    if (fstatfs(call.file->fd.get(), &fs) != 0) {
        return Finish(k, call, io, StatusFromErrno(errno), 0);
    }
    if (information_class == FileFsAttributeInformation) {
        // Names as the host keeps them; the file system's name is not given.
        FILE_FS_ATTRIBUTE_INFORMATION attributes{};
        attributes.FileSystemAttributes =
            FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
            ((fs.f_flags & ST_RDONLY) != 0 ? FILE_READ_ONLY_VOLUME : 0) |
            (KeepsInodeNumbers(k, *call.file, fs) ? FILE_SUPPORTS_OPEN_BY_FILE_ID : 0) |
            (ServedByNtfs3g(k, *call.file, fs) ? FILE_PERSISTENT_ACLS : 0) |
            (MayExchangeNames(k, *call.file) ? FILE_SUPPORTS_EXCHANGE_STANDIN : 0);
        attributes.MaximumComponentNameLength = static_cast<LONG>(fs.f_namelen);
        constexpr size_t kFixed = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        std::memcpy(information, &attributes, kFixed);
        return Finish(k, call, io, STATUS_SUCCESS, kFixed);
    }
    // Sectors of 512 bytes where the block size allows, as disks report them.
    const uint64_t unit = BlockSize(fs) != 0 ? BlockSize(fs) : 512;
    FILE_FS_SIZE_INFORMATION size{};
    size.BytesPerSector = unit % 512 == 0 ? 512 : static_cast<ULONG>(unit);
    size.SectorsPerAllocationUnit = static_cast<ULONG>(unit / size.BytesPerSector);
    size.TotalAllocationUnits.QuadPart = static_cast<LONGLONG>(fs.f_blocks);
    size.AvailableAllocationUnits.QuadPart = static_cast<LONGLONG>(FreeBytes(k, fs) / unit);
    std::memcpy(information, &size, sizeof(size));
    return Finish(k, call, io, STATUS_SUCCESS, sizeof(size));
}

NTSTATUS NTAPI NtFsControlFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc,
                               PVOID /*apc_context*/, IO_STATUS_BLOCK* io, ULONG code, PVOID input,
                               ULONG input_length, PVOID output, ULONG output_length) {
    if (io == nullptr || (input == nullptr && input_length != 0) ||
        (output == nullptr && output_length != 0)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (apc != nullptr) {
        return STATUS_NOT_SUPPORTED;  // every control completes at once
    }
    KernelLock lock;
    Kernel& k = lock.k;
    FileCall call;
    NTSTATUS status = BeginFileCall(k, handle, event, &call);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const FileObject& file = *call.file;
    if (code == FSCTL_SET_SPARSE) {
        // Every host file may have holes: nothing to change.
        const bool writable = (call.access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES)) != 0;
        return Finish(k, call, io,
                      !writable                                        ? STATUS_ACCESS_DENIED
                      : file.directory || file.link || file.fd_is_path ? STATUS_INVALID_PARAMETER
                                                                       : STATUS_SUCCESS,
                      0);
    }
    if (code != FSCTL_QUERY_ALLOCATED_RANGES) {
        return Finish(k, call, io, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    if ((call.access & FILE_READ_DATA) == 0) {
        return Finish(k, call, io, STATUS_ACCESS_DENIED, 0);
    }
    if (file.directory || file.link || file.fd_is_path) {
        return Finish(k, call, io, STATUS_INVALID_PARAMETER, 0);
    }
    status = CheckFault(k, StandInOp::QueryInformation, file, call.access, code);
    ULONG_PTR written = 0;
    if (NT_SUCCESS(status)) {
        status = QueryAllocatedRanges(file, input, input_length, output, output_length, &written);
    }
    return Finish(k, call, io, status, written);
}
