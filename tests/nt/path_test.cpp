#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "nt/file.h"
#include "nt/posix/kernel.h"
#include "nt/posix/standin.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Wide;

struct Converted {
    bool ok = false;
    std::u16string nt;
    std::u16string file_part;
    bool has_file_part = false;
};

Converted Convert(std::u16string_view dos) {
    Converted out;
    UNICODE_STRING nt{};
    WCHAR* part = nullptr;
    const std::u16string text(dos);
    out.ok = RtlDosPathNameToNtPathName_U(text.c_str(), &nt, &part, nullptr) != 0;
    if (out.ok) {
        out.nt.assign(nt.Buffer, nt.Length / 2);
        EXPECT_EQ(nt.Buffer[nt.Length / 2], 0);
        out.has_file_part = part != nullptr;
        if (part != nullptr) {
            out.file_part = part;
        }
        RtlFreeUnicodeString(&nt);
    }
    return out;
}

class DosPaths : public ::testing::Test {
protected:
    void SetUp() override { standin::SetCurrentDirectoryText(u"C:\\work\\dir\\"); }
    void TearDown() override { standin::SetCurrentDirectoryText(u""); }
    scx_test::TempStandInRoot root_;
};

TEST_F(DosPaths, ConvertToNtNames) {
    struct Case {
        const char16_t* dos;
        const char16_t* nt;
        const char16_t* file_part;  // null: the name ends with a backslash
    };
    const Case cases[] = {
        {u"C:\\x.exe", u"\\??\\C:\\x.exe", u"x.exe"},
        {u"c:/a/./b/../x.txt", u"\\??\\C:\\a\\x.txt", u"x.txt"},
        {u"x.txt", u"\\??\\C:\\work\\dir\\x.txt", u"x.txt"},
        {u"..\\..\\..\\..\\y", u"\\??\\C:\\y", u"y"},
        {u"\\rooted\\z", u"\\??\\C:\\rooted\\z", u"z"},
        {u"C:rel", u"\\??\\C:\\work\\dir\\rel", u"rel"},
        {u"D:rel", u"\\??\\D:\\rel", u"rel"},
        {u"\\\\server\\share\\f.doc", u"\\??\\UNC\\server\\share\\f.doc", u"f.doc"},
        {u"//server/share/f.doc", u"\\??\\UNC\\server\\share\\f.doc", u"f.doc"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\??\\C:\\a\\..\\b", u"b"},
        {u"\\\\.\\C:\\a\\.\\b", u"\\??\\C:\\a\\b", u"b"},
        {u"C:\\dir\\", u"\\??\\C:\\dir\\", nullptr},
        {u"C:\\", u"\\??\\C:\\", nullptr},
        {u"C:\\a\\\\\\b", u"\\??\\C:\\a\\b", u"b"},
        {u"Z:\\srv\\share\\x.exe", u"\\??\\Z:\\srv\\share\\x.exe", u"x.exe"},
    };
    for (const Case& c : cases) {
        const Converted out = Convert(c.dos);
        ASSERT_TRUE(out.ok) << scx_test::Narrow(c.dos);
        EXPECT_EQ(out.nt, c.nt) << scx_test::Narrow(c.dos);
        EXPECT_EQ(out.has_file_part, c.file_part != nullptr) << scx_test::Narrow(c.dos);
        if (c.file_part != nullptr) {
            EXPECT_EQ(out.file_part, c.file_part);
        }
    }
    EXPECT_FALSE(Convert(u"").ok);
    UNICODE_STRING nt{};
    EXPECT_EQ(RtlDosPathNameToNtPathName_U(nullptr, &nt, nullptr, nullptr), FALSE_B);
}

TEST_F(DosPaths, NamesBeyondTheNtLimitAreRefused) {
    // "\??\C:\" is 7 units; a counted text holds at most 32766 with its NUL.
    const std::u16string longest = u"C:\\" + std::u16string(32766 - 7, u'a');
    const Converted fits = Convert(longest);
    ASSERT_TRUE(fits.ok);
    EXPECT_EQ(fits.nt.size(), 32766u);
    EXPECT_FALSE(Convert(longest + u"a").ok);
    EXPECT_FALSE(Convert(u"C:\\" + std::u16string(70000, u'b')).ok);
}

TEST(CurrentDirectory, FollowsTheHostWorkingFolder) {
    scx_test::TempStandInRoot root;
    const std::string inside = root.DriveC() + "/WINDOWS/system32";
    std::string previous(4096, '\0');
    ASSERT_NE(getcwd(previous.data(), previous.size()), nullptr);
    ASSERT_EQ(chdir(inside.c_str()), 0);
    EXPECT_EQ(StandInSetCurrentDirectoryFromHost(), STATUS_SUCCESS);
    const UNICODE_STRING& current = NtCurrentPeb()->ProcessParameters->CurrentDirectoryPath;
    EXPECT_EQ(std::u16string(current.Buffer, current.Length / 2), u"C:\\WINDOWS\\system32\\");

    scx_test::TempHostFolder outside;
    ASSERT_EQ(chdir(outside.path().c_str()), 0);
    EXPECT_EQ(StandInSetCurrentDirectoryFromHost(), STATUS_SUCCESS);
    std::u16string expected = u"Z:" + Wide(outside.path()) + u"\\";
    std::replace(expected.begin(), expected.end(), u'/', u'\\');
    EXPECT_EQ(std::u16string(current.Buffer, current.Length / 2), expected);
    ASSERT_EQ(chdir(previous.c_str()), 0);

    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"C:\\no\\such\\folder");
    EXPECT_EQ(RtlSetCurrentDirectory_U(&missing), STATUS_OBJECT_PATH_NOT_FOUND);
    UNICODE_STRING windows;
    RtlInitUnicodeString(&windows, u"C:\\windows");
    EXPECT_EQ(RtlSetCurrentDirectory_U(&windows), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(current.Buffer, current.Length / 2), u"C:\\windows\\");
}

// A host path becomes its machine path as it is written: "." and ".." are
// taken by the text, a link on the way stays (the run meets it as a link,
// also a link to a drive's folder, which leaves the path on Z:), and a
// drive's folder is known by its path as the machine names it and as the
// host resolves it, whichever the path is written with.
TEST(HostPaths, KeepTheirLinks) {
    scx_test::TempStandInRoot root;
    scx_test::TempHostFolder host;
    const std::string& top = host.path();
    ASSERT_EQ(mkdir((top + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/real/disk").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/real/disk/target").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (top + "/named").c_str()), 0);
    ASSERT_EQ(symlink("target", (top + "/real/disk/u").c_str()), 0);
    ASSERT_EQ(symlink((top + "/real/disk/target").c_str(), (top + "/out").c_str()), 0);
    root.WriteMachineFile("drives", "D: " + top + "/real/x/../disk\n");
    std::u16string z = Wide(top);
    std::replace(z.begin(), z.end(), u'/', u'\\');
    const struct {
        std::string host;
        std::u16string dos;
    } cases[] = {
        {top + "/named/disk/u/f.exe", u"Z:" + z + u"\\named\\disk\\u\\f.exe"},
        {top + "/real/disk/u/f.exe", u"D:\\u\\f.exe"},
        {top + "/real/disk/u/../f.exe", u"D:\\f.exe"},
        {top + "/named/../real/./disk//u/", u"D:\\u"},
        {top + "/real/disk", u"D:\\"},
        {top + "/named/disk", u"Z:" + z + u"\\named\\disk"},
        {top + "/out/f.exe", u"Z:" + z + u"\\out\\f.exe"},
        {top + "/out/../f.exe", u"Z:" + z + u"\\f.exe"},
        {root.DriveC() + "/../drive_c/x/../y", u"C:\\y"},
        {"/", u"Z:\\"},
    };
    for (const auto& c : cases) {
        std::u16string dos;
        ASSERT_TRUE(StandInHostPathToDos(c.host, &dos)) << c.host;
        EXPECT_EQ(scx_test::Narrow(dos), scx_test::Narrow(c.dos)) << c.host;
    }
}

}  // namespace
