// Scanning and cleaning on a stand-in machine with the test remover: the
// log's bytes, files that cannot be opened, read grants taken back, RAR
// members, heals that fail or are cut at any point, files swapped before
// their heal, leftovers of cut runs, hard links, noheal, and scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "native/plat.h"
#include "native/rar.h"
#include "nt/posix/standin.h"
#include "nt/security.h"
#include "streams/streams.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/rar_kit.h"

namespace {

using scx_test::Narrow;
using V = std::vector<std::string>;

// Sets a file's DACL: one access-allowed entry for Everyone with `mask`, or
// an empty DACL (nothing allowed) when `empty`.
void SetDacl(const std::u16string& path, ACCESS_MASK mask, bool empty = false) {
    HANDLE file = nullptr;
    ASSERT_EQ(PlatOpenFile(&file, path.c_str(), WRITE_DAC, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
              STATUS_SUCCESS);
    if (!empty) {
        EXPECT_EQ(PlatSetEveryoneDacl(file, mask), STATUS_SUCCESS);
    } else {
        alignas(8) uint8_t acl[64];
        ASSERT_EQ(RtlCreateAcl(reinterpret_cast<ACL*>(acl), sizeof acl, ACL_REVISION),
                  STATUS_SUCCESS);
        SECURITY_DESCRIPTOR descriptor;
        RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlSetDaclSecurityDescriptor(&descriptor, TRUE_B, reinterpret_cast<ACL*>(acl), FALSE_B);
        EXPECT_EQ(NtSetSecurityObject(file, DACL_SECURITY_INFORMATION, &descriptor),
                  STATUS_SUCCESS);
    }
    NtClose(file);
}

using Scanning = RunFixture;

TEST_F(Scanning, TheLogAndTheStatusesOfARun) {
    Put("files/a.exe", "MZ INFECTED-HEAL tail");
    Put("files/b.txt", "clean");
    Put("files/sub/c.exe", "INFECTED-DELETE");
    Put("files/sub/d.exe", "clean too");
    {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\"}), 0u);
    }
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\a.exe\tCleaned\r\n"
              "C:\\files\\sub\\c.exe\tDeleted\r\n"
              "\r\n");
    EXPECT_EQ(Get("files/a.exe"), "MZ CLEANED!!!!!! tail");
    EXPECT_FALSE(Exists("files/sub/c.exe"));
    EXPECT_EQ(Get("files/sub/d.exe"), "clean too");
    // Three scans of a.exe: two heals asked for another.
    EXPECT_EQ(std::count(g_testRemover.scanned.begin(), g_testRemover.scanned.end(),
                         "MZ INFECTED-HEAL tail"),
              3);
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find(std::string("C:\\files\\a.exe") + std::string(48, ' ') + "Cleaned\n"),
              std::string::npos);
    EXPECT_NE(shown.find("Work complete."), std::string::npos);
    // A clean file ends with no status line.
    EXPECT_EQ(shown.find("C:\\files\\b.txt  "), shown.rfind("C:\\files\\b.txt  "));

    // A second run appends to the log.
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\b.txt"});
    }
    const std::string appended = "\r\nLog from Scourex (Test/Marker)\r\n\r\n\r\n";
    const std::string log = Get("run.log");
    ASSERT_GT(log.size(), appended.size());
    EXPECT_EQ(log.substr(log.size() - appended.size()), appended);
}

TEST_F(Scanning, AHealThatKeepsAskingIsGivenUp) {
    Put("files/a.exe", "INFECTED-HEAL");
    g_testRemover.heals = -100;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_NE(Get("run.log").find("C:\\files\\a.exe\tCan't clean\r\n"), std::string::npos);
    EXPECT_EQ(g_testRemover.scanned.size(), 17u);
}

NTSTATUS ShutFolder(void*, const StandInFaultEvent& event) {
    return event.op == StandInOp::Open && event.path.find(u"\\files\\shut") != std::u16string::npos
               ? STATUS_ACCESS_DENIED
               : STATUS_SUCCESS;
}

TEST_F(Scanning, FilesThatCannotBeReadOrHealed) {
    Put("files/locked.exe", "INFECTED-HEAL");
    Put("files/denied.exe", "INFECTED-HEAL");
    Put("files/half.exe", "MZ INFECTED-HALF and more bytes");
    Put("files/readonly.exe", "INFECTED-HEAL");
    Put("files/shut/inside.exe", "INFECTED-HEAL");
    SetDacl(u"C:\\files\\locked.exe", 0, true);
    // Readable, so it is scanned, but it cannot be opened for the heal.
    SetDacl(u"C:\\files\\readonly.exe", FILE_GENERIC_READ);
    // Everyone, but without the right to read.
    SetDacl(u"C:\\files\\denied.exe", FILE_WRITE_DATA | SYNCHRONIZE);
    ASSERT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\denied.exe"));
    g_testRemover.heals = 2;
    // A folder that cannot be listed is logged as a file that cannot be opened.
    StandInSetFaultHook(ShutFolder, nullptr);
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\denied.exe\tCleaned\r\n"
              "C:\\files\\half.exe\tCan't clean\r\n"
              "C:\\files\\locked.exe\tCan't open: the program may not open it (error code: "
              "0xC0000022)\r\n"
              "C:\\files\\locked.exe\tCan't open\r\n"
              "C:\\files\\readonly.exe\tCan't clean\r\n"
              "C:\\files\\shut\tCan't open: the program may not open it (error code: "
              "0xC0000022)\r\n"
              "C:\\files\\shut\tCan't open\r\n"
              "\r\n");
    EXPECT_EQ(Get("files/readonly.exe"), "INFECTED-HEAL");
    // The read grant was taken back; the heal that failed left the bytes.
    EXPECT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\denied.exe"));
    SetDacl(u"C:\\files\\denied.exe", GENERIC_ALL);
    EXPECT_EQ(Get("files/denied.exe"), "CLEANED!!!!!!");
    EXPECT_EQ(Get("files/half.exe"), "MZ INFECTED-HALF and more bytes");
}

NTSTATUS BrokenDisk(void*, const StandInFaultEvent& event) {
    const bool change = event.op == StandInOp::Write || event.op == StandInOp::SetInformation;
    return g_diskBroken && change && event.path.ends_with(u"half.exe") ? STATUS_DISK_FULL
                                                                       : STATUS_SUCCESS;
}

// The heal writes a copy: a disk that fails once the heal has begun leaves
// the file as it was, and nothing needs to be kept elsewhere.
TEST_F(Scanning, AHealThatBreaksTheDiskLeavesTheFile) {
    const std::string original = "MZ INFECTED-HALF and more bytes";
    Put("files/half.exe", original);
    g_testRemover.halfHealBreaksTheDisk = true;
    g_diskBroken = false;
    StandInSetFaultHook(BrokenDisk, nullptr);
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    StandInSetFaultHook(nullptr, nullptr);
    g_diskBroken = false;
    EXPECT_NE(Get("run.log").find("C:\\files\\half.exe\tCan't clean\r\n"), std::string::npos);
    EXPECT_EQ(scx_test::ReadFolderState(root_.DriveC() + "/files"),
              (scx_test::FolderState{{"half.exe", original}}));
    // Nothing is kept elsewhere: the folder of the program's own files holds
    // only its records, and none is left.
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(root_.DriveC() + "/ZamtorTemp")) {
        kept.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(kept, (V{"Records"}));
    EXPECT_TRUE(std::filesystem::is_empty(root_.DriveC() + "/ZamtorTemp/Records"));
    EXPECT_EQ(output_.Read().find("could not be put back"), std::string::npos);
}

// A kill at any point of a heal leaves the file as it was or healed (never
// an empty name: the copy and the file exchange names in one step), and at
// most the heal's work copy, which the next run removes as it heals the file.
// Each change the run makes below the folder is a point: the folder as it is
// before it is what a kill there leaves. A change that fails ends the heal
// with the file as it was.
TEST_F(Scanning, EveryCutOfAHealLeavesTheFileOrItsHeal) {
    const std::string infected = "MZ INFECTED-HEAL tail";
    const auto heal = [&] {
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;  // the first heal cleans
        TRemoverEx run;
        RunWith(run, {u"C:\\files"});
    };
    Put("files/a.exe", infected);
    scx_test::ExpectEveryCutOfAHealHeals(root_.DriveC() + "/files", u"\\files", "a.exe", infected,
                                         "MZ CLEANED!!!!!! tail", heal, true);
}

// What a run cut short left, its heal's work copy, goes when the next run
// starts, found by its record (C:\ZamtorTemp\Records); a run that changes
// nothing leaves it and its record. Names that only look alike stay.
TEST_F(Scanning, LeftoversOfACutRunGoByTheirRecords) {
    const std::string infected = "MZ INFECTED-HEAL tail";
    const auto heal = [&] {
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;
        TRemoverEx run;
        RunWith(run, {u"C:\\files"});
    };
    const std::string files = root_.DriveC() + "/files";
    Put("files/a.exe", infected);
    const std::vector<scx_test::CutPoints::State> states =
        scx_test::ChangesOf(files, u"\\files", heal);
    // The last point with the healed copy beside the file still infected,
    // before the file is moved aside.
    int point = 0;
    for (size_t i = 0; i < states.size(); ++i) {
        for (const auto& [name, bytes] : states[i].folder) {
            if (scx_test::IsWorkCopyName(name) && bytes == "MZ CLEANED!!!!!! tail" &&
                states[i].records.size() == 1 && states[i].folder.count("a.exe") != 0 &&
                states[i].folder.at("a.exe") == infected) {
                point = static_cast<int>(i + 1);
            }
        }
    }
    ASSERT_GT(point, 0);
    scx_test::WriteFolderState(files, {{"a.exe", infected}});
    scx_test::RunKilledAt(files, u"\\files", point, heal);
    ASSERT_EQ(scx_test::ReadFolderState(files).size(), 2u);
    ASSERT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 1u);
    Put("files/zamtor1A2B.heal", "INFECTED-HEAL");
    Put("files/zamtorQQQQ.heal", "clean");
    {
        TRemoverEx run;
        RunWith(run, {u"-noheal", u"C:\\files"});
    }
    EXPECT_EQ(scx_test::ReadFolderState(files).size(), 4u);
    EXPECT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 1u);
    g_testRemover = TestRemoverLog{};
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\a.exe\tCleaned\r\n"
              "C:\\files\\zamtor1A2B.heal\tCleaned\r\n\r\n");
    EXPECT_EQ(scx_test::ReadFolderState(files),
              (scx_test::FolderState{{"a.exe", "MZ CLEANED!!!!!! tail"},
                                     {"zamtor1A2B.heal", "CLEANED!!!!!!"},
                                     {"zamtorQQQQ.heal", "clean"}}));
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
}

// A file left moved aside on a drive that is not mapped waits: the run
// names it and where it waits on the console, and the first run with the
// drive mapped again puts it back.
TEST_F(Scanning, AFileWaitingOnADriveNotMappedIsNamed) {
    scx_test::TempHostFolder disk;
    const std::string files = disk.path() + "/files";
    std::filesystem::create_directories(files);
    scx_test::WriteHostFile(files + "/" + scx_test::kAsideName, "the file");
    scx_test::WriteHostFile(files + "/c.heal", "its copy");
    const std::string mapped = "D: " + disk.path() + "\n";
    root_.WriteMachineFile("drives", mapped);
    ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(u"D:\\files", u"D:\\files\\c.heal",
                                                      FILE_ATTRIBUTE_ARCHIVE, nullptr));
    Put("files/clean.txt", "clean");

    root_.WriteMachineFile("drives", "");
    {
        TRemoverEx run;
        RunWith(run, {u"C:\\files"});
    }
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find("D:\\files\\a.exe, moved aside by a run cut short, waits for a later "
                         "run: its folder cannot be reached"),
              std::string::npos)
        << shown;
    EXPECT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 1u);

    root_.WriteMachineFile("drives", mapped);
    {
        TRemoverEx run;
        RunWith(run, {u"C:\\files"});
    }
    EXPECT_EQ(output_.Read().find("waits"), std::string::npos);
    EXPECT_EQ(scx_test::ReadFolderState(files),
              (scx_test::FolderState{{"a.exe", "the file"}, {"c.heal", "its copy"}}));
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
}

// A file with more than one name: the name scanned is healed by a copy that
// takes its place, so each name the walk meets is healed on its own and the
// names become separate files; a name outside the scanned areas keeps the
// infected bytes.
TEST_F(Scanning, EachNameOfAFileIsHealedOnItsOwn) {
    Put("files/a.exe", "MZ INFECTED-HEAL tail");
    Put("outside/c.exe", "");
    ASSERT_EQ(
        link((root_.DriveC() + "/files/a.exe").c_str(), (root_.DriveC() + "/files/b.exe").c_str()),
        0);
    ASSERT_EQ(std::filesystem::remove(root_.DriveC() + "/outside/c.exe"), true);
    ASSERT_EQ(link((root_.DriveC() + "/files/a.exe").c_str(),
                   (root_.DriveC() + "/outside/c.exe").c_str()),
              0);
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\a.exe\tCleaned\r\n"
              "C:\\files\\b.exe\tCleaned\r\n"
              "\r\n");
    EXPECT_EQ(Get("files/a.exe"), "MZ CLEANED!!!!!! tail");
    EXPECT_EQ(Get("files/b.exe"), "MZ CLEANED!!!!!! tail");
    EXPECT_EQ(Get("outside/c.exe"), "MZ INFECTED-HEAL tail");
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat((root_.DriveC() + "/files/a.exe").c_str(), &a), 0);
    ASSERT_EQ(stat((root_.DriveC() + "/files/b.exe").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 1u);
}

// A deletion removes the name that was scanned, and a heal replaces it. The
// file behind it keeps another name outside the machine, where it stays as
// it was: its mode, write time and extended attributes, though the folder
// scanned is another user's who could link any file of theirs there. A heal
// that would have to open the file up (clear its read-only attribute) is
// not done.
TEST_F(Scanning, ADeletedOrHealedNameLeavesTheFileBehindItAsItWas) {
    const struct {
        const char* content;
        mode_t mode;
        const char* status;
    } cases[] = {{"INFECTED-DELETE", 0444, "Deleted"},
                 {"MZ INFECTED-HEAL tail", 0644, "Cleaned"},
                 {"MZ INFECTED-HEAL tail", 0444, "Can't clean"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        scx_test::TempHostFolder outside;
        const std::string victim = outside.path() + "/victim.exe";
        scx_test::WriteHostFile(victim, c.content);
        ASSERT_EQ(setxattr(victim.c_str(), "user.test", "kept", 4, 0), 0);
        ASSERT_EQ(chmod(victim.c_str(), c.mode), 0);
        Put("files/keep.txt", "clean");
        ASSERT_EQ(link(victim.c_str(), (root_.DriveC() + "/files/a.exe").c_str()), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown((root_.DriveC() + "/files").c_str(), 65534, 65534), 0);
        }
        scx_test::HostFileState before = scx_test::ReadHostFileState(victim);
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
        }
        EXPECT_NE(Get("run.log").find(std::string("C:\\files\\a.exe\t") + c.status + "\r\n"),
                  std::string::npos)
            << Get("run.log");
        EXPECT_EQ(scx_test::ReadHostFile(victim), c.content);
        scx_test::HostFileState after = scx_test::ReadHostFileState(victim);
        before.access_ns = after.access_ns;  // the scan read the file
        EXPECT_EQ(after, before);
        std::filesystem::remove_all(root_.DriveC() + "/files");
    }
}

// The file healed or deleted is the one the scan read: a folder or a file
// put in its place between the scan and the heal is left alone.
struct Swap {
    std::string first;
    std::string second;
    bool folders;
    bool done;
};
Swap g_swap;

void SwapOnce() {
    if (g_swap.done) {
        return;
    }
    g_swap.done = true;
    if (g_swap.folders) {
        ASSERT_EQ(renameat2(AT_FDCWD, g_swap.first.c_str(), AT_FDCWD, g_swap.second.c_str(),
                            RENAME_EXCHANGE),
                  0);
    } else {
        ASSERT_EQ(rename(g_swap.second.c_str(), g_swap.first.c_str()), 0);
    }
}

TEST_F(Scanning, OnlyTheFileScannedIsHealedOrDeleted) {
    struct Case {
        const char* what;
        const char* content;
        bool folders;
    };
    const Case cases[] = {
        {"a folder swapped before a heal", "MZ INFECTED-HEAL tail", true},
        {"a folder swapped before a deletion", "INFECTED-DELETE", true},
        {"a file put in place before a heal", "MZ INFECTED-HEAL tail", false},
        {"a file put in place before a deletion", "INFECTED-DELETE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root_.DriveC() + "/files");
        std::filesystem::remove_all(root_.DriveC() + "/decoy");
        const std::string decoy = std::string(c.content) + " decoy";
        Put("files/a.exe", c.content);
        Put("decoy/a.exe", decoy);
        g_testRemover = TestRemoverLog{};
        g_swap = c.folders ? Swap{root_.DriveC() + "/files", root_.DriveC() + "/decoy", true, false}
                           : Swap{root_.DriveC() + "/files/a.exe", root_.DriveC() + "/decoy/a.exe",
                                  false, false};
        g_testRemover.onClassified = SwapOnce;
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
        }
        const bool heal = std::string(c.content).starts_with("MZ");
        if (c.folders) {
            // The walk holds the folder it listed: the file scanned is
            // cleaned in it, wherever it went, and the folder put at its
            // path is never reached.
            EXPECT_NE(Get("run.log").find(heal ? "C:\\files\\a.exe\tCleaned\r\n"
                                               : "C:\\files\\a.exe\tDeleted\r\n"),
                      std::string::npos)
                << Get("run.log");
            EXPECT_EQ(Exists("decoy/a.exe"), heal);
            if (heal) {
                EXPECT_EQ(Get("decoy/a.exe"), "MZ CLEANED!!!!!! tail");
            }
            EXPECT_EQ(Get("files/a.exe"), decoy);
        } else {
            // Another file at the name is not the file scanned: both stay.
            EXPECT_NE(Get("run.log").find("C:\\files\\a.exe\tCan't clean\r\n"), std::string::npos);
            EXPECT_EQ(Get("files/a.exe"), decoy);
        }
        std::filesystem::remove(root_.DriveC() + "/run.log");
    }
}

// An area that names a link is scanned through it, but nothing is healed or
// deleted through a link: neither the link nor the file it leads to changes.
TEST_F(Scanning, NothingIsHealedOrDeletedThroughALink) {
    for (const char* content : {"MZ INFECTED-HEAL tail", "INFECTED-DELETE"}) {
        SCOPED_TRACE(content);
        std::filesystem::remove_all(root_.DriveC() + "/files");
        Put("files/a.exe", content);
        ASSERT_EQ(symlink("a.exe", (root_.DriveC() + "/files/link.exe").c_str()), 0);
        g_testRemover = TestRemoverLog{};
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\link.exe"});
        }
        EXPECT_NE(Get("run.log").find("C:\\files\\link.exe\tCan't clean\r\n"), std::string::npos);
        EXPECT_EQ(Get("files/a.exe"), content);
        EXPECT_TRUE(std::filesystem::is_symlink(root_.DriveC() + "/files/link.exe"));
        std::filesystem::remove(root_.DriveC() + "/run.log");
    }
}

// Log lines of any length keep their verdict and line end; a character of a
// name that the log's byte cannot hold, or a control character (a tab too), is
// '?', so no name starts a line or fakes a status. Latin-1 names keep their
// bytes.
TEST_F(Scanning, TheLogHoldsEveryNameOnItsOwnLine) {
    const auto pathOf = [](std::u16string path, size_t length) {
        while (path.size() + 1 + 200 + 12 < length) {
            path += u'\\' + std::u16string(200, u'd');
        }
        path += u'\\' + std::u16string(length - path.size() - 5, u'f') + u".exe";
        return path;
    };
    const std::u16string paths[] = {pathOf(u"C:\\long\\a", 600), pathOf(u"C:\\long\\b", 4000)};
    for (const std::u16string& path : paths) {
        ASSERT_EQ(path.size() == 600 || path.size() == 4000, true);
        ASSERT_EQ(PlatCreateFolders(path.c_str(), false), STATUS_SUCCESS);
        ZamtorBasFile file;
        ASSERT_EQ(file.Open(path.c_str(), StreamCreateNew, StreamAccessWrite, 0, 0),
                  kResultSuccess);
        ASSERT_EQ(file.Write("MZ INFECTED-HEAL tail", 21, nullptr), kResultSuccess);
    }
    Put("odd/a\xC4\x8A"
        "b\xC4\xAF"
        "c.exe",
        "INFECTED-DELETE");
    Put("odd/caf\xC3\xA9\x01\xC2\x85.exe", "INFECTED-DELETE");
    Put("odd/tab2.exe\tOK", "MZ INFECTED-HEAL tail");
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\long", u"C:\\odd"});
    }
    const std::string expected = "Log from Scourex (Test/Marker)\r\n\r\n" + Narrow(paths[0]) +
                                 "\tCleaned\r\n" + Narrow(paths[1]) +
                                 "\tCleaned\r\n"
                                 "C:\\odd\\a?b?c.exe\tDeleted\r\n"
                                 "C:\\odd\\caf\xE9??.exe\tDeleted\r\n"
                                 "C:\\odd\\tab2.exe?OK\tCleaned\r\n"
                                 "\r\n";
    const std::string log = Get("run.log");
    EXPECT_EQ(log, expected);
    // A reader that splits a line at its tabs finds the path and the status.
    for (size_t at = log.find("C:\\"); at != std::string::npos; at = log.find("C:\\", at + 1)) {
        const std::string line = log.substr(at, log.find('\r', at) - at);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
    }
    EXPECT_EQ(Get("odd/tab2.exe\tOK"), "MZ CLEANED!!!!!! tail");
}

TEST_F(Scanning, NohealChangesNothing) {
    Put("files/a.exe", "INFECTED-HEAL");
    Put("files/b.exe", "INFECTED-DELETE");
    {
        TRemoverEx run;
        RunWith(run, {u"-noheal", u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\files\\a.exe\tInfected\r\nC:\\files\\b.exe\tInfected\r\n\r\n");
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
    EXPECT_EQ(Get("files/b.exe"), "INFECTED-DELETE");
}

TEST_F(Scanning, WithoutAHealTheFileIsLeftInfected) {
    Put("files/a.exe", "INFECTED-HEAL");
    g_testRemover.withHeal = false;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\a.exe"});
    }
    EXPECT_NE(Get("run.log").find("C:\\files\\a.exe\tInfected (Can't clean)\r\n"),
              std::string::npos);
    EXPECT_EQ(Get("files/a.exe"), "INFECTED-HEAL");
}

TEST_F(Scanning, LinksAreNotFollowed) {
    Put("files/a.exe", "clean");
    Put("outside/b.exe", "INFECTED-HEAL");
    ASSERT_EQ(symlink((root_.DriveC() + "/outside").c_str(),
                      (root_.DriveC() + "/files/folder-link").c_str()),
              0);
    ASSERT_EQ(symlink((root_.DriveC() + "/outside/b.exe").c_str(),
                      (root_.DriveC() + "/files/file-link.exe").c_str()),
              0);
    TRemoverEx run;
    RunWith(run, {u"C:\\files"});
    EXPECT_EQ(g_testRemover.scanned, (V{"clean"}));
    EXPECT_EQ(Get("outside/b.exe"), "INFECTED-HEAL");
}

// AppInit_DLLs is the machine's word: a path there that leads out of the
// machine is logged as a file that cannot be opened and left alone.
TEST_F(Scanning, AnAppInitPathOutOfTheMachineIsNeitherScannedNorCleaned) {
    scx_test::TempHostFolder outside;
    scx_test::WriteHostFile(outside.path() + "/evil.dll", "INFECTED-DELETE");
    ASSERT_EQ(symlink(outside.path().c_str(), (root_.DriveC() + "/linked").c_str()), 0);
    ASSERT_EQ(
        symlink((outside.path() + "/evil.dll").c_str(), (root_.DriveC() + "/file.dll").c_str()), 0);
    std::string z = outside.path();
    std::replace(z.begin(), z.end(), '/', '\\');
    const std::string values[] = {
        "Z:" + z + "\\evil.dll",        "\\??\\Z:" + z + "\\evil.dll",
        "\\\\?\\Z:" + z + "\\evil.dll", "\\Device\\HostFileSystem" + z + "\\evil.dll",
        "C:\\linked\\evil.dll",         "C:\\file.dll",
    };
    for (const std::string& value : values) {
        std::string escaped;
        for (const char c : value) {
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        root_.ImportRegistry(
            "SCOUREX REGISTRY 1\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
            "\"AppInit_DLLs\"=\"" +
            escaped + "\"\n");
        {
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"<reg-appinitdlls>"});
        }
        EXPECT_NE(Get("run.log").find(value + "\tCan't open\r\n"), std::string::npos) << value;
        EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/evil.dll"), "INFECTED-DELETE");
    }
    EXPECT_TRUE(g_testRemover.scanned.empty());
}

// AppInit_DLLs names DLLs: a folder it names is logged as a file that
// cannot be opened, and nothing in it is scanned.
TEST_F(Scanning, AnAppInitValueNamingAFolderIsNotWalked) {
    Put("dlls/evil.dll", "INFECTED-DELETE");
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows]\n"
        "\"AppInit_DLLs\"=\"C:\\\\dlls\"\n");
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"<reg-appinitdlls>"});
    }
    EXPECT_NE(Get("run.log").find("C:\\dlls\tCan't open\r\n"), std::string::npos) << Get("run.log");
    EXPECT_EQ(Get("dlls/evil.dll"), "INFECTED-DELETE");
    EXPECT_TRUE(g_testRemover.scanned.empty());
}

// The folder being cleaned is exchanged for a link out of the machine after
// its first file was scanned, by the user who owns it (as root, by another
// user in a child): the heal, the companion it deletes beside the file and
// the deletion of a read-only file (which must be opened up first) go on in
// the folder the walk holds, and nothing outside is touched.
TEST_F(Scanning, AFolderSwappedForALinkMidWalkTouchesNothingOutside) {
    scx_test::TempHostFolder outside;
    const scx_test::FolderState files = {{"a .exe", "MZ the companion"},
                                         {"a.exe", "MZ INFECTED-HEAL tail"},
                                         {"r.exe", "INFECTED-DELETE"}};
    scx_test::WriteFolderState(outside.path(), files);
    const std::string owned = root_.DriveC() + "/files";
    std::filesystem::create_directories(owned + "/box");
    scx_test::WriteFolderState(owned + "/box", files);
    for (const std::string& folder : {outside.path(), owned + "/box"}) {
        ASSERT_EQ(chmod((folder + "/r.exe").c_str(), 0444), 0);
    }
    ASSERT_EQ(symlink(outside.path().c_str(), (owned + "/swap").c_str()), 0);
    g_midway = Midway{0, owned, {{"box", "swap", true}}};
    if (getuid() == 0) {
        constexpr uid_t kOtherUser = 4321;
        g_midway.user = kOtherUser;
        for (const char* name : {"", "/box", "/box/a .exe", "/box/a.exe", "/box/r.exe", "/swap"}) {
            ASSERT_EQ(lchown((owned + name).c_str(), kOtherUser, kOtherUser), 0) << name;
        }
    }
    g_testRemover.onClassified = RenameMidway;
    g_testRemover.heals = 2;
    g_testRemover.companion = u"a .exe";
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files\\box"});
    }
    g_testRemover.onClassified = nullptr;
    g_testRemover.companion = nullptr;
    ASSERT_TRUE(g_midway.done);
    EXPECT_EQ(g_midway.failed, 0);
    EXPECT_EQ(scx_test::ReadFolderState(outside.path()), files);
    struct stat st {};
    ASSERT_EQ(stat((outside.path() + "/r.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // The folder scanned, now at the link's old name, had its files cleaned.
    EXPECT_EQ(scx_test::ReadFolderState(root_.DriveC() + "/files/swap"),
              (scx_test::FolderState{{"a.exe", "MZ CLEANED!!!!!! tail"}}));
    EXPECT_NE(Get("run.log").find("C:\\files\\box\\r.exe\tDeleted\r\n"), std::string::npos)
        << Get("run.log");
    EXPECT_TRUE(std::filesystem::is_empty(scx_test::RecordFolder()));
}

// A mapped drive is the folder it was when the machine was set up: that
// folder exchanged for a link to an outside folder in the middle of the run
// is never reached, and the walk, the heal and the deletion go on in the
// folder itself.
TEST_F(Scanning, AMappedFolderSwappedForALinkMidRunIsNotReached) {
    scx_test::TempHostFolder disk;
    scx_test::TempHostFolder outside;
    const std::string win = disk.path() + "/win";
    ASSERT_EQ(mkdir(win.c_str(), 0755), 0);
    for (const std::string& folder : {win, outside.path()}) {
        scx_test::WriteHostFile(folder + "/a.exe", "INFECTED-DELETE");
        scx_test::WriteHostFile(folder + "/b.exe", "MZ INFECTED-HEAL tail");
    }
    root_.WriteMachineFile("drives", "D: " + win + "\n");
    ASSERT_EQ(symlink(outside.path().c_str(), (disk.path() + "/swap").c_str()), 0);
    g_swap = Swap{win, disk.path() + "/swap", true, false};
    g_testRemover.onClassified = SwapOnce;
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"D:\\"});
    }
    EXPECT_TRUE(g_swap.done);
    EXPECT_EQ(Get("run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "D:\\a.exe\tDeleted\r\n"
              "D:\\b.exe\tCleaned\r\n"
              "\r\n");
    EXPECT_EQ(
        scx_test::ReadFolderState(outside.path()),
        (scx_test::FolderState{{"a.exe", "INFECTED-DELETE"}, {"b.exe", "MZ INFECTED-HEAL tail"}}));
    // The folder the drive was set up with, now at the other name.
    EXPECT_EQ(scx_test::ReadFolderState(disk.path() + "/swap"),
              (scx_test::FolderState{{"b.exe", "MZ CLEANED!!!!!! tail"}}));
}

using scx_test::kRarEnd;
using scx_test::kRarStart;
using scx_test::Le32;
using scx_test::RarFile;

TEST_F(Scanning, OnlyStoredRarMembersAreScannedAndArchivesAreNeverChanged) {
    const std::string archive =
        kRarStart + RarFile("locked.exe", "INFECTED-HEAL", 0x30, 0x8004) +
        RarFile("packed.exe", "INFECTED-HEAL", 0x33) + RarFile("folder", "", 0x30, 0x80E0) +
        RarFile("plain.txt", "clean member") + RarFile("stored.exe", "INFECTED-HEAL") +
        RarFile("after.exe", "INFECTED-HEAL") + kRarEnd;
    Put("files/a.rar", archive);
    g_testRemover.flags = RemoverFlagScanRar;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_EQ(g_testRemover.members, (V{"plain.txt", "stored.exe"}));
    EXPECT_EQ(g_testRemover.scanned, (V{"clean member", "INFECTED-HEAL"}));
    EXPECT_NE(Get("run.log").find("C:\\files\\a.rar\tInfected (Can't clean)\r\n"),
              std::string::npos);
    EXPECT_EQ(Get("files/a.rar"), archive);
    // An outside reader lists the same members.
    std::string listing;
    EXPECT_EQ(
        scx_test::RunHostCommand(
            "bsdtar -tvf " + root_.DriveC() + "/files/a.rar | awk '{print $NF, $5}'", &listing),
        0);
    EXPECT_EQ(
        listing,
        "locked.exe 13\npacked.exe 13\nfolder 0\nplain.txt 12\nstored.exe 13\nafter.exe 13\n");
}

// Every crafted walk ends, with the members before the bad block counted.
TEST(RarReader, CraftedArchivesEnd) {
    const std::string stepBack = std::string("\x00\x6C\x00\x00\x00\x07\x00", 7);
    const struct {
        const char* what;
        std::string bytes;
        size_t members;
    } cases[] = {
        {"a block of size 0",
         kRarStart + RarFile("a", "x") + std::string("\x00\x00\x7A\x00\x00\x00\x00", 7), 1},
        {"a member whose packed size would be negative",
         kRarStart + RarFile("a", "x", 0x30, 0x8000, 0xFFFFFFF9) + RarFile("b", "y"), 1},
        {"a step back onto another", kRarStart + RarFile("a", "x" + stepBack) + stepBack, 1},
        {"a step back into the main header", kRarStart + stepBack + RarFile("a", "x"), 0},
        {"a long block going nowhere",
         kRarStart + std::string("\x00\x00\x7A\x00\x80\x07\x00", 7) + Le32(0xFFFFFFF9), 0},
        {"a name past the end", kRarStart + RarFile("abc", "").substr(0, 33), 0},
        {"no end block", kRarStart + RarFile("a", "x") + RarFile("b", "y"), 2},
    };
    for (const auto& c : cases) {
        ZamtorBasMemoryStream stream;
        ASSERT_EQ(stream.Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), nullptr),
                  kResultSuccess);
        RarReader reader;
        ASSERT_EQ(PlatRarOpen(&reader, &stream), kResultSuccess) << c.what;
        size_t members = 0;
        while (PlatRarNextEntry(&reader) == kResultSuccess && members < 100) {
            ++members;
        }
        EXPECT_EQ(members, c.members) << c.what;
        PlatRarClose(&reader);
    }
    ZamtorBasMemoryStream other;
    other.Write("Rar!\x1A\x07\x01", 7, nullptr);
    RarReader reader;
    EXPECT_EQ(PlatRarOpen(&reader, &other), kResultWrongFormat);
}

TEST_F(Scanning, AScriptWithEverySection) {
    Put("files/a.exe", "INFECTED-HEAL");
    Put("x/b.exe", "INFECTED-DELETE");
    Put("src.txt", "to copy");
    Put("gone.txt", "to delete");
    Put("open.txt", "to open up");
    SetDacl(u"C:\\open.txt", FILE_WRITE_DATA | SYNCHRONIZE);
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\evil]\n"
        "\"ImagePath\"=\"C:\\\\evil.sys\"\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scourex]\n");
    Put("evil.sys", "driver");
    g_testRemover.heals = 2;
    Put("rmtest.lst",
        "; a repair script\n"
        "[CopyFile]\r\nSourceName=C:\\src.txt\r\nTargetName = C:\\copy.txt\r\n\r\n"
        "[FullAccess]\nFileName=\\??\\C:\\open.txt\n\n\n"
        "[DeleteFile]\nFileName=C:\\gone.txt\n"
        "[DeleteService]\nServiceName=evil\n"
        "[RegSetValue]\nKeyName=SOFTWARE\\Scourex\nValueName=Done\nValue=yes\n"
        " [ScanFiles]\n"
        "[ScanFiles]\nC:\\x\nVirusName=Test/Marker.B\nLogFile=C:\\script.log\n"
        ";comment\nC:\\files\n");
    {
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {}), 0u);
    }
    EXPECT_EQ(Get("copy.txt"), "to copy");
    EXPECT_FALSE(PlatIsReadDeniedToEveryone(u"C:\\open.txt"));
    EXPECT_FALSE(Exists("gone.txt"));
    EXPECT_FALSE(Exists("evil.sys"));
    HANDLE key = nullptr;
    if (scx_test::OpenKey(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\evil", &key) ==
        STATUS_SUCCESS) {
        ADD_FAILURE() << "the service is still there";
        NtClose(key);
    }
    ASSERT_EQ(scx_test::OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Scourex", &key), STATUS_SUCCESS);
    ULONG type = 0;
    std::string data;
    EXPECT_EQ(scx_test::QueryValue(key, u"Done", &type, &data), STATUS_SUCCESS);
    EXPECT_EQ(data, scx_test::TextData(u"yes"));
    NtClose(key);
    // The areas before and after the keys, and the comment, were scanned.
    EXPECT_EQ(Get("script.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "C:\\x\\b.exe\tDeleted\r\n"
              ";comment\tCan't open: it is not there (error code: 0xC0000034)\r\n"
              ";comment\tCan't open\r\n"
              "C:\\files\\a.exe\tCleaned\r\n\r\n");
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find("Zamtor Restore & Remove Tool\n"), std::string::npos);
    EXPECT_EQ(shown.find("Work complete."), std::string::npos);
}

// A script's copy or opening-up that cannot be done says why.
TEST_F(Scanning, AScriptRepairThatFailsSaysWhy) {
    Put("rmtest.lst",
        "[CopyFile]\nSourceName=C:\\missing.txt\nTargetName=C:\\copy.txt\n"
        "[FullAccess]\nFileName=C:\\absent.txt\n"
        "[ScanFiles]\nVirusName=Test/Marker\nLogFile=C:\\script.log\n");
    {
        TRemoverEx run;
        RunWith(run, {});
    }
    const std::string shown = output_.Read();
    EXPECT_NE(shown.find("C:\\missing.txt cannot be copied to C:\\copy.txt: it is not there "
                         "(error code: 0xC0000034)."),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("C:\\absent.txt cannot be opened up: it is not there (error code: "
                         "0xC0000034)."),
              std::string::npos)
        << shown;
    EXPECT_FALSE(Exists("copy.txt"));
}

TEST_F(Scanning, ScriptKeysAndTheirValues) {
    TRemoverEx run;
    const char body[] =
        "  Log=C:\\a.log\0;VirusName=X\0VirusName := \\??\\C:\\x.exe\0"
        "Key\0[Next]\0VirusName=later\0";
    char16_t* value = run.GetScriptValue(body, "VirusName");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(Narrow(value), "C:\\x.exe");
    CrtFree(value);
    value = run.GetScriptValue(body, "LogFile");
    EXPECT_EQ(Narrow(value), "C:\\a.log");
    CrtFree(value);
    EXPECT_EQ(run.GetScriptValue(body, "Keyword"), nullptr);  // "Key" decides: no '='
    EXPECT_EQ(run.GetScriptValue("\0", "VirusName"), nullptr);
}

}  // namespace
