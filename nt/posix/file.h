// File objects: one per successful NtCreateFile on a volume.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nt/file.h"
#include "nt/posix/host.h"
#include "nt/posix/kernel.h"

namespace standin {

// A directory listing taken when a scan starts or restarts.
struct DirectoryScan {
    struct Entry {
        std::string host;  // empty for "." and ".."
        std::u16string name;
        unsigned char type;  // the listing's d_type (DT_DIR, DT_REG, DT_UNKNOWN, ...)
    };
    std::u16string pattern;
    std::vector<Entry> entries;
    size_t next = 0;
    bool returned_any = false;
    // The folder's disk keeps no NTFS values: what a listing reads of an
    // entry of that disk is its state alone, looked at without a hold.
    uint64_t plain_dev = 0;
    bool plain = false;
};

struct FileObject : Object {
    FileObject();

    Volume* volume = nullptr;
    // The volume-relative NT path it was opened or last renamed by: for
    // messages and fault hooks (DevicePath) and for the file-id table only.
    // Nothing is decided by it and nothing is reached through it: the object
    // is `fd`, its entry `host_name` in `parent`.
    SharedPath path;
    SharedFd fd;
    bool fd_is_path = false;  // O_PATH: no data and no descriptor-bound calls
    // The folder holding the entry (O_PATH), or the descriptor of the folder
    // handle it was opened below, which it shares.
    SharedFd parent;
    std::string host_name;  // in `parent`; "." for a volume root
    bool directory = false;
    bool link = false;  // a host symbolic link opened as itself
    FileNode* node = nullptr;
    ACCESS_MASK access = 0;
    ULONG share = 0;
    ULONG options = 0;
    bool shares = false;  // takes part in share checks
    bool delete_on_close = false;
    bool created = false;  // the open made the file
    int64_t position = 0;
    size_t next_ea = 0;  // where a query of all extended attributes goes on
    std::unique_ptr<DirectoryScan> scan;
};
extern const ObjectType kFileType;

// The device form of an object's name, for messages and fault hooks only.
std::u16string DevicePath(const FileObject& file);
// CheckFault of an operation on the file, its device path made only for a
// hook that is there to see it.
NTSTATUS CheckFault(const Kernel& k, StandInOp op, const FileObject& file, ACCESS_MASK access,
                    ULONG detail);

MetaTarget MetaOf(const FileObject& file, const HostStat& st);

// A deletion asked through the file object's name: that name goes at the
// last close of the file, while it still names the file. Unmarked, none of
// its names goes.
void MarkForDeletion(FileObject& file);
// The name `fromName` of folder `from` moved to `toName` of `to`: a deletion
// asked through it goes with it, as the name the file has now.
void MoveDeletion(FileNode& node, int from, const std::string& fromName, int to,
                  const std::string& toName);
void UnmarkForDeletion(FileNode& node);

// Files on volumes and the file objects of devices (those read or take
// control requests).
bool IsFileObject(const Object* object);

// The file object of a handle; STATUS_OBJECT_TYPE_MISMATCH for other kinds.
NTSTATUS LookupFile(Kernel& k, HANDLE handle, FileObject** file);

// Records where a file id can be found again.
void RememberFileId(Kernel& k, uint64_t id, Volume* volume, const SharedPath& path);

// Security of host files and folders (file_security.cpp).
extern const GenericMapping kFileMapping;
// Where a file's descriptor comes from.
enum class Kept { Derived, Stored, Volume };
// The volume's or the stored descriptor, or one derived from the host owner
// and mode; `kept` says which.
Security HostSecurity(const Kernel& k, const MetaTarget& target, const HostStat& st, Kept* kept);
// Checks an open against the stored descriptor; without one, grants what is
// asked (the host has the say).
NTSTATUS CheckFileAccess(const Kernel& k, const MetaTarget& target, const HostStat& st,
                         ACCESS_MASK desired, ACCESS_MASK* granted);
// Stores the descriptor a creator gave a new file.
NTSTATUS StoreNewFileSecurity(Kernel& k, const FileObject& file, const HostStat& st,
                              const void* descriptor);
NTSTATUS QueryFileSecurity(Kernel& k, Object* object, Security* security);
NTSTATUS SetFileSecurity(Kernel& k, Object* object, const Security& given,
                         SECURITY_INFORMATION information);

// Marks an event object of an I/O call as not signalled; the signal is set
// when the call completes. Null is no event.
NTSTATUS BeginEvent(Kernel& k, HANDLE event, Object** object);
void CompleteEvent(Kernel& k, Object* object);

}  // namespace standin
