// Opening, creating, closing and deleting files and folders.
#include "nt/posix/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>

#include "nt/posix/ntfs.h"

namespace standin {

void MarkForDeletion(FileObject& file) {
    FileNode& node = *file.node;
    node.delete_pending = true;
    HostStat folder;
    if (file.host_name == "." || StatFd(file.parent.get(), &folder) != 0) {
        return;
    }
    for (const FileNode::DeleteName& entry : node.delete_names) {
        if (entry.folder_dev == folder.dev && entry.folder_ino == folder.ino &&
            entry.name == file.host_name) {
            return;
        }
    }
    // A description of its own: the parent may be a folder handle's, whose
    // lock is that handle's alone.
    UniqueFd held(openat(file.parent.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (held.valid()) {
        node.delete_names.push_back(
            {folder.dev, folder.ino, std::move(held), file.host_name, file.directory});
    }
}

void MoveDeletion(FileNode& node, int from, const std::string& fromName, int to,
                  const std::string& toName) {
    HostStat old;
    HostStat now;
    if (!node.delete_pending || StatFd(from, &old) != 0 || StatFd(to, &now) != 0) {
        return;
    }
    for (FileNode::DeleteName& entry : node.delete_names) {
        if (entry.folder_dev == old.dev && entry.folder_ino == old.ino && entry.name == fromName) {
            UniqueFd held(fcntl(to, F_DUPFD_CLOEXEC, 0));
            if (held.valid()) {
                entry = {now.dev, now.ino, std::move(held), toName, entry.directory};
            }
            return;
        }
    }
}

void UnmarkForDeletion(FileNode& node) {
    node.delete_names.clear();
    node.delete_pending = false;
}

namespace {

constexpr ACCESS_MASK kReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kGenericRights =
    GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ | MAXIMUM_ALLOWED;
constexpr ULONG kSynchronousOptions = FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT;
// Where a file id was seen is kept for this many ids, the oldest forgotten first.
constexpr size_t kMaxRememberedIds = 16384;

ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~kGenericRights;
    if ((access & GENERIC_READ) != 0) {
        mapped |= FILE_GENERIC_READ;
    }
    if ((access & GENERIC_WRITE) != 0) {
        mapped |= FILE_GENERIC_WRITE;
    }
    if ((access & GENERIC_EXECUTE) != 0) {
        mapped |= FILE_GENERIC_EXECUTE;
    }
    if ((access & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) {
        mapped |= FILE_ALL_ACCESS;
    }
    return mapped;
}

bool TakesPartInSharing(ACCESS_MASK access) {
    return (access & (kReadAccess | kWriteAccess | DELETE)) != 0;
}

NTSTATUS CheckShare(const FileNode& node, ACCESS_MASK access, ULONG share) {
    if (!TakesPartInSharing(access)) {
        return STATUS_SUCCESS;
    }
    const uint32_t opens = node.sharing_opens;
    const bool conflict = ((access & kReadAccess) != 0 && node.shared_read < opens) ||
                          ((access & kWriteAccess) != 0 && node.shared_write < opens) ||
                          ((access & DELETE) != 0 && node.shared_delete < opens) ||
                          ((share & FILE_SHARE_READ) == 0 && node.readers != 0) ||
                          ((share & FILE_SHARE_WRITE) == 0 && node.writers != 0) ||
                          ((share & FILE_SHARE_DELETE) == 0 && node.deleters != 0);
    return conflict ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS;
}

void CountShare(FileNode& node, const FileObject& file, int step) {
    const auto add = [step](uint32_t& counter, bool yes) {
        if (yes) {
            counter += step;
        }
    };
    add(node.sharing_opens, true);
    add(node.readers, (file.access & kReadAccess) != 0);
    add(node.writers, (file.access & kWriteAccess) != 0);
    add(node.deleters, (file.access & DELETE) != 0);
    add(node.shared_read, (file.share & FILE_SHARE_READ) != 0);
    add(node.shared_write, (file.share & FILE_SHARE_WRITE) != 0);
    add(node.shared_delete, (file.share & FILE_SHARE_DELETE) != 0);
}

// Sharing reaches other processes through a lock on the open file
// description: an open that shares nothing holds it alone, any other open
// that takes part in sharing holds it with others. So an open that shares
// nothing is refused while another process has the file open for data or
// deletion, and such an open is refused while another process holds the
// file unshared. (Finer refusals, by which access is shared, stay within the
// process.)
NTSTATUS ShareWithProcesses(const FileObject& file, ACCESS_MASK access, ULONG share) {
    if (!TakesPartInSharing(access) || file.fd_is_path) {
        return STATUS_SUCCESS;
    }
    const int how = (share & FILE_SHARE_VALID_FLAGS) == 0 ? LOCK_EX : LOCK_SH;
    if (flock(file.fd.get(), how | LOCK_NB) == 0) {
        return STATUS_SUCCESS;
    }
    return errno == EWOULDBLOCK ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS;
}

bool NameDeletePending(const FileNode& node, int folder, const std::string& name) {
    HostStat st;
    if (!node.delete_pending || StatFd(folder, &st) != 0) {
        return node.delete_pending;
    }
    for (const FileNode::DeleteName& entry : node.delete_names) {
        if (entry.folder_dev == st.dev && entry.folder_ino == st.ino && entry.name == name) {
            return true;
        }
    }
    return false;
}

FileNode* FindNode(Kernel& k, const HostStat& st) {
    const auto found = k.nodes.find({st.dev, st.ino});
    return found != k.nodes.end() ? found->second.get() : nullptr;
}

int HostOpenMode(ACCESS_MASK access, bool truncating) {
    const bool write = (access & kWriteAccess) != 0 || truncating;
    const bool read = (access & kReadAccess) != 0;
    return write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
}

// Removes the name `name` of the held folder `parent` while it stands for
// the object (dev, ino); the host has no unlink of a descriptor, so this is
// as near as it comes. With the object's last name (a folder has one) its
// stored data goes. The links the object had, or 0 when nothing went.
uint64_t RemoveNameOf(Kernel& k, int parent, const std::string& name, uint64_t dev, uint64_t ino,
                      bool folder) {
    HostStat st;
    if (StatAt(parent, name.c_str(), false, &st) != 0 || st.dev != dev || st.ino != ino) {
        return 0;
    }
    const bool last = folder || st.links == 1;
    const bool recorded = last && RecordLastName(k, parent, name, st);
    const bool gone = unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0;
    if (last) {
        EndLastName(k, st, recorded, gone);
    }
    return gone ? st.links : 0;
}

// Removes each name a deletion was asked through once the last file object
// is gone, unless the name now stands for something else.
void DeleteEntries(Kernel& k, const FileNode& node) {
    for (const FileNode::DeleteName& entry : node.delete_names) {
        RemoveNameOf(k, entry.folder.get(), entry.name, node.dev, node.ino, entry.directory);
    }
}

void DestroyFile(Kernel& k, Object* object) {
    auto* file = static_cast<FileObject*>(object);
    if (FileNode* node = file->node; node != nullptr) {
        if (file->delete_on_close) {
            MarkForDeletion(*file);
        }
        if (file->shares) {
            CountShare(*node, *file, -1);
        }
        if (--node->objects == 0) {
            if (node->unlinked) {
                ForgetStoredData(k, node->dev, node->ino);
            } else if (node->delete_pending) {
                // Closed first: a FUSE driver hides a file unlinked while
                // open under a name of its own, left there if it dies.
                file->fd.reset();
                DeleteEntries(k, *node);
                CheckFault(k, StandInOp::Deleted, *file, 0, 0);
            }
            k.nodes.erase({node->dev, node->ino});
        }
    }
    // Its lock goes with the last close of its open file, unless what was
    // opened below it (or a copy made of a folder's) holds that on.
    if (file->shares && !file->fd_is_path && file->fd.valid() &&
        (file->directory || file->fd.shared())) {
        flock(file->fd.get(), LOCK_UN);
    }
    delete file;
}

std::string StoredAttributesText(ULONG attributes) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", attributes & kStoredAttributes);
    return text;
}

// Attributes given at creation or overwrite: the kept bits go to the store,
// read-only to the write bits.
NTSTATUS ApplyNewAttributes(Kernel& k, const FileObject& file, const HostStat& st,
                            ULONG attributes) {
    const MetaTarget target = MetaOf(file, st);
    if (ULONG current = 0; NtfsAttributes(k, target, &current)) {
        return SetNtfsAttributes(k, target, current,
                                 attributes | (file.directory ? 0 : FILE_ATTRIBUTE_ARCHIVE));
    }
    const ULONG stored = attributes & kStoredAttributes;
    if (!file.directory) {
        if (stored != 0 || AttributesOf(k, st, target) != FILE_ATTRIBUTE_ARCHIVE) {
            const NTSTATUS status = WriteStoredData(
                k, target, "attributes", StoredAttributesText(stored | FILE_ATTRIBUTE_ARCHIVE));
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            fchmod(file.fd.get(), st.mode & 07555) != 0) {
            return StatusFromErrno(errno);
        }
    } else if (stored != 0) {
        return WriteStoredData(k, target, "attributes", StoredAttributesText(stored));
    }
    return STATUS_SUCCESS;
}

// Removes an ACL the host gave a new object from its folder's default ACL;
// a file system that keeps none has none to remove.
bool DropInheritedAcl(int fd, const char* name) {
    return fremovexattr(fd, name) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
}

// What a guarded creation leaves on the host: exactly `mode` (whatever the
// umask took away), no entry of its folder's default ACL (masked now, it
// would let its user in once the mode gives the group bits) and the
// creator's own group, not the one a set-group-id folder hands down. The
// object gave no one else any right meanwhile. On a file system that keeps
// no owner or mode, the object is as every file there is.
NTSTATUS KeepToCreator(const FileObject& file, HostStat* st, mode_t mode, bool folder) {
    const int fd = file.fd.get();
    const gid_t group = getegid();
    const auto refused = [fd](int result) { return result != 0 && !KeepsNoOwnerOrMode(fd, errno); };
    if (!DropInheritedAcl(fd, "system.posix_acl_access") ||
        (folder && !DropInheritedAcl(fd, "system.posix_acl_default")) ||
        (st->gid != group && refused(fchown(fd, static_cast<uid_t>(-1), group))) ||
        ((st->mode & 07777) != mode && refused(fchmod(fd, mode))) || StatFd(fd, st) != 0) {
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

// The entry found held by a descriptor of its own (O_PATH), checked to be
// the object the walk found: every check and the open go through it.
NTSTATUS HoldEntry(HostEntry& entry, UniqueFd* held) {
    if (entry.self.valid()) {
        *held = std::move(entry.self);
        return STATUS_SUCCESS;  // its state was taken from it
    }
    held->reset(openat(entry.ParentFd(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    HostStat st;
    if (!held->valid()) {
        return StatusFromErrno(errno);
    }
    if (StatFd(held->get(), &st) != 0 || st.dev != entry.st.dev || st.ino != entry.st.ino ||
        st.kind != entry.st.kind) {
        return STATUS_OBJECT_NAME_NOT_FOUND;  // replaced since it was found
    }
    entry.st = st;
    return STATUS_SUCCESS;
}

// Opens or creates the entry a walk found on `volume`. With `expected_id`,
// the object found must carry that file id.
NTSTATUS OpenEntry(Kernel& k, Volume* volume, HostEntry& entry, const SharedPath& path,
                   const CreateRequest& request, uint64_t expected_id) {
    const ULONG options = request.options;
    const ULONG disposition = request.disposition;
    NTSTATUS status = STATUS_SUCCESS;
    const bool open_only = disposition == FILE_OPEN || disposition == FILE_OVERWRITE;
    if (entry.exists && entry.st.kind == HostKind::Special) {
        // FIFOs, sockets and device nodes are not part of the machine.
        return open_only ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_NAME_COLLISION;
    }
    if (expected_id != 0 &&
        (!entry.exists || FileIdOf(k, entry.st.dev, entry.st.ino) != expected_id)) {
        return STATUS_INVALID_PARAMETER;
    }
    ACCESS_MASK access = MapGenericAccess(request.access);
    const bool want_folder = (options & FILE_DIRECTORY_FILE) != 0;

    auto file = std::make_unique<FileObject>();
    file->volume = volume;
    file->path = path;
    file->share = request.share;
    file->options = options;
    file->delete_on_close = (options & FILE_DELETE_ON_CLOSE) != 0;
    ULONG_PTR information = FILE_OPENED;
    HostStat st;
    bool unnamed = false;  // created without a name on the host
    const bool temporary = !want_folder && file->delete_on_close &&
                           (request.attributes & FILE_ATTRIBUTE_TEMPORARY) != 0;

    if (!entry.exists) {
        if (open_only) {
            request.io->Information = FILE_DOES_NOT_EXIST;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (entry.trailing_separator && !want_folder) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        status = CheckFault(k, StandInOp::Create, *file, access, disposition);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const int parent = entry.ParentFd();
        const char* name = entry.name.c_str();
        // A creator that gives a descriptor decides who may use the object:
        // on the host it starts as the creator's alone.
        const bool guarded = request.security != nullptr;
        const mode_t mode = guarded ? (want_folder ? 0700 : 0600) : (want_folder ? 0777 : 0666);
        if (want_folder) {
            if (mkdirat(parent, name, mode) != 0) {
                return WriteStatusFromErrno(parent, errno, 1);
            }
            file->fd.reset(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        } else {
            // A temporary file that is to go when closed never gets a name
            // where the host can make one so: Windows keeps the name until the
            // close, but a killed process would leave the file behind.
            if (temporary) {
                file->fd.reset(openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
                unnamed = file->fd.valid();
            }
            if (!unnamed) {
                file->fd.reset(openat(parent, name,
                                      HostOpenMode(access, false) | O_CREAT | O_EXCL | O_NOFOLLOW |
                                          O_NOCTTY | O_CLOEXEC,
                                      mode));
            }
        }
        if (!file->fd.valid()) {
            return WriteStatusFromErrno(parent, errno, 1);
        }
        if (StatFd(file->fd.get(), &st) != 0) {
            return StatusFromErrno(errno);
        }
        status = ShareWithProcesses(*file, access, request.share);
        if (guarded && NT_SUCCESS(status)) {
            status = KeepToCreator(*file, &st, mode, want_folder);
        }
        if (!NT_SUCCESS(status)) {
            if (!unnamed) {
                RemoveNameOf(k, parent, entry.name, st.dev, st.ino, want_folder);
            }
            return status;
        }
        file->directory = want_folder;
        ForgetStoredData(k, st.dev, st.ino);  // left behind by an earlier file of that inode
        // Where the host could not make it without a name, it loses the name
        // now, before anything is kept of it, which then lives with it.
        if (!unnamed && temporary &&
            RemoveNameOf(k, parent, entry.name, st.dev, st.ino, false) != 0) {
            unnamed = true;
            st.links = 0;
        }
        file->created = true;
        information = FILE_CREATED;
    } else {
        if (disposition == FILE_CREATE) {
            request.io->Information = FILE_EXISTS;
            return STATUS_OBJECT_NAME_COLLISION;
        }
        const bool folder = entry.st.kind == HostKind::Folder;
        const bool overwriting = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                                 disposition == FILE_OVERWRITE_IF;
        if (entry.trailing_separator && !folder) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (want_folder && !folder && !entry.is_link) {
            return STATUS_NOT_A_DIRECTORY;
        }
        if ((options & FILE_NON_DIRECTORY_FILE) != 0 && folder) {
            return STATUS_FILE_IS_A_DIRECTORY;
        }
        if (folder && overwriting) {
            return STATUS_FILE_IS_A_DIRECTORY;
        }
        // Only the names a deletion was asked through are being deleted: the
        // file's other names still open it.
        const FileNode* node = FindNode(k, entry.st);
        if (node != nullptr && NameDeletePending(*node, entry.ParentFd(), entry.name)) {
            return STATUS_DELETE_PENDING;
        }
        UniqueFd held;
        status = HoldEntry(entry, &held);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A file with other names loses only the name it is deleted by,
        // which on the host is the folder's to give: its own descriptor and
        // read-only attribute are not asked, so that nobody has to change
        // the file (reached through its other names) to delete one name.
        MetaTarget target;
        target.fd = held.get();
        target.fd_is_path = true;
        target.dir_fd = entry.ParentFd();
        target.name = entry.name.c_str();
        target.dev = entry.st.dev;
        target.ino = entry.st.ino;
        target.birth_time = entry.st.birth_time;
        target.on_drive_c = IsMachineDrive(*volume);
        const bool may_delete =
            (request.access & (DELETE | MAXIMUM_ALLOWED)) != 0 || file->delete_on_close;
        const bool other_names = may_delete && entry.st.kind == HostKind::File &&
                                 NameCountOf(k, entry.st, target, entry.name) > 1;
        if (!entry.is_link) {
            // Overwriting writes the data, whatever else the caller asks for.
            ACCESS_MASK desired = request.access | (overwriting ? FILE_WRITE_DATA : ACCESS_MASK{0});
            if (other_names) {
                desired &= ~DELETE;
            }
            // As on Windows, an open that says it is for backup gets what its
            // list withholds by the privileges it holds: the backup privilege
            // reads a descriptor, the restore privilege writes the file and
            // its descriptor (read-only still holds, below).
            const bool forBackup = (request.options & FILE_OPEN_FOR_BACKUP_INTENT) != 0;
            const ACCESS_MASK backup =
                (forBackup && PrivilegeEnabled(k.token, SE_BACKUP_PRIVILEGE) ? READ_CONTROL
                                                                             : ACCESS_MASK{0}) |
                (forBackup && PrivilegeEnabled(k.token, SE_RESTORE_PRIVILEGE)
                     ? ACCESS_MASK{FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                   FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE}
                     : ACCESS_MASK{0});
            desired &= ~backup;
            ACCESS_MASK granted = 0;
            status = CheckFileAccess(k, target, entry.st, desired, &granted);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            if ((request.access & MAXIMUM_ALLOWED) != 0) {
                access = granted | backup | (other_names ? DELETE : ACCESS_MASK{0});
            }
        }
        // Windows keeps read-only files from being written or deleted, even
        // by an administrator; the stand-in does the same for root. Only an
        // open that may write or delete asks.
        const bool may_change = (request.access & MAXIMUM_ALLOWED) != 0 ||
                                (access & kWriteAccess) != 0 || overwriting ||
                                file->delete_on_close;
        const bool read_only = may_change && IsReadOnlyFile(k, entry.st, target);
        if (read_only && (request.access & MAXIMUM_ALLOWED) != 0) {
            access &= ~kWriteAccess;
        }
        if (read_only && ((access & kWriteAccess) != 0 || overwriting)) {
            return STATUS_ACCESS_DENIED;
        }
        if (read_only && file->delete_on_close && !other_names) {
            return STATUS_CANNOT_DELETE;
        }
        status = CheckFault(k, StandInOp::Open, *file, access, disposition);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (node != nullptr) {
            status = CheckShare(*node, access, request.share);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        const bool needs_data = (access & (kReadAccess | kWriteAccess)) != 0 || overwriting;
        // Reopened through the held descriptor, it is the object held.
        bool held_itself = folder || k.proc_fd_paths;
        if (entry.is_link) {
            file->fd = std::move(held);
            file->fd_is_path = true;
            held_itself = true;
        } else {
            const int mode = folder ? O_RDONLY | O_DIRECTORY : HostOpenMode(access, overwriting);
            // O_NONBLOCK: should a FIFO take the name's place, opening it never waits.
            file->fd.reset(ReopenHeld(k, held.get(), folder, entry.ParentFd(), entry.name.c_str(),
                                      mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!file->fd.valid() && errno == EACCES && !needs_data) {
                file->fd = std::move(held);
                file->fd_is_path = true;
                held_itself = true;
            }
        }
        if (!file->fd.valid()) {
            return StatusFromErrno(errno);
        }
        st = entry.st;
        if (!held_itself && (StatFd(file->fd.get(), &st) != 0 || st.dev != entry.st.dev ||
                             st.ino != entry.st.ino || st.kind != entry.st.kind)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;  // replaced between the look-up and the open
        }
        if (!entry.is_link && !folder && !file->fd_is_path) {
            // The flags it was opened with are known: set, not read back.
            fcntl(file->fd.get(), F_SETFL, HostOpenMode(access, overwriting));
        }
        status = ShareWithProcesses(*file, access, request.share);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        file->directory = folder;
        file->link = entry.is_link;
        if (overwriting) {
            // A link opened as itself holds no data: it stays as it is, so
            // that a caller can tell what it opened and refuse it.
            if (!entry.is_link && ftruncate(file->fd.get(), 0) != 0) {
                return StatusFromErrno(errno);
            }
            information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
        }
    }
    if (information == FILE_CREATED && request.security != nullptr) {
        status = StoreNewFileSecurity(k, *file, st, request.security);
        if (!NT_SUCCESS(status)) {
            if (!unnamed) {
                RemoveNameOf(k, entry.ParentFd(), entry.name, st.dev, st.ino, file->directory);
            }
            return status;
        }
    }
    if (information != FILE_OPENED && !file->link) {
        status = ApplyNewAttributes(k, *file, st, request.attributes);
        if (!NT_SUCCESS(status)) {
            if (information == FILE_CREATED && !unnamed) {
                RemoveNameOf(k, entry.ParentFd(), entry.name, st.dev, st.ino, file->directory);
            }
            return status;
        }
    }

    if (entry.held_parent.valid()) {
        file->parent = entry.held_parent;
    } else {
        file->parent = std::move(entry.parent);
    }
    file->host_name = std::move(entry.name);
    file->access = access;
    auto& node = k.nodes[{st.dev, st.ino}];
    if (!node) {
        node = std::make_unique<FileNode>();
        node->dev = st.dev;
        node->ino = st.ino;
    }
    file->node = node.get();
    ++node->objects;
    if (unnamed) {
        node->unlinked = true;
    }
    file->shares = TakesPartInSharing(access);
    if (file->shares) {
        CountShare(*node, *file, 1);
    }
    status = InsertHandle(k, file.release(), access, request.handle);
    if (NT_SUCCESS(status)) {
        request.io->Information = information;
    }
    return status;
}

// Opens or creates `remainder` below a volume, walked from the drive's folder.
NTSTATUS OpenOnVolume(Kernel& k, Volume* volume, std::u16string_view remainder,
                      const CreateRequest& request, uint64_t expected_id) {
    HostEntry entry;
    NTSTATUS status =
        k.fault_hook == nullptr
            ? STATUS_SUCCESS
            : CheckFault(k, StandInOp::Lookup, volume->name + std::u16string(remainder), 0, 0);
    if (NT_SUCCESS(status)) {
        status = ResolveHostEntry(k, *volume, remainder,
                                  (request.options & FILE_OPEN_REPARSE_POINT) != 0, &entry);
    }
    return NT_SUCCESS(status)
               ? OpenEntry(k, volume, entry, SharedPath(entry.nt_path), request, expected_id)
               : status;
}

NTSTATUS CreateOnVolume(Kernel& k, Object* object, std::u16string_view remainder,
                        const CreateRequest& request) {
    return OpenOnVolume(k, static_cast<Volume*>(object), remainder, request, 0);
}

// The object a handle holds, as a descriptor of its own (O_PATH): a folder
// as its own ".", a file through its descriptor where /proc has it, else by
// its name in its folder while that is still the file.
UniqueFd HoldAgain(const Kernel& k, const FileObject& object) {
    if (object.directory) {
        return UniqueFd(openat(object.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    UniqueFd held(k.proc_fd_paths
                      ? open(HeldObjectPath(object.fd.get()).c_str(), O_PATH | O_CLOEXEC)
                      : openat(object.parent.get(), object.host_name.c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC));
    HostStat now;
    HostStat was;
    if (held.valid() && (StatFd(held.get(), &now) != 0 || StatFd(object.fd.get(), &was) != 0 ||
                         now.dev != was.dev || now.ino != was.ino)) {
        held.reset();
        errno = ENOENT;
    }
    return held;
}

// Opens or creates `name` below the folder a handle holds, walked from the
// folder's descriptor, never from the path remembered for it. An empty name
// is the object the handle holds, folder or file, opened again through it
// (as ReOpenFile does on Windows) with the access and sharing asked now.
NTSTATUS OpenBelowFolder(Kernel& k, const FileObject& folder, std::u16string_view name,
                         const CreateRequest& request) {
    HostEntry entry;
    NTSTATUS status = STATUS_SUCCESS;
    if (name.empty()) {
        entry.self = HoldAgain(k, folder);
        entry.parent.reset(openat(folder.parent.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        entry.held_parent = folder.parent;
        entry.name = folder.host_name;
        entry.exists = true;
        if (!entry.self.valid() || !entry.parent.valid() ||
            StatFd(entry.self.get(), &entry.st) != 0) {
            status = StatusFromErrno(errno);
        }
    } else {
        if (k.fault_hook != nullptr) {
            status = CheckFault(
                k, StandInOp::Lookup,
                folder.volume->name + folder.path.Text() + u'\\' + std::u16string(name), 0, 0);
        }
        if (NT_SUCCESS(status)) {
            status = ResolveBelowFolder(k, folder.fd, name,
                                        (request.options & FILE_OPEN_REPARSE_POINT) != 0, &entry);
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenEntry(k, folder.volume, entry, folder.path.Below(entry.nt_path), request, 0);
}

NTSTATUS CreateByName(Kernel& k, const OBJECT_ATTRIBUTES* attributes,
                      const CreateRequest& request) {
    std::u16string_view name;
    NTSTATUS status = ObjectNameOf(attributes, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((request.options & FILE_OPEN_BY_FILE_ID) != 0) {
        uint64_t id = 0;
        if (name.size() * 2 != sizeof(id) || request.disposition != FILE_OPEN) {
            return STATUS_INVALID_PARAMETER;
        }
        std::memcpy(&id, name.data(), sizeof(id));
        const auto found = k.ids.find(id);
        if (found == k.ids.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        // Only where an id was seen is remembered, not the object: that path
        // is walked from the drive's folder as any full name is, and what it
        // finds is opened only when it carries the id.
        const std::u16string path = found->second.path.Text();
        return OpenOnVolume(k, static_cast<Volume*>(found->second.volume), path, request, id);
    }
    if (attributes->RootDirectory != nullptr) {
        FileObject* folder = nullptr;
        status = LookupFile(k, attributes->RootDirectory, &folder);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Below a file only the file itself; a link opened as itself is
        // not opened again.
        if ((!folder->directory && !name.empty()) || folder->link) {
            return STATUS_INVALID_PARAMETER;
        }
        if (!name.empty() && name.front() == '\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        return OpenBelowFolder(k, *folder, name, request);
    }
    Resolved resolved;
    status = ResolveName(k, name, false, &resolved);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (resolved.object->type->create == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    return resolved.object->type->create(k, resolved.object, resolved.remainder, request);
}

}  // namespace

const ObjectType kFileType = {.name = u"File",
                              .destroy = DestroyFile,
                              .query_security = QueryFileSecurity,
                              .set_security = SetFileSecurity,
                              // Every I/O completes at once.
                              .signalled = [](Kernel&, Object*) { return true; }};
const ObjectType kVolumeType = {u"Device", [](Kernel&, Object* object) { delete object; },
                                CreateOnVolume, nullptr};

FileObject::FileObject() : Object(&kFileType) {}
Volume::Volume() : Object(&kVolumeType) {}

std::u16string DevicePath(const FileObject& file) {
    return file.volume->name + file.path.Text();
}

NTSTATUS CheckFault(const Kernel& k, StandInOp op, const FileObject& file, ACCESS_MASK access,
                    ULONG detail) {
    return k.fault_hook == nullptr ? STATUS_SUCCESS
                                   : CheckFault(k, op, DevicePath(file), access, detail);
}

MetaTarget MetaOf(const FileObject& file, const HostStat& st) {
    MetaTarget target;
    target.fd = file.fd.get();
    target.fd_is_path = file.fd_is_path;
    target.dev = st.dev;
    target.ino = st.ino;
    target.birth_time = st.birth_time;
    target.on_drive_c = IsMachineDrive(*file.volume);
    target.unnamed = st.links == 0;
    return target;
}

bool IsFileObject(const Object* object) {
    return object->type == &kFileType || object->type->read != nullptr ||
           object->type->control != nullptr;
}

NTSTATUS LookupFile(Kernel& k, HANDLE handle, FileObject** file) {
    Object* object = nullptr;
    const NTSTATUS status = LookupHandle(k, handle, &kFileType, &object, nullptr);
    *file = static_cast<FileObject*>(object);
    return status;
}

void RememberFileId(Kernel& k, uint64_t id, Volume* volume, const SharedPath& path) {
    const uint64_t sequence = ++k.id_sequence;
    k.ids[id] = FileIdEntry{volume, path, sequence};
    k.id_order.emplace_back(id, sequence);
    while (k.id_order.size() > kMaxRememberedIds) {
        const auto [old_id, old_sequence] = k.id_order.front();
        k.id_order.pop_front();
        const auto found = k.ids.find(old_id);
        if (found != k.ids.end() && found->second.sequence == old_sequence) {
            k.ids.erase(found);
        }
    }
}

NTSTATUS BeginEvent(Kernel& k, HANDLE event, Object** object) {
    *object = nullptr;
    if (event == nullptr) {
        return STATUS_SUCCESS;
    }
    Object* found = nullptr;
    const NTSTATUS status = LookupHandle(k, event, nullptr, &found, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (found->type->set_signal == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    found->type->set_signal(k, found, false);
    *object = found;
    return STATUS_SUCCESS;
}

void CompleteEvent(Kernel& k, Object* object) {
    if (object != nullptr) {
        object->type->set_signal(k, object, true);
    }
}

}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtCreateFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                            IO_STATUS_BLOCK* io, LARGE_INTEGER* /*allocation_size*/,
                            ULONG file_attributes, ULONG share_access, ULONG disposition,
                            ULONG options, PVOID ea_buffer, ULONG ea_length) {
    if (file == nullptr || attributes == nullptr || io == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *file = nullptr;
    const ULONG synchronous = options & kSynchronousOptions;
    const bool folder = (options & FILE_DIRECTORY_FILE) != 0;
    if (disposition > FILE_OVERWRITE_IF || (share_access & ~FILE_SHARE_VALID_FLAGS) != 0 ||
        (folder && (options & FILE_NON_DIRECTORY_FILE) != 0) ||
        (folder && disposition != FILE_CREATE && disposition != FILE_OPEN &&
         disposition != FILE_OPEN_IF) ||
        synchronous == kSynchronousOptions || (synchronous != 0 && (access & SYNCHRONIZE) == 0) ||
        ((options & FILE_DELETE_ON_CLOSE) != 0 && (MapGenericAccess(access) & DELETE) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ea_buffer != nullptr && ea_length != 0) {
        return STATUS_NOT_SUPPORTED;  // extended attributes of the NT kind are not kept
    }
    KernelLock lock;
    io->Information = 0;
    const CreateRequest request{.access = access,
                                .attributes = file_attributes,
                                .share = share_access,
                                .disposition = disposition,
                                .options = options,
                                .handle = file,
                                .io = io,
                                .security = attributes->SecurityDescriptor};
    const NTSTATUS status = CreateByName(lock.k, attributes, request);
    io->Status = status;
    return status;
}

NTSTATUS NTAPI NtOpenFile(HANDLE* file, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                          IO_STATUS_BLOCK* io, ULONG share_access, ULONG options) {
    return NtCreateFile(file, access, attributes, io, nullptr, 0, share_access, FILE_OPEN, options,
                        nullptr, 0);
}

NTSTATUS NTAPI NtDeleteFile(OBJECT_ATTRIBUTES* attributes) {
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtOpenFile(&file, DELETE, attributes, &io, FILE_SHARE_VALID_FLAGS, FILE_OPEN_REPARSE_POINT);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
    status = NtSetInformationFile(file, &io, &disposition, sizeof(disposition),
                                  FileDispositionInformation);
    NtClose(file);
    return status;
}
