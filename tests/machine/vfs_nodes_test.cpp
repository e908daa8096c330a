// Nodes and volumes of the emulated file system: the device entries, the
// set-up helpers, names, node and volume limits, content stores in memory
// and in temporary host files, and references that keep removed nodes alive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/vfs.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/standin_root.h"

namespace {

using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

struct NoHostRoot {};
struct WithHostRoot {
    scx_test::TempStandInRoot root;  // temporary host files live in it
};

// The host root, when there is one, outlives the machine and its files.
template <typename Host>
struct FileSystem : ::testing::Test, Host {
    TestMachine test;
    EmuMachine* machine = test.machine;
    EmuProcess* process = test.NewProcess();
    FileSystem() { test.CreateFileSystem(); }

    VfsNode* Find(const char* path) {
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        return EmuVfsLookup(machine, path, &directory, &node, nullptr, true) ? node : nullptr;
    }
    Bytes Read(VfsNode* node, uint32_t length) {
        Bytes bytes(length);
        uint32_t count = 0;
        EXPECT_EQ(node->content->ReadAt(0, bytes.data(), length, &count) & 0x80000000, 0u);
        bytes.resize(count);
        return bytes;
    }
    VfsNode* NewFile(const char* name) {
        VfsNode* node = EmuVfsNewNode(kVfsFile, name, 0, kVfsGuestCreated);
        EmuVfsStampNode(machine, node);
        EmuVfsLinkNode(machine->driveC->root, node);
        return node;
    }
};

using Nodes = FileSystem<NoHostRoot>;
using Content = FileSystem<WithHostRoot>;

TEST_F(Nodes, TheDeviceDirectoryHoldsTheDisksAndTheVolumes) {
    struct Case {
        const char* path;
        uint32_t type;
        uint32_t flags;
        uint64_t size;
    };
    const Case cases[] = {
        {"\\\\.\\PhysicalDrive0", kVfsDeviceFile, 0xEC001000, 0x8000},
        {"\\\\.\\Scsi0:", kVfsDeviceFile, 0xEC001000, 0x8000},
        {"\\\\.\\C:", kVfsVolumeLink, 0xCD001000, 4096},
        {"\\\\.\\D:", kVfsVolumeLink, 0xCD001000, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        VfsNode* node = Find(c.path);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, c.type);
        EXPECT_EQ(node->flags, c.flags);
        EXPECT_EQ(node->size, c.size);
        EXPECT_EQ(node->id, 0u);
        EXPECT_EQ(Read(node, 1024).size(), 512u);
    }
    EXPECT_EQ(Find("\\\\.\\D:")->children, machine->driveD->root);
    const Bytes record = Read(Find("\\\\.\\PhysicalDrive0"), 512);
    EXPECT_EQ(record[0x1FE], 0x55);
    EXPECT_EQ(record[0x1FF], 0xAA);
    EXPECT_EQ(record[0x1C2], 0x07);  // NTFS
    uint32_t start = 0;
    std::memcpy(&start, &record[0x1C6], 4);
    EXPECT_EQ(start, 63u);
    const std::string text(record.begin(), record.end());
    for (const char* message : {"Invalid partition table", "Error loading operating system",
                                "Missing operating system"})
        EXPECT_NE(text.find(message), std::string::npos) << message;
    const Bytes sector = Read(Find("\\\\.\\C:"), 512);
    EXPECT_EQ(Bytes(sector.begin(), sector.begin() + 11),
              Bytes({0xEB, 0x52, 0x90, 'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '}));
    EXPECT_EQ(sector[0x0B] | sector[0x0C] << 8, 512);
    EXPECT_EQ(sector[0x0D], 8);
    EXPECT_EQ(sector[0x1FE], 0x55);
    const std::string boot(sector.begin(), sector.end());
    for (const char* message : {"A disk read error occurred", "NTLDR is missing",
                                "NTLDR is compressed", "Press Ctrl+Alt+Del to restart"})
        EXPECT_NE(boot.find(message), std::string::npos) << message;
    // Every machine shows its own copy.
    TestMachine other;
    other.CreateFileSystem();
    EXPECT_NE(other.machine->deviceImages, machine->deviceImages);
}

TEST_F(Nodes, TheVolumesAndTheWindowsFolder) {
    for (VfsVolume* volume : {machine->driveC, machine->driveD}) {
        EXPECT_EQ(volume->capacity, 0x8000000u);
        EXPECT_EQ(volume->nodeLimit, 4096u);
        EXPECT_EQ(volume->bytesUsed, 0u);
    }
    EXPECT_STREQ(machine->driveC->name, "C");
    EXPECT_EQ(machine->driveD->driveLetter, uint32_t('D'));
    EXPECT_EQ(machine->driveC->nodeCount, 1u);
    VfsNode* windows = Find("C:\\WINDOWS");
    ASSERT_NE(windows, nullptr);
    EXPECT_EQ(windows->children, machine->windowsDirectory);
    EXPECT_EQ(windows->attributes, kFileAttributeDirectory);
    EXPECT_EQ(windows->flags, kVfsBorrowedName);
    EXPECT_EQ(machine->windowsDirectory->volume, machine->driveC);
}

TEST_F(Nodes, TimeStampsFollowTheClockOnceTheMachineIsPopulated) {
    EXPECT_EQ(EmuCurrentFileTime(machine), machine->settings.fixedFileTime);
    machine->settings.machineFlags |= kMachinePopulated;
    machine->totalTicks = 3000000000u;
    EXPECT_EQ(EmuCurrentFileTime(machine),
              machine->settings.bootFileTime + 10000ull * (machine->uptimeBase + 3000));
}

TEST_F(Nodes, NamesAreCutAndRenamedInPlaceOrOnTheHeap) {
    const std::string longName(300, 'n');
    VfsNode* node = EmuVfsNewNode(kVfsFile, longName.c_str(), 0, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->nameLength, 255u);
    EXPECT_EQ(std::strlen(node->name), 255u);
    ASSERT_TRUE(EmuVfsRenameNode(node, "short", 5));
    EXPECT_STREQ(node->name, "short");
    ASSERT_TRUE(EmuVfsRenameNode(node, longName.c_str(), longName.size()));
    EXPECT_EQ(node->nameLength, 255u);
    EmuVfsFreeNode(node);

    static const char kBorrowed[] = "constant";
    node = EmuVfsNewNode(kVfsFile, kBorrowed, 0, kVfsBorrowedName);
    EXPECT_EQ(node->name, kBorrowed);
    ASSERT_TRUE(EmuVfsRenameNode(node, "x", 1));  // a borrowed text is never written
    EXPECT_STREQ(kBorrowed, "constant");
    EXPECT_STREQ(node->name, "x");
    EXPECT_EQ(node->flags & kVfsBorrowedName, 0u);
    ASSERT_TRUE(EmuVfsRenameNode(node, "a-longer-name-than-sixteen", 26));
    EXPECT_STREQ(node->name, "a-longer-name-than-sixteen");
    EmuVfsFreeNode(node);
}

TEST_F(Nodes, MakeDirectoriesCreatesWhatIsMissingOrNothing) {
    ASSERT_EQ(EmuVfsMakeDirectories(machine, "C:\\a\\b\\c", false), STATUS_SUCCESS);
    ASSERT_NE(Find("C:\\a\\b\\c"), nullptr);
    EXPECT_EQ(Find("C:\\a\\b\\c")->attributes, kFileAttributeDirectory);
    EXPECT_NE(Find("C:\\a\\b")->id, 0u);
    ASSERT_EQ(EmuVfsMakeDirectories(machine, "C:\\a\\x\\file.txt", true), STATUS_SUCCESS);
    EXPECT_NE(Find("C:\\a\\x"), nullptr);
    EXPECT_EQ(Find("C:\\a\\x\\file.txt"), nullptr);
    static const uint8_t kByte = 0;
    ASSERT_EQ(EmuVfsAddMemoryFile(machine, "C:\\a\\f", nullptr, &kByte, 1, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsMakeDirectories(machine, "C:\\a\\f\\g", false), STATUS_OBJECT_NAME_COLLISION);
    const uint32_t nodes = machine->driveC->nodeCount;
    const std::string tooLong = "C:\\new\\" + std::string(255, 'x');
    EXPECT_EQ(EmuVfsMakeDirectories(machine, tooLong.c_str(), false), STATUS_OBJECT_PATH_INVALID);
    EXPECT_EQ(machine->driveC->nodeCount, nodes);  // C:\new is not left behind
    EXPECT_EQ(Find("C:\\new"), nullptr);
    EXPECT_EQ(EmuVfsMakeDirectories(machine, ("C:\\" + std::string(254, 'y')).c_str(), false),
              STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsMakeDirectories(machine, "Q:\\x", false), STATUS_OBJECT_PATH_INVALID);
    EXPECT_EQ(EmuVfsMakeDirectories(machine, "\\\\.\\newdevice", false),
              STATUS_OBJECT_PATH_INVALID);
}

TEST_F(Nodes, VolumeNodeLimit) {
    machine->driveC->nodeLimit = machine->driveC->nodeCount + 2;
    EXPECT_EQ(EmuVfsMakeDirectories(machine, "C:\\one\\two\\three", false), STATUS_DISK_FULL);
    EXPECT_EQ(Find("C:\\one"), nullptr);  // nothing of the failed call stays
    EXPECT_EQ(EmuVfsCreateDirectory(process, "C:\\one"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsCreateDirectory(process, "C:\\two"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsCreateDirectory(process, "C:\\three"), STATUS_DISK_FULL);
    static const uint8_t kByte = 0;
    EXPECT_EQ(EmuVfsAddMemoryFile(machine, "C:\\f", nullptr, &kByte, 1, 1, 0), STATUS_DISK_FULL);
    // The other volume has its own count.
    EXPECT_EQ(EmuVfsCreateDirectory(process, "D:\\three"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsRemoveDirectory(process, "C:\\two"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsCreateDirectory(process, "C:\\three"), STATUS_SUCCESS);
}

TEST_F(Nodes, MemoryFilesShareTheirBytesAndReportTheirSize) {
    static const uint8_t kData[] = {'M', 'Z', 0x90, 0};
    ASSERT_EQ(EmuVfsAddMemoryFile(machine, "C:\\WINDOWS\\system32\\", "stub.exe", kData, 4, 0x3000,
                                  kVfsSeeded | kVfsBorrowedName),
              STATUS_SUCCESS);
    VfsNode* node = Find("C:\\WINDOWS\\system32\\stub.exe");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->size, 0x3000u);
    EXPECT_EQ(node->allocatedSize, 0u);
    EXPECT_EQ(node->flags, kVfsSeeded | kVfsBorrowedName | kVfsOwnsContent | kVfsNotCharged |
                               kVfsSharedContent | kVfsSizeBeyondContent);
    EXPECT_EQ(node->creationTime, machine->settings.fixedFileTime);
    EXPECT_EQ(Read(node, 16), Bytes(kData, kData + 4));
    EXPECT_FALSE(EmuVfsSetFileSize(node, 0));  // shared bytes never change in place
    EXPECT_EQ(EmuVfsAddMemoryFile(machine, "C:\\WINDOWS\\system32\\", "STUB.EXE", kData, 4, 4, 0),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(EmuVfsAddMemoryFile(machine, "C:\\WINDOWS\\system32\\stub.exe", nullptr, kData, 4,
                                  4, 0),
              STATUS_UNSUCCESSFUL);
    // A name taken from the path is copied, whatever the flags say.
    char path[] = "C:\\copied.bin";
    ASSERT_EQ(EmuVfsAddMemoryFile(machine, path, nullptr, kData, 4, 2,
                                  kVfsReadOnlyContent | kVfsBorrowedName),
              STATUS_SUCCESS);
    std::memset(path, 'z', sizeof(path) - 1);
    node = Find("C:\\copied.bin");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->size, 4u);
    EXPECT_EQ(node->flags & (kVfsBorrowedName | kVfsSharedContent), 0u);
    EXPECT_EQ(node->id, machine->lastNodeId);
}

TEST_F(Nodes, AHandedOverStreamIsNeverWritten) {
    static uint8_t bytes[] = {1, 2, 3, 4, 5};
    auto* stream = EmuNewStream<ZamtorBasMemoryStream>();
    ASSERT_EQ(stream->Attach(bytes, 5, 5), kResultSuccess);
    ASSERT_EQ(EmuVfsAddStreamFile(machine, "C:\\sample.exe", stream, kVfsOwnsContent),
              STATUS_SUCCESS);
    VfsNode* node = Find("C:\\sample.exe");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->flags,
              kVfsOwnsContent | kVfsSample | kVfsNotCharged | kVfsReadOnlyContent);
    EXPECT_EQ(node->size, 5u);
    EXPECT_EQ(node->allocatedSize, 5u);
    EXPECT_FALSE(EmuVfsSetFileSize(node, 0));
    EXPECT_FALSE(EmuVfsSetFileSize(node, 100));
    EXPECT_EQ(bytes[0], 1);
    auto* second = EmuNewStream<ZamtorBasMemoryStream>();
    EXPECT_EQ(EmuVfsAddStreamFile(machine, "C:\\sample.exe", second, 0), STATUS_UNSUCCESSFUL);
    EmuDestroyStream(second);  // not taken on failure
}

TEST_F(Content, SizesGrowInPagesChargedToTheVolume) {
    VfsNode* node = NewFile("grown");
    ASSERT_TRUE(EmuVfsSetFileSize(node, 5000));
    EXPECT_EQ(node->allocatedSize, 8192u);
    EXPECT_EQ(machine->driveC->bytesUsed, 8192u);
    EXPECT_EQ(node->flags & kVfsOwnsContent, kVfsOwnsContent);
    ASSERT_NE(node->content, nullptr);
    uint64_t size = 0;
    node->content->GetSize(&size);
    EXPECT_EQ(size, 8192u);
    ASSERT_TRUE(EmuVfsSetFileSize(node, 8000));  // the same allocation
    ASSERT_TRUE(EmuVfsSetFileSize(node, 100));
    EXPECT_EQ(machine->driveC->bytesUsed, 4096u);
    EXPECT_FALSE(EmuVfsSetFileSize(node, kVfsFileSizeLimit + 1));
    EXPECT_EQ(machine->driveC->bytesUsed, 4096u);
    node->flags |= kVfsWrittenSinceClose | kVfsGuestWritten;
    ASSERT_TRUE(EmuVfsSetFileSize(node, 0));
    EXPECT_EQ(machine->driveC->bytesUsed, 0u);
    EXPECT_EQ(node->flags & (kVfsWrittenSinceClose | kVfsGuestWritten), 0u);
    uint64_t freeBytes = 0;
    uint64_t total = 0;
    ASSERT_TRUE(EmuVfsSetFileSize(node, 12288));
    ASSERT_EQ(EmuVfsGetFreeSpace(process, "C:\\", &freeBytes, &total), STATUS_SUCCESS);
    EXPECT_EQ(total, 0x8000000u);
    EXPECT_EQ(freeBytes, 0x8000000u - 12288);
    EmuVfsFreeNode(node);  // returns its charge
    EXPECT_EQ(machine->driveC->bytesUsed, 0u);
}

TEST_F(Content, TheVolumeCapacityAndDirectoriesRefuseGrowth) {
    machine->driveC->capacity = 8192;
    VfsNode* node = NewFile("big");
    EXPECT_TRUE(EmuVfsSetFileSize(node, 8192));
    EXPECT_FALSE(EmuVfsSetFileSize(node, 8193));
    EXPECT_EQ(node->allocatedSize, 8192u);
    VfsNode* other = NewFile("other");
    EXPECT_FALSE(EmuVfsSetFileSize(other, 1));
    VfsNode* windows = Find("C:\\WINDOWS");
    EXPECT_FALSE(EmuVfsSetFileSize(windows, 10));
}

TEST_F(Content, CopiesGoInPiecesAndDropsReturnTheCharge) {
    Bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    ZamtorBasMemoryStream source;
    ASSERT_EQ(source.Attach(data.data(), data.size(), data.size()), kResultSuccess);
    VfsNode* node = NewFile("copy");
    ASSERT_TRUE(EmuVfsSetFileSize(node, data.size()));
    ASSERT_TRUE(EmuVfsCopyStream(&source, node->content, 1u << 30));
    EXPECT_EQ(Read(node, 80000), data);
    ASSERT_TRUE(EmuVfsCopyStream(&source, node->content, 1000));
    EXPECT_EQ(Read(node, 80000), Bytes(data.begin(), data.begin() + 1000));
    EXPECT_EQ(machine->driveC->bytesUsed, 73728u);
    EmuVfsDropContent(node);
    EXPECT_EQ(node->content, nullptr);
    EXPECT_EQ(node->allocatedSize, 0u);
    EXPECT_EQ(machine->driveC->bytesUsed, 0u);
}

TEST_F(Nodes, ARemovedNodeLivesWhileReferenced) {
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\held"), STATUS_SUCCESS);
    VfsNode* held = Find("C:\\held");
    EmuVfsRetainNode(held);
    const uint32_t nodes = machine->driveC->nodeCount;
    ASSERT_EQ(EmuVfsRemoveDirectory(process, "C:\\held"), STATUS_SUCCESS);
    EXPECT_EQ(held->flags & kVfsDeleted, kVfsDeleted);  // still readable: not freed
    EXPECT_EQ(EmuVfsExists(process, "C:\\held"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuVfsCreateDirectory(process, "C:\\held"), STATUS_SUCCESS);
    EXPECT_EQ(machine->driveC->nodeCount, nodes + 1);
    EmuVfsReleaseNode(held);  // the last reference frees it
    EXPECT_EQ(machine->driveC->nodeCount, nodes);
    EXPECT_EQ(EmuVfsExists(process, "C:\\held"), STATUS_SUCCESS);
}

TEST_F(Nodes, AStreamInUseKeepsItsDeletedFileAlive) {
    static const uint8_t kByte = 0;
    ASSERT_EQ(EmuVfsAddMemoryFile(machine, "C:\\host.txt", nullptr, &kByte, 1, 1, 0),
              STATUS_SUCCESS);
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    const char* stream = nullptr;
    const char* last = EmuVfsLookup(machine, "C:\\host.txt:ads", &directory, &node, &stream);
    VfsNode* made = nullptr;
    VfsNode* ads = EmuVfsAddStreamNode(machine, directory, last, stream, &made);
    ASSERT_NE(ads, nullptr);
    EmuVfsRetainNode(ads);
    ASSERT_EQ(EmuVfsDeleteFile(machine, "C:\\host.txt"), STATUS_SUCCESS);
    VfsNode* host = ads->directory->owner;
    EXPECT_EQ(host->flags & kVfsDeleted, kVfsDeleted);
    EXPECT_EQ(EmuVfsExists(process, "C:\\host.txt"), STATUS_OBJECT_NAME_NOT_FOUND);
    const uint32_t nodes = machine->driveC->nodeCount;
    EmuVfsReleaseNode(ads);
    EXPECT_EQ(machine->driveC->nodeCount, nodes - 2);
}

TEST_F(Nodes, DeletingByPath) {
    static const uint8_t kByte = 0;
    ASSERT_EQ(EmuVfsAddMemoryFile(machine, "C:\\f", nullptr, &kByte, 1, 1, 0), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsDeleteFile(machine, "C:\\WINDOWS"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(EmuVfsDeleteFile(machine, "C:\\g"), STATUS_UNSUCCESSFUL);
    Find("C:\\f")->openCount = 1;
    EXPECT_EQ(EmuVfsDeleteFile(machine, "C:\\f"), STATUS_SHARING_VIOLATION);
    Find("C:\\f")->openCount = 0;
    EXPECT_EQ(EmuVfsDeleteFile(machine, "C:\\f"), STATUS_SUCCESS);
    EXPECT_EQ(Find("C:\\f"), nullptr);
}

TEST_F(Nodes, TheWindowsFolderOutlivesItsRemoval) {
    ASSERT_EQ(EmuVfsRemoveDirectory(process, "C:\\WINDOWS"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsExists(process, "C:\\WINDOWS"), STATUS_OBJECT_NAME_NOT_FOUND);
    // \SystemRoot still leads somewhere that exists.
    EXPECT_EQ(EmuVfsCheckPath(process, "\\\\?\\GlobalRoot\\SystemRoot\\"), STATUS_SUCCESS);
}

TEST_F(Nodes, DestroyingStartsTheIdsAgain) {
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\x"), STATUS_SUCCESS);
    EXPECT_EQ(machine->lastNodeId, 1u);
    EmuVfsDestroy(machine);
    EXPECT_EQ(machine->lastNodeId, 0u);
    EXPECT_EQ(machine->driveC, nullptr);
    EXPECT_EQ(EmuVfsExists(process, "C:\\x"), STATUS_OBJECT_PATH_NOT_FOUND);
}

}  // namespace
