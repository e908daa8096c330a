// The guest formatter over guest memory with an unmapped page: directives,
// the host's snprintf as the oracle for the numeric conversions, bounds of
// output and directives, and guest-memory faults.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine/format.h"
#include "machine/text.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::Poke;
using machinetest::TestMachine;

// Four committed pages; the page at kUnmapped is not.
constexpr uint64_t kBase = 0x10000;
constexpr uint64_t kUnmapped = 0x14000;
constexpr uint64_t kFormat = 0x10000;
constexpr uint64_t kArguments = 0x11000;
constexpr uint64_t kText = 0x11800;      // "narrow"
constexpr uint64_t kWideText = 0x11900;  // u"wide\u0141"
// "narrow" read as UTF-16, each unit as UTF-8.
const std::string kNarrowAsWide = "\xE6\x85\xAE\xE7\x89\xB2\xE7\x9D\xAF";
constexpr uint64_t kOutput = 0x12000;
constexpr uint32_t kCapacity = 0x1000;
constexpr uint8_t kUntouched = 0xCC;
constexpr uint32_t kMarked = 700;  // output bytes set to kUntouched before each run

std::vector<uint8_t> Bytes(const std::string& text, bool wide) {
    std::vector<uint8_t> bytes;
    for (unsigned char c : text) {
        bytes.push_back(c);
        if (wide)
            bytes.push_back(0);
    }
    return bytes;
}

struct Format : ::testing::Test {
    TestMachine test;
    EmuProcess* process32 = test.NewProcess(false);
    EmuProcess* process64 = test.NewProcess(true);
    CpuContext* cpu32 = &test.NewThread(process32)->context;
    CpuContext* cpu64 = &test.NewThread(process64)->context;

    void SetUp() override {
        cpu32->mode = kCpuModeProtected32;
        cpu64->mode = kCpuModeLong;
        for (EmuProcess* process : {process32, process64})
            Commit(process, kBase, kUnmapped - kBase, PAGE_READWRITE);
        for (CpuContext* cpu : {cpu32, cpu64}) {
            Poke(cpu, kText, Bytes(std::string("narrow") + '\0', false));
            std::vector<uint8_t> wide = Bytes("wide", true);
            wide.insert(wide.end(), {0x41, 0x01, 0, 0});
            Poke(cpu, kWideText, wide);
        }
    }

    // Runs a format with its arguments (one stack slot each) into a fresh
    // output buffer; `output` receives the capacity's bytes.
    uint32_t Run(CpuContext* cpu, const std::string& format, const std::vector<uint64_t>& args,
                 bool wide = false, uint32_t capacity = kCapacity, uint64_t formatAt = kFormat,
                 uint64_t outputAt = kOutput) {
        Poke(cpu, formatAt, Bytes(format + '\0', wide));
        std::vector<uint8_t> slots;
        const size_t size = cpu->mode == kCpuModeLong ? 8 : 4;
        for (uint64_t arg : args)
            for (size_t i = 0; i < size; ++i)
                slots.push_back(static_cast<uint8_t>(arg >> (8 * i)));
        if (!slots.empty())
            Poke(cpu, kArguments, slots);
        const uint64_t room = kUnmapped - outputAt;
        Poke(cpu, outputAt, std::vector<uint8_t>(room < kMarked ? room : kMarked, kUntouched));
        cpu->lastStatus = 0;
        return EmuGuestFormat(cpu, wide, outputAt, capacity, formatAt, kArguments);
    }
    // The output of `count` characters, a unit beyond Latin-1 as UTF-8; its
    // terminator is checked.
    std::string Text(CpuContext* cpu, uint32_t count, bool wide = false) {
        const size_t width = wide ? 2 : 1;
        const std::vector<uint8_t> bytes = Peek(cpu, kOutput, (count + 1) * width);
        std::string text;
        for (size_t i = 0; i < bytes.size(); i += width) {
            const auto unit = static_cast<uint16_t>(bytes[i] | (wide ? bytes[i + 1] << 8 : 0));
            if (unit < 0x100) {
                text += static_cast<char>(unit);
                continue;
            }
            uint8_t sequence[3];
            text.append(reinterpret_cast<const char*>(sequence), EmuUtf8Put(unit, sequence));
        }
        EXPECT_EQ(text.back(), '\0');
        text.pop_back();
        return text;
    }
};

struct Case {
    std::string format;
    std::vector<uint64_t> args;
    std::string expected;
    std::string wideExpected;  // when wide mode reads differently
};

TEST_F(Format, DirectivesNarrowAndWide) {
    const Case cases[] = {
        {"%d", {42}, "42"},
        {"%5.3d", {7}, "  007"},
        {"%.10d", {5}, "0000000005"},
        {"%#x", {255}, "0xff"},
        {"%#d", {10}, "0x10"},
        {"100%% sure", {}, "100% sure"},
        {"%-%", {}, "%"},
        {"%I64d|%d", {1, 1, 9}, "4294967297|9"},  // two slots on a 32-bit caller
        {"%*d%f%hd%d", {0x18000, 6}, "*df-327686"},
        {"%I32d|%Ix|%hu|%hx|%lld|%llu",
         {0xFFFFFFF9, 0xFFFFFFFF, 0x18000, 0x12345, 0xFFFFFFFF, 0xFFFFFFFF, 0, 2},
         "-7|ffffffff|32768|2345|-1|8589934592"},
        {"%I6d%I3x%I32%hhd%lll", {}, "dx%hhdl"},
        {"%{abc}d%d", {3}, "}d3"},
        {"%ld %lx %wu %wX %wi",
         {0xFFFFFFFF, 255, 0x1FFFFFFFFull, 0xab, 9},
         "-1 ff 4294967295 AB 9"},
        {"%lo|%lc|%wc|%ll", {8, 'x', 'y'}, "10|x|y|"},
        {"%c%c",
         {0x141, 0x62},
         "Ab",
         "\xC5\x81"
         "b"},                     // a char in narrow text, a unit in wide
        {"[%5c]", {0}, "[    ]"},  // %c of 0 ends the conversion at its zero
        {"%u %i %o %X", {0xFFFFFFFF, 0x80000000, 8, 0xBEEF}, "4294967295 -2147483648 10 BEEF"},
        {"%a %A %a", {3, 0xFFFFFFFF, 0}, "0x1.8p+1 -0X1P+0 0x0p+0"},
        {"%p", {0x1234}, "00001234"},
        // %s reads in the format's width: "narrow" as UTF-16 is three CJK
        // units, '?' in 1252; U+0141 is 'L' in 1252's best fit.
        {"%s|%ls|%ws",
         {kText, kWideText, kWideText},
         "narrow|wideL|wideL",
         kNarrowAsWide + std::string("|wide\xC5\x81|wide\xC5\x81")},
        {"%08.2s", {kText}, "narrow", kNarrowAsWide},  // width and precision do not apply
        // %S is text of the other width; h and l or w name the width.
        {"%S", {kWideText}, "wideL", "w"},
        {"%S", {kText}, "???", "narrow"},
        {"%hs|%hS|%lS|%wS",
         {kText, kText, kWideText, kWideText},
         "narrow|narrow|wideL|wideL",
         "narrow|narrow|wide\xC5\x81|wide\xC5\x81"},
        {"<%S|%hs>", {0, 0}, "<(null)|(null)>"},
        {"tail %", {}, "tail "},
        {"%+", {}, ""},
    };
    for (bool wide : {false, true}) {
        for (const Case& row : cases) {
            SCOPED_TRACE(row.format + (wide ? " wide" : ""));
            const std::string& expected =
                wide && !row.wideExpected.empty() ? row.wideExpected : row.expected;
            const uint32_t count = Run(cpu32, row.format, row.args, wide);
            EXPECT_EQ(count, EmuUtf8Units(reinterpret_cast<const uint8_t*>(expected.data()),
                                          expected.size()));
            EXPECT_EQ(Text(cpu32, count, wide), expected);
        }
    }
}

TEST_F(Format, ArgumentsAndPointersFollowTheCallersWidth) {
    EXPECT_EQ(Run(cpu64, "%p %d %x", {0x1234, 0xFFFFFFFF00000005ull, 0x1122334455667788ull}), 27u);
    EXPECT_EQ(Text(cpu64, 27), "0000000000001234 5 55667788");
    // I is the caller's pointer size.
    EXPECT_EQ(Run(cpu64, "%Id %Ix %I64d %hd %I32x",
                  {~4ull, 0x1122334455667788ull, 0x100000001ull, 0x18000, ~0ull}),
              46u);
    EXPECT_EQ(Text(cpu64, 46), "-5 1122334455667788 4294967297 -32768 ffffffff");
    EXPECT_EQ(Run(cpu32, "%Id %Ix", {0xFFFFFFFB, 0x11223344}), 11u);
    EXPECT_EQ(Text(cpu32, 11), "-5 11223344");
    EXPECT_EQ(Run(cpu32, "%p", {0xFFFFFFFF}), 8u);
    EXPECT_EQ(Text(cpu32, 8), "FFFFFFFF");

    Poke(cpu64, kArguments, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    uint64_t address = kArguments;
    EXPECT_EQ(EmuGuestNextArg(cpu64, &address), 0x0807060504030201ull);
    EXPECT_EQ(address, kArguments + 8);
    Poke(cpu32, kArguments, {1, 2, 3, 4, 5});
    address = kArguments;
    EXPECT_EQ(EmuGuestNextArg(cpu32, &address), 0x04030201u);
    EXPECT_EQ(address, kArguments + 4);
    address = kUnmapped - 2;
    cpu32->lastStatus = 0;
    EXPECT_EQ(EmuGuestNextArg(cpu32, &address), 0u);
    EXPECT_EQ(address, kUnmapped - 2);
    EXPECT_EQ(cpu32->lastStatus, kCpuStatusPageFault);
}

// Every subset of the flags, widths 0-40, no precision or 0-12, over the
// conversions and values below, against the host's snprintf with the same
// directive; a and A against the value as a double. One guest call per flag
// subset and width, in a larger committed area.
TEST_F(Format, NumericConversionsMatchTheHostsPrintf) {
    constexpr uint64_t kArea = 0x20000;
    constexpr uint64_t kAreaFormat = kArea;
    constexpr uint64_t kAreaArguments = kArea + 0x10000;
    constexpr uint64_t kAreaOutput = kArea + 0x18000;
    constexpr uint32_t kAreaCapacity = 0x18000;
    Commit(process32, kArea, 0x30000, PAGE_READWRITE);
    const char flags[] = " +-0";
    const char conversions[] = "diouxXcaA";
    const uint32_t values[] = {0, 1, 0xFFFFFFFF, 255, 0x7FFFFFFF, 0x80000000};
    for (int mask = 0; mask < 16; ++mask) {
        for (int width = -1; width <= 40; ++width) {
            std::string format;
            std::string expected;
            std::vector<uint8_t> args;
            for (int precision = -1; precision <= 12; ++precision) {
                char directive[16] = "%";
                size_t length = 1;
                for (int f = 0; f < 4; ++f)
                    if (mask & (1 << f))
                        directive[length++] = flags[f];
                if (width >= 0)
                    length += std::snprintf(directive + length, 4, "%d", width);
                if (precision >= 0)
                    length += std::snprintf(directive + length, 5, ".%d", precision);
                for (const char* c = conversions; *c; ++c) {
                    directive[length] = *c;
                    directive[length + 1] = 0;
                    for (uint32_t value : values) {
                        char host[128];
                        if (*c == 'a' || *c == 'A')
                            std::snprintf(host, sizeof(host), directive,
                                          static_cast<double>(static_cast<int32_t>(value)));
                        else if (*c == 'd' || *c == 'i' || *c == 'c')
                            std::snprintf(host, sizeof(host), directive, static_cast<int>(value));
                        else
                            std::snprintf(host, sizeof(host), directive, value);
                        format.append(directive).append("|");
                        expected.append(host).append("|");
                        for (int i = 0; i < 4; ++i)
                            args.push_back(static_cast<uint8_t>(value >> (8 * i)));
                    }
                }
            }
            Poke(cpu32, kAreaFormat, Bytes(format + '\0', false));
            Poke(cpu32, kAreaArguments, args);
            const uint32_t count =
                EmuGuestFormat(cpu32, 0, kAreaOutput, kAreaCapacity, kAreaFormat, kAreaArguments);
            ASSERT_EQ(count, expected.size()) << format;
            const std::vector<uint8_t> out = Peek(cpu32, kAreaOutput, count + 1);
            ASSERT_EQ(std::string(out.begin(), out.end()), expected + '\0') << format;
        }
    }
}

// The size prefixes against the host's snprintf with its own (long is 64 bits there), the
// 64-bit values in two slots of a 32-bit caller.
TEST_F(Format, SizedConversionsMatchTheHostsPrintf) {
    struct Prefix {
        const char* guest;
        const char* host;
        uint32_t bits;
    };
    const Prefix prefixes[] = {
        {"h", "h", 16}, {"l", "", 32}, {"I32", "", 32}, {"ll", "ll", 64}, {"I64", "ll", 64}};
    const uint64_t values[] = {0,
                               1,
                               0x8000,
                               0xFFFF,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFFF,
                               0x100000001ull,
                               0x8000000000000000ull,
                               ~0ull};
    const char* directives[] = {"%", "%+", "%-24", "%024", "% .20", "%8.3"};
    for (const Prefix& prefix : prefixes) {
        for (const char* directive : directives) {
            for (const char* c = "diouxX"; *c; ++c) {
                std::string format;
                std::string expected;
                std::vector<uint8_t> args;
                for (uint64_t value : values) {
                    const std::string guest = std::string(directive) + prefix.guest + *c;
                    const std::string host = std::string(directive) + prefix.host + *c;
                    char text[64];
                    const bool sign = *c == 'd' || *c == 'i';
                    if (prefix.bits == 16)
                        std::snprintf(text, sizeof(text), host.c_str(),
                                      sign ? static_cast<int>(static_cast<int16_t>(value))
                                           : static_cast<int>(static_cast<uint16_t>(value)));
                    else if (prefix.bits == 32)
                        std::snprintf(text, sizeof(text), host.c_str(),
                                      static_cast<uint32_t>(value));
                    else
                        std::snprintf(text, sizeof(text), host.c_str(),
                                      static_cast<unsigned long long>(value));
                    format += guest + "|";
                    expected += std::string(text) + "|";
                    for (uint32_t i = 0; i < (prefix.bits == 64 ? 8u : 4u); ++i)
                        args.push_back(static_cast<uint8_t>(value >> (8 * i)));
                }
                SCOPED_TRACE(format);
                Poke(cpu32, kArguments, args);
                const uint32_t count = Run(cpu32, format, {});
                EXPECT_EQ(count, expected.size());
                EXPECT_EQ(Text(cpu32, count), expected);
            }
        }
    }
}

TEST_F(Format, AConversionYieldsAtMost256Characters) {
    const Case cases[] = {
        {"%999999999d|", {1}, std::string(256, ' ') + "|"},
        {"%-999999999d|", {1}, "1" + std::string(255, ' ') + "|"},
        {"%.999999999d|", {1}, std::string(256, '0') + "|"},
        {"%+0999999999a|", {3}, "+0x" + std::string(253, '0') + "|"},
        {"%" + std::string(29, '9') + "x|", {1}, std::string(256, ' ') + "|"},
        {"%.300d|", {123}, std::string(256, '0') + "|"},
        // 30 digits and the conversion would make 32 characters: abandoned,
        // without taking an argument.
        {"%" + std::string(30, '1') + "dX%d", {7}, "X7"},
        {"%" + std::string(30, '0') + "d%d", {7}, "7"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.format);
        const uint32_t count = Run(cpu32, row.format, row.args);
        EXPECT_EQ(count, row.expected.size());
        EXPECT_EQ(Text(cpu32, count), row.expected);
    }
}

TEST_F(Format, OutputBeyondTheCapacityIsCountedButNotWritten) {
    const std::string text(600, 'q');
    for (uint32_t capacity : {0u, 256u, 300u, 600u, 601u}) {
        SCOPED_TRACE(capacity);
        EXPECT_EQ(Run(cpu32, text, {}, false, capacity), 600u);
        const std::vector<uint8_t> out = Peek(cpu32, kOutput, 700);
        for (uint32_t i = 0; i < out.size(); ++i) {
            const uint8_t expected = i >= capacity ? kUntouched : i < 600 ? 'q' : 0;
            ASSERT_EQ(out[i], expected) << i;
        }
    }
    // Wide output in an odd capacity stops mid-unit.
    EXPECT_EQ(Run(cpu32, "abc", {}, true, 5), 3u);
    EXPECT_EQ(Peek(cpu32, kOutput, 7),
              (std::vector<uint8_t>{'a', 0, 'b', 0, 'c', kUntouched, kUntouched}));
}

TEST_F(Format, AFormatEndingAtTheLastMappedByteIsReadWhole) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        const std::string format = "x%dy";
        const uint64_t at = kUnmapped - (format.size() + 1) * (wide ? 2 : 1);
        EXPECT_EQ(Run(cpu32, format, {42}, wide, kCapacity, at), 4u);
        EXPECT_EQ(Text(cpu32, 4, wide), "x42y");
        EXPECT_EQ(cpu32->lastStatus, 0);
    }
}

TEST_F(Format, AUtf16StringAtAnOddAddressCrossesItsPageWhole) {
    std::string expected;
    std::vector<uint8_t> units;
    for (int i = 0; i < 300; ++i) {
        expected += static_cast<char>('a' + i % 26);
        units.push_back(static_cast<uint8_t>(expected.back()));
        units.push_back(0);
    }
    units.insert(units.end(), {0, 0});
    constexpr uint64_t kOdd = 0x12FFF - 2 * 100;  // a unit straddles 0x13000
    Poke(cpu32, kOdd, units);
    EXPECT_EQ(Run(cpu32, "<%ls>", {kOdd}, false, kCapacity, kFormat, 0x13400), 302u);
    std::vector<uint8_t> out = Peek(cpu32, 0x13400, 303);
    EXPECT_EQ(std::string(out.begin(), out.end() - 1), "<" + expected + ">");
    // A unit that straddles into the unmapped page faults.
    Poke(cpu32, kUnmapped - 3, {'z', 0, 'z'});
    EXPECT_EQ(Run(cpu32, "%ls", {kUnmapped - 3}), 0u);
    EXPECT_EQ(cpu32->lastStatus, kCpuStatusPageFault);
}

TEST_F(Format, GuestMemoryFaultsGiveZeroAndTheStatus) {
    const Case cases[] = {
        {"%s", {kUnmapped}, ""},
        {"%ls", {kUnmapped + 0x100}, ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.format);
        EXPECT_EQ(Run(cpu32, row.format, row.args), 0u);
        EXPECT_EQ(cpu32->lastStatus, kCpuStatusPageFault);
    }
    // Arguments on the last mapped bytes: the second slot is unmapped.
    cpu32->lastStatus = 0;
    Poke(cpu32, kFormat, Bytes(std::string("%d%d") + '\0', false));
    EXPECT_EQ(EmuGuestFormat(cpu32, 0, kOutput, kCapacity, kFormat, kUnmapped - 4), 0u);
    EXPECT_EQ(cpu32->lastStatus, kCpuStatusPageFault);
    // A format running into the unmapped page.
    Poke(cpu32, kUnmapped - 4, {'a', 'b', 'c', 'd'});
    cpu32->lastStatus = 0;
    EXPECT_EQ(EmuGuestFormat(cpu32, 0, kOutput, kCapacity, kUnmapped - 4, kArguments), 0u);
    EXPECT_EQ(cpu32->lastStatus, kCpuStatusPageFault);
    // A write fault keeps what was flushed before it.
    const uint64_t output = kUnmapped - 256;
    EXPECT_EQ(Run(cpu32, std::string(600, 'w'), {}, false, 600, kFormat, output), 0u);
    EXPECT_EQ(cpu32->lastStatus, kCpuStatusPageFault);
    EXPECT_EQ(Peek(cpu32, output, 256), std::vector<uint8_t>(256, 'w'));
}

}  // namespace
