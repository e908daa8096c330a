// Reading, writing and the information classes of files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "nt/posix/device.h"
#include "nt/posix/file.h"
#include "nt/posix/names.h"
#include "nt/posix/ntfs.h"

namespace standin {
namespace {

constexpr ULONG kSynchronousOptions = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;

bool IsSynchronous(const FileObject& file) {
    return (file.options & kSynchronousOptions) != 0;
}

bool UsesFilePosition(const LARGE_INTEGER* offset) {
    return offset == nullptr ||
           (offset->u.HighPart == -1 && offset->u.LowPart == FILE_USE_FILE_POINTER_POSITION);
}

// Where an I/O call starts: an explicit offset, or the position of a
// synchronous handle.
NTSTATUS StartOffset(const FileObject& file, const LARGE_INTEGER* offset, int64_t* start) {
    if (UsesFilePosition(offset)) {
        if (!IsSynchronous(file)) {
            return STATUS_INVALID_PARAMETER;
        }
        *start = file.position;
        return STATUS_SUCCESS;
    }
    if (offset->QuadPart < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *start = offset->QuadPart;
    return STATUS_SUCCESS;
}

NTSTATUS CheckDataObject(const FileObject& file) {
    return file.directory || file.link || file.fd_is_path ? STATUS_INVALID_DEVICE_REQUEST
                                                          : STATUS_SUCCESS;
}

NTSTATUS ReadFile(Kernel& k, FileObject& file, ACCESS_MASK access, IO_STATUS_BLOCK* io,
                  uint8_t* buffer, ULONG length, const LARGE_INTEGER* offset) {
    if ((access & FILE_READ_DATA) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    NTSTATUS status = CheckDataObject(file);
    int64_t start = 0;
    if (NT_SUCCESS(status)) {
        status = StartOffset(file, offset, &start);
    }
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::Read, file, access, 0);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG done = 0;
    while (done < length) {
        const ssize_t got =
            pread(file.fd.get(), buffer + done, length - done, static_cast<off_t>(start + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            if (done == 0) {
                return StatusFromErrno(errno);
            }
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<ULONG>(got);
    }
    if (done == 0 && length != 0) {
        return STATUS_END_OF_FILE;
    }
    io->Information = done;
    if (IsSynchronous(file)) {
        file.position = start + done;
    }
    return STATUS_SUCCESS;
}

NTSTATUS WriteFile(Kernel& k, FileObject& file, ACCESS_MASK access, IO_STATUS_BLOCK* io,
                   const uint8_t* data, ULONG length, const LARGE_INTEGER* offset) {
    if ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    NTSTATUS status = CheckDataObject(file);
    const bool to_end =
        (access & FILE_WRITE_DATA) == 0 || (offset != nullptr && offset->u.HighPart == -1 &&
                                            offset->u.LowPart == FILE_WRITE_TO_END_OF_FILE);
    int64_t start = 0;
    if (NT_SUCCESS(status) && to_end) {
        HostStat st;
        status = StatFd(file.fd.get(), &st) == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
        start = static_cast<int64_t>(st.size);
    } else if (NT_SUCCESS(status)) {
        status = StartOffset(file, offset, &start);
    }
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::Write, file, access, 0);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG done = 0;
    while (done < length) {
        const ssize_t put =
            pwrite(file.fd.get(), data + done, length - done, static_cast<off_t>(start + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            // A full disk still reports what was written.
            status = put < 0 ? WriteStatusFromErrno(file.fd.get(), errno, length - done)
                             : STATUS_DISK_FULL;
            break;
        }
        done += static_cast<ULONG>(put);
    }
    io->Information = done;
    if (IsSynchronous(file)) {
        file.position = start + done;
    }
    return status;
}

using IoWork = NTSTATUS (*)(Kernel& k, FileObject& file, ACCESS_MASK access, IO_STATUS_BLOCK* io,
                            uint8_t* buffer, ULONG length, const LARGE_INTEGER* offset);

// A device's file object: reads go to its read slot and may pend; a
// synchronous handle then waits here for the read to complete.
NTSTATUS RunDeviceIo(KernelLock& lock, Object* object, ACCESS_MASK access, HANDLE event,
                     IO_STATUS_BLOCK* io, void* buffer, ULONG length, bool reading) {
    if (!IsFileObject(object)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (!reading || object->type->read == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Object* signal = nullptr;
    NTSTATUS status = BeginEvent(lock.k, event, &signal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    io->Information = 0;
    status = object->type->read(lock.k, object, access, signal, io, buffer, length);
    if (status == STATUS_PENDING) {
        io->Status = STATUS_PENDING;
        if ((static_cast<DeviceFile*>(object)->options & kSynchronousOptions) != 0) {
            WaitForObjects(lock, {object}, false, nullptr);
            status = io->Status;
        }
        return status;
    }
    io->Status = status;
    CompleteEvent(lock.k, signal);
    return status;
}

NTSTATUS RunIo(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, IO_STATUS_BLOCK* io,
               const void* buffer, ULONG length, const LARGE_INTEGER* offset, IoWork work) {
    if (io == nullptr || (buffer == nullptr && length != 0)) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (apc != nullptr) {
        return STATUS_NOT_SUPPORTED;  // no APC is ever queued
    }
    KernelLock lock;
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    NTSTATUS status = LookupHandle(lock.k, handle, nullptr, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (object->type != &kFileType) {
        return RunDeviceIo(lock, object, access, event, io, const_cast<void*>(buffer), length,
                           work == ReadFile);
    }
    Object* signal = nullptr;
    status = BeginEvent(lock.k, event, &signal);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    io->Information = 0;
    status = work(lock.k, *static_cast<FileObject*>(object), access, io,
                  static_cast<uint8_t*>(const_cast<void*>(buffer)), length, offset);
    io->Status = status;
    CompleteEvent(lock.k, signal);
    return status;
}

NTSTATUS WriteWork(Kernel& k, FileObject& file, ACCESS_MASK access, IO_STATUS_BLOCK* io,
                   uint8_t* buffer, ULONG length, const LARGE_INTEGER* offset) {
    return WriteFile(k, file, access, io, buffer, length, offset);
}

// Neither 0 nor -1 changes a time; -1 on Windows also stops later automatic
// updates, which the host cannot do.
timespec HostTime(const LARGE_INTEGER& time) {
    if (time.QuadPart == 0 || time.QuadPart == -1) {
        return timespec{0, UTIME_OMIT};
    }
    const int64_t since_1970 = time.QuadPart - 116444736000000000LL;
    int64_t seconds = since_1970 / 10000000;
    int64_t rest = since_1970 % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

NTSTATUS SetBasic(Kernel& k, FileObject& file, const FILE_BASIC_INFORMATION& basic) {
    if (basic.LastAccessTime.QuadPart < -1 || basic.LastWriteTime.QuadPart < -1) {
        return STATUS_INVALID_PARAMETER;
    }
    HostStat st;
    if (StatFd(file.fd.get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    // A time the file has already, to the 100 ns NT keeps, is left as the
    // host has it, so that putting back what was read changes nothing.
    const auto changed = [](const LARGE_INTEGER& time, int64_t now) {
        return time.QuadPart == now ? timespec{0, UTIME_OMIT} : HostTime(time);
    };
    const timespec times[2] = {changed(basic.LastAccessTime, st.access_time),
                               changed(basic.LastWriteTime, st.write_time)};
    // A file held for its name alone (a link as itself) is reached through
    // what stands for the object, never its name again.
    const std::string held = HeldObjectPath(file.fd.get());
    if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) {
        const int result = file.fd_is_path ? utimensat(AT_FDCWD, held.c_str(), times, 0)
                                           : futimens(file.fd.get(), times);
        if (result != 0) {
            return StatusFromErrno(errno);
        }
    }
    if (file.link) {
        return STATUS_SUCCESS;  // a host link holds no attributes
    }
    const MetaTarget target = MetaOf(file, st);
    if (ULONG current = 0; NtfsAttributes(k, target, &current)) {
        // The volume keeps the creation time and every attribute itself.
        NTSTATUS status = basic.CreationTime.QuadPart > 0
                              ? SetNtfsCreationTime(k, target, basic.CreationTime.QuadPart)
                              : STATUS_SUCCESS;
        if (NT_SUCCESS(status) && basic.FileAttributes != 0) {
            status = SetNtfsAttributes(k, target, current, basic.FileAttributes);
        }
        return status;
    }
    if (basic.FileAttributes == 0) {
        return STATUS_SUCCESS;  // 0 keeps the attributes
    }
    const bool read_only = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    const bool change_mode = read_only != ((st.mode & 0222) == 0);
    const auto set_mode = [&]() {
        const mode_t mode = read_only ? (st.mode & 07555) : ((st.mode & 07777) | 0200);
        const int result = file.fd_is_path ? fchmodat(AT_FDCWD, held.c_str(), mode, 0)
                                           : fchmod(file.fd.get(), mode);
        return result == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
    };
    // The host lets an owner keep extended attributes only on a writable
    // file: the write bit comes back first and goes last.
    NTSTATUS status = change_mode && !read_only ? set_mode() : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Bits the file already has are not written again, and the default is
    // kept as no value: so that putting back what a file had leaves it as
    // it was.
    const ULONG bits = basic.FileAttributes & kStoredAttributes;
    if (bits == DefaultStoredAttributes(st)) {
        status = ClearStoredData(k, target, "attributes");
    } else if (bits != (AttributesOf(k, st, target) & kStoredAttributes)) {
        char text[16];
        std::snprintf(text, sizeof(text), "%08X", bits);
        status = WriteStoredData(k, target, "attributes", text);
    }
    if (NT_SUCCESS(status) && change_mode && read_only) {
        status = set_mode();
    }
    return status;
}

// A file system that can only empty a file (FAT through FUSE refuses every
// other length) has a file this open made shortened by emptying it and
// writing back what stays: the program's own new files only.
NTSTATUS SetEndOfFile(const FileObject& file, int64_t end) {
    const int fd = file.fd.get();
    HostStat st;
    if (StatFd(fd, &st) != 0) {
        return StatusFromErrno(errno);
    }
    if (static_cast<uint64_t>(end) == st.size) {
        return STATUS_SUCCESS;
    }
    if (ftruncate(fd, static_cast<off_t>(end)) == 0) {
        return STATUS_SUCCESS;
    }
    if (errno != EPERM || !file.created || static_cast<uint64_t>(end) > st.size) {
        return StatusFromErrno(errno);
    }
    const auto length = static_cast<size_t>(end);
    std::unique_ptr<char[]> kept(new (std::nothrow) char[length == 0 ? 1 : length]);
    if (kept == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (size_t done = 0; done < length;) {
        const ssize_t got = pread(fd, kept.get() + done, length - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0 ? STATUS_UNSUCCESSFUL : StatusFromErrno(errno);
        }
        done += static_cast<size_t>(got);
    }
    if (ftruncate(fd, 0) != 0) {
        return StatusFromErrno(errno);
    }
    for (size_t done = 0; done < length;) {
        const ssize_t put = pwrite(fd, kept.get() + done, length - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return put == 0 ? STATUS_DISK_FULL : WriteStatusFromErrno(fd, errno, length - done);
        }
        done += static_cast<size_t>(put);
    }
    return STATUS_SUCCESS;
}

bool FolderIsEmpty(const FileObject& file) {
    const int fd = openat(file.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    bool empty = true;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(listing);
    return empty;
}

NTSTATUS SetDisposition(Kernel& k, FileObject& file, ACCESS_MASK access, bool remove) {
    if ((access & DELETE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (!remove) {
        UnmarkForDeletion(*file.node);
        return STATUS_SUCCESS;
    }
    HostStat st;
    if (StatFd(file.fd.get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    // Read-only keeps a file, but not one of several names of it (see
    // OpenOnVolume).
    if (file.host_name == "." || (IsReadOnlyFile(k, st, MetaOf(file, st)) &&
                                  NameCountOf(k, st, MetaOf(file, st), file.host_name) <= 1)) {
        return STATUS_CANNOT_DELETE;
    }
    if (file.directory && !FolderIsEmpty(file)) {
        return STATUS_DIRECTORY_NOT_EMPTY;
    }
    const NTSTATUS status = CheckFault(k, StandInOp::Delete, file, access, 0);
    if (NT_SUCCESS(status)) {
        MarkForDeletion(file);
    }
    return status;
}

// Where a rename puts the file: a full NT name, walked from its drive's
// folder; a name below RootDirectory, walked from the descriptor that
// handle holds; or a bare name in the file's own folder, through the
// descriptor the file object holds for it. Neither folder is looked up by
// name again: wherever it has gone, the file goes into it. `target`'s
// nt_path is relative to `*base`.
NTSTATUS ResolveRenameTarget(Kernel& k, const FileObject& file, HANDLE root,
                             std::u16string_view name, HostEntry* target, SharedPath* base) {
    if (name.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (root != nullptr) {
        FileObject* folder = nullptr;
        status = LookupFile(k, root, &folder);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (!folder->directory || name.front() == u'\\') {
            return STATUS_INVALID_PARAMETER;
        }
        if (folder->volume != file.volume) {
            return STATUS_NOT_SAME_DEVICE;
        }
        status = ResolveBelowFolder(k, folder->fd, name, true, target);
        *base = folder->path;
    } else if (name.front() != u'\\') {
        if (name.find(u'\\') != std::u16string_view::npos) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        status = ResolveBelowFolder(k, file.parent, name, true, target);
        *base = file.path.Folder();
    } else {
        Resolved resolved;
        status = ResolveName(k, name, false, &resolved);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (resolved.object != file.volume) {
            return STATUS_NOT_SAME_DEVICE;
        }
        status = ResolveHostEntry(k, *file.volume, resolved.remainder, true, target);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (target->name == "." || target->trailing_separator) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    return STATUS_SUCCESS;
}

// Whether an existing target may be replaced, as Windows decides it: never a
// folder, a read-only or open file, nor one whose descriptor withholds DELETE
// while its folder's withholds FILE_DELETE_CHILD.
NTSTATUS CheckReplaceable(Kernel& k, const Volume& volume, const HostEntry& target) {
    const HostStat& st = target.st;
    if (st.kind == HostKind::Folder || st.kind == HostKind::Special) {
        return STATUS_ACCESS_DENIED;
    }
    if (st.kind == HostKind::Link) {
        return STATUS_SUCCESS;  // the link itself is replaced, never its target
    }
    MetaTarget meta;
    meta.dir_fd = target.ParentFd();
    meta.name = target.name.c_str();
    meta.dev = st.dev;
    meta.ino = st.ino;
    meta.birth_time = st.birth_time;
    meta.on_drive_c = IsMachineDrive(volume);
    if (IsReadOnlyFile(k, st, meta)) {
        return STATUS_ACCESS_DENIED;
    }
    const auto node = k.nodes.find({st.dev, st.ino});
    if (node != k.nodes.end() && node->second->objects != 0) {
        return STATUS_ACCESS_DENIED;
    }
    ACCESS_MASK granted = 0;
    if (NT_SUCCESS(CheckFileAccess(k, meta, st, DELETE, &granted))) {
        return STATUS_SUCCESS;
    }
    HostStat folder;
    if (StatFd(target.ParentFd(), &folder) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    MetaTarget parent;
    parent.fd = target.ParentFd();
    parent.fd_is_path = true;
    parent.dev = folder.dev;
    parent.ino = folder.ino;
    parent.birth_time = folder.birth_time;
    parent.on_drive_c = meta.on_drive_c;
    return NT_SUCCESS(CheckFileAccess(k, parent, folder, FILE_DELETE_CHILD, &granted))
               ? STATUS_SUCCESS
               : STATUS_ACCESS_DENIED;
}

// The host's error for a refusal a fault hook gives a step the host takes
// by name: a disk full or read-only, else a refusal as such.
int ErrnoOfFault(NTSTATUS status) {
    return status == STATUS_DISK_FULL               ? ENOSPC
           : status == STATUS_MEDIA_WRITE_PROTECTED ? EROFS
                                                    : EACCES;
}

// Whether the entry `name` of `folder` is the file `own` (a link as itself).
bool NamesFile(int folder, const char* name, const HostStat& own) {
    HostStat st;
    return StatAt(folder, name, false, &st) == 0 && st.dev == own.dev && st.ino == own.ino;
}

// Moves the handle's own file to a name that is free, or fails (EEXIST when
// the name is taken; ESTALE, with nothing moved, when the file's name stood
// for another file by the time of the move). The host renames by name, so
// what came out is compared with the handle's file and put back when it is
// another. Where renameat2's flags are refused (FUSE drivers), a link (which
// fails rather than replaces) is checked and the old name then unlinked;
// where links are refused too (FAT), the name is looked up and then renamed,
// the best such a file system allows.
int MoveOwnFile(Kernel& k, const FileObject& file, const HostEntry& target, const HostStat& own) {
    const int from = file.parent.get();
    const char* old_name = file.host_name.c_str();
    const int to = target.ParentFd();
    const char* new_name = target.name.c_str();
    // How the move was made decides how it is undone.
    enum class Move { Flags, Link, Plain } how = Move::Flags;
    DiskFacts* disk = DriveDiskFacts(k, own.dev);
    const bool refused = !k.rename_flags || (disk != nullptr && disk->refuses_no_replace);
    int result = refused ? -1 : renameat2(from, old_name, to, new_name, RENAME_NOREPLACE);
    if (refused) {
        errno = EINVAL;
    }
    if (result != 0 && errno == EINVAL && !file.directory) {
        if (disk != nullptr) {
            disk->refuses_no_replace = true;  // for a file, EINVAL says nothing else
        }
        how = Move::Link;
        result = linkat(from, old_name, to, new_name, 0);
    }
    if (result != 0 && (errno == EINVAL || errno == EPERM || errno == EOPNOTSUPP ||
                        errno == ENOSYS || errno == EMLINK)) {
        how = Move::Plain;
        HostStat taken;
        if (StatAt(to, new_name, false, &taken) == 0) {
            errno = EEXIST;
            return -1;
        }
        result = renameat(from, old_name, to, new_name);
    }
    if (result != 0) {
        return result;
    }
    if (!NamesFile(to, new_name, own)) {
        // Another file had taken the old name: it goes back there as it was,
        // never over what has taken the old name since.
        HostStat taken;
        if (how == Move::Link) {
            unlinkat(to, new_name, 0);
        } else if (how == Move::Flags) {
            renameat2(to, new_name, from, old_name, RENAME_NOREPLACE);
        } else if (StatAt(from, old_name, false, &taken) != 0) {
            renameat(to, new_name, from, old_name);
        }
        errno = ESTALE;
        return -1;
    }
    // The old name's removal is a change of its own, which a fault hook may
    // meet: a kill between the two leaves the file both names.
    if (how == Move::Link && NamesFile(from, old_name, own)) {
        int error = 0;
        const NTSTATUS fault = CheckFault(k, StandInOp::Delete, file, DELETE, 0);
        if (!NT_SUCCESS(fault)) {
            error = ErrnoOfFault(fault);
        } else if (unlinkat(from, old_name, 0) != 0) {
            error = errno;
        }
        if (error != 0) {
            // A file left with both names has not moved.
            unlinkat(to, new_name, 0);
            errno = error;
            return -1;
        }
    }
    return 0;
}

// Every file object open on the file of (dev, ino) is now the entry `name`
// of `parent`, known as `path`.
void MoveFileObjects(Kernel& k, uint64_t dev, uint64_t ino, int parent, const std::string& name,
                     const SharedPath& path) {
    for (const HandleEntry& entry : k.handles) {
        if (entry.object == nullptr || entry.object->type != &kFileType) {
            continue;
        }
        auto& other = *static_cast<FileObject*>(entry.object);
        if (other.node != nullptr && other.node->dev == dev && other.node->ino == ino &&
            (other.parent.get() != parent || other.host_name != name)) {
            other.parent.reset(fcntl(parent, F_DUPFD_CLOEXEC, 0));
            other.host_name = name;
            other.path = path;
        }
    }
}

// The file and the file at the target trade names in one host step
// (renameat2's RENAME_EXCHANGE), where the file system can. What comes out
// at each name is compared with what was there before and exchanged back
// when it is another: a name that stood for something else by then.
NTSTATUS ExchangeFiles(Kernel& k, FileObject& file, HostEntry& target, const SharedPath& to_path,
                       const HostStat& own) {
    if (!target.exists) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (file.directory || file.link || target.st.kind != HostKind::File) {
        return STATUS_INVALID_PARAMETER;
    }
    if (target.st.dev == own.dev && target.st.ino == own.ino) {
        return STATUS_INVALID_PARAMETER;
    }
    DiskFacts* disk = DriveDiskFacts(k, own.dev);
    if (!k.rename_flags || (disk != nullptr && disk->refuses_exchange)) {
        return STATUS_NOT_SUPPORTED;
    }
    const int from = file.parent.get();
    const int to = target.ParentFd();
    if (renameat2(from, file.host_name.c_str(), to, target.name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return StatusFromErrno(errno);
        }
        if (disk != nullptr) {
            disk->refuses_exchange = true;
        }
        return STATUS_NOT_SUPPORTED;
    }
    if (!NamesFile(to, target.name.c_str(), own) ||
        !NamesFile(from, file.host_name.c_str(), target.st)) {
        renameat2(to, target.name.c_str(), from, file.host_name.c_str(), RENAME_EXCHANGE);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    const std::string name = file.host_name;
    const SharedPath path = file.path;
    MoveDeletion(*file.node, from, name, to, target.name);
    if (const auto other = k.nodes.find({target.st.dev, target.st.ino}); other != k.nodes.end()) {
        MoveDeletion(*other->second, to, target.name, from, name);
    }
    MoveFileObjects(k, target.st.dev, target.st.ino, from, name, path);
    MoveFileObjects(k, own.dev, own.ino, to, target.name, to_path);
    RememberFileId(k, FileIdOf(k, own.dev, own.ino), file.volume, to_path);
    RememberFileId(k, FileIdOf(k, target.st.dev, target.st.ino), file.volume, path);
    return STATUS_SUCCESS;
}

// FileRenameInformation, and FileRenameInformationEx with its flags: none,
// FILE_RENAME_REPLACE_IF_EXISTS or the stand-in's FILE_RENAME_EXCHANGE_STANDIN.
NTSTATUS Rename(Kernel& k, FileObject& file, ACCESS_MASK access, const void* information,
                ULONG length, FILE_INFORMATION_CLASS information_class) {
    FILE_RENAME_INFORMATION_EX rename;
    constexpr ULONG kFixed = offsetof(FILE_RENAME_INFORMATION_EX, FileName);
    std::memcpy(&rename, information, kFixed);
    if (information_class == FileRenameInformation) {
        FILE_RENAME_INFORMATION plain;
        std::memcpy(&plain, information, offsetof(FILE_RENAME_INFORMATION, FileName));
        rename.Flags = plain.ReplaceIfExists != FALSE_B ? FILE_RENAME_REPLACE_IF_EXISTS : 0;
    }
    if (rename.Flags != 0 && rename.Flags != FILE_RENAME_REPLACE_IF_EXISTS &&
        rename.Flags != FILE_RENAME_EXCHANGE_STANDIN) {
        return STATUS_INVALID_PARAMETER;
    }
    if (rename.FileNameLength % 2 != 0 || rename.FileNameLength > length - kFixed) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((access & DELETE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (file.host_name == "." || file.node->unlinked) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name(rename.FileNameLength / 2, u'\0');
    std::memcpy(name.data(), static_cast<const uint8_t*>(information) + kFixed,
                rename.FileNameLength);
    HostEntry target;
    SharedPath base;
    NTSTATUS status = ResolveRenameTarget(k, file, rename.RootDirectory, name, &target, &base);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HostStat own;
    if (StatAt(file.parent.get(), file.host_name.c_str(), false, &own) != 0 ||
        own.dev != file.node->dev || own.ino != file.node->ino) {
        return STATUS_OBJECT_NAME_NOT_FOUND;  // the name stands for something else now
    }
    if (rename.Flags == FILE_RENAME_EXCHANGE_STANDIN) {
        return ExchangeFiles(k, file, target, base.Below(target.nt_path), own);
    }
    if (target.exists && rename.Flags != FILE_RENAME_REPLACE_IF_EXISTS &&
        (target.st.dev != own.dev || target.st.ino != own.ino)) {
        // A rename that replaces nothing takes the name exactly as given:
        // where the file system keeps names that differ only in case,
        // another file's such name is another name, not this one taken.
        const std::u16string_view last = std::u16string_view(name).substr(name.rfind(u'\\') + 1);
        std::string exact;
        if (NtNameToHost(last, &exact) && exact != target.name) {
            target.exists = false;
            target.name = std::move(exact);
            const size_t cut = target.nt_path.rfind(u'\\') + 1;
            target.nt_path.replace(cut, std::u16string::npos, last);
        }
    }
    const bool replacing = target.exists;
    if (replacing) {
        if (target.st.dev == own.dev && target.st.ino == own.ino) {
            return STATUS_SUCCESS;  // its own name, or another of its names
        }
        if (rename.Flags != FILE_RENAME_REPLACE_IF_EXISTS) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        status = file.directory ? STATUS_ACCESS_DENIED : CheckReplaceable(k, *file.volume, target);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The file replaced loses its last name, and its stored data with it.
    const bool last = replacing && target.st.kind != HostKind::Link && target.st.links <= 1;
    const bool recorded = last && RecordLastName(k, target.ParentFd(), target.name, target.st);
    const int result = replacing ? renameat(file.parent.get(), file.host_name.c_str(),
                                            target.ParentFd(), target.name.c_str())
                                 : MoveOwnFile(k, file, target, own);
    const int error = errno;
    if (last) {
        EndLastName(k, target.st, recorded, result == 0);
    }
    if (result != 0) {
        if (error == ESTALE) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        return error == EEXIST ? STATUS_OBJECT_NAME_COLLISION : StatusFromErrno(error);
    }
    MoveDeletion(*file.node, file.parent.get(), file.host_name, target.ParentFd(), target.name);
    if (target.parent.valid()) {
        file.parent = std::move(target.parent);
    } else {
        file.parent = target.held_parent;
    }
    file.host_name = std::move(target.name);
    file.path = base.Below(target.nt_path);
    RememberFileId(k, FileIdOf(k, own.dev, own.ino), file.volume, file.path);
    return STATUS_SUCCESS;
}

// As much of the name as fits; STATUS_BUFFER_OVERFLOW when not all of it.
NTSTATUS PutShortName(Kernel& k, const FileObject& file, const HostStat& st, void* information,
                      ULONG length, IO_STATUS_BLOCK* io) {
    std::u16string name;
    NTSTATUS status = NtfsShortName(k, MetaOf(file, st), &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    constexpr ULONG kFixed = offsetof(FILE_NAME_INFORMATION, FileName);
    const auto bytes = static_cast<ULONG>(name.size() * sizeof(char16_t));
    const ULONG room = length - kFixed;
    const ULONG put = bytes < room ? bytes : room - room % 2;
    std::memcpy(information, &bytes, sizeof(bytes));
    std::memcpy(static_cast<uint8_t*>(information) + kFixed, name.data(), put);
    status = put == bytes ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
    io->Status = status;
    io->Information = kFixed + put;
    return status;
}

NTSTATUS SetShortName(Kernel& k, const FileObject& file, ACCESS_MASK access,
                      const void* information, ULONG length) {
    constexpr ULONG kFixed = offsetof(FILE_NAME_INFORMATION, FileName);
    ULONG bytes = 0;
    std::memcpy(&bytes, information, sizeof(bytes));
    if (bytes % 2 != 0 || bytes > length - kFixed) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((access & DELETE) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (!PrivilegeEnabled(k.token, SE_RESTORE_PRIVILEGE)) {
        return STATUS_PRIVILEGE_NOT_HELD;
    }
    if (file.link || file.host_name == ".") {
        return STATUS_INVALID_PARAMETER;
    }
    HostStat st;
    if (StatFd(file.fd.get(), &st) != 0) {
        return StatusFromErrno(errno);
    }
    std::u16string name(bytes / 2, u'\0');
    std::memcpy(name.data(), static_cast<const uint8_t*>(information) + kFixed, bytes);
    return SetNtfsShortName(k, MetaOf(file, st), name);
}

ULONG SizeOfClass(FILE_INFORMATION_CLASS information_class) {
    switch (information_class) {
        case FileBasicInformation:
            return sizeof(FILE_BASIC_INFORMATION);
        case FileStandardInformation:
            return sizeof(FILE_STANDARD_INFORMATION);
        case FileInternalInformation:
        case FilePositionInformation:
        case FileEndOfFileInformation:
            return sizeof(LARGE_INTEGER);
        case FileDispositionInformation:
            return sizeof(FILE_DISPOSITION_INFORMATION);
        case FileRenameInformation:
            return offsetof(FILE_RENAME_INFORMATION, FileName);  // the name follows
        case FileRenameInformationEx:
            return offsetof(FILE_RENAME_INFORMATION_EX, FileName);
        case FileAlternateNameInformation:
        case FileShortNameInformation:
            return offsetof(FILE_NAME_INFORMATION, FileName);
        case FileStatLxInformation:
            return sizeof(FILE_STAT_LX_INFORMATION);
        case FileAttributeTagInformation:
            return sizeof(FILE_ATTRIBUTE_TAG_INFORMATION);
        default:
            return 0;
    }
}

}  // namespace
}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtReadFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID /*apc_context*/,
                          IO_STATUS_BLOCK* io, PVOID buffer, ULONG length, LARGE_INTEGER* offset,
                          ULONG* /*key*/) {
    return RunIo(file, event, apc, io, buffer, length, offset, ReadFile);
}

NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID /*apc_context*/,
                           IO_STATUS_BLOCK* io, const void* buffer, ULONG length,
                           LARGE_INTEGER* offset, ULONG* /*key*/) {
    return RunIo(file, event, apc, io, buffer, length, offset, WriteWork);
}

NTSTATUS NTAPI NtQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, PVOID information,
                                      ULONG length, FILE_INFORMATION_CLASS information_class) {
    if (io == nullptr || information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    const ULONG size = SizeOfClass(information_class);
    if (size == 0 || information_class == FileEndOfFileInformation ||
        information_class == FileDispositionInformation ||
        information_class == FileRenameInformation ||
        information_class == FileRenameInformationEx ||
        information_class == FileShortNameInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (length < size) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    NTSTATUS status = LookupHandle(k, handle, &kFileType, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto& file = *static_cast<FileObject*>(object);
    if ((information_class == FileBasicInformation || information_class == FileStatLxInformation ||
         information_class == FileAttributeTagInformation) &&
        (access & FILE_READ_ATTRIBUTES) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    status = CheckFault(k, StandInOp::QueryInformation, file, access, information_class);
    // An object's id is its for as long as it is open: no need to ask.
    const bool id_known = information_class == FileInternalInformation && file.node != nullptr;
    HostStat st;
    if (NT_SUCCESS(status) && !id_known && StatFd(file.fd.get(), &st) != 0) {
        status = StatusFromErrno(errno);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (id_known) {
        st.dev = file.node->dev;
        st.ino = file.node->ino;
    }
    switch (information_class) {
        case FileAlternateNameInformation:
            return PutShortName(k, file, st, information, length, io);
        case FileBasicInformation: {
            FILE_BASIC_INFORMATION basic{};
            basic.CreationTime.QuadPart = CreationTimeOf(k, st, MetaOf(file, st));
            basic.LastAccessTime.QuadPart = st.access_time;
            basic.LastWriteTime.QuadPart = st.write_time;
            basic.ChangeTime.QuadPart = st.change_time;
            basic.FileAttributes = AttributesOf(k, st, MetaOf(file, st));
            std::memcpy(information, &basic, sizeof(basic));
            break;
        }
        case FileAttributeTagInformation: {
            FILE_ATTRIBUTE_TAG_INFORMATION tag{};
            tag.FileAttributes = AttributesOf(k, st, MetaOf(file, st));
            tag.ReparseTag = file.link ? LinkReparseTag(k, MetaOf(file, st)) : 0;
            std::memcpy(information, &tag, sizeof(tag));
            break;
        }
        case FileStandardInformation: {
            FILE_STANDARD_INFORMATION standard{};
            standard.AllocationSize.QuadPart = static_cast<LONGLONG>(st.blocks * 512);
            standard.EndOfFile.QuadPart = file.directory ? 0 : static_cast<LONGLONG>(st.size);
            standard.NumberOfLinks =
                static_cast<ULONG>(NameCountOf(k, st, MetaOf(file, st), file.host_name));
            standard.DeletePending = file.node->delete_pending ? TRUE_B : FALSE_B;
            standard.Directory = file.directory ? TRUE_B : FALSE_B;
            std::memcpy(information, &standard, sizeof(standard));
            break;
        }
        case FileInternalInformation: {
            const uint64_t id = FileIdOf(k, st.dev, st.ino, file.fd.get());
            RememberFileId(k, id, file.volume, file.path);
            std::memcpy(information, &id, sizeof(id));
            break;
        }
        case FileStatLxInformation: {
            // The host's own owner, group and mode, which no descriptor holds whole.
            FILE_STAT_LX_INFORMATION lx{};
            lx.FileId.QuadPart = static_cast<LONGLONG>(FileIdOf(k, st.dev, st.ino));
            lx.CreationTime.QuadPart = CreationTimeOf(k, st, MetaOf(file, st));
            lx.LastAccessTime.QuadPart = st.access_time;
            lx.LastWriteTime.QuadPart = st.write_time;
            lx.ChangeTime.QuadPart = st.change_time;
            lx.AllocationSize.QuadPart = static_cast<LONGLONG>(st.blocks * 512);
            lx.EndOfFile.QuadPart = file.directory ? 0 : static_cast<LONGLONG>(st.size);
            lx.FileAttributes = AttributesOf(k, st, MetaOf(file, st));
            lx.ReparseTag = file.link ? LinkReparseTag(k, MetaOf(file, st)) : 0;
            lx.NumberOfLinks =
                static_cast<ULONG>(NameCountOf(k, st, MetaOf(file, st), file.host_name));
            lx.EffectiveAccess = access;
            lx.LxFlags =
                LX_FILE_METADATA_HAS_UID | LX_FILE_METADATA_HAS_GID | LX_FILE_METADATA_HAS_MODE;
            lx.LxUid = st.uid;
            lx.LxGid = st.gid;
            lx.LxMode = st.mode;
            std::memcpy(information, &lx, sizeof(lx));
            break;
        }
        default: {
            const int64_t position = file.position;
            std::memcpy(information, &position, sizeof(position));
            break;
        }
    }
    io->Status = STATUS_SUCCESS;
    io->Information = size;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, PVOID information,
                                    ULONG length, FILE_INFORMATION_CLASS information_class) {
    if (io == nullptr || information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    const ULONG size = SizeOfClass(information_class);
    if (size == 0 || information_class == FileStandardInformation ||
        information_class == FileInternalInformation ||
        information_class == FileStatLxInformation ||
        information_class == FileAttributeTagInformation ||
        information_class == FileAlternateNameInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (length < size) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    NTSTATUS status = LookupHandle(k, handle, &kFileType, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto& file = *static_cast<FileObject*>(object);
    status = CheckFault(k, StandInOp::SetInformation, file, access, information_class);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    switch (information_class) {
        case FileBasicInformation: {
            FILE_BASIC_INFORMATION basic;
            std::memcpy(&basic, information, sizeof(basic));
            status = (access & FILE_WRITE_ATTRIBUTES) == 0 ? STATUS_ACCESS_DENIED
                                                           : SetBasic(k, file, basic);
            break;
        }
        case FileEndOfFileInformation: {
            int64_t end = 0;
            std::memcpy(&end, information, sizeof(end));
            if ((access & FILE_WRITE_DATA) == 0) {
                status = STATUS_ACCESS_DENIED;
            } else if (file.directory || file.link || file.fd_is_path || end < 0) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                status = SetEndOfFile(file, end);
            }
            break;
        }
        case FilePositionInformation: {
            int64_t position = 0;
            std::memcpy(&position, information, sizeof(position));
            if (position < 0) {
                status = STATUS_INVALID_PARAMETER;
            } else {
                file.position = position;
            }
            break;
        }
        case FileRenameInformation:
        case FileRenameInformationEx:
            status = Rename(k, file, access, information, length, information_class);
            break;
        case FileShortNameInformation:
            status = SetShortName(k, file, access, information, length);
            break;
        default: {
            FILE_DISPOSITION_INFORMATION disposition;
            std::memcpy(&disposition, information, sizeof(disposition));
            status = SetDisposition(k, file, access, disposition.DeleteFile != 0);
            break;
        }
    }
    if (NT_SUCCESS(status)) {
        io->Status = status;
        io->Information = 0;
    }
    return status;
}

NTSTATUS NTAPI NtFlushBuffersFile(HANDLE handle, IO_STATUS_BLOCK* io) {
    if (io == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    NTSTATUS status = LookupHandle(lock.k, handle, &kFileType, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const auto& file = *static_cast<FileObject*>(object);
    if ((access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    // A folder's flush writes its entries through: a name made in it stays.
    status = file.directory && !file.fd_is_path ? STATUS_SUCCESS : CheckDataObject(file);
    if (NT_SUCCESS(status)) {
        status = CheckFault(lock.k, StandInOp::Flush, file, access, 0);
    }
    if (status == kStandInSkipFlush) {
        status = STATUS_SUCCESS;
    } else if (NT_SUCCESS(status) && fsync(file.fd.get()) != 0) {
        status = StatusFromErrno(errno);
    } else if (NT_SUCCESS(status) && !file.directory) {
        // What the stand-in keeps of the file in `metadata/` is part of it.
        HostStat st;
        status = StatFd(file.fd.get(), &st) == 0 ? FlushStoredData(lock.k, MetaOf(file, st))
                                                 : StatusFromErrno(errno);
    }
    if (NT_SUCCESS(status)) {
        io->Status = status;
        io->Information = 0;
    }
    return status;
}
