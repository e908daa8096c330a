// The process environment handlers on the harness, in every form: variables,
// expansion, the block's copies, the command line split for argv, the
// standard handles and the start-up record.
#include <gtest/gtest.h>

#include <string>

#include "api/errors.h"
#include "machine/vm.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr char kKernel32[] = "kernel32.dll";
constexpr char kPath[] = "C:\\WINDOWS\\system32;C:\\WINDOWS;C:\\WINDOWS\\System32\\Wbem";

struct Environment : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    // Terminated guest text, read page by page so no read crosses its end.
    Bytes ReadUnits(uint64_t address, size_t unit, size_t limit) {
        Bytes out;
        while (out.size() < limit * unit) {
            const size_t chunk = 0x1000 - (address & 0xFFF);
            const Bytes bytes = h.Peek(address, chunk);
            for (size_t i = 0; i + unit <= bytes.size(); i += unit) {
                if (!bytes[i] && (unit == 1 || !bytes[i + 1]))
                    return out;
                out.insert(out.end(), bytes.begin() + i, bytes.begin() + i + unit);
            }
            address += chunk;
        }
        return out;
    }
    std::string ReadText(uint64_t address, size_t limit = 4096) {
        const Bytes bytes = ReadUnits(address, 1, limit);
        return std::string(bytes.begin(), bytes.end());
    }
    std::u16string ReadWide(uint64_t address, size_t limit = 2048) {
        const Bytes bytes = ReadUnits(address, 2, limit);
        std::u16string out;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            out += static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
        return out;
    }
    // The block's entries as GetEnvironmentStrings copies them.
    std::vector<std::string> Entries() {
        EXPECT_EQ(h.Call(kKernel32, "GetEnvironmentStrings"), 0);
        std::vector<std::string> entries;
        for (uint64_t at = h.Rax(); at;) {
            std::string entry = ReadText(at);
            if (entry.empty())
                break;
            at += entry.size() + 1;
            entries.push_back(std::move(entry));
        }
        return entries;
    }
    uint64_t Set(const char* name, const char* value) {
        EXPECT_EQ(h.Call(kKernel32, "SetEnvironmentVariableA", {name ? h.Text(name) : 0, value ? h.Text(value) : 0}), 0);
        return h.Rax();
    }
    std::string Get(const char* name) {
        const uint64_t buffer = h.Room(2048);
        EXPECT_EQ(h.Call(kKernel32, "GetEnvironmentVariableA", {h.Text(name), buffer, 2048}), 0);
        return h.Rax() ? ReadText(buffer) : "(none)";
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, Environment, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Environment, GetEnvironmentVariableAtEverySize) {
    const uint64_t v = sizeof kPath - 1;
    for (const bool wide : {false, true}) {
        const char* api = wide ? "GetEnvironmentVariableW" : "GetEnvironmentVariableA";
        const uint64_t name = wide ? h.WideText(u"pAtH") : h.Text("pAtH");
        const uint64_t buffer = h.Room(256);
        h.Poke(buffer, Bytes(256, 0xEE));
        EXPECT_EQ(h.Call(kKernel32, api, {name, buffer, 0}), 0);
        EXPECT_EQ(h.Rax(), v + 1);
        EXPECT_EQ(h.Peek(buffer, 1), Bytes{0xEE}) << "size 0 writes nothing";
        EXPECT_EQ(h.Call(kKernel32, api, {name, buffer, v}), 0);
        EXPECT_EQ(h.Rax(), v + 1);
        EXPECT_EQ(h.Peek(buffer, wide ? 3 : 2), wide ? (Bytes{0, 0, 0xEE}) : (Bytes{0, 0xEE}));
        // A DWORD size: the upper half of the register does not count.
        EXPECT_EQ(h.Call(kKernel32, api, {name, buffer, (h.Wide() ? 0xFFFF000000000000ull : 0) | (v + 1)}), 0);
        EXPECT_EQ(h.Rax(), v);
        if (wide)
            EXPECT_EQ(ReadWide(buffer), u"C:\\WINDOWS\\system32;C:\\WINDOWS;C:\\WINDOWS\\System32\\Wbem");
        else
            EXPECT_EQ(ReadText(buffer), kPath);
        EXPECT_EQ(h.Peek(buffer + (wide ? 2 : 1) * (v + 1), 1), Bytes{0xEE});
    }
    EXPECT_EQ(h.Call(kKernel32, "GetEnvironmentVariableA", {h.Text("PATHEXTRA"), h.Room(8), 8}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 203u);
    EXPECT_EQ(h.Call(kKernel32, "GetEnvironmentVariableA", {0, h.Room(8), 8}), 0);
    EXPECT_EQ(h.LastError(), 203u);
}

TEST_P(Environment, SetMovesDeletesAndRefuses) {
    const std::vector<std::string> before = Entries();
    ASSERT_EQ(before.size(), 28u);
    EXPECT_EQ(Set("temp", "D:\\t"), 1u);
    std::vector<std::string> after = Entries();
    EXPECT_EQ(after.size(), 28u);
    EXPECT_EQ(after.back(), "temp=D:\\t") << "moved to the end";
    EXPECT_EQ(Get("TEMP"), "D:\\t");

    EXPECT_EQ(Set("TMP", nullptr), 1u);
    EXPECT_EQ(Get("TMP"), "(none)");
    EXPECT_EQ(Entries().size(), 27u);
    EXPECT_EQ(Set("TMP", nullptr), 0u);
    EXPECT_EQ(h.LastError(), 203u);

    for (const char* bad : {"a=b", ""}) {
        EXPECT_EQ(Set(bad, "x"), 0u) << bad;
        EXPECT_EQ(h.LastError(), 87u);
    }
    EXPECT_EQ(Set(nullptr, "x"), 0u);
    EXPECT_EQ(h.LastError(), 87u);

    // A name that starts with "=" is one, and setting it again replaces it.
    EXPECT_EQ(Set("=C:", "C:\\one"), 1u);
    EXPECT_EQ(Set("=c:", "C:\\two"), 1u);
    EXPECT_EQ(Get("=C:"), "C:\\two");
    EXPECT_EQ(Entries().back(), "=c:=C:\\two");
    EXPECT_EQ(Entries().size(), 28u);
}

TEST_P(Environment, TheBlockMovesWhenItOutgrowsItsRegion) {
    const uint64_t first = h.process->environment;
    const std::string value(250, 'v');
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(Set(("BIG" + std::to_string(i)).c_str(), value.c_str()), 1u);
    EXPECT_NE(h.process->environment, first);
    EXPECT_EQ(h.Peek(h.process->environment, 2), (Bytes{'A', 0}));
    const uint32_t field = h.Wide() ? 0x80 : 0x48;
    EXPECT_EQ(h.Wide() ? h.Peek64(h.process->processParameters + field)
                       : h.Peek32(h.process->processParameters + field),
              h.process->environment);
    EXPECT_EQ(Get("BIG11"), value);
    EXPECT_EQ(Get("windir"), "C:\\WINDOWS");
}

TEST_P(Environment, AFailedMoveKeepsTheOldBlock) {
    // No region node left: the new block cannot be allocated. (The nodes
    // dropped from the free list stay in their blocks, freed at teardown.)
    h.process->regions.limit = 0;
    h.process->regions.freeNodes = nullptr;
    const uint64_t block = h.process->environment;
    const uint64_t size = h.process->environmentSize;
    const std::string value(250, 'v');
    uint64_t result = 1;
    for (int i = 0; i < 12 && result; ++i)
        result = Set(("BIG" + std::to_string(i)).c_str(), value.c_str());
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(h.LastError(), 8u) << "from STATUS_NO_MEMORY";
    EXPECT_EQ(h.process->environment, block);
    EXPECT_GE(h.process->environmentSize, size);
    EXPECT_EQ(Get("windir"), "C:\\WINDOWS");
    EXPECT_EQ(Get("BIG0"), value);
}

TEST_P(Environment, ABlockWithoutTerminatorsEndsAtItsSize) {
    const uint64_t block = h.process->environment;
    const uint64_t units = h.process->environmentSize / 2;
    Bytes bytes = h.Peek(block, 2 * units);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        if (!bytes[i] && !bytes[i + 1])
            bytes[i] = 'x';
    }
    h.Poke(block, bytes);
    // What lies past the recorded size is never read.
    h.Poke(block + 2 * units, Bytes(64, 'y'));
    const uint64_t buffer = h.Room(8192);
    EXPECT_EQ(h.Call(kKernel32, "GetEnvironmentVariableA", {h.Text("ALLUSERSPROFILE"), buffer, 8192}), 0);
    EXPECT_EQ(h.Rax(), units - 16);
    EXPECT_EQ(ReadText(buffer).back(), 'x');

    h.process->environment = kUnmapped;
    EXPECT_EQ(h.Call(kKernel32, "GetEnvironmentVariableA", {h.Text("windir"), buffer, 8192}), 30);
}

TEST_P(Environment, ExpandReplacesKnownNames) {
    const struct {
        const char* source;
        const char* expanded;
    } cases[] = {
        {"%windir%\\x.exe", "C:\\WINDOWS\\x.exe"},
        {"a%NOPE%b%OS%", "a%NOPE%bWindows_NT"},
        {"50%", "50%"},
        {"%%", "%%"},
    };
    for (const auto& c : cases) {
        const uint64_t buffer = h.Room(512);
        EXPECT_EQ(h.Call(kKernel32, "ExpandEnvironmentStringsA", {h.Text(c.source), buffer, 512}), 0);
        EXPECT_EQ(ReadText(buffer), c.expanded) << c.source;
        EXPECT_EQ(h.Rax(), std::string(c.expanded).size() + 1);
        // The 8-bit form at size 0 asks one more.
        EXPECT_EQ(h.Call(kKernel32, "ExpandEnvironmentStringsA", {h.Text(c.source), 0, 0}), 0);
        EXPECT_EQ(h.Rax(), std::string(c.expanded).size() + 2);
    }
    // The wide form writes what fits, without a terminator.
    const uint64_t wide = h.Room(32);
    EXPECT_EQ(h.Call(kKernel32, "ExpandEnvironmentStringsW", {h.WideText(u"%OS%!"), wide, 3}), 0);
    EXPECT_EQ(h.Rax(), 12u);
    EXPECT_EQ(h.Peek(wide, 8), (Bytes{'W', 0, 'i', 0, 'n', 0, 0, 0}));
    // "%%" names the first entry that starts with "=".
    ASSERT_EQ(Set("=D:", "D:\\work"), 1u);
    const uint64_t buffer = h.Room(512);
    EXPECT_EQ(h.Call(kKernel32, "ExpandEnvironmentStringsA", {h.Text("<%%>"), buffer, 512}), 0);
    EXPECT_EQ(ReadText(buffer), "<D:=D:\\work>");

    // The output stops at 1,630 characters.
    ASSERT_EQ(Set("L", std::string(200, 'l').c_str()), 1u);
    std::string source;
    while (source.size() + 3 <= 1086)
        source += "%L%";
    const uint64_t big = h.Room(4096);
    EXPECT_EQ(h.Call(kKernel32, "ExpandEnvironmentStringsA", {h.Text(source), big, 4096}), 0);
    EXPECT_EQ(h.Rax(), 1631u);
    EXPECT_EQ(ReadText(big), std::string(1630, 'l'));
}

TEST_P(Environment, EnvironmentStringsAreFreedOnce) {
    const std::vector<std::string> entries = Entries();
    const uint64_t copy = h.Rax();
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(entries.front(), "ALLUSERSPROFILE=C:\\Documents and Settings\\All Users");
    EXPECT_EQ(h.Call(kKernel32, "FreeEnvironmentStringsA", {copy}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call(kKernel32, "FreeEnvironmentStringsA", {copy}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Call(kKernel32, "FreeEnvironmentStringsA", {h.process->environment}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call(kKernel32, "FreeEnvironmentStringsA", {h.Room(16)}), 0);
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(Environment, CommandLineToArgvKeepsThirtyTwoArguments) {
    std::u16string text = u"\"C:\\a b\\p.exe\"x";
    for (int i = 0; i < 39; ++i)
        text += u" w" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    const uint64_t count = h.Room(4);
    ASSERT_EQ(h.Call("shell32.dll", "CommandLineToArgvW", {h.WideText(text), count}), 0);
    const uint64_t block = h.Rax();
    ASSERT_NE(block, 0u);
    EXPECT_EQ(h.Peek32(count), 32u);
    const uint32_t pointer = h.Wide() ? 8 : 4;
    auto arg = [&](uint32_t i) {
        return h.Wide() ? h.Peek64(block + i * pointer) : h.Peek32(block + i * pointer);
    };
    EXPECT_EQ(ReadWide(arg(0)), u"C:\\a b\\p.exe");
    EXPECT_EQ(ReadWide(arg(1)), u"x");
    EXPECT_EQ(ReadWide(arg(31)), u"w" + std::u16string(1, u'a' + 29 % 26));
    EXPECT_EQ(arg(32), 0u);

    ASSERT_EQ(h.Call("shell32.dll", "CommandLineToArgvW", {h.WideText(u""), count}), 0);
    EXPECT_EQ(h.Peek32(count), 1u);
    EXPECT_EQ(ReadWide(h.Wide() ? h.Peek64(h.Rax()) : h.Peek32(h.Rax())),
              std::u16string(h.process->imagePath, h.process->imagePath + strlen(h.process->imagePath)));
}

TEST_P(Environment, StandardHandlesLiveInTheParameters) {
    const uint64_t params = h.process->processParameters;
    const uint32_t output = h.Wide() ? 0x28 : 0x1C;
    const uint64_t handle = h.Wide() ? 0x1122334455667788ull : 0x55667788u;
    if (h.Wide())
        h.Poke64(params + output, handle);
    else
        h.Poke32(params + output, static_cast<uint32_t>(handle));
    // STD_OUTPUT_HANDLE is a DWORD: what lies above its 32 bits is no part of it.
    const uint64_t which = (h.Wide() ? 0xABCD000000000000ull : 0) | 0xFFFFFFF5u;
    h.Cpu()->gpr[kCpuRax] = 0xFFFFFFFF00000000ull;
    EXPECT_EQ(h.Call(kKernel32, "GetStdHandle", {which}), 0);
    EXPECT_EQ(h.Rax(), handle);

    EXPECT_EQ(h.Call(kKernel32, "SetStdHandle", {0xFFFFFFF4u, 0x4444}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call(kKernel32, "GetStdHandle", {0xFFFFFFF4u}), 0);
    EXPECT_EQ(h.Rax(), 0x4444u);
    EXPECT_EQ(h.Peek32(params + (h.Wide() ? 0x30 : 0x20)), 0x4444u);

    EXPECT_EQ(h.Call(kKernel32, "GetStdHandle", {0xFFFFFFF3u}), 0);
    EXPECT_EQ(h.Rax(), ~0ull);
    EXPECT_EQ(h.LastError(), 6u);
    EXPECT_EQ(h.Call(kKernel32, "SetStdHandle", {7, 1}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
}

TEST_P(Environment, StartupInfoWithoutARecordIsEmpty) {
    const uint32_t size = h.Wide() ? 104 : 68;
    const uint64_t record = h.Room(128);
    h.Poke(record, Bytes(128, 0xEE));
    h.Cpu()->gpr[kCpuRax] = 0x77;
    EXPECT_EQ(h.Call(kKernel32, "GetStartupInfoW", {record}), 0);
    EXPECT_EQ(h.Rax(), 0x77u);
    Bytes expected(size, 0);
    expected[0] = static_cast<uint8_t>(size);
    expected.push_back(0xEE);
    EXPECT_EQ(h.Peek(record, size + 1), expected);
    EXPECT_EQ(h.Call(kKernel32, "GetStartupInfoA", {kReadOnly}), 30);
}

TEST_P(Environment, CommandLinesAreTheParameters) {
    EXPECT_EQ(h.Call(kKernel32, "GetCommandLineA"), 0);
    EXPECT_EQ(h.Rax(), h.process->commandLineA);
    EXPECT_EQ(h.Call(kKernel32, "GetCommandLineW"), 0);
    EXPECT_EQ(h.Rax(), h.process->commandLineW);
    EXPECT_EQ(ReadText(h.process->commandLineA).front(), '"');
}

}  // namespace
