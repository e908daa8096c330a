// Nodes and directories: building blocks, references and removal, content
// stores and their charges to the volume.
#include <cstring>

#include "machine/vfs.h"
#include "machine/vfs/text.h"

namespace {

constexpr uint64_t kAllocationUnit = 4096;

bool NameIsInline(const VfsNode* node) {
    return node->name == reinterpret_cast<const char*>(node + 1);
}

VfsVolume* VolumeOf(const VfsNode* node) {
    return node->directory ? node->directory->volume : nullptr;
}

bool OwnsChildren(const VfsNode* node) {
    return node->children && !(node->flags & kVfsNotCharged);
}

bool IsCharged(const VfsNode* node) {
    return node->type == kVfsFile && !(node->flags & kVfsNotCharged);
}

void Uncharge(VfsVolume* volume, uint64_t bytes) {
    if (volume)
        volume->bytesUsed = volume->bytesUsed > bytes ? volume->bytesUsed - bytes : 0;
}

// Drops the store and its charge; flags are the caller's.
void ReleaseContent(VfsNode* node, VfsVolume* volume) {
    if (node->content && (node->flags & kVfsOwnsContent))
        EmuDestroyStream(node->content);
    if (IsCharged(node))
        Uncharge(volume, node->allocatedSize);
    node->content = nullptr;
    node->allocatedSize = 0;
}

bool InUse(const VfsNode* node) {
    if (node->references)
        return true;
    if (node->streams)
        for (const VfsNode* stream = node->streams->first; stream; stream = stream->next)
            if (InUse(stream))
                return true;
    if (OwnsChildren(node))
        for (const VfsNode* child = node->children->first; child; child = child->next)
            if (InUse(child))
                return true;
    return false;
}

VfsNode* OwnerOf(const VfsNode* node) {
    return node->directory ? node->directory->owner : nullptr;
}

bool HeldBeyondRecords(const VfsNode* node) {
    if (node->references > node->recordReferences || node->sectionCount || node->firstSection)
        return true;
    if (node->streams)
        for (const VfsNode* stream = node->streams->first; stream; stream = stream->next)
            if (HeldBeyondRecords(stream))
                return true;
    return false;
}

// A deleted file held only by the records of what was written to it has no
// handle or mapping left: Windows frees its name and space then, so it
// leaves its folder (which may now be removed); the records keep its content.
void DetachDeletedFile(VfsNode* node) {
    if (node->type != kVfsFile || !node->directory || HeldBeyondRecords(node))
        return;
    if (IsCharged(node)) {
        Uncharge(VolumeOf(node), node->allocatedSize);
        node->flags |= kVfsNotCharged;
    }
    if (node->streams)
        node->streams->parent = nullptr;
    EmuVfsUnlinkNode(node);
}

}  // namespace

void EmuDestroyStream(ZamtorBasSeekableStream* stream) {
    if (!stream)
        return;
    stream->~ZamtorBasSeekableStream();
    CrtHeapFree(stream);
}

VfsNode* EmuVfsNewNode(uint32_t type, const char* name, uint64_t length, uint32_t flags) {
    if (!name)
        name = "";
    if (length == 0)
        length = std::strlen(name);
    if (length > kVfsNameLimit)
        length = kVfsNameLimit;
    const bool borrowed = flags & kVfsBorrowedName;
    const size_t bytes = sizeof(VfsNode) + (borrowed ? 0 : length + 1);
    auto* node = static_cast<VfsNode*>(CrtHeapAlloc(bytes));
    if (!node)
        return nullptr;
    std::memset(node, 0, sizeof(VfsNode));
    node->type = type;
    node->flags = flags;
    if (borrowed) {
        node->name = name;
    } else {
        char* text = reinterpret_cast<char*>(node + 1);
        std::memcpy(text, name, length);
        text[length] = 0;
        node->name = text;
        node->nameCapacity = length;
    }
    node->nameLength = length;
    return node;
}

void EmuVfsLinkNode(VfsDirectory* directory, VfsNode* node) {
    node->directory = directory;
    node->next = nullptr;
    node->prev = directory->last;
    if (directory->last)
        directory->last->next = node;
    else
        directory->first = node;
    directory->last = node;
    if (directory->volume)
        ++directory->volume->nodeCount;
}

void EmuVfsUnlinkNode(VfsNode* node) {
    VfsDirectory* directory = node->directory;
    if (!directory)
        return;
    if (node->prev)
        node->prev->next = node->next;
    else
        directory->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        directory->last = node->prev;
    if (directory->volume && directory->volume->nodeCount)
        --directory->volume->nodeCount;
    node->directory = nullptr;
    node->prev = node->next = nullptr;
}

bool EmuVfsRenameNode(VfsNode* node, const char* name, uint64_t length) {
    if (length > kVfsNameLimit)
        length = kVfsNameLimit;
    const bool owned = !(node->flags & kVfsBorrowedName);
    if (owned && length <= node->nameCapacity) {
        char* text = const_cast<char*>(node->name);
        std::memmove(text, name, length);
        text[length] = 0;
        node->nameLength = length;
        return true;
    }
    const uint64_t capacity = (length + 1 + 15) & ~uint64_t(15);
    auto* text = static_cast<char*>(CrtHeapAlloc(capacity));
    if (!text)
        return false;
    std::memcpy(text, name, length);
    text[length] = 0;
    if (owned && !NameIsInline(node))
        CrtHeapFree(const_cast<char*>(node->name));
    node->name = text;
    node->nameLength = length;
    node->nameCapacity = capacity - 1;
    node->flags &= ~kVfsBorrowedName;
    return true;
}

void EmuVfsFreeNode(VfsNode* node) {
    VfsVolume* volume = VolumeOf(node);
    EmuVfsUnlinkNode(node);
    if (OwnsChildren(node))
        EmuVfsFreeDirectory(node->children);
    if (node->streams)
        EmuVfsFreeDirectory(node->streams);
    ReleaseContent(node, volume);
    if (!(node->flags & kVfsBorrowedName) && !NameIsInline(node))
        CrtHeapFree(const_cast<char*>(node->name));
    CrtHeapFree(node);
}

VfsDirectory* EmuVfsNewDirectory(VfsNode* owner) {
    auto* directory = static_cast<VfsDirectory*>(CrtHeapAlloc(sizeof(VfsDirectory)));
    if (!directory)
        return nullptr;
    *directory = VfsDirectory{};
    directory->volume = VolumeOf(owner);
    directory->parent = owner->directory;
    directory->owner = owner;
    owner->children = directory;
    return directory;
}

void EmuVfsFreeDirectory(VfsDirectory* directory) {
    if (!directory)
        return;
    while (directory->first)
        EmuVfsFreeNode(directory->first);
    if (directory->owner) {
        if (directory->owner->children == directory)
            directory->owner->children = nullptr;
        if (directory->owner->streams == directory)
            directory->owner->streams = nullptr;
    }
    CrtHeapFree(directory);
}

void EmuVfsSetVolume(VfsDirectory* directory, VfsVolume* volume) {
    directory->volume = volume;
    for (VfsNode* node = directory->first; node; node = node->next) {
        if (OwnsChildren(node))
            EmuVfsSetVolume(node->children, volume);
        if (node->streams)
            EmuVfsSetVolume(node->streams, volume);
    }
}

void EmuVfsTouchDirectory(EmuMachine* machine, VfsDirectory* directory) {
    if (!directory || !directory->owner)
        return;
    const uint64_t now = EmuCurrentFileTime(machine);
    directory->owner->lastWriteTime = now;
    directory->owner->lastAccessTime = now;
}

void EmuVfsStampNode(EmuMachine* machine, VfsNode* node) {
    const uint64_t now = EmuCurrentFileTime(machine);
    node->creationTime = node->lastAccessTime = node->lastWriteTime = now;
    node->id = ++machine->lastNodeId;
}

VfsNode* EmuVfsAddStreamNode(EmuMachine* machine, VfsDirectory* directory, const char* fileName,
                             const char* streamName, VfsNode** firstNew) {
    *firstNew = nullptr;
    const char* colon = CrtStrChr(fileName, ':');
    const uint64_t fileLength = colon ? uint64_t(colon - fileName) : std::strlen(fileName);
    uint64_t streamLength = 0;
    while (streamName[streamLength] && streamName[streamLength] != ':')
        ++streamLength;
    if (fileLength == 0 || streamLength == 0)
        return nullptr;
    VfsNode* host = EmuVfsFindChild(directory, fileName, fileLength);
    VfsNode* created = nullptr;
    if (!host) {
        host = created = EmuVfsNewNode(kVfsFile, fileName, fileLength, kVfsGuestCreated);
        if (!host)
            return nullptr;
        host->attributes = kFileAttributeArchive;
        EmuVfsStampNode(machine, host);
        EmuVfsLinkNode(directory, host);
    }
    if (!host->streams) {
        auto* list = static_cast<VfsDirectory*>(CrtHeapAlloc(sizeof(VfsDirectory)));
        if (!list) {
            if (created)
                EmuVfsFreeNode(created);
            return nullptr;
        }
        *list = VfsDirectory{directory->volume, directory, host, nullptr, nullptr};
        host->streams = list;
    }
    uint32_t flags = kVfsStreamNode | kVfsGuestCreated;
    if (host->type == kVfsDirectory)
        flags |= kVfsDirectoryStream;
    VfsNode* stream = EmuVfsNewNode(kVfsFile, streamName, streamLength, flags);
    if (!stream) {
        if (created)
            EmuVfsFreeNode(created);
        return nullptr;
    }
    stream->attributes = kFileAttributeArchive;
    EmuVfsStampNode(machine, stream);
    EmuVfsLinkNode(host->streams, stream);
    *firstNew = created ? created : stream;
    return stream;
}

void EmuVfsFillInfo(const VfsNode* node, VfsNodeInfo* info) {
    info->name = node->name;
    info->nameLength = node->nameLength;
    info->content = node->content;
    info->size = node->size;
    info->flags = node->flags;
    info->attributes = node->attributes;
    info->creationTime = node->creationTime;
    info->lastAccessTime = node->lastAccessTime;
    info->lastWriteTime = node->lastWriteTime;
    info->id = node->id;
}

void EmuVfsRetainNode(VfsNode* node) {
    ++node->references;
}

void EmuVfsReleaseNode(VfsNode* node) {
    if (node->references)
        --node->references;
    // The outermost node marked deleted goes once nothing below it is held.
    VfsNode* doomed = nullptr;
    for (VfsNode* at = node; at; at = OwnerOf(at))
        if (at->flags & kVfsDeleted)
            doomed = at;
    if (doomed && !InUse(doomed))
        EmuVfsFreeNode(doomed);
    else if (doomed)
        DetachDeletedFile(doomed);
}

bool EmuVfsRemoveNode(VfsNode* node) {
    if (InUse(node)) {
        node->flags |= kVfsDeleted;
        DetachDeletedFile(node);
        return false;
    }
    EmuVfsFreeNode(node);
    return true;
}

bool EmuVfsSetFileSize(VfsNode* node, uint64_t size) {
    // Read-only and shared built-in bytes are never changed in place; the
    // sample's stream is one of them.
    if (node->type != kVfsFile || (node->flags & (kVfsReadOnlyContent | kVfsSharedContent)))
        return false;
    VfsVolume* volume = VolumeOf(node);
    if (node->flags & kVfsNotCharged) {
        if (!node->content || node->content->SetSize(size) != kResultSuccess)
            return false;
        node->allocatedSize = size;
        return true;
    }
    if (size == 0) {
        if (node->content && node->content->SetSize(0) != kResultSuccess)
            return false;
        Uncharge(volume, node->allocatedSize);
        node->allocatedSize = 0;
        node->flags &= ~(kVfsWrittenSinceClose | kVfsGuestWritten);
        return true;
    }
    if (size > kVfsFileSizeLimit)
        return false;
    const uint64_t rounded = (size + kAllocationUnit - 1) & ~(kAllocationUnit - 1);
    if (rounded == node->allocatedSize)
        return true;
    if (rounded > node->allocatedSize && volume &&
        volume->bytesUsed + (rounded - node->allocatedSize) > volume->capacity)
        return false;
    if (!node->content) {
        auto* file = EmuNewStream<ZamtorBasVirtualFile>();
        if (!file)
            return false;
        if (file->Create(rounded) != kResultSuccess) {
            EmuDestroyStream(file);
            return false;
        }
        node->content = file;
        node->flags |= kVfsOwnsContent;
    } else if (node->content->SetSize(rounded) != kResultSuccess) {
        return false;
    }
    if (volume) {
        Uncharge(volume, node->allocatedSize);
        volume->bytesUsed += rounded;
    }
    node->allocatedSize = rounded;
    return true;
}

bool EmuVfsCopyStream(ZamtorBasSeekableStream* source, ZamtorBasSeekableStream* destination,
                      uint64_t maximum) {
    uint64_t length = 0;
    if (source->GetSize(&length) != kResultSuccess)
        return false;
    if (length > maximum)
        length = maximum;
    if (destination->SetSize(length) != kResultSuccess)
        return false;
    auto* piece = static_cast<uint8_t*>(CrtHeapAlloc(kVfsCopyPiece));
    if (!piece)
        return false;
    bool ok = true;
    for (uint64_t at = 0; ok && at < length; at += kVfsCopyPiece) {
        const auto chunk = static_cast<uint32_t>(length - at < kVfsCopyPiece ? length - at
                                                                             : kVfsCopyPiece);
        uint32_t count = 0;
        const auto position = static_cast<int64_t>(at);
        ok = !(source->ReadAt(position, piece, chunk, &count) & 0x80000000) && count == chunk &&
             !(destination->WriteAt(position, piece, chunk, &count) & 0x80000000) &&
             count == chunk;
    }
    CrtHeapFree(piece);
    return ok;
}

void EmuVfsDropContent(VfsNode* node) {
    ReleaseContent(node, VolumeOf(node));
    node->flags &= ~(kVfsSharedContent | kVfsReadOnlyContent | kVfsOwnsContent | kVfsNotCharged);
}
