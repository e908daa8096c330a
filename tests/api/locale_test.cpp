// The character, code-page and locale handlers: counted strings,
// conversions, CompareString, LCMapString, GetStringTypeW, GetCPInfo,
// GetLocaleInfo, the lstr functions with and without a debugger, and the
// Char functions.
#include <gtest/gtest.h>

#include <string>

#include "api/locale/collation.h"
#include "tests/api/string_calls.h"

namespace {

using apitest::Args;
using apitest::Bytes;
using apitest::Form;
using apitest::Harness;
using apitest::kUnmapped;

constexpr uint64_t kFalse = 0;
constexpr uint32_t NORM_IGNORECASE = 1;
constexpr uint32_t LCMAP_LOWERCASE = 0x100;
constexpr uint32_t LCMAP_UPPERCASE = 0x200;
constexpr uint32_t LOCALE_RETURN_NUMBER = 0x20000000;

class Locale : public ::testing::TestWithParam<Form> {
protected:
    Harness h{GetParam()};

    uint64_t Run(const char* module, const char* api, const Args& args) {
        return apitest::Answer(h, module, api, args);
    }
    uint64_t K32(const char* api, const Args& args) { return Run("kernel32.dll", api, args); }
    uint64_t Nt(const char* api, const Args& args) { return Run("ntdll.dll", api, args); }
    uint64_t User(const char* api, const Args& args) { return Run("user32.dll", api, args); }

    // Length, MaximumLength and Buffer of an ANSI_STRING or UNICODE_STRING.
    uint32_t Size() const { return h.Wide() ? 16 : 8; }
    uint64_t Counted(uint16_t length, uint16_t maximum, uint64_t buffer) {
        const uint64_t record = h.Room(16);
        h.Poke32(record, length | static_cast<uint32_t>(maximum) << 16);
        h.PokePointer(record + (h.Wide() ? 8 : 4), buffer);
        return record;
    }
    uint16_t Length(uint64_t record) { return static_cast<uint16_t>(h.Peek32(record)); }
    uint16_t Maximum(uint64_t record) { return static_cast<uint16_t>(h.Peek32(record) >> 16); }
    uint64_t Buffer(uint64_t record) {
        return h.Wide() ? h.Peek64(record + 8) : h.Peek32(record + 4);
    }
    uint64_t Region(uint64_t size) { return apitest::Region(h, size); }
};

TEST_P(Locale, InitCountedStringsSaturateTheirLengths) {
    const uint64_t record = h.Room(16);
    h.Poke(record, Bytes(16, 0xEE));
    const uint64_t text = h.Text("hello");
    Nt("RtlInitAnsiString", {record, text});
    EXPECT_EQ(Length(record), 5);
    EXPECT_EQ(Maximum(record), 6);
    EXPECT_EQ(Buffer(record), text);
    if (h.Wide()) {
        EXPECT_EQ(h.Peek32(record + 4), 0u);  // the padding
    }
    const uint64_t wide = h.WideText(u"hello");
    Nt("RtlInitUnicodeString", {record, wide});
    EXPECT_EQ(Length(record), 10);
    EXPECT_EQ(Maximum(record), 12);
    Nt("RtlInitString", {record, 0});
    EXPECT_EQ(Length(record) | Maximum(record) | Buffer(record), 0u);

    const uint64_t big = Region(0x30000);
    h.Poke(big, Bytes(0x10000, 'a'));
    Nt("RtlInitAnsiString", {record, big});
    EXPECT_EQ(Length(record), 0xFFFE);
    EXPECT_EQ(Maximum(record), 0xFFFF);
    h.Poke(big, Bytes(0x10000, 'a'));
    h.Poke(big + 0x10000, {0, 0});
    Nt("RtlInitUnicodeString", {record, big});  // 32,768 units
    EXPECT_EQ(Length(record), 0xFFFC);
    EXPECT_EQ(Maximum(record), 0xFFFE);
    EXPECT_EQ(h.Call("ntdll.dll", "RtlInitAnsiString", {kUnmapped, text}), kCpuStatusPageFault);
}

TEST_P(Locale, AnsiToUnicodeConversion) {
    const uint64_t source = Counted(3, 4, h.Text("abc"));
    const uint64_t destination = Counted(0, 0, 0);
    EXPECT_EQ(Nt("RtlAnsiStringToUnicodeString", {destination, source, 1}), 0u);
    EXPECT_EQ(Length(destination), 6);
    EXPECT_EQ(Maximum(destination), 8);
    ASSERT_NE(Buffer(destination), 0u);
    EXPECT_EQ(h.Peek(Buffer(destination), 8), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0}));
    Nt("RtlFreeUnicodeString", {destination});
    EXPECT_EQ(Length(destination), 6);  // the record is left alone

    const uint64_t room = h.Room(16);
    h.Poke(room, Bytes(16, 0xEE));
    const uint64_t small = Counted(0, 6, room);
    EXPECT_EQ(Nt("RtlAnsiStringToUnicodeString", {small, source, kFalse}), 0x80000005u);
    EXPECT_EQ(h.Peek(room, 1), Bytes{0xEE});
    const uint64_t fits = Counted(0, 8, room);
    EXPECT_EQ(Nt("RtlAnsiStringToUnicodeString", {fits, source, kFalse}), 0u);
    EXPECT_EQ(h.Peek(room, 10), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0, 0xEE, 0xEE}));
    EXPECT_EQ(Maximum(fits), 8);

    const uint64_t big = Region(0x10000);
    EXPECT_EQ(Nt("RtlAnsiStringToUnicodeString", {destination, Counted(0x7FFF, 0x8000, big), 1}),
              0xC00000F0u);
    EXPECT_EQ(Nt("RtlAnsiStringToUnicodeString", {destination, Counted(0x7FFE, 0x8000, big), 1}),
              0u);
    EXPECT_EQ(Nt("RtlAnsiStringToUnicodeString", {destination, Counted(1, 1, 0), 1}), 0xC000000Du);
    EXPECT_EQ(Nt("RtlAnsiStringToUnicodeString", {destination, kUnmapped, 1}), 0xC0000005u);
    EXPECT_EQ(h.Call("ntdll.dll", "RtlAnsiStringToUnicodeString", {kUnmapped, source, kFalse}),
              kCpuStatusPageFault);
}

TEST_P(Locale, EqualUnicodeStrings) {
    const uint64_t upper = Counted(6, 8, h.WideText(u"ABC"));
    const uint64_t lower = Counted(6, 8, h.WideText(u"abc"));
    const uint64_t shorter = Counted(4, 8, h.WideText(u"ab"));
    EXPECT_EQ(Nt("RtlEqualUnicodeString", {upper, lower, 1}), 1u);
    EXPECT_EQ(Nt("RtlEqualUnicodeString", {lower, upper, 1}), 1u);
    EXPECT_EQ(Nt("RtlEqualUnicodeString", {lower, upper, 0}), 0u);
    EXPECT_EQ(Nt("RtlEqualUnicodeString", {lower, lower, 0}), 1u);
    EXPECT_EQ(Nt("RtlEqualUnicodeString", {lower, shorter, 1}), 0u);
    EXPECT_EQ(Nt("RtlEqualUnicodeString", {lower, kUnmapped, 1}), 0u);
    EXPECT_EQ(Nt("RtlEqualUnicodeString", {lower, Counted(6, 8, 0), 1}), 0u);
}

TEST_P(Locale, ConversionsIntoTooSmallABufferFail) {
    const uint64_t text = h.Text("abc");
    const uint64_t wide = h.WideText(u"ab\u0141");
    const uint64_t out = h.Room(32);
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(K32("MultiByteToWideChar", {0, 0, text, 0xFFFFFFFF, 0, 0}), 4u);
    EXPECT_EQ(K32("MultiByteToWideChar", {0, 0, text, 0, out, 8}), 0u);
    EXPECT_EQ(K32("MultiByteToWideChar", {0, 0, text, 0xFFFFFFFF, out, 8}), 4u);
    EXPECT_EQ(h.Peek(out, 10), (Bytes{'a', 0, 'b', 0, 'c', 0, 0, 0, 0xEE, 0xEE}));
    // What fits is written, and the call fails.
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(K32("MultiByteToWideChar", {0, 0, text, 3, out, 2}), 0u);
    EXPECT_EQ(h.LastError(), 122u);
    EXPECT_EQ(h.Peek(out, 6), (Bytes{'a', 0, 'b', 0, 0xEE, 0xEE}));
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wide, 0xFFFFFFFF, 0, 0, 0, 0}), 4u);
    EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wide, 0xFFFFFFFF, out, 3, 0, 0}), 0u);
    EXPECT_EQ(h.LastError(), 122u);
    EXPECT_EQ(h.Peek(out, 4), (Bytes{'a', 'b', 'L', 0xEE}));
    EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wide, 0xFFFFFFFF, out, 16, 0, 0}), 4u);
    EXPECT_EQ(h.Peek(out, 5), (Bytes{'a', 'b', 'L', 0, 0xEE}));
    EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wide, 0, out, 16, 0, 0}), 0u);
    // A fault while measuring is not reported.
    EXPECT_EQ(K32("MultiByteToWideChar", {0, 0, kUnmapped, 0xFFFFFFFF, out, 8}), 0u);
    EXPECT_EQ(h.Call("kernel32.dll", "MultiByteToWideChar", {0, 0, kUnmapped, 2, out, 8}),
              kCpuStatusPageFault);
}

// The ANSI code page is 1252 under each of its names; other code pages keep
// the low byte. U+0080 has no byte in 1252, U+0141 a best fit.
TEST_P(Locale, TheAnsiCodePageIs1252BothWays) {
    const uint64_t bytes = h.Text("\x80\x81\x8A\x9F\xE9");
    const uint64_t wide = h.WideText(u"\u20AC\u0081\u0160\u0178\u00E9\u0080\u0141\u4E2D");
    const uint64_t out = h.Room(32);
    const uint64_t used = h.Room(4);
    for (uint32_t codePage : {0u, 3u, 1252u}) {
        SCOPED_TRACE(codePage);
        h.Poke(out, Bytes(16, 0xEE));
        EXPECT_EQ(K32("MultiByteToWideChar", {codePage, 0, bytes, 5, out, 8}), 5u);
        EXPECT_EQ(h.Peek(out, 10), (Bytes{0xAC, 0x20, 0x81, 0, 0x60, 0x01, 0x78, 0x01, 0xE9, 0}));
        h.Poke32(used, 7);
        EXPECT_EQ(K32("WideCharToMultiByte", {codePage, 0, wide, 5, out, 8, 0, used}), 5u);
        EXPECT_EQ(h.Peek(out, 5), (Bytes{0x80, 0x81, 0x8A, 0x9F, 0xE9}));
        EXPECT_EQ(h.Peek32(used), 0u);
        EXPECT_EQ(K32("WideCharToMultiByte", {codePage, 0, wide, 8, out, 8, 0, used}), 8u);
        EXPECT_EQ(h.Peek(out, 8), (Bytes{0x80, 0x81, 0x8A, 0x9F, 0xE9, '?', 'L', '?'}));
        EXPECT_EQ(h.Peek32(used), 1u);
    }
    EXPECT_EQ(K32("WideCharToMultiByte", {0, 0x400, wide + 10, 3, out, 8, h.Text("#"), 0}), 3u);
    EXPECT_EQ(h.Peek(out, 3), (Bytes{'#', '#', '#'}));
    h.Poke32(used, 7);
    EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wide + 10, 3, 0, 0, 0, used}), 3u);
    EXPECT_EQ(h.Peek32(used), 1u);
    EXPECT_EQ(K32("MultiByteToWideChar", {437, 0, bytes, 1, out, 8}), 1u);
    EXPECT_EQ(h.Peek(out, 2), (Bytes{0x80, 0}));
    EXPECT_EQ(K32("WideCharToMultiByte", {65001, 0, wide, 1, out, 8, 0, 0}), 1u);
    EXPECT_EQ(h.Peek(out, 1), Bytes{0xAC});
}

TEST_P(Locale, CompareStringSortsInWordOrder) {
    struct Case {
        const char* one;
        const char* two;
        uint32_t flags;
        int32_t count1;
        int32_t count2;
        uint64_t result;
    };
    const Case cases[] = {
        {"a", "B", 0, -1, -1, 1},          {"b", "A", 0, -1, -1, 3},
        {"B", "a", 0, -1, -1, 3},          {"a", "A", NORM_IGNORECASE, -1, -1, 2},
        {"a", "B", NORM_IGNORECASE, -1, -1, 1}, {"b", "A", NORM_IGNORECASE, -1, -1, 3},
        {"", "a", 0, -1, -1, 1},           {"", "", 0, -1, -1, 2},
        {"a", "", 0, -1, -1, 3},           {"ab", "abc", 0, -1, -1, 1},
        {"abc", "ab", 0, -1, -1, 3},       {"abc", "abd", 0, 2, 2, 2},
        {"abc", "abc", 0, 0, 3, 1},        {"1", "2", 0, -1, -1, 1},
        {"a", "A", 0, -1, -1, 1},          {"_", "A", 0, -1, -1, 1},
        {"9", "a", 0, -1, -1, 1},          {"co-op", "coop", 0, -1, -1, 3},
        {"coop", "co-op", 0, -1, -1, 1},   {"co-op", "coop-", 0, -1, -1, 3},
        {"a-b", "ab", NORM_IGNORECASE, -1, -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.one) + " " + c.two + " " + std::to_string(c.flags));
        const Args narrow{0, c.flags, h.Text(c.one), static_cast<uint32_t>(c.count1),
                          h.Text(c.two), static_cast<uint32_t>(c.count2)};
        EXPECT_EQ(K32("CompareStringA", narrow), c.result);
        std::u16string one(c.one, c.one + std::char_traits<char>::length(c.one));
        std::u16string two(c.two, c.two + std::char_traits<char>::length(c.two));
        const Args wide{0, c.flags, h.WideText(one), static_cast<uint32_t>(c.count1),
                        h.WideText(two), static_cast<uint32_t>(c.count2)};
        EXPECT_EQ(K32("CompareStringW", wide), c.result);
    }
    EXPECT_EQ(K32("CompareStringA", {0, 0, 0, 1, h.Text("a"), 1}), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(K32("CompareStringA", {0, 0, h.Text("a"), 1, h.Text("a"), 0}), 0u);
    EXPECT_EQ(h.LastError(), 2u);
    EXPECT_TRUE(h.Carry());
}

// The generated sort weights: every character below U+0180 at its own
// index, then the rest of code page 1252, Greek and Cyrillic in code order.
TEST(SortWeights, IndexTheLatinCharactersByCode) {
    ASSERT_EQ(kApiSortWeightCount, 797u);
    for (uint32_t i = 0; i < kApiSortWeightCount; ++i) {
        if (i < 0x180)
            EXPECT_EQ(kApiSortWeights[i].code, i);
        else
            EXPECT_GT(kApiSortWeights[i].code, kApiSortWeights[i - 1].code);
    }
    EXPECT_EQ(kApiSortWeights[kApiSortWeightCount - 1].code, 0x2122);
    EXPECT_EQ(kApiSortWeights[0xDF].second, kApiSortWeights[0xDF].primary);  // ss
    EXPECT_EQ(kApiSortWeights['-'].special, 0x82);
}

// Letters beyond ASCII: the diacritic counts after the letter and before
// the case, the ANSI code page reads as 1252, and lstrcmp answers -1, 0, 1.
TEST_P(Locale, LatinLettersSortByLetterThenDiacriticThenCase) {
    struct Case {
        std::u16string one;
        std::u16string two;
        uint32_t flags;
        uint64_t result;
    };
    const Case cases[] = {
        {u"\u00C4bc", u"\u00E4BC", NORM_IGNORECASE, 2}, {u"\u00C4bc", u"\u00E4BC", 0, 3},
        {u"\u00E4", u"b", 0, 1},                          {u"a", u"\u00E4", NORM_IGNORECASE, 1},
        {u"\u0141", u"\u0142", NORM_IGNORECASE, 2},      {u"\u0178", u"\u00FF", NORM_IGNORECASE, 2},
        {u"\u00DF", u"ss", 0, 2},                         {u"\u00C6", u"AE", 0, 2},
        {u"\u0153", u"oe", 0, 2},                         {u"\u0142", u"m", 0, 1},
        {u"\u20AC", u"0", 0, 1},                          {u"\u0410", u"z", 0, 3},
        {u"\u00AD", u"", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.one[0]) + " " + std::to_string(c.two[0]));
        EXPECT_EQ(K32("CompareStringW", {0, c.flags, h.WideText(c.one), 0xFFFFFFFF,
                                         h.WideText(c.two), 0xFFFFFFFF}),
                  c.result);
        const char* lstr = c.flags & NORM_IGNORECASE ? "lstrcmpiW" : "lstrcmpW";
        EXPECT_EQ(K32(lstr, {h.WideText(c.one), h.WideText(c.two)}),
                  static_cast<uint64_t>(static_cast<int64_t>(c.result) - 2));
    }
    EXPECT_EQ(K32("lstrcmpiA", {h.Text("\xC4\x8A"), h.Text("\xE4\x9A")}), 0u);
    EXPECT_EQ(K32("lstrcmpA", {h.Text("\x80"), h.Text("0")}), ~0ull);
    EXPECT_EQ(K32("CompareStringA", {0, 0, h.Text("\x8C"), 0xFFFFFFFF, h.Text("oe"), 0xFFFFFFFF}),
              3u);
}

TEST_P(Locale, LCMapStringWritesOnlyWhatFits) {
    const uint64_t source = h.Text("MiXed");
    const uint64_t out = h.Room(16);
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(K32("LCMapStringA", {0, LCMAP_LOWERCASE, source, 0xFFFFFFFF, out, 6}), 6u);
    EXPECT_EQ(h.Peek(out, 7), (Bytes{'m', 'i', 'x', 'e', 'd', 0, 0xEE}));
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(K32("LCMapStringA", {0, LCMAP_UPPERCASE, source, 0xFFFFFFFF, out, 5}), 0u);
    EXPECT_EQ(h.LastError(), 122u);
    EXPECT_EQ(h.Peek(out, 1), Bytes{0xEE});
    EXPECT_EQ(K32("LCMapStringA", {0, LCMAP_UPPERCASE, source, 5, out, 0}), 5u);
    EXPECT_EQ(K32("LCMapStringA", {0, LCMAP_UPPERCASE, source, 0, out, 6}), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(K32("LCMapStringA", {0, 0x400, source, 5, out, 6}), 0u);
    EXPECT_EQ(h.LastError(), 1004u);
    EXPECT_EQ(K32("LCMapStringA", {0, LCMAP_UPPERCASE, source, 0x10001, out, 6}), 0u);
    const uint64_t wide = h.WideText(u"a\u0161Z");
    EXPECT_EQ(K32("LCMapStringW", {0, LCMAP_UPPERCASE, wide, 3, out, 3}), 3u);
    EXPECT_EQ(h.Peek(out, 6), (Bytes{'A', 0, 0x61, 0x01, 'Z', 0}));
}

TEST_P(Locale, StringTypesCodePageAndLocale) {
    const uint64_t text = h.WideText(u"\u0009\u00B2\u00E9\u0100");
    const uint64_t types = h.Room(16);
    const std::pair<uint32_t, Bytes> expected[] = {
        {1, {0x68, 0x02, 0x14, 0x02, 0x02, 0x03, 0, 0}},
        {2, {0x09, 0, 0x03, 0, 0x01, 0, 0, 0}},
        {4, {0x08, 0, 0, 0, 0x03, 0x80, 0, 0}},
    };
    for (const auto& [type, words] : expected) {
        EXPECT_EQ(K32("GetStringTypeW", {type, text, 4, types}), 1u) << type;
        EXPECT_EQ(h.Peek(types, 8), words) << type;
    }
    EXPECT_EQ(K32("GetStringTypeW", {1, text, 0xFFFFFFFF, types}), 1u);
    EXPECT_EQ(h.Peek(types, 10), (Bytes{0x68, 0x02, 0x14, 0x02, 0x02, 0x03, 0, 0, 0x20, 0x02}));
    EXPECT_EQ(K32("GetStringTypeW", {3, text, 4, types}), 0u);
    EXPECT_EQ(h.LastError(), 1004u);
    EXPECT_EQ(K32("GetStringTypeW", {1, text, 0, types}), 0u);
    EXPECT_EQ(h.LastError(), 87u);

    const uint64_t info = h.Room(32);
    h.Poke(info, Bytes(20, 0xEE));
    EXPECT_EQ(K32("GetCPInfo", {1252, info}), 1u);
    Bytes cpinfo(18, 0);
    cpinfo[0] = 1;
    cpinfo[4] = '?';
    cpinfo.push_back(0xEE);
    EXPECT_EQ(h.Peek(info, 19), cpinfo);

    const std::string english("English\0", 8);
    for (uint32_t size = 0; size <= 8; ++size) {
        SCOPED_TRACE(size);
        h.Poke(info, Bytes(20, 0xEE));
        EXPECT_EQ(K32("GetLocaleInfoA", {0x409, 2, info, size}), size ? size : 8);
        Bytes narrow(english.begin(), english.begin() + size);
        if (size)
            narrow.back() = 0;
        narrow.push_back(0xEE);
        EXPECT_EQ(h.Peek(info, narrow.size()), narrow);
        EXPECT_EQ(K32("GetLocaleInfoW", {0x409, 2, info, size}), size ? size : 8);
        EXPECT_EQ(K32("GetLocaleInfoA", {0x409, LOCALE_RETURN_NUMBER | 2, info, size}),
                  size == 0 || size >= 4 ? 4u : 0u);
        EXPECT_EQ(K32("GetLocaleInfoW", {0x409, LOCALE_RETURN_NUMBER | 2, info, size}),
                  size == 1 ? 0u : 2u);
    }
    h.Poke(info, Bytes(20, 0xEE));
    EXPECT_EQ(K32("GetLocaleInfoW", {0x409, 2, info, 3}), 3u);
    EXPECT_EQ(h.Peek(info, 7), (Bytes{'E', 0, 'n', 0, 0, 0, 0xEE}));
    EXPECT_EQ(K32("GetLocaleInfoA", {0x409, LOCALE_RETURN_NUMBER, info, 4}), 4u);
    EXPECT_EQ(h.Peek32(info), 9u);
}

TEST_P(Locale, LstrFunctionsSwallowFaultsUnlessDebugged) {
    const uint64_t out = h.Room(32);
    h.Cpu()->rflags &= ~0x40ull;
    EXPECT_EQ(K32("lstrlenA", {kUnmapped}), 0u);
    EXPECT_TRUE(h.Cpu()->rflags & 0x40);
    EXPECT_EQ(K32("lstrlenA", {0}), 0u);
    EXPECT_EQ(K32("lstrlenW", {h.WideText(u"four")}), 4u);
    h.Poke(out, {'x'});
    EXPECT_EQ(K32("lstrcpynA", {out, kUnmapped, 8}), 0u);
    EXPECT_EQ(K32("lstrcatA", {kUnmapped, h.Text("a")}), 0u);
    // A debug port, not the PEB's byte, makes the fault the guest's.
    h.process->debugPort = h.mainThread;
    EXPECT_EQ(h.Call("kernel32.dll", "lstrlenA", {kUnmapped}), kCpuStatusPageFault);
    EXPECT_EQ(h.Call("kernel32.dll", "lstrcpynA", {out, kUnmapped, 8}), kCpuStatusPageFault);
    h.process->debugPort = nullptr;

    h.Poke(out, Bytes(16, 0xEE));
    const uint64_t text = h.Text("abcdef");
    EXPECT_EQ(K32("lstrcpynA", {out, text, 4}), out);
    EXPECT_EQ(h.Peek(out, 5), (Bytes{'a', 'b', 'c', 0, 0xEE}));
    EXPECT_EQ(K32("lstrcpynA", {out, text, 0}), out);
    EXPECT_EQ(K32("lstrcpyA", {out, text}), out);
    EXPECT_EQ(h.Peek(out, 8), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 0, 0xEE}));
    EXPECT_EQ(K32("lstrcatA", {out, h.Text("gh")}), out);
    EXPECT_EQ(h.Peek(out, 9), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0}));
    // Twice a huge count is capped, not cut to 32 bits.
    h.Poke(out, Bytes(16, 0xEE));
    EXPECT_EQ(K32("lstrcpynW", {out, h.WideText(u"hi"), 0x80000000}), out);
    EXPECT_EQ(h.Peek(out, 7), (Bytes{'h', 0, 'i', 0, 0, 0, 0xEE}));

    EXPECT_EQ(K32("lstrcmpA", {h.Text("a"), h.Text("b")}), ~0ull);
    EXPECT_EQ(K32("lstrcmpiW", {h.WideText(u"ABC"), h.WideText(u"abc")}), 0u);
    EXPECT_EQ(K32("lstrcmpA", {0, h.Text("b")}), ~0ull);
    EXPECT_EQ(h.LastError(), 87u);
}

TEST_P(Locale, CharFunctions) {
    EXPECT_EQ(User("CharUpperA", {0x61}), 0x41u);
    EXPECT_EQ(User("CharLowerA", {0x141}), 0x61u);
    EXPECT_EQ(User("CharLowerW", {0x141}), 0x161u);
    const uint64_t text = h.Text("MiXed\xC0!");
    EXPECT_EQ(User("CharUpperA", {text}), text);
    EXPECT_EQ(h.Peek(text, 8), (Bytes{'M', 'I', 'X', 'E', 'D', 0xC0, '!', 0}));
    const uint64_t wide = h.WideText(u"a\u0141B");
    EXPECT_EQ(User("CharLowerW", {wide}), wide);
    EXPECT_EQ(h.Peek(wide, 8), (Bytes{'a', 0, 0x61, 0x01, 'b', 0, 0, 0}));
    EXPECT_EQ(User("CharUpperBuffA", {text, 2}), 2u);
    EXPECT_EQ(User("CharLowerBuffA", {text, 3}), 3u);
    EXPECT_EQ(h.Peek(text, 4), (Bytes{'m', 'i', 'x', 'E'}));
    EXPECT_EQ(User("CharUpperBuffW", {wide, 0}), 0u);
    EXPECT_EQ(User("CharUpperBuffW", {wide, 2}), 2u);
    EXPECT_EQ(h.Peek(wide, 4), (Bytes{'A', 0, 0x41, 0x01}));
    EXPECT_EQ(User("CharNextA", {text}), text + 1);
    EXPECT_EQ(User("CharNextA", {text + 7}), text + 7);
    EXPECT_EQ(User("CharNextW", {wide}), wide + 2);
    EXPECT_EQ(User("CharPrevA", {text, text + 3}), text + 2);
    EXPECT_EQ(User("CharPrevA", {text, text}), text);
    EXPECT_EQ(User("CharPrevW", {wide, wide + 4}), wide + 2);
    EXPECT_EQ(h.Call("user32.dll", "CharNextA", {kUnmapped}), kCpuStatusPageFault);
    EXPECT_EQ(h.Call("user32.dll", "CharUpperA", {kUnmapped}), kCpuStatusPageFault);
}

INSTANTIATE_TEST_SUITE_P(Forms, Locale, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

}  // namespace
