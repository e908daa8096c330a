// The volumes, the device directory and its entries, the set-up helpers that
// seed the tree, and the teardown.
#include <cstddef>
#include <cstring>

#include "machine/vfs.h"
#include "machine/vfs/text.h"

namespace {

constexpr size_t kSectorSize = 512;
constexpr uint64_t kDiskReportedSize = 0x8000;
constexpr uint64_t kVolumeReportedSize = 4096;
constexpr uint32_t kSharedDeviceContent =
    kVfsSharedContent | kVfsSizeBeyondContent | kVfsOwnsContent | kVfsDeviceBytes;

void Put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* at, uint32_t value) {
    Put16(at, static_cast<uint16_t>(value));
    Put16(at + 2, static_cast<uint16_t>(value >> 16));
}

// Real-mode code that prints the zero-terminated text at `message` (an offset
// in the sector loaded at 0x7C00) and halts.
size_t PutPrintAndHalt(uint8_t* at, uint16_t message) {
    const uint16_t address = static_cast<uint16_t>(0x7C00 + message);
    const uint8_t code[] = {
        0xFA,                                      // cli
        0x31, 0xC0,                                // xor ax, ax
        0x8E, 0xD0,                                // mov ss, ax
        0xBC, 0x00, 0x7C,                          // mov sp, 0x7C00
        0x8E, 0xD8,                                // mov ds, ax
        0xFB,                                      // sti
        0xBE, uint8_t(address), uint8_t(address >> 8),  // mov si, message
        0xAC,                                      // next: lodsb
        0x84, 0xC0,                                // test al, al
        0x74, 0x06,                                // jz stop
        0xB4, 0x0E,                                // mov ah, 0x0E
        0xCD, 0x10,                                // int 0x10
        0xEB, 0xF5,                                // jmp next
        0xF4,                                      // stop: hlt
        0xEB, 0xFD,                                // jmp stop
    };
    std::memcpy(at, code, sizeof(code));
    return sizeof(code);
}

// Texts one after the other, each with its terminator; the offset of the
// `pick`-th one.
uint16_t PutTexts(uint8_t* sector, uint16_t offset, const char* const* texts, size_t count,
                  size_t pick) {
    uint16_t picked = offset;
    for (size_t i = 0; i < count; ++i) {
        if (i == pick)
            picked = offset;
        const size_t length = std::strlen(texts[i]) + 1;
        std::memcpy(sector + offset, texts[i], length);
        offset = static_cast<uint16_t>(offset + length);
    }
    return picked;
}

// A master boot record: boot code, a disk signature and one NTFS partition
// starting at sector 63.
void BuildBootRecord(uint8_t* sector) {
    static const char* const kTexts[] = {"Invalid partition table", "Error loading operating system",
                                         "Missing operating system"};
    const uint16_t message = PutTexts(sector, 0x60, kTexts, 3, 2);
    PutPrintAndHalt(sector, message);
    Put32(sector + 0x1B8, 0x8477B570);  // disk signature
    uint8_t* entry = sector + 0x1BE;
    entry[0] = 0x80;  // active
    entry[1] = 0x01;  // first sector: head 1, sector 1, cylinder 0
    entry[2] = 0x01;
    entry[3] = 0x00;
    entry[4] = 0x07;  // NTFS
    entry[5] = 0xFE;  // last sector: head 254, sector 63, cylinder 1023
    entry[6] = 0xFF;
    entry[7] = 0xFF;
    Put32(entry + 8, 63);
    Put32(entry + 12, 0x40000 - 63);
    sector[0x1FE] = 0x55;
    sector[0x1FF] = 0xAA;
}

// An NTFS boot sector with 512-byte sectors and 4 KB clusters.
void BuildBootSector(uint8_t* sector) {
    sector[0] = 0xEB;
    sector[1] = 0x52;
    sector[2] = 0x90;
    std::memcpy(sector + 3, "NTFS    ", 8);
    Put16(sector + 0x0B, 512);
    sector[0x0D] = 8;
    sector[0x15] = 0xF8;  // fixed disk
    Put16(sector + 0x18, 63);
    Put16(sector + 0x1A, 255);
    Put32(sector + 0x1C, 63);
    Put32(sector + 0x24, 0x00800080);
    Put32(sector + 0x28, 0x40000 - 64);  // total sectors
    Put32(sector + 0x30, 0x4000);        // first cluster of the MFT
    Put32(sector + 0x38, 0x7FFF);        // first cluster of its mirror
    sector[0x40] = 0xF6;                 // 1 KB file records
    sector[0x44] = 0x01;
    Put32(sector + 0x48, 0x8477B570);    // volume serial
    static const char* const kTexts[] = {"A disk read error occurred", "NTLDR is missing",
                                         "NTLDR is compressed", "Press Ctrl+Alt+Del to restart"};
    const uint16_t message = PutTexts(sector, 0x180, kTexts, 4, 1);
    PutPrintAndHalt(sector + 0x54, message);
    sector[0x1FE] = 0x55;
    sector[0x1FF] = 0xAA;
}

VfsVolume* NewVolume(char letter, uint64_t capacity, uint32_t nodeLimit) {
    auto* volume = static_cast<VfsVolume*>(CrtHeapAlloc(sizeof(VfsVolume)));
    if (!volume)
        return nullptr;
    *volume = VfsVolume{};
    volume->root = static_cast<VfsDirectory*>(CrtHeapAlloc(sizeof(VfsDirectory)));
    if (!volume->root) {
        CrtHeapFree(volume);
        return nullptr;
    }
    *volume->root = VfsDirectory{volume, nullptr, nullptr, nullptr, nullptr};
    volume->capacity = capacity;
    volume->nodeLimit = nodeLimit;
    volume->driveLetter = static_cast<uint32_t>(letter);
    volume->name[0] = letter;
    return volume;
}

void FreeVolume(VfsVolume* volume) {
    if (!volume)
        return;
    EmuVfsFreeDirectory(volume->root);
    CrtHeapFree(volume);
}

bool VolumeFull(const VfsDirectory* directory) {
    return directory->volume && directory->volume->nodeCount >= directory->volume->nodeLimit;
}

ZamtorBasMemoryStream* StreamOver(uint8_t* data, uint64_t length) {
    auto* stream = EmuNewStream<ZamtorBasMemoryStream>();
    if (stream && stream->Attach(data, length, length) != kResultSuccess) {
        EmuDestroyStream(stream);
        return nullptr;
    }
    return stream;
}

// A device entry's content: a memory stream over its built-in bytes. Frees
// the node when the stream cannot be had.
bool ShowDeviceBytes(VfsNode* node, uint8_t* data, uint64_t length, uint64_t reportedSize) {
    if (!data || !length)
        return true;
    node->content = StreamOver(data, length);
    if (!node->content) {
        EmuVfsFreeNode(node);
        return false;
    }
    node->flags |= kSharedDeviceContent;
    node->size = reportedSize;
    return true;
}

// The directory and the free last component a set-up helper places a file in.
NTSTATUS PlaceFile(EmuMachine* machine, const char* path, const char* name,
                   VfsDirectory** directory, const char** last) {
    if (NTSTATUS status = EmuVfsMakeDirectories(machine, path, true))
        return status == STATUS_DISK_FULL ? status : STATUS_UNSUCCESSFUL;
    VfsNode* node = nullptr;
    const char* stream = nullptr;
    *last = EmuVfsLookup(machine, path, directory, &node, &stream);
    if (!*last || node || stream || (!name && !**last))
        return STATUS_UNSUCCESSFUL;
    if (name && EmuVfsFindChild(*directory, name, std::strlen(name)))
        return STATUS_OBJECT_NAME_COLLISION;
    return VolumeFull(*directory) ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

}  // namespace

VfsNode* EmuVfsAddBuiltinFile(VfsDirectory* directory, const char* name, uint8_t* data,
                              uint64_t length, uint64_t reportedSize, uint32_t flags) {
    VfsNode* node = EmuVfsNewNode(kVfsDeviceFile, name, 0, flags | kVfsBuiltin);
    if (!node || !ShowDeviceBytes(node, data, length, reportedSize))
        return nullptr;
    EmuVfsLinkNode(directory, node);
    return node;
}

VfsNode* EmuVfsLinkBuiltinDirectory(VfsDirectory* directory, const char* name,
                                    VfsDirectory* child, uint8_t* data, uint64_t length,
                                    uint64_t reportedSize, uint32_t flags) {
    VfsNode* node = EmuVfsNewNode(kVfsVolumeLink, name, 0, flags | kVfsNotCharged);
    if (!node || !ShowDeviceBytes(node, data, length, reportedSize))
        return nullptr;
    node->children = child;
    EmuVfsLinkNode(directory, node);
    return node;
}

bool EmuFsCreateVolumes(EmuMachine* machine, uint64_t capacity, uint32_t nodeLimit) {
    machine->deviceImages = static_cast<uint8_t*>(CrtHeapAlloc(2 * kSectorSize));
    machine->deviceDirectory = static_cast<VfsDirectory*>(CrtHeapAlloc(sizeof(VfsDirectory)));
    if (machine->deviceDirectory)
        *machine->deviceDirectory = VfsDirectory{};
    machine->driveC = NewVolume('C', capacity, nodeLimit);
    machine->driveD = NewVolume('D', capacity, nodeLimit);
    if (!machine->deviceImages || !machine->deviceDirectory || !machine->driveC ||
        !machine->driveD) {
        EmuVfsDestroy(machine);
        return false;
    }
    // Each machine has its own copy: the device entries show these bytes.
    uint8_t* bootRecord = machine->deviceImages;
    uint8_t* bootSector = machine->deviceImages + kSectorSize;
    std::memset(machine->deviceImages, 0, 2 * kSectorSize);
    BuildBootRecord(bootRecord);
    BuildBootSector(bootSector);
    VfsDirectory* windows = EmuVfsAddDirectory(machine->driveC->root, "WINDOWS", -1);
    VfsDirectory* devices = machine->deviceDirectory;
    const bool made =
        windows &&
        EmuVfsAddBuiltinFile(devices, "PhysicalDrive0", bootRecord, kSectorSize,
                             kDiskReportedSize, kVfsBorrowedName) &&
        EmuVfsAddBuiltinFile(devices, "Scsi0:", bootRecord, kSectorSize, kDiskReportedSize,
                             kVfsBorrowedName) &&
        EmuVfsLinkBuiltinDirectory(devices, "C:", machine->driveC->root, bootSector, kSectorSize,
                                   kVolumeReportedSize, kVfsBorrowedName) &&
        EmuVfsLinkBuiltinDirectory(devices, "D:", machine->driveD->root, bootSector, kSectorSize,
                                   kVolumeReportedSize, kVfsBorrowedName);
    if (!made) {
        EmuVfsDestroy(machine);
        return false;
    }
    // The machine holds C:\WINDOWS for \SystemRoot: removing it only hides it.
    EmuVfsRetainNode(windows->owner);
    machine->windowsDirectory = windows;
    return true;
}

VfsDirectory* EmuVfsAddDirectory(VfsDirectory* parent, const char* name, int64_t length) {
    if (!parent)
        return nullptr;
    VfsNode* node = EmuVfsNewNode(kVfsDirectory, name, length < 0 ? 0 : uint64_t(length),
                                  kVfsBorrowedName);
    if (!node)
        return nullptr;
    node->attributes = kFileAttributeDirectory;
    EmuVfsLinkNode(parent, node);
    VfsDirectory* children = EmuVfsNewDirectory(node);
    if (!children)
        EmuVfsFreeNode(node);
    return children;
}

NTSTATUS EmuVfsMakeDirectories(EmuMachine* machine, const char* path, bool skipLast) {
    if (EmuVfsSkipRoot(path) - path >= static_cast<ptrdiff_t>(kVfsPathCapacity))
        return STATUS_OBJECT_PATH_INVALID;
    const char* rest = nullptr;
    VfsDirectory* at = EmuVfsResolveVolume(machine, path, &rest);
    if (!at)
        return STATUS_OBJECT_PATH_INVALID;
    VfsNode* firstMade = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    for (const char* component = rest; *component && status == STATUS_SUCCESS;) {
        const char* end = component;
        while (*end && !VfsIsSeparator(*end))
            ++end;
        const auto length = static_cast<uint64_t>(end - component);
        if (skipLast && !*end)
            break;  // the file name
        if (length == 0) {
            component = end + 1;
            continue;
        }
        if (length > kVfsNameLimit - 1) {
            status = STATUS_OBJECT_PATH_INVALID;
            break;
        }
        VfsNode* child = EmuVfsFindChild(at, component, length);
        if (child && child->type != kVfsDirectory) {
            status = STATUS_OBJECT_NAME_COLLISION;
        } else if (!child) {
            // Nothing is made in the device directory, and every volume has its limit.
            if (!at->volume) {
                status = STATUS_OBJECT_PATH_INVALID;
            } else if (VolumeFull(at)) {
                status = STATUS_DISK_FULL;
            } else if (!(child = EmuVfsNewNode(kVfsDirectory, component, length, 0))) {
                status = STATUS_NO_MEMORY;
            } else {
                child->attributes = kFileAttributeDirectory;
                EmuVfsStampNode(machine, child);
                EmuVfsLinkNode(at, child);
                if (!EmuVfsNewDirectory(child)) {
                    EmuVfsFreeNode(child);
                    status = STATUS_NO_MEMORY;
                } else if (!firstMade) {
                    firstMade = child;
                }
            }
        }
        if (status == STATUS_SUCCESS) {
            at = child->children;
            component = *end ? end + 1 : end;
        }
    }
    if (status != STATUS_SUCCESS && firstMade)
        EmuVfsFreeNode(firstMade);
    return status;
}

NTSTATUS EmuVfsAddMemoryFile(EmuMachine* machine, const char* path, const char* name,
                             const uint8_t* data, uint64_t length, uint64_t reportedSize,
                             uint32_t flags) {
    VfsDirectory* directory = nullptr;
    const char* last = nullptr;
    if (NTSTATUS status = PlaceFile(machine, path, name, &directory, &last))
        return status;
    // Only a name given apart from the path can be borrowed; built-in bytes
    // are never changed in place.
    if (!name)
        flags &= ~kVfsBorrowedName;
    if (!(flags & kVfsReadOnlyContent))
        flags |= kVfsSharedContent;
    VfsNode* node = EmuVfsNewNode(kVfsFile, name ? name : last, 0,
                                  flags | kVfsOwnsContent | kVfsNotCharged);
    if (!node)
        return STATUS_UNSUCCESSFUL;
    if (data) {
        node->content = StreamOver(const_cast<uint8_t*>(data), length);
        if (!node->content) {
            EmuVfsFreeNode(node);
            return STATUS_UNSUCCESSFUL;
        }
    }
    node->size = reportedSize > length ? reportedSize : length;
    if (reportedSize > length)
        node->flags |= kVfsSizeBeyondContent;
    EmuVfsStampNode(machine, node);
    EmuVfsLinkNode(directory, node);
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsAddStreamFile(EmuMachine* machine, const char* path,
                             ZamtorBasSeekableStream* stream, uint32_t flags) {
    VfsDirectory* directory = nullptr;
    const char* last = nullptr;
    if (NTSTATUS status = PlaceFile(machine, path, nullptr, &directory, &last))
        return status;
    // A handed-over stream (the sample's among them) is never written.
    if (!(flags & kVfsSharedContent))
        flags |= kVfsReadOnlyContent;
    VfsNode* node = EmuVfsNewNode(kVfsFile, last, 0,
                                  (flags & ~kVfsBorrowedName) | kVfsSample | kVfsNotCharged);
    if (!node)
        return STATUS_UNSUCCESSFUL;
    node->content = stream;
    uint64_t size = 0;
    if (stream && stream->GetSize(&size) == kResultSuccess)
        node->size = node->allocatedSize = size;
    EmuVfsStampNode(machine, node);
    EmuVfsLinkNode(directory, node);
    return STATUS_SUCCESS;
}

NTSTATUS EmuVfsDeleteFile(EmuMachine* machine, const char* path) {
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    const char* stream = nullptr;
    if (!EmuVfsLookup(machine, path, &directory, &node, &stream) || !node ||
        node->type != kVfsFile)
        return STATUS_UNSUCCESSFUL;
    if (node->openCount)
        return STATUS_SHARING_VIOLATION;
    EmuVfsRemoveNode(node);
    return STATUS_SUCCESS;
}

void EmuVfsDestroy(EmuMachine* machine) {
    machine->lastNodeId = 0;
    FreeVolume(machine->driveC);
    FreeVolume(machine->driveD);
    EmuVfsFreeDirectory(machine->deviceDirectory);
    CrtHeapFree(machine->deviceImages);
    machine->driveC = machine->driveD = nullptr;
    machine->deviceDirectory = machine->windowsDirectory = nullptr;
    machine->deviceImages = nullptr;
}
