// The folder, directory, path and search handlers in the three forms: each
// size answer at its edge, A and W; directories made and removed; the
// search's order, snapshot and find data against mingw-w64's layout; the
// current directory, full path names and the path search; names too long
// for a path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/objects.h"
#include "machine/sync.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"
#include "tests/machine/support/cross_compile.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr uint64_t kFailed = ~0ull;
constexpr uint64_t kWrite = 0x40000000;
constexpr uint64_t kCreateAlways = 2;

// WIN32_FIND_DATAA/W as the handlers write them, checked against the cross
// compilers' headers below.
constexpr uint32_t kFindAttributes = 0;
constexpr uint32_t kFindCreation = 4;
constexpr uint32_t kFindLastWrite = 20;
constexpr uint32_t kFindSizeHigh = 28;
constexpr uint32_t kFindSizeLow = 32;
constexpr uint32_t kFindName = 44;
constexpr uint32_t kFindShortNameA = 304;
constexpr uint32_t kFindShortNameW = 564;
constexpr uint32_t kFindWrittenA = 318;
constexpr uint32_t kFindWrittenW = 592;

struct Directories : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;  // grown files are temporary files in it
    Harness h{GetParam()};

    // What lies at `address`: the text and its terminator, then the
    // untouched fill, as bytes or UTF-16 units.
    Bytes Expected(const std::string& text, bool wide, size_t room) {
        Bytes out(room, 0xCC);
        const size_t unit = wide ? 2 : 1;
        for (size_t i = 0; i <= text.size(); ++i) {
            out[unit * i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
            if (wide)
                out[unit * i + 1] = 0;
        }
        return out;
    }
    uint64_t Filled(size_t room) {
        const uint64_t buffer = h.Room(static_cast<uint32_t>(room));
        h.Poke(buffer, Bytes(room, 0xCC));
        return buffer;
    }
    void Make(const std::string& name, const std::string& content = "") {
        h.Call("kernel32.dll", "CreateFileA", {h.Text(name), kWrite, 0, 0, kCreateAlways, 0, 0});
        const uint64_t file = h.Rax();
        ASSERT_NE(file, kFailed) << name;
        if (!content.empty())
            h.Call("kernel32.dll", "WriteFile", {file, h.Text(content), content.size(), 0, 0});
        h.Call("kernel32.dll", "CloseHandle", {file});
    }
    bool Exists(const std::string& path) {
        VfsNodeInfo info{};
        return EmuVfsQueryNode(h.process, path.c_str(), &info) == STATUS_SUCCESS;
    }
    uint64_t Text(const std::string& text, bool wide) {
        return wide ? h.WideText(std::u16string(text.begin(), text.end())) : h.Text(text);
    }
    // The name in a find record of either form.
    std::string FoundName(uint64_t record, bool wide) {
        const Bytes bytes = h.Peek(record + kFindName, wide ? 520 : 260);
        std::string name;
        for (size_t i = 0; i < bytes.size(); i += wide ? 2 : 1) {
            if (!bytes[i])
                break;
            name += static_cast<char>(bytes[i]);
        }
        return name;
    }
    // Every name a search of `pattern` lists, or the first call's last error.
    std::vector<std::string> List(const std::string& pattern, bool wide) {
        const uint64_t record = h.Room(kFindWrittenW);
        h.Call("kernel32.dll", wide ? "FindFirstFileW" : "FindFirstFileA",
               {Text(pattern, wide), record});
        const uint64_t search = h.Rax();
        if (search == kFailed)
            return {"error " + std::to_string(h.LastError())};
        std::vector<std::string> names{FoundName(record, wide)};
        while (h.Call("kernel32.dll", wide ? "FindNextFileW" : "FindNextFileA", {search, record}),
               h.Rax() == 1)
            names.push_back(FoundName(record, wide));
        EXPECT_EQ(h.LastError(), 18u);
        h.Call("kernel32.dll", "FindClose", {search});
        EXPECT_EQ(h.Rax(), 1u);
        return names;
    }
};

// Too small by one: the size needed, nothing written; then the text.
TEST_P(Directories, TempPathAtItsSize) {
    const std::string temp = "C:\\WINDOWS\\Temp\\";
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetTempPathW" : "GetTempPathA";
        const size_t room = 2 * (temp.size() + 4);
        const uint64_t buffer = Filled(room);
        h.Call("kernel32.dll", api, {temp.size() | 0xABCD00000000ull, buffer});
        EXPECT_EQ(h.Rax(), temp.size() + 1) << api;
        EXPECT_EQ(h.Peek(buffer, room), Bytes(room, 0xCC)) << api;
        h.Call("kernel32.dll", api, {temp.size() + 1, buffer});
        EXPECT_EQ(h.Rax(), temp.size()) << api;
        EXPECT_EQ(h.Peek(buffer, room), Expected(temp, wide, room)) << api;
        // A buffer of 260 characters, the usual ask.
        const uint64_t path = Filled(2 * 260);
        h.Call("kernel32.dll", api, {260, path});
        EXPECT_EQ(h.Rax(), temp.size()) << api;
        EXPECT_EQ(h.Peek(path, 2 * 260), Expected(temp, wide, 2 * 260)) << api;
    }
}

// An unwritable buffer is the call's failure, not the guest's fault.
TEST_P(Directories, TempPathIntoUnwritableMemoryFails) {
    for (const char* api : {"GetTempPathA", "GetTempPathW"}) {
        for (const uint64_t buffer : {kReadOnly, kUnmapped, uint64_t{0}}) {
            EXPECT_EQ(h.Call("kernel32.dll", api, {260, buffer}), 0u) << api;
            EXPECT_EQ(h.Rax(), 0u) << api;
            EXPECT_EQ(h.LastError(), 998u) << api;
        }
    }
    EXPECT_EQ(h.Peek(kReadOnly, 32), Bytes(32, 0));
}

// The fixed folders and the current directory: one character short gives the
// size needed and writes nothing, then the text and its length.
TEST_P(Directories, FoldersAtTheirSizes) {
    struct Case {
        const char* api;
        std::string text;
        bool sizeFirst;  // nBufferLength before lpBuffer
    };
    // The current directory is answered without its trailing backslash.
    std::string current = h.process->currentDirectory;
    ASSERT_GT(current.size(), 3u);
    current.pop_back();
    const Case cases[] = {
        {"GetSystemDirectory", "C:\\WINDOWS\\system32", false},
        {"GetWindowsDirectory", "C:\\WINDOWS", false},
        {"GetCurrentDirectory", current, true},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            const std::string api = std::string(c.api) + (wide ? "W" : "A");
            const size_t room = 2 * (c.text.size() + 4);
            const uint64_t buffer = Filled(room);
            for (const uint64_t size : {c.text.size(), c.text.size() + 1}) {
                // Garbage above a DWORD size in x64 is not part of it.
                const uint64_t given = size | 0x500000000ull;
                h.Call("kernel32.dll", api,
                       c.sizeFirst ? Args{given, buffer} : Args{buffer, given});
                const bool fits = size > c.text.size();
                EXPECT_EQ(h.Rax(), fits ? c.text.size() : c.text.size() + 1) << api;
                EXPECT_EQ(h.Peek(buffer, room),
                          fits ? Expected(c.text, wide, room) : Bytes(room, 0xCC))
                    << api;
            }
            // A buffer that cannot be written is the guest's fault.
            EXPECT_EQ(h.Call("kernel32.dll", api,
                             c.sizeFirst ? Args{260, kReadOnly} : Args{kReadOnly, 260}),
                      30u)
                << api;
        }
    }
}

TEST_P(Directories, CurrentDirectoryIsSetWithItsBackslash) {
    struct Case {
        std::string path;
        uint64_t result;
        uint32_t error;
    };
    const Case cases[] = {
        {"C:\\WINDOWS", 1, 0},           {"", 0, 123},
        {"C:\\missing", 0, 3},           {"C:\\WINDOWS\\notepad.exe", 0, 3},
        {std::string(300, 'a'), 0, 206},
    };
    for (const bool wide : {false, true}) {
        for (const Case& c : cases) {
            h.Call("kernel32.dll", "SetLastError", {0});
            h.Call("kernel32.dll", wide ? "SetCurrentDirectoryW" : "SetCurrentDirectoryA",
                   {Text(c.path, wide)});
            EXPECT_EQ(h.Rax(), c.result) << c.path;
            EXPECT_EQ(h.LastError(), c.error) << c.path;
        }
        h.Call("kernel32.dll", "SetCurrentDirectoryA", {0});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 87u);
        const uint64_t buffer = Filled(64);
        h.Call("kernel32.dll", wide ? "GetCurrentDirectoryW" : "GetCurrentDirectoryA",
               {32, buffer});
        EXPECT_EQ(h.Rax(), 10u);
        EXPECT_EQ(h.Peek(buffer, 64), Expected("C:\\WINDOWS", wide, 64));
        // A relative name now lands in the folder.
        Make(wide ? "wide.txt" : "narrow.txt");
        EXPECT_TRUE(Exists(wide ? "C:\\WINDOWS\\wide.txt" : "C:\\WINDOWS\\narrow.txt"));
        h.Call("kernel32.dll", "SetCurrentDirectoryA", {h.Text("C:\\")});
        // A root keeps its backslash.
        h.Call("kernel32.dll", wide ? "GetCurrentDirectoryW" : "GetCurrentDirectoryA",
               {32, buffer});
        EXPECT_EQ(h.Rax(), 3u);
        const size_t root = wide ? 8 : 4;
        EXPECT_EQ(h.Peek(buffer, root), Expected("C:\\", wide, root));
    }
}

TEST_P(Directories, DirectoriesAreMadeAndRemoved) {
    for (const bool wide : {false, true}) {
        const std::string top = wide ? "C:\\wide" : "C:\\narrow";
        const char* create = wide ? "CreateDirectoryW" : "CreateDirectoryA";
        const char* remove = wide ? "RemoveDirectoryW" : "RemoveDirectoryA";
        h.Call("kernel32.dll", create, {Text(top, wide), 0});
        EXPECT_EQ(h.Rax(), 1u);
        h.Call("kernel32.dll", create, {Text(top, wide), 0});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 183u);
        h.Call("kernel32.dll", create, {Text(top + "\\no\\deeper", wide), 0});
        EXPECT_EQ(h.LastError(), 3u);
        // The Ex form takes the new directory second.
        h.Call("kernel32.dll", wide ? "CreateDirectoryExW" : "CreateDirectoryExA",
               {Text("C:\\WINDOWS", wide), Text(top + "\\sub", wide), 0});
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_TRUE(Exists(top + "\\sub"));
        Make(top + "\\sub\\f.txt");
        h.Call("kernel32.dll", remove, {Text(top, wide)});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 145u);
        h.Call("kernel32.dll", remove, {Text(top + "\\sub\\f.txt", wide)});
        EXPECT_EQ(h.LastError(), 31u);
        h.Call("kernel32.dll", remove, {Text(top + "\\gone", wide)});
        EXPECT_EQ(h.LastError(), 2u);
        ASSERT_EQ(EmuVfsDeleteFile(h.machine, (top + "\\sub\\f.txt").c_str()), STATUS_SUCCESS);
        h.Call("kernel32.dll", remove, {Text(top + "\\sub", wide)});
        EXPECT_EQ(h.Rax(), 1u);
        EXPECT_FALSE(Exists(top + "\\sub"));
        for (const char* api : {create, remove}) {
            h.Call("kernel32.dll", api, {0, 0});
            EXPECT_EQ(h.Rax(), 0u);
            EXPECT_EQ(h.LastError(), 3u);
        }
    }
}

// A name longer than a path fails whole: no shorter name is made, removed,
// searched or entered.
TEST_P(Directories, NamesTooLongForAPathFailWhole) {
    const std::string shorter = "C:\\" + std::string(250, 'd');
    const std::string longer = shorter + std::string(50, 'e');
    ASSERT_EQ(EmuVfsCreateDirectory(h.process, shorter.c_str()), STATUS_SUCCESS);
    const std::string current = h.process->currentDirectory;
    for (const bool wide : {false, true}) {
        const auto Fails = [&](const char* api, const Args& args, uint64_t failure) {
            h.Call("kernel32.dll", "SetLastError", {0});
            h.Call("kernel32.dll", std::string(api) + (wide ? "W" : "A"), args);
            EXPECT_EQ(h.Rax(), failure) << api;
            EXPECT_EQ(h.LastError(), 206u) << api;
        };
        const uint64_t name = Text(longer, wide);
        Fails("CreateDirectory", {name, 0}, 0);
        Fails("RemoveDirectory", {name}, 0);
        Fails("SetCurrentDirectory", {name}, 0);
        Fails("FindFirstFile", {name, h.Room(kFindWrittenW)}, kFailed);
        Fails("GetFullPathName", {name, 300, h.Room(600), 0}, 0);
        Fails("SearchPath", {0, name, 0, 300, h.Room(600), 0}, 0);
        EXPECT_TRUE(Exists(shorter));
        EXPECT_EQ(std::string(h.process->currentDirectory), current);
    }
}

// ".", ".." and the children in the order they were made; a file made
// during the walk is not seen; both forms list the same.
TEST_P(Directories, SearchListsASnapshotInOrder) {
    ASSERT_EQ(EmuVfsCreateDirectory(h.process, "C:\\walk"), STATUS_SUCCESS);
    for (const char* name : {"b.exe", "a.txt", "c.EXE"})
        Make(std::string("C:\\walk\\") + name);
    for (const bool wide : {false, true}) {
        EXPECT_EQ(List("C:\\walk\\*", wide),
                  (std::vector<std::string>{".", "..", "b.exe", "a.txt", "c.EXE"}));
        EXPECT_EQ(List("C:\\walk\\*.exe", wide), (std::vector<std::string>{"b.exe", "c.EXE"}));
        EXPECT_EQ(List("C:\\walk\\*.xyz", wide), (std::vector<std::string>{"error 2"}));
        EXPECT_EQ(List("C:\\missing\\*.*", wide), (std::vector<std::string>{"error 3"}));
        EXPECT_EQ(List("C:\\walk\\.", wide), (std::vector<std::string>{"walk"}));
        const std::vector<std::string> root = List("C:\\*", wide);
        ASSERT_FALSE(root.empty());
        EXPECT_NE(root.front(), ".");
    }
    const uint64_t record = h.Room(kFindWrittenW);
    h.Call("kernel32.dll", "FindFirstFileA", {h.Text("C:\\walk\\*"), record});
    const uint64_t search = h.Rax();
    Make("C:\\walk\\late.exe");
    std::vector<std::string> names{FoundName(record, false)};
    while (h.Call("kernel32.dll", "FindNextFileA", {search, record}), h.Rax() == 1)
        names.push_back(FoundName(record, false));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.exe", "a.txt", "c.EXE"}));
    h.Call("kernel32.dll", "FindClose", {search});
}

// The record in one write, at mingw-w64's offsets, nothing past 318 or 592.
TEST_P(Directories, FindDataIsWrittenWhole) {
    ASSERT_EQ(EmuVfsCreateDirectory(h.process, "C:\\data"), STATUS_SUCCESS);
    Make("C:\\data\\file.bin", std::string(0x1234, 'x'));
    VfsNodeInfo info{};
    ASSERT_EQ(EmuVfsQueryNode(h.process, "C:\\data\\file.bin", &info), STATUS_SUCCESS);
    for (const bool wide : {false, true}) {
        const uint32_t written = wide ? kFindWrittenW : kFindWrittenA;
        const uint64_t record = Filled(written + 16);
        h.Call("kernel32.dll", wide ? "FindFirstFileW" : "FindFirstFileA",
               {Text("C:\\data\\*.bin", wide), record});
        ASSERT_NE(h.Rax(), kFailed);
        const Bytes bytes = h.Peek(record, written + 16);
        EXPECT_EQ(h.Peek32(record + kFindAttributes), info.attributes);
        EXPECT_EQ(h.Peek64(record + kFindCreation), info.creationTime);
        EXPECT_EQ(h.Peek64(record + kFindLastWrite), info.lastWriteTime);
        EXPECT_EQ(h.Peek32(record + kFindSizeHigh), 0u);
        EXPECT_EQ(h.Peek32(record + kFindSizeLow), 0x1234u);
        EXPECT_EQ(FoundName(record, wide), "file.bin");
        const uint32_t shortName = wide ? kFindShortNameW : kFindShortNameA;
        EXPECT_EQ(Bytes(bytes.begin() + kFindName + (wide ? 18 : 9), bytes.begin() + written),
                  Bytes(written - kFindName - (wide ? 18 : 9), 0));
        EXPECT_EQ(h.Peek(record + shortName, written - shortName), Bytes(written - shortName, 0));
        EXPECT_EQ(Bytes(bytes.begin() + written, bytes.end()), Bytes(16, 0xCC));
        h.Call("kernel32.dll", "FindClose", {h.Rax()});
    }
}

TEST_P(Directories, SearchEdges) {
    // A null record faults at 0 as the guest's own write would.
    EXPECT_EQ(h.Call("kernel32.dll", "FindFirstFileA", {h.Text("C:\\*"), 0}), 30u);
    EXPECT_EQ(h.Cpu()->cr[2], 0u);
    h.Call("kernel32.dll", "FindFirstFileA", {0, h.Room(kFindWrittenW)});
    EXPECT_EQ(h.Rax(), kFailed);
    EXPECT_EQ(h.LastError(), 3u);
    // The Ex forms take only the standard level and a plain name match.
    const uint64_t record = h.Room(kFindWrittenW);
    const uint64_t pattern = h.Text("C:\\WINDOWS\\*");
    const Args refused[] = {
        {pattern, 1, record, 0, 0, 0},
        {pattern, 0, record, 1, 0, 0},
        {pattern, 0, record, 0, h.Room(8), 0},
        {pattern, 0, record, 0, 0, 1},
    };
    for (const char* api : {"FindFirstFileExA", "FindFirstFileExW"})
        for (const Args& args : refused) {
            h.Call("kernel32.dll", api, args);
            EXPECT_EQ(h.Rax(), kFailed);
            EXPECT_EQ(h.LastError(), 87u);
        }
    h.Call("kernel32.dll", "FindFirstFileExA", {pattern, 0, record, 0, 0, 0});
    ASSERT_NE(h.Rax(), kFailed);
    EXPECT_EQ(FoundName(record, false), ".");
    const uint64_t search = h.Rax();
    // Another object's handle is not a search; FindClose closes any handle.
    EmuEventObject* event = nullptr;
    uint64_t other = 0;
    ASSERT_EQ(EmuCreateEvent(h.process, 1, 1, nullptr, &event, &other), STATUS_SUCCESS);
    h.Call("kernel32.dll", "FindNextFileA", {other, record});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
    h.Call("kernel32.dll", "FindClose", {other});
    EXPECT_EQ(h.Rax(), 1u);
    h.Call("kernel32.dll", "FindClose", {search});
    EXPECT_EQ(h.Rax(), 1u);
    h.Call("kernel32.dll", "FindNextFileA", {search, record});
    EXPECT_EQ(h.LastError(), 6u);
    h.Call("kernel32.dll", "FindClose", {search});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
}

// The 32-bit program on the 64-bit machine is told system32 and sees
// SysWOW64 there; the 64-bit program's system32 has no 32-bit runtime.
TEST_P(Directories, SystemLibrariesListedAsTheProcessSeesThem) {
    const std::vector<std::string> names = List("C:\\WINDOWS\\system32\\*.dll", false);
    bool basic = false;
    for (const std::string& name : names)
        basic |= SameAsciiText(name, "msvbvm60.dll");
    EXPECT_EQ(basic, GetParam() != Form::X64);
}

TEST_P(Directories, FullPathNames) {
    h.Call("kernel32.dll", "SetCurrentDirectoryA", {h.Text("C:\\WINDOWS")});
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetFullPathNameW" : "GetFullPathNameA";
        const uint64_t unit = wide ? 2 : 1;
        const uint64_t buffer = Filled(64);
        const uint64_t part = h.Room(8);
        h.Call("kernel32.dll", api, {Text("..\\a.txt", wide), 8, buffer, part});
        EXPECT_EQ(h.Rax(), 9u);
        EXPECT_EQ(h.Peek(buffer, 64), Bytes(64, 0xCC));
        h.Call("kernel32.dll", api, {Text("..\\a.txt", wide), 9 | 0x700000000ull, buffer, part});
        EXPECT_EQ(h.Rax(), 8u);
        EXPECT_EQ(h.Peek(buffer, 64), Expected("C:\\a.txt", wide, 64));
        const uint64_t pointer = h.Wide() ? h.Peek64(part) : h.Peek32(part);
        EXPECT_EQ(pointer, buffer + 3 * unit);
        h.Call("kernel32.dll", api, {Text("sub/x.txt\\", wide), 64, buffer, 0});
        EXPECT_EQ(h.Rax(), 21u);
        EXPECT_EQ(h.Peek(buffer, 64), Expected("C:\\WINDOWS\\sub\\x.txt\\", wide, 64));
        h.Call("kernel32.dll", "SetLastError", {0});
        h.Call("kernel32.dll", api, {Text("a*.txt", wide), 64, buffer, 0});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 123u);
        h.Call("kernel32.dll", api, {0, 64, buffer, 0});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 123u);  // untouched
    }
}

// The image's directory, the current directory, then the system folders; the
// extension only when the name has none.
TEST_P(Directories, SearchPathOrder) {
    ASSERT_EQ(EmuVfsCreateDirectory(h.process, "C:\\here"), STATUS_SUCCESS);
    h.Call("kernel32.dll", "SetCurrentDirectoryA", {h.Text("C:\\here")});
    Make("C:\\here\\kernel32.dll");
    Make("C:\\here\\tool.exe");
    Make("C:\\WINDOWS\\tool.exe");
    std::strcpy(h.process->imageDirectory, "C:\\WINDOWS\\");
    for (const bool wide : {false, true}) {
        const char* api = wide ? "SearchPathW" : "SearchPathA";
        const uint64_t unit = wide ? 2 : 1;
        struct Case {
            const char* path;
            const char* name;
            const char* extension;
            std::string found;
        };
        const Case cases[] = {
            {nullptr, "kernel32", ".dll", "C:\\here\\kernel32.dll"},
            {nullptr, "kernel32.dll", ".dll", "C:\\here\\kernel32.dll"},
            {nullptr, "tool", ".exe", "C:\\WINDOWS\\tool.exe"},
            {nullptr, "user32", ".dll", "C:\\WINDOWS\\system32\\user32.dll"},
            {"C:\\nowhere;;C:\\WINDOWS\\system32", "kernel32", ".dll",
             "C:\\WINDOWS\\system32\\kernel32.dll"},
            {nullptr, "C:\\here\\tool", ".exe", "C:\\here\\tool.exe"},
            {nullptr, "nothing", ".dll", ""},
        };
        for (Case c : cases) {
            // The redirected process finds the system libraries where they are.
            if (const size_t at = c.found.find("system32");
                at != std::string::npos && GetParam() == Form::X86OnX64)
                c.found.replace(at, 8, "SysWOW64");
            const uint64_t buffer = Filled(128);
            const uint64_t part = h.Room(8);
            h.Call("kernel32.dll", "SetLastError", {0});
            h.Call("kernel32.dll", api,
                   {c.path ? Text(c.path, wide) : 0, Text(c.name, wide),
                    c.extension ? Text(c.extension, wide) : 0, 64, buffer, part});
            EXPECT_EQ(h.Rax(), c.found.size()) << c.name;
            if (c.found.empty()) {
                EXPECT_EQ(h.LastError(), 2u);
                continue;
            }
            EXPECT_EQ(h.Peek(buffer, 128), Expected(c.found, wide, 128)) << c.name;
            const uint64_t pointer = h.Wide() ? h.Peek64(part) : h.Peek32(part);
            EXPECT_EQ(pointer, buffer + unit * (c.found.rfind('\\') + 1)) << c.name;
            // At the length itself: the size needed.
            h.Call("kernel32.dll", api,
                   {c.path ? Text(c.path, wide) : 0, Text(c.name, wide),
                    c.extension ? Text(c.extension, wide) : 0, c.found.size(), Filled(128), 0});
            EXPECT_EQ(h.Rax(), c.found.size() + 1) << c.name;
        }
        h.Call("kernel32.dll", api, {0, 0, 0, 64, h.Room(64), 0});
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 87u);
    }
}

// The text comes back as given, whether or not it exists.
TEST_P(Directories, LongAndShortPathNamesEchoTheText) {
    const std::string path = "C:\\a\\b.txt";  // 10 characters
    for (const char* api :
         {"GetLongPathNameA", "GetShortPathNameA", "GetLongPathNameW", "GetShortPathNameW"}) {
        const bool wide = api[std::strlen(api) - 1] == 'W';
        const uint64_t buffer = Filled(64);
        h.Call("kernel32.dll", api, {Text(path, wide), buffer, 10});
        EXPECT_EQ(h.Rax(), 11u) << api;
        EXPECT_EQ(h.Peek(buffer, 64), Bytes(64, 0xCC)) << api;
        h.Call("kernel32.dll", api, {Text(path, wide), buffer, 11});
        EXPECT_EQ(h.Rax(), 10u) << api;
        EXPECT_EQ(h.Peek(buffer, 64), Expected(path, wide, 64)) << api;
    }
    // The wide form keeps units above 0xFF.
    const uint64_t buffer = Filled(16);
    h.Call("kernel32.dll", "GetLongPathNameW", {h.WideText(u"\u0416x"), buffer, 3});
    EXPECT_EQ(h.Rax(), 2u);
    EXPECT_EQ(h.Peek(buffer, 6), (Bytes{0x16, 0x04, 'x', 0, 0, 0}));
}

// A walker built by a real toolchain: the tree it makes, walks and removes,
// and the drives it finds.
TEST_P(Directories, WalkerProgram) {
    const ScenarioRun run = RunScenario("dir_walker", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Forms, Directories, ::testing::ValuesIn(kForms), FormNamer());

bool FindDataCompiles(const char* compiler, bool wide) {
    const std::string a = wide ? "WIN32_FIND_DATAW" : "WIN32_FIND_DATAA";
    const std::vector<std::pair<std::string, uint32_t>> checks = {
        {"offsetof(" + a + ", dwFileAttributes)", kFindAttributes},
        {"offsetof(" + a + ", ftCreationTime)", kFindCreation},
        {"offsetof(" + a + ", ftLastWriteTime)", kFindLastWrite},
        {"offsetof(" + a + ", nFileSizeHigh)", kFindSizeHigh},
        {"offsetof(" + a + ", nFileSizeLow)", kFindSizeLow},
        {"offsetof(" + a + ", cFileName)", kFindName},
        {"offsetof(" + a + ", cAlternateFileName)", wide ? kFindShortNameW : kFindShortNameA},
        {"offsetof(" + a + ", cAlternateFileName) + sizeof(((" + a + "*)0)->cAlternateFileName)",
         wide ? kFindWrittenW : kFindWrittenA},
    };
    std::string source = "#include <windows.h>\n#include <stddef.h>\n";
    for (const auto& [expression, value] : checks)
        source += "_Static_assert(" + expression + " == " + std::to_string(value) + "u, \"" +
                  expression + "\");\n";
    std::string messages;
    const bool compiles = machinetest::CrossCompiles(compiler, "", source, "find_data", &messages);
    EXPECT_TRUE(compiles) << messages;
    return compiles;
}

TEST(FindDataLayout, MatchesTheCrossCompilersHeaders) {
    for (const char* compiler : {"i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc"})
        for (const bool wide : {false, true})
            EXPECT_TRUE(FindDataCompiles(compiler, wide)) << compiler << wide;
}

}  // namespace
