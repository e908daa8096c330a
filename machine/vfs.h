// The emulated file system: two volumes (C: and D:) and a device directory,
// trees of directory and file nodes with named streams, path normalisation
// and the walk, content kept in memory or in temporary host files through the
// stream classes, the set-up helpers, and the operations by path (directories,
// attributes, queries, the search path, wildcard listings).
//
// Names are 8-bit and compare without regard to the case of a-z. Operations
// answer NTSTATUS values. Nothing here opens a host path: content lives in
// memory streams, in streams the host hands over, or in temporary files the
// stream classes create for content the guest changes.
#pragma once

#include <cstdint>
#include <new>

#include "machine/emu.h"
#include "native/crt.h"
#include "nt/nt.h"
#include "streams/streams.h"

// Node types.
constexpr uint32_t kVfsFile = 1;
constexpr uint32_t kVfsDirectory = 2;
constexpr uint32_t kVfsDeviceFile = 3;
constexpr uint32_t kVfsVolumeLink = 4;  // a device entry whose children are a volume's root

// VfsNode flags.
constexpr uint32_t kVfsGuestCreated = 0x1;
constexpr uint32_t kVfsOpened = 0x2;
constexpr uint32_t kVfsRead = 0x4;
constexpr uint32_t kVfsWritten = 0x8;
constexpr uint32_t kVfsAllocationGrown = 0x10;
constexpr uint32_t kVfsEndChanged = 0x20;  // end of file set, or a device's first sector written
constexpr uint32_t kVfsTruncated = 0x40;
constexpr uint32_t kVfsMoved = 0x80;
constexpr uint32_t kVfsWrittenSinceClose = 0x100;
constexpr uint32_t kVfsDeleted = 0x200;  // invisible; kept while something refers to it
constexpr uint32_t kVfsKnownDll = 0x400;
constexpr uint32_t kVfsDeviceBytes = 0x1000;
constexpr uint32_t kVfsStreamNode = 0x2000;
constexpr uint32_t kVfsDirectoryStream = 0x4000;
constexpr uint32_t kVfsDownloaded = 0x8000;
constexpr uint32_t kVfsProgramKindMask = 0xF0000;
constexpr uint32_t kVfsSeeded = 0x100000;
constexpr uint32_t kVfsGuestWritten = 0x200000;
// A file's content is not charged to the volume; a directory's or link's
// child directory is not owned.
constexpr uint32_t kVfsNotCharged = 0x1000000;
constexpr uint32_t kVfsSample = 0x2000000;
constexpr uint32_t kVfsOwnsContent = 0x4000000;
constexpr uint32_t kVfsSizeBeyondContent = 0x8000000;
constexpr uint32_t kVfsReadOnlyContent = 0x10000000;
constexpr uint32_t kVfsBuiltin = 0x20000000;          // cannot be deleted or replaced
constexpr uint32_t kVfsSharedContent = 0x40000000;    // copied privately before any change
constexpr uint32_t kVfsBorrowedName = 0x80000000;     // constant text, never freed
// What every write of the guest to a file's content marks.
constexpr uint32_t kVfsWrittenFlags = kVfsGuestWritten | kVfsWrittenSinceClose | kVfsWritten;

// Win32 attribute bits the file system sets or tests.
constexpr uint32_t kFileAttributeReadOnly = 0x1;
constexpr uint32_t kFileAttributeDirectory = 0x10;
constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kFileDeleteOnClose = 0x04000000;  // kept in the attributes word
// Directory, device, sparse, reparse, compressed, encrypted, virtual.
constexpr uint32_t kFileAttributesNotSettable = 0x14E50;
constexpr uint32_t kVfsRootAttributes = 0x16;

// EmuVfsNormalizePath flags.
constexpr uint32_t kVfsDropTrailingSeparator = 0x1;
constexpr uint32_t kVfsAddTrailingSeparator = 0x10;
constexpr uint32_t kVfsRedirectSystem = 0x100;
constexpr uint32_t kVfsKeepDots = 0x200;
constexpr uint32_t kVfsAllowWildcards = 0x400;

constexpr uint64_t kVfsNameLimit = 255;
constexpr uint64_t kVfsFileSizeLimit = 0x40000000;  // 1 GiB
constexpr uint64_t kVfsCopyPiece = 32768;

struct VfsNode;

// What a node knows of a section made from it; the section record holds it.
struct VfsSectionLink {
    VfsSectionLink* prev;
    VfsSectionLink* next;
    uint64_t size;
    bool image;
};

struct VfsVolume {
    VfsDirectory* root;
    uint64_t bytesUsed;  // allocated sizes of the charged contents
    uint64_t capacity;
    uint32_t nodeCount;  // nodes linked anywhere in the volume, streams included
    uint32_t nodeLimit;
    uint32_t driveLetter;
    char name[33];
};

// The children of a directory, or the named streams of a node.
struct VfsDirectory {
    VfsVolume* volume;     // null for the device directory
    VfsDirectory* parent;  // null for a root and the device directory
    VfsNode* owner;        // null for a root and the device directory
    VfsNode* first;        // insertion order
    VfsNode* last;
};

struct VfsNode {
    VfsDirectory* directory;
    VfsNode* prev;
    VfsNode* next;
    uint32_t type;
    uint32_t flags;
    uint64_t nameLength;
    uint64_t nameCapacity;  // characters the current buffer holds beyond its terminator
    const char* name;       // always terminated when owned
    uint64_t size;          // the end of file the guest sees
    uint64_t id;
    uint64_t creationTime;
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint32_t attributes;
    uint32_t openCount;     // file objects open on it
    uint32_t sectionCount;
    // Holders beyond the tree (file objects, sections, queued events): while
    // any remains the node is only marked deleted, never freed.
    uint32_t references;
    // Those of `references` that are records of what was written (events
    // 68): they keep the content, not the name.
    uint32_t recordReferences;
    VfsSectionLink* firstSection;
    VfsSectionLink* lastSection;
    EmuObject* firstOpen;  // file objects, oldest first
    EmuObject* lastOpen;
    VfsDirectory* children;
    VfsDirectory* streams;  // made on first use
    uint64_t allocatedSize;
    ZamtorBasSeekableStream* content;  // null for an empty file
};

struct VfsNodeInfo {
    const char* name;
    uint64_t nameLength;
    ZamtorBasSeekableStream* content;
    uint64_t size;
    uint32_t flags;
    uint32_t attributes;
    uint64_t creationTime;
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
    uint64_t id;
};

struct VfsListingEntry {
    const char* name;
    uint64_t nameLength;
    uint32_t type;
    uint32_t attributes;
    uint64_t size;
    uint64_t id;
    uint64_t creationTime;
    uint64_t lastAccessTime;
    uint64_t lastWriteTime;
};

// A snapshot of the matching entries of one directory, walked by a cursor;
// one allocation with the entries and their names behind it.
struct VfsListing {
    uint32_t count;
    uint32_t cursor;
    VfsListingEntry* entries;
};

// The result of normalising a path and walking it.
struct VfsPathWalk {
    char path[kVfsPathCapacity];
    VfsDirectory* directory;
    VfsNode* node;       // null when the last component does not exist
    const char* last;    // into path; empty when the path ends at a directory
    const char* stream;  // the stream form's name, else null
};

// Streams the file system owns are made and destroyed on the machine's heap.
template <typename T>
T* EmuNewStream() {
    void* memory = CrtHeapAlloc(sizeof(T));
    return memory ? new (memory) T() : nullptr;
}
void EmuDestroyStream(ZamtorBasSeekableStream* stream);

// Paths and the walk.
NTSTATUS EmuVfsNormalizePath(EmuProcess* process, const char* path, uint32_t flags, char* out,
                             uint32_t outSize);
const char* EmuVfsSkipRoot(const char* path);
VfsDirectory* EmuVfsResolveVolume(EmuMachine* machine, const char* path, const char** remainder);
// The last component (into `path`), or null when the walk fails. `stream`,
// when given, must be preset to null: only the stream form writes it. Names
// in the device directory are looked up only with `deviceNames`.
const char* EmuVfsLookup(EmuMachine* machine, const char* path, VfsDirectory** directory,
                         VfsNode** node, const char** stream, bool deviceNames = false);
VfsNode* EmuVfsFindChild(VfsDirectory* directory, const char* name, uint64_t length);
// Normalises with `flags` and walks; the failed walk is STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS EmuVfsWalkPath(EmuProcess* process, const char* path, uint32_t flags,
                        VfsPathWalk* walk);

// Node building blocks.
VfsNode* EmuVfsNewNode(uint32_t type, const char* name, uint64_t length, uint32_t flags);
void EmuVfsLinkNode(VfsDirectory* directory, VfsNode* node);
void EmuVfsUnlinkNode(VfsNode* node);
bool EmuVfsRenameNode(VfsNode* node, const char* name, uint64_t length);
void EmuVfsFreeNode(VfsNode* node);
VfsDirectory* EmuVfsNewDirectory(VfsNode* owner);
void EmuVfsFreeDirectory(VfsDirectory* directory);
void EmuVfsSetVolume(VfsDirectory* directory, VfsVolume* volume);
void EmuVfsTouchDirectory(EmuMachine* machine, VfsDirectory* directory);
// All three times now and the next node id.
void EmuVfsStampNode(EmuMachine* machine, VfsNode* node);
// The file named by the text before fileName's ':' (made when missing) gets a
// stream named by streamName up to its ':'. `firstNew` is what undoes the
// whole creation when freed. Null for an empty name or when memory runs out.
VfsNode* EmuVfsAddStreamNode(EmuMachine* machine, VfsDirectory* directory, const char* fileName,
                             const char* streamName, VfsNode** firstNew);
void EmuVfsFillInfo(const VfsNode* node, VfsNodeInfo* info);

// References and removal: a node (or a stream or child of it) still referred
// to is marked deleted and freed with the last release. A deleted file that
// only records of what was written hold leaves its folder at once.
void EmuVfsRetainNode(VfsNode* node);
// May free the node (and a deleted node holding it): the caller lets go of it.
void EmuVfsReleaseNode(VfsNode* node);
// True when the node was freed, false when it was only marked deleted.
bool EmuVfsRemoveNode(VfsNode* node);

// Content.
bool EmuVfsSetFileSize(VfsNode* node, uint64_t size);
bool EmuVfsCopyStream(ZamtorBasSeekableStream* source, ZamtorBasSeekableStream* destination,
                      uint64_t maximum);
void EmuVfsDropContent(VfsNode* node);

// Set-up (absolute paths that begin with a drive root; no normalisation).
bool EmuFsCreateVolumes(EmuMachine* machine, uint64_t capacity, uint32_t nodeLimit);
VfsNode* EmuVfsAddBuiltinFile(VfsDirectory* directory, const char* name, uint8_t* data,
                              uint64_t length, uint64_t reportedSize, uint32_t flags);
VfsNode* EmuVfsLinkBuiltinDirectory(VfsDirectory* directory, const char* name,
                                    VfsDirectory* child, uint8_t* data, uint64_t length,
                                    uint64_t reportedSize, uint32_t flags);
// `name` is borrowed; a negative length measures it.
VfsDirectory* EmuVfsAddDirectory(VfsDirectory* parent, const char* name, int64_t length);
NTSTATUS EmuVfsMakeDirectories(EmuMachine* machine, const char* path, bool skipLast);
// The content is a memory stream over `data`, which must outlive the machine;
// so is `name` when the flags borrow it.
NTSTATUS EmuVfsAddMemoryFile(EmuMachine* machine, const char* path, const char* name,
                             const uint8_t* data, uint64_t length, uint64_t reportedSize,
                             uint32_t flags);
// The file system owns the stream after success when the flags say so.
NTSTATUS EmuVfsAddStreamFile(EmuMachine* machine, const char* path,
                             ZamtorBasSeekableStream* stream, uint32_t flags);
NTSTATUS EmuVfsDeleteFile(EmuMachine* machine, const char* path);
void EmuVfsDestroy(EmuMachine* machine);

// Operations by path.
NTSTATUS EmuVfsCreateDirectory(EmuProcess* process, const char* path);
NTSTATUS EmuVfsRemoveDirectory(EmuProcess* process, const char* path);
NTSTATUS EmuVfsSetCurrentDirectory(EmuProcess* process, const char* path);
NTSTATUS EmuVfsGetAttributes(EmuProcess* process, const char* path, uint32_t* attributes);
NTSTATUS EmuVfsSetAttributes(EmuProcess* process, const char* path, uint32_t attributes);
NTSTATUS EmuVfsQueryNode(EmuProcess* process, const char* path, VfsNodeInfo* info);
NTSTATUS EmuVfsCheckPath(EmuProcess* process, const char* path);
NTSTATUS EmuVfsExists(EmuProcess* process, const char* path);
NTSTATUS EmuVfsGetFreeSpace(EmuProcess* process, const char* path, uint64_t* freeBytes,
                            uint64_t* totalBytes);
// `bufferSize` counts characters; the length is stored whenever asked for,
// also when the buffer is too small.
NTSTATUS EmuVfsSearchPath(EmuProcess* process, const char* directories, const char* name,
                          const char* extension, char* buffer, uint32_t bufferSize,
                          uint32_t* length, uint32_t* filePart);

// Listings.
bool EmuVfsWildcardMatch(const char* name, const char* pattern);
VfsListing* EmuVfsBuildListing(VfsDirectory* directory, const char* pattern);
bool EmuVfsNextListing(VfsListing* listing, VfsNodeInfo* info);
void EmuVfsFreeListing(VfsListing* listing);
