// File and search objects of the emulated machine: files opened as kernel
// objects on the nodes of the emulated file system, their positions, the NT
// share rules, reads and writes of their content, their end and times, copy,
// move and delete by path, directory searches, and event 68 at the last
// close of a file the guest wrote.
#pragma once

#include <cstdint>

#include "machine/objects.h"
#include "machine/vfs.h"
#include "nt/file.h"
#include "nt/nt.h"

constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatus(0xC000000E);
constexpr NTSTATUS STATUS_USER_MAPPED_FILE = NtStatus(0xC0000243);
// EmuFileSetTimes: a behaviour alert was queued.
constexpr NTSTATUS kEmuStatusAlertQueued = 0x20000000;

// Win32 dispositions (the native handler maps the NT ones onto them).
constexpr uint32_t kFileCreateNew = 1;
constexpr uint32_t kFileCreateAlways = 2;
constexpr uint32_t kFileOpenExisting = 3;
constexpr uint32_t kFileOpenAlways = 4;
constexpr uint32_t kFileTruncateExisting = 5;

// The information of an open, as the NT I/O status block reports it.
constexpr uint64_t kFileOpened = 1;
constexpr uint64_t kFileCreated = 2;
constexpr uint64_t kFileOverwritten = 3;
constexpr uint64_t kFileExists = 4;
constexpr uint64_t kFileDoesNotExist = 5;

// The flags-and-attributes bit that keeps reads and writes from moving the position.
constexpr uint32_t kFileFlagOverlapped = 0x40000000;
// Event 68's flags: the node lies in a volume root or in the device directory.
constexpr uint32_t kEmuFileEventRootEntry = 0x800;

// EmuFileCopy and EmuFileMove flags.
constexpr uint32_t kFileCopyFailIfExists = 0x1;
constexpr uint32_t kFileMoveReplace = 0x1;

constexpr uint32_t kFileTransferLimit = 0x1000000;  // 16 MiB per call

// Object type 28. Holds a reference on its node.
struct EmuFile {
    EmuObject header;
    VfsNode* node;
    EmuFile* prevOpen;  // the node's open list
    EmuFile* nextOpen;
    uint64_t position;
    uint32_t access;
    uint32_t share;
    uint32_t flagsAndAttributes;
};

// Object type 32: the listing it owns (none for a "." search).
struct EmuFileSearch {
    EmuObject header;
    VfsListing* listing;
};

// What an event 68 refers to, kept until the machine is destroyed: a copy of
// the name and a reference on the node, so renames and deletes leave the
// name and the store readable.
struct EmuWrittenFile {
    EmuWrittenFile* next;
    VfsNode* node;
    char name[1];  // terminated; allocated to its length
};

NTSTATUS EmuFileOpen(EmuProcess* process, const char* path, uint32_t desiredAccess,
                     uint32_t shareAccess, uint32_t disposition, uint32_t flagsAndAttributes,
                     uint64_t* handle, uint64_t* information, uint32_t extraFlags);
// A position of ~0 reads or writes at the object's position. A null host
// buffer moves the bytes from or to guest memory at `guestAddress`.
NTSTATUS EmuFileRead(CpuContext* context, uint64_t handle, uint64_t position, void* buffer,
                     uint64_t guestAddress, uint32_t length, uint32_t* count);
NTSTATUS EmuFileWrite(CpuContext* context, uint64_t handle, uint64_t position, const void* buffer,
                      uint64_t guestAddress, uint32_t length, uint32_t* count);
NTSTATUS EmuFileSetEnd(EmuProcess* process, uint64_t handle);
// 0, or kEmuStatusAlertQueued when a time set on a marked file equals the
// machine's fixed time (event 69 queued for the context).
NTSTATUS EmuFileSetTimes(CpuContext* context, uint64_t handle, const uint64_t* creation,
                         const uint64_t* lastAccess, const uint64_t* lastWrite);
NTSTATUS EmuFileDelete(EmuProcess* process, const char* path);
NTSTATUS EmuFileCopy(EmuProcess* process, const char* source, const char* destination,
                     uint32_t flags);
NTSTATUS EmuFileMove(EmuProcess* process, const char* source, const char* destination,
                     uint32_t flags);
NTSTATUS EmuFileFindFirst(EmuProcess* process, const char* path, VfsNodeInfo* info,
                          uint64_t* handle);

bool EmuFileCheckShare(const VfsNode* node, uint32_t desiredAccess, uint32_t shareAccess);
// Gives the node a private temporary-file store holding its content.
bool EmuFileGrowStore(VfsNode* node);
// True when a section made from the node is an image section.
bool EmuFileImageMapped(const VfsNode* node);
// The largest size of the sections made from the node.
uint64_t EmuFileMappedSize(const VfsNode* node);

// Destroy callbacks of types 28 and 32.
void EmuFileObjectClose(EmuMachine* machine, EmuObject* object);
void EmuVfsSearchClose(EmuMachine* machine, EmuObject* object);

// Teardown, before the file system goes: lets go of what events 68 kept.
void EmuReleaseWrittenFiles(EmuMachine* machine);
