// Operations by path: directories, the current directory, attributes,
// queries, path checks, listings and the search path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/vfs.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::TestMachine;

struct Directories : ::testing::Test {
    TestMachine test;
    EmuMachine* machine = test.machine;
    EmuProcess* process = test.NewProcess();
    Directories() { test.CreateFileSystem(); }

    void AddFile(const char* path) {
        static const uint8_t kByte = 0;
        ASSERT_EQ(EmuVfsAddMemoryFile(machine, path, nullptr, &kByte, 1, 1, 0), STATUS_SUCCESS)
            << path;
    }
    std::vector<std::string> List(const char* path, const char* pattern) {
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        std::vector<std::string> names;
        if (!EmuVfsLookup(machine, path, &directory, &node, nullptr))
            return names;
        VfsDirectory* listed = node ? node->children : directory;
        VfsListing* listing = EmuVfsBuildListing(listed, pattern);
        VfsNodeInfo info;
        while (EmuVfsNextListing(listing, &info))
            names.emplace_back(info.name, info.nameLength);
        EXPECT_FALSE(EmuVfsNextListing(listing, &info));
        EmuVfsFreeListing(listing);
        return names;
    }
};

using Names = std::vector<std::string>;

TEST_F(Directories, CreateTable) {
    AddFile("C:\\file");
    struct Case {
        const char* path;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"C:\\new", STATUS_SUCCESS},
        {"C:\\new", STATUS_OBJECT_NAME_COLLISION},
        {"c:\\NEW\\", STATUS_OBJECT_NAME_COLLISION},
        {"C:\\file", STATUS_OBJECT_NAME_COLLISION},
        {"C:\\a\\b", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\file\\b", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\", STATUS_OBJECT_PATH_NOT_FOUND},
        {"E:\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\\\.\\newdevice", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\a|b", STATUS_OBJECT_NAME_INVALID},
        {"C:\\file:stream", STATUS_OBJECT_NAME_INVALID},
        {"C:\\new\\.\\inner\\", STATUS_SUCCESS},
        {"D:\\new", STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(EmuVfsCreateDirectory(process, c.path), c.status);
    }
    EXPECT_EQ(List("C:\\", "*"), Names({"WINDOWS", "file", "new"}));
    EXPECT_EQ(List("C:\\new", "*"), Names({".", "..", "inner"}));
}

TEST_F(Directories, NamesFoldOnlyAsciiLetters) {
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\\xC9t\xE9"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsExists(process, "c:\\\xC9T\xE9"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsExists(process, "C:\\\xE9t\xE9"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuVfsCreateDirectory(process, "C:\\\xE9t\xE9"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsCreateDirectory(process, "C:\\[x]"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsExists(process, "C:\\{x}"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Directories, ANewDirectoryIsStampedAndTouchesItsParent) {
    machine->settings.machineFlags |= kMachinePopulated;
    machine->totalTicks = 3000000000u;
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\WINDOWS\\Temp"), STATUS_SUCCESS);
    VfsNodeInfo info;
    ASSERT_EQ(EmuVfsQueryNode(process, "C:\\WINDOWS\\Temp", &info), STATUS_SUCCESS);
    const uint64_t now = EmuCurrentFileTime(machine);
    EXPECT_EQ(info.creationTime, now);
    EXPECT_EQ(info.lastWriteTime, now);
    EXPECT_EQ(info.attributes, kFileAttributeDirectory);
    EXPECT_EQ(info.flags, kVfsGuestCreated);
    EXPECT_EQ(info.id, 1u);
    ASSERT_EQ(EmuVfsQueryNode(process, "C:\\WINDOWS", &info), STATUS_SUCCESS);
    EXPECT_EQ(info.lastWriteTime, now);
    EXPECT_EQ(info.lastAccessTime, now);
    EXPECT_EQ(info.creationTime, 0u);  // set up without times
}

TEST_F(Directories, RemoveTable) {
    AddFile("C:\\file");
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\full"), STATUS_SUCCESS);
    AddFile("C:\\full\\inside");
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\empty"), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\pending"), STATUS_SUCCESS);
    AddFile("C:\\pending\\held");
    VfsDirectory* directory = nullptr;
    VfsNode* held = nullptr;
    EmuVfsLookup(machine, "C:\\pending\\held", &directory, &held, nullptr);
    EmuVfsRetainNode(held);
    ASSERT_EQ(EmuVfsDeleteFile(machine, "C:\\pending\\held"), STATUS_SUCCESS);
    struct Case {
        const char* path;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"C:\\missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {"C:\\missing\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\", STATUS_OBJECT_NAME_NOT_FOUND},
        {"C:\\file", STATUS_UNSUCCESSFUL},
        {"C:\\full", STATUS_DIRECTORY_NOT_EMPTY},
        {"C:\\pending", STATUS_DIRECTORY_NOT_EMPTY},  // a deleted child still counts
        {"C:\\EMPTY\\", STATUS_SUCCESS},
        {"C:\\empty", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(EmuVfsRemoveDirectory(process, c.path), c.status);
    }
    EmuVfsReleaseNode(held);
    EXPECT_EQ(EmuVfsRemoveDirectory(process, "C:\\pending"), STATUS_SUCCESS);
}

TEST_F(Directories, TheCurrentDirectoryAndRelativePaths) {
    ASSERT_EQ(EmuVfsSetCurrentDirectory(process, "c:\\windows"), STATUS_SUCCESS);
    EXPECT_STREQ(process->currentDirectory, "c:\\windows\\");
    EXPECT_STREQ(process->driveDirectories[0], "c:\\windows\\");
    AddFile("C:\\WINDOWS\\x");
    EXPECT_EQ(EmuVfsExists(process, "x"), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsCreateDirectory(process, "D:\\data"), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsSetCurrentDirectory(process, "D:\\data"), STATUS_SUCCESS);
    EXPECT_STREQ(process->currentDirectory, "D:\\data\\");
    EXPECT_STREQ(process->driveDirectories[0], "c:\\windows\\");
    EXPECT_STREQ(process->driveDirectories[1], "D:\\data\\");
    EXPECT_EQ(EmuVfsExists(process, "C:x"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsExists(process, "x"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuVfsSetCurrentDirectory(process, "C:\\WINDOWS\\x"), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(EmuVfsSetCurrentDirectory(process, "C:\\nowhere"), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(EmuVfsSetCurrentDirectory(process, "E:\\"), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_STREQ(process->currentDirectory, "D:\\data\\");
    // No redirection for the current directory.
    process->flags |= kEmuProcessRedirect;
    ASSERT_EQ(EmuVfsMakeDirectories(machine, "C:\\WINDOWS\\system32", false), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsSetCurrentDirectory(process, "C:\\WINDOWS\\system32\\"), STATUS_SUCCESS);
    EXPECT_STREQ(process->currentDirectory, "C:\\WINDOWS\\system32\\");
}

TEST_F(Directories, AttributesOfNodesDirectoriesAndRoots) {
    AddFile("C:\\f");
    uint32_t attributes = 0;
    ASSERT_EQ(EmuVfsGetAttributes(process, "C:\\", &attributes), STATUS_SUCCESS);
    EXPECT_EQ(attributes, 0x16u);
    ASSERT_EQ(EmuVfsGetAttributes(process, "C:\\WINDOWS\\", &attributes), STATUS_SUCCESS);
    EXPECT_EQ(attributes, kFileAttributeDirectory);
    EXPECT_EQ(EmuVfsGetAttributes(process, "C:\\g", &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuVfsGetAttributes(process, "C:\\g\\h", &attributes),
              STATUS_OBJECT_PATH_NOT_FOUND);

    // The directory bit and a pending delete are kept; the other reserved bits go.
    VfsDirectory* directory = nullptr;
    VfsNode* file = nullptr;
    EmuVfsLookup(machine, "C:\\f", &directory, &file, nullptr);
    file->attributes = kFileAttributeArchive | kFileDeleteOnClose;
    ASSERT_EQ(EmuVfsSetAttributes(process, "C:\\f", 0x1 | 0x2 | 0x10 | 0x4000 | 0x80), STATUS_SUCCESS);
    EXPECT_EQ(file->attributes, 0x83u | kFileDeleteOnClose);
    ASSERT_EQ(EmuVfsSetAttributes(process, "C:\\f", kFileDeleteOnClose), STATUS_SUCCESS);
    file->attributes &= ~kFileDeleteOnClose;
    ASSERT_EQ(EmuVfsSetAttributes(process, "C:\\f", kFileDeleteOnClose | 0x20), STATUS_SUCCESS);
    EXPECT_EQ(file->attributes, 0x20u);
    ASSERT_EQ(EmuVfsSetAttributes(process, "C:\\WINDOWS", 0x2), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsGetAttributes(process, "C:\\WINDOWS", &attributes), STATUS_SUCCESS);
    EXPECT_EQ(attributes, 0x12u);
    // An empty last component names the directory itself; a root keeps 0x16.
    ASSERT_EQ(EmuVfsSetAttributes(process, "\\\\?\\GlobalRoot\\SystemRoot\\", 0x4), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsGetAttributes(process, "C:\\WINDOWS", &attributes), STATUS_SUCCESS);
    EXPECT_EQ(attributes, 0x14u);
    ASSERT_EQ(EmuVfsSetAttributes(process, "C:\\", 0x1), STATUS_SUCCESS);
    ASSERT_EQ(EmuVfsGetAttributes(process, "C:\\", &attributes), STATUS_SUCCESS);
    EXPECT_EQ(attributes, 0x16u);
    EXPECT_EQ(EmuVfsSetAttributes(process, "C:\\g", 0), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Directories, QueriesExistenceAndPathChecks) {
    AddFile("C:\\WINDOWS\\notepad.exe");
    VfsNodeInfo info;
    ASSERT_EQ(EmuVfsQueryNode(process, "c:\\windows\\NOTEPAD.EXE", &info), STATUS_SUCCESS);
    EXPECT_EQ(std::string(info.name, info.nameLength), "notepad.exe");
    EXPECT_EQ(info.size, 1u);
    EXPECT_NE(info.content, nullptr);
    EXPECT_EQ(EmuVfsQueryNode(process, "C:\\", &info), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(EmuVfsQueryNode(process, "C:\\WINDOWS\\", &info), STATUS_OBJECT_NAME_NOT_FOUND);
    struct Case {
        const char* path;
        NTSTATUS check;
    };
    const Case cases[] = {
        {"C:\\", STATUS_SUCCESS},
        {"C:", STATUS_SUCCESS},
        {"c:\\windows", STATUS_SUCCESS},
        {"\\\\?\\GlobalRoot\\SystemRoot", STATUS_SUCCESS},
        {"C:\\WINDOWS\\notepad.exe", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\WINDOWS\\missing", STATUS_OBJECT_PATH_NOT_FOUND},
        {"C:\\WINDOWS:s", STATUS_OBJECT_PATH_NOT_FOUND},
        {"\\\\.\\", STATUS_OBJECT_PATH_NOT_FOUND},
        {"Q:\\", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(EmuVfsCheckPath(process, c.path), c.check);
        uint64_t freeBytes = 1;
        uint64_t total = 1;
        EXPECT_EQ(EmuVfsGetFreeSpace(process, c.path, &freeBytes, &total), c.check);
    }
}

TEST_F(Directories, ListingsTable) {
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\WINDOWS\\system32"), STATUS_SUCCESS);
    for (const char* path : {"C:\\WINDOWS\\explorer.exe", "C:\\WINDOWS\\win.ini",
                             "C:\\WINDOWS\\README", "C:\\WINDOWS\\a.b.c"})
        AddFile(path);
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\WINDOWS\\gone"), STATUS_SUCCESS);
    VfsDirectory* directory = nullptr;
    VfsNode* gone = nullptr;
    EmuVfsLookup(machine, "C:\\WINDOWS\\gone", &directory, &gone, nullptr);
    EmuVfsRetainNode(gone);
    ASSERT_EQ(EmuVfsRemoveDirectory(process, "C:\\WINDOWS\\gone"), STATUS_SUCCESS);
    struct Case {
        const char* directory;
        const char* pattern;
        Names expected;
    };
    const std::vector<Case> cases = {
        {"C:\\", "*", {"WINDOWS"}},
        {"C:\\WINDOWS", "*",
         {".", "..", "system32", "explorer.exe", "win.ini", "README", "a.b.c"}},
        {"C:\\WINDOWS", "*.*",
         {".", "..", "system32", "explorer.exe", "win.ini", "README", "a.b.c"}},
        {"C:\\WINDOWS", "*.", {".", "..", "system32", "explorer.exe", "win.ini", "README", "a.b.c"}},
        {"C:\\WINDOWS", "*.EXE", {"explorer.exe"}},
        {"C:\\WINDOWS", "?????", {"a.b.c"}},
        {"C:\\WINDOWS", "??????", {"README"}},
        {"C:\\WINDOWS", "a*c", {"a.b.c"}},
        {"C:\\WINDOWS", ".", {"."}},
        {"C:\\WINDOWS", "..", {".", ".."}},  // '.' matches ".." with nothing after it
        {"C:\\WINDOWS", "x*", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory) + " " + c.pattern);
        EXPECT_EQ(List(c.directory, c.pattern), c.expected);
    }
    EmuVfsReleaseNode(gone);
}

TEST_F(Directories, ListingsAreSnapshotsWithTheDirectorysTimes) {
    ASSERT_EQ(EmuVfsCreateDirectory(process, "C:\\dir"), STATUS_SUCCESS);
    AddFile("C:\\dir\\one");
    VfsDirectory* directory = nullptr;
    VfsNode* node = nullptr;
    EmuVfsLookup(machine, "C:\\dir", &directory, &node, nullptr);
    node->creationTime = 111;
    node->lastWriteTime = 333;
    VfsListing* listing = EmuVfsBuildListing(node->children, "*");
    ASSERT_NE(listing, nullptr);
    AddFile("C:\\dir\\two");  // after the snapshot
    ASSERT_EQ(EmuVfsDeleteFile(machine, "C:\\dir\\one"), STATUS_SUCCESS);
    VfsNodeInfo info;
    ASSERT_TRUE(EmuVfsNextListing(listing, &info));
    EXPECT_STREQ(info.name, ".");
    EXPECT_EQ(info.creationTime, 111u);
    EXPECT_EQ(info.lastWriteTime, 333u);
    EXPECT_EQ(info.attributes, kFileAttributeDirectory);
    EXPECT_EQ(info.id, 0u);
    ASSERT_TRUE(EmuVfsNextListing(listing, &info));
    EXPECT_STREQ(info.name, "..");
    ASSERT_TRUE(EmuVfsNextListing(listing, &info));
    EXPECT_STREQ(info.name, "one");
    EXPECT_EQ(info.size, 1u);
    EXPECT_EQ(info.content, nullptr);
    EXPECT_FALSE(EmuVfsNextListing(listing, &info));
    EmuVfsFreeListing(listing);
}

struct Search : Directories {
    Search() {
        EmuVfsMakeDirectories(machine, "C:\\WINDOWS\\system32", false);
        EmuVfsMakeDirectories(machine, "C:\\WINDOWS\\system", false);
        EmuVfsMakeDirectories(machine, "C:\\app", false);
        EmuVfsMakeDirectories(machine, "C:\\work", false);
        std::strcpy(process->currentDirectory, "C:\\work\\");
        std::strcpy(process->imageDirectory, "C:\\app");
    }
    std::string Find(const char* list, const char* name, const char* extension,
                     NTSTATUS* status) {
        char buffer[kVfsPathCapacity] = {};
        uint32_t length = 0;
        uint32_t filePart = 0;
        *status = EmuVfsSearchPath(process, list, name, extension, buffer, kVfsPathCapacity,
                                   &length, &filePart);
        if (*status)
            return "";
        EXPECT_EQ(length, std::strlen(buffer));
        EXPECT_EQ(buffer[filePart - 1], '\\');
        return buffer;
    }
};

TEST_F(Search, TheDefaultOrder) {
    NTSTATUS status = 0;
    AddFile("C:\\WINDOWS\\one.dll");
    EXPECT_EQ(Find(nullptr, "one.dll", nullptr, &status), "C:\\WINDOWS\\one.dll");
    AddFile("C:\\WINDOWS\\system\\one.dll");
    EXPECT_EQ(Find(nullptr, "one", ".dll", &status), "C:\\WINDOWS\\system\\one.dll");
    AddFile("C:\\WINDOWS\\system32\\one.dll");
    EXPECT_EQ(Find(nullptr, "ONE.DLL", nullptr, &status), "C:\\WINDOWS\\system32\\ONE.DLL");
    AddFile("C:\\work\\one.dll");
    EXPECT_EQ(Find(nullptr, "one.dll", nullptr, &status), "C:\\work\\one.dll");
    AddFile("C:\\app\\one.dll");
    EXPECT_EQ(Find(nullptr, "one.dll", nullptr, &status), "C:\\app\\one.dll");
    EXPECT_EQ(Find(nullptr, "two.dll", nullptr, &status), "");
    EXPECT_EQ(status, STATUS_NO_SUCH_FILE);
}

TEST_F(Search, ExtensionsListsAndDirectNames) {
    AddFile("C:\\work\\tool.exe");
    AddFile("C:\\work\\v1.2");
    AddFile("C:\\app\\lib");
    NTSTATUS status = 0;
    EXPECT_EQ(Find(nullptr, "tool", ".exe", &status), "C:\\work\\tool.exe");
    EXPECT_EQ(Find(nullptr, "v1.2", ".exe", &status), "C:\\work\\v1.2");  // it has a dot
    EXPECT_EQ(Find(nullptr, "lib", "", &status), "C:\\app\\lib");
    EXPECT_EQ(Find(";;C:\\nowhere;C:\\work\\", "tool.exe", nullptr, &status),
              "C:\\work\\tool.exe");
    EXPECT_EQ(Find("C:\\app;C:\\work", "tool.exe", nullptr, &status), "C:\\work\\tool.exe");
    EXPECT_EQ(Find("C:\\app", "tool.exe", nullptr, &status), "");
    EXPECT_EQ(status, STATUS_NO_SUCH_FILE);
    EXPECT_EQ(Find(nullptr, "C:\\work\\tool", ".exe", &status), "C:\\work\\tool.exe");
    EXPECT_EQ(Find(nullptr, "\\work\\..\\work\\tool.exe", nullptr, &status),
              "C:\\work\\tool.exe");
    Find(nullptr, "C:\\work\\none.exe", nullptr, &status);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    Find(nullptr, "C:\\none\\tool.exe", nullptr, &status);
    EXPECT_EQ(status, STATUS_OBJECT_PATH_NOT_FOUND);
    Find(nullptr, ("C:\\" + std::string(255, 'n')).c_str(), ".exe", &status);
    EXPECT_EQ(status, STATUS_OBJECT_PATH_INVALID);
    // Entries too long to hold the name are passed over.
    const std::string longEntry = "C:\\" + std::string(250, 'l');
    EXPECT_EQ(Find((longEntry + ";C:\\work").c_str(), "tool.exe", nullptr, &status),
              "C:\\work\\tool.exe");
}

TEST_F(Search, TheLengthIsToldEvenWhenTheBufferIsShort) {
    AddFile("C:\\work\\tool.exe");
    char buffer[8] = {};
    uint32_t length = 0;
    uint32_t filePart = 99;
    EXPECT_EQ(EmuVfsSearchPath(process, nullptr, "tool.exe", nullptr, buffer, 8, &length,
                               &filePart),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(filePart, 99u);
    EXPECT_EQ(EmuVfsSearchPath(process, nullptr, "tool.exe", nullptr, buffer, 16, nullptr,
                               nullptr),
              STATUS_BUFFER_TOO_SMALL);
    char exact[17];
    ASSERT_EQ(EmuVfsSearchPath(process, nullptr, "tool.exe", nullptr, exact, 17, &length,
                               &filePart),
              STATUS_SUCCESS);
    EXPECT_STREQ(exact, "C:\\work\\tool.exe");
    EXPECT_EQ(filePart, 8u);
}

}  // namespace
