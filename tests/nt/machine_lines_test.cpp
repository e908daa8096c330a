// What the machine's set-up says on stderr: the machine folder's path,
// shown escaped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "nt/registry.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::WriteHostFile;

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
