// What the machine's set-up says on stderr: the lines of `drives` that map
// nothing, and the machine folder's path, shown escaped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "nt/registry.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::WriteHostFile;

// Every line of `drives` that is no comment and maps nothing is said on
// stderr with its number and why, its folder escaped as the stand-in shows
// a host text; a folder is walked from "/" one name at a time, so that a
// link anywhere on its way maps nothing. The line that maps D: maps it.
TEST(DrivesLines, ALineThatMapsNothingIsNamedWithItsNumber) {
    scx_test::TempStandInRoot root;
    scx_test::TempHostFolder host;
    const std::string top = host.path();
    const std::string share = top + "/share";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((share + "/sub").c_str(), 0755), 0);
    WriteHostFile(share + "/on-d.txt", "d");
    WriteHostFile(top + "/file.txt", "f");
    ASSERT_EQ(symlink(share.c_str(), (top + "/linked").c_str()), 0);
    const struct {
        std::string line;
        std::string said;  // after "scourex: "; empty: nothing
    } cases[] = {
        {"# the drives", ""},
        {"D: " + share, ""},
        {"D " + share, "drives line 3 maps no drive: D " + share +
                           ": it does not start with a drive letter and a colon"},
        {"1: " + share, "drives line 4 maps no drive: 1: " + share +
                            ": it does not start with a drive letter and a colon"},
        {"E: share/sub",
         "drive E: is not mapped (drives line 5): share/sub: the folder is not "
         "named from / (a relative path)"},
        {"F: \"" + share + "\"", "drive F: is not mapped (drives line 6): \"" + share +
                                     "\": the folder is quoted: a line names it as it is, "
                                     "without quotes"},
        {"G: " + share + "  # the share", "drive G: is not mapped (drives line 7): " + share +
                                              "  # the share: a '#' follows the folder: a "
                                              "comment is a line of its own"},
        {"H: " + top + "/missing/sub",
         "drive H: is not mapped (drives line 8): " + top + "/missing: No such file or directory"},
        {"I: " + top + "/linked/sub", "drive I: is not mapped (drives line 9): " + top +
                                          "/linked: it is a symbolic link, which is not followed"},
        {"J:", "drive J: is not mapped (drives line 10): : the line names no folder"},
        {"d: " + top,
         "drive D: is not mapped (drives line 11): " + top + ": line 2 maps D: already"},
        {"K: " + top + "/\x1b[2Jx",
         "drive K: is not mapped (drives line 12): " + top + "/?[2Jx: No such file or directory"},
        {"L: " + share + "/sub/..", "drive L: is not mapped (drives line 13): " + share +
                                        "/sub/..: it does not end with the folder's name"},
        {"M: " + top + "/file.txt",
         "drive M: is not mapped (drives line 14): " + top + "/file.txt: Not a directory"},
        {"C: " + share, "drive C: is not mapped (drives line 15): " + share +
                            ": C: is the machine's own drive, in its folder"},
        {"Z: /",
         "drive Z: is not mapped (drives line 16): /: Z: is the host's /, which no line "
         "maps"},
    };
    std::string drives;
    std::string want;
    for (const auto& c : cases) {
        drives += c.line + "\n";
        if (!c.said.empty()) {
            want += "scourex: " + c.said + "\n";
        }
    }
    std::string said;
    {
        scx_test::StdioPipe errors(2);
        root.WriteMachineFile("drives", drives);
        said = errors.Read();
    }
    EXPECT_EQ(said, want);
    std::string content;
    EXPECT_EQ(scx_test::ReadAll(u"\\??\\D:\\sub\\..\\on-d.txt", &content),
              STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(scx_test::ReadAll(u"\\??\\D:\\on-d.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "d");
}

// Every line of `settings` that is no comment and is not taken is said on
// stderr with its number and why, its text escaped; its setting keeps its
// default. The line that is taken is taken.
TEST(SettingsLines, ALineThatIsNotTakenIsNamedWithItsNumber) {
    scx_test::TempStandInRoot root;
    const struct {
        std::string line;
        std::string said;  // after "scourex: settings line N is not taken: "; empty: nothing
    } cases[] = {
        {"# the settings", ""},
        {"keyboard = hidden", ""},
        {"delay_scale = 0", "delay_scale = 0: the machine has no setting of that name"},
        {"delay-scale = O", "delay-scale = O: its value is not a number from 0 to 1000000"},
        {"delay-scale = 0 # instant",
         "delay-scale = 0 # instant: a # after its value (a comment is a line of its own)"},
        {"delay-scale 0", "delay-scale 0: it is not a name = value line"},
        {"keyboard = on", "keyboard = on: an earlier line sets it"},
        {"user = root", "user = root: its value is not auto or plain"},
        {"free-space = -1", "free-space = -1: its value is not a number of bytes"},
        {"delay-scale = -2", "delay-scale = -2: its value is not a number from 0 to 1000000"},
        {"", ""},
        {"rename-flags = \x1b[2J", "rename-flags = ?[2J: its value is not on or refused"},
        {"  extended-attributes=off  ", ""},
    };
    std::string settings;
    std::string want;
    size_t number = 0;
    for (const auto& c : cases) {
        settings += c.line + "\n";
        ++number;
        if (!c.said.empty()) {
            want += "scourex: settings line " + std::to_string(number) +
                    " is not taken: " + c.said + "\n";
        }
    }
    std::string said;
    {
        scx_test::StdioPipe errors(2);
        root.WriteMachineFile("settings", settings);
        HANDLE keyboard = nullptr;
        EXPECT_EQ(scx_test::Open(u"\\Device\\KeyboardClass0", &keyboard, GENERIC_READ),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        said = errors.Read();
    }
    EXPECT_EQ(said, want);
}

// The machine folder's path in the stand-in's other lines of stderr is
// escaped as in its refusals: drive C: unmapped, a registry store that
// cannot be used.
TEST(MachineFolderLines, ThePathIsShownEscaped) {
    scx_test::TempStandInRoot root;
    const std::string folder = root.path() + "/m\x1b[2Jx";
    const std::string shown = root.path() + "/m?[2Jx";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/registry").c_str(), 0700), 0);
    WriteHostFile(folder + "/registry/store", "not a store\n");
    ASSERT_EQ(symlink("/tmp", (folder + "/drive_c").c_str()), 0);
    std::string said;
    {
        scx_test::StdioPipe errors(2);
        ASSERT_EQ(setenv("SCOUREX_ROOT", folder.c_str(), 1), 0);
        EXPECT_EQ(StandInRestart(), 0u);
        HANDLE key = nullptr;
        EXPECT_EQ(scx_test::OpenKey(u"\\Registry\\Machine", &key), STATUS_REGISTRY_CORRUPT);
        said = errors.Read();
    }
    EXPECT_NE(said.find("scourex: drive C: is not mapped: " + shown +
                        "/drive_c: it is a symbolic link, which is not followed\n"),
              std::string::npos)
        << said;
    EXPECT_NE(
        said.find("scourex: the registry store " + shown + "/registry/store cannot be used ("),
        std::string::npos)
        << said;
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
}

}  // namespace
