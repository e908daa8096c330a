// The stand-in's kernel: one record for the whole process holding the handle
// table, the object namespace, the host folder of the machine and its settings.
// Every NT entry point takes the kernel lock for its whole duration (no call
// blocks on the host); internal functions expect it held.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nt/nt.h"
#include "nt/posix/access.h"
#include "nt/posix/mounts.h"
#include "nt/posix/shared_path.h"
#include "nt/posix/standin.h"
#include "nt/posix/unique_fd.h"

namespace standin {

struct Object;
struct Kernel;
struct Registry;

// What NtCreateFile asks of the object a name resolves to.
struct CreateRequest {
    ACCESS_MASK access;  // generic rights not yet mapped
    ULONG attributes;
    ULONG share;
    ULONG disposition;
    ULONG options;
    HANDLE* handle;
    IO_STATUS_BLOCK* io;
    const void* security;  // the descriptor a new object gets, or null
};

// One row per object kind. Every kind shares the handle table and the
// namespace; a kind fills the slots it supports and leaves the others null.
struct ObjectType {
    const char16_t* name;
    // The last reference is gone: free the object.
    void (*destroy)(Kernel& k, Object* object);
    // NtCreateFile on a name that resolves to this object; `remainder` is the
    // rest of the name after the object's own ("" or starting with '\').
    NTSTATUS(*create)
    (Kernel& k, Object* object, std::u16string_view remainder, const CreateRequest& request);
    // I/O completion on an object named as the event of a read or write.
    void (*set_signal)(Kernel& k, Object* object, bool signalled);
    // The object's security descriptor, and a change of the parts that
    // `information` names (already checked against the handle's access).
    NTSTATUS (*query_security)(Kernel& k, Object* object, Security* security);
    NTSTATUS(*set_security)
    (Kernel& k, Object* object, const Security& given, SECURITY_INFORMATION information);
    // Waits: whether the object is signalled, and what a wait it satisfied
    // does to it (a synchronisation event resets). Null `signalled`: the
    // object cannot be waited for.
    bool (*signalled)(Kernel& k, Object* object);
    void (*acquire)(Kernel& k, Object* object);
    // NtReadFile on a device's file object; it may leave the request
    // pending (STATUS_PENDING) for a wait to complete.
    NTSTATUS(*read)
    (Kernel& k, Object* object, ACCESS_MASK access, Object* event, IO_STATUS_BLOCK* io,
     void* buffer, ULONG length);
    // NtDeviceIoControlFile on a device's file object (access checked).
    NTSTATUS(*control)
    (Kernel& k, Object* object, ULONG code, const void* input, ULONG input_length, void* output,
     ULONG output_length, IO_STATUS_BLOCK* io);
};

struct Object {
    explicit Object(const ObjectType* object_type) : type(object_type) {}
    virtual ~Object() = default;

    const ObjectType* type;
    uint32_t references = 1;
    // Namespace name ("\??\C:"); empty for unnamed objects.
    std::u16string name;
    // Reachable by path but not opened or listed by its own name (Z:).
    bool unlisted = false;
};

struct SymbolicLink : Object {
    SymbolicLink();
    std::u16string target;
};
extern const ObjectType kSymbolicLinkType;

// The host's shape of things that must stay invisible: /proc, /sys, /dev and
// the machine's own folder, by device and inode of the folder, and the devices
// of those that are mounts of their own.
struct HiddenSet {
    std::vector<std::pair<uint64_t, uint64_t>> folders;
    std::vector<uint64_t> devices;
};

// An I/O request left pending. It completes only inside a wait on its event
// or its file, never between calls.
struct PendingIo {
    virtual ~PendingIo() = default;
    // Completes the request (EndPendingIo) when its input allows, reading
    // what the host has ready without blocking.
    virtual void Advance(Kernel& k) = 0;
    // Cancelled: whatever it took goes back to its device.
    virtual void Cancel(Kernel& k) = 0;

    Object* file = nullptr;   // not referenced: a file going away drops its requests
    Object* event = nullptr;  // referenced while the request lives
    IO_STATUS_BLOCK* io = nullptr;
    int input_fd = -1;  // the host descriptor whose input completes it
};

struct HandleEntry {
    Object* object;
    ACCESS_MASK access;
};

// Share state of one open host file, by device and inode.
struct FileNode {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t objects = 0;  // file objects open on it
    uint32_t readers = 0;
    uint32_t writers = 0;
    uint32_t deleters = 0;
    uint32_t shared_read = 0;
    uint32_t shared_write = 0;
    uint32_t shared_delete = 0;
    uint32_t sharing_opens = 0;  // file objects that take part in sharing
    bool delete_pending = false;
    // The names a deletion was asked through, each its folder's device and
    // inode, a descriptor of it and its name: at the last close each goes
    // while it still names the file, and no other name of it does.
    struct DeleteName {
        uint64_t folder_dev;
        uint64_t folder_ino;
        UniqueFd folder;
        std::string name;
        bool directory;
    };
    std::vector<DeleteName> delete_names;
    // Created with FILE_DELETE_ON_CLOSE and unlinked at once: only its
    // descriptors hold it, so it goes even when the process is killed.
    bool unlinked = false;
};

// What a file system says of itself (VolumeIdentityOf): read from the disk
// or image it was mounted from, so that it is the same wherever, from
// whatever and however often the disk is mounted.
struct VolumeIdentity {
    // The disk's own identity: its kind ("ntfs", "fat", "exfat", "ext",
    // "xfs", "btrfs", "tmpfs") and the id it records, which name its files
    // in the stored data. Empty where nothing of the disk's own is known:
    // the identity is then the device number's or the mount source's and
    // lasts only while the disk is mounted.
    std::string family;
    uint64_t id = 0;
    uint32_t serial = 0;        // FileFsVolumeInformation's VolumeSerialNumber
    int64_t creation_time = 0;  // NT time; 0 where the file system records none
    std::u16string label;
    // Found through a file of the disk, or its own: not asked again.
    bool settled = false;
};

// What a disk says of itself that cannot change while it is mounted, kept
// from the first time it was asked: on a FUSE disk each question is a round
// trip to its driver. Its free space and whether it is read-only can change,
// and are asked each time.
struct DiskFacts {
    // NTFS served by ntfs-3g, which keeps its files' numbers and NT metadata
    // itself; unset until asked.
    std::optional<bool> ntfs3g;
    // Whether it refused renameat2's flags: it is not asked again.
    bool refuses_no_replace = false;
    bool refuses_exchange = false;
    // Whether its driver may number a file anew (host.cpp), which keeps its
    // files' stored data in memory: readers that hold the kernel as const
    // ask it first too.
    mutable std::optional<bool> numbers_files_anew;
};

// The stored data of a file kept in memory (host.cpp), with a descriptor of
// the file (O_PATH) of its own: while the kernel holds the file, no driver
// gives its inode number to another.
struct HeldData {
    UniqueFd file;
    std::map<std::string, std::string> values;  // by kind
};

// Where a file id was seen, so that FILE_OPEN_BY_FILE_ID can find it again.
struct FileIdEntry {
    Object* volume;
    SharedPath path;  // volume-relative
    uint64_t sequence;
};

struct Kernel {
    std::mutex mutex;
    bool ready = false;

    std::string root;  // absolute host folder; empty when it cannot be set up
    int root_fd = -1;  // that folder, opened once when the machine is set up (O_PATH)
    // Why the folder is not used ("PATH: reason", shown safely), or empty.
    std::string root_refusal;
    std::vector<std::pair<std::string, std::string>> settings;
    bool use_extended_attributes = true;
    bool rename_flags = true;   // false: renameat2's flags taken as refused (a test facility)
    bool proc_fd_paths = true;  // /proc/self/fd is there
    HiddenSet hidden;
    // The devices of drives' folders whose file systems keep no NTFS values
    // ("system.ntfs_*"), asked once; the drives' descriptors keep them
    // mounted, so no other file system takes their numbers meanwhile.
    std::vector<uint64_t> plain_devices;
    // The identity of the file system of each device number, asked once:
    // file ids and the stored data are keyed by it (see FileIdOf). A cache,
    // so readers that hold the kernel as const fill it too.
    mutable std::map<uint64_t, VolumeIdentity> volume_identities;
    // The facts of the disks that drives' folders lie on, by device number,
    // made when the machine is set up. Only those: the drives' descriptors
    // keep them mounted, so that no other disk takes their numbers, where a
    // disk reached otherwise may be unmounted and its number given to the
    // next FUSE mount between two calls.
    std::map<uint64_t, DiskFacts> drive_disks;
    // The host's mount table (mounts.h), read again only when it changed. A
    // cache, so readers that hold the kernel as const fill it too.
    mutable MountTable mounts;
    // Stored data of files without a name and of files of disks that number
    // them anew, which nothing on disk may keep: by (dev, ino).
    std::map<std::pair<uint64_t, uint64_t>, HeldData> held_data;

    std::vector<HandleEntry> handles;  // handle = 4 * (index + 1)
    std::vector<uint32_t> free_handles;
    std::vector<Object*> names;  // the namespace: named objects

    std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<FileNode>> nodes;  // (dev, ino)
    std::unordered_map<uint64_t, FileIdEntry> ids;
    std::deque<std::pair<uint64_t, uint64_t>> id_order;  // (id, sequence), oldest first
    uint64_t id_sequence = 0;

    std::unique_ptr<Registry> registry;  // read on first use
    std::vector<std::unique_ptr<PendingIo>> pending;
    std::condition_variable changed;  // any object's signal state changed
    int wake_fd = -1;                 // the same, for waits that poll host input
    double delay_scale = 1.0;         // delays and time-outs are multiplied by it
    Token token;                      // the process token

    uint64_t next_luid = 0;
    StandInFaultHook fault_hook = nullptr;
    void* fault_context = nullptr;
};

// The one kernel of the process.
Kernel& TheKernel();

// Locks the kernel and sets the machine up on first use.
class KernelLock {
public:
    KernelLock();
    Kernel& k;
    // Waits give the lock up while they sleep.
    std::unique_lock<std::mutex>& guard() { return guard_; }

private:
    std::unique_lock<std::mutex> guard_;
};

// The value of a setting from $SCOUREX_ROOT/settings, or `fallback`.
std::string_view Setting(const Kernel& k, std::string_view name, std::string_view fallback);

// Handles. Inserting takes over the caller's reference.
constexpr uint32_t kMaxHandles = 1u << 20;
NTSTATUS InsertHandle(Kernel& k, Object* object, ACCESS_MASK access, HANDLE* handle);
// The object of a handle (no reference taken: the lock keeps it alive for
// the call); `type` null accepts every kind.
NTSTATUS LookupHandle(Kernel& k, HANDLE handle, const ObjectType* type, Object** object,
                      ACCESS_MASK* access);
NTSTATUS CloseHandle(Kernel& k, HANDLE handle);
void Reference(Object* object);
void Dereference(Kernel& k, Object* object);

// The namespace. Names compare without regard to case.
NTSTATUS InsertName(Kernel& k, Object* object);
void RemoveName(Kernel& k, Object* object);
// The name with \DosDevices and \GLOBAL?? (other names of \??) replaced.
std::u16string CanonicalName(std::u16string_view path);
struct Resolved {
    Object* object;
    std::u16string remainder;  // "" or starting with '\'
};
// Follows symbolic links; a link named by the whole path is itself the result
// when `open_link` is set.
NTSTATUS ResolveName(Kernel& k, std::u16string_view path, bool open_link, Resolved* out);
// The name of an OBJECT_ATTRIBUTES as a view; STATUS_OBJECT_NAME_INVALID for
// a malformed counted text.
NTSTATUS ObjectNameOf(const OBJECT_ATTRIBUTES* attributes, std::u16string_view* name);

// The host's working folder ("/" when it cannot be read).
std::string HostWorkingFolder();

// Sets the current directory of the process parameters (a DOS path ending
// with a backslash) without checking it.
void SetCurrentDirectoryText(std::u16string_view dos);
// The DOS form of a host path (see StandInHostPathToDos).
bool HostPathToDos(Kernel& k, std::string_view host_path, std::u16string* dos);

// NT time now.
int64_t SystemTimeNow();

// Waits, giving the kernel lock up, until one (or all) of `objects` is
// signalled or the time-out passes; STATUS_WAIT_0 + index or STATUS_TIMEOUT.
NTSTATUS WaitForObjects(KernelLock& lock, const std::vector<Object*>& objects, bool all,
                        const LARGE_INTEGER* timeout);

// Tells waiters that some object's signal state changed.
void SignalChanged(Kernel& k);
// Ends a pending request: its status block is written, its event signalled.
void EndPendingIo(Kernel& k, PendingIo* request, NTSTATUS status, ULONG_PTR information);
// A file going away drops its requests without touching the callers' memory
// (null: every file).
void DropPendingIo(Kernel& k, Object* file);

// Failure injection.
NTSTATUS CheckFault(const Kernel& k, StandInOp op, std::u16string_view path, ACCESS_MASK access,
                    ULONG detail);

}  // namespace standin
