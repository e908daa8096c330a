// Paths of the emulated file system: normalisation, root parts, the starting
// directory of every prefix, and walks through volumes, device entries and
// named streams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine/vfs.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::TestMachine;

struct Paths : ::testing::Test {
    TestMachine test;
    EmuMachine* machine = test.machine;
    EmuProcess* process = test.NewProcess();

    Paths() {
        test.CreateFileSystem();
        std::strcpy(process->currentDirectory, "C:\\WINDOWS\\");
        std::strcpy(process->driveDirectories[0], "C:\\WINDOWS\\");
        std::strcpy(process->driveDirectories[1], "D:\\data\\");
    }

    std::string Normalize(const std::string& path, uint32_t flags, NTSTATUS* status) {
        char out[kVfsPathCapacity];
        std::memset(out, 0x7E, sizeof(out));
        *status = EmuVfsNormalizePath(process, path.c_str(), flags, out, kVfsPathCapacity);
        return *status == STATUS_SUCCESS ? std::string(out) : std::string();
    }
};

TEST_F(Paths, NormalisationTable) {
    struct Case {
        const char* path;
        uint32_t flags;
        NTSTATUS status;
        const char* expected;
    };
    const Case cases[] = {
        {"c:\\windows\\..\\WINDOWS\\.\\system32\\\\", 0x101, 0, "c:\\WINDOWS\\system32"},
        {"C:\\a\\..\\..\\b", 0x101, 0, "C:\\b"},
        {"C:\\dir.\\file. ", 0x101, 0, "C:\\dir\\file"},
        {"C:\\dir.\\file. ", 0x200, 0, "C:\\dir\\file."},
        {"C:/a//b/", 0, 0, "C:\\a\\b\\"},
        {"C:/a//b/", 0x1, 0, "C:\\a\\b"},
        {"C:\\", 0x1, 0, "C:\\"},
        {"C:", 0x10, 0, "C:\\WINDOWS\\"},  // the current directory of C:
        {"D:", 0, 0, "D:\\data"},
        {"C:\\WINDOWS", 0x10, 0, "C:\\WINDOWS\\"},
        {"C:\\WINDOWS\\", 0x11, 0, "C:\\WINDOWS\\"},  // both flags: neither applies
        {"C:\\WINDOWS\\.", 0, 0, "C:\\WINDOWS"},
        {"C:\\WINDOWS\\.", 0x200, 0, "C:\\WINDOWS\\."},
        {"C:\\WINDOWS\\*.d?l", 0x700, 0, "C:\\WINDOWS\\*.d?l"},
        {"x", 0, 0, "C:\\WINDOWS\\x"},
        {".", 0, 0, "C:\\WINDOWS"},
        {"..\\..\\..", 0, 0, "C:\\"},
        {"\\x", 0, 0, "C:\\x"},
        {":s", 0, 0, "C:\\WINDOWS:s"},
        {"C:x", 0, 0, "C:\\WINDOWS\\x"},
        {"d:x", 0, 0, "D:\\data\\x"},
        {"E:foo", 0, 0, "E:\\foo"},
        {"\\\\.\\C:\\x", 0, 0, "C:\\x"},
        {"\\\\?\\C:\\x", 0, 0, "C:\\x"},
        {"\\??\\C:\\x", 0, 0, "C:\\x"},
        {"\\\\?\\GlobalRoot\\??\\C:\\x\\..\\y", 0, 0, "\\\\?\\GlobalRoot\\??\\C:\\y"},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\a\\..\\..\\..\\b", 0, 0,
         "\\\\?\\GLOBALROOT\\Device\\b"},
        {"//server/share/x", 0, 0, "\\\\server\\share\\x"},
        {"\\\\server\\share\\..\\..\\x", 0, 0, "\\\\server\\x"},
        {"\\\\.\\PhysicalDrive0", 0, 0, "\\\\.\\PhysicalDrive0"},
        {"\\?x", 0x400, 0, "?x"},
        {"\\?x", 0, STATUS_OBJECT_NAME_INVALID, ""},
        {"C:\\a|b", 0, STATUS_OBJECT_NAME_INVALID, ""},
        {"C:\\a<b", 0, STATUS_OBJECT_NAME_INVALID, ""},
        {"C:\\a\"b", 0, STATUS_OBJECT_NAME_INVALID, ""},
        {"C:\\a\tb", 0, STATUS_OBJECT_NAME_INVALID, ""},
        {"C:\\a*b", 0, STATUS_OBJECT_NAME_INVALID, ""},
        {"C:\\a*b", 0x400, 0, "C:\\a*b"},
        {"C:\\a:b\\\xE9", 0, 0, "C:\\a:b\\\xE9"},
        {"", 0, STATUS_OBJECT_PATH_INVALID, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        NTSTATUS status = 0;
        EXPECT_EQ(Normalize(c.path, c.flags, &status), c.expected);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(Paths, ResultsMustLeaveRoomForTheTerminator) {
    NTSTATUS status = 0;
    const std::string fits = "C:\\" + std::string(256, 'a');  // 259 characters
    EXPECT_EQ(Normalize(fits, 0, &status), fits);
    EXPECT_EQ(status, STATUS_SUCCESS);
    Normalize(fits + "a", 0, &status);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    Normalize(fits, 0x10, &status);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    Normalize("\\\\" + std::string(300, 's') + "\\x", 0, &status);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
    // A long relative path is cut nowhere: it fails.
    Normalize(std::string(1000, 'x'), 0, &status);
    EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
}

TEST_F(Paths, SystemFolderRedirection) {
    NTSTATUS status = 0;
    const char* library = "C:\\Windows\\System32\\kernel32.dll";
    const char* hosts = "C:\\Windows\\System32\\drivers\\etc\\hosts";
    EXPECT_EQ(Normalize(library, 0x100, &status), library);  // the process does not redirect
    process->flags |= kEmuProcessRedirect;
    EXPECT_EQ(Normalize(library, 0x100, &status), "C:\\WINDOWS\\SysWOW64\\kernel32.dll");
    EXPECT_EQ(Normalize(library, 0, &status), library);
    EXPECT_EQ(Normalize(hosts, 0x100, &status), hosts);
    EXPECT_EQ(Normalize("C:\\Windows\\System32", 0x100, &status), "C:\\Windows\\System32");
}

TEST(VfsRoots, SkipRootTable) {
    struct Case {
        const char* path;
        size_t root;
    };
    const Case cases[] = {
        {"\\\\?\\GlobalRoot\\??\\C:\\x", 18},
        {"\\\\?\\globalroot\\global??\\C:", 24},
        {"\\\\?\\GlobalRoot\\DosDevices\\C:", 26},
        {"\\\\?\\GlobalRoot\\SystemRoot\\x", 26},
        {"\\\\?\\GlobalRoot\\Device\\HarddiskVolume1", 22},
        {"\\\\?\\GlobalRoot\\Other", 15},
        {"//?/GlobalRoot/?\?/x", 18},
        {"\\\\?\\x", 4},
        {"\\\\server\\share", 9},
        {"\\\\server", 8},
        {"\\\\.\\x", 4},
        {"C:\\x", 3},
        {"C:x", 0},
        {"\\x", 0},
        {"\\\\\\x", 0},
        {"x", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(static_cast<size_t>(EmuVfsSkipRoot(c.path) - c.path), c.root);
    }
}

TEST_F(Paths, EveryPrefixStartsWhereItShould) {
    VfsDirectory* devices = machine->deviceDirectory;
    VfsDirectory* rootC = machine->driveC->root;
    VfsDirectory* rootD = machine->driveD->root;
    VfsDirectory* windows = machine->windowsDirectory;
    struct Case {
        const char* path;
        VfsDirectory* start;
        const char* rest;
    };
    const Case cases[] = {
        {"C:\\x", rootC, "x"},
        {"c:\\", rootC, ""},
        {"d:\\y", rootD, "y"},
        {"E:\\foo", nullptr, ""},
        {"\\\\?\\GlobalRoot\\??\\C:\\x", devices, "C:\\x"},
        {"\\\\?\\GlobalRoot\\GLOBAL??\\C:\\x", devices, "C:\\x"},
        {"\\\\?\\GlobalRoot\\DosDevices\\C:\\x", devices, "C:\\x"},
        {"\\\\?\\GlobalRoot\\SystemRoot\\x", windows, "x"},
        {"\\\\?\\GlobalRoot\\Device\\HarddiskVolume1\\x", rootC, "x"},
        {"\\\\?\\GlobalRoot\\Device\\Harddisk0\\Partition1\\x", rootC, "x"},
        {"\\\\?\\GlobalRoot\\Device\\Other\\x", devices, "GlobalRoot\\Device\\Other\\x"},
        {"\\\\?\\x", devices, "x"},
        {"\\\\.\\PhysicalDrive0", devices, "PhysicalDrive0"},
        {"\\\\LOCALHOST\\C$\\x", rootC, "x"},
        {"\\\\127.0.0.1\\c$\\x", rootC, "x"},
        {"\\\\localhost\\admin$\\x", windows, "x"},
        {"\\\\127.0.0.1\\admin$\\x", windows, "x"},
        {"\\\\server\\share\\x", nullptr, ""},
        {"x", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const char* rest = "";
        EXPECT_EQ(EmuVfsResolveVolume(machine, c.path, &rest), c.start);
        EXPECT_STREQ(rest, c.rest);
    }
}

TEST_F(Paths, NtFormsReachTheSameFile) {
    static const uint8_t kBytes[] = {'M', 'Z'};
    ASSERT_EQ(EmuVfsAddMemoryFile(machine, "C:\\WINDOWS\\system32\\", "kernel32.dll", kBytes, 2,
                                  2, kVfsReadOnlyContent | kVfsBorrowedName),
              STATUS_SUCCESS);
    struct Case {
        const char* path;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"C:\\WINDOWS\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"c:\\windows\\SYSTEM32\\Kernel32.DLL", STATUS_SUCCESS},
        {"\\??\\C:\\WINDOWS\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"\\\\?\\GlobalRoot\\??\\C:\\WINDOWS\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"\\\\?\\GlobalRoot\\GLOBAL??\\c:\\windows\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"\\\\?\\GlobalRoot\\DosDevices\\C:\\WINDOWS\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"\\\\?\\GlobalRoot\\SystemRoot\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"\\\\?\\GlobalRoot\\Device\\HarddiskVolume1\\WINDOWS\\system32\\kernel32.dll",
         STATUS_SUCCESS},
        {"\\\\localhost\\c$\\WINDOWS\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"\\\\127.0.0.1\\admin$\\system32\\kernel32.dll", STATUS_SUCCESS},
        {"C:\\WINDOWS\\system32\\kernel33.dll", STATUS_OBJECT_NAME_NOT_FOUND},
        {"C:\\WINDOWS\\system33\\kernel32.dll", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\WINDOWS\\system32\\kernel32.dll\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {"E:foo", STATUS_OBJECT_PATH_NOT_FOUND},
        {"E:\\foo", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\\\server\\share\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        // The device directory is searched only by the open of a file.
        {"\\\\.\\PhysicalDrive0", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(EmuVfsExists(process, c.path), c.status);
    }
}

TEST_F(Paths, DeviceNamesOnlyForTheCallerThatAsks) {
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    for (const char* path : {"\\\\.\\PhysicalDrive0", "\\\\?\\GlobalRoot\\??\\Scsi0:",
                             "\\\\.\\c:"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(EmuVfsLookup(machine, path, &directory, &node, nullptr), nullptr);
        ASSERT_NE(EmuVfsLookup(machine, path, &directory, &node, nullptr, true), nullptr);
        EXPECT_EQ(directory, machine->deviceDirectory);
        ASSERT_NE(node, nullptr);
    }
    EXPECT_EQ(node->type, kVfsVolumeLink);
    EXPECT_EQ(node->children, machine->driveC->root);
}

TEST_F(Paths, NamedStreamsWithAndWithoutTheDataSuffix) {
    static const uint8_t kBytes[] = {1};
    ASSERT_EQ(EmuVfsAddMemoryFile(machine, "C:\\f", nullptr, kBytes, 1, 1, 0), STATUS_SUCCESS);
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    const char* stream = nullptr;
    const char* last = EmuVfsLookup(machine, "C:\\f:s", &directory, &node, &stream);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(node, nullptr);
    EXPECT_STREQ(stream, "s");
    VfsNode* made = nullptr;
    VfsNode* created = EmuVfsAddStreamNode(machine, directory, last, stream, &made);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(made, created);  // the file existed
    EXPECT_EQ(created->flags, kVfsStreamNode | kVfsGuestCreated);
    for (const char* path : {"C:\\f:s", "C:\\F:S:$DATA"}) {
        SCOPED_TRACE(path);
        stream = nullptr;
        ASSERT_NE(EmuVfsLookup(machine, path, &directory, &node, &stream), nullptr);
        EXPECT_EQ(node, created);
        EXPECT_EQ(directory, machine->driveC->root);
    }
    stream = nullptr;
    EXPECT_EQ(EmuVfsLookup(machine, "C:\\f:s:$data", &directory, &node, &stream), nullptr);
    EXPECT_EQ(EmuVfsLookup(machine, "C:\\f:s:$DATA:x", &directory, &node, &stream), nullptr);
    // For a missing file nothing after the stream name is judged.
    ASSERT_NE(EmuVfsLookup(machine, "C:\\g:s:$data", &directory, &node, &stream), nullptr);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(EmuVfsExists(process, "C:\\f:s"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsExists(process, "C:\\f:t"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Paths, AStreamOfAMissingFileMakesTheFileFirst) {
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    const char* stream = nullptr;
    const char* last = EmuVfsLookup(machine, "C:\\WINDOWS:ads", &directory, &node, &stream);
    ASSERT_NE(last, nullptr);
    VfsNode* made = nullptr;
    VfsNode* created = EmuVfsAddStreamNode(machine, directory, last, stream, &made);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(made, created);  // WINDOWS exists: a stream of a directory
    EXPECT_EQ(created->flags & kVfsDirectoryStream, kVfsDirectoryStream);

    stream = nullptr;
    last = EmuVfsLookup(machine, "C:\\new:ads", &directory, &node, &stream);
    ASSERT_NE(last, nullptr);
    const uint32_t nodes = machine->driveC->nodeCount;
    created = EmuVfsAddStreamNode(machine, directory, last, stream, &made);
    ASSERT_NE(created, nullptr);
    ASSERT_NE(made, created);
    EXPECT_EQ(std::string(made->name), "new");
    EXPECT_EQ(machine->driveC->nodeCount, nodes + 2);
    EmuVfsFreeNode(made);  // undoes both
    EXPECT_EQ(machine->driveC->nodeCount, nodes);
    EXPECT_EQ(EmuVfsExists(process, "C:\\new"), STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
