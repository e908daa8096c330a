// The walk says what it could not do: an area is asked what it is, not the
// folder above it; a folder or area that cannot be opened is shown and
// logged; an area that names a link to a folder is scanned through it; a
// disk that goes away ends its area with one console line, the other areas
// are still scanned and the run has not done its work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/posix/standin.h"
#include "remover/main.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"

namespace {

using V = std::vector<std::string>;

// Whether the console showed `path` with `status` at the end of its line.
bool ShownWith(const std::string& shown, const std::string& path, const std::string& status) {
    size_t start = 0;
    while (start < shown.size()) {
        const size_t end = std::min(shown.find_first_of("\r\n", start), shown.size());
        const std::string line = shown.substr(start, end - start);
        if (line.starts_with(path + " ") && line.ends_with(" " + status) &&
            line.find_first_not_of(' ', path.size()) == line.size() - status.size()) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

using Walk = RunFixture;

// Another account holding the folder above an area, the area itself or a
// file unshared (flock, as another run of the program holds what it heals):
// the area is still a folder, asked of itself, and what cannot be opened is
// shown and logged.
TEST_F(Walk, ALockedFolderOrFileIsSaidAndTheFolderAboveAnAreaDoesNotMatter) {
    struct Case {
        const char* locked;  // below C:
        std::string log;
    };
    const Case cases[] = {
        {"top", "C:\\top\\area\\a.exe\tCleaned\r\n"},
        {"top/area", "C:\\top\\area\tCan't open\r\n"},
        {"top/area/a.exe", "C:\\top\\area\\a.exe\tCan't open\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locked);
        std::filesystem::remove_all(root_.DriveC() + "/top");
        std::filesystem::remove(root_.DriveC() + "/run.log");
        Put("top/area/a.exe", "MZ INFECTED-HEAL tail");
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;
        const int held = open((root_.DriveC() + "/" + c.locked).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(ExitStatusOf({u"-log", u"C:\\run.log", u"C:\\top\\area"}), 0u);
        close(held);
        EXPECT_EQ(Get("run.log"), "Log from Scourex (Test/Marker)\r\n\r\n" + c.log + "\r\n");
        const std::string shown = output_.Read();
        const size_t tab = c.log.find('\t');
        EXPECT_TRUE(
            ShownWith(shown, c.log.substr(0, tab), c.log.substr(tab + 1, c.log.size() - tab - 3)))
            << shown;
        EXPECT_NE(shown.find("Work complete."), std::string::npos);
    }
}

// A file named as a heal's copy or as a file moved aside for one is scanned
// as any file unless a live run's record names it: locked by anyone, it is
// shown and logged as a file that cannot be opened.
TEST_F(Walk, AFileNamedAsAWorkCopyIsScannedWhateverLocksIt) {
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "not locked");
        std::filesystem::remove_all(root_.DriveC() + "/files");
        std::filesystem::remove(root_.DriveC() + "/run.log");
        Put("files/zamtor0123456789ABCDEF.orig", "MZ INFECTED-HEAL tail");
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;
        const int held = open((root_.DriveC() + "/files/zamtor0123456789ABCDEF.orig").c_str(),
                              O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (locked) {
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_EQ(ExitStatusOf({u"-log", u"C:\\run.log", u"C:\\files"}), 0u);
        close(held);
        const std::string line = std::string("C:\\files\\zamtor0123456789ABCDEF.orig\t") +
                                 (locked ? "Can't open" : "Cleaned") + "\r\n";
        EXPECT_EQ(Get("run.log"), "Log from Scourex (Test/Marker)\r\n\r\n" + line + "\r\n");
    }
}

// Another run in the middle of a heal (a child process holding its record
// and its copy) while this one walks all of C:: neither the record nor the
// copy is logged, and the walk is otherwise whole.
TEST_F(Walk, ARunLogsNoLiveRunsRecordOrCopy) {
    Put("files/a.exe", "MZ INFECTED-HEAL tail");
    const std::u16string copy = u"C:\\files\\zamtor0123456789ABCDE0.heal";
    scx_test::LiveHeal other(copy);
    ASSERT_TRUE(other.made());
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:"});
    }
    other.End();
    const std::string log = Get("run.log");
    EXPECT_NE(log.find("C:\\files\\a.exe\tCleaned\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Records"), std::string::npos) << log;
    EXPECT_EQ(log.find("zamtor"), std::string::npos) << log;
}

// An area that names a link to a folder is scanned through it; nothing is
// healed or deleted through the link, so what is infected there is "Can't
// clean" and stays as it was.
TEST_F(Walk, AnAreaThatIsALinkToAFolderIsScannedThroughIt) {
    Put("real/a.exe", "MZ INFECTED-HEAL tail");
    Put("real/b.exe", "INFECTED-DELETE");
    Put("real/c.txt", "clean");
    ASSERT_EQ(symlink("real", (root_.DriveC() + "/link").c_str()), 0);
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\link\\"});
    }
    EXPECT_EQ(g_testRemover.scanned, (V{"MZ INFECTED-HEAL tail", "INFECTED-DELETE", "clean"}));
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\link\\a.exe\tCan't clean: C:\\link is a link, which Scourex does not follow\r\n"
              "C:\\link\\a.exe\tCan't clean\r\n"
              "C:\\link\\b.exe\tCan't clean: C:\\link is a link, which Scourex does not follow\r\n"
              "C:\\link\\b.exe\tCan't clean\r\n"
              "\r\n");
    EXPECT_EQ(Get("real/a.exe"), "MZ INFECTED-HEAL tail");
    EXPECT_EQ(Get("real/b.exe"), "INFECTED-DELETE");
}

// From the moment of its trigger, every call on D: fails as a disk gone away
// or failing does.
struct DiskGone {
    StandInOp op;
    std::u16string_view ending;  // of the trigger's path
    NTSTATUS status;
    bool gone = false;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<DiskGone*>(context);
        self->gone = self->gone || (event.op == self->op && event.path.ends_with(self->ending));
        return self->gone && event.path.starts_with(u"\\Device\\HarddiskVolume2") ? self->status
                                                                                  : STATUS_SUCCESS;
    }
};

// A disk gone at a file's open, at a folder's listing or while a heal writes
// its copy: the area ends there with one console line, the rest of it is not
// walked, the next area is, and the run ends saying its work is not complete,
// with exit status 1.
TEST_F(Walk, ADiskGoneEndsItsAreaAndTheRunGoesOnWithTheNext) {
    scx_test::TempHostFolder disk;
    root_.WriteMachineFile("drives", "D: " + disk.path() + "\n");
    struct Case {
        DiskGone gone;
        std::string reason;
        std::string log;  // of D:
    };
    const Case cases[] = {
        {{StandInOp::Open, u"\\files\\b.exe", STATUS_DEVICE_NOT_CONNECTED},
         "its disk is no longer connected (error code: 0xC000009D)",
         "D:\\files\\a.exe\tCleaned\r\nD:\\files\\b.exe\tCan't open\r\n"},
        {{StandInOp::QueryDirectory, u"\\files\\sub", STATUS_IO_DEVICE_ERROR},
         "its disk reports an input/output error (error code: 0xC0000185)",
         "D:\\files\\a.exe\tCleaned\r\nD:\\files\\b.exe\tCleaned\r\nD:\\files\\sub\tCan't "
         "open\r\n"},
        {{StandInOp::Write, u".heal", STATUS_DEVICE_NOT_CONNECTED},
         "its disk is no longer connected (error code: 0xC000009D)",
         "D:\\files\\a.exe\tCan't clean\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::filesystem::remove_all(disk.path() + "/files");
        std::filesystem::remove_all(root_.DriveC() + "/other");
        std::filesystem::remove(root_.DriveC() + "/run.log");
        for (const char* name : {"a.exe", "b.exe", "sub/c.exe", "z.exe"}) {
            std::filesystem::create_directories(disk.path() + "/files/sub");
            scx_test::WriteHostFile(disk.path() + "/files/" + name, "MZ INFECTED-HEAL tail");
        }
        Put("other/d.exe", "MZ INFECTED-HEAL tail");
        DiskGone gone = c.gone;
        EXPECT_EQ(ExitStatusWithHook(DiskGone::Hook, &gone,
                                     {u"-log", u"C:\\run.log", u"D:", u"C:\\other"}),
                  kExitRunFailed);
        EXPECT_EQ(Get("run.log"), "Log from Scourex (Test/Marker)\r\n\r\n" + c.log +
                                      "C:\\other\\d.exe\tCleaned\r\n\r\n");
        EXPECT_EQ(Get("other/d.exe"), "MZ CLEANED!!!!!! tail");
        EXPECT_EQ(scx_test::ReadHostFile(disk.path() + "/files/z.exe"), "MZ INFECTED-HEAL tail");
        ExpectDriveDLost(output_.Read(), c.reason);
    }
}

}  // namespace
