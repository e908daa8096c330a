// What NT asks of a file that the host keeps in its own terms: the ranges
// that hold data, the sizes of the volume, and the POSIX owner, group and
// mode set as extended attributes.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Bytes the volume reports free: the host's figure for a caller without
// privileges (the blocks kept for root are not counted), lowered by the
// setting `free-space`, a test facility.
uint64_t FreeBytes(const Kernel& k, const struct statvfs& fs) {
    uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const std::string limit(Setting(k, "free-space", ""));
    char* end = nullptr;
    const unsigned long long value = std::strtoull(limit.c_str(), &end, 10);
    if (!limit.empty() && *end == '\0' && value < free) {
        free = value;
    }
    return free;
}

// A value of one of the POSIX metadata attributes.
struct LxValues {
    bool has_uid = false;
    bool has_gid = false;
    bool has_mode = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint32_t mode = 0;
};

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

// Reads the list; only the three POSIX attributes are known (the stand-in
// keeps no extended attributes of the NT kind).
NTSTATUS ParseLxValues(const uint8_t* buffer, ULONG length, LxValues* values) {
    constexpr size_t kFixed = offsetof(FILE_FULL_EA_INFORMATION, EaName);
    for (size_t at = 0;;) {
        if (length - at < kFixed) {
            return STATUS_INVALID_PARAMETER;
        }
        FILE_FULL_EA_INFORMATION entry;
        std::memcpy(&entry, buffer + at, kFixed);
        const size_t size = kFixed + entry.EaNameLength + 1 + entry.EaValueLength;
        if (size > length - at || buffer[at + kFixed + entry.EaNameLength] != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        const auto* name = reinterpret_cast<const char*>(buffer + at + kFixed);
        const uint8_t* value = buffer + at + kFixed + entry.EaNameLength + 1;
        uint32_t number = 0;
        if (entry.EaValueLength != sizeof(number)) {
            return STATUS_NOT_SUPPORTED;
        }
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

// The owner and group first, then the mode: a change of owner takes away
// the set-id bits, which the mode then gives back.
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
    const bool owner = (values.has_uid && values.uid != st.uid) ||
                       (values.has_gid && values.gid != st.gid);
    if (owner && fchown(file.fd.get(), values.has_uid ? values.uid : static_cast<uid_t>(-1),
                        values.has_gid ? values.gid : static_cast<gid_t>(-1)) != 0) {
        return StatusFromErrno(errno);
    }
    if (values.has_mode && (owner || (values.mode & 07777) != (st.mode & 07777)) &&
        fchmod(file.fd.get(), values.mode & 07777) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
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
    status = (call.access & FILE_WRITE_EA) == 0 ? STATUS_ACCESS_DENIED
             : file.link || file.fd_is_path
                 ? STATUS_NOT_SUPPORTED
                 : ParseLxValues(static_cast<const uint8_t*>(buffer), length, &values);
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::SetInformation, DevicePath(file), call.access,
                            FileStatLxInformation);
    }
    if (NT_SUCCESS(status)) {
        status = SetLxValues(file, values);
    }
    return Finish(k, call, io, status, 0);
}

NTSTATUS NTAPI NtQueryVolumeInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, PVOID information,
                                            ULONG length, FS_INFORMATION_CLASS information_class) {
    if (io == nullptr || information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (information_class != FileFsSizeInformation &&
        information_class != FileFsAttributeInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (length < (information_class == FileFsSizeInformation
                      ? sizeof(FILE_FS_SIZE_INFORMATION)
                      : offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName))) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    FileCall call;
    NTSTATUS status = BeginFileCall(k, handle, nullptr, &call);
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::QueryVolume, DevicePath(*call.file), call.access,
                            information_class);
    }
    struct statvfs fs {};
    if (NT_SUCCESS(status) && fstatvfs(call.file->fd.get(), &fs) != 0) {
        status = StatusFromErrno(errno);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (information_class == FileFsAttributeInformation) {
        // Names as the host keeps them; the file system's name is not given.
        FILE_FS_ATTRIBUTE_INFORMATION attributes{};
        attributes.FileSystemAttributes =
            FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK |
            ((fs.f_flag & ST_RDONLY) != 0 ? FILE_READ_ONLY_VOLUME : 0);
        attributes.MaximumComponentNameLength = static_cast<LONG>(fs.f_namemax);
        constexpr size_t kFixed = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        std::memcpy(information, &attributes, kFixed);
        return Finish(k, call, io, STATUS_SUCCESS, kFixed);
    }
    // Sectors of 512 bytes where the block size allows, as disks report them.
    const uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : 512;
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
    status = CheckFault(k, StandInOp::QueryInformation, DevicePath(file), call.access, code);
    ULONG_PTR written = 0;
    if (NT_SUCCESS(status)) {
        status = QueryAllocatedRanges(file, input, input_length, output, output_length, &written);
    }
    return Finish(k, call, io, status, written);
}
