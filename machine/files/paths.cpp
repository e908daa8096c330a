// Operations by path over file objects' rules: delete, copy, move and
// rename, and the first step of a directory search.
#include <cstring>

#include "machine/files.h"
#include "machine/files/files.h"

namespace {

constexpr uint32_t kDeleteNormalize = kVfsDropTrailingSeparator | kVfsRedirectSystem;
constexpr uint32_t kByPathNormalize = kVfsRedirectSystem;
constexpr uint32_t kSearchNormalize = kVfsRedirectSystem | kVfsKeepDots | kVfsAllowWildcards;
constexpr uint32_t kCopyShareAccess = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
constexpr uint32_t kTravellingMarks = kVfsGuestWritten | kVfsDownloaded | kVfsSample;
constexpr uint32_t kCannotStayContent = kVfsSharedContent | kVfsReadOnlyContent;

struct Located {
    char path[kVfsPathCapacity];
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    const char* last = nullptr;  // null when the walk failed
    const char* stream = nullptr;
};

NTSTATUS Normalize(EmuProcess* process, const char* path, Located* located) {
    return EmuVfsNormalizePath(process, path, kByPathNormalize, located->path, kVfsPathCapacity);
}

void Walk(EmuProcess* process, Located* located) {
    located->last = EmuVfsLookup(process->header.machine, located->path, &located->directory,
                                 &located->node, &located->stream);
}

// Normalises both paths, the source first, and finds the source's node.
NTSTATUS LocateSource(EmuProcess* process, const char* source, const char* destination,
                      Located* from, Located* to) {
    if (NTSTATUS status = Normalize(process, source, from))
        return status;
    if (NTSTATUS status = Normalize(process, destination, to))
        return status;
    Walk(process, from);
    if (!from->last)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    return from->node ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

bool Undeletable(const VfsNode* node) {
    return (node->flags & kVfsBuiltin) || (node->attributes & kFileAttributeReadOnly);
}

bool VolumeFull(const VfsDirectory* directory) {
    return directory->volume->nodeCount >= directory->volume->nodeLimit;
}

// A file named by the walk's last component (or its stream form) in the
// walk's directory; null when memory runs out. Freeing `firstNew` undoes it.
VfsNode* CreateFile(EmuMachine* machine, const Located& at, VfsNode** firstNew) {
    VfsNode* node = nullptr;
    if (at.stream) {
        node = at.stream[0]
                   ? EmuVfsAddStreamNode(machine, at.directory, at.last, at.stream, firstNew)
                   : nullptr;
    } else if ((node = *firstNew = EmuVfsNewNode(kVfsFile, at.last, 0, kVfsGuestCreated))) {
        node->attributes = kFileAttributeArchive;
        EmuVfsStampNode(machine, node);
        EmuVfsLinkNode(at.directory, node);
    }
    if (node)
        EmuVfsTouchDirectory(machine, at.directory);
    return node;
}

struct Subtree {
    uint32_t nodes = 0;    // below the node: its streams and children
    uint64_t charged = 0;  // the node's and theirs
};

bool Charged(const VfsNode* node) {
    return node->type == kVfsFile && !(node->flags & kVfsNotCharged);
}

void Measure(const VfsNode* node, Subtree* subtree) {
    if (Charged(node))
        subtree->charged += node->allocatedSize;
    for (const VfsDirectory* list :
         {node->streams, node->type == kVfsDirectory ? node->children : nullptr})
        if (list)
            for (const VfsNode* child = list->first; child; child = child->next) {
                ++subtree->nodes;
                Measure(child, subtree);
            }
}

// The directory lies in the node's own subtree.
bool InsideOf(const VfsDirectory* directory, const VfsNode* node) {
    for (; directory; directory = directory->owner ? directory->owner->directory : nullptr)
        if (directory->owner == node)
            return true;
    return false;
}

}  // namespace

NTSTATUS EmuFileDelete(EmuProcess* process, const char* path) {
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kDeleteNormalize, &walk))
        return status;
    VfsNode* node = walk.node;
    if (!node)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (node->type != kVfsFile)
        return STATUS_FILE_IS_A_DIRECTORY;
    if (Undeletable(node))
        return STATUS_CANNOT_DELETE;
    if (EmuFileOpenAnywhere(node) && !EmuFileCheckShare(node, DELETE, FILE_SHARE_VALID_FLAGS))
        return STATUS_SHARING_VIOLATION;
    if (node->openCount) {
        if (node->sectionCount)
            return STATUS_CANNOT_DELETE;
        node->attributes |= kFileDeleteOnClose;
        return STATUS_SUCCESS;
    }
    // Only its streams are open, or nothing: it goes now, or with the last
    // reference to it.
    VfsDirectory* directory = node->directory;
    EmuVfsRemoveNode(node);
    EmuVfsTouchDirectory(process->header.machine, directory);
    return STATUS_SUCCESS;
}

NTSTATUS EmuFileCopy(EmuProcess* process, const char* source, const char* destination,
                     uint32_t flags) {
    EmuMachine* machine = process->header.machine;
    Located from;
    Located to;
    if (NTSTATUS status = LocateSource(process, source, destination, &from, &to))
        return status;
    VfsNode* original = from.node;
    if (original->type != kVfsFile)
        return STATUS_NO_SUCH_FILE;
    if (EmuFileOpenAnywhere(original) &&
        !EmuFileCheckShare(original, kCopyShareAccess, FILE_SHARE_VALID_FLAGS))
        return STATUS_SHARING_VIOLATION;
    original->lastAccessTime = EmuCurrentFileTime(machine);
    original->flags |= kVfsRead;
    Walk(process, &to);
    if (!to.last || !to.last[0])
        return STATUS_OBJECT_NAME_INVALID;
    VfsNode* copy = to.node;
    VfsNode* firstNew = nullptr;
    if (copy) {
        if ((flags & kFileCopyFailIfExists) || copy->type != kVfsFile)
            return STATUS_OBJECT_NAME_COLLISION;
        if (copy == original)
            return STATUS_SHARING_VIOLATION;
        if (Undeletable(copy))
            return STATUS_ACCESS_DENIED;
        if (EmuFileOpenAnywhere(copy) &&
            (copy->sectionCount ||
             !EmuFileCheckShare(copy, FILE_WRITE_DATA, FILE_SHARE_VALID_FLAGS)))
            return STATUS_SHARING_VIOLATION;
        if (copy->flags & kCannotStayContent)
            EmuVfsDropContent(copy);
    } else {
        if (VolumeFull(to.directory))
            return STATUS_DISK_FULL;
        if (!(copy = CreateFile(machine, to, &firstNew)))
            return STATUS_NO_MEMORY;
    }
    if (!EmuVfsSetFileSize(copy, original->size)) {
        if (firstNew)
            EmuVfsRemoveNode(firstNew);
        return STATUS_DISK_FULL;
    }
    copy->size = original->size;
    copy->creationTime = original->creationTime;
    copy->lastAccessTime = original->lastAccessTime;
    copy->lastWriteTime = original->lastWriteTime;
    copy->attributes = original->attributes;
    copy->flags =
        (copy->flags & ~kTravellingMarks) | (original->flags & kTravellingMarks) | kVfsWritten;
    if (original->size && original->content &&
        !EmuVfsCopyStream(original->content, copy->content, kVfsFileSizeLimit))
        return STATUS_DISK_FULL;
    return STATUS_SUCCESS;
}

NTSTATUS EmuFileMove(EmuProcess* process, const char* source, const char* destination,
                     uint32_t flags) {
    EmuMachine* machine = process->header.machine;
    Located from;
    Located to;
    if (NTSTATUS status = LocateSource(process, source, destination, &from, &to))
        return status;
    VfsNode* node = from.node;
    if (EmuFileOpenAnywhere(node) && !EmuFileCheckShare(node, DELETE, FILE_SHARE_VALID_FLAGS))
        return STATUS_SHARING_VIOLATION;
    Walk(process, &to);
    if (!to.last || !to.last[0])
        return STATUS_OBJECT_PATH_INVALID;
    if (to.node == node)
        return STATUS_SUCCESS;
    // A stream is renamed only within its file; moving it into a directory,
    // or a file into a stream, would leave a node of the wrong kind there.
    if (from.stream || to.stream)
        return STATUS_INVALID_PARAMETER;
    // A directory moved into its own subtree would be cut off from the tree.
    if (InsideOf(to.directory, node))
        return STATUS_INVALID_PARAMETER;
    VfsVolume* oldVolume = from.directory->volume;
    VfsVolume* newVolume = to.directory->volume;
    Subtree subtree;
    if (newVolume != oldVolume) {
        Measure(node, &subtree);
        if (uint64_t(newVolume->nodeCount) + 1 + subtree.nodes > newVolume->nodeLimit ||
            newVolume->bytesUsed + subtree.charged > newVolume->capacity)
            return STATUS_DISK_FULL;
    }
    if (VfsNode* existing = to.node) {
        if (!(flags & kFileMoveReplace) || existing->type != kVfsFile)
            return STATUS_OBJECT_NAME_COLLISION;
        if (Undeletable(existing))
            return STATUS_ACCESS_DENIED;
        if (EmuFileOpenAnywhere(existing))
            return STATUS_SHARING_VIOLATION;
        EmuVfsRemoveNode(existing);
    }
    if (from.directory != to.directory) {
        node->flags |= kVfsMoved;
        EmuVfsUnlinkNode(node);
        EmuVfsLinkNode(to.directory, node);
        if (node->type == kVfsDirectory && node->children)
            node->children->parent = to.directory;
        if (newVolume != oldVolume) {
            // The whole subtree's nodes and charged bytes go with it.
            if (node->children && node->type == kVfsDirectory)
                EmuVfsSetVolume(node->children, newVolume);
            if (node->streams)
                EmuVfsSetVolume(node->streams, newVolume);
            oldVolume->nodeCount -= subtree.nodes;
            newVolume->nodeCount += subtree.nodes;
            oldVolume->bytesUsed -=
                oldVolume->bytesUsed > subtree.charged ? subtree.charged : oldVolume->bytesUsed;
            newVolume->bytesUsed += subtree.charged;
        }
        EmuVfsTouchDirectory(machine, from.directory);
    }
    EmuVfsTouchDirectory(machine, to.directory);
    // A rename that runs out of memory keeps the old name.
    EmuVfsRenameNode(node, to.last, std::strlen(to.last));
    return STATUS_SUCCESS;
}

NTSTATUS EmuFileFindFirst(EmuProcess* process, const char* path, VfsNodeInfo* info,
                          uint64_t* handle) {
    *handle = ~0ull;
    VfsPathWalk walk;
    if (NTSTATUS status = EmuVfsWalkPath(process, path, kSearchNormalize, &walk))
        return status;
    if (process->handles.inUse >= process->handles.limit)
        return STATUS_INSUFFICIENT_RESOURCES;
    EmuMachine* machine = process->header.machine;
    VfsListing* listing = nullptr;
    const VfsNode* self = walk.directory->owner;
    if (std::strcmp(walk.last, ".") == 0) {
        if (!self)
            return STATUS_NO_SUCH_FILE;
    } else {
        if (!(listing = EmuVfsBuildListing(walk.directory, walk.last)))
            return STATUS_NO_MEMORY;
        if (listing->count == 0) {
            EmuVfsFreeListing(listing);
            return STATUS_NO_SUCH_FILE;
        }
    }
    auto* search = reinterpret_cast<EmuFileSearch*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeFileSearch, sizeof(EmuFileSearch)));
    if (!search) {
        EmuVfsFreeListing(listing);
        return STATUS_NO_MEMORY;
    }
    search->listing = listing;
    search->header.destroy = EmuVfsSearchClose;
    if (NTSTATUS status = EmuHandleInsert(process, &search->header, 0, 0, 0, handle)) {
        *handle = ~0ull;
        EmuObjectDereference(machine, &search->header);
        return status;
    }
    if (listing)
        EmuVfsNextListing(listing, info);
    else
        EmuVfsFillInfo(self, info);
    return STATUS_SUCCESS;
}
