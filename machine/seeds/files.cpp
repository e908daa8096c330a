// The seeded directory tree and files: the tables' rows, the hosts file and
// boot.ini.
#include <cstring>

#include "machine/seeds.h"
#include "machine/vfs.h"

namespace {

constexpr uint32_t kSeedDirectoryCapacity = 64;
constexpr char kHostsText[] = "127.0.0.1 localhost\r\n";

VfsDirectory* DirectoryRoot(EmuMachine* machine, int32_t parent) {
    if (parent == kSeedRootDriveC)
        return machine->driveC ? machine->driveC->root : nullptr;
    if (parent == kSeedRootWindows)
        return machine->windowsDirectory;
    return nullptr;
}

void AddBootIni(EmuMachine* machine) {
    static constexpr char kPath[] = "C:\\boot.ini";
    if (EmuVfsMakeDirectories(machine, kPath, true) != STATUS_SUCCESS)
        return;
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    const char* stream = nullptr;
    const char* last = EmuVfsLookup(machine, kPath, &directory, &node, &stream);
    if (!last || node)
        return;
    node = EmuVfsNewNode(kVfsFile, last, 0, kVfsSeeded);
    if (!node)
        return;
    node->attributes = kFileAttributeArchive;
    EmuVfsStampNode(machine, node);
    EmuVfsLinkNode(directory, node);
    EmuVfsSetFileSize(node, 0);
}

}  // namespace

void EmuSetupDirectories(EmuMachine* machine) {
    // What each row made, for the rows below it; null for a skipped row.
    VfsDirectory* made[kSeedDirectoryCapacity] = {};
    for (uint32_t i = 0; i < kSeedDirectoryCapacity && kSeedDirectories[i].name; ++i) {
        const SeedDirRow& row = kSeedDirectories[i];
        VfsDirectory* parent = row.parent < 0 ? DirectoryRoot(machine, row.parent)
                                              : made[row.parent];
        made[i] = EmuVfsAddDirectory(parent, row.name, -1);
        // Times and an id like every other node, fixed while the machine is
        // not yet populated.
        if (made[i])
            EmuVfsStampNode(machine, made[i]->owner);
    }
}

void EmuSetupFiles(EmuMachine* machine) {
    const bool x64 = machine->settings.machineFlags & kMachine64Bit;
    if (x64)
        EmuVfsMakeDirectories(machine, "C:\\WINDOWS\\SysWOW64\\Drivers", false);
    for (const SeedFileRow* row = x64 ? kSeedFilesX64 : kSeedFilesX86; row->folder; ++row)
        EmuVfsAddMemoryFile(machine, row->folder, row->name, row->content->bytes,
                            row->content->size, row->reportedSize,
                            row->nodeFlags | kVfsBorrowedName);
    EmuVfsAddMemoryFile(machine, "C:\\WINDOWS\\system32\\drivers\\etc\\", "hosts",
                        reinterpret_cast<const uint8_t*>(kHostsText), sizeof kHostsText - 1, 0,
                        kVfsBorrowedName | kVfsSharedContent | kVfsSeeded);
    AddBootIni(machine);
    machine->settings.machineFlags |= kMachinePopulated;
}
