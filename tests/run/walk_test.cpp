// The walk says what it could not do: an area is asked what it is, not the
// folder above it; a folder, file or area that cannot be opened is shown and
// logged with why, and the listing goes on past it; an entry gone since its
// listing, and another run's work file, are passed over without a line; an
// area that names a link to a folder is scanned through it; a disk that
// goes away ends its area with one console line, the other areas are still
// scanned and the run has not done its work; a deep tree costs memory in
// proportion to its depth, and a path past the longest one says why.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The reason a file or folder that another program holds unshared is not
// opened, and the end of its line in the log.
const std::string kHeldOpen = "another program holds it open (error code: 0xC0000043)\r\n";

// Another account holding the folder above an area, the area itself or a
// file unshared (flock, as another run of the program holds what it heals):
// the area is still a folder, asked of itself, and what cannot be opened is
// shown and logged with why.
TEST_F(Walk, ALockedFolderOrFileIsSaidAndTheFolderAboveAnAreaDoesNotMatter) {
    struct Case {
        const char* locked;  // below C:
        std::string path;    // of the one line of the log
        std::string status;
        const char* said;  // what the console says of it, if anything
    };
    const Case cases[] = {
        {"top", "C:\\top\\area\\a.exe", "Cleaned", nullptr},
        {"top/area", "C:\\top\\area", "Can't open", "cannot be opened: "},
        {"top/area/a.exe", "C:\\top\\area\\a.exe", "Can't open",
         "cannot be opened to be scanned: "},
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
        const std::string why = c.said != nullptr ? c.path + "\tCan't open: " + kHeldOpen : "";
        EXPECT_EQ(Get("run.log"), "Log from Scourex (Test/Marker)\r\n\r\n" + why + c.path + "\t" +
                                      c.status + "\r\n\r\n");
        const std::string shown = output_.Read();
        EXPECT_TRUE(ShownWith(shown, c.path, c.status)) << shown;
        if (c.said != nullptr) {
            EXPECT_NE(shown.find(c.path + " " + c.said +
                                 "another program holds it open (error code: 0xC0000043).\n"),
                      std::string::npos)
                << shown;
        }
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
        const std::string name = "C:\\files\\zamtor0123456789ABCDEF.orig\t";
        const std::string line = locked
                                     ? name + "Can't open: " + kHeldOpen + name + "Can't open\r\n"
                                     : name + "Cleaned\r\n";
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
        // Gone as the listing looks at an entry: the listing breaks off.
        {{StandInOp::ListedEntry, u"\\files\\sub", STATUS_DEVICE_NOT_CONNECTED},
         "its disk is no longer connected (error code: 0xC000009D)",
         "D:\\files\\a.exe\tCleaned\r\nD:\\files\\b.exe\tCleaned\r\nD:\\files\tCan't open\r\n"},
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

// Every look at an entry whose path ends in one of `endings`, the listing's
// and any open's, refused with `status`, as a FUSE mount refuses every
// account but its own.
struct RefusedEntries {
    std::vector<std::u16string> endings;
    NTSTATUS status;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        const auto* self = static_cast<const RefusedEntries*>(context);
        if (event.op != StandInOp::ListedEntry && event.op != StandInOp::Lookup) {
            return STATUS_SUCCESS;
        }
        for (const std::u16string& ending : self->endings) {
            if (event.path.ends_with(ending)) {
                return self->status;
            }
        }
        return STATUS_SUCCESS;
    }
};

// An entry the listing cannot look at, a folder or a file, at the top of a
// drive or further down: the listing goes on past it, every file after it
// is cleaned, and the entry itself (not its folder) is shown and logged with
// why.
TEST_F(Walk, AnEntryTheListingCannotLookAtIsNamedWithWhyAndTheListingGoesOn) {
    scx_test::TempHostFolder disk;
    root_.WriteMachineFile("drives", "D: " + disk.path() + "\n");
    struct Case {
        NTSTATUS status;
        std::string why;
    };
    const Case cases[] = {
        {STATUS_ACCESS_DENIED, "the program may not open it (error code: 0xC0000022)"},
        {STATUS_NOT_SUPPORTED, "its file system refused it (error code: 0xC00000BB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(root_.DriveC() + "/run.log");
        for (const char* folder : {"0mnt", "sub/0mnt", "v", "w"}) {
            std::filesystem::create_directories(disk.path() + "/" + folder);
        }
        for (const char* file : {"0file.exe", "0mnt/in.exe", "sub/0mnt/in.exe", "sub/y.exe",
                                 "v/other.exe", "w/root.exe"}) {
            scx_test::WriteHostFile(disk.path() + "/" + file, "MZ INFECTED-HEAL tail");
        }
        RefusedEntries refused{{u"\\0mnt", u"\\0file.exe"}, c.status};
        EXPECT_EQ(
            ExitStatusWithHook(RefusedEntries::Hook, &refused, {u"-log", u"C:\\run.log", u"D:"}),
            0u);
        std::string log = "Log from Scourex (Test/Marker)\r\n\r\n";
        for (const char* entry : {"D:\\0file.exe", "D:\\0mnt", "D:\\sub\\0mnt"}) {
            log +=
                std::string(entry) + "\tCan't open: " + c.why + "\r\n" + entry + "\tCan't open\r\n";
        }
        log +=
            "D:\\sub\\y.exe\tCleaned\r\nD:\\v\\other.exe\tCleaned\r\nD:\\w\\root.exe\tCleaned\r\n";
        EXPECT_EQ(Get("run.log"), log + "\r\n");
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find("D:\\0file.exe cannot be opened to be scanned: " + c.why + ".\n"),
                  std::string::npos)
            << shown;
        EXPECT_NE(shown.find("D:\\sub\\0mnt cannot be opened: " + c.why + ".\n"), std::string::npos)
            << shown;
        EXPECT_TRUE(ShownWith(shown, "D:\\0mnt", "Can't open")) << shown;
        EXPECT_NE(shown.find("Work complete."), std::string::npos);
        EXPECT_EQ(scx_test::ReadHostFile(disk.path() + "/w/root.exe"), "MZ CLEANED!!!!!! tail");
        EXPECT_EQ(scx_test::ReadHostFile(disk.path() + "/0mnt/in.exe"), "MZ INFECTED-HEAL tail");
        std::filesystem::remove_all(disk.path() + "/0mnt");
        std::filesystem::remove_all(disk.path() + "/sub");
    }
}

// An area that is not there says so; the Windows folder is an area as any
// other, walked beneath its drive: exchanged for a link, it is scanned
// through the link, nothing there is cleaned and the link is named by its
// drive, as the same area named by its drive names it; not there, it says so.
TEST_F(Walk, AnAreaThatIsNotThereSaysSoAndTheWindowsFolderIsAnAreaAsAnyOther) {
    struct Case {
        const char16_t* area;
        bool windowsLinked;
        std::string log;
        std::string shown;
    };
    const std::string link =
        "\tCan't clean: C:\\WINDOWS is a link, which Scourex does not follow\r\n";
    const Case cases[] = {
        {u"C:\\missing", false,
         "C:\\missing\tCan't open: it is not there (error code: 0xC0000034)\r\n"
         "C:\\missing\tCan't open\r\n",
         "C:\\missing cannot be opened: it is not there (error code: 0xC0000034).\n"},
        {u"C:\\gone\\x.exe", false,
         "C:\\gone\\x.exe\tCan't open: it is not there (error code: 0xC000003A)\r\n"
         "C:\\gone\\x.exe\tCan't open\r\n",
         "C:\\gone\\x.exe cannot be opened: it is not there (error code: 0xC000003A).\n"},
        {u"<windir>", true,
         "\\SystemRoot\\editor.exe" + link + "\\SystemRoot\\editor.exe\tCan't clean\r\n",
         "\\SystemRoot\\editor.exe cannot be cleaned: C:\\WINDOWS is a link, which Scourex does "
         "not follow.\n"},
        {u"C:\\WINDOWS", true,
         "C:\\WINDOWS\\editor.exe" + link + "C:\\WINDOWS\\editor.exe\tCan't clean\r\n",
         "C:\\WINDOWS\\editor.exe cannot be cleaned: C:\\WINDOWS is a link, which Scourex does "
         "not follow.\n"},
        {u"<windir>", false,
         "\\SystemRoot\tCan't open: it is not there (error code: 0xC0000034)\r\n"
         "\\SystemRoot\tCan't open\r\n",
         "\\SystemRoot cannot be opened: it is not there (error code: 0xC0000034).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(scx_test::Narrow(c.area));
        std::filesystem::remove(root_.DriveC() + "/run.log");
        std::filesystem::remove_all(root_.DriveC() + "/WINDOWS");
        std::filesystem::remove_all(root_.DriveC() + "/real");
        Put("real/editor.exe", "MZ INFECTED-HEAL tail");
        if (c.windowsLinked) {
            ASSERT_EQ(symlink("real", (root_.DriveC() + "/WINDOWS").c_str()), 0);
        }
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;
        EXPECT_EQ(ExitStatusOf({u"-log", u"C:\\run.log", c.area}), 0u);
        EXPECT_EQ(Get("run.log"), "Log from Scourex (Test/Marker)\r\n\r\n" + c.log + "\r\n");
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        EXPECT_EQ(Get("real/editor.exe"), "MZ INFECTED-HEAL tail");
    }
}

// Another user's file and folder removed after the walk listed them, just
// as the walk opens them: nothing is said of them, and the walk goes on.
struct RemovedAtLookup {
    std::string folder;  // on the host
    int removed = 0;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<RemovedAtLookup*>(context);
        if (event.op != StandInOp::Lookup) {
            return STATUS_SUCCESS;
        }
        // Host calls only: the hook runs inside the stand-in.
        if (event.path.ends_with(u"\\files\\b.exe") &&
            unlink((self->folder + "/b.exe").c_str()) == 0) {
            ++self->removed;
        }
        if (event.path.ends_with(u"\\files\\sub") &&
            unlink((self->folder + "/sub/c.exe").c_str()) == 0 &&
            rmdir((self->folder + "/sub").c_str()) == 0) {
            ++self->removed;
        }
        return STATUS_SUCCESS;
    }
};

TEST_F(Walk, AnEntryGoneSinceItsListingIsPassedOverWithoutALine) {
    Put("files/a.exe", "MZ INFECTED-HEAL tail");
    Put("files/b.exe", "MZ INFECTED-HEAL tail");
    Put("files/sub/c.exe", "MZ INFECTED-HEAL tail");
    Put("files/z.exe", "MZ INFECTED-HEAL tail");
    RemovedAtLookup removed{root_.DriveC() + "/files"};
    EXPECT_EQ(ExitStatusWithHook(RemovedAtLookup::Hook, &removed,
                                 {u"-log", u"C:\\run.log", u"C:\\files"}),
              0u);
    EXPECT_EQ(removed.removed, 2);
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\a.exe\tCleaned\r\n"
              "C:\\files\\z.exe\tCleaned\r\n\r\n");
    const std::string shown = output_.Read();
    EXPECT_EQ(shown.find("Can't open"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("cannot be opened"), std::string::npos) << shown;
}

// Another run in the middle of a heal holds its work copy unshared, and the
// walk's first look at the records misses its record (one read of a record
// refused, as one read while it is rewritten fails its checksum); or the
// copy goes as the walk opens it, the other run's heal done. Either way the
// copy is the program's, and never named in the log.
struct WorkCopyRace {
    std::u16string copy;  // its path's ending, in device form
    std::string host;     // its host path
    bool gone = false;    // else: the next read of a record refused
    bool listed = false;  // the walk has listed the copy's folder
    bool armed = false;
    bool done = false;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<WorkCopyRace*>(context);
        if (event.op == StandInOp::QueryDirectory && event.path.ends_with(u"\\files")) {
            self->listed = true;
        }
        if (self->done || !self->listed) {
            return STATUS_SUCCESS;
        }
        if (event.op == StandInOp::Lookup && event.path.ends_with(self->copy)) {
            if (self->gone) {
                self->done = unlink(self->host.c_str()) == 0;
            } else {
                self->armed = true;
            }
        }
        if (self->armed && event.op == StandInOp::Open && event.path.ends_with(u".rec")) {
            self->done = true;
            return STATUS_SHARING_VIOLATION;
        }
        return STATUS_SUCCESS;
    }
};

TEST_F(Walk, AnotherRunsWorkCopyIsNeverLoggedWhenItIsHeldOrGone) {
    for (const bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "gone" : "held");
        std::filesystem::remove_all(root_.DriveC() + "/files");
        std::filesystem::remove(root_.DriveC() + "/run.log");
        Put("files/a.exe", "MZ INFECTED-HEAL tail");
        const std::string name =
            gone ? "zamtor0123456789ABCDE1.heal" : "zamtor0123456789ABCDE2.heal";
        scx_test::LiveHeal other(u"C:\\files\\" + scx_test::Wide(name));
        ASSERT_TRUE(other.made());
        WorkCopyRace race{u"\\files\\" + scx_test::Wide(name), root_.DriveC() + "/files/" + name,
                          gone};
        EXPECT_EQ(
            ExitStatusWithHook(WorkCopyRace::Hook, &race, {u"-log", u"C:\\run.log", u"C:\\files"}),
            0u);
        other.End();
        EXPECT_TRUE(race.done);
        EXPECT_EQ(Get("run.log"),
                  "Log from Scourex (Test/Marker)\r\n\r\nC:\\files\\a.exe\tCleaned\r\n\r\n");
        const std::string shown = output_.Read();
        EXPECT_EQ(shown.find("Can't open"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("cannot be opened"), std::string::npos) << shown;
        // The other run's record, which its end left, goes with its copy.
        std::filesystem::remove_all(scx_test::RecordFolder());
    }
}

// A chain of `depth` folders named `name`, each in the one before, below
// the host folder `below`, the deepest holding `file`; made through
// descriptors, so that its paths may pass the host's own limit.
void MakeChain(const std::string& below, const std::string& name, size_t depth,
               const std::string& file, const std::string& content) {
    int folder = open(below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    for (size_t level = 0; level < depth; ++level) {
        ASSERT_EQ(mkdirat(folder, name.c_str(), 0755), 0);
        const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        ASSERT_GE(next, 0);
        folder = next;
    }
    const int written = openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(folder);
    ASSERT_GE(written, 0);
    EXPECT_EQ(write(written, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(written);
}

// Removes everything below the host folder `below`, however deep, through
// descriptors.
void RemoveBelow(const std::string& below) {
    struct Level {
        int fd;
        std::string name;  // in the level above
    };
    std::vector<Level> levels{{open(below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ""}};
    while (!levels.empty() && levels.back().fd >= 0) {
        const int fd = levels.back().fd;
        std::string folder;
        if (DIR* listing = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0)); listing != nullptr) {
            while (const dirent* entry = readdir(listing)) {
                const std::string name = entry->d_name;
                if (name != "." && name != ".." && unlinkat(fd, name.c_str(), 0) != 0 &&
                    errno == EISDIR) {
                    folder = name;
                    break;
                }
            }
            closedir(listing);
        }
        if (!folder.empty()) {
            levels.push_back(
                {openat(fd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                 folder});
            continue;
        }
        close(fd);
        const std::string name = levels.back().name;
        levels.pop_back();
        if (!levels.empty()) {
            EXPECT_EQ(unlinkat(levels.back().fd, name.c_str(), AT_REMOVEDIR), 0) << name;
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process holds of its heap.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
#endif
}

size_t g_heapAtDeepest = 0;

// Moves the folder `levels` folders down the chain below the host folder
// `top` (each named "d") to the host path `to`, through descriptors.
void MoveFromDepth(const std::string& top, size_t levels, const std::string& to) {
    int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t level = 0; level < levels && folder >= 0; ++level) {
        const int next = openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    ASSERT_GE(folder, 0);
    EXPECT_EQ(renameat(folder, "d", AT_FDCWD, to.c_str()), 0);
    close(folder);
}

// A chain of 10,000 1-letter folders, a file to heal at the bottom, walked
// to its end, nothing recursing a frame per level; then its lower 5,000,
// and its lower 2,500, each moved up below C: and walked. What the run holds
// on its heap once every folder down to the file is held (the walk's own
// path and folders, the stand-in's handles, the paths it keeps for them and
// for the ids it has seen, their listings) grows with the depth, not with
// its square.
TEST_F(Walk, ADeepTreeIsWalkedToItsEndOnMemoryInProportionToItsDepth) {
    constexpr size_t kDepth = 10000;
    ASSERT_EQ(mkdir((root_.DriveC() + "/d").c_str(), 0755), 0);
    MakeChain(root_.DriveC() + "/d", "d", kDepth - 1, "x.exe", "MZ INFECTED-HEAL tail");
    std::vector<double> grown;
    for (const size_t depth : {kDepth, kDepth / 2, kDepth / 4}) {
        SCOPED_TRACE(depth);
        if (depth != kDepth) {
            MoveFromDepth(root_.DriveC() + "/d", depth - 1, root_.DriveC() + "/e");
            RemoveBelow(root_.DriveC() + "/d");
            ASSERT_EQ(rmdir((root_.DriveC() + "/d").c_str()), 0);
            ASSERT_EQ(rename((root_.DriveC() + "/e").c_str(), (root_.DriveC() + "/d").c_str()), 0);
        }
        // Each run in a child of its own, so that each starts from the same
        // state, with no room an earlier one left on the heap.
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            StandInRestart();
            g_testRemover = TestRemoverLog{};
            g_testRemover.heals = 2;
            g_testRemover.onClassified = [] { g_heapAtDeepest = HeapInUse(); };
            const size_t before = HeapInUse();
            {
                TRemoverEx run;
                RunWith(run, {u"-log", u"C:\\run.log", u"C:\\d"});
            }
            const double said[] = {
                static_cast<double>(g_testRemover.scanned.size()),
                static_cast<double>(g_heapAtDeepest) - static_cast<double>(before)};
            _exit(write(report[1], said, sizeof said) == sizeof said ? 0 : 1);
        }
        close(report[1]);
        double said[2] = {};
        EXPECT_EQ(read(report[0], said, sizeof said), static_cast<ssize_t>(sizeof said));
        close(report[0]);
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(status, 0);
        ASSERT_EQ(said[0], 1.0);  // the file at the bottom was reached
        grown.push_back(said[1]);
        RecordProperty("heap_bytes_at_depth_" + std::to_string(depth),
                       std::to_string(static_cast<long long>(said[1])));
    }
    const std::string log = Get("run.log");
    EXPECT_NE(log.find("\\d\\x.exe\tCleaned\r\n"), std::string::npos);
    EXPECT_EQ(log.find("Can't"), std::string::npos);
    RemoveBelow(root_.DriveC() + "/d");
    // Half the depth, half the growth: a quarter where it goes with the
    // depth's square.
    EXPECT_LT(grown[0], 2.5 * grown[1]);
    EXPECT_LT(grown[1], 2.5 * grown[2]);
}

// `text` with each run of more than three "\\d" shown as "<count d>", for
// a failure's message.
std::string Shortened(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t run = 0;
        while (text.compare(at + 2 * run, 2, "\\d") == 0) {
            ++run;
        }
        if (run > 3) {
            out += "<" + std::to_string(run) + " d>";
            at += 2 * run;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// What a deep walk meets once its first file is classified: the folder
// `levels` folders below `top` moved away to `to`, and a new one put at its
// name.
struct Swap {
    std::string top;
    size_t levels = 0;
    std::string to;
};
Swap g_swap;

void SwapFolderMidway() {
    if (g_swap.to.empty()) {
        return;
    }
    MoveFromDepth(g_swap.top, g_swap.levels - 1, g_swap.to);
    std::string path = g_swap.top;
    for (size_t level = 0; level < g_swap.levels; ++level) {
        path += "/d";
    }
    mkdir(path.c_str(), 0755);
    g_swap.to.clear();
}

// Files a run may hold open, beyond those the test's process holds, that are
// too few for the walk's own bound: the machine's own files and a few of the
// walk's folders.
constexpr rlim_t kTightFiles = 16;

// How many files the process holds open.
rlim_t FilesHeld() {
    rlim_t held = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++held;
    }
    return held;
}

// A chain of folders far deeper than the files the program may hold open,
// a file to heal at the bottom and one beside the chain's first folder, run
// in a child whose limit of open files is 96, soft and hard: the walk holds
// a bounded number of folders, opens the others again on its way back up
// and lists each on from where it left it, so both files are healed and the
// run is complete. With a folder halfway down moved away once the bottom is
// reached and another put at its name, that folder, opened again, is not
// the one walked (its id): it is named, and the walk goes on above it.
// With fewer files still, the folder where they ran out is named with that
// reason, and the run ends as not complete, exit status 1.
TEST_F(Walk, ATreeDeeperThanTheFilesTheProgramMayHoldIsWalkedWhole) {
    constexpr size_t kDepth = 1000;
    constexpr size_t kSwapped = 500;  // folders below C:\d
    std::string bottom = "C:\\d";
    std::string swapped;
    for (size_t level = 1; level < kDepth; ++level) {
        bottom += "\\d";
        if (level == kSwapped) {
            swapped = bottom;
        }
    }
    const std::string outOfFiles =
        "\tCan't open: the program has as many files open as the system lets it (error code: "
        "0xC000011F)\r\n";
    const struct {
        rlim_t files;  // soft and hard; 0: kTightFiles beyond those held
        bool swap;
    } cases[] = {{96, false}, {96, true}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + (c.swap ? " swapped" : ""));
        ASSERT_EQ(mkdir((root_.DriveC() + "/d").c_str(), 0755), 0);
        MakeChain(root_.DriveC() + "/d", "d", kDepth - 1, "x.exe", "MZ INFECTED-HEAL tail");
        // Listed after the chain's first folder: walked once the walk has
        // come back up.
        Put("d/e/y.exe", "MZ INFECTED-HEAL tail");
        std::filesystem::remove(root_.DriveC() + "/run.log");
        output_.Read();
        g_swap = c.swap ? Swap{root_.DriveC() + "/d", kSwapped, root_.DriveC() + "/moved"} : Swap{};
        const pid_t child = fork();
        if (child == 0) {
            const rlim_t files = c.files != 0 ? c.files : FilesHeld() + kTightFiles;
            const rlimit low{files, files};
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
                _exit(100);
            }
            StandInRestart();
            g_testRemover = TestRemoverLog{};
            g_testRemover.heals = 2;
            g_testRemover.onClassified = SwapFolderMidway;
            _exit(static_cast<int>(ExitStatusOf({u"-log", u"C:\\run.log", u"C:\\d"})));
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        const std::string shown = output_.Read();
        const std::string log = Get("run.log");
        if (c.files == 0) {
            EXPECT_NE(log.find(outOfFiles), std::string::npos) << Shortened(log);
            EXPECT_NE(shown.find("Work not complete: the program had too many files open."),
                      std::string::npos);
            EXPECT_EQ(WEXITSTATUS(status), 1);
            std::filesystem::remove_all(root_.DriveC() + "/d");
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(log.find(bottom + "\\x.exe\tCleaned\r\n"), std::string::npos);
        EXPECT_NE(log.find("C:\\d\\e\\y.exe\tCleaned\r\n"), std::string::npos);
        EXPECT_NE(shown.find("Work complete."), std::string::npos);
        if (c.swap) {
            EXPECT_NE(
                log.find(swapped + "\tCan't open: it is not there (error code: 0xC0000034)\r\n"),
                std::string::npos)
                << Shortened(log);
            EXPECT_EQ(log.find("Can't"), log.rfind("Can't open: it")) << Shortened(log);
            std::filesystem::remove_all(root_.DriveC() + "/moved");
        } else {
            EXPECT_EQ(log.find("Can't"), std::string::npos) << Shortened(log);
        }
        std::error_code error;
        std::filesystem::remove_all(root_.DriveC() + "/d", error);
        EXPECT_FALSE(error) << error.message();
    }
}

// A path longer than the longest a path may be: the walk names the first
// entry past it, says why, and goes no deeper; what lies within it, up to
// the last folder, is scanned.
TEST_F(Walk, AnEntryPastTheLongestPathSaysWhy) {
    const std::string name(200, 'd');
    ASSERT_EQ(mkdir((root_.DriveC() + "/long").c_str(), 0755), 0);
    // "C:\long" and 162 names of 201 units: 32,569 units; the 163rd passes
    // 32,767.
    MakeChain(root_.DriveC() + "/long", name, 170, "x.exe", "MZ INFECTED-HEAL tail");
    std::string last = root_.DriveC() + "/long";
    int folder = open(last.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < 162 && folder >= 0; ++level) {
        const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    ASSERT_GE(folder, 0);
    const int file = openat(folder, "y.exe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "MZ INFECTED-HEAL tail", 21), 21);
    close(file);
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\long"});
    }
    std::string within = "C:\\long";
    for (int level = 0; level < 162; ++level) {
        within += "\\" + name;
    }
    const std::string past = within + "\\" + name;
    EXPECT_EQ(past.size(), 32770u);
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n" + past +
                  "\tCan't open: its path is longer than 32,767 characters (error code: "
                  "0xC0000106)\r\n" +
                  past + "\tCan't open\r\n" + within + "\\y.exe\tCleaned\r\n\r\n");
    char healed[32] = {};
    const int read = openat(folder, "y.exe", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(pread(read, healed, sizeof healed, 0), 21);
    close(read);
    close(folder);
    EXPECT_EQ(std::string(healed), "MZ CLEANED!!!!!! tail");
    RemoveBelow(root_.DriveC() + "/long");
}

}  // namespace
