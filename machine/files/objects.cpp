// File objects: opening and creating, the share rules, private stores, the
// last close with its event 68, and what those events keep.
#include <cstring>

#include "machine/files.h"
#include "machine/files/files.h"

namespace {

constexpr uint32_t kOpenNormalize = kVfsRedirectSystem;
constexpr uint32_t kCreatedAttributesKept = ~kFileAttributesNotSettable;
// The Part's FILE_GENERIC_WRITE carries FILE_READ_ATTRIBUTES as well.
constexpr uint32_t kGrantGenericWrite = 0x120196;

uint32_t GrantedAccess(uint32_t desired) {
    uint32_t granted = desired;
    if (desired & GENERIC_READ)
        granted |= FILE_GENERIC_READ;
    if (desired & GENERIC_WRITE)
        granted |= kGrantGenericWrite;
    if (desired & GENERIC_EXECUTE)
        granted |= FILE_GENERIC_EXECUTE;
    if (desired & GENERIC_ALL)
        granted |= FILE_ALL_ACCESS;
    return granted;
}

// The accesses the node's opens hold (ORed) and the sharing they all allow
// (ANDed); with `streams`, the opens of its named streams count too.
void CollectOpens(const VfsNode* node, bool streams, uint32_t* held, uint32_t* shared) {
    for (const EmuFile* file = FileOf(node->firstOpen); file; file = file->nextOpen) {
        *held |= file->access;
        *shared &= file->share;
    }
    if (streams && node->streams)
        for (const VfsNode* stream = node->streams->first; stream; stream = stream->next)
            CollectOpens(stream, false, held, shared);
}

void LinkOpen(VfsNode* node, EmuFile* file) {
    EmuFile* last = FileOf(node->lastOpen);
    file->prevOpen = last;
    file->nextOpen = nullptr;
    if (last)
        last->nextOpen = file;
    else
        node->firstOpen = &file->header;
    node->lastOpen = &file->header;
    ++node->openCount;
}

void UnlinkOpen(VfsNode* node, EmuFile* file) {
    if (file->prevOpen)
        file->prevOpen->nextOpen = file->nextOpen;
    else
        node->firstOpen = file->nextOpen ? &file->nextOpen->header : nullptr;
    if (file->nextOpen)
        file->nextOpen->prevOpen = file->prevOpen;
    else
        node->lastOpen = file->prevOpen ? &file->prevOpen->header : nullptr;
    file->prevOpen = file->nextOpen = nullptr;
    if (node->openCount)
        --node->openCount;
}

bool InRootOrDevices(const VfsNode* node) {
    const VfsDirectory* directory = node->directory;
    return directory && (!directory->volume || !directory->parent);
}

// Event 68 for a node written since its last close; false when the record
// or the kept name cannot be had.
bool QueueWrittenEvent(EmuMachine* machine, VfsNode* node) {
    const size_t length = static_cast<size_t>(node->nameLength);
    auto* kept = static_cast<EmuWrittenFile*>(CrtHeapAlloc(sizeof(EmuWrittenFile) + length));
    if (!kept)
        return false;
    EmuEvent* event = EmuQueueEvent(machine, kEmuEventFileWritten);
    if (!event) {
        CrtHeapFree(kept);
        return false;
    }
    std::memcpy(kept->name, node->name, length);
    kept->name[length] = 0;
    kept->node = node;
    EmuVfsRetainNode(node);
    ++node->recordReferences;
    kept->next = machine->writtenFiles;
    machine->writtenFiles = kept;
    EmuEventFile& file = event->payload.file;
    file.name = kept->name;
    file.nameLength = node->nameLength;
    file.size = node->size;
    file.content = node->content;
    file.flags = node->flags | (InRootOrDevices(node) ? kEmuFileEventRootEntry : 0);
    return true;
}

}  // namespace

bool EmuFileOpenAnywhere(const VfsNode* node) {
    if (node->openCount)
        return true;
    if (node->streams)
        for (const VfsNode* stream = node->streams->first; stream; stream = stream->next)
            if (stream->openCount)
                return true;
    return false;
}

bool EmuFileImageMapped(const VfsNode* node) {
    for (const VfsSectionLink* link = node->firstSection; link; link = link->next)
        if (link->image)
            return true;
    return false;
}

uint64_t EmuFileMappedSize(const VfsNode* node) {
    uint64_t size = 0;
    for (const VfsSectionLink* link = node->firstSection; link; link = link->next)
        if (link->size > size)
            size = link->size;
    return size;
}

bool EmuFileCheckShare(const VfsNode* node, uint32_t desiredAccess, uint32_t shareAccess) {
    uint32_t held = 0;
    uint32_t shared = FILE_SHARE_VALID_FLAGS;
    // Deleting a file counts the opens of its named streams as its own.
    CollectOpens(node, desiredAccess & DELETE, &held, &shared);
    if ((desiredAccess & kFileAsksRead) && !(shared & FILE_SHARE_READ))
        return false;
    if ((desiredAccess & kFileAsksWrite) &&
        (!(shared & FILE_SHARE_WRITE) || EmuFileImageMapped(node)))
        return false;
    if ((desiredAccess & DELETE) && !(shared & FILE_SHARE_DELETE))
        return false;
    if ((held & FILE_READ_DATA) && !(shareAccess & FILE_SHARE_READ))
        return false;
    if ((held & FILE_WRITE_DATA) && !(shareAccess & FILE_SHARE_WRITE))
        return false;
    return !((held & DELETE) && !(shareAccess & FILE_SHARE_DELETE));
}

bool EmuFileGrowStore(VfsNode* node) {
    if (EmuFileImageMapped(node))
        return false;
    const uint64_t rounded = (node->size + kVmPageMask) & ~kVmPageMask;
    auto* file = EmuNewStream<ZamtorBasVirtualFile>();
    if (!file)
        return false;
    if (file->Create(rounded) != kResultSuccess ||
        (node->content && !EmuVfsCopyStream(node->content, file, kVfsFileSizeLimit)) ||
        file->SetSize(rounded) != kResultSuccess) {
        EmuDestroyStream(file);
        return false;
    }
    VfsVolume* volume = node->directory ? node->directory->volume : nullptr;
    const bool wasCharged = node->type == kVfsFile && !(node->flags & kVfsNotCharged);
    if (volume && wasCharged)
        volume->bytesUsed -=
            volume->bytesUsed > node->allocatedSize ? node->allocatedSize : volume->bytesUsed;
    if (node->content && (node->flags & kVfsOwnsContent))
        EmuDestroyStream(node->content);
    node->content = file;
    node->allocatedSize = rounded;
    node->flags &= ~(kVfsSharedContent | kVfsReadOnlyContent | kVfsNotCharged);
    node->flags |= kVfsOwnsContent;
    // Device entries lie outside any volume and are never charged.
    if (volume && node->type == kVfsFile)
        volume->bytesUsed += rounded;
    return true;
}

NTSTATUS EmuFileOpen(EmuProcess* process, const char* path, uint32_t desiredAccess,
                     uint32_t shareAccess, uint32_t disposition, uint32_t flagsAndAttributes,
                     uint64_t* handle, uint64_t* information, uint32_t extraFlags) {
    *handle = ~0ull;
    EmuMachine* machine = process->header.machine;
    char normalized[kVfsPathCapacity];
    if (NTSTATUS status = EmuVfsNormalizePath(process, path, kOpenNormalize | extraFlags,
                                              normalized, kVfsPathCapacity))
        return status;
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    const char* stream = nullptr;
    const char* last = EmuVfsLookup(machine, normalized, &directory, &node, &stream, true);
    if (!last || !last[0])
        return STATUS_OBJECT_PATH_NOT_FOUND;
    auto report = [information](uint64_t value) {
        if (information)
            *information = value;
    };
    if (node && disposition == kFileCreateNew) {
        report(kFileExists);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (!node && (disposition == kFileOpenExisting || disposition == kFileTruncateExisting)) {
        report(kFileDoesNotExist);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    bool overwrite = false;
    VfsNode* firstNew = nullptr;
    if (node) {
        if (node->type == kVfsDirectory)
            return STATUS_FILE_IS_A_DIRECTORY;
        if (node->type == kVfsFile) {
            const bool writes = desiredAccess & kFileAsksWrite;
            if (writes && ((node->flags & kVfsReadOnlyContent) ||
                           (node->attributes & kFileAttributeReadOnly)))
                return STATUS_ACCESS_DENIED;
            if (node->openCount && !EmuFileCheckShare(node, desiredAccess, shareAccess))
                return STATUS_SHARING_VIOLATION;
            overwrite = disposition == kFileCreateAlways || disposition == kFileTruncateExisting;
            if (overwrite && (!writes || node->sectionCount))
                return STATUS_ACCESS_DENIED;
            report(overwrite ? kFileOverwritten : kFileOpened);
            node->flags |= kVfsOpened;
        } else if ((shareAccess & (FILE_SHARE_READ | FILE_SHARE_WRITE)) !=
                   (FILE_SHARE_READ | FILE_SHARE_WRITE)) {
            return STATUS_SHARING_VIOLATION;
        }
    } else {
        if (!directory->volume)
            return STATUS_NO_SUCH_DEVICE;
        if (directory->volume->nodeCount >= directory->volume->nodeLimit)
            return STATUS_DISK_FULL;
        if (stream) {
            if (!stream[0])
                return STATUS_OBJECT_NAME_INVALID;
            node = EmuVfsAddStreamNode(machine, directory, last, stream, &firstNew);
        } else if ((node = firstNew = EmuVfsNewNode(kVfsFile, last, 0, kVfsGuestCreated))) {
            EmuVfsStampNode(machine, node);
            EmuVfsLinkNode(directory, node);
        }
        if (!node)
            return STATUS_NO_MEMORY;
        node->attributes = kFileAttributeArchive | (flagsAndAttributes & kCreatedAttributesKept);
        report(kFileCreated);
    }
    if (process->handles.inUse >= process->handles.limit) {
        if (firstNew)
            EmuVfsRemoveNode(firstNew);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* file = reinterpret_cast<EmuFile*>(
        EmuObjectCreate(machine, nullptr, kEmuTypeFile, sizeof(EmuFile)));
    if (!file) {
        if (firstNew)
            EmuVfsRemoveNode(firstNew);
        return STATUS_NO_MEMORY;
    }
    const uint32_t granted = GrantedAccess(desiredAccess);
    file->header.signalState = 1;
    file->header.destroy = EmuFileObjectClose;
    file->node = node;
    file->access = granted;
    file->share = shareAccess;
    file->flagsAndAttributes = flagsAndAttributes;
    EmuVfsRetainNode(node);
    LinkOpen(node, file);
    if (NTSTATUS status = EmuHandleInsert(process, &file->header, granted, 0, 0, handle)) {
        *handle = ~0ull;
        if (firstNew)
            node->attributes &= ~kFileDeleteOnClose;
        EmuObjectDereference(machine, &file->header);
        if (firstNew)
            EmuVfsRemoveNode(firstNew);
        return status;
    }
    if (firstNew) {
        EmuVfsTouchDirectory(machine, directory);
    } else if (overwrite) {
        if (node->flags & kVfsSharedContent)
            EmuVfsDropContent(node);
        else if (node->content)
            EmuVfsSetFileSize(node, 0);
        node->flags |= kVfsTruncated;
        node->size = 0;
        node->lastWriteTime = node->lastAccessTime = EmuCurrentFileTime(machine);
    }
    return STATUS_SUCCESS;
}

void EmuFileObjectClose(EmuMachine* machine, EmuObject* object) {
    EmuFile* file = FileOf(object);
    VfsNode* node = file->node;
    UnlinkOpen(node, file);
    file->node = nullptr;
    if (!machine->tearingDown && !node->openCount) {
        if ((node->flags & kVfsWrittenSinceClose)) {
            // A store grown in 4 KB steps ends at the real size.
            if (node->content)
                node->content->SetSize(node->size);
            if (QueueWrittenEvent(machine, node))
                node->flags &= ~kVfsWrittenSinceClose;
        }
        // The node goes with the last reference to it: at once, or when
        // sections and events 68 that hold it let go.
        if ((node->attributes & kFileDeleteOnClose) && !(node->flags & kVfsDeleted)) {
            node->flags |= kVfsDeleted;
            EmuVfsTouchDirectory(machine, node->directory);
        }
    }
    EmuVfsReleaseNode(node);
}

void EmuVfsSearchClose(EmuMachine* /*machine*/, EmuObject* object) {
    auto* search = reinterpret_cast<EmuFileSearch*>(object);
    EmuVfsFreeListing(search->listing);
    search->listing = nullptr;
}

void EmuReleaseWrittenFiles(EmuMachine* machine) {
    while (EmuWrittenFile* kept = machine->writtenFiles) {
        machine->writtenFiles = kept->next;
        --kept->node->recordReferences;
        EmuVfsReleaseNode(kept->node);
        CrtHeapFree(kept);
    }
}
