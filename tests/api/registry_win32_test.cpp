// The advapi32 and shlwapi registry handlers in the three forms, A and W:
// the result rule over the documented edge cases, writes kept inside the
// caller's declared size, RegQueryInfoKey's figures against the reads they
// size, unreadable data, small quotas, the behaviour trace and the change
// notification that never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_ids.h"
#include "machine/dispatch.h"
#include "machine/host.h"
#include "machine/objects.h"
#include "machine/registry.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

constexpr const char* kAdvapi = "advapi32.dll";
constexpr const char* kShlwapi = "shlwapi.dll";
constexpr uint32_t kKeyReadAccess = 0x20019;
constexpr uint32_t kUnset = 0x5EED;
constexpr uint8_t kGuard = 0xEE;

struct Win32Registry : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    uint64_t out = h.Room(8);

    // A predefined root as a caller of this bitness passes it.
    uint64_t Root(uint32_t value) {
        return h.Wide() ? static_cast<uint64_t>(static_cast<int32_t>(value)) : value;
    }
    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
    // The error in RAX; the call must return 0.
    uint32_t Call(const char* module, const char* api, const Args& args) {
        EXPECT_EQ(h.Call(module, api, args), 0) << api;
        return static_cast<uint32_t>(h.Rax());
    }
    uint32_t Reg(const char* api, const Args& args) { return Call(kAdvapi, api, args); }
    // A key below HKEY_LOCAL_MACHINE\SOFTWARE, made whole.
    uint64_t Key(const char* path, uint32_t access = 0xF003F) {
        EXPECT_EQ(Reg("RegCreateKeyExA",
                      {Root(kHkeyLocalMachine), h.Text(std::string("SOFTWARE\\") + path), 0, 0, 0,
                       access, 0, out, 0}),
                  0u)
            << path;
        return Pointer(out);
    }
    uint32_t SetA(uint64_t key, const char* name, uint32_t type, const std::string& data) {
        const uint64_t address = h.Room(static_cast<uint32_t>(data.size()) + 1);
        h.Poke(address, Bytes(data.begin(), data.end()));
        return Reg("RegSetValueExA", {key, name ? h.Text(name) : 0, 0, type, address,
                                      static_cast<uint64_t>(data.size())});
    }
    std::string Stored(uint64_t key, const char* name) {
        RegValueInfo info;
        if (EmuRegQueryValue(h.process, key, name, static_cast<uint32_t>(std::strlen(name)),
                             &info) != STATUS_SUCCESS)
            return "<none>";
        return std::string(reinterpret_cast<const char*>(info.data), info.dataLength);
    }
    uint64_t Size(uint32_t value) {
        const uint64_t address = h.Room(4);
        h.Poke32(address, value);
        return address;
    }
    void ClearLastError() { h.Call("kernel32.dll", "SetLastError", {kUnset}); }
};

INSTANTIATE_TEST_SUITE_P(Forms, Win32Registry, ::testing::ValuesIn(kForms), FormNamer());

// The result rule over the documented cases: RAX the error, the last error
// set for negative statuses only (ERROR_INVALID_PARAMETER of a NULL result
// pointer leaves it alone).
TEST_P(Win32Registry, ResultRuleTable) {
    const uint64_t hklm = Root(kHkeyLocalMachine);
    const uint64_t key = Key("Rule");
    const uint64_t readOnly = [&] {
        Reg("RegOpenKeyExA", {hklm, h.Text("SOFTWARE\\Rule"), 0, kKeyReadAccess, out});
        return Pointer(out);
    }();
    ASSERT_EQ(SetA(key, "v", kRegValueSz, "abcd"), 0u);
    Key("Rule\\Sub\\Leaf");
    const uint64_t thread = h.Handle(&h.mainThread->header, 0x1F03FF);
    const uint64_t buffer = h.Room(64);
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t error;
        uint32_t lastError;  // kUnset: left alone
    };
    const Case cases[] = {
        {"open Classes with a trailing backslash",
         [&] {
             return Reg("RegOpenKeyExA",
                        {hklm, h.Text("SOFTWARE\\Classes\\"), 0, kKeyReadAccess, out});
         },
         0, kUnset},
        {"query HKLM itself",
         [&] {
             return Reg("RegQueryInfoKeyA", {hklm, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         },
         0, kUnset},
        {"open a NULL path",
         [&] {
             return Reg("RegOpenKeyA", {hklm, 0, out});
         },
         2, 2},
        {"open an empty path",
         [&] {
             return Reg("RegOpenKeyA", {hklm, h.Text(""), out});
         },
         2, 2},
        {"open only backslashes",
         [&] {
             return Reg("RegOpenKeyA", {hklm, h.Text("\\\\"), out});
         },
         2, 2},
        {"create with no result pointer",
         [&] {
             return Reg("RegCreateKeyA", {hklm, h.Text("X"), 0});
         },
         87, kUnset},
        {"open with no result pointer",
         [&] {
             return Reg("RegOpenKeyExA", {hklm, h.Text("X"), 0, 1, 0});
         },
         87, kUnset},
        {"set on a predefined root", [&] { return SetA(hklm, "v", 1, "x"); }, 6, 6},
        {"set through KEY_READ", [&] { return SetA(readOnly, "v", 1, "x"); }, 5, 5},
        {"query on a predefined root",
         [&] {
             return Reg("RegQueryValueExA", {hklm, h.Text("v"), 0, 0, 0, 0});
         },
         6, 6},
        {"query a missing value",
         [&] {
             return Reg("RegQueryValueExA", {key, h.Text("w"), 0, 0, 0, 0});
         },
         2, 2},
        {"query data without a size",
         [&] {
             return Reg("RegQueryValueExA", {key, h.Text("v"), 0, 0, buffer, 0});
         },
         87, 87},
        {"query one byte short",
         [&] {
             return Reg("RegQueryValueExA", {key, h.Text("v"), 0, 0, buffer, Size(3)});
         },
         234, 234},
        {"delete a key with a subkey",
         [&] {
             return Reg("RegDeleteKeyA", {key, h.Text("Sub")});
         },
         5, 5},
        {"delete a skeleton key",
         [&] {
             return Reg("RegDeleteKeyA", {hklm, h.Text("SOFTWARE")});
         },
         5, 5},
        {"delete with a NULL path",
         [&] {
             return Reg("RegDeleteKeyA", {hklm, 0});
         },
         87, kUnset},
        {"delete a missing key",
         [&] {
             return Reg("RegDeleteKeyA", {key, h.Text("Nope")});
         },
         2, 2},
        {"close a predefined root", [&] { return Reg("RegCloseKey", {hklm}); }, 6, 6},
        {"close a thread handle", [&] { return Reg("RegCloseKey", {thread}); }, 0, kUnset},
        {"close it again", [&] { return Reg("RegCloseKey", {thread}); }, 6, 6},
        {"enumerate past the last subkey",
         [&] {
             return Reg("RegEnumKeyA", {key, 1, buffer, 64});
         },
         259, 259},
        {"enumerate values past the last",
         [&] {
             return Reg("RegEnumValueA", {key, 1, 0, 0, 0, 0, 0, 0});
         },
         259, 259},
        {"enumerate into no buffer",
         [&] {
             return Reg("RegEnumKeyA", {key, 0, 0, 64});
         },
         87, 87},
        {"flush a predefined root", [&] { return Reg("RegFlushKey", {hklm}); }, 6, 6},
        {"flush a key", [&] { return Reg("RegFlushKey", {key}); }, 0, kUnset},
        {"delete a missing value",
         [&] {
             return Reg("RegDeleteValueA", {key, h.Text("w")});
         },
         2, 2},
        {"delete a value through KEY_READ",
         [&] {
             return Reg("RegDeleteValueA", {readOnly, h.Text("v")});
         },
         5, 5},
        {"current user without a result",
         [&] {
             return Reg("RegOpenCurrentUser", {kKeyReadAccess, 0});
         },
         87, kUnset},
        {"SHGetValue of a missing subkey",
         [&] {
             return Call(kShlwapi, "SHGetValueA",
                         {hklm, h.Text("SOFTWARE\\Nope"), h.Text("v"), 0, 0, 0});
         },
         2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLastError();
        EXPECT_EQ(c.call(), c.error);
        EXPECT_EQ(h.LastError(), c.lastError);
    }
    EXPECT_EQ(Reg("RegOpenKeyA", {hklm, h.Text(""), out}), 2u);
    EXPECT_EQ(Pointer(out), 0u) << "a failed open writes 0";
}

// The wide and ANSI forms read and write alike but for widening; data sizes
// count what each form writes.
TEST_P(Win32Registry, WideAndAnsiForms) {
    const uint64_t key = Key("Forms");
    const uint64_t abc = h.WideText(std::u16string(u"abc\0", 4));
    ASSERT_EQ(Reg("RegSetValueExW", {key, h.WideText(u"w"), 0, kRegValueSz, abc, 8}), 0u);
    EXPECT_EQ(Stored(key, "w"), std::string("abc\0", 4));
    const uint64_t buffer = h.Room(16);
    const uint64_t size = Size(8);
    const uint64_t type = h.Room(4);
    EXPECT_EQ(Reg("RegQueryValueExW", {key, h.WideText(u"W"), 0, type, buffer, size}), 0u);
    EXPECT_EQ(h.Peek(buffer, 8), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0}));
    EXPECT_EQ(h.Peek32(size), 8u) << "the UTF-16 bytes";
    EXPECT_EQ(h.Peek32(type), kRegValueSz);
    // Data without a terminator gets one when there is room.
    ASSERT_EQ(SetA(key, "t", kRegValueSz, "xyz"), 0u);
    h.Poke(buffer, Bytes(16, kGuard));
    EXPECT_EQ(Reg("RegQueryValueExA", {key, h.Text("t"), 0, 0, buffer, Size(8)}), 0u);
    EXPECT_EQ(h.Peek(buffer, 5), (Bytes{'x', 'y', 'z', 0, kGuard}));
    h.Poke(buffer, Bytes(16, kGuard));
    const uint64_t asked = Size(0);
    EXPECT_EQ(Reg("RegQueryValueExA", {key, h.Text("t"), 0, 0, 0, asked}), 0u);
    EXPECT_EQ(h.Peek32(asked), 3u);
    // Binary data is never widened; the high half of a 64-bit count is not read.
    const uint64_t raw = h.Room(8);
    h.Poke(raw, {1, 0, 2, 0, 3});
    ASSERT_EQ(Reg("RegSetValueExW", {key, h.WideText(u"b"), 0, kRegValueBinary, raw,
                                     h.Wide() ? 0xABCD00000005ull : 5}),
              0u);
    EXPECT_EQ(Stored(key, "b"), std::string("\1\0\2\0\3", 5));
    EXPECT_EQ(Reg("RegQueryValueExW", {key, h.WideText(u"b"), 0, 0, buffer, Size(5)}), 0u);
    EXPECT_EQ(h.Peek(buffer, 6), (Bytes{1, 0, 2, 0, 3, kGuard}));
    // Values keep the place of their first setting; names come out widened.
    ASSERT_EQ(SetA(key, "w", kRegValueDword, "1234"), 0u);
    const char* order[] = {"w", "t", "b"};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t name = h.Room(16);
        EXPECT_EQ(Reg("RegEnumValueW", {key, i, name, Size(8), 0, 0, 0, 0}), 0u);
        EXPECT_EQ(h.Peek(name, 4), (Bytes{static_cast<uint8_t>(order[i][0]), 0, 0, 0}));
        EXPECT_EQ(Reg("RegEnumValueA", {key, i, name, Size(1), 0, 0, 0, 0}), 234u)
            << "no room for the terminator";
        EXPECT_EQ(Reg("RegEnumValueW", {key, i, name, Size(1), 0, 0, 0, 0}), 234u);
    }
    // RegEnumKey writes the name with its terminator and needs room for both.
    Key("Forms\\Child");
    const uint64_t name = h.Room(16);
    h.Poke(name, Bytes(16, kGuard));
    EXPECT_EQ(Reg("RegEnumKeyA", {key, 0, name, 6}), 0u);
    EXPECT_EQ(h.Peek(name, 7), (Bytes{'C', 'h', 'i', 'l', 'd', 0, kGuard}));
    EXPECT_EQ(Reg("RegEnumKeyA", {key, 0, name, 5}), 234u);
    h.Poke(name, Bytes(16, kGuard));
    EXPECT_EQ(Reg("RegEnumKeyW", {key, 0, name, 5}), 234u);
    EXPECT_EQ(h.Peek(name, 1), (Bytes{kGuard})) << "nothing written";
    EXPECT_EQ(Reg("RegEnumKeyW", {key, 0, name, 6}), 0u);
    EXPECT_EQ(h.Peek(name, 14), (Bytes{'C', 0, 'h', 0, 'i', 0, 'l', 0, 'd', 0, 0, 0, kGuard,
                                       kGuard}));
    // RegQueryValue of a key without a default value: an empty success.
    const uint64_t cb = Size(16);
    EXPECT_EQ(Reg("RegQueryValueA", {key, 0, buffer, cb}), 0u);
    EXPECT_EQ(h.Peek32(cb), 0u);
    EXPECT_EQ(Reg("RegQueryValueA", {key, h.Text("Child"), buffer, cb}), 0u);
    EXPECT_EQ(Reg("RegQueryValueA", {Root(kHkeyLocalMachine), 0, buffer, cb}), 6u);
}

// The usual loop of a wide caller: ask the size, make room for it, read. The
// size is what the read writes (8 for L"abc" with its terminator), so the
// second call succeeds: RegQueryValueExW, RegQueryValueW, RegEnumValueW and
// SHGetValueW alike; the ANSI forms count stored bytes.
TEST_P(Win32Registry, WideSizeThenReadSucceeds) {
    const uint64_t key = Key("Loop");
    const uint64_t abc = h.WideText(std::u16string(u"abc\0", 4));
    ASSERT_EQ(Reg("RegSetValueExW", {key, 0, 0, kRegValueSz, abc, 8}), 0u);
    const uint64_t buffer = h.Room(16);
    const uint64_t size = h.Room(4);
    const uint64_t path = h.WideText(u"SOFTWARE\\Loop");
    const struct {
        const char* module;
        const char* api;
        Args args;  // the data pointer at `data`, the size's next
        size_t data;
        uint32_t bytes;
    } readers[] = {
        {kAdvapi, "RegQueryValueExW", {key, 0, 0, 0, buffer, size}, 4, 8},
        {kAdvapi, "RegQueryValueExA", {key, 0, 0, 0, buffer, size}, 4, 4},
        {kAdvapi, "RegQueryValueW", {key, 0, buffer, size}, 2, 8},
        {kAdvapi, "RegEnumValueW", {key, 0, 0, 0, 0, 0, buffer, size}, 6, 8},
        {kShlwapi, "SHGetValueW", {Root(kHkeyLocalMachine), path, 0, 0, buffer, size}, 4, 8},
    };
    for (const auto& r : readers) {
        SCOPED_TRACE(r.api);
        Args args = r.args;
        args[r.data] = 0;
        h.Poke32(size, 0);
        EXPECT_EQ(Call(r.module, r.api, args), 0u);
        EXPECT_EQ(h.Peek32(size), r.bytes);
        args[r.data] = buffer;
        h.Poke(buffer, Bytes(16, kGuard));
        EXPECT_EQ(Call(r.module, r.api, args), 0u);
        EXPECT_EQ(h.Peek32(size), r.bytes);
        Bytes expected(16, kGuard);
        const Bytes text =
            r.bytes == 8 ? Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0} : Bytes{'a', 'b', 'c', 0};
        std::copy(text.begin(), text.end(), expected.begin());
        EXPECT_EQ(h.Peek(buffer, 16), expected);
        h.Poke32(size, r.bytes - 1);
        EXPECT_EQ(Call(r.module, r.api, args), 234u);
        EXPECT_EQ(h.Peek32(size), r.bytes);
    }
}

// RegEnumKeyEx writes the name with its terminator, so the count the caller
// gives must hold both; one less answers 234 and writes nothing.
TEST_P(Win32Registry, EnumKeyExTerminatesTheName) {
    const uint64_t key = Key("Parent");
    Key("Parent\\Child");
    const uint64_t name = h.Room(16);
    const uint64_t count = h.Room(4);
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "W" : "A");
        const char* api = wide ? "RegEnumKeyExW" : "RegEnumKeyExA";
        const uint32_t unit = wide ? 2 : 1;
        h.Poke(name, Bytes(16, 'X'));
        h.Poke32(count, 6);
        EXPECT_EQ(Reg(api, {key, 0, name, count, 0, 0, 0, 0}), 0u);
        EXPECT_EQ(h.Peek32(count), 5u);
        Bytes expected(16, 'X');
        const std::string child("Child");
        for (size_t i = 0; i <= child.size(); ++i) {
            expected[unit * i] = i < child.size() ? child[i] : 0;
            if (wide)
                expected[unit * i + 1] = 0;
        }
        EXPECT_EQ(h.Peek(name, 16), expected);
        h.Poke(name, Bytes(16, 'X'));
        h.Poke32(count, 5);
        ClearLastError();
        EXPECT_EQ(Reg(api, {key, 0, name, count, 0, 0, 0, 0}), 234u);
        EXPECT_EQ(h.LastError(), 234u);
        EXPECT_EQ(h.Peek32(count), 5u) << "the name's length";
        EXPECT_EQ(h.Peek(name, 16), Bytes(16, 'X'));
    }
}

// What the wide forms write is checked against the size the caller gave:
// "abc" stored without a terminator (N = 3) at declared sizes N, 2N - 1, 2N,
// 2N + 1 and 2N + 2, a guard byte behind each.
TEST_P(Win32Registry, WideCopiesStayInsideTheDeclaredSize) {
    const uint64_t key = Key("Sizes");
    ASSERT_EQ(SetA(key, "", kRegValueSz, "abc"), 0u);
    ASSERT_EQ(SetA(key, "v", kRegValueSz, "abc"), 0u);
    const uint64_t buffer = h.Room(16);
    const uint64_t size = h.Room(4);
    const Bytes text = {'a', 0, 'b', 0, 'c', 0};
    struct Reader {
        const char* api;
        bool terminates;  // adds a terminator when it fits
        std::function<Args()> args;
    };
    const Reader readers[] = {
        {"RegQueryValueExW", true, [&] { return Args{key, h.WideText(u"v"), 0, 0, buffer, size}; }},
        {"RegQueryValueW", false,
         [&] {
             return Args{key, 0, buffer, size};
         }},
        {"RegEnumValueW", false, [&] { return Args{key, 1, 0, 0, 0, 0, buffer, size}; }},
        {"SHGetValueW", true,
         [&] {
             return Args{Root(kHkeyLocalMachine),
                         h.WideText(u"SOFTWARE\\Sizes"),
                         h.WideText(u"v"),
                         0,
                         buffer,
                         size};
         }},
    };
    for (const Reader& reader : readers) {
        for (uint32_t declared : {3u, 5u, 6u, 7u, 8u}) {
            SCOPED_TRACE(std::string(reader.api) + " size " + std::to_string(declared));
            h.Poke(buffer, Bytes(16, kGuard));
            h.Poke32(size, declared);
            ClearLastError();
            const char* module = std::strcmp(reader.api, "SHGetValueW") == 0 ? kShlwapi : kAdvapi;
            const uint32_t error = Call(module, reader.api, reader.args());
            EXPECT_EQ(h.Peek32(size), 6u) << "the UTF-16 bytes, also after 234";
            Bytes expected(16, kGuard);
            if (declared < 6) {
                EXPECT_EQ(error, 234u);
                EXPECT_EQ(h.LastError(), 234u);
            } else {
                EXPECT_EQ(error, 0u);
                std::copy(text.begin(), text.end(), expected.begin());
                if (reader.terminates && declared >= 8)
                    expected[6] = expected[7] = 0;
            }
            EXPECT_EQ(h.Peek(buffer, 16), expected);
        }
    }
}

// Data the handler cannot read is ERROR_NOACCESS with the registry untouched.
TEST_P(Win32Registry, UnreadableDataIsNoAccess) {
    const uint64_t key = Key("NoAccess");
    ASSERT_EQ(SetA(key, "v", kRegValueBinary, "old"), 0u);
    ClearLastError();
    EXPECT_EQ(Reg("RegSetValueExA", {key, h.Text("v"), 0, kRegValueBinary, kUnmapped, 4}), 998u);
    EXPECT_EQ(h.LastError(), 998u);
    EXPECT_EQ(h.LastStatus(), 0xC0000005u);
    EXPECT_EQ(Stored(key, "v"), "old");
    EXPECT_NE(h.Call(kAdvapi, "RegQueryValueExA", {key, h.Text("v"), 0, 0, kUnmapped, Size(8)}), 0)
        << "an unwritable buffer is a fault";
    // Data beyond 32,768 bytes is cut without an error.
    ASSERT_EQ(h.Call("kernel32.dll", "VirtualAlloc", {0, 0x10000, 0x3000, 4}), 0);
    const uint64_t big = h.Rax();
    EXPECT_EQ(Reg("RegSetValueExA", {key, h.Text("big"), 0, kRegValueBinary, big, 0x9000}), 0u);
    EXPECT_EQ(Stored(key, "big").size(), 32768u);
}

// Small quotas answer 1450 and a refused path leaves none of its keys.
TEST_P(Win32Registry, QuotasAndNothingHalfMade) {
    EmuRegFreeTree(h.machine);
    ASSERT_TRUE(EmuRegInitTree(h.machine, 12, 0x2000));  // the skeleton's 10 entries and 2 more
    const uint64_t hkcu = Root(kHkeyCurrentUser);
    const uint64_t disposition = h.Room(4);
    ClearLastError();
    EXPECT_EQ(
        Reg("RegCreateKeyExA", {hkcu, h.Text("A\\B\\C"), 0, 0, 0, 0xF003F, 0, out, disposition}),
        1450u);
    EXPECT_EQ(h.LastError(), 1450u);
    EXPECT_EQ(Pointer(out), 0u);
    EXPECT_EQ(h.Peek32(disposition), 0u);
    EXPECT_EQ(h.machine->registry.entryCount, 10u) << "A and B went again";
    ASSERT_EQ(Reg("RegCreateKeyExA", {hkcu, h.Text("A"), 0, 0, 0, 0xF003F, 0, out, disposition}),
              0u);
    const uint64_t key = Pointer(out);
    ASSERT_EQ(SetA(key, "small", kRegValueBinary, "1"), 0u);
    EXPECT_EQ(SetA(key, "other", kRegValueBinary, "1"), 1450u) << "a 13th entry";
    EXPECT_EQ(SetA(key, "small", kRegValueBinary, std::string(0x2000, 'x')), 1450u);
    EXPECT_EQ(Stored(key, "small"), "1");
}

// Key creation and opening by path, disposition, class and options; the
// current user's own key.
TEST_P(Win32Registry, CreateOpenAndQueryInfo) {
    const uint64_t hkcu = Root(kHkeyCurrentUser);
    const uint64_t disposition = h.Room(4);
    ASSERT_EQ(Reg("RegCreateKeyA", {hkcu, h.Text("A"), out}), 0u);
    const uint64_t a = Pointer(out);
    EXPECT_EQ(Reg("RegCreateKeyExW", {hkcu, h.WideText(u"A\\B\\C"), 0, h.WideText(u"Klass"), 0,
                                      0xF003F, 0, out, disposition}),
              0u);
    EXPECT_EQ(h.Peek32(disposition), 1u);
    const uint64_t c1 = Pointer(out);
    EXPECT_EQ(
        Reg("RegCreateKeyExA", {hkcu, h.Text("a\\b\\c"), 0, 0, 0, 0xF003F, 0, out, disposition}),
        0u);
    EXPECT_EQ(h.Peek32(disposition), 2u);
    const uint64_t c2 = Pointer(out);
    EXPECT_EQ(Reg("RegOpenKeyW", {a, h.WideText(u"B"), out}), 0u);
    const uint64_t b = Pointer(out);
    const uint64_t counts = h.Room(48);
    const uint64_t className = h.Room(16);
    h.Poke(className, Bytes(16, kGuard));
    h.Poke32(counts, 4);
    ClearLastError();
    EXPECT_EQ(
        Reg("RegEnumKeyExW", {b, 0, className, Size(8), 0, className + 4, counts, counts + 8}),
        234u)
        << "a class of 5 in room for 4";
    EXPECT_EQ(h.Peek32(counts), 5u);
    EXPECT_EQ(h.Peek(className, 4), (Bytes{'C', 0, 0, 0}));
    // RegQueryInfoKey fills every count, also when the class does not fit.
    const uint64_t info = h.Room(48);
    Args args = {a, className, info};
    for (uint32_t i = 0; i < 9; ++i)
        args.push_back(i == 0 ? 0 : info + 4 * i);
    EXPECT_EQ(Reg("RegQueryInfoKeyA", args), 0u) << "A has no class";
    EXPECT_EQ(h.Peek32(info), 0u);
    EXPECT_EQ(h.Peek32(info + 4), 1u) << "subkeys";
    EXPECT_EQ(h.Peek32(info + 8), 1u) << "longest subkey name";
    h.Poke32(info, 2);
    args[0] = c1;
    EXPECT_EQ(Reg("RegQueryInfoKeyW", args), 234u);
    EXPECT_EQ(h.Peek32(info), 5u);
    EXPECT_EQ(h.Peek32(info + 4), 0u);
    h.Poke32(info, 5);
    EXPECT_EQ(Reg("RegQueryInfoKeyW", args), 0u);
    EXPECT_EQ(h.Peek(className, 10), (Bytes{'K', 0, 'l', 0, 'a', 0, 's', 0, 's', 0}));
    // The current user's own key through a new handle.
    ASSERT_EQ(Reg("RegOpenCurrentUser", {kKeyReadAccess, out}), 0u);
    const uint64_t user = Pointer(out);
    EXPECT_EQ(Reg("RegOpenKeyA", {user, h.Text("A\\B\\C"), out}), 0u);
    EXPECT_EQ(Reg("RegCloseKey", {Pointer(out)}), 0u);
    EXPECT_EQ(Reg("RegCloseKey", {user}), 0u);
    // Deleting by path, leaf first; an open key goes with its last handle.
    EXPECT_EQ(Reg("RegDeleteKeyA", {hkcu, h.Text("A\\B")}), 5u);
    EXPECT_EQ(Reg("RegDeleteKeyW", {hkcu, h.WideText(u"A\\B\\C")}), 0u);
    EXPECT_EQ(Reg("RegOpenKeyA", {hkcu, h.Text("A\\B\\C"), out}), 0u) << "still open";
    for (uint64_t handle : {c1, c2, Pointer(out)})
        EXPECT_EQ(Reg("RegCloseKey", {handle}), 0u);
    EXPECT_EQ(Reg("RegDeleteKeyA", {a, h.Text("B")}), 0u);
    EXPECT_EQ(Reg("RegOpenKeyA", {hkcu, h.Text("A\\B"), out}), 0u) << "B is open";
    EXPECT_EQ(Reg("RegCloseKey", {Pointer(out)}), 0u);
    EXPECT_EQ(Reg("RegCloseKey", {b}), 0u);
    EXPECT_EQ(Reg("RegOpenKeyA", {hkcu, h.Text("A\\B"), out}), 2u);
}

// RegQueryInfoKey's longest figures are what the same form's reads need:
// with buffers of those sizes (and a terminator's place for names and
// classes) RegEnumValue and RegQueryValueEx read every value and
// RegEnumKeyEx every subkey, and the longest entry needs all of it. Beside
// the kind a key is named for, a second value is longest in the other form
// or in kept bytes, and names beyond ASCII keep more bytes than they have
// characters; the figures are counted from the UTF-16 text.
TEST_P(Win32Registry, InfoKeyFiguresFitEveryRead) {
    using namespace std::string_literals;
    using Figures = std::array<uint32_t, 4>;
    struct Value {
        std::u16string name;
        uint32_t type;
        std::u16string text;  // string data as RegSetValueExW takes it
        uint32_t binary = 0;  // bytes of other data
    };
    struct Case {
        const char* what;
        // Subkey name, class and value name in characters, either form; value
        // data in bytes, A then W.
        uint32_t longest[5];
        std::vector<Value> values;
        std::u16string subkey = u"", subkeyClass = u"";  // no subkey when empty
    };
    const Case cases[] = {
        {"REG_SZ",
         {0, 0, 1, 10, 14},
         {{u"s", kRegValueSz, u"abcdef\0"s}, {u"b", kRegValueBinary, u"", 10}}},
        {"REG_EXPAND_SZ",
         {0, 0, 1, 12, 18},
         {{u"e", kRegValueExpandSz, u"%TEMP%\\x\0"s}, {u"b", kRegValueBinary, u"", 12}}},
        {"REG_MULTI_SZ", {0, 0, 1, 7, 14}, {{u"m", kRegValueMultiSz, u"ab\0cd\0\0"s}}},
        {"REG_BINARY",
         {0, 0, 1, 20, 20},
         {{u"b", kRegValueBinary, u"", 20}, {u"s", kRegValueSz, u"abc\0"s}}},
        {"names beyond ASCII",
         {10, 8, 6, 7, 12},
         {{u"w\u00e4\u00dfrig", kRegValueSz, u"Gr\u00f6\u00dfe\0"s},
          {u"x", kRegValueBinary, u"", 7}},
         u"Schl\u00fcssel\u4e2d",
         u"Kl\u00e4sse\U0001F600"},
    };
    const uint64_t info = h.Room(32);
    const uint64_t name = h.Room(64);
    const uint64_t nameCount = h.Room(4);
    const uint64_t className = h.Room(64);
    const uint64_t classCount = h.Room(4);
    const uint64_t data = h.Room(64);
    const uint64_t size = h.Room(4);
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        const uint64_t key = Key(("Fit\\" + std::to_string(n)).c_str());
        for (const Value& v : c.values) {
            Bytes bytes(v.binary, 0x5A);
            for (char16_t unit : v.text)
                bytes.insert(bytes.end(),
                             {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
            const uint64_t address = h.Room(static_cast<uint32_t>(bytes.size()));
            h.Poke(address, bytes);
            ASSERT_EQ(Reg("RegSetValueExW", {key, h.WideText(v.name), 0, v.type, address,
                                             static_cast<uint64_t>(bytes.size())}),
                      0u);
        }
        if (!c.subkey.empty()) {
            ASSERT_EQ(Reg("RegCreateKeyExW", {key, h.WideText(c.subkey), 0,
                                              h.WideText(c.subkeyClass), 0, 0xF003F, 0, out, 0}),
                      0u);
        }
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(wide ? "W" : "A");
            auto api = [wide](const char* stem) { return std::string(stem) + (wide ? "W" : "A"); };
            ASSERT_EQ(Reg(api("RegQueryInfoKey").c_str(), {key, 0, 0, 0, info, info + 4, info + 8,
                                                           info + 12, info + 16, info + 20, 0, 0}),
                      0u);
            const Figures figures = {h.Peek32(info + 4), h.Peek32(info + 8), h.Peek32(info + 16),
                                     h.Peek32(info + 20)};
            EXPECT_EQ(figures,
                      (Figures{c.longest[0], c.longest[1], c.longest[2], c.longest[wide ? 4 : 3]}));
            // What the reads say they needed, at most.
            Figures needed = {};
            for (uint32_t i = 0; i < h.Peek32(info); ++i) {
                h.Poke32(nameCount, figures[0] + 1);
                h.Poke32(classCount, figures[1] + 1);
                EXPECT_EQ(Reg(api("RegEnumKeyEx").c_str(),
                              {key, i, name, nameCount, 0, className, classCount, 0}),
                          0u);
                needed[0] = std::max(needed[0], h.Peek32(nameCount));
                needed[1] = std::max(needed[1], h.Peek32(classCount));
            }
            for (uint32_t i = 0; i < h.Peek32(info + 12); ++i) {
                h.Poke32(nameCount, figures[2] + 1);
                h.Poke32(size, figures[3]);
                EXPECT_EQ(
                    Reg(api("RegEnumValue").c_str(), {key, i, name, nameCount, 0, 0, data, size}),
                    0u);
                needed[2] = std::max(needed[2], h.Peek32(nameCount));
                needed[3] = std::max(needed[3], h.Peek32(size));
                h.Poke32(size, figures[3]);
                EXPECT_EQ(Reg(api("RegQueryValueEx").c_str(), {key, name, 0, 0, data, size}), 0u);
                needed[3] = std::max(needed[3], h.Peek32(size));
            }
            EXPECT_EQ(needed, figures);
        }
    }
}

// SHSetValue makes the path and sets; SHGetValue reads through a temporary
// handle that does not stay open.
TEST_P(Win32Registry, ShellValues) {
    const uint64_t hklm = Root(kHkeyLocalMachine);
    const uint64_t data = h.Text("payload");
    const uint32_t handles = h.process->handles.inUse;
    EXPECT_EQ(Call(kShlwapi, "SHSetValueA",
                   {hklm, h.Text("SOFTWARE\\Sh\\Deep"), h.Text("v"), kRegValueSz, data, 7}),
              0u);
    const uint64_t buffer = h.Room(32);
    const uint64_t size = Size(32);
    const uint64_t type = h.Room(4);
    EXPECT_EQ(Call(kShlwapi, "SHGetValueW",
                   {hklm, h.WideText(u"SOFTWARE\\Sh\\Deep"), h.WideText(u"v"), type, buffer, size}),
              0u);
    EXPECT_EQ(h.Peek(buffer, 16),
              (Bytes{'p', 0, 'a', 0, 'y', 0, 'l', 0, 'o', 0, 'a', 0, 'd', 0, 0, 0}));
    EXPECT_EQ(h.Peek32(size), 14u) << "the UTF-16 bytes";
    EXPECT_EQ(h.Peek32(type), kRegValueSz);
    EXPECT_EQ(h.process->handles.inUse, handles);
    EXPECT_EQ(Call(kShlwapi, "SHSetValueW", {hklm, 0, h.WideText(u"v"), kRegValueSz, data, 7}), 2u)
        << "no subkey names no key";
}

// Under run mode 0x1000 the create, open and set calls trace their code, the
// key, the hashed path or name (and data), and the new handle; the A and W
// forms trace alike. Without it nothing is kept.
TEST_P(Win32Registry, TraceWords) {
    const uint64_t hkcu = Root(kHkeyCurrentUser);
    Reg("RegCreateKeyA", {hkcu, h.Text("Traced"), out});
    EXPECT_EQ(h.process->traceCount, 0u);
    h.machine->runMode |= kRunTrace;
    const uint16_t hash = EmuTraceHash(reinterpret_cast<const uint8_t*>("Traced\\K"), 8);
    ASSERT_EQ(Reg("RegCreateKeyA", {hkcu, h.Text("Traced\\K"), out}), 0u);
    const uint64_t first = Pointer(out);
    ASSERT_EQ(Reg("RegCreateKeyExW", {hkcu, h.WideText(u"Traced\\K"), 0, 0, 0, 0xF003F, 0, out, 0}),
              0u);
    const uint64_t second = Pointer(out);
    ASSERT_EQ(Reg("RegOpenKeyExA", {hkcu, h.Text("Traced\\K"), 0, 1, out}), 0u);
    const uint64_t third = Pointer(out);
    const uint16_t key = static_cast<uint16_t>(kHkeyCurrentUser);
    ASSERT_EQ(Call(kShlwapi, "SHSetValueA",
                   {hkcu, h.Text("Traced\\K"), h.Text("nm"), kRegValueBinary, h.Text("dat"), 3}),
              0u);
    const std::vector<uint16_t> expected = {
        kApiTraceAdvapi32_RegCreateKeyA,  key, hash, static_cast<uint16_t>(first),
        kApiTraceAdvapi32_RegCreateKeyA,  key, hash, static_cast<uint16_t>(second),
        kApiTraceAdvapi32_RegOpenKeyA,    key, hash, static_cast<uint16_t>(third),
        kApiTraceAdvapi32_RegSetValueExA,
    };
    ASSERT_EQ(h.process->traceCount, expected.size() + 3);
    EXPECT_EQ(std::vector<uint16_t>(h.process->traceWords, h.process->traceWords + expected.size()),
              expected);
    EXPECT_EQ(h.process->traceWords[expected.size() + 1],
              EmuTraceHash(reinterpret_cast<const uint8_t*>("nm"), 2));
    EXPECT_EQ(h.process->traceWords[expected.size() + 2],
              EmuTraceHash(reinterpret_cast<const uint8_t*>("dat"), 3));
    EXPECT_EQ(kApiTraceAdvapi32_RegCreateKeyA, 6606);
    EXPECT_EQ(kApiTraceAdvapi32_RegOpenKeyA, 6627);
    EXPECT_EQ(kApiTraceAdvapi32_RegSetValueExA, 6650);
}

// RegNotifyChangeKeyValue is an endless sleep: one thread moves the uptime
// on by 10,000 ms, two make the caller wait.
TEST_P(Win32Registry, ChangeNotificationNeverComes) {
    const uint32_t uptime = h.machine->uptimeBase;
    EXPECT_EQ(h.Call(kAdvapi, "RegNotifyChangeKeyValue", {Key("Watched"), 1, 4, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.machine->uptimeBase, uptime + 10000);
    h.AddThread();
    EXPECT_EQ(h.Call(kAdvapi, "RegNotifyChangeKeyValue", {0, 0, 0, 0, 0}), 50);
    EXPECT_EQ(h.State(), kEmuThreadWaiting);
    EXPECT_EQ(h.machine->uptimeBase, uptime + 10000);
}

struct RegistryScenario : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, RegistryScenario, ::testing::ValuesIn(kForms), FormNamer());

// A mingw-built program plants an autostart value, builds and removes a key
// tree, reads through the ANSI, wide, native and shell functions, sizes wide
// reads from RegQueryInfoKeyW and keeps INI settings; each failed check is a
// bit of its exit code.
TEST_P(RegistryScenario, AutostartProgram) {
    const ScenarioRun run = RunScenario("registry_autostart", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
