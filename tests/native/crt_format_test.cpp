#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "native/crt.h"
#include "nt/nt.h"

namespace {

std::string Narrow(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

size_t FormatInto(char16_t* buffer, size_t capacity, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    const size_t count = CrtFormatWide(buffer, capacity, format, args);
    va_end(args);
    return count;
}

template <typename... Args>
std::u16string Format(const char16_t* format, Args... args) {
    char16_t buffer[256];
    const size_t count = FormatInto(buffer, 256, format, args...);
    EXPECT_EQ(count, std::u16string(buffer).size());
    return buffer;
}

struct Case {
    std::u16string got;
    std::u16string want;
};

TEST(CrtFormatWide, ConversionsFlagsWidthsAndPrecisions) {
    UNICODE_STRING counted{6, 6, const_cast<char16_t*>(u"abcdef")};  // three units
    char narrow_buffer[] = "xyzw";
    ANSI_STRING counted_narrow{2, 4, narrow_buffer};
    UNICODE_STRING null_buffer{4, 4, nullptr};
    const Case cases[] = {
        {Format(u"%5s", u"ab"), u"   ab"},
        {Format(u"%-5s|", u"ab"), u"ab   |"},
        {Format(u"%05s", u"ab"), u"000ab"},
        {Format(u"%.1s", u"ab"), u"a"},
        {Format(u"%05u", 42u), u"00042"},
        {Format(u"%+d", 7), u"+7"},
        {Format(u"% d", 7), u" 7"},
        {Format(u"%d", -7), u"-7"},
        {Format(u"%5d", -7), u"   -7"},
        {Format(u"%05d", -7), u"-0007"},
        {Format(u"%-5d|", -7), u"-7   |"},
        {Format(u"%-05d|", 7), u"7    |"},
        {Format(u"%.3d", 7), u"007"},
        {Format(u"%6.3d", -7), u"  -007"},
        {Format(u"%#x", 255u), u"0xff"},
        {Format(u"%#X", 255u), u"0XFF"},
        {Format(u"%#06x", 255u), u"0x00ff"},
        {Format(u"%o", 8u), u"10"},
        {Format(u"%b", 5u), u"101"},
        {Format(u"%.0d", 0), u""},
        {Format(u"%.0u|", 0u), u"|"},
        {Format(u"%d", 0), u"0"},
        {Format(u"%u", 4294967295u), u"4294967295"},
        {Format(u"%d", INT32_MIN), u"-2147483648"},
        {Format(u"%I64d", INT64_MIN), u"-9223372036854775808"},
        {Format(u"%I64u", UINT64_MAX), u"18446744073709551615"},
        {Format(u"%I64x", 0x123456789ABCull), u"123456789abc"},
        {Format(u"%I32d", -3), u"-3"},
        {Format(u"%*d", 4, 9), u"   9"},
        {Format(u"%*d|", -4, 9), u"9   |"},
        {Format(u"%.*d", 3, 9), u"009"},
        {Format(u"%.*d", -2, 9), u"9"},
        {Format(u"%.*d", -2, 0), u""},
        {Format(u"%c", 0x141), u"A"},
        {Format(u"%hc", 0x141), u"\u0141"},
        {Format(u"%wc", 0x141), u"\u0141"},
        {Format(u"%3C", 0x141), u"  \u0141"},
        {Format(u"%s", u"w\u00e9"), u"w\u00e9"},
        {Format(u"%hs", "na\xe9"), u"na\u00e9"},
        {Format(u"%S", "na"), u"na"},
        {Format(u"%lS", u"wi"), u"wi"},
        {Format(u"%wS", u"wi"), u"wi"},
        {Format(u"%Z", &counted), u"abc"},
        {Format(u"%hZ", &counted_narrow), u"xy"},
        {Format(u"%Z", static_cast<UNICODE_STRING*>(nullptr)), u"<NULL>"},
        {Format(u"%Z", &null_buffer), u"<NULL>"},
        {Format(u"%s", static_cast<const char16_t*>(nullptr)), u"<NULL>"},
        {Format(u"%hs", static_cast<const char*>(nullptr)), u"<NULL>"},
        {Format(u"%8s", static_cast<const char16_t*>(nullptr)), u"  <NULL>"},
        {Format(u"100%%"), u"100%"},
        {Format(u"%y"), u"y"},
        {Format(u"end%"), u"end"},
        {Format(u"%f", 3.75), u"000003"},
        {Format(u"%.2f", 42.9), u"42"},
        {Format(u"%e", std::nan("")), u"Nan"},
        {Format(u"%g", std::numeric_limits<double>::infinity()), u"+Inf"},
        {Format(u"%G", -std::numeric_limits<double>::infinity()), u"-Inf"},
        {Format(u"%.1f", -2.5), u"-2"},
        {Format(u"a%sb%dc", u"X", 1), u"aXb1c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Narrow(c.got), Narrow(c.want));
        EXPECT_EQ(c.got, c.want) << Narrow(c.want);
    }
}

TEST(CrtFormatWide, PointerPrintsTheWholeValue) {
    void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(0xAB12));
    EXPECT_EQ(Format(u"%p", pointer), u"000000000000AB12");
    EXPECT_EQ(Format(u"%6p", pointer), u"  AB12");
    EXPECT_EQ(Format(u"%#p", pointer), u"0X000000000000AB12");
    EXPECT_EQ(Format(u"%#Fp", pointer), u"000000000000AB12");
#if UINTPTR_MAX > 0xFFFFFFFFu
    void* high = reinterpret_cast<void*>(static_cast<uintptr_t>(0x00007FF612345678ull));
    EXPECT_EQ(Format(u"%p", high), u"00007FF612345678");
#endif
}

TEST(CrtFormatWide, OutputPastTheCapacityIsCountedNotStored) {
    char16_t buffer[12];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(FormatInto(buffer, 10, u"%s", u"abcdefghijklmnopqrst"), 20u);
    EXPECT_EQ(std::u16string(buffer), u"abcdefghi");
    EXPECT_EQ(buffer[10], u'#');

    // Exactly the capacity: the NUL still takes the last unit.
    EXPECT_EQ(FormatInto(buffer, 4, u"abcd"), 4u);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(FormatInto(buffer, 5, u"abcd"), 4u);
    EXPECT_EQ(std::u16string(buffer), u"abcd");

    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(FormatInto(buffer, 0, u"%d", 12345), 5u);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(FormatInto(nullptr, 0, u"%s", u"xyz"), 3u);
}

TEST(CrtFormatWide, CountStoresUnitsWrittenIncludingUnstored) {
    char16_t buffer[4];
    int written = -1;
    EXPECT_EQ(FormatInto(buffer, 4, u"abcdef%n!", &written), 7u);
    EXPECT_EQ(written, 6);
}

}  // namespace
