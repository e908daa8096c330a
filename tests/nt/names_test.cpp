#include <gtest/gtest.h>

#include "nt/nt.h"
#include "nt/posix/names.h"

namespace {

using standin::HostNameToNt;
using standin::NameMatchesPattern;
using standin::NamesEqualIgnoringCase;
using standin::NtNameToHost;

TEST(StandInNames, HostNamesMapReversibly) {
    const std::string names[] = {
        "plain.exe",
        "\xC3\xA9t\xC3\xA9.txt",  // valid UTF-8
        "\xF0\x9F\x98\x80",       // outside the BMP
        "bad\xFFname",            // not UTF-8
        "\xC3",                   // truncated sequence
        "\xED\xB2\x80",           // an encoded surrogate is not UTF-8
        "\xC0\xAF",               // overlong '/'
        "back\\slash",            // '\' cannot be in an NT name
    };
    for (const std::string& host : names) {
        const std::u16string nt = HostNameToNt(host);
        EXPECT_EQ(nt.find(u'\\'), std::u16string::npos) << host;
        std::string back;
        ASSERT_TRUE(NtNameToHost(nt, &back)) << host;
        EXPECT_EQ(back, host);
    }
    EXPECT_EQ(HostNameToNt("\xC3\xA9"), u"\u00E9");
    EXPECT_EQ(HostNameToNt("a\xFF"), std::u16string(u"a") + char16_t(0xDCFF));
    EXPECT_EQ(HostNameToNt("a\\b"), std::u16string(u"a") + char16_t(0xDC5C) + u"b");
}

TEST(StandInNames, NtNamesNoHostNameCanHoldAreRefused) {
    std::string host;
    EXPECT_FALSE(NtNameToHost(u"a/b", &host));
    EXPECT_FALSE(NtNameToHost(std::u16string(u"a\0b", 3), &host));
    EXPECT_FALSE(NtNameToHost(std::u16string(1, char16_t(0xD800)), &host));  // lone high
    EXPECT_FALSE(NtNameToHost(std::u16string(1, char16_t(0xDC41)), &host));  // not an escape
    EXPECT_TRUE(NtNameToHost(u"\U0001F600", &host));
    EXPECT_EQ(host, "\xF0\x9F\x98\x80");
}

TEST(StandInNames, CaseFoldingAndPatterns) {
    EXPECT_TRUE(NamesEqualIgnoringCase(u"ReadMe.TXT", u"readme.txt"));
    EXPECT_TRUE(NamesEqualIgnoringCase(u"\u00E9T\u00C9", u"\u00C9t\u00E9"));
    EXPECT_TRUE(NamesEqualIgnoringCase(u"\u0434\u043E\u043C", u"\u0414\u041E\u041C"));
    EXPECT_FALSE(NamesEqualIgnoringCase(u"a", u"ab"));
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'z'), u'Z');
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u00FF'), u'\u0178');

    struct Case {
        const char16_t* name;
        const char16_t* pattern;
        bool match;
    };
    const Case cases[] = {
        {u"virus.exe", u"*", true},
        {u"virus.exe", u"*.EXE", true},
        {u"virus.exe", u"*.dll", false},
        {u"virus.exe", u"v?rus.*", true},
        {u"virus", u"*.*", false},
        {u"virus.exe", u"VIRUS.EXE", true},
        {u"a.b.c", u"*.c", true},
        {u"abc", u"a*b*c*", true},
        {u"abc", u"???", true},
        {u"abc", u"????", false},
        {u"", u"*", true},
        {u"abc", u"", false},
        {u"aXbXc", u"*X*X*", true},
        {u"aaab", u"*aab", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NameMatchesPattern(c.name, c.pattern), c.match)
            << "pattern " << std::u16string_view(c.pattern).size();
    }
}

TEST(StandInStatus, DosErrors) {
    struct Case {
        NTSTATUS status;
        ULONG error;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_OBJECT_PATH_NOT_FOUND, 3},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_INVALID_HANDLE, 6},
        {STATUS_NO_MORE_FILES, 18},
        {STATUS_SHARING_VIOLATION, 32},
        {STATUS_END_OF_FILE, 38},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_DISK_FULL, 112},
        {STATUS_OBJECT_NAME_INVALID, 123},
        {STATUS_DIRECTORY_NOT_EMPTY, 145},
        {STATUS_OBJECT_NAME_COLLISION, 183},
        {STATUS_DEVICE_NOT_CONNECTED, 21},
        {STATUS_IO_DEVICE_ERROR, 1117},
        {STATUS_IO_REPARSE_TAG_NOT_HANDLED, 1920},
        {NtStatus(0xC0070020), 32},  // a wrapped Win32 error
        {NtStatus(0xC0001234), ERROR_MR_MID_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RtlNtStatusToDosError(c.status), c.error) << std::hex << c.status;
    }
}

TEST(StandInNames, AnsiIsWindows1252) {
    const std::u16string text = u"a\u00e9\u20ac\u0178\u0081\u4e2d\U0001F600";
    ULONG size = 0;
    ASSERT_EQ(RtlUnicodeToMultiByteSize(&size, text.data(), static_cast<ULONG>(text.size() * 2)),
              STATUS_SUCCESS);
    EXPECT_EQ(size, text.size());
    char out[16] = {};
    ULONG written = 0;
    ASSERT_EQ(RtlUnicodeToMultiByteN(out, sizeof(out), &written, text.data(),
                                     static_cast<ULONG>(text.size() * 2)),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(out, written), "a\xe9\x80\x9f\x81???");
    // Cut at the capacity.
    ASSERT_EQ(
        RtlUnicodeToMultiByteN(out, 2, &written, text.data(), static_cast<ULONG>(text.size() * 2)),
        STATUS_SUCCESS);
    EXPECT_EQ(written, 2u);
}

}  // namespace
