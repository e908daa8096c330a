// The C runtime's string handlers in the three forms: the host C library as
// the oracle over generated text, every read bound at its edge, and the
// edge cases and mends of lengths, copies, compares, searches and parsing.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/api/string_calls.h"

namespace {

using apitest::Args;
using apitest::Bytes;
using apitest::Form;
using apitest::Harness;
using apitest::kScratch;

constexpr uint64_t kFirst = kScratch;
constexpr uint64_t kSecond = kScratch + 0x1000;
constexpr uint64_t kFirstWide = kScratch + 0x2000;
constexpr uint64_t kSecondWide = kScratch + 0x3000;
constexpr uint64_t kOut = kScratch + 0x4000;

Bytes Terminated(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

Bytes Widened(const std::string& text) {
    Bytes bytes;
    for (unsigned char c : text) {
        bytes.push_back(c);
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

uint64_t Signed(int64_t value) {
    return static_cast<uint64_t>(value);
}

int Sign(int64_t value) {
    return (value > 0) - (value < 0);
}

// A small alphabet with bytes above 0x7F, so searches find something.
class TextGenerator {
public:
    std::string Next(size_t longest) {
        static const char kAlphabet[] = "abcAB \x80\xE9\xFF-9";
        const size_t length = Random() % (longest + 1);
        std::string text;
        for (size_t i = 0; i < length; ++i) text += kAlphabet[Random() % (sizeof kAlphabet - 1)];
        return text;
    }
    uint32_t Random() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state_ >> 33);
    }

private:
    uint64_t state_ = 0x5EED;
};

class CrtStrings : public ::testing::TestWithParam<Form> {
protected:
    Harness h{GetParam()};

    uint64_t Run(const char* module, const char* api, const Args& args) {
        return apitest::Answer(h, module, api, args);
    }
    uint64_t Crt(const char* api, const Args& args) { return Run("msvcrt.dll", api, args); }

    void Place(const std::string& first, const std::string& second) {
        h.Poke(kFirst, Terminated(first));
        h.Poke(kSecond, Terminated(second));
        h.Poke(kFirstWide, Widened(first));
        h.Poke(kSecondWide, Widened(second));
    }

    uint64_t Region(uint64_t size) { return apitest::Region(h, size); }
    uint64_t Pointer(uint64_t address) { return h.Wide() ? h.Peek64(address) : h.Peek32(address); }
};

TEST_P(CrtStrings, AgreeWithTheHostLibraryOverGeneratedText) {
    TextGenerator generate;
    for (int round = 0; round < 60; ++round) {
        const std::string one = generate.Next(200);
        const std::string two = round % 3 == 0 && one.size() > 4
                                    ? one.substr(generate.Random() % 3, 3)
                                    : generate.Next(6);
        SCOPED_TRACE(round);
        Place(one, two);
        const char* a = one.c_str();
        const char* b = two.c_str();
        const auto wanted = static_cast<unsigned char>(b[0] ? b[0] : 'a');
        auto at = [](const char* found, const char* base, uint64_t guest, uint64_t width) {
            return found ? guest + static_cast<uint64_t>(found - base) * width : 0;
        };
        for (uint64_t width : {1, 2}) {
            const bool wide = width == 2;
            const uint64_t first = wide ? kFirstWide : kFirst;
            const uint64_t second = wide ? kSecondWide : kSecond;
            auto name = [wide](const char* narrow, const char* wideName) {
                return wide ? wideName : narrow;
            };
            EXPECT_EQ(Crt(name("strlen", "wcslen"), {first}), std::strlen(a));
            EXPECT_EQ(Crt(name("strchr", "wcschr"), {first, wanted}),
                      at(std::strchr(a, wanted), a, first, width));
            EXPECT_EQ(Crt(name("strrchr", "wcsrchr"), {first, wanted}),
                      at(std::strrchr(a, wanted), a, first, width));
            EXPECT_EQ(Crt(name("strstr", "wcsstr"), {first, second}),
                      b[0] ? at(std::strstr(a, b), a, first, width) : 0);
            EXPECT_EQ(Crt(name("strpbrk", "wcspbrk"), {first, second}),
                      at(std::strpbrk(a, b), a, first, width));
            EXPECT_EQ(Crt(name("strspn", "wcsspn"), {first, second}), std::strspn(a, b));
            EXPECT_EQ(Crt(name("strcspn", "wcscspn"), {first, second}), std::strcspn(a, b));
            const int64_t order = static_cast<int32_t>(Crt(name("strcmp", "wcscmp"), {first, second}));
            EXPECT_EQ(Sign(order), Sign(std::strcmp(a, b)));
            const int64_t prefix =
                static_cast<int32_t>(Crt(name("strncmp", "wcsncmp"), {first, second, 2}));
            EXPECT_EQ(Sign(prefix), Sign(std::strncmp(a, b, 2)));
        }
        EXPECT_EQ(Crt("memchr", {kFirst, wanted, one.size()}),
                  at(static_cast<const char*>(std::memchr(a, wanted, one.size())), a, kFirst, 1));
        const size_t common = std::min(one.size(), two.size());
        EXPECT_EQ(Crt("memcmp", {kFirst, kSecond, common}),
                  Signed(Sign(std::memcmp(a, b, common))));
    }
}

TEST_P(CrtStrings, ParseNumbersAsTheHostLibraryDoesInRange) {
    TextGenerator generate;
    static const char* const kForms[] = {"%d", " %d", "\t+%d", "%x", "0x%x", "%o", "%dz", "-%u"};
    static const uint32_t kBases[] = {10, 10, 10, 16, 16, 8, 10, 10};
    for (int round = 0; round < 80; ++round) {
        const auto value = static_cast<int32_t>(generate.Random() >> (round % 31));
        const int form = round % 8;
        char text[64];
        std::snprintf(text, sizeof text, kForms[form], form == 0 ? value : value & 0x7FFFFFFF);
        SCOPED_TRACE(text);
        Place(text, "");
        const uint64_t endSlot = kOut;
        for (bool isSigned : {true, false}) {
            char* end = nullptr;
            errno = 0;
            const int64_t expected = isSigned ? std::strtol(text, &end, kBases[form])
                                              : static_cast<int64_t>(std::strtoul(text, &end, kBases[form]));
            if (expected < INT32_MIN || expected > UINT32_MAX)
                continue;
            for (uint64_t width : {1, 2}) {
                const char* api = isSigned ? (width == 1 ? "strtol" : "wcstol")
                                           : (width == 1 ? "strtoul" : "wcstoul");
                const uint64_t start = width == 1 ? kFirst : kFirstWide;
                const uint64_t rax = Crt(api, {start, endSlot, kBases[form]});
                EXPECT_EQ(rax, isSigned ? Signed(static_cast<int32_t>(expected))
                                        : static_cast<uint32_t>(expected))
                    << api;
                EXPECT_EQ(Pointer(endSlot), start + static_cast<uint64_t>(end - text) * width) << api;
            }
        }
    }
}

TEST_P(CrtStrings, ParseByThirtyTwoBitRules) {
    struct Case {
        const char* text;
        uint32_t base;
        bool isSigned;
        uint64_t value;
        uint32_t consumed;
    };
    const Case cases[] = {
        {"2147483648", 10, true, 0x7FFFFFFF, 10},
        {"-2147483649", 10, true, Signed(INT32_MIN), 11},
        {"-2147483648", 10, true, Signed(INT32_MIN), 11},
        {"99999999999999999999", 10, true, 0x7FFFFFFF, 20},
        {"4294967296", 10, false, 0xFFFFFFFF, 10},
        {"-1", 10, false, 0xFFFFFFFF, 2},
        {"-4294967295", 10, false, 1, 11},
        {"-4294967296", 10, false, 0xFFFFFFFF, 11},
        {"0x1F", 0, true, 0, 1},  // base 0 is decimal
        {"1F", 16, true, 31, 2},
        {"0x", 16, true, 0, 1},
        {"  -", 10, true, 0, 0},
        {"zz", 36, false, 35 * 36 + 35, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Place(c.text, "");
        const uint64_t rax = Crt(c.isSigned ? "strtol" : "strtoul", {kFirst, kOut, c.base});
        EXPECT_EQ(rax, c.value);
        EXPECT_EQ(Pointer(kOut), kFirst + c.consumed);
    }
    // Bases 1 and above 36 answer 0 and leave the end pointer alone.
    h.Poke(kOut, Bytes(8, 0xEE));
    for (uint64_t base : {1ull, 37ull, 0xFFFFFFFFull}) {
        EXPECT_EQ(Crt("strtol", {kFirst, kOut, base}), 0u);
        EXPECT_EQ(h.Peek(kOut, 8), Bytes(8, 0xEE));
    }
}

TEST_P(CrtStrings, ReadBoundsAtTheirEdges) {
    const uint64_t big = Region(0x40000);
    // Lengths: 0x10000 characters are measured, no more.
    for (uint32_t length : {0xFFFFu, 0x10000u, 0x10001u}) {
        h.Poke(big, Bytes(length, 'q'));
        h.Poke(big + length, {0, 0});
        EXPECT_EQ(Crt("strlen", {big}), std::min(length, 0x10000u));
    }
    // Compares see 8191 characters of each string.
    for (uint32_t at : {8190u, 8191u}) {
        Bytes one(9000, 'k');
        Bytes two = one;
        two[at] = 'm';
        one.push_back(0);
        two.push_back(0);
        h.Poke(big, one);
        h.Poke(big + 0x10000, two);
        EXPECT_EQ(Crt("strcmp", {big, big + 0x10000}), at < 8191 ? Signed('k' - 'm') : 0u) << at;
        EXPECT_EQ(Crt("_stricmp", {big, big + 0x10000}), at < 8191 ? Signed('K' - 'M') : 0u) << at;
    }
    // Searches see 259 characters.
    for (uint32_t at : {258u, 259u, 260u}) {
        std::string text(300, 'a');
        text[at] = 'Z';
        Place(text, "Z");
        const bool seen = at < 259;
        EXPECT_EQ(Crt("strrchr", {kFirst, 'Z'}), seen ? kFirst + at : 0) << at;
        EXPECT_EQ(Crt("strstr", {kFirst, kSecond}), seen ? kFirst + at : 0) << at;
        EXPECT_EQ(Crt("wcsstr", {kFirstWide, kSecondWide}), seen ? kFirstWide + 2 * at : 0) << at;
        EXPECT_EQ(Crt("strcspn", {kFirst, kSecond}), std::min(at, 259u)) << at;
    }
    // strchr: chunks of 255 up to 0x8000 characters.
    for (uint32_t at : {255u, 256u, 0x7FFFu, 0x8000u}) {
        h.Poke(big, Bytes(0x9000, 'c'));
        h.Poke(big + 0x9000, {0});
        h.Poke(big + at, {'Y'});
        EXPECT_EQ(Crt("strchr", {big, 'Y'}), at < 0x8000 ? big + at : 0) << at;
    }
}

TEST_P(CrtStrings, CopyAndAppendALongSource) {
    const uint64_t big = Region(0x60000);
    const uint64_t source = big;
    const uint64_t destination = big + 0x20000;
    h.Poke(source, Bytes(0x10001, 's'));
    h.Poke(source + 0x10001, {0});
    // strcpy: the bound and one more character, no terminator.
    h.Poke(destination, Bytes(0x10010, 0xEE));
    EXPECT_EQ(Crt("strcpy", {destination, source}), destination);
    EXPECT_EQ(h.Peek(destination + 0xFFFF, 3), (Bytes{'s', 's', 0xEE}));
    // strcat: cut at the bound and terminated.
    h.Poke(destination, {'d', 0});
    EXPECT_EQ(Crt("strcat", {destination, source}), destination);
    EXPECT_EQ(h.Peek(destination, 2), (Bytes{'d', 's'}));
    EXPECT_EQ(h.Peek(destination + 0x10000, 3), (Bytes{'s', 0, 0xEE}));
}

TEST_P(CrtStrings, CountedCopiesAndAppends) {
    struct Case {
        const char* api;
        std::string destination;  // before
        std::string source;
        uint64_t count;
        Bytes after;  // the destination's first bytes afterwards
    };
    const Case cases[] = {
        {"strncpy", "XXXXXXXX", "ab", 5, {'a', 'b', 0, 0, 0, 'X'}},
        {"strncpy", "XXXXXXXX", "abcdef", 3, {'a', 'b', 'c', 'X'}},
        {"strncpy", "XXXXXXXX", "abc", 4, {'a', 'b', 'c', 0, 'X'}},
        {"strncpy", "XXXXXXXX", "ab", 0, {'X'}},
        {"strncat", "xy", "abc", 2, {'x', 'y', 'a', 'b', 0}},
        {"strncat", "xy", "abc", 9, {'x', 'y', 'a', 'b', 'c', 0}},
        {"strncat", "xy", "abc", 0, {'x', 'y', 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.api) + " " + c.source + " " + std::to_string(c.count));
        Place(c.destination, c.source);
        EXPECT_EQ(Crt(c.api, {kFirst, kSecond, c.count}), kFirst);
        EXPECT_EQ(h.Peek(kFirst, c.after.size()), c.after);
    }
    // wcsncpy pads with zero units within the count.
    Place("XXXXXXXX", "ab");
    EXPECT_EQ(Crt("wcsncpy", {kFirstWide, kSecondWide, 4}), kFirstWide);
    EXPECT_EQ(h.Peek(kFirstWide, 10), (Bytes{'a', 0, 'b', 0, 0, 0, 0, 0, 'X', 0}));
    // A huge count is not cut to 32 bits: no padding that would run past
    // the scratch pages.
    Place("XXXXXXXX", "ab");
    EXPECT_EQ(Crt("wcsncpy", {kFirstWide, kSecondWide, 0x80000000}), kFirstWide);
    EXPECT_EQ(h.Peek(kFirstWide, 8), (Bytes{'a', 0, 'b', 0, 0, 0, 'X', 0}));
    if (h.Wide()) {
        Place("XXXXXXXX", "ab");
        EXPECT_EQ(Crt("strncpy", {kFirst, kSecond, 0x100000001}), kFirst);
        EXPECT_EQ(h.Peek(kFirst, 4), (Bytes{'a', 'b', 0, 'X'}));
    }
}

TEST_P(CrtStrings, EdgeCases) {
    Place("abca", "c");
    EXPECT_EQ(Crt("strrchr", {kFirst, 'a'}), kFirst + 3);
    Place("xbc", "x");
    EXPECT_EQ(Crt("strrchr", {kFirst, 'x'}), kFirst);
    Place("abc", "c");
    EXPECT_EQ(Crt("strcspn", {kFirst, kSecond}), 2u);
    EXPECT_EQ(Crt("wcscspn", {kFirstWide, kSecondWide}), 2u);
    Place("aaa", "a");
    EXPECT_EQ(Crt("strspn", {kFirst, kSecond}), 3u);
    EXPECT_EQ(Crt("wcsspn", {kFirstWide, kSecondWide}), 3u);
    EXPECT_EQ(Crt("strspn", {kFirst, kFirst + 3}), 0u);  // an empty set
    Place("a", "b");
    EXPECT_EQ(Crt("strcmp", {kFirst, kSecond}), ~0ull);
    EXPECT_EQ(Crt("strcmp", {kSecond, kFirst}), 1u);
    Place("a", "B");
    EXPECT_EQ(Crt("_stricmp", {kFirst, kSecond}), ~0ull);
    EXPECT_EQ(Crt("_wcsicmp", {kFirstWide, kSecondWide}), ~0ull);
    Place("abc", "ABD");
    EXPECT_EQ(Crt("_strnicmp", {kFirst, kSecond, 2}), 0u);
    EXPECT_EQ(Crt("_strnicmp", {kFirst, kSecond, 3}), Signed('C' - 'D'));
    EXPECT_EQ(Crt("strncmp", {kFirst, kSecond, 0}), 0u);
    Place("abc", "");
    EXPECT_EQ(Crt("strstr", {kFirst, kSecond}), 0u);
    EXPECT_EQ(Crt("strchr", {kFirst, 0}), 0u);
    EXPECT_EQ(Crt("strchr", {kFirst, 0x161}), 0u);  // the argument whole, not its low byte
    EXPECT_EQ(Crt("toupper", {0x141}), 0x41u);  // the low byte alone
    EXPECT_EQ(Crt("tolower", {0x141}), 0x61u);
    EXPECT_EQ(Crt("toupper", {0xFFFFFFFF}), 0xFFu);
    EXPECT_EQ(Crt("toupper", {'q'}), 'Q');
    // Case changes are ASCII only; wide units above 0xFF stay.
    h.Poke(kFirstWide, {'a', 0, 0x61, 0x01, 0xE9, 0, 'z', 0, 0, 0});
    EXPECT_EQ(Crt("_wcsupr", {kFirstWide}), kFirstWide);
    EXPECT_EQ(h.Peek(kFirstWide, 10), (Bytes{'A', 0, 0x61, 0x01, 0xE9, 0, 'Z', 0, 0, 0}));
    Place("MiXeD\xC9", "");
    EXPECT_EQ(Crt("_strlwr", {kFirst}), kFirst);
    EXPECT_EQ(h.Peek(kFirst, 7), Terminated("mixed\xC9"));
    // wcsstr compares narrowed text; a unit with a zero low byte ends it.
    h.Poke(kFirstWide, {'x', 0, 'a', 1, 'b', 0, 0, 0});
    h.Poke(kSecondWide, {'a', 0, 'b', 0, 0, 0});
    EXPECT_EQ(Crt("wcsstr", {kFirstWide, kSecondWide}), kFirstWide + 2);
    h.Poke(kFirstWide, {'x', 0, 0, 1, 'a', 0, 'b', 0, 0, 0});
    EXPECT_EQ(Crt("wcsstr", {kFirstWide, kSecondWide}), 0u);
}

TEST_P(CrtStrings, WcstombsAndDuplicates) {
    Place("hello", "");
    h.Poke(kOut, Bytes(8, 0xEE));
    EXPECT_EQ(Crt("wcstombs", {kOut, kFirstWide, 6}), 5u);
    EXPECT_EQ(h.Peek(kOut, 7), (Bytes{'h', 'e', 'l', 'l', 'o', 0, 0xEE}));
    h.Poke(kOut, Bytes(8, 0xEE));
    EXPECT_EQ(Crt("wcstombs", {kOut, kFirstWide, 5}), ~0ull);
    EXPECT_EQ(h.Peek(kOut, 1), Bytes{0xEE});
    EXPECT_EQ(Crt("wcstombs", {0, kFirstWide, 0}), 5u);
    EXPECT_EQ(Crt("wcstombs", {kOut, 0, 6}), ~0ull);
    EXPECT_EQ(Crt("wcstombs", {kOut, kFirstWide, 0x80000000}), ~0ull);

    const uint64_t copy = Crt("_strdup", {kFirst});
    ASSERT_NE(copy, 0u);
    EXPECT_EQ(h.Peek(copy, 6), Terminated("hello"));
    const uint64_t wide = Crt("_wcsdup", {kFirstWide});
    ASSERT_NE(wide, 0u);
    EXPECT_EQ(h.Peek(wide, 12), Widened("hello"));
    EXPECT_NE(Run("shlwapi.dll", "StrDupA", {kFirst}), 0u);
    EXPECT_EQ(h.LastError(), 0u);  // no allocator effects
    EXPECT_EQ(h.Call("msvcrt.dll", "_strdup", {apitest::kUnmapped}), kCpuStatusPageFault);
}

TEST_P(CrtStrings, StrRChrWithAndWithoutAnEndPointer) {
    Place("a/b/c/d", "");
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrA", {kFirst, 0, '/'}), kFirst + 5);
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrA", {kFirst, kFirst + 3, '/'}), kFirst + 3);
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrA", {kFirst, kFirst + 2, '/'}), kFirst + 1);
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrA", {kFirst + 2, kFirst, '/'}), 0u);
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrA", {0, 0, '/'}), 0u);
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrW", {kFirstWide, 0, '/'}), kFirstWide + 10);
    // The W form's end - start is a distance in bytes taken as characters.
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrW", {kFirstWide, kFirstWide + 4, '/'}), kFirstWide + 6);
    EXPECT_EQ(Run("shlwapi.dll", "StrRChrW", {kFirstWide, kFirstWide + 2, '/'}), kFirstWide + 2);
}

TEST_P(CrtStrings, FaultsReachTheGuest) {
    for (const char* api : {"strlen", "strcpy", "strcmp", "strchr", "strstr", "_strupr"}) {
        EXPECT_EQ(h.Call("msvcrt.dll", api, {apitest::kUnmapped, kFirst}), kCpuStatusPageFault)
            << api;
        EXPECT_EQ(h.Cpu()->lastStatus, kCpuStatusPageFault) << api;
    }
    // Case changes write what they read: a read-only string faults.
    h.Poke(apitest::kReadOnly, Terminated("ro"));
    EXPECT_EQ(h.Call("msvcrt.dll", "_strupr", {apitest::kReadOnly}), kCpuStatusPageFault);
}

INSTANTIATE_TEST_SUITE_P(Forms, CrtStrings, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

}  // namespace
