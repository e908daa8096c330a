// The kernel32 operations by path in the three forms: attributes, copies,
// moves and deletes with their errors, the behaviour trace, temporary names,
// and names too long for a path refused before anything changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "machine/dispatch.h"
#include "machine/files.h"
#include "machine/host.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kWrite = 0x40000000;
constexpr uint64_t kRead = 0x80000000;
constexpr uint64_t kCreateAlways = 2;
constexpr uint64_t kOpenExisting = 3;
constexpr uint64_t kShareDelete = 4;
constexpr uint64_t kFileWriteAttributes = 0x100;
constexpr uint64_t kInvalidAttributes = 0xFFFFFFFF;

struct FileOperations : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;
    Harness h{GetParam()};

    uint64_t Open(const std::string& name, uint64_t access, uint64_t share, uint64_t disposition) {
        h.Call("kernel32.dll", "CreateFileA", {h.Text(name), access, share, 0, disposition, 0, 0});
        return h.Rax();
    }
    void Make(const std::string& name, const std::string& content) {
        const uint64_t file = Open(name, kWrite, 0, kCreateAlways);
        ASSERT_NE(file, ~0ull) << name;
        if (!content.empty())
            h.Call("kernel32.dll", "WriteFile", {file, h.Text(content), content.size(), 0, 0});
        h.Call("kernel32.dll", "CloseHandle", {file});
        h.ClearEvents();
    }
    void Close(uint64_t handle) { h.Call("kernel32.dll", "CloseHandle", {handle}); }
    bool Exists(const std::string& path) {
        return EmuVfsExists(h.process, path.c_str()) == STATUS_SUCCESS ||
               EmuVfsCheckPath(h.process, path.c_str()) == STATUS_SUCCESS;
    }
    VfsNodeInfo Node(const std::string& path) {
        VfsNodeInfo info{};
        EXPECT_EQ(EmuVfsQueryNode(h.process, path.c_str(), &info), STATUS_SUCCESS) << path;
        return info;
    }
    std::string Content(const std::string& path) {
        const uint64_t file = Open(path, kRead, 7, kOpenExisting);
        const uint64_t buffer = h.Room(256);
        h.Call("kernel32.dll", "ReadFile", {file, buffer, 256, 0, 0});
        const uint64_t count = h.Rax() ? EmuVfsQueryNodeSize(path) : 0;
        Close(file);
        const Bytes bytes = h.Peek(buffer, count);
        return std::string(bytes.begin(), bytes.end());
    }
    uint64_t EmuVfsQueryNodeSize(const std::string& path) { return Node(path).size; }
    uint32_t Attributes(const std::string& path) {
        h.Call("kernel32.dll", "GetFileAttributesA", {h.Text(path)});
        return static_cast<uint32_t>(h.Rax());
    }
    // Calls an A or W form with its names as 8-bit or UTF-16 text.
    uint64_t Name(const std::string& text, bool wide) {
        return wide ? h.WideText(std::u16string(text.begin(), text.end())) : h.Text(text);
    }
    std::vector<uint16_t> TraceSince(uint32_t before) {
        return {h.process->traceWords + before, h.process->traceWords + h.process->traceCount};
    }
    static uint16_t Hash(const std::string& text) {
        return EmuTraceHash(reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<uint32_t>(text.size()));
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, FileOperations, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(FileOperations, AttributesOfFilesDirectoriesRootsAndMissingNames) {
    Make("C:\\a.txt", "abc");
    struct Case {
        const char* path;  // null: a null argument
        uint64_t attributes;
        uint32_t error;
    };
    const Case cases[] = {
        {"C:\\a.txt", 0x20, 0},
        {"C:\\WINDOWS", 0x10, 0},
        {"C:\\", 0x16, 0},
        {"C:\\missing.txt", kInvalidAttributes, 2},
        {"C:\\missing\\x.txt", kInvalidAttributes, 3},
        {nullptr, kInvalidAttributes, 3},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            h.Call("kernel32.dll", "SetLastError", {0});
            h.Call("kernel32.dll", wide ? "GetFileAttributesW" : "GetFileAttributesA",
                   {c.path ? Name(c.path, wide) : 0});
            EXPECT_EQ(h.Rax(), c.attributes) << (c.path ? c.path : "null");
            EXPECT_EQ(h.LastError(), c.error) << (c.path ? c.path : "null");
        }
    }
}

TEST_P(FileOperations, AttributeDataAndLevels) {
    Make("C:\\a.txt", "hello");
    const VfsNodeInfo info = Node("C:\\a.txt");
    for (const bool wide : {false, true}) {
        const uint64_t data = h.Room(40);
        h.Poke(data, Bytes(40, 0xCC));
        h.Call("kernel32.dll", wide ? "GetFileAttributesExW" : "GetFileAttributesExA",
               {Name("C:\\a.txt", wide), 0, data});
        ASSERT_EQ(h.Rax(), 1u);
        EXPECT_EQ(h.Peek32(data), 0x20u);
        EXPECT_EQ(h.Peek64(data + 4), info.creationTime);
        EXPECT_EQ(h.Peek64(data + 12), info.lastAccessTime);
        EXPECT_EQ(h.Peek64(data + 20), info.lastWriteTime);
        EXPECT_EQ(h.Peek32(data + 28), 0u);
        EXPECT_EQ(h.Peek32(data + 32), 5u);
        EXPECT_EQ(h.Peek(data + 36, 4), Bytes(4, 0xCC));
        // Any level but the standard one fails before the name is read.
        h.Call("kernel32.dll", wide ? "GetFileAttributesExW" : "GetFileAttributesExA",
               {kUnmapped, 1, data});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 87u);
        h.Call("kernel32.dll", "GetFileAttributesExA", {h.Text("C:\\a.txt"), 0, 0});
        EXPECT_EQ(h.LastError(), 3u);
        h.Call("kernel32.dll", "GetFileAttributesExA", {h.Text("C:\\b.txt"), 0, data});
        EXPECT_EQ(h.LastError(), 2u);
    }
    if (h.Wide()) {
        // Only the level's low 32 bits count.
        h.Call("kernel32.dll", "GetFileAttributesExA",
               {h.Text("C:\\a.txt"), 1ull << 32, h.Room(40)});
        EXPECT_EQ(h.Rax(), 1u);
    }
}

TEST_P(FileOperations, SetAttributesKeepsTheDirectoryBitAndReadOnlyRefuses) {
    Make("C:\\a.txt", "abc");
    Make("C:\\ro.txt", "old");
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\dir", false), STATUS_SUCCESS);
    h.Call("kernel32.dll", "SetFileAttributesA", {h.Text("C:\\dir"), 0x2});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Attributes("C:\\dir"), 0x12u);
    h.Call("kernel32.dll", "SetFileAttributesW", {Name("C:\\a.txt", true), 0xFFFFFFFF});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Attributes("C:\\a.txt") & 0x14E50, 0u);
    h.Call("kernel32.dll", "SetFileAttributesA", {h.Text("C:\\nothing"), 2});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    h.Call("kernel32.dll", "SetFileAttributesA", {h.Text("C:\\ro.txt"), 1});
    ASSERT_EQ(h.Rax(), 1u);
    h.Call("kernel32.dll", "DeleteFileA", {h.Text("C:\\ro.txt")});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    h.Call("kernel32.dll", "CopyFileA", {h.Text("C:\\a.txt"), h.Text("C:\\ro.txt"), 0});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(Content("C:\\ro.txt"), "old");
}

TEST_P(FileOperations, CopyErrors) {
    Make("C:\\src.txt", "source");
    Make("C:\\dst.txt", "target");
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\dir", false), STATUS_SUCCESS);
    struct Case {
        const char* api;
        const char* source;
        const char* target;
        uint64_t flag;  // bFailIfExists or dwCopyFlags
        uint32_t error;
    };
    const Case cases[] = {
        // A target there already with fail-if-exists: ERROR_FILE_EXISTS.
        {"CopyFile", "C:\\src.txt", "C:\\dst.txt", 1, 80},
        {"CopyFile", "C:\\src.txt", "C:\\dst.txt", 0x100, 80},  // any non-zero BOOL
        {"CopyFileEx", "C:\\src.txt", "C:\\dst.txt", 1, 80},
        {"CopyFile", "C:\\src.txt", "C:\\dir", 1, 80},
        {"CopyFileEx", "C:\\src.txt", "C:\\dst.txt", 0x100, 0},  // bit 0x1 alone decides
        {"CopyFile", "C:\\src.txt", "C:\\src.txt", 0, 32},
        {"CopyFile", "C:\\dir", "C:\\x.txt", 0, 2},
        {"CopyFile", "C:\\missing.txt", "C:\\x.txt", 0, 2},
        {"CopyFile", "C:\\no\\missing.txt", "C:\\x.txt", 0, 3},
        {"CopyFile", "C:\\src.txt", "C:\\dir", 0, 183},
        {"CopyFile", nullptr, "C:\\x.txt", 0, 3},
        {"CopyFile", "C:\\src.txt", nullptr, 0, 3},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            const std::string api = std::string(c.api) + (wide ? "W" : "A");
            const uint64_t source = c.source ? Name(c.source, wide) : 0;
            const uint64_t target = c.target ? Name(c.target, wide) : 0;
            h.Call("kernel32.dll", "SetLastError", {0});
            if (api.rfind("CopyFileEx", 0) == 0)
                h.Call("kernel32.dll", api, {source, target, 0, 0, 0, c.flag});
            else
                h.Call("kernel32.dll", api, {source, target, c.flag});
            EXPECT_EQ(h.Rax(), c.error ? 0u : 1u) << api << " " << (c.target ? c.target : "");
            EXPECT_EQ(h.LastError(), c.error) << api << " " << (c.target ? c.target : "");
        }
    }
    // Sharing that refuses: the source open without read sharing, the
    // target open without write sharing.
    const uint64_t held = Open("C:\\src.txt", kRead, 0, kOpenExisting);
    h.Call("kernel32.dll", "CopyFileA", {h.Text("C:\\src.txt"), h.Text("C:\\y.txt"), 0});
    EXPECT_EQ(h.LastError(), 32u);
    Close(held);
    const uint64_t target = Open("C:\\dst.txt", kRead, 1, kOpenExisting);
    h.Call("kernel32.dll", "CopyFileA", {h.Text("C:\\src.txt"), h.Text("C:\\dst.txt"), 0});
    EXPECT_EQ(h.LastError(), 32u);
    Close(target);
}

TEST_P(FileOperations, CopyCarriesTimesAttributesAndTheWrittenMark) {
    Make("C:\\src.txt", "source");
    h.Call("kernel32.dll", "SetFileAttributesA", {h.Text("C:\\src.txt"), 0x22});
    Make("C:\\dst.txt", "target");
    h.Call("kernel32.dll", "CopyFileA", {h.Text("C:\\src.txt"), h.Text("C:\\dst.txt"), 0});
    ASSERT_EQ(h.Rax(), 1u);
    const VfsNodeInfo source = Node("C:\\src.txt");
    const VfsNodeInfo copy = Node("C:\\dst.txt");
    EXPECT_EQ(copy.attributes, 0x22u);
    EXPECT_EQ(copy.creationTime, source.creationTime);
    EXPECT_EQ(copy.lastAccessTime, source.lastAccessTime);
    EXPECT_EQ(copy.lastWriteTime, source.lastWriteTime);
    EXPECT_EQ(Content("C:\\dst.txt"), "source");
    // The copy reaches the host through the trace: no event 68 for it.
    EXPECT_TRUE(h.EventCodes().empty());
    // The guest-written mark travels: the fixed time stamped on the copy alerts.
    EXPECT_TRUE(copy.flags & kVfsGuestWritten);
    const uint64_t file = Open("C:\\dst.txt", kFileWriteAttributes, 7, kOpenExisting);
    const uint64_t time = h.Room(8);
    h.Poke64(time, h.machine->settings.fixedFileTime);
    h.Call("kernel32.dll", "SetFileTime", {file, 0, 0, time});
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{69});
    Close(file);
}

TEST_P(FileOperations, MovesFilesAndDirectories) {
    Make("C:\\a.txt", "a");
    Make("C:\\b.txt", "b");
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\tree\\sub", false), STATUS_SUCCESS);
    Make("C:\\tree\\sub\\leaf.txt", "leaf");
    struct Case {
        const char* api;
        const char* source;
        const char* target;  // null: a null argument
        uint64_t flags;
        uint32_t error;
        bool sourceStays;
    };
    const Case cases[] = {
        {"MoveFile", "C:\\a.txt", "C:\\a.txt", 0, 0, true},
        {"MoveFileEx", "C:\\a.txt", "C:\\A.TXT", 1, 0, true},
        {"MoveFile", "C:\\a.txt", "C:\\b.txt", 0, 183, true},
        {"MoveFileEx", "C:\\a.txt", "C:\\WINDOWS", 1, 183, true},
        {"MoveFileEx", "C:\\tree", "C:\\tree\\sub\\tree", 0, 87, true},
        {"MoveFileEx", "C:\\a.txt", nullptr, 4, 0, true},
        {"MoveFileEx", "C:\\a.txt", nullptr, 0, 161, true},
        {"MoveFileEx", "C:\\missing.txt", "C:\\c.txt", 0, 2, false},
        {"MoveFileWithProgress", "C:\\a.txt", "C:\\c.txt", 4, 0, true},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            std::string api = std::string(c.api) + (wide ? "W" : "A");
            const uint64_t source = Name(c.source, wide);
            const uint64_t target = c.target ? Name(c.target, wide) : 0;
            h.Call("kernel32.dll", "SetLastError", {0});
            if (api == "MoveFileWithProgressA" || api == "MoveFileWithProgressW")
                h.Call("kernel32.dll", api, {source, target, 0, 0, c.flags});
            else if (api.rfind("MoveFileEx", 0) == 0)
                h.Call("kernel32.dll", api, {source, target, c.flags});
            else
                h.Call("kernel32.dll", api, {source, target});
            EXPECT_EQ(h.Rax(), c.error ? 0u : 1u) << api << " " << c.source;
            EXPECT_EQ(h.LastError(), c.error) << api << " " << c.source;
            EXPECT_EQ(Exists(c.source), c.sourceStays) << api << " " << c.source;
        }
    }
    EXPECT_FALSE(Exists("C:\\c.txt"));
    // Replace, a directory with its subtree, and a move to another volume.
    h.Call("kernel32.dll", "MoveFileExA", {h.Text("C:\\a.txt"), h.Text("C:\\b.txt"), 1});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Content("C:\\b.txt"), "a");
    EXPECT_FALSE(Exists("C:\\a.txt"));
    h.Call("kernel32.dll", "MoveFileW", {Name("C:\\tree", true), Name("C:\\moved", true)});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Content("C:\\moved\\sub\\leaf.txt"), "leaf");
    EXPECT_FALSE(Exists("C:\\tree"));
    const uint64_t freeBytes = h.Room(8);
    h.Call("kernel32.dll", "GetDiskFreeSpaceExA", {h.Text("D:\\"), freeBytes, 0, 0});
    ASSERT_EQ(h.Rax(), 1u);
    const uint64_t before = h.Peek64(freeBytes);
    h.Call("kernel32.dll", "MoveFileA", {h.Text("C:\\moved"), h.Text("D:\\moved")});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Content("D:\\moved\\sub\\leaf.txt"), "leaf");
    h.Call("kernel32.dll", "GetDiskFreeSpaceExA", {h.Text("D:\\"), freeBytes, 0, 0});
    EXPECT_LT(h.Peek64(freeBytes), before);
}

TEST_P(FileOperations, DeletesRespectSharingReadOnlyDirectoriesAndImages) {
    Make("C:\\open.txt", "x");
    Make("C:\\shared.txt", "x");
    const uint64_t open = Open("C:\\open.txt", kRead, 3, kOpenExisting);
    h.Call("kernel32.dll", "DeleteFileA", {h.Text("C:\\open.txt")});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 32u);
    Close(open);
    const uint64_t shared = Open("C:\\shared.txt", kRead, 3 | kShareDelete, kOpenExisting);
    h.Call("kernel32.dll", "DeleteFileW", {Name("C:\\shared.txt", true)});
    EXPECT_EQ(h.Rax(), 1u);
    Close(shared);
    EXPECT_FALSE(Exists("C:\\shared.txt"));
    struct Case {
        const char* path;
        uint32_t error;
    };
    const Case cases[] = {
        {"C:\\WINDOWS", 5},     {"C:\\WINDOWS\\system32\\kernel32.dll", 5},
        {"C:\\missing.txt", 2}, {"C:\\missing\\x.txt", 3},
        {nullptr, 3},
    };
    for (const Case& c : cases) {
        h.Call("kernel32.dll", "DeleteFileA", {c.path ? h.Text(c.path) : 0});
        EXPECT_EQ(h.Rax(), 0u) << (c.path ? c.path : "null");
        EXPECT_EQ(h.LastError(), c.error) << (c.path ? c.path : "null");
    }
    EXPECT_TRUE(Exists("C:\\WINDOWS\\system32\\kernel32.dll"));
    h.Call("kernel32.dll", "DeleteFileA", {h.Text("C:\\open.txt")});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_FALSE(Exists("C:\\open.txt"));
}

TEST_P(FileOperations, TraceWordsOnlyUnderRunModeTrace) {
    EXPECT_EQ(kApiTraceKernel32_CopyFileA, 4159);
    EXPECT_EQ(kApiTraceKernel32_MoveFileA, 4702);
    EXPECT_EQ(kApiTraceKernel32_DeleteFileA, 4225);
    Make("C:\\a.txt", "a");
    const uint32_t quiet = h.process->traceCount;
    h.Call("kernel32.dll", "CopyFileA", {h.Text("C:\\a.txt"), h.Text("C:\\b.txt"), 0});
    EXPECT_EQ(h.process->traceCount, quiet);
    h.machine->runMode |= kRunTrace;
    const uint32_t before = h.process->traceCount;
    h.Call("kernel32.dll", "CopyFileExW",
           {Name("C:\\a.txt", true), Name("C:\\c.txt", true), 0, 0, 0, 0});
    h.Call("kernel32.dll", "MoveFileW", {Name("C:\\c.txt", true), Name("C:\\d.txt", true)});
    h.Call("kernel32.dll", "MoveFileExA", {h.Text("C:\\d.txt"), 0, 4});
    h.Call("kernel32.dll", "MoveFileWithProgressA",
           {h.Text("C:\\d.txt"), h.Text("C:\\e.txt"), 0, 0, 0});
    h.Call("kernel32.dll", "DeleteFileW", {Name("C:\\missing.txt", true)});
    const std::vector<uint16_t> expected = {
        4159, Hash("C:\\a.txt"),       Hash("C:\\c.txt"),
        4702, Hash("C:\\c.txt"),       Hash("C:\\d.txt"),
        4702, Hash("C:\\d.txt"),       0,
        4702, Hash("C:\\d.txt"),       Hash("C:\\e.txt"),
        4225, Hash("C:\\missing.txt"),
    };
    EXPECT_EQ(TraceSince(before), expected);
}

// A name that does not fit in a path fails whole: nothing is cut onto
// another file.
TEST_P(FileOperations, NamesPastAPathChangeNothing) {
    const std::string directory = "C:\\" + std::string(100, 'd');
    const std::string name = directory + "\\" + std::string(155, 'f');
    ASSERT_EQ(name.size(), 259u);
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, directory.c_str(), false), STATUS_SUCCESS);
    Make(name, "keep");
    Make("C:\\a.txt", "a");
    for (const uint32_t extra : {1u, 41u}) {
        const std::string longer = name + std::string(extra, 'x');
        for (const bool wide : {false, true}) {
            const std::string suffix = wide ? "W" : "A";
            auto expect = [&](const std::string& api, uint64_t failure) {
                EXPECT_EQ(h.Rax(), failure) << api << extra;
                EXPECT_EQ(h.LastError(), 206u) << api << extra;
            };
            h.Call("kernel32.dll", "GetFileAttributes" + suffix, {Name(longer, wide)});
            expect("GetFileAttributes", kInvalidAttributes);
            h.Call("kernel32.dll", "GetFileAttributesEx" + suffix,
                   {Name(longer, wide), 0, h.Room(40)});
            expect("GetFileAttributesEx", 0);
            h.Call("kernel32.dll", "SetFileAttributes" + suffix, {Name(longer, wide), 1});
            expect("SetFileAttributes", 0);
            h.Call("kernel32.dll", "CopyFile" + suffix,
                   {Name("C:\\a.txt", wide), Name(longer, wide), 0});
            expect("CopyFile", 0);
            h.Call("kernel32.dll", "MoveFile" + suffix,
                   {Name(longer, wide), Name("C:\\b.txt", wide)});
            expect("MoveFile", 0);
            h.Call("kernel32.dll", "DeleteFile" + suffix, {Name(longer, wide)});
            expect("DeleteFile", 0);
        }
    }
    EXPECT_EQ(Content(name), "keep");
    EXPECT_EQ(Node(name).attributes, 0x20u);
    EXPECT_FALSE(Exists("C:\\b.txt"));
}

TEST_P(FileOperations, TemporaryNames) {
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\WINDOWS\\Temp", false), STATUS_SUCCESS);
    h.AddTicks(0x10000 - (h.machine->totalTicks & 0xFFFF) + 0xABC);
    const uint32_t start = h.machine->totalTicks & 0xFFFF;
    // A name the search would make first is taken: the search steps on.
    char taken[64];
    std::snprintf(taken, sizeof taken, "C:\\WINDOWS\\Temp\\abc%X.tmp", start);
    Make(taken, "");
    const uint64_t buffer = h.Room(600);
    h.Call("kernel32.dll", "GetTempFileNameA",
           {h.Text("C:\\WINDOWS\\Temp"), h.Text("abcd"), 0, buffer});
    ASSERT_GE(h.Rax(), start);  // later calls charge no ticks here
    const uint32_t number = static_cast<uint32_t>(h.Rax());
    EXPECT_GT(number, start);
    char made[64];
    std::snprintf(made, sizeof made, "C:\\WINDOWS\\Temp\\abc%X.tmp", number);
    EXPECT_EQ(h.Peek(buffer, std::strlen(made) + 1), Bytes(made, made + std::strlen(made) + 1));
    EXPECT_EQ(Node(made).size, 0u);
    // The W form: UTF-16 text of the same characters, a path without its backslash.
    h.Call("kernel32.dll", "GetTempFileNameW",
           {Name("C:\\WINDOWS\\Temp\\", true), Name("w", true), 0x12345, buffer});
    EXPECT_EQ(h.Rax(), 0x12345u);
    const std::string wideName = "C:\\WINDOWS\\Temp\\w2345.tmp";
    for (size_t i = 0; i <= wideName.size(); ++i)
        EXPECT_EQ(h.Peek(buffer + 2 * i, 2),
                  Bytes({static_cast<uint8_t>(i < wideName.size() ? wideName[i] : 0), 0}));
    EXPECT_FALSE(Exists(wideName));
    h.Call("kernel32.dll", "GetTempFileNameA",
           {h.Text("C:\\WINDOWS\\Temp"), h.Text("x"), 0x12345, buffer});
    EXPECT_EQ(h.Rax(), 0x12345u);
    const std::string xName = "C:\\WINDOWS\\Temp\\x2345.tmp";
    EXPECT_EQ(h.Peek(buffer, xName.size() + 1),
              Bytes(xName.c_str(), xName.c_str() + xName.size() + 1));
    EXPECT_FALSE(Exists("C:\\WINDOWS\\Temp\\x2345.tmp"));
    // An empty path and an unwritable result: 998; the file made stays.
    h.Call("kernel32.dll", "GetTempFileNameA", {h.Text(""), 0, 0, buffer});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 998u);
    h.Call("kernel32.dll", "GetTempFileNameA",
           {h.Text("C:\\WINDOWS\\Temp"), h.Text("ro"), 0, kReadOnly});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 998u);
    char kept[64];
    std::snprintf(kept, sizeof kept, "C:\\WINDOWS\\Temp\\ro%X.tmp", start);
    EXPECT_TRUE(Exists(kept));
}

TEST_P(FileOperations, TemporaryNamesNeverNumberZeroNorPassAPath) {
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\t", false), STATUS_SUCCESS);
    h.AddTicks(0x10000 - (h.machine->totalTicks & 0xFFFF));
    ASSERT_EQ(h.machine->totalTicks & 0xFFFF, 0u);
    const uint64_t buffer = h.Room(600);
    h.Call("kernel32.dll", "GetTempFileNameA", {h.Text("C:\\t"), h.Text("z"), 0, buffer});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_TRUE(Exists("C:\\t\\z1.tmp"));
    EXPECT_FALSE(Exists("C:\\t\\z0.tmp"));
    // A wrap steps from FFFF to 1.
    h.AddTicks(0xFFFF - (h.machine->totalTicks & 0xFFFF));
    Make("C:\\t\\zFFFF.tmp", "");
    h.Call("kernel32.dll", "GetTempFileNameA", {h.Text("C:\\t"), h.Text("z"), 0, buffer});
    EXPECT_EQ(h.Rax(), 2u);
    // Names of 259, 260 and 261 characters with their terminators: only
    // the first fits; the others make nothing and write nothing.
    for (const uint32_t total : {259u, 260u, 261u}) {
        // "\" + "y" + "1234.tmp" follow the path.
        const std::string path = "C:\\" + std::string(total - 3 - 10, 'p');
        ASSERT_EQ(EmuVfsMakeDirectories(h.machine, path.c_str(), false), STATUS_SUCCESS) << total;
        h.Poke(buffer, Bytes(600, 0xCC));
        h.Call("kernel32.dll", "GetTempFileNameA", {h.Text(path), h.Text("y"), 0x1234, buffer});
        EXPECT_EQ(h.Rax(), total <= 259 ? 0x1234u : 0u) << total;
        if (total > 259) {
            EXPECT_EQ(h.LastError(), 206u);
            EXPECT_EQ(h.Peek(buffer, 600), Bytes(600, 0xCC));
        }
    }
    // A path of 506 characters is read whole and refused.
    h.Poke(buffer, Bytes(600, 0xCC));
    h.Call("kernel32.dll", "GetTempFileNameA",
           {h.Text("C:\\" + std::string(503, 'p')), 0, 0, buffer});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 206u);
    EXPECT_EQ(h.Peek(buffer, 600), Bytes(600, 0xCC));
}

}  // namespace

// A 64-bit caller's attributes, BOOLs, flags and uUnique are their low 32 bits.
TEST_P(FileOperations, ThirtyTwoBitArgumentsIgnoreTheUpperHalf) {
    if (!h.Wide())
        GTEST_SKIP() << "only a 64-bit caller passes an upper half";
    constexpr uint64_t kGarbage = 0xABCD000000000000ull;
    Make("C:\\a.txt", "a");
    Make("C:\\b.txt", "b");
    h.Call("kernel32.dll", "CopyFileA", {h.Text("C:\\a.txt"), h.Text("C:\\b.txt"), kGarbage});
    EXPECT_EQ(h.Rax(), 1u);  // bFailIfExists is FALSE
    h.Call("kernel32.dll", "SetFileAttributesA", {h.Text("C:\\b.txt"), kGarbage | 0x2});
    EXPECT_EQ(Attributes("C:\\b.txt"), 0x2u);
    h.Call("kernel32.dll", "MoveFileExA", {h.Text("C:\\a.txt"), 0, kGarbage | 0x4});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_TRUE(Exists("C:\\a.txt"));
    const uint64_t buffer = h.Room(300);
    h.Call("kernel32.dll", "GetTempFileNameA", {h.Text("C:\\"), h.Text("g"), kGarbage, buffer});
    EXPECT_NE(h.Rax(), 0u);
    EXPECT_LT(h.Rax(), 0x10000u);  // a number found by the search, the file made
    char made[32];
    std::snprintf(made, sizeof made, "C:\\g%X.tmp", static_cast<uint32_t>(h.Rax()));
    EXPECT_TRUE(Exists(made));
    const uint64_t path = h.Room(300);
    h.Call("shell32.dll", "SHGetFolderPathA", {0, kGarbage | 0x1A, 0, 0, path});
    EXPECT_EQ(h.Rax(), 0u);
}
