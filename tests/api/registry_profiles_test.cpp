// The profile handlers in the three forms, A and W: strings, integers and
// structs kept as registry values, defaults, removals, sizes the caller
// declares up to 0xFFFFFFFF, and the key a profile becomes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "machine/registry.h"
#include "tests/api/support/harness.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

constexpr const char* kKernel32 = "kernel32.dll";
constexpr uint8_t kGuard = 0xEE;

struct Profiles : ::testing::TestWithParam<Form> {
    scx_test::TempStandInRoot root;
    Harness h{GetParam()};
    uint64_t buffer = h.Room(64);

    uint64_t Call(const char* api, const Args& args) {
        EXPECT_EQ(h.Call(kKernel32, api, args), 0) << api;
        return h.Rax();
    }
    uint64_t Write(const char* section, const char* key, const char* value,
                   const char* file = "scx.ini") {
        return Call("WritePrivateProfileStringA",
                    {section ? h.Text(section) : 0, key ? h.Text(key) : 0,
                     value ? h.Text(value) : 0, h.Text(file)});
    }
    // GetPrivateProfileStringA into the guarded buffer.
    uint64_t Read(const char* section, const char* key, const char* fallback, uint64_t size,
                  const char* file = "scx.ini") {
        h.Poke(buffer, Bytes(64, kGuard));
        return Call("GetPrivateProfileStringA",
                    {h.Text(section), key ? h.Text(key) : 0, fallback ? h.Text(fallback) : 0,
                     buffer, size, h.Text(file)});
    }
    std::string Text(uint64_t address) {
        std::string text;
        for (uint8_t c; (c = h.Peek(address++, 1)[0]) != 0 && c != kGuard;)
            text.push_back(static_cast<char>(c));
        return text;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Profiles, ::testing::ValuesIn(kForms), FormNamer());

// A bare name and a full path name one profile; sections and keys match
// without case; the result counts the characters written, not the
// terminator (0 for an empty result).
TEST_P(Profiles, StringsAndDefaults) {
    ASSERT_EQ(Write("boot", "shell", "x.exe", "system.ini"), 1u);
    EXPECT_EQ(Read("BOOT", "SHELL", "def", 260, "C:\\WINDOWS\\system.ini"), 5u);
    EXPECT_EQ(Text(buffer), "x.exe");
    EXPECT_EQ(Read("boot", "shell", "def", 3, "system.ini"), 2u) << "cut to nSize - 1";
    EXPECT_EQ(h.Peek(buffer, 4), (Bytes{'x', '.', 0, kGuard}));
    EXPECT_EQ(Read("boot", "missing", "def", 3, "system.ini"), 2u);
    EXPECT_EQ(h.Peek(buffer, 4), (Bytes{'d', 'e', 0, kGuard}));
    EXPECT_EQ(Read("boot", "missing", nullptr, 3, "system.ini"), 0u);
    EXPECT_EQ(h.Peek(buffer, 2), (Bytes{0, kGuard}));
    EXPECT_EQ(Read("boot", "missing", "", 3, "nofile.ini"), 0u);
    EXPECT_EQ(Read("boot", nullptr, "def", 64, "system.ini"), 0u) << "no enumeration";
    EXPECT_EQ(h.Peek(buffer, 1)[0], kGuard);
    EXPECT_EQ(Read("boot", "shell", "def", 0, "system.ini"), 0u);
    EXPECT_EQ(h.Peek(buffer, 1)[0], kGuard);
    ASSERT_EQ(Write("boot", "empty", "", "system.ini"), 1u);
    EXPECT_EQ(Read("boot", "empty", "def", 64, "system.ini"), 0u);
    EXPECT_EQ(h.Peek(buffer, 2), (Bytes{0, kGuard}));
    // Without a file name the profile is win.ini.
    ASSERT_EQ(Call("WriteProfileStringA", {h.Text("windows"), h.Text("run"), h.Text("a.exe")}), 1u);
    h.Poke(buffer, Bytes(64, kGuard));
    EXPECT_EQ(Call("GetPrivateProfileStringA", {h.Text("Windows"), h.Text("Run"), 0, buffer, 64,
                                                h.Text("C:\\WINDOWS\\WIN.INI")}),
              5u);
    EXPECT_EQ(Call("GetProfileStringA", {h.Text("windows"), h.Text("run"), 0, buffer, 64}), 5u);
    EXPECT_EQ(Text(buffer), "a.exe");
    h.Call(kKernel32, "SetLastError", {0});
    EXPECT_EQ(Write(nullptr, "k", "v"), 0u);
    EXPECT_EQ(h.LastError(), 2u);
}

// The wide forms read narrowed and write widened; the default is copied as
// the caller's units; a size up to 0xFFFFFFFF writes only what is there.
TEST_P(Profiles, WideFormsAndHugeSizes) {
    ASSERT_EQ(Call("WritePrivateProfileStringW", {h.WideText(u"Sec"), h.WideText(u"Key"),
                                                  h.WideText(u"abc"), h.WideText(u"w.ini")}),
              1u);
    for (uint64_t size : {uint64_t{0x80000001}, uint64_t{0xFFFFFFFF}, uint64_t{4}}) {
        SCOPED_TRACE(size);
        h.Poke(buffer, Bytes(64, kGuard));
        EXPECT_EQ(Call("GetPrivateProfileStringW", {h.WideText(u"sec"), h.WideText(u"KEY"), 0,
                                                    buffer, size, h.WideText(u"w.ini")}),
                  3u);
        EXPECT_EQ(h.Peek(buffer, 9), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0, kGuard}));
    }
    h.Poke(buffer, Bytes(64, kGuard));
    EXPECT_EQ(Call("GetPrivateProfileStringW",
                   {h.WideText(u"sec"), h.WideText(u"none"), h.WideText(u"d\u0100fg"), buffer, 4,
                    h.WideText(u"w.ini")}),
              3u);
    EXPECT_EQ(h.Peek(buffer, 9), (Bytes{'d', 0, 0x00, 0x01, 'f', 0, 0, 0, kGuard}));
    EXPECT_EQ(Call("GetProfileIntW", {h.WideText(u"none"), h.WideText(u"none"), 0x1234}), 0x1234u);
}

// atoi over the stored text: white space, a sign, digits, wrapping in 32 bits.
TEST_P(Profiles, Integers) {
    struct Case {
        const char* text;
        uint32_t value;
    };
    const Case cases[] = {
        {" -12abc", 0xFFFFFFF4},
        {"99999999999", 1215752191},
        {"-2147483648", 0x80000000},
        {"\t+7", 7},
        {"x1", 0},
        {"4294967296", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Write("n", "k", c.text), 1u);
        EXPECT_EQ(Call("GetPrivateProfileIntA", {h.Text("n"), h.Text("k"), 5, h.Text("scx.ini")}),
                  c.value);
    }
    EXPECT_EQ(
        Call("GetPrivateProfileIntA", {h.Text("n"), h.Text("missing"),
                                       h.Wide() ? 0xABCD00000009ull : 9ull, h.Text("scx.ini")}),
        9u);
    ASSERT_EQ(Call("WriteProfileStringA", {h.Text("windows"), h.Text("n"), h.Text("-3")}), 1u);
    EXPECT_EQ(Call("GetProfileIntA", {h.Text("windows"), h.Text("n"), 0}), 0xFFFFFFFDu);
    EXPECT_NE(h.Call(kKernel32, "GetPrivateProfileIntA", {0, h.Text("k"), 0, h.Text("scx.ini")}), 0)
        << "the section is read without a NULL test";
}

// Structs are stored as given, read back whole into a buffer at least as
// large; removals of entries and sections.
TEST_P(Profiles, StructsAndRemovals) {
    const Bytes bytes = {0, 1, 2, 0, 4};
    const uint64_t data = h.Room(8);
    h.Poke(data, bytes);
    ASSERT_EQ(Call("WritePrivateProfileStructA",
                   {h.Text("s"), h.Text("blob"), data, 5, h.Text("scx.ini")}),
              1u);
    for (uint32_t size : {5u, 6u}) {
        h.Poke(buffer, Bytes(64, kGuard));
        EXPECT_EQ(Call("GetPrivateProfileStructW", {h.WideText(u"S"), h.WideText(u"Blob"), buffer,
                                                    size, h.WideText(u"scx.ini")}),
                  1u);
        Bytes expected = bytes;
        expected.push_back(kGuard);
        EXPECT_EQ(h.Peek(buffer, 6), expected);
    }
    h.Poke(buffer, Bytes(64, kGuard));
    EXPECT_EQ(Call("GetPrivateProfileStructA",
                   {h.Text("s"), h.Text("blob"), buffer, 4, h.Text("scx.ini")}),
              0u);
    EXPECT_EQ(h.Peek(buffer, 1)[0], kGuard);
    // No data removes the entry; no key removes the section.
    ASSERT_EQ(
        Call("WritePrivateProfileStructA", {h.Text("s"), h.Text("blob"), 0, 5, h.Text("scx.ini")}),
        1u);
    EXPECT_EQ(Call("GetPrivateProfileStructA",
                   {h.Text("s"), h.Text("blob"), buffer, 8, h.Text("scx.ini")}),
              0u);
    ASSERT_EQ(Write("s", "a", "1"), 1u);
    ASSERT_EQ(Write("s", "b", "2"), 1u);
    ASSERT_EQ(Write("s", "a", nullptr), 1u);
    EXPECT_EQ(Read("s", "a", "gone", 64), 4u);
    EXPECT_EQ(Read("s", "b", "gone", 64), 1u);
    ASSERT_EQ(Write("s", nullptr, nullptr), 1u);
    EXPECT_EQ(Read("s", "b", "gone", 64), 4u);
    EXPECT_EQ(Text(buffer), "gone");
    ASSERT_EQ(Write("s", "b", "back"), 1u);
    EXPECT_EQ(Read("s", "b", "gone", 64), 4u);
    EXPECT_EQ(Text(buffer), "back");
}

// A profile is the key "INI$" and the file's id under HKEY_LOCAL_MACHINE,
// reachable through the registry functions like any other key.
TEST_P(Profiles, TheProfileKeyIsARegistryKey) {
    ASSERT_EQ(Write("Section", "Entry", "value"), 1u);
    const uint64_t hklm = h.Wide() ? 0xFFFFFFFF80000002 : 0x80000002;
    const uint64_t out = h.Room(8);
    const uint64_t size = h.Room(4);
    std::string found;
    for (uint32_t i = 0; found.empty(); ++i) {
        h.Poke32(size, 64);
        ASSERT_EQ(h.Call("advapi32.dll", "RegEnumKeyExA", {hklm, i, buffer, size, 0, 0, 0, 0}), 0);
        ASSERT_EQ(h.Rax(), 0u) << "no INI$ key";
        const std::string name(reinterpret_cast<const char*>(h.Peek(buffer, h.Peek32(size)).data()),
                               h.Peek32(size));
        if (name.rfind("INI$", 0) == 0)
            found = name;
    }
    EXPECT_EQ(found.size(), 12u);
    ASSERT_EQ(h.Call("advapi32.dll", "RegOpenKeyExA",
                     {hklm, h.Text(found + "\\section"), 0, 0x20019, out}),
              0);
    ASSERT_EQ(h.Rax(), 0u);
    const uint64_t key = h.Wide() ? h.Peek64(out) : h.Peek32(out);
    h.Poke32(size, 64);
    const uint64_t type = h.Room(4);
    ASSERT_EQ(
        h.Call("advapi32.dll", "RegQueryValueExA", {key, h.Text("ENTRY"), 0, type, buffer, size}),
        0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek32(type), kRegValueSz);
    EXPECT_EQ(h.Peek32(size), 5u) << "stored without a terminator";
    EXPECT_EQ(Text(buffer), "value");
}

}  // namespace
