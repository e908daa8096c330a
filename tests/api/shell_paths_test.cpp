// The shell's special folders and the shlwapi path helpers in the three
// forms: every CSIDL with and without flag bits, the item list, the path
// helpers' edge cases in A and W, PathFileExists beyond drive paths, and
// results refused rather than written past a MAX_PATH buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "machine/heap.h"
#include "machine/vfs.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kEFail = 0x80004005;
constexpr uint8_t kFill = 0xCC;
constexpr uint32_t kBufferSize = 1200;

// The folders the machine has; every other CSIDL below 60 has none.
const std::map<uint32_t, std::string> kFolders = {
    {0x00, "C:\\Documents and Settings\\Administrator\\Desktop"},
    {0x02, "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs"},
    {0x05, "C:\\Documents and Settings\\Administrator\\My Documents"},
    {0x06, "C:\\Documents and Settings\\Administrator\\Favorites"},
    {0x07, "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs\\Startup"},
    {0x08, "C:\\Documents and Settings\\Administrator\\Recent"},
    {0x09, "C:\\Documents and Settings\\Administrator\\SendTo"},
    {0x0B, "C:\\Documents and Settings\\Administrator\\Start Menu"},
    {0x0C, "C:\\Documents and Settings\\Administrator\\My Documents"},
    {0x0D, "C:\\Documents and Settings\\Administrator\\My Documents\\My Music"},
    {0x0E, "C:\\Documents and Settings\\Administrator\\My Documents\\My Videos"},
    {0x10, "C:\\Documents and Settings\\Administrator\\Desktop"},
    {0x13, "C:\\Documents and Settings\\Administrator\\NetHood"},
    {0x14, "C:\\WINDOWS\\Fonts"},
    {0x15, "C:\\Documents and Settings\\Administrator\\Templates"},
    {0x16, "C:\\Documents and Settings\\All Users\\Start Menu"},
    {0x17, "C:\\Documents and Settings\\All Users\\Start Menu\\Programs"},
    {0x18, "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Startup"},
    {0x19, "C:\\Documents and Settings\\All Users\\Desktop"},
    {0x1A, "C:\\Documents and Settings\\Administrator\\Application Data"},
    {0x1B, "C:\\Documents and Settings\\Administrator\\PrintHood"},
    {0x1C, "C:\\Documents and Settings\\Administrator\\Local Settings\\Application Data"},
    {0x1F, "C:\\Documents and Settings\\All Users\\Favorites"},
    {0x20, "C:\\Documents and Settings\\Administrator\\Local Settings\\Temporary Internet Files"},
    {0x21, "C:\\Documents and Settings\\Administrator\\Cookies"},
    {0x22, "C:\\Documents and Settings\\Administrator\\Local Settings\\History"},
    {0x23, "C:\\Documents and Settings\\All Users\\Application Data"},
    {0x24, "C:\\WINDOWS"},
    {0x25, "C:\\WINDOWS\\system32"},
    {0x26, "C:\\Program Files"},
    {0x27, "C:\\Documents and Settings\\Administrator\\My Documents\\My Pictures"},
    {0x28, "C:\\Documents and Settings\\Administrator"},
    {0x29, "C:\\WINDOWS\\system32"},
    {0x2B, "C:\\Program Files\\Common Files"},
    {0x2D, "C:\\Documents and Settings\\All Users\\Templates"},
    {0x2E, "C:\\Documents and Settings\\All Users\\Documents"},
    {0x2F, "C:\\Documents and Settings\\All Users\\Start Menu\\Programs\\Administrative Tools"},
    {0x30, "C:\\Documents and Settings\\Administrator\\Start Menu\\Programs\\Administrative Tools"},
    {0x35, "C:\\Documents and Settings\\All Users\\Documents\\My Music"},
    {0x36, "C:\\Documents and Settings\\All Users\\My Pictures"},
    {0x37, "C:\\Documents and Settings\\All Users\\Documents\\My Videos"},
    {0x38, "C:\\WINDOWS\\resources"},
    {0x3B,
     "C:\\Documents and Settings\\Administrator\\Local Settings\\Application Data\\Microsoft\\CD "
     "Burning"},
};

struct ShellPaths : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    // One buffer, filled again for every call.
    uint64_t scratch = 0;
    uint64_t Filled(uint32_t size) {
        if (!scratch)
            scratch = h.Room(kBufferSize);
        h.Poke(scratch, Bytes(size, kFill));
        return scratch;
    }
    // The guest's text at an address: 8-bit, or UTF-16 narrowed.
    std::string Read(uint64_t address, bool wide) {
        std::string text;
        for (uint64_t at = address;; at += wide ? 2 : 1) {
            const Bytes unit = h.Peek(at, wide ? 2 : 1);
            if (unit[0] == 0 && (!wide || unit[1] == 0))
                return text;
            text += static_cast<char>(unit[0]);
        }
    }
    uint64_t Text(const std::string& text, bool wide) {
        return wide ? h.WideText(std::u16string(text.begin(), text.end())) : h.Text(text);
    }
    bool IsDirectory(const std::string& path) {
        return EmuVfsCheckPath(h.process, path.c_str()) == STATUS_SUCCESS;
    }
    bool Untouched(uint64_t address, uint32_t size) {
        return h.Peek(address, size) == Bytes(size, kFill);
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ShellPaths, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(ShellPaths, EveryFolderWithAndWithoutFlagBits) {
    std::vector<uint32_t> csidls;
    for (uint32_t csidl = 0; csidl <= 0xFF; ++csidl)
        csidls.push_back(csidl);
    for (uint32_t csidl = 0; csidl <= 0x3B; ++csidl) {
        csidls.push_back(csidl | 0x8000);
        csidls.push_back(csidl | 0x10000);
    }
    EXPECT_FALSE(IsDirectory(kFolders.at(0x3B)));
    for (const uint32_t csidl : csidls) {
        const auto found = csidl < 0x10000 ? kFolders.find(csidl & 0xFF) : kFolders.end();
        const bool filled = found != kFolders.end();
        for (const bool wide : {false, true}) {
            const std::string form = wide ? "W" : "A";
            const uint32_t size = 2 * 260 + 8;
            uint64_t buffer = Filled(size);
            // hwnd, pszPath, csidl, fCreate (FALSE: the folder is made anyway).
            h.Call("shell32.dll", "SHGetSpecialFolderPath" + form, {0, buffer, csidl, 0});
            EXPECT_EQ(h.Rax(), filled ? 1u : 0u) << std::hex << csidl;
            for (int api = 0; api < 2; ++api) {
                if (!filled) {
                    EXPECT_TRUE(Untouched(buffer, size)) << std::hex << csidl;
                } else {
                    EXPECT_EQ(Read(buffer, wide), found->second) << std::hex << csidl;
                    const uint32_t used = (found->second.size() + 1) * (wide ? 2 : 1);
                    EXPECT_TRUE(Untouched(buffer + used, size - used)) << std::hex << csidl;
                    EXPECT_TRUE(IsDirectory(found->second)) << found->second;
                }
                if (api == 0) {
                    buffer = Filled(size);
                    // hwnd, csidl, hToken, dwFlags, pszPath.
                    h.Call("shell32.dll", "SHGetFolderPath" + form, {0, csidl, 0, 0, buffer});
                    EXPECT_EQ(h.Rax(), filled ? 0u : kEFail) << std::hex << csidl;
                }
            }
        }
    }
}

TEST_P(ShellPaths, ItemListRoundTrip) {
    const uint64_t out = h.Room(8);
    h.Call("shell32.dll", "SHGetSpecialFolderLocation", {0, 0x8025, out});
    ASSERT_EQ(h.Rax(), 0u);
    const uint64_t pidl = h.Wide() ? h.Peek64(out) : h.Peek32(out);
    // A 24-byte block of the default heap holding 20 and the CSIDL, zeros after.
    Bytes expected(24, 0);
    expected[0] = 20;
    expected[2] = 0x25;
    expected[3] = 0x80;
    EXPECT_EQ(h.Peek(pidl, 24), expected);
    h.Call("kernel32.dll", "HeapSize", {h.process->defaultHeap->address, 0, pidl});
    EXPECT_EQ(h.Rax(), 24u);
    uint64_t buffer = Filled(64);
    h.Call("shell32.dll", "SHGetPathFromIDListW", {pidl, buffer});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Read(buffer, true), "C:\\WINDOWS\\system32");
    buffer = Filled(64);
    h.Call("shell32.dll", "SHGetPathFromIDListA", {pidl, buffer});
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Read(buffer, false), "C:\\WINDOWS\\system32");
    // The export SHGetPathFromIDListA carries the stub of a row that answers 0.
    buffer = Filled(64);
    EXPECT_LT(h.Invoke("shell32.dll", "SHGetPathFromIDListA", {pidl, buffer}), 48);
    EXPECT_EQ(h.Rax() & 0xFFFFFFFF, 0u);
    EXPECT_TRUE(Untouched(buffer, 64));
    // Any other item list is a real shell namespace item.
    h.Poke(pidl, {19, 0});
    h.Call("shell32.dll", "SHGetPathFromIDListW", {pidl, buffer});
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_TRUE(Untouched(buffer, 64));
    h.Poke(pidl, {20, 0, 0x03, 0});
    h.Call("shell32.dll", "SHGetPathFromIDListW", {pidl, buffer});
    EXPECT_EQ(h.Rax(), 0u);
    h.Call("ole32.dll", "CoTaskMemFree", {pidl});
    h.Call("shell32.dll", "SHGetSpecialFolderLocation", {0, 0x03, out});
    EXPECT_EQ(h.Rax(), kEFail);
}

// In A and W, the W text at twice the A offsets.
TEST_P(ShellPaths, FindExtensionAndFileName) {
    struct Case {
        const char* api;
        const char* path;
        uint32_t offset;
    };
    const Case cases[] = {
        // The last '.' after the last backslash, a directory's not.
        {"PathFindExtension", "C:\\dir.x\\file", 13},
        {"PathFindExtension", "C:\\dir.x\\file.txt", 13},
        {"PathFindExtension", "C:\\dir.x/file", 6},  // '/' does not part components here
        {"PathFindExtension", "C:\\file", 7},
        {"PathFindExtension", "C:\\dir\\file.tar.gz", 15},
        {"PathFindExtension", "C:\\", 3},
        {"PathFindExtension", "name. x", 4},
        {"PathFindExtension", "", 0},
        {"PathFindFileName", "C:\\dir\\file.txt", 7},
        {"PathFindFileName", "C:\\dir\\", 3},
        {"PathFindFileName", "C:/dir/", 3},
        {"PathFindFileName", "C:\\a/b", 5},
        {"PathFindFileName", "C:\\", 0},
        {"PathFindFileName", "file", 0},
        {"PathFindFileName", "", 0},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            const uint64_t path = Text(c.path, wide);
            h.Call("shlwapi.dll", std::string(c.api) + (wide ? "W" : "A"), {path});
            EXPECT_EQ(h.Rax(), path + c.offset * (wide ? 2 : 1)) << c.api << " " << c.path;
        }
    }
    for (const char* api : {"PathFindExtensionA", "PathFindFileNameW", "PathFileExistsA"}) {
        h.Call("shlwapi.dll", api, {0});
        EXPECT_EQ(h.Rax(), 0u) << api;
    }
}

TEST_P(ShellPaths, CombineAddBackslashAndAppend) {
    struct Case {
        const char* api;
        const char* first;  // null: a null argument
        const char* second;
        uint64_t result;  // 1: the buffer (PathCombine) or TRUE (PathAppend)
        const char* text;
    };
    const Case cases[] = {
        {"PathCombine", "C:\\dir\\", "file", 1, "C:\\dir\\file"},
        {"PathCombine", "C:\\dir", "\\file", 1, "C:\\dir\\file"},
        {"PathCombine", "C:\\", "x", 1, "C:\\x"},
        {"PathCombine", "C:\\dir", "..\\x", 1, "C:\\dir\\..\\x"},  // nothing resolved
        {"PathCombine", "C:\\dir", "D:\\abs", 1, "C:\\dir\\D:\\abs"},
        {"PathCombine", nullptr, "file", 1, "\\file"},
        {"PathCombine", "", "file", 1, "\\file"},
        {"PathCombine", "C:\\dir", nullptr, 1, "C:\\dir\\"},
        {"PathCombine", "C:\\dir", "", 1, "C:\\dir\\"},
        {"PathAppend", "C:\\dir", "sub", 1, "C:\\dir\\sub"},
        {"PathAppend", "C:\\dir\\", "\\sub", 1, "C:\\dir\\sub"},
        {"PathAppend", "C:\\dir\\", "sub", 1, "C:\\dir\\sub"},
        {"PathAppend", "C:\\dir", "\\sub", 1, "C:\\dir\\sub"},
        {"PathAppend", ".\\dir", "sub", 1, "dir\\sub"},
        {"PathAppend", "..\\dir", "sub", 1, "\\dir\\sub"},
        {"PathAppend", "C:\\dir", "..\\x", 1, "C:\\dir\\..\\x"},
        {"PathAppend", "C:\\dir", "D:\\abs", 1, "C:\\dir\\D:\\abs"},
        {"PathAppend", "C:\\dir", "", 1, "C:\\dir\\"},
        {"PathAppend", "", "sub", 1, ""},
        {"PathAppend", "C:\\dir", nullptr, 0, "C:\\dir"},
        {"PathAddBackslash", "C:\\dir", nullptr, 7, "C:\\dir\\"},
        {"PathAddBackslash", "C:\\dir\\", nullptr, 7, "C:\\dir\\"},
        {"PathAddBackslash", "C:/dir/", nullptr, 7, "C:/dir/"},
        {"PathAddBackslash", "C:\\", nullptr, 3, "C:\\"},
        {"PathAddBackslash", "", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            const std::string api = std::string(c.api) + (wide ? "W" : "A");
            const uint64_t buffer = Filled(600);
            uint64_t expected = c.result;
            if (api.rfind("PathCombine", 0) == 0) {
                const uint64_t first = c.first ? Text(c.first, wide) : 0;
                const uint64_t second = c.second ? Text(c.second, wide) : 0;
                h.Call("shlwapi.dll", api, {buffer, first, second});
                expected = buffer;
                EXPECT_EQ(Read(buffer, wide), c.text) << api << " " << c.text;
            } else {
                const uint32_t unit = wide ? 2 : 1;
                const std::string first(c.first);
                h.Poke(buffer, Bytes((first.size() + 1) * unit, 0));
                for (size_t i = 0; i < first.size(); ++i)
                    h.Poke(buffer + i * unit, {static_cast<uint8_t>(first[i])});
                if (api.rfind("PathAppend", 0) == 0)
                    h.Call("shlwapi.dll", api, {buffer, c.second ? Text(c.second, wide) : 0});
                else
                    expected = buffer + c.result * unit;
                if (api.rfind("PathAddBackslash", 0) == 0)
                    h.Call("shlwapi.dll", api, {buffer});
                EXPECT_EQ(Read(buffer, wide), c.text) << api << " " << c.first;
            }
            EXPECT_EQ(h.Rax(), expected) << api << " " << (c.first ? c.first : "null");
        }
    }
    h.Call("shlwapi.dll", "PathCombineA", {0, h.Text("C:\\"), h.Text("x")});
    EXPECT_EQ(h.Rax(), 0u);
    h.Call("shlwapi.dll", "PathAppendW", {0, h.Text("x")});
    EXPECT_EQ(h.Rax(), 0u);
    // PathCombineW keeps UTF-16 units above 0xFF.
    const uint64_t buffer = Filled(64);
    h.Call("shlwapi.dll", "PathCombineW", {buffer, h.WideText(u"C:\\d\u0100"), h.WideText(u"f")});
    EXPECT_EQ(h.Rax(), buffer);
    const Bytes expected = {'C', 0, ':', 0, '\\', 0, 'd', 0, 0, 1, '\\', 0, 'f', 0, 0, 0};
    EXPECT_EQ(h.Peek(buffer, expected.size()), expected);
}

// Results and their terminators past MAX_PATH are refused, the buffer unchanged.
TEST_P(ShellPaths, ResultsPastMaxPathAreRefused) {
    for (const bool wide : {false, true}) {
        const uint32_t unit = wide ? 2 : 1;
        const std::string suffix = wide ? "W" : "A";
        for (const uint32_t total : {259u, 260u, 261u}) {
            const bool fits = total <= 259;
            // PathCombine and PathAppend of 'a' x (total - 2) and "b".
            const std::string directory(total - 2, 'a');
            const uint64_t buffer = Filled(2 * 600);
            h.Call("shlwapi.dll", "PathCombine" + suffix,
                   {buffer, Text(directory, wide), Text("b", wide)});
            EXPECT_EQ(h.Rax(), fits ? buffer : 0) << total;
            if (fits)
                EXPECT_EQ(Read(buffer, wide), directory + "\\b");
            else
                EXPECT_TRUE(Untouched(buffer, 2 * 600)) << total;

            const uint64_t path = Text(directory, wide);
            h.Call("shlwapi.dll", "PathAppend" + suffix, {path, Text("b", wide)});
            EXPECT_EQ(h.Rax(), fits ? 1u : 0u) << total;
            EXPECT_EQ(Read(path, wide), fits ? directory + "\\b" : directory) << total;
            EXPECT_TRUE(fits ||
                        h.Peek(path + directory.size() * unit, 2 * unit) == Bytes(2 * unit, 0))
                << total;

            // PathAddBackslash of total - 1 characters.
            const std::string text(total - 1, 'a');
            const uint64_t grown = Text(text, wide);
            h.Call("shlwapi.dll", "PathAddBackslash" + suffix, {grown});
            EXPECT_EQ(h.Rax(), fits ? grown + total * unit : 0) << total;
            EXPECT_EQ(Read(grown, wide), fits ? text + "\\" : text) << total;
        }
        // A text that ends in its backslash at 259 characters stays as it is.
        const std::string ended = std::string(258, 'a') + "\\";
        const uint64_t path = Text(ended, wide);
        h.Call("shlwapi.dll", "PathAddBackslash" + suffix, {path});
        EXPECT_EQ(h.Rax(), path + 259 * unit);
        h.Call("shlwapi.dll", "PathAddBackslash" + suffix, {Text(ended + "a", wide)});
        EXPECT_EQ(h.Rax(), 0u);
    }
}

TEST_P(ShellPaths, FileExistsAnswersEveryPath) {
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, "C:\\work\\sub", false), STATUS_SUCCESS);
    h.Call("kernel32.dll", "CreateFileA",
           {h.Text("C:\\work\\file.txt"), 0x40000000, 0, 0, 2, 0, 0});
    h.Call("kernel32.dll", "CloseHandle", {h.Rax()});
    h.ClearEvents();
    // 259 characters name a file; a longer name is not cut onto it.
    const std::string longDirectory = "C:\\" + std::string(100, 'd');
    const std::string longName = longDirectory + "\\" + std::string(155, 'f');
    ASSERT_EQ(longName.size(), 259u);
    ASSERT_EQ(EmuVfsMakeDirectories(h.machine, longDirectory.c_str(), false), STATUS_SUCCESS);
    h.Call("kernel32.dll", "CreateFileA", {h.Text(longName), 0x40000000, 0, 0, 2, 0, 0});
    ASSERT_NE(h.Rax(), ~0ull);
    h.Call("kernel32.dll", "CloseHandle", {h.Rax()});
    h.Call("kernel32.dll", "SetCurrentDirectoryA", {h.Text("C:\\work")});
    ASSERT_EQ(h.Rax(), 1u);
    struct Case {
        std::string path;
        bool exists;
    };
    const Case cases[] = {
        {"C:\\WINDOWS", true},
        {"C:\\WINDOWS\\", true},
        {"C:\\", true},
        {"c:\\work\\FILE.TXT", true},
        {"file.txt", true},
        {"sub", true},
        {"..\\work\\sub\\", true},
        {"\\\\localhost\\c$\\WINDOWS", true},
        {"C:\\nothing.txt", false},
        {"C:\\no\\where", false},
        {"missing.txt", false},
        {"", false},
        {longName, true},
        {longName + "x", false},
        {longName + std::string(41, 'x'), false},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            h.Cpu()->gpr[kCpuRax] = 0x5555;  // no guest garbage survives
            h.Call("shlwapi.dll", wide ? "PathFileExistsW" : "PathFileExistsA",
                   {Text(c.path, wide)});
            EXPECT_EQ(h.Rax(), c.exists ? 1u : 0u) << c.path;
        }
    }
}

}  // namespace
