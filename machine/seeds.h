// What a new machine holds before any guest code runs: the directories of an
// installed system, its programs, libraries and drivers, a hosts file and a
// boot.ini on drive C:, and the registry keys and values malware commonly
// reads or changes. The rows are generated at build time by
// tools/seed_tables.py from the data in machine/seeds/ (see its README.md).
//
// Names and data are the tables' own constant text: nodes borrow them and
// never copy, change or free them.
#pragma once

#include <cstdint>

#include "api/images.h"
#include "machine/emu.h"

// A row's parent with the high bit set is a root; otherwise the index of an
// earlier row.
constexpr int32_t kSeedRootDriveC = INT32_MIN;                // C:\ (directories)
constexpr int32_t kSeedRootWindows = INT32_MIN + 1;           // C:\WINDOWS
constexpr int32_t kSeedRootSoftware = INT32_MIN;              // HKLM\SOFTWARE (keys)
constexpr int32_t kSeedRootClasses = INT32_MIN + 1;           // HKLM\SOFTWARE\Classes
constexpr int32_t kSeedRootCurrentControlSet = INT32_MIN + 2;  // HKLM\SYSTEM\CurrentControlSet
constexpr int32_t kSeedRootCurrentUser = INT32_MIN + 3;

// Terminated by a null name.
struct SeedDirRow {
    const char* name;
    int32_t parent;
};

// Terminated by a null folder. The content is a built-in image (its bytes
// and length); the reported size is the size the file claims, 0 for its
// content's length.
struct SeedFileRow {
    const char* folder;  // with its final '\'
    const char* name;
    const ApiImage* content;
    uint64_t reportedSize;
    uint32_t nodeFlags;
};

// Terminated by a null name.
struct SeedKeyRow {
    const char* name;
    int32_t parent;
    uint32_t flags;  // kRegKeySeeded or 0
};

// Terminated by a null name; the default value has the empty name.
constexpr int32_t kSeedTextSize = -1;  // the text's length plus its terminator

struct SeedValueRow {
    const char* name;
    const char* data;
    int32_t size;
    uint32_t key;  // index of the key row
    uint32_t type;
};

extern const SeedDirRow kSeedDirectories[];
extern const SeedFileRow kSeedFilesX64[];
extern const SeedFileRow kSeedFilesX86[];
extern const SeedKeyRow kSeedKeys[];
extern const SeedValueRow kSeedValues[];

// The processes a guest finds running before it starts any: ids only, until
// the guest opens one and the machine makes it real (machine/processes.h).
struct PredefinedProcessRow {
    const char* name;
    uint32_t processId;
    uint32_t threadId;
    uint32_t parentId;
    uint32_t zero;
};
constexpr uint32_t kPredefinedProcessCount = 64;
constexpr uint32_t kPredefinedExplorerRow = 63;
extern const PredefinedProcessRow kPredefinedProcesses[kPredefinedProcessCount];

// Entries that cannot be made (no parent, no memory, a full volume or
// registry) are skipped, and their children with them.
void EmuSetupDirectories(EmuMachine* machine);
// The table of the machine's bitness (kMachine64Bit), the hosts file and
// boot.ini; then the machine counts as populated.
void EmuSetupFiles(EmuMachine* machine);
// Nothing on a machine without registry.
void EmuSetupRegistry(EmuMachine* machine);
