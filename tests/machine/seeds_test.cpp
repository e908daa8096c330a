// The seeded machine: the tables' figures, the two file trees, the hosts file
// and boot.ini, the registry's keys and values, quotas, and that no guest
// change of a seeded file, key or value writes into or frees table text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "machine/files.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "machine/seeds.h"
#include "machine/vfs.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/standin_root.h"

namespace {

using machinetest::TestMachine;

constexpr uint32_t kVfsSeedFileFlags = kVfsBorrowedName | kVfsOwnsContent | kVfsNotCharged;

template <typename Row, typename Field>
uint32_t CountRows(const Row* rows, Field Row::*terminator) {
    uint32_t count = 0;
    while (rows[count].*terminator)
        ++count;
    return count;
}

TEST(SeedTables, PredefinedProcessesFollowTheTable) {
    const struct {
        uint32_t row;
        const char* name;
        uint32_t processId;
        uint32_t threadId;
        uint32_t parentId;
    } fixed[] = {
        {0, "[System Process]", 0, 0, 0}, {1, "System", 4, 8, 0},
        {2, "smss.exe", 12, 16, 4},       {3, "csrss.exe", 20, 24, 12},
        {4, "winlogon.exe", 28, 32, 12},  {5, "services.exe", 36, 40, 28},
        {6, "lsass.exe", 44, 48, 28},     {7, "svchost.exe", 52, 56, 36},
        {8, "AVP.EXE", 60, 64, 36},       {61, "MCAFEE.EXE", 484, 488, 36},
        {62, "logonui.exe", 492, 496, 28}, {63, "explorer.exe", 500, 504, 0xFFFFFFFF},
    };
    for (const auto& row : fixed) {
        const PredefinedProcessRow& p = kPredefinedProcesses[row.row];
        EXPECT_STREQ(p.name, row.name);
        EXPECT_EQ(p.processId, row.processId) << row.name;
        EXPECT_EQ(p.threadId, row.threadId) << row.name;
        EXPECT_EQ(p.parentId, row.parentId) << row.name;
    }
    // Rows 37, 38, 47-51 and 57 are the names chosen from public lists.
    for (uint32_t row : {37u, 38u, 47u, 48u, 49u, 50u, 51u, 57u}) {
        const std::string name = kPredefinedProcesses[row].name;
        EXPECT_EQ(name.substr(name.size() - 4), ".EXE") << row;
        EXPECT_EQ(kPredefinedProcesses[row].processId, 60 + 8 * (row - 8));
    }
    EXPECT_STREQ(kPredefinedProcesses[36].name, "APVXDWIN.EXE") << "the listed names keep their order";
}

TEST(SeedTables, RowCountsAndParentsMatchTheFigures) {
    EXPECT_EQ(CountRows(kSeedDirectories, &SeedDirRow::name), 25u);
    EXPECT_EQ(CountRows(kSeedFilesX64, &SeedFileRow::folder), 136u);
    EXPECT_EQ(CountRows(kSeedFilesX86, &SeedFileRow::folder), 86u);
    EXPECT_EQ(CountRows(kSeedKeys, &SeedKeyRow::name), 56u);
    EXPECT_EQ(CountRows(kSeedValues, &SeedValueRow::name), 29u);
    for (uint32_t i = 0; kSeedDirectories[i].name; ++i)
        EXPECT_LT(kSeedDirectories[i].parent, int32_t(i)) << kSeedDirectories[i].name;
    for (uint32_t i = 0; kSeedKeys[i].name; ++i)
        EXPECT_LT(kSeedKeys[i].parent, int32_t(i)) << kSeedKeys[i].name;
    for (const SeedValueRow* row = kSeedValues; row->name; ++row)
        EXPECT_LT(row->key, 56u) << row->name;
    EXPECT_STREQ(kSeedDirectories[24].name, "Startup");
    EXPECT_EQ(kSeedDirectories[24].parent, 23);
    EXPECT_EQ(kSeedKeys[0].parent, kSeedRootClasses);
    EXPECT_EQ(kSeedKeys[0].flags, kRegKeySeeded);
}

// A machine of one bitness with its file system and registry seeded.
class Seeded : public ::testing::TestWithParam<bool> {
protected:
    scx_test::TempStandInRoot root;  // grown stores are temporary files in it
    bool x64 = GetParam();
    std::unique_ptr<TestMachine> test =
        std::make_unique<TestMachine>(8192, x64 ? kMachine64Bit : kMachine32Bit);
    EmuMachine* machine = test->machine;
    EmuProcess* process = test->NewProcess(x64);
    EmuThread* thread = test->NewThread(process);

    Seeded() {
        test->CreateFileSystem();
        EmuSetupDirectories(machine);
        EmuSetupFiles(machine);
        EmuSetupRegistry(machine);
    }

    const SeedFileRow* Table() const { return x64 ? kSeedFilesX64 : kSeedFilesX86; }
    VfsNode* Node(const std::string& path) {
        VfsDirectory* directory = nullptr;
        VfsNode* node = nullptr;
        const char* stream = nullptr;
        return EmuVfsLookup(machine, path.c_str(), &directory, &node, &stream) ? node : nullptr;
    }
    std::string Read(const char* path, uint32_t length) {
        uint64_t handle = 0;
        EXPECT_EQ(EmuFileOpen(process, path, GENERIC_READ, FILE_SHARE_VALID_FLAGS,
                              kFileOpenExisting, 0x80, &handle, nullptr, 0),
                  STATUS_SUCCESS)
            << path;
        std::string bytes(length, '?');
        uint32_t count = 0;
        EXPECT_EQ(EmuFileRead(&thread->context, handle, 0, bytes.data(), 0, length, &count),
                  STATUS_SUCCESS);
        EXPECT_EQ(EmuHandleClose(process, handle), STATUS_SUCCESS);
        bytes.resize(count);
        return bytes;
    }
    uint64_t OpenKey(uint32_t root, const char* path) {
        uint64_t handle = 0;
        EXPECT_EQ(EmuRegOpenKey(process, root, path, uint32_t(std::strlen(path)), kKeyAllAccess,
                                &handle),
                  STATUS_SUCCESS)
            << path;
        return handle;
    }
    RegValueInfo Value(uint32_t root, const char* key, const char* name) {
        const uint64_t handle = OpenKey(root, key);
        RegValueInfo info{};
        EXPECT_EQ(EmuRegQueryValue(process, handle, name, uint32_t(std::strlen(name)), &info),
                  STATUS_SUCCESS)
            << key << " " << name;
        EXPECT_EQ(EmuHandleClose(process, handle), STATUS_SUCCESS);
        return info;
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, Seeded, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

RegKey* Walk(RegKey* key, const char* path) {
    return EmuRegWalkPath(key, path, uint32_t(std::strlen(path)), nullptr, nullptr, nullptr);
}

std::string DirectoryPath(int32_t row) {
    if (row == kSeedRootDriveC)
        return "C:";
    if (row == kSeedRootWindows)
        return "C:\\WINDOWS";
    return DirectoryPath(kSeedDirectories[row].parent) + "\\" + kSeedDirectories[row].name;
}

std::string Bytes(const ApiImage& image) {
    return std::string(reinterpret_cast<const char*>(image.bytes), image.size);
}

TEST_P(Seeded, EveryRowIsAFileOverItsImageWithTheTablesName) {
    for (const SeedFileRow* row = Table(); row->folder; ++row) {
        const std::string path = std::string(row->folder) + row->name;
        VfsNode* node = Node(path);
        ASSERT_NE(node, nullptr) << path;
        EXPECT_EQ(node->name, row->name) << path;  // borrowed, not copied
        const uint64_t length = row->content->size;
        EXPECT_EQ(node->size, row->reportedSize > length ? row->reportedSize : length) << path;
        EXPECT_EQ(node->flags & ~kVfsSizeBeyondContent, row->nodeFlags | kVfsSeedFileFlags)
            << path;
        uint64_t size = 0;
        ASSERT_EQ(node->content->GetSize(&size), kResultSuccess);
        EXPECT_EQ(size, length) << path;
    }
    for (uint32_t i = 0; kSeedDirectories[i].name; ++i) {
        const std::string path = DirectoryPath(int32_t(i));
        VfsNode* node = Node(path);
        ASSERT_NE(node, nullptr) << path;
        EXPECT_EQ(node->type, kVfsDirectory) << path;
        EXPECT_EQ(node->name, kSeedDirectories[i].name) << path;
        EXPECT_EQ(node->attributes, kFileAttributeDirectory) << path;
        EXPECT_EQ(node->creationTime, machine->settings.fixedFileTime) << path;
    }
    EXPECT_EQ(DirectoryPath(24),
              "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs\\Startup");
    EXPECT_TRUE(machine->settings.machineFlags & kMachinePopulated);
}

TEST_P(Seeded, EachBitnessHasItsOwnTree) {
    struct Case {
        const char* path;
        bool on32;
        bool on64;
    };
    const Case cases[] = {
        {"C:\\WINDOWS\\TASKMAN.EXE", true, false},
        {"C:\\WINDOWS\\SysWOW64\\msvbvm60.dll", false, true},
        {"C:\\WINDOWS\\system32\\msvbvm60.dll", true, false},
        {"C:\\WINDOWS\\SysWOW64\\Drivers", false, true},
        {"C:\\WINDOWS\\system32\\winhttp.dll", true, false},
        {"C:\\WINDOWS\\system32\\dllcache\\kernel32.dll", true, false},
        {"C:\\WINDOWS\\system32\\ntoskrnl.exe", true, true},
        {"C:\\WINDOWS\\Temp\\victim.exe", true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Node(c.path) != nullptr, x64 ? c.on64 : c.on32) << c.path;
}

TEST_P(Seeded, ContentsKindsAndKnownLibraries) {
    const ApiImage& program = x64 ? kApiStubProgramX64 : kApiStubProgramX86;
    EXPECT_EQ(Node("C:\\WINDOWS\\explorer.exe")->size, 1364480u);
    EXPECT_EQ(Read("C:\\WINDOWS\\explorer.exe", 2560), Bytes(program));
    EXPECT_EQ(program.size, 2560u);
    EXPECT_EQ(Node("C:\\Program Files\\Internet Explorer\\iexplore.exe")->size, 2560u);
    EXPECT_EQ(Node("C:\\WINDOWS\\Temp\\victim.exe")->size, 123456u);
    // The driver stub is 3584 bytes in x64, 3072 in x86.
    EXPECT_EQ(Node("C:\\WINDOWS\\system32\\drivers\\ndis.sys")->size, x64 ? 3584u : 3072u);

    struct Case {
        const char* path;
        const ApiImage* image;
        uint32_t flags;  // besides kVfsSeedFileFlags
    };
    const ApiImage* k32 = ApiLibraryImage(2, x64);
    const ApiImage* k32Wow = ApiLibraryImage(2, false);
    const Case common[] = {
        {"C:\\WINDOWS\\system32\\kernel32.dll", k32, 0x10000400},
        {"C:\\WINDOWS\\system32\\wsock32.dll", ApiLibraryImage(6, x64), 0x10000000},
        {"C:\\WINDOWS\\system32\\hal.dll", x64 ? &kApiUniversalImageX64 : &kApiUniversalImageX86,
         0x40000000},
        {"C:\\WINDOWS\\system32\\msacm32.dll",
         x64 ? &kApiUniversalImageX64 : &kApiUniversalImageX86, 0x10000000},
        {"C:\\WINDOWS\\system32\\cmd.exe", &program, 0x40060000},
        {"C:\\WINDOWS\\system32\\netsh.exe", &program, 0x40070000},
        {"C:\\WINDOWS\\system32\\avsys.exe", &program, 0x40010000},
        {"C:\\WINDOWS\\system32\\spoolsv.exe", &program, 0x10000000},
        {"C:\\WINDOWS\\system32\\svchost.exe", &program, x64 ? 0x10020000u : 0x40020000u},
        {"C:\\WINDOWS\\regedit.exe", &program, 0x40050000},
        {"C:\\WINDOWS\\system32\\ntoskrnl.exe", x64 ? &kApiDriverStubX64 : &kApiDriverStubX86,
         0x40000000},
        {"C:\\WINDOWS\\system32\\imagehlp.dll", ApiLibraryImage(32, x64),
         x64 ? 0x10000400u : 0x10000000u},
        {"C:\\WINDOWS\\system32\\mpr.dll", ApiLibraryImage(36, x64),
         x64 ? 0x10000400u : 0x10000000u},
        {"C:\\WINDOWS\\system32\\netapi32.dll", ApiLibraryImage(26, x64),
         x64 ? 0x10000000u : 0x10000400u},
    };
    const Case wow[] = {
        {"C:\\WINDOWS\\SysWOW64\\kernel32.dll", k32Wow, 0x10000400},
        {"C:\\WINDOWS\\SysWOW64\\rasapi32.dll", ApiLibraryImage(35, false), 0x10000400},
        {"C:\\WINDOWS\\SysWOW64\\imagehlp.dll", ApiLibraryImage(32, false), 0x10000000},
        {"C:\\WINDOWS\\SysWOW64\\cmd.exe", &kApiStubProgramX86, 0x40060000},
    };
    const Case dllcache[] = {
        {"C:\\WINDOWS\\system32\\dllcache\\kernel32.dll", k32, 0x40000000},
    };
    auto check = [&](const Case& c) {
        VfsNode* node = Node(c.path);
        ASSERT_NE(node, nullptr) << c.path;
        EXPECT_EQ(node->flags & ~kVfsSizeBeyondContent, c.flags | kVfsSeedFileFlags) << c.path;
        EXPECT_EQ(Read(c.path, c.image->size), Bytes(*c.image)) << c.path;
    };
    for (const Case& c : common)
        check(c);
    if (x64) {
        for (const Case& c : wow)
            check(c);
        EXPECT_EQ(Node("C:\\WINDOWS\\SysWOW64\\kernel32.dll")->size, 1007616u);
    } else {
        for (const Case& c : dllcache)
            check(c);
    }
}

// The loader maps the seeded libraries at their own bases, their
// dependencies with them.
TEST_P(Seeded, TheLoaderMapsTheSeededLibraries) {
    EmuProcess* loading = test->NewLoaderProcess(x64);
    CpuContext* context = &test->NewThread(loading)->context;
    EmuModule* module = nullptr;
    uint8_t found = 0;
    ASSERT_EQ(EmuLdrLoadDll(context, "kernel32.dll", 0, &module, &found), STATUS_SUCCESS);
    EXPECT_EQ(module->imageBase, x64 ? 0x77D40000u : 0x7C800000u);
    ASSERT_EQ(EmuLdrLoadDll(context, "MSVCR80.dll", 0, &module, &found), STATUS_SUCCESS);
    EXPECT_EQ(module->imageBase, ApiLibraryImage(9, x64)->image_base);
}

TEST_P(Seeded, HostsAndBootIni) {
    EXPECT_EQ(Node("C:\\WINDOWS\\system32\\drivers\\etc\\hosts")->flags,
              0xC0100000u | kVfsOwnsContent | kVfsNotCharged);
    EXPECT_EQ(Read("C:\\WINDOWS\\system32\\drivers\\etc\\hosts", 64),
              "127.0.0.1 localhost\r\n");
    VfsNode* boot = Node("C:\\boot.ini");
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->type, kVfsFile);
    EXPECT_EQ(boot->size, 0u);
    EXPECT_EQ(boot->flags, kVfsSeeded);
    EXPECT_EQ(boot->attributes, kFileAttributeArchive);
    EXPECT_EQ(boot->lastWriteTime, machine->settings.fixedFileTime);
    EXPECT_NE(boot->id, 0u);
    EXPECT_EQ(Read("C:\\boot.ini", 16), "");
}

TEST_P(Seeded, RegistryKeysAndValues) {
    EXPECT_EQ(machine->registry.keyCount, 56u + 11u);  // the skeleton has 10 and the root
    RegValueInfo version =
        Value(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
              "CurrentVersion");
    EXPECT_EQ(version.type, kRegValueSz);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data), version.dataLength),
              std::string("5.1", 4));
    EXPECT_EQ(reinterpret_cast<const char*>(version.data), kSeedValues[7].data);  // borrowed
    RegValueInfo build = Value(kHkeyLocalMachine,
                               "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                               "CurrentBuildNumber");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(build.data), build.dataLength),
              std::string("2600", 5));
    RegValueInfo server = Value(
        kHkeyClassesRoot, "CLSID\\{0002DF01-0000-0000-C000-000000000046}\\LocalServer32", "");
    EXPECT_STREQ(reinterpret_cast<const char*>(server.data),
                 "C:\\Program Files\\Internet Explorer\\iexplore.exe");
    RegValueInfo type = Value(kHkeyLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Spooler",
                              "Type");
    ASSERT_EQ(type.dataLength, 4u);
    EXPECT_EQ(type.type, kRegValueDword);
    uint32_t word = 0;
    std::memcpy(&word, type.data, 4);
    EXPECT_EQ(word, 0x110u);
    RegValueInfo boot = Value(kHkeyLocalMachine,
                              "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                              "BootExecute");
    EXPECT_EQ(boot.type, 7u);
    EXPECT_EQ(boot.dataLength, 1u);
    RegValueInfo startup = Value(
        kHkeyCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
        "Startup");
    EXPECT_STREQ(reinterpret_cast<const char*>(startup.data),
                 "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs\\Startup");

    RegKey* run = Walk(machine->registry.software, "Microsoft\\Windows\\CurrentVersion\\Run");
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->flags, kRegKeySeeded);
    EXPECT_EQ(run->link->flags, kRegEntryBorrowedName);
    EXPECT_EQ(run->link->name, kSeedKeys[11].name);
    EXPECT_EQ(run->parent->flags, 0u);
}

// Seeded names and data are table text: changes go to the registry's own
// buffers, deletions free only the registry's records (the sanitizers catch
// a free of table text).
TEST_P(Seeded, ChangingSeededKeysAndValuesLeavesTheTablesAlone) {
    const uint64_t key = OpenKey(kHkeyLocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    const std::string longer(100, 'x');
    for (const std::string& text : {std::string("6.0"), longer}) {
        ASSERT_EQ(EmuRegSetValue(process, key, "CurrentVersion", 14, 0, kRegValueSz, text.data(),
                                 uint32_t(text.size())),
                  STATUS_SUCCESS);
        RegValueInfo info{};
        ASSERT_EQ(EmuRegQueryValue(process, key, "CurrentVersion", 14, &info), STATUS_SUCCESS);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.data), info.dataLength), text);
    }
    EXPECT_EQ(EmuRegDeleteValue(process, key, "CurrentBuildNumber", 18), STATUS_SUCCESS);
    EXPECT_EQ(EmuHandleClose(process, key), STATUS_SUCCESS);
    const uint64_t run = OpenKey(kHkeyCurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    EXPECT_EQ(EmuRegDeleteKey(process, run), STATUS_SUCCESS);
    EXPECT_EQ(EmuHandleClose(process, run), STATUS_SUCCESS);
    EXPECT_EQ(EmuRegDeleteSubkey(process, kHkeyCurrentUser, "Console", 7), STATUS_SUCCESS);

    EXPECT_STREQ(kSeedValues[7].name, "CurrentVersion");
    EXPECT_STREQ(kSeedValues[7].data, "5.1");
    EXPECT_STREQ(kSeedValues[8].data, "2600");
    EXPECT_STREQ(kSeedKeys[45].name, "Run");
    EXPECT_STREQ(kSeedKeys[34].name, "Console");

    // A second machine seeded from the same tables shows them unchanged.
    TestMachine other(512, machine->settings.machineFlags);
    EmuSetupRegistry(other.machine);
    EmuProcess* reader = other.NewProcess(x64);
    uint64_t handle = 0;
    const char* path = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    ASSERT_EQ(EmuRegOpenKey(reader, kHkeyLocalMachine, path, uint32_t(std::strlen(path)),
                            kKeyRead, &handle),
              STATUS_SUCCESS);
    RegValueInfo info{};
    ASSERT_EQ(EmuRegQueryValue(reader, handle, "CurrentVersion", 14, &info), STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data), "5.1");
    EXPECT_EQ(EmuHandleClose(reader, handle), STATUS_SUCCESS);
}

TEST_P(Seeded, ChangingSeededFilesLeavesTheTablesAndImagesAlone) {
    const ApiImage& program = x64 ? kApiStubProgramX64 : kApiStubProgramX86;
    const std::string before = Bytes(program);
    uint64_t handle = 0;
    ASSERT_EQ(EmuFileOpen(process, "C:\\WINDOWS\\explorer.exe", GENERIC_READ | GENERIC_WRITE, 0,
                          kFileOpenExisting, 0x80, &handle, nullptr, 0),
              STATUS_SUCCESS);
    uint32_t count = 0;
    ASSERT_EQ(EmuFileWrite(&thread->context, handle, 0, "ZZ", 0, 2, &count), STATUS_SUCCESS);
    EXPECT_EQ(EmuHandleClose(process, handle), STATUS_SUCCESS);
    EXPECT_EQ(Read("C:\\WINDOWS\\explorer.exe", 2), "ZZ");
    EXPECT_EQ(Bytes(program), before);

    // Library bytes are never written.
    EXPECT_EQ(EmuFileOpen(process, "C:\\WINDOWS\\system32\\kernel32.dll",
                          GENERIC_READ | GENERIC_WRITE, FILE_SHARE_VALID_FLAGS, kFileOpenExisting,
                          0x80, &handle, nullptr, 0),
              STATUS_ACCESS_DENIED);

    VfsNode* moved = Node("C:\\WINDOWS\\regedit.exe");
    ASSERT_EQ(EmuFileMove(process, "C:\\WINDOWS\\regedit.exe", "C:\\WINDOWS\\renamed-longer.exe",
                          0),
              STATUS_SUCCESS);
    EXPECT_STREQ(moved->name, "renamed-longer.exe");
    EXPECT_EQ(EmuFileMove(process, "C:\\WINDOWS\\system32\\svchost.exe", "C:\\WINDOWS\\s.exe", 0),
              STATUS_SUCCESS);
    EXPECT_EQ(EmuFileDelete(process, "C:\\WINDOWS\\system32\\drivers\\etc\\hosts"),
              STATUS_SUCCESS);
    EXPECT_EQ(EmuFileDelete(process, "C:\\WINDOWS\\system32\\drivers\\ndis.sys"), STATUS_SUCCESS);
    EXPECT_EQ(EmuVfsRemoveDirectory(process, "C:\\WINDOWS\\system32\\wbem"), STATUS_SUCCESS);
    EXPECT_STREQ(Table()[3].name, "regedit.exe");
    EXPECT_STREQ(kSeedDirectories[4].name, "wbem");
}

// Rows that do not fit the registry's limits are skipped with everything
// below them; what is made stays within the limits.
TEST(SeedRegistry, RowsBeyondTheLimitsAreSkippedWithTheirChildren) {
    TestMachine full;
    RegRoot* registry = &full.machine->registry;
    // Room for the first key (CLSID) and nothing more.
    registry->byteLimit = registry->bytesUsed + kRegEntryBytes + 5 + kRegKeyBytes;
    EmuSetupRegistry(full.machine);
    EXPECT_LE(registry->bytesUsed, registry->byteLimit);
    EXPECT_NE(EmuRegFindEntry(registry->classes, kRegEntrySubkey, "CLSID", 5), nullptr);
    EXPECT_EQ(EmuRegFindEntry(registry->classes, kRegEntrySubkey, "InternetExplorer.Application",
                              28),
              nullptr);
    RegKey* clsid = EmuRegFindEntry(registry->classes, kRegEntrySubkey, "CLSID", 5)->subkey;
    EXPECT_EQ(clsid->firstEntry, nullptr);

    TestMachine few;
    registry = &few.machine->registry;
    registry->entryLimit = registry->entryCount + 56;  // every key, no value
    EmuSetupRegistry(few.machine);
    EXPECT_EQ(registry->entryCount, registry->entryLimit);
    RegKey* version = Walk(registry->software, "Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(EmuRegValueEntryAt(version, 0), nullptr);

    TestMachine none(512, kMachineNoRegistry);
    EmuSetupRegistry(none.machine);
    EXPECT_EQ(none.machine->registry.namespaceRoot, nullptr);
    EXPECT_EQ(none.machine->registry.keyCount, 0u);
}

// Without volumes nothing is made; every row is skipped.
TEST(SeedFiles, AMachineWithoutVolumesGetsNothing) {
    TestMachine bare(512, kMachine32Bit);
    EmuSetupDirectories(bare.machine);
    EmuSetupFiles(bare.machine);
    EXPECT_EQ(bare.machine->lastNodeId, 0u);
}

}  // namespace
