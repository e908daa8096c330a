// The printf family: where each form finds its variable argument list, the
// output limits, DbgPrint's scratch output, and integer directives against
// the host's snprintf.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/api/string_calls.h"

namespace {

using apitest::Args;
using apitest::Bytes;
using apitest::Form;
using apitest::Harness;

class Format : public ::testing::TestWithParam<Form> {
protected:
    Harness h{GetParam()};
    const uint64_t out = h.Room(0x200);

    uint64_t Run(const char* module, const char* api, const Args& args) {
        return apitest::Answer(h, module, api, args);
    }
    std::string Output(size_t size) {
        const Bytes bytes = h.Peek(out, size);
        return std::string(bytes.begin(), bytes.end());
    }
    // Guest argument slots of the caller's width.
    uint64_t List(const std::vector<uint64_t>& values) {
        const uint64_t list = h.Room(8 * static_cast<uint32_t>(values.size()));
        for (size_t i = 0; i < values.size(); ++i) {
            if (h.Wide())
                h.Poke64(list + 8 * i, values[i]);
            else
                h.Poke32(list + 4 * i, static_cast<uint32_t>(values[i]));
        }
        return list;
    }
};

TEST_P(Format, VariadicListsRunFromTheRegistersIntoTheStack) {
    const uint64_t format = h.Text("%d %d %d %d|");
    EXPECT_EQ(Run("msvcrt.dll", "sprintf", {out, format, 1, 2, 3, 4}), 8u);
    EXPECT_EQ(Output(9), std::string("1 2 3 4|\0", 9));
    if (h.Wide()) {
        // R8 and R9 went into their home slots, right after RCX's and RDX's.
        const uint64_t homes = h.Cpu()->gpr[kCpuRsp] + 0x80;
        EXPECT_EQ(h.Peek64(homes + 16), 1u);
        EXPECT_EQ(h.Peek64(homes + 24), 2u);
    }
    const uint64_t three = h.Text("%d-%d-%d");
    EXPECT_EQ(Run("msvcrt.dll", "_snprintf", {out, 100, three, 7, 8, 9}), 5u);
    EXPECT_EQ(Output(6), std::string("7-8-9\0", 6));
    EXPECT_EQ(Run("user32.dll", "wsprintfA", {out, three, 4, 5, 6}), 5u);
    EXPECT_EQ(Output(5), "4-5-6");
    const uint64_t six = h.Text("%x%x%x%x%x%x");
    EXPECT_EQ(Run("ntdll.dll", "sprintf", {out, six, 1, 2, 3, 4, 5, 6}), 6u);
    EXPECT_EQ(Output(7), std::string("123456\0", 7));
}

TEST_P(Format, ListFormsTakeTheListArgument) {
    const uint64_t list = List({0xAB, 0xFFFFFFFF});
    EXPECT_EQ(Run("msvcrt.dll", "vsprintf", {out, h.Text("%X/%d"), list}), 5u);
    EXPECT_EQ(Output(6), std::string("AB/-1\0", 6));
    h.Poke(out, Bytes(8, 0xEE));
    EXPECT_EQ(Run("msvcrt.dll", "_vsnprintf", {out, 3, h.Text("%X/%d"), list}), 5u);
    EXPECT_EQ(h.Peek(out, 4), (Bytes{'A', 'B', '/', 0xEE}));  // cut, no terminator
    EXPECT_EQ(Run("user32.dll", "wvsprintfW", {out, h.WideText(u"%x"), list}), 2u);
    EXPECT_EQ(h.Peek(out, 6), (Bytes{'a', 0, 'b', 0, 0, 0}));
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(Run("msvcrt.dll", "_vsnwprintf", {out, 2, h.WideText(u"%d"), list}), 3u);
    EXPECT_EQ(h.Peek(out, 6), (Bytes{'1', 0, '7', 0, 0xEE, 0xEE}));
}

TEST_P(Format, WideOutputLimitsAreCountsOfCharacters) {
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(Run("msvcrt.dll", "_snwprintf", {out, 4, h.WideText(u"%d%d"), 12, 345}), 5u);
    EXPECT_EQ(h.Peek(out, 10), (Bytes{'1', 0, '2', 0, '3', 0, '4', 0, 0xEE, 0xEE}));
    // Twice a huge count is not cut to 32 bits.
    EXPECT_EQ(Run("msvcrt.dll", "_snwprintf", {out, 0x80000000, h.WideText(u"ok")}), 2u);
    EXPECT_EQ(h.Peek(out, 6), (Bytes{'o', 0, 'k', 0, 0, 0}));
    // A wide string argument keeps its units whole.
    EXPECT_EQ(Run("msvcrt.dll", "swprintf", {out, h.WideText(u"%s"), h.WideText(u"\u0141")}), 1u);
    EXPECT_EQ(h.Peek(out, 4), (Bytes{0x41, 0x01, 0, 0}));
}

TEST_P(Format, DbgPrintAndPrintf) {
    EXPECT_EQ(Run("ntdll.dll", "DbgPrint", {h.Text("<%d>"), 5}), 3u);
    const Bytes scratch = h.Peek(h.Cpu()->gpr[kCpuRsp] - 1024, 4);
    EXPECT_EQ(std::string(scratch.begin(), scratch.end()), std::string("<5>\0", 4));
    h.Cpu()->gpr[kCpuRax] = 0;
    EXPECT_EQ(Run("msvcrt.dll", "printf", {h.Text("%s"), apitest::kUnmapped}), 16u);
    EXPECT_EQ(Run("msvcrt.dll", "wprintf", {h.WideText(u"x")}), 16u);
}

// A null string prints as "(null)" in the output's width; an unreadable one
// still faults (below).
TEST_P(Format, NullStringsPrintAsNull) {
    EXPECT_EQ(Run("msvcrt.dll", "sprintf", {out, h.Text("<%s|%ls|%ws>"), 0, 0, 0}), 22u);
    EXPECT_EQ(Output(23), std::string("<(null)|(null)|(null)>\0", 23));
    EXPECT_EQ(Run("msvcrt.dll", "swprintf", {out, h.WideText(u"%s%ls"), 0, 0}), 12u);
    const Bytes wide = h.Peek(out, 4);
    EXPECT_EQ(wide, (Bytes{'(', 0, 'n', 0}));
    EXPECT_EQ(Run("user32.dll", "wsprintfA", {out, h.Text("%s."), 0}), 7u);
    EXPECT_EQ(Output(8), std::string("(null).\0", 8));
}

TEST_P(Format, FaultsReachTheGuest) {
    EXPECT_EQ(h.Call("msvcrt.dll", "sprintf", {apitest::kUnmapped, h.Text("x")}),
              kCpuStatusPageFault);
    EXPECT_EQ(h.Call("msvcrt.dll", "sprintf", {out, h.Text("%s"), apitest::kUnmapped}),
              kCpuStatusPageFault);
    EXPECT_EQ(h.Call("msvcrt.dll", "sprintf", {out, apitest::kUnmapped}), kCpuStatusPageFault);
}

TEST_P(Format, IntegerDirectivesAsTheHostFormatsThem) {
    static const char* const kDirectives[] = {"%d",  "%5d", "%-5d|", "%05d",   "%+d", "% d",
                                              "%.3d", "%i", "%u",    "%x",     "%X",  "%08x",
                                              "%o",  "%ld", "%lx",  "%-+7i|", "%c"};
    static const int32_t kValues[] = {0, 7, -7, 42, 0x7FFFFFFF, INT32_MIN, -1, 65};
    for (const char* directive : kDirectives) {
        const uint64_t format = h.Text(directive);
        for (int32_t value : kValues) {
            // The formatter ends its converted text at a NUL, so %c of 0 gives nothing.
            if (directive[1] == 'c' && (value & 0xFF) == 0)
                continue;
            SCOPED_TRACE(std::string(directive) + " " + std::to_string(value));
            // The host's long is 64 bits: its directive drops the l.
            std::string host = directive;
            if (const size_t l = host.find('l'); l != std::string::npos)
                host.erase(l, 1);
            char expected[64];
            const int length = std::snprintf(expected, sizeof expected, host.c_str(), value);
            // The upper half of a 64-bit slot is ignored.
            const uint64_t slot = static_cast<uint32_t>(value) | 0xDEAD000000000000ull;
            EXPECT_EQ(Run("msvcrt.dll", "sprintf", {out, format, h.Wide() ? slot : slot & 0xFFFFFFFF}),
                      static_cast<uint64_t>(length));
            EXPECT_EQ(Output(static_cast<size_t>(length) + 1), std::string(expected, length + 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, Format, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

}  // namespace
