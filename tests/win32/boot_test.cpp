#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/crt.h"
#include "win32/win32.h"

namespace {

TEST(BootInstaller, ResourceAndInstallerChoices) {
    EXPECT_EQ(W32BootResourceIdFor(kW32ProcessorX86), 110u);
    EXPECT_EQ(W32BootResourceIdFor(kW32ProcessorX64), 111u);
    EXPECT_EQ(W32BootResourceIdFor(6), 0u);   // Itanium
    EXPECT_EQ(W32BootResourceIdFor(12), 0u);  // ARM64
    EXPECT_FALSE(W32IsBootFileSize(5));       // the DOS placeholder
    EXPECT_FALSE(W32IsBootFileSize(256));
    EXPECT_TRUE(W32IsBootFileSize(257));
    struct Case {
        uint32_t platform, major, minor;
        W32Installer expected;
    } const cases[] = {
        {kW32PlatformWindows, 4, 0, W32Installer::Windows9x},
        {kW32PlatformWindows, 4, 10, W32Installer::Windows9x},
        {kW32PlatformWindows, 4, 90, W32Installer::WindowsMe},
        {kW32PlatformWindows, 5, 0, W32Installer::WindowsMe},
        {kW32PlatformNt, 5, 1, W32Installer::Nt},
        {0, 3, 1, W32Installer::None},  // Win32s
    };
    for (const Case& c : cases) {
        EXPECT_EQ(W32ChooseInstaller(c.platform, c.major, c.minor), c.expected) << c.minor;
    }
}

std::vector<uint8_t> Bytes(const std::u16string& units) {
    std::vector<uint8_t> bytes;
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<uint8_t>(unit));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

// The value written, or "=" when nothing is to be written.
std::u16string Edited(const std::vector<uint8_t>& value, const char16_t* name) {
    char16_t* out = nullptr;
    size_t bytes = 0;
    EXPECT_EQ(W32BootExecuteWithEntry(value.data(), value.size(), name, &out, &bytes), 0u);
    if (out == nullptr) {
        return u"=";
    }
    std::u16string text(out, bytes / 2);
    CrtFree(out);
    return text;
}

TEST(BootInstaller, BootExecuteGetsTheNameOnce) {
    using namespace std::string_literals;
    const std::u16string autocheck = u"autocheck autochk *\0"s;
    struct Case {
        std::vector<uint8_t> value;
        std::u16string expected;
    } const cases[] = {
        {{}, u"rmvirut.nt\0\0"s},  // missing value
        {Bytes(autocheck + u"\0"s), autocheck + u"rmvirut.nt\0\0"s},
        {Bytes(autocheck + u"RMVIRUT.NT\0\0"s), u"="},  // any letter case
        {Bytes(u"autocheck autochk *"s), autocheck + u"rmvirut.nt\0\0"s},  // no NUL at all
        {Bytes(autocheck), autocheck + u"rmvirut.nt\0\0"s},                // no double NUL
        {Bytes(u"rmvirut.nt"s), u"="},                                     // cut last entry
        {[&] {
             auto odd = Bytes(autocheck);
             odd.push_back('x');  // an odd last byte is no unit
             return odd;
         }(),
         autocheck + u"rmvirut.nt\0\0"s},
        {Bytes(u"a\0\0b\0\0"s), u"a\0rmvirut.nt\0\0"s},  // entries end at the empty one
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Edited(c.value, u"rmvirut.nt"), c.expected) << c.value.size();
    }
}

TEST(BootInstaller, AutoexecLines) {
    const std::string text = "@ECHO OFF\r\nSET\tA=\x01\x1f" "B\n\nlast";
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    size_t position = 0;
    char line[kW32AutoexecLineCapacity];
    EXPECT_EQ(W32ReadAutoexecLine(data, text.size(), &position, line), 10);
    EXPECT_STREQ(line, "@ECHO OFF ");
    EXPECT_EQ(W32ReadAutoexecLine(data, text.size(), &position, line), 9);
    EXPECT_STREQ(line, "SET\tA=  B");
    EXPECT_EQ(W32ReadAutoexecLine(data, text.size(), &position, line), 0);
    EXPECT_EQ(W32ReadAutoexecLine(data, text.size(), &position, line), 4);
    EXPECT_STREQ(line, "last");
    EXPECT_EQ(W32ReadAutoexecLine(data, text.size(), &position, line), -1);
}

TEST(BootInstaller, LongAutoexecLineKeeps255AndSkipsTheRest) {
    const std::string text = std::string(300, 'x') + "\nC:\\RMVIRUT.EXE /q\n";
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    size_t position = 0;
    char line[kW32AutoexecLineCapacity];
    EXPECT_EQ(W32ReadAutoexecLine(data, text.size(), &position, line), 255);
    EXPECT_EQ(std::string(line), std::string(255, 'x'));
    EXPECT_EQ(position, 301u);
    EXPECT_TRUE(W32AutoexecHasLine(data, text.size(), "c:\\rmvirut.exe"));
    EXPECT_FALSE(W32AutoexecHasLine(data, text.size(), "C:\\rmvirut.exe /q /x"));
    // The tail of the long line is no line of its own.
    EXPECT_FALSE(W32AutoexecHasLine(data, text.size(), "xxxxx\n"));
    const std::string tail = std::string(255, 'y') + "C:\\RMVIRUT.EXE\n";
    EXPECT_FALSE(W32AutoexecHasLine(reinterpret_cast<const uint8_t*>(tail.data()), tail.size(),
                                    "C:\\RMVIRUT.EXE"));
}

}  // namespace
