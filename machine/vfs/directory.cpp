// Operations by path without a handle: directories, the current directory,
// attributes, queries, existence, path checks and free space.
#include <cstring>

#include "machine/vfs.h"
#include "machine/vfs/text.h"

namespace {

constexpr uint32_t kRemoveFlags = kVfsDropTrailingSeparator | kVfsRedirectSystem;
constexpr uint32_t kQueryFlags = kVfsRedirectSystem;
constexpr uint32_t kCheckFlags = kVfsAddTrailingSeparator | kVfsRedirectSystem;

// A walk that ended at a directory of a volume, every component existing.
bool EndsAtDirectory(const VfsPathWalk& walk) {
    return !walk.last[0] && !walk.stream && walk.directory->volume;
}

}  // namespace

NTSTATUS EmuVfsCreateDirectory(EmuProcess* process, const char* path) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kRemoveFlags, &walk))
        return status;
    if (!walk.last[0])
        return STATUS_OBJECT_PATH_NOT_FOUND;
    if (walk.node)
        return STATUS_OBJECT_NAME_COLLISION;
    // A directory named "x:s" could never be reached again: the name is a stream's.
    if (walk.stream)
        return STATUS_OBJECT_NAME_INVALID;
    VfsVolume* volume = walk.directory->volume;
    if (volume->nodeCount >= volume->nodeLimit)
        return STATUS_DISK_FULL;
    VfsNode* node = EmuVfsNewNode(kVfsDirectory, walk.last, 0, kVfsGuestCreated);
    if (!node)
        return STATUS_NO_MEMORY;
    node->attributes = kFileAttributeDirectory;
    EmuMachine* machine = process->header.machine;
    EmuVfsStampNode(machine, node);
    EmuVfsLinkNode(walk.directory, node);
    if (!EmuVfsNewDirectory(node)) {
        EmuVfsFreeNode(node);
        return STATUS_NO_MEMORY;
    }
    EmuVfsTouchDirectory(machine, walk.directory);
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsRemoveDirectory(EmuProcess* process, const char* path) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kRemoveFlags, &walk))
        return status;
    if (!walk.node)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (walk.node->type != kVfsDirectory)
        return STATUS_UNSUCCESSFUL;
    // Children marked deleted count: they are still linked.
    if (walk.node->children && walk.node->children->first)
        return STATUS_DIRECTORY_NOT_EMPTY;
    EmuVfsRemoveNode(walk.node);
    EmuVfsTouchDirectory(process->header.machine, walk.directory);
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsSetCurrentDirectory(EmuProcess* process, const char* path) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kVfsAddTrailingSeparator, &walk))
        return status;
    if (walk.last[0] || walk.stream)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    std::memcpy(process->currentDirectory, walk.path, kVfsPathCapacity);
    const char drive = VfsFold(walk.path[0]);
    if ((drive == 'C' || drive == 'D') && walk.path[1] == ':')
        std::memcpy(process->driveDirectories[drive - 'C'], walk.path, kVfsPathCapacity);
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsGetAttributes(EmuProcess* process, const char* path, uint32_t* attributes) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kRemoveFlags, &walk))
        return status;
    if (walk.node) {
        *attributes = walk.node->attributes;
        return STATUS_SUCCESS;
    }
    if (walk.last[0] || walk.stream)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const VfsNode* owner = walk.directory->owner;
    *attributes = owner ? owner->attributes : kVfsRootAttributes;
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsSetAttributes(EmuProcess* process, const char* path, uint32_t attributes) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kRemoveFlags, &walk))
        return status;
    // The pending-delete mark shares the word but is no attribute: it is
    // neither set nor cleared here.
    const uint32_t given = attributes & ~(kFileAttributesNotSettable | kFileDeleteOnClose);
    const uint32_t kept = kFileAttributeDirectory | kFileDeleteOnClose;
    if (walk.node) {
        walk.node->attributes = given | (walk.node->attributes & kept);
        return STATUS_SUCCESS;
    }
    if (walk.last[0] || walk.stream)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (VfsNode* owner = walk.directory->owner)
        owner->attributes = given | kFileAttributeDirectory | (owner->attributes & kFileDeleteOnClose);
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsQueryNode(EmuProcess* process, const char* path, VfsNodeInfo* info) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kQueryFlags, &walk))
        return status;
    if (!walk.node)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    EmuVfsFillInfo(walk.node, info);
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsExists(EmuProcess* process, const char* path) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kQueryFlags, &walk))
        return status;
    return walk.node ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS EmuVfsCheckPath(EmuProcess* process, const char* path) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kCheckFlags, &walk))
        return status;
    return EndsAtDirectory(walk) ? STATUS_SUCCESS : STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS EmuVfsGetFreeSpace(EmuProcess* process, const char* path, uint64_t* freeBytes,
                            uint64_t* totalBytes) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kVfsAddTrailingSeparator, &walk))
        return status;
    if (!EndsAtDirectory(walk))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    const VfsVolume* volume = walk.directory->volume;
    *totalBytes = volume->capacity;
    *freeBytes = volume->capacity > volume->bytesUsed ? volume->capacity - volume->bytesUsed : 0;
    return STATUS_SUCCESS;
}
