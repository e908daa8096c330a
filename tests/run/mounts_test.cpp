// Runs over disks as the host mounts them: a folder on which another
// account mounted a FUSE file system of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/run/run_fixture.h"
#include "tests/support/fuse_mount.h"

namespace {

using scx_test::WriteHostFile;

constexpr uid_t kOtherUser = 4321;

size_t Count(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

// D: is a folder everyone may write, as /tmp is, in which another account
// mounts a file system of its own at "0mnt", listed before the file beside
// it; all in a mount namespace of the test's own.
class OthersMountsInARun : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        if (const std::string missing = scx_test::OthersFuseMount::Missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        if (const std::string refused = scx_test::EnterPrivateMounts(); !refused.empty()) {
            GTEST_SKIP() << refused;
        }
        ASSERT_EQ(chmod(shared_.path().c_str(), 01777), 0);
        root_.WriteMachineFile("drives", "D: " + shared_.path() + "\n");
    }

    scx_test::TempHostFolder shared_;
};

// The run names the mount once, on the console and in the log, enters
// nothing of it and goes on to heal the file listed after it; named as an
// area, it is named the same. The mount's daemon is asked nothing: neither
// one that answers, where root may not look (no allow_other), nor one that
// answers nothing, where root may, which would hold the run for ever.
TEST_F(OthersMountsInARun, AMountOfAnotherAccountIsNamedOnceAndTheWalkGoesOn) {
    const std::string tail(6000, 't');
    const struct {
        const char* what;
        bool allowOther;
        bool answers;
    } cases[] = {
        {"a daemon that answers, without allow_other", false, true},
        {"a daemon that answers nothing, with allow_other", true, false},
    };
    const std::string said =
        "D:\\0mnt cannot be opened: another account mounted it, which Scourex does not enter.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteHostFile(shared_.path() + "/a.exe", "MZ INFECTED-HEAL" + tail);
        scx_test::OthersFuseMount::Options options;
        options.owner = kOtherUser;
        options.allowOther = c.allowOther;
        options.answers = c.answers;
        scx_test::OthersFuseMount mount(shared_.path() + "/0mnt", options);
        ASSERT_TRUE(mount.mounted());

        ExitStatusWithHook(nullptr, nullptr, {u"-log", u"C:\\scan.log", u"D:"});
        std::string shown = output_.Read();
        EXPECT_EQ(Count(shown, said), 1u) << shown;
        EXPECT_NE(Get("scan.log")
                      .find("D:\\0mnt\tCan't open: another account mounted it, which "
                            "Scourex does not enter\r\n"),
                  std::string::npos)
            << Get("scan.log");
        EXPECT_EQ(scx_test::ReadHostFile(shared_.path() + "/a.exe"), "MZ CLEANED!!!!!!" + tail);

        ExitStatusWithHook(nullptr, nullptr, {u"D:\\0mnt"});
        shown = output_.Read();
        EXPECT_EQ(Count(shown, said), 1u) << shown;

        // Still there to end: the run ended by itself, not by the daemon's
        // watchdog.
        EXPECT_TRUE(mount.Serving());
        EXPECT_EQ(mount.Requests(), 0u);
    }
}

}  // namespace
