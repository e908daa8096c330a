// File and search objects: dispositions, the share rules, reads and writes
// down to event 68, device entries, delete, copy, move, the file-time alert,
// searches, and the temporary host files grown stores live in.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine/files.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/standin_root.h"

namespace {

using machinetest::TestMachine;

constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr uint32_t kShareAll = FILE_SHARE_VALID_FLAGS;

// A store that refuses every write.
class RefusingStore final : public ZamtorBasSeekableStream {
public:
    uint32_t ReadAt(int64_t, void*, uint32_t, uint32_t* count) override {
        *count = 0;
        return kResultSuccess;
    }
    uint32_t WriteAt(int64_t, const void*, uint32_t, uint32_t* count) override {
        if (count)
            *count = 0;
        return 0xC0070070;
    }
    uint32_t GetSize(uint64_t* size) override {
        *size = 0;
        return kResultSuccess;
    }
    uint32_t SetSize(uint64_t) override { return kResultSuccess; }
};

size_t TemporaryFiles(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Temporary files of `folder` the process holds open: they have no names
// there, so only their descriptors show them, as removed entries of it.
size_t HeldTemporaryFiles(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            const std::string held(target, length > 0 ? static_cast<size_t>(length) : 0);
            count += held.rfind(folder + "/", 0) == 0 && held.ends_with(" (deleted)");
        }
        closedir(dir);
    }
    return count;
}

struct Files : ::testing::Test {
    scx_test::TempStandInRoot root;  // grown stores are temporary files in it
    std::string seeded = "seeded bytes";
    std::unique_ptr<TestMachine> test = std::make_unique<TestMachine>();
    EmuMachine* machine = test->machine;
    EmuProcess* process = test->NewProcess();
    EmuThread* thread = test->NewThread(process);
    CpuContext* context = &thread->context;

    Files() { test->CreateFileSystem(); }

    NTSTATUS Open(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                  uint64_t* handle, uint64_t* information = nullptr, uint32_t attributes = 0x80) {
        return EmuFileOpen(process, path, access, share, disposition, attributes, handle,
                           information, 0);
    }
    uint64_t MustOpen(const char* path, uint32_t access = kReadWrite,
                      uint32_t disposition = kFileOpenAlways, uint32_t share = kShareAll) {
        uint64_t handle = 0;
        EXPECT_EQ(Open(path, access, share, disposition, &handle), STATUS_SUCCESS) << path;
        return handle;
    }
    NTSTATUS Write(uint64_t handle, uint64_t position, const std::string& text) {
        uint32_t count = 0;
        return EmuFileWrite(context, handle, position, text.data(), 0,
                            static_cast<uint32_t>(text.size()), &count);
    }
    std::string Read(uint64_t handle, uint64_t position, uint32_t length,
                     NTSTATUS* status = nullptr) {
        std::string bytes(length, '?');
        uint32_t count = 0;
        NTSTATUS result = EmuFileRead(context, handle, position, bytes.data(), 0, length, &count);
        if (status)
            *status = result;
        else
            EXPECT_EQ(result, STATUS_SUCCESS);
        bytes.resize(result == STATUS_SUCCESS ? count : 0);
        return bytes;
    }
    void Close(uint64_t handle) { EXPECT_EQ(EmuHandleClose(process, handle), STATUS_SUCCESS); }
    VfsNode* Node(const char* path) {
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        const char* stream = nullptr;
        return EmuVfsLookup(machine, path, &directory, &node, &stream, true) ? node : nullptr;
    }
    void Seed(const char* path, uint64_t reported = 0, uint32_t flags = 0) {
        ASSERT_EQ(EmuVfsAddMemoryFile(machine, path, nullptr,
                                      reinterpret_cast<const uint8_t*>(seeded.data()),
                                      seeded.size(), reported, flags),
                  STATUS_SUCCESS);
    }
    static std::string StoreBytes(ZamtorBasSeekableStream* store) {
        uint64_t size = 0;
        EXPECT_EQ(store->GetSize(&size), kResultSuccess);
        std::string bytes(size, 0);
        uint32_t count = 0;
        store->ReadAt(0, bytes.data(), static_cast<uint32_t>(size), &count);
        bytes.resize(count);
        return bytes;
    }
    std::vector<EmuEvent*> Events(uint8_t code) {
        std::vector<EmuEvent*> found;
        for (EmuEvent* event = machine->firstEvent; event; event = event->link)
            if (event->code == code)
                found.push_back(event);
        return found;
    }
};

TEST_F(Files, DispositionsGiveTheirStatusAndInformation) {
    Seed("C:\\there.txt");
    struct Case {
        const char* path;
        uint32_t disposition;
        NTSTATUS status;
        uint64_t information;
    };
    const Case cases[] = {
        {"C:\\there.txt", kFileOpenAlways, STATUS_SUCCESS, kFileOpened},
        {"C:\\there.txt", kFileOpenExisting, STATUS_SUCCESS, kFileOpened},
        {"C:\\there.txt", kFileCreateNew, STATUS_OBJECT_NAME_COLLISION, kFileExists},
        {"C:\\there.txt", kFileCreateAlways, STATUS_SUCCESS, kFileOverwritten},
        {"C:\\there.txt", kFileTruncateExisting, STATUS_SUCCESS, kFileOverwritten},
        {"C:\\missing.txt", kFileOpenExisting, STATUS_OBJECT_NAME_NOT_FOUND, kFileDoesNotExist},
        {"C:\\missing.txt", kFileTruncateExisting, STATUS_OBJECT_NAME_NOT_FOUND, kFileDoesNotExist},
        {"C:\\new1.txt", kFileCreateNew, STATUS_SUCCESS, kFileCreated},
        {"C:\\new2.txt", kFileOpenAlways, STATUS_SUCCESS, kFileCreated},
        {"C:\\WINDOWS", kFileOpenExisting, STATUS_FILE_IS_A_DIRECTORY, 0},
        {"C:\\nowhere\\x.txt", kFileOpenAlways, STATUS_OBJECT_PATH_NOT_FOUND, 0},
        {"C:\\", kFileOpenAlways, STATUS_OBJECT_PATH_NOT_FOUND, 0},
        {"\\\\.\\Nothing0", kFileOpenAlways, STATUS_NO_SUCH_DEVICE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.disposition));
        uint64_t handle = 0;
        uint64_t information = 0;
        EXPECT_EQ(Open(c.path, kReadWrite, kShareAll, c.disposition, &handle, &information),
                  c.status);
        EXPECT_EQ(information, c.information);
        if (c.status == STATUS_SUCCESS)
            Close(handle);
        else
            EXPECT_EQ(handle, ~0ull);
    }
    // Overwriting dropped the seeded bytes; a new file is an archive one.
    EXPECT_EQ(Node("C:\\there.txt")->size, 0u);
    EXPECT_EQ(Node("C:\\there.txt")->flags & kVfsTruncated, kVfsTruncated);
    EXPECT_EQ(Node("C:\\new1.txt")->attributes, 0xA0u);
}

TEST_F(Files, TheShareRulesCompareEveryOpen) {
    Seed("C:\\s.txt");
    struct Case {
        uint32_t firstAccess, firstShare, secondAccess, secondShare;
        bool shares;
    };
    const Case cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareAll, false},
        {GENERIC_READ, kShareAll, GENERIC_WRITE, FILE_SHARE_WRITE, false},  // reading not shared
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
        {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, kShareAll, true},
        {GENERIC_READ, FILE_SHARE_READ, DELETE, kShareAll, false},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, DELETE, kShareAll, true},
        {DELETE, kShareAll, GENERIC_READ, FILE_SHARE_READ, false},
        // Every open takes part, whatever it asked for.
        {FILE_READ_ATTRIBUTES, 0, GENERIC_READ, kShareAll, false},
        {FILE_READ_ATTRIBUTES, kShareAll, GENERIC_READ | GENERIC_WRITE, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare
                                          << " then " << c.secondAccess << "/" << c.secondShare);
        uint64_t first = MustOpen("C:\\s.txt", c.firstAccess, kFileOpenExisting, c.firstShare);
        uint64_t second = 0;
        EXPECT_EQ(Open("C:\\s.txt", c.secondAccess, c.secondShare, kFileOpenExisting, &second),
                  c.shares ? STATUS_SUCCESS : STATUS_SHARING_VIOLATION);
        if (c.shares)
            Close(second);
        Close(first);
    }
    // Two readers sharing reading, and a writer with full sharing refused.
    uint64_t one = MustOpen("C:\\s.txt", GENERIC_READ, kFileOpenExisting, FILE_SHARE_READ);
    uint64_t two = MustOpen("C:\\s.txt", GENERIC_READ, kFileOpenExisting, FILE_SHARE_READ);
    uint64_t three = 0;
    EXPECT_EQ(Open("C:\\s.txt", GENERIC_WRITE, kShareAll, kFileOpenExisting, &three),
              STATUS_SHARING_VIOLATION);
    EXPECT_EQ(Node("C:\\s.txt")->openCount, 2u);
    Close(one);
    Close(two);
}

TEST_F(Files, AWrittenFileQueuesEvent68AtItsLastCloseWithTheStoreCutToItsSize) {
    uint64_t handle = MustOpen("C:\\out.bin", kReadWrite, kFileCreateNew);
    const std::string text(100, 'x');
    ASSERT_EQ(Write(handle, 5000, text), STATUS_SUCCESS);
    VfsNode* node = Node("C:\\out.bin");
    EXPECT_EQ(node->size, 5100u);
    EXPECT_EQ(node->allocatedSize, 8192u);
    EXPECT_EQ(node->flags & ~kVfsOwnsContent, 0x200119u);
    EXPECT_EQ(machine->driveC->bytesUsed, 8192u);
    uint64_t other = MustOpen("C:\\out.bin", GENERIC_READ, kFileOpenExisting);
    // The gap reads as zeros; the position moved to the end of the write.
    EXPECT_EQ(Read(other, 4990, 20), std::string(10, '\0') + std::string(10, 'x'));
    EXPECT_EQ(Read(handle, ~0ull, 10, nullptr), "");
    Close(handle);
    EXPECT_TRUE(Events(kEmuEventFileWritten).empty());  // another open remains
    Close(other);
    const std::vector<EmuEvent*> events = Events(kEmuEventFileWritten);
    ASSERT_EQ(events.size(), 1u);
    const EmuEventFile& file = events[0]->payload.file;
    EXPECT_EQ(events[0]->process, nullptr);
    EXPECT_EQ(std::string(file.name), "out.bin");
    EXPECT_EQ(file.size, 5100u);
    EXPECT_EQ(file.flags & ~kVfsOwnsContent, 0x20011Fu | kEmuFileEventRootEntry);
    EXPECT_EQ(StoreBytes(file.content).size(), 5100u);
    EXPECT_EQ(node->flags & kVfsWrittenSinceClose, 0u);
    // Only a write since then makes the next last close an event again.
    Close(MustOpen("C:\\out.bin"));
    EXPECT_EQ(Events(kEmuEventFileWritten).size(), 1u);
}

TEST_F(Files, ReadsStopAtTheEndAndSeededFilesReadZerosUpToTheirSize) {
    Seed("C:\\WINDOWS\\system.ini", 40, kVfsReadOnlyContent);
    uint64_t denied = 0;
    EXPECT_EQ(Open("C:\\WINDOWS\\system.ini", GENERIC_WRITE, kShareAll, kFileOpenExisting, &denied),
              STATUS_ACCESS_DENIED);
    uint64_t handle = MustOpen("C:\\WINDOWS\\system.ini", GENERIC_READ, kFileOpenExisting);
    EXPECT_EQ(Read(handle, 0, 100), seeded + std::string(40 - seeded.size(), '\0'));
    NTSTATUS status = 0;
    EXPECT_EQ(Read(handle, 40, 10, &status), "");
    EXPECT_EQ(status, STATUS_SUCCESS);
    Read(handle, 41, 10, &status);
    EXPECT_EQ(status, STATUS_END_OF_FILE);
    // Into guest memory, with the same zero fill.
    machinetest::Commit(process, 0x10000, 0x1000, PAGE_READWRITE);
    uint32_t count = 0;
    ASSERT_EQ(EmuFileRead(context, handle, 8, nullptr, 0x10000, 10, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 10u);
    const std::vector<uint8_t> guest = machinetest::Peek(context, 0x10000, 10);
    EXPECT_EQ(std::string(guest.begin(), guest.end()), "ytes" + std::string(6, '\0'));
    // A handle without read access, and one that is no file.
    uint64_t writer = MustOpen("C:\\w.txt", GENERIC_WRITE);
    Read(writer, 0, 1, &status);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    Read(0x12345678, 0, 1, &status);
    EXPECT_EQ(status, STATUS_INVALID_HANDLE);
    Close(writer);
    Close(handle);
}

TEST_F(Files, DeviceEntriesTakeWholeSectorsInsideTheirFixedSize) {
    uint64_t disk = 0;
    EXPECT_EQ(Open("\\\\.\\PhysicalDrive0", kReadWrite, FILE_SHARE_READ, kFileOpenExisting, &disk),
              STATUS_SHARING_VIOLATION);
    disk = MustOpen("\\\\.\\PhysicalDrive0", kReadWrite, kFileOpenExisting,
                    FILE_SHARE_READ | FILE_SHARE_WRITE);
    const uint64_t used = machine->driveC->bytesUsed;
    EXPECT_EQ(Write(disk, 0, std::string(100, 'b')), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Write(disk, 0, std::string(512, 'b')), STATUS_SUCCESS);
    VfsNode* node = Node("\\\\.\\PhysicalDrive0");
    EXPECT_EQ(node->flags & kVfsEndChanged, kVfsEndChanged);
    EXPECT_EQ(Read(disk, 0, 512), std::string(512, 'b'));
    // A write past the fixed size finds no room; nothing is charged to a volume.
    EXPECT_EQ(Write(disk, 0x8000, std::string(512, 'c')), STATUS_DISK_FULL);
    EXPECT_EQ(Write(disk, 0x7E00, std::string(512, 'c')), STATUS_SUCCESS);
    EXPECT_EQ(node->size, 0x8000u);
    EXPECT_EQ(machine->driveC->bytesUsed, used);
    Close(disk);
    // The machine's own boot record is untouched; the entry shows the writes.
    EXPECT_EQ(machine->deviceImages[0x1FE], 0x55);
    const std::vector<EmuEvent*> events = Events(kEmuEventFileWritten);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->payload.file.flags & kEmuFileEventRootEntry, kEmuFileEventRootEntry);
}

TEST_F(Files, DeleteWaitsForTheLastCloseOnlyWhenEveryOpenSharesDeleting) {
    uint64_t shared =
        MustOpen("C:\\d1.txt", GENERIC_READ, kFileOpenAlways, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_EQ(EmuFileDelete(process, "C:\\d1.txt"), STATUS_SUCCESS);
    EXPECT_NE(Node("C:\\d1.txt"), nullptr);
    Close(shared);
    EXPECT_EQ(Node("C:\\d1.txt"), nullptr);

    uint64_t held = MustOpen("C:\\d2.txt", GENERIC_READ, kFileOpenAlways, FILE_SHARE_READ);
    EXPECT_EQ(EmuFileDelete(process, "C:\\d2.txt"), STATUS_SHARING_VIOLATION);
    Close(held);
    EXPECT_EQ(EmuFileDelete(process, "C:\\d2.txt"), STATUS_SUCCESS);
    EXPECT_EQ(Node("C:\\d2.txt"), nullptr);

    // A named stream's opens count as the file's.
    uint64_t stream = MustOpen("C:\\d3.txt:extra", GENERIC_READ, kFileOpenAlways, FILE_SHARE_READ);
    EXPECT_EQ(EmuFileDelete(process, "C:\\d3.txt"), STATUS_SHARING_VIOLATION);
    EXPECT_EQ(EmuFileMove(process, "C:\\d3.txt", "C:\\d4.txt", 0), STATUS_SHARING_VIOLATION);
    Close(stream);

    struct Case {
        const char* path;
        NTSTATUS status;
    };
    Seed("C:\\ro.txt");
    Node("C:\\ro.txt")->attributes |= kFileAttributeReadOnly;
    const Case cases[] = {
        {"C:\\absent.txt", STATUS_OBJECT_NAME_NOT_FOUND},
        {"C:\\no\\where.txt", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\WINDOWS", STATUS_FILE_IS_A_DIRECTORY},
        {"C:\\ro.txt", STATUS_CANNOT_DELETE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmuFileDelete(process, c.path), c.status) << c.path;
}

TEST_F(Files, CopyCarriesTheMarksAndTheBytes) {
    uint64_t handle = MustOpen("C:\\src.bin");
    ASSERT_EQ(Write(handle, 0, "payload"), STATUS_SUCCESS);
    Close(handle);
    EXPECT_EQ(EmuFileCopy(process, "C:\\src.bin", "C:\\WINDOWS\\dst.bin", 0), STATUS_SUCCESS);
    VfsNode* copy = Node("C:\\WINDOWS\\dst.bin");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, 7u);
    EXPECT_EQ(copy->flags & (kVfsGuestWritten | kVfsWritten), kVfsGuestWritten | kVfsWritten);
    EXPECT_EQ(StoreBytes(copy->content).substr(0, 7), "payload");
    struct Case {
        const char* source;
        const char* destination;
        uint32_t flags;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"C:\\src.bin", "C:\\WINDOWS\\dst.bin", kFileCopyFailIfExists,
         STATUS_OBJECT_NAME_COLLISION},
        {"C:\\src.bin", "C:\\WINDOWS", 0, STATUS_OBJECT_NAME_COLLISION},
        {"C:\\src.bin", "C:\\SRC.BIN", 0, STATUS_SHARING_VIOLATION},
        {"C:\\none.bin", "C:\\x.bin", 0, STATUS_OBJECT_NAME_NOT_FOUND},
        {"C:\\WINDOWS", "C:\\x.bin", 0, STATUS_NO_SUCH_FILE},
        {"C:\\src.bin", "C:\\no\\x.bin", 0, STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EmuFileCopy(process, c.source, c.destination, c.flags), c.status)
            << c.source << " -> " << c.destination;
}

TEST_F(Files, MoveRenamesAndRelinksButKeepsTheTreeWhole) {
    Seed("C:\\a.txt");
    VfsNode* node = Node("C:\\a.txt");
    EXPECT_EQ(EmuFileMove(process, "C:\\a.txt", "C:\\A.TXT", 0), STATUS_SUCCESS);
    EXPECT_STREQ(node->name, "a.txt");
    EXPECT_EQ(node->flags & kVfsMoved, 0u);

    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\top"), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\top\\inner"), STATUS_SUCCESS);
    // Into its own subtree, or onto itself by another path: refused.
    EXPECT_EQ(EmuFileMove(process, "C:\\top", "C:\\top\\inner\\top", 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EmuFileMove(process, "C:\\top", "C:\\top\\x", 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EmuFileMove(process, "C:\\a.txt", "C:\\top\\b.txt", 0), STATUS_SUCCESS);
    EXPECT_EQ(Node("C:\\a.txt"), nullptr);
    EXPECT_EQ(Node("C:\\top\\b.txt"), node);
    EXPECT_EQ(node->flags & kVfsMoved, kVfsMoved);

    Seed("C:\\c.txt");
    EXPECT_EQ(EmuFileMove(process, "C:\\c.txt", "C:\\top\\b.txt", 0), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(EmuFileMove(process, "C:\\c.txt", "C:\\top\\b.txt", kFileMoveReplace),
              STATUS_SUCCESS);
    EXPECT_EQ(EmuFileMove(process, "C:\\missing", "C:\\x", 0), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuFileMove(process, "C:\\top", "C:\\no\\x", 0), STATUS_OBJECT_PATH_INVALID);
}

TEST_F(Files, ADirectoryMovedToTheOtherVolumeTakesItsCountsAlong) {
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\tree"), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\tree\\sub"), STATUS_SUCCESS);
    uint64_t handle = MustOpen("C:\\tree\\sub\\f.bin");
    ASSERT_EQ(Write(handle, 0, std::string(5000, 'f')), STATUS_SUCCESS);
    Close(handle);
    VfsVolume* c = machine->driveC;
    VfsVolume* d = machine->driveD;
    const uint32_t cNodes = c->nodeCount;
    const uint64_t cBytes = c->bytesUsed;
    ASSERT_EQ(cBytes, 8192u);
    // Not enough room on D: for the subtree's bytes.
    const uint64_t capacity = d->capacity;
    d->capacity = 4096;
    EXPECT_EQ(EmuFileMove(process, "C:\\tree", "D:\\tree", 0), STATUS_DISK_FULL);
    d->capacity = capacity;
    ASSERT_EQ(EmuFileMove(process, "C:\\tree", "D:\\moved", 0), STATUS_SUCCESS);
    EXPECT_EQ(c->nodeCount, cNodes - 3);
    EXPECT_EQ(c->bytesUsed, 0u);
    EXPECT_EQ(d->nodeCount, 3u);
    EXPECT_EQ(d->bytesUsed, 8192u);
    VfsNode* file = Node("D:\\moved\\sub\\f.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->directory->volume, d);
    // Freeing it later (once event 68 lets go) takes its charge off D:.
    EmuReleaseWrittenFiles(machine);
    EXPECT_EQ(EmuFileDelete(process, "D:\\moved\\sub\\f.bin"), STATUS_SUCCESS);
    EXPECT_EQ(d->bytesUsed, 0u);
    EXPECT_EQ(d->nodeCount, 2u);
}

TEST_F(Files, AWriteThatWrapsOrThatTheStoreRefusesChangesNothing) {
    uint64_t handle = MustOpen("C:\\wrap.bin");
    EXPECT_EQ(Write(handle, ~0ull - 10, std::string(100, 'w')), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Write(handle, 0x40000000, "x"), STATUS_DISK_FULL);  // past the 1 GiB limit
    VfsNode* node = Node("C:\\wrap.bin");
    EXPECT_EQ(node->size, 0u);
    EXPECT_EQ(node->flags & kVfsWrittenSinceClose, 0u);

    node->content = EmuNewStream<RefusingStore>();
    node->flags |= kVfsOwnsContent;
    node->allocatedSize = 4096;
    EXPECT_EQ(Write(handle, 0, "lost"), STATUS_DISK_FULL);
    machinetest::Commit(process, 0x10000, 0x1000, PAGE_READWRITE);
    uint32_t count = 0;
    EXPECT_EQ(EmuFileWrite(context, handle, 0, nullptr, 0x10000, 16, &count), STATUS_DISK_FULL);
    EXPECT_EQ(node->size, 0u);
    EXPECT_EQ(node->flags & kVfsWrittenSinceClose, 0u);
    Close(handle);
}

TEST_F(Files, Event68KeepsTheNameAndBytesAfterRenameAndDelete) {
    uint64_t handle = MustOpen("C:\\kept.txt");
    ASSERT_EQ(Write(handle, 0, "evidence"), STATUS_SUCCESS);
    Close(handle);
    const std::vector<EmuEvent*> events = Events(kEmuEventFileWritten);
    ASSERT_EQ(events.size(), 1u);
    const EmuEventFile file = events[0]->payload.file;
    EmuRecycleEvents(machine);
    ASSERT_EQ(EmuFileMove(process, "C:\\kept.txt", "C:\\a-much-longer-name-than-before.txt", 0),
              STATUS_SUCCESS);
    ASSERT_EQ(EmuFileDelete(process, "C:\\a-much-longer-name-than-before.txt"), STATUS_SUCCESS);
    EXPECT_EQ(Node("C:\\a-much-longer-name-than-before.txt"), nullptr);
    EXPECT_STREQ(file.name, "kept.txt");
    EXPECT_EQ(StoreBytes(file.content), "evidence");
}

TEST_F(Files, DeleteOnCloseGoesAtTheLastCloseButTheEventKeepsTheBytes) {
    uint64_t handle = 0;
    ASSERT_EQ(Open("C:\\temp.tmp", kReadWrite, kShareAll, kFileCreateNew, &handle, nullptr,
                   kFileDeleteOnClose | 0x80),
              STATUS_SUCCESS);
    ASSERT_EQ(Write(handle, 0, "short-lived"), STATUS_SUCCESS);
    Close(handle);
    EXPECT_EQ(Node("C:\\temp.tmp"), nullptr);
    const std::vector<EmuEvent*> events = Events(kEmuEventFileWritten);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(StoreBytes(events[0]->payload.file.content), "short-lived");
}

TEST_F(Files, SettingAMarkedFilesTimeToTheFixedTimeRaisesAnAlert) {
    uint64_t handle = MustOpen("C:\\stamp.txt");
    const uint64_t fixed = machine->settings.fixedFileTime;
    const uint64_t other = fixed + 1;
    // Not yet written by the guest: no mark, no alert.
    EXPECT_EQ(EmuFileSetTimes(context, handle, nullptr, nullptr, &fixed), STATUS_SUCCESS);
    ASSERT_EQ(Write(handle, 0, "x"), STATUS_SUCCESS);
    EXPECT_EQ(EmuFileSetTimes(context, handle, &other, &other, &other), STATUS_SUCCESS);
    EXPECT_TRUE(Events(kEmuEventAlert).empty());
    EXPECT_EQ(EmuFileSetTimes(context, handle, nullptr, nullptr, &fixed), kEmuStatusAlertQueued);
    EXPECT_EQ(Node("C:\\stamp.txt")->lastWriteTime, fixed);
    EXPECT_EQ(Node("C:\\stamp.txt")->creationTime, other);
    const std::vector<EmuEvent*> alerts = Events(kEmuEventAlert);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->thread, thread);
    EXPECT_EQ(alerts[0]->payload.alert.behaviour, kEmuBehaviourFileTime);
    Close(handle);
    uint64_t reader = MustOpen("C:\\stamp.txt", GENERIC_READ);
    EXPECT_EQ(EmuFileSetTimes(context, reader, nullptr, nullptr, &fixed), STATUS_ACCESS_DENIED);
    Close(reader);
}

TEST_F(Files, SetEndCutsGrowsAndNeverBringsOldBytesBack) {
    uint64_t handle = MustOpen("C:\\end.bin");
    ASSERT_EQ(Write(handle, 0, std::string(300, 'a')), STATUS_SUCCESS);
    EmuFile* file = nullptr;
    ASSERT_EQ(
        EmuHandleResolve(process, handle, kEmuTypeFile, 0, reinterpret_cast<EmuObject**>(&file)),
        STATUS_SUCCESS);
    file->position = 10;
    ASSERT_EQ(EmuFileSetEnd(process, handle), STATUS_SUCCESS);
    EXPECT_EQ(file->node->size, 10u);
    file->position = 300;
    ASSERT_EQ(EmuFileSetEnd(process, handle), STATUS_SUCCESS);
    EXPECT_EQ(Read(handle, 0, 300), std::string(10, 'a') + std::string(290, '\0'));
    uint64_t disk = MustOpen("\\\\.\\PhysicalDrive0", kReadWrite, kFileOpenExisting);
    EXPECT_EQ(EmuFileSetEnd(process, disk), STATUS_INVALID_DEVICE_REQUEST);
    Close(disk);
    Close(handle);
}

TEST_F(Files, SearchesListADirectoryOrNameTheDirectoryItself) {
    VfsNodeInfo info{};
    uint64_t handle = 0;
    EXPECT_EQ(EmuFileFindFirst(process, "C:\\.", &info, &handle), STATUS_NO_SUCH_FILE);
    EXPECT_EQ(handle, ~0ull);
    ASSERT_EQ(EmuFileFindFirst(process, "C:\\WINDOWS\\.", &info, &handle), STATUS_SUCCESS);
    EXPECT_EQ(std::string(info.name, info.nameLength), "WINDOWS");
    Close(handle);

    Seed("C:\\one.txt");
    Seed("C:\\two.txt");
    ASSERT_EQ(EmuFileFindFirst(process, "C:\\*.txt", &info, &handle), STATUS_SUCCESS);
    EXPECT_STREQ(info.name, "one.txt");
    EmuObject* object = nullptr;
    ASSERT_EQ(EmuHandleResolve(process, handle, kEmuTypeFileSearch, 0, &object), STATUS_SUCCESS);
    VfsListing* listing = reinterpret_cast<EmuFileSearch*>(object)->listing;
    ASSERT_TRUE(EmuVfsNextListing(listing, &info));
    EXPECT_STREQ(info.name, "two.txt");
    EXPECT_FALSE(EmuVfsNextListing(listing, &info));
    Close(handle);
    EXPECT_EQ(EmuFileFindFirst(process, "C:\\*.none", &info, &handle), STATUS_NO_SUCH_FILE);
}

TEST_F(Files, NoTemporaryHostFileOutlivesItsMachine) {
    const std::string temp = root.DriveC() + "/WINDOWS/Temp";
    const size_t before = TemporaryFiles(temp);
    const size_t held = HeldTemporaryFiles(temp);
    uint64_t handle = MustOpen("C:\\grown.bin");
    ASSERT_EQ(Write(handle, 0, std::string(10000, 'g')), STATUS_SUCCESS);
    Close(handle);
    Seed("C:\\shared.txt");
    uint64_t shared = MustOpen("C:\\shared.txt");
    ASSERT_EQ(Write(shared, 2, "X"), STATUS_SUCCESS);  // a private copy of built-in bytes
    EXPECT_EQ(Read(shared, 0, 12), "seXded bytes");
    EXPECT_EQ(seeded, "seeded bytes");
    EXPECT_GT(HeldTemporaryFiles(temp), held);
    EXPECT_EQ(TemporaryFiles(temp), before) << "not even a killed run could leave them";
    test.reset();
    EXPECT_EQ(HeldTemporaryFiles(temp), held);
    EXPECT_EQ(TemporaryFiles(temp), before);
}

}  // namespace
