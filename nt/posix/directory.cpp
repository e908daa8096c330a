// Directory listings: NtQueryDirectoryFile.
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nt/posix/file.h"
#include "nt/posix/names.h"
#include "nt/posix/ntfs.h"

namespace standin {
namespace {

ULONG FixedSize(FILE_INFORMATION_CLASS information_class) {
    return information_class == FileDirectoryInformation
               ? offsetof(FILE_DIRECTORY_INFORMATION, FileName)
               : offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
}

// Whether the folder is its volume's own, by what it is rather than by
// the name it was opened by.
bool IsVolumeFolder(const FileObject& folder, const HostStat& here) {
    HostStat root;
    return StatFd(folder.volume->folder.get(), &root) == 0 && here.dev == root.dev &&
           here.ino == root.ino;
}

// Takes the listing. Entries are sorted the way NTFS returns them, "." and
// ".." first below the root of a volume.
NTSTATUS TakeListing(const Kernel& k, const FileObject& folder, std::u16string pattern,
                     DirectoryScan* scan) {
    scan->pattern = std::move(pattern);
    scan->entries.clear();
    scan->next = 0;
    scan->returned_any = false;
    const int fd = openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return StatusFromErrno(error);
    }
    // A listing that breaks off (a disk gone) is a failure, not its end.
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view host(entry->d_name);
        if (host == "." || host == "..") {
            continue;
        }
        std::u16string name = HostNameToNt(host);
        if (NameMatchesPattern(name, scan->pattern)) {
            scan->entries.push_back({std::string(host), std::move(name), entry->d_type});
        }
    }
    const int error = errno;
    closedir(listing);
    if (error != 0) {
        return StatusFromErrno(error);
    }
    std::sort(scan->entries.begin(), scan->entries.end(), [](const auto& a, const auto& b) {
        const int order = CompareNamesIgnoringCase(a.name, b.name);
        return order != 0 ? order < 0 : a.name < b.name;
    });
    HostStat here;
    const bool looked = StatFd(folder.fd.get(), &here) == 0;
    scan->plain = looked && std::find(k.plain_devices.begin(), k.plain_devices.end(), here.dev) !=
                                k.plain_devices.end();
    scan->plain_dev = here.dev;
    if (!looked || !IsVolumeFolder(folder, here)) {
        for (const char16_t* dots : {u"..", u"."}) {
            if (NameMatchesPattern(dots, scan->pattern)) {
                scan->entries.insert(scan->entries.begin(), {std::string(), dots, DT_DIR});
            }
        }
    }
    return STATUS_SUCCESS;
}

// The host state of one listed entry, looked at where its disk keeps no
// NTFS values (nothing more is read of it), else read from a hold of it
// (`held`), the same way in either case (HoldEntry):
// STATUS_SUCCESS, STATUS_NO_SUCH_FILE when it is gone or is not part of the
// machine (special files, hidden folders), STATUS_MOUNT_POINT_NOT_RESOLVED
// for another account's mount, of which nothing is asked, or why it cannot
// be looked at.
NTSTATUS StatEntry(const Kernel& k, const FileObject& folder, const DirectoryScan& scan,
                   const DirectoryScan::Entry& entry, UniqueFd* held, HostStat* st) {
    if (entry.host.empty()) {
        const char* which = entry.name == u"." ? "" : "..";
        return StatusFromErrno(StatAt(folder.fd.get(), which, true, st));
    }
    if (k.fault_hook != nullptr) {
        const NTSTATUS fault =
            CheckFault(k, StandInOp::ListedEntry, DevicePath(folder) + u'\\' + entry.name, 0, 0);
        if (!NT_SUCCESS(fault)) {
            return fault;
        }
    }
    const int dir = folder.fd.get();
    int error = scan.plain ? LookAtEntry(k, dir, entry.host.c_str(), st) : -1;
    // Another disk's root, or what the listing reads more of than its state,
    // is held, and what it reads goes through the hold.
    if (error < 0 || (error == 0 && st->dev != scan.plain_dev)) {
        error = HoldEntry(k, dir, entry.host.c_str(), 0, held, st);
    }
    if (error == ENOENT || (error == 0 && (st->kind == HostKind::Special || IsHidden(k, *st)))) {
        return STATUS_NO_SUCH_FILE;
    }
    return StatusFromErrno(error);
}

// Whether a look at an entry failed as its disk does when it is gone or
// failing, which ends the listing rather than the entry.
bool IsDiskLost(NTSTATUS status) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_IO_DEVICE_ERROR;
}

// The record of an entry that was looked at (`st`, through its hold
// `held`), but its name.
void FillEntry(Kernel& k, FileObject& folder, const DirectoryScan::Entry& entry, const HostStat& st,
               int held, FILE_INFORMATION_CLASS information_class,
               FILE_ID_BOTH_DIR_INFORMATION* record) {
    MetaTarget target;
    // What was checked is what is read: a mount made at the name since is
    // not asked (without a hold, nothing is read by the name).
    target.fd = held;
    target.fd_is_path = true;
    target.dir_fd = folder.fd.get();
    target.name = entry.host.empty() ? (entry.name == u"." ? "." : "..") : entry.host.c_str();
    target.dev = st.dev;
    target.ino = st.ino;
    target.birth_time = st.birth_time;
    target.on_drive_c = IsMachineDrive(*folder.volume);
    record->CreationTime.QuadPart = CreationTimeOf(k, st, target);
    record->LastAccessTime.QuadPart = st.access_time;
    record->LastWriteTime.QuadPart = st.write_time;
    record->ChangeTime.QuadPart = st.change_time;
    record->EndOfFile.QuadPart = st.kind == HostKind::File ? static_cast<LONGLONG>(st.size) : 0;
    record->AllocationSize.QuadPart = static_cast<LONGLONG>(st.blocks * 512);
    record->FileAttributes = AttributesOf(k, st, target);
    if (information_class == FileIdBothDirectoryInformation) {
        record->EaSize = st.kind == HostKind::Link ? LinkReparseTag(k, target) : 0;
        record->FileId.QuadPart = static_cast<LONGLONG>(FileIdOf(k, st.dev, st.ino, held));
        if (!entry.host.empty()) {
            RememberFileId(k, FileIdOf(k, st.dev, st.ino, held), folder.volume,
                           folder.path.Below(u"\\" + entry.name));
        }
    }
}

// Writes one entry at `out`; the bytes it needs, which may be more than
// `room` (then only what fits is written). Without `looked` (the entry
// could not be looked at, `status` says why), only what its folder's
// listing says: its name and whether it is a folder, with no times, size
// or id. Another account's mount is a folder that is a reparse point of the
// stand-in's own tag, which no walk enters: its daemon is never asked.
ULONG WriteEntry(Kernel& k, FileObject& folder, const DirectoryScan::Entry& entry, NTSTATUS status,
                 const HostStat* looked, int held, FILE_INFORMATION_CLASS information_class,
                 uint8_t* out, ULONG room) {
    const ULONG fixed = FixedSize(information_class);
    FILE_ID_BOTH_DIR_INFORMATION record{};
    record.FileNameLength = static_cast<ULONG>(entry.name.size() * 2);
    if (status == STATUS_MOUNT_POINT_NOT_RESOLVED) {
        record.FileAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        record.EaSize = IO_REPARSE_TAG_FOREIGN_MOUNT_STANDIN;
    } else if (looked == nullptr) {
        record.FileAttributes =
            entry.type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    } else {
        FillEntry(k, folder, entry, *looked, held, information_class, &record);
    }
    // The shorter record is the first 64 bytes of the longer one.
    std::memcpy(out, &record, std::min(fixed, room));
    const ULONG needed = fixed + record.FileNameLength;
    if (room > fixed) {
        std::memcpy(out + fixed, entry.name.data(), std::min(room - fixed, record.FileNameLength));
    }
    return needed;
}

NTSTATUS QueryDirectory(Kernel& k, FileObject& folder, ACCESS_MASK access, IO_STATUS_BLOCK* io,
                        uint8_t* buffer, ULONG length, FILE_INFORMATION_CLASS information_class,
                        bool single, const UNICODE_STRING* file_name, bool restart) {
    if (!folder.directory || folder.fd_is_path) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((access & FILE_LIST_DIRECTORY) == 0) {
        return STATUS_ACCESS_DENIED;
    }
    NTSTATUS status = CheckFault(k, StandInOp::QueryDirectory, folder, access, information_class);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (folder.scan == nullptr || restart) {
        std::u16string pattern = u"*";
        if (file_name != nullptr && file_name->Length != 0 && file_name->Buffer != nullptr) {
            pattern.assign(file_name->Buffer, file_name->Length / 2);
        } else if (folder.scan != nullptr) {
            pattern = folder.scan->pattern;
        }
        auto scan = std::make_unique<DirectoryScan>();
        status = TakeListing(k, folder, std::move(pattern), scan.get());
        if (!NT_SUCCESS(status)) {
            return status;
        }
        folder.scan = std::move(scan);
    }
    DirectoryScan& scan = *folder.scan;
    ULONG used = 0;
    ULONG previous = 0;
    bool any = false;
    while (scan.next < scan.entries.size()) {
        const DirectoryScan::Entry& entry = scan.entries[scan.next];
        HostStat st;
        UniqueFd held;
        const NTSTATUS looked = StatEntry(k, folder, scan, entry, &held, &st);
        if (looked == STATUS_NO_SUCH_FILE) {
            ++scan.next;  // vanished since the listing, or not part of the machine
            continue;
        }
        if (IsDiskLost(looked)) {
            // Told after the entries before it; it stays next, so it is
            // tried again by the next call.
            if (any) {
                break;
            }
            return looked;
        }
        const ULONG start = (used + 7) & ~7u;
        if (start > length) {
            break;
        }
        const ULONG room = length - start;
        // An entry that cannot be looked at is still listed, as its folder
        // has it: the listing goes on, and whoever opens it learns why.
        const ULONG needed =
            WriteEntry(k, folder, entry, looked, NT_SUCCESS(looked) ? &st : nullptr, held.get(),
                       information_class, buffer + start, room);
        if (needed > room) {
            if (any) {
                break;  // it comes first in the next call
            }
            scan.returned_any = true;
            io->Information = room;
            return STATUS_BUFFER_OVERFLOW;
        }
        if (any) {
            const ULONG offset = start - previous;
            std::memcpy(buffer + previous, &offset, sizeof(offset));
        }
        std::memset(buffer + start, 0, sizeof(ULONG));  // NextEntryOffset: last so far
        previous = start;
        used = start + needed;
        any = true;
        ++scan.next;
        if (single) {
            break;
        }
    }
    if (!any) {
        return scan.returned_any ? STATUS_NO_MORE_FILES : STATUS_NO_SUCH_FILE;
    }
    scan.returned_any = true;
    io->Information = used;
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc,
                                    PVOID /*apc_context*/, IO_STATUS_BLOCK* io, PVOID information,
                                    ULONG length, FILE_INFORMATION_CLASS information_class,
                                    BOOLEAN return_single_entry, UNICODE_STRING* file_name,
                                    BOOLEAN restart_scan) {
    if (io == nullptr || information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    if (apc != nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (information_class != FileDirectoryInformation &&
        information_class != FileIdBothDirectoryInformation) {
        return STATUS_INVALID_INFO_CLASS;
    }
    if (length < FixedSize(information_class)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (file_name != nullptr && file_name->Length % 2 != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KernelLock lock;
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    Object* signal = nullptr;
    NTSTATUS status = LookupHandle(lock.k, handle, &kFileType, &object, &access);
    if (NT_SUCCESS(status)) {
        status = BeginEvent(lock.k, event, &signal);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    io->Information = 0;
    status = QueryDirectory(lock.k, *static_cast<FileObject*>(object), access, io,
                            static_cast<uint8_t*>(information), length, information_class,
                            return_single_entry != 0, file_name, restart_scan != 0);
    io->Status = status;
    CompleteEvent(lock.k, signal);
    return status;
}
