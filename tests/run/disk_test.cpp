// A Windows disk cleaned from Linux, mapped as D:, as a user runs the
// program over it: FAT32 images made here and mounted through FUSE, and a
// plain host folder, each holding make-samples' kit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "remover/main.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/fat_image.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::ReadHostFile;
using scx_test::RunShell;
using scx_test::ShellQuoted;

const char kEditor[] = "Program Files/Editor/editor.exe";
const char kSpeller[] = "Program Files/Editor/spell.dll";

class Disks : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = scx_test::FatImage::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        for (const char* id : {"rmslugin", "rmprtctr"}) {
            ASSERT_EQ(symlink(SCOUREX_PROGRAM, (scratch_.path() + "/" + id).c_str()), 0);
        }
    }

    std::string Disk() const { return fat_.Disk(); }
    std::string Host(const std::string& relative) const {
        return scratch_.path() + "/hosts/" + relative;
    }

    // The kit on the disk, mapped as D:, its clean hosts beside it; the
    // registry it writes goes to a machine of its own.
    void PutKit() {
        std::string output;
        ASSERT_EQ(RunShell("SCOUREX_ROOT=" + ShellQuoted(scratch_.path() + "/kit-machine") + " " +
                               SCOUREX_MAKE_SAMPLES + " " + ShellQuoted(Disk()) + " " +
                               ShellQuoted(scratch_.path() + "/hosts"),
                           &output),
                  0)
            << output;
        root_.WriteMachineFile("drives", "D: " + Disk() + "\n");
    }
    // The remover `id` over `area` with a log; gives what the console showed.
    // Keys without end end the countdown at once.
    std::string Clean(const char* id, const std::string& area, const std::string& options = "") {
        std::string output;
        EXPECT_EQ(RunShell("yes 2>/dev/null | " + ShellQuoted(scratch_.path() + "/" + id) +
                               " -nomemcheck -log C:/scan.log " + options + ShellQuoted(area),
                           &output),
                  0)
            << output;
        return output;
    }
    std::string Log() const { return ReadHostFile(root_.DriveC() + "/scan.log"); }

    // A file as a heal that did not happen must leave it: its bytes, and
    // all the host keeps of it but its last access, which the scan changes.
    struct Kept {
        std::string path;
        std::string bytes;
        scx_test::HostFileState state;
    };
    static Kept Keep(const std::string& path) {
        return {path, ReadHostFile(path), scx_test::ReadHostFileState(path)};
    }
    static void ExpectKept(const Kept& kept) {
        EXPECT_TRUE(ReadHostFile(kept.path) == kept.bytes);
        scx_test::HostFileState after = scx_test::ReadHostFileState(kept.path);
        after.access_ns = kept.state.access_ns;
        EXPECT_EQ(after, kept.state);
    }

    scx_test::TempHostFolder scratch_;
    scx_test::TempStandInRoot root_;
    scx_test::FatImage fat_{root_, scratch_.path()};
};

// fusefat reports no size and takes no owner, mode nor any length but 0:
// both files Slugin infected heal byte for byte, its dropped DLL goes, and
// the file system checks clean after.
TEST_F(Disks, BothInfectedFilesOfTheKitHealOnFat32ThroughFuse) {
    fat_.Make();
    fat_.Mount("rw+");
    PutKit();
    const std::string shown = Clean("rmslugin", "D:");
    EXPECT_EQ(shown.find("cannot be healed"), std::string::npos) << shown;
    const std::string log = Log();
    EXPECT_NE(log.find("D:\\Program Files\\Editor\\editor.exe\tCleaned\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("D:\\Program Files\\Editor\\spell.dll\tCleaned\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("D:\\WINDOWS\\system32\\webhelp.dll\tDeleted\r\n"), std::string::npos)
        << log;
    for (const char* file : {kEditor, kSpeller}) {
        EXPECT_TRUE(ReadHostFile(Disk() + "/" + file) == ReadHostFile(Host(file))) << file;
    }
    fat_.Unmount();
    EXPECT_EQ(fat_.Faults(), "");
}

// The default remover decodes a packed program's host into its copy and
// reads the copy back as it goes, past its first 4 KiB, which fusefat
// refuses through the descriptor that wrote the file: the heal reads
// through one of its own, and the program heals byte for byte.
TEST_F(Disks, APackedProgramHealsOnFat32ThroughFuse) {
    const char kCards[] = "Program Files/Games/cards.exe";
    fat_.Make();
    fat_.Mount("rw+");
    PutKit();
    ASSERT_GT(ReadHostFile(Disk() + "/" + kCards).size(), 4096u);
    const std::string shown = Clean("rmprtctr", "D:/Program Files/Games");
    EXPECT_EQ(shown.find("cannot be healed"), std::string::npos) << shown;
    EXPECT_NE(Log().find("D:\\Program Files\\Games\\cards.exe\tCleaned\r\n"), std::string::npos)
        << Log();
    EXPECT_TRUE(ReadHostFile(Disk() + "/" + kCards) == ReadHostFile(Host(kCards)));
    fat_.Unmount();
    EXPECT_EQ(fat_.Faults(), "");
}

// A disk mounted read-only is named once, at its first infected file; its
// files are still scanned and reported, and the image is as it was.
TEST_F(Disks, AReadOnlyDiskIsNamedAndLeftAsItWas) {
    fat_.Make();
    fat_.Mount("rw+");
    PutKit();
    fat_.Unmount();
    const std::string image = ReadHostFile(fat_.Image());
    fat_.Mount("ro");
    // Where nothing is infected, nothing needs saying.
    EXPECT_EQ(Clean("rmslugin", "D:/Program Files/Games").find("read-only"), std::string::npos);
    const std::string shown = Clean("rmslugin", "D:");
    const std::string line =
        "D:\\ lies on a disk mounted read-only: its files are scanned and reported, and none "
        "can be healed or deleted.";
    const size_t at = shown.find(line);
    EXPECT_NE(at, std::string::npos) << shown;
    EXPECT_EQ(shown.find(line, at + 1), std::string::npos) << shown;
    EXPECT_EQ(shown.find("cannot be healed"), std::string::npos) << shown;
    const std::string log = Log();
    for (const char* file : {"D:\\Program Files\\Editor\\editor.exe\tCan't clean\r\n",
                             "D:\\Program Files\\Editor\\spell.dll\tCan't clean\r\n",
                             "D:\\WINDOWS\\system32\\webhelp.dll\tCan't clean\r\n"}) {
        EXPECT_NE(log.find(file), std::string::npos) << log;
    }
    fat_.Unmount();
    EXPECT_TRUE(ReadHostFile(fat_.Image()) == image);
}

// A scan-only run over a writable FAT disk reports the infected files and
// leaves the image byte for byte.
TEST_F(Disks, AScanOnlyRunLeavesAWritableDiskByteForByte) {
    fat_.Make();
    fat_.Mount("rw+");
    PutKit();
    fat_.Unmount();
    const std::string image = ReadHostFile(fat_.Image());
    fat_.Mount("rw+");
    Clean("rmslugin", "D:", "-noheal ");
    EXPECT_NE(Log().find("D:\\Program Files\\Editor\\editor.exe\tInfected\r\n"), std::string::npos)
        << Log();
    fat_.Unmount();
    EXPECT_TRUE(ReadHostFile(fat_.Image()) == image);
}

// Every name of extended attribute a host file carries.
std::vector<std::string> AttributeNames(const std::string& path) {
    std::string names(65536, '\0');
    const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
    std::vector<std::string> found;
    for (size_t at = 0; length > 0 && at < static_cast<size_t>(length);
         at = names.find('\0', at) + 1) {
        found.emplace_back(names.c_str() + at);
    }
    return found;
}

// On a mapped folder whose file system keeps extended attributes, two
// healing removers over the whole kit leave no data of the program's in any
// file or folder of the disk.
TEST_F(Disks, TwoHealingRemoversLeaveNothingOfTheProgramsOnTheDisk) {
    PutKit();
    Clean("rmslugin", "D:");
    Clean("rmprtctr", "D:");
    const std::string log = Log();
    EXPECT_NE(log.find("editor.exe\tCleaned"), std::string::npos) << log;
    EXPECT_NE(log.find("cards.exe\tCleaned"), std::string::npos) << log;
    EXPECT_TRUE(ReadHostFile(Disk() + "/" + kEditor) == ReadHostFile(Host(kEditor)));
    size_t seen = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Disk())) {
        ++seen;
        for (const std::string& name : AttributeNames(entry.path().string())) {
            EXPECT_NE(name.rfind("user.scourex.", 0), 0u) << entry.path() << " " << name;
        }
    }
    EXPECT_GT(seen, 10u);
}

// A heal refused for want of room leaves the file as it was: its bytes, its
// mode, its write time and its extended attributes.
TEST_F(Disks, ARefusedHealLeavesTheFileAsItWas) {
    PutKit();
    root_.WriteMachineFile("settings", "free-space = 0\n");
    const Kept editor = Keep(Disk() + "/" + kEditor);
    const std::string shown = Clean("rmslugin", "D:/" + std::string(kEditor));
    EXPECT_NE(shown.find("editor.exe cannot be healed: its copy needs"), std::string::npos)
        << shown;
    EXPECT_NE(Log().find("editor.exe\tCan't clean"), std::string::npos) << Log();
    ExpectKept(editor);
}

// A FAT disk filled to its last cluster by another writer: fusefat refuses
// the copy's first write as if it were not allowed, and the heal is said to
// want room, the file left as it was and nothing of the program's left.
TEST_F(Disks, AHealOnAFullFatDiskIsSaidToWantRoom) {
    fat_.Make();
    fat_.Mount("rw+");
    PutKit();
    const int fill = open((Disk() + "/fill.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fill, 0);
    const std::string block(1 << 20, 'f');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    close(fill);
    ASSERT_EQ(error, EPERM);  // fusefat's word for a full disk
    const Kept editor = Keep(Disk() + "/" + kEditor);
    const auto names = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(Disk())) {
            found.push_back(entry.path().string());
        }
        return found;
    };
    const std::vector<std::string> listed = names();

    const std::string shown = Clean("rmslugin", "D:/" + std::string(kEditor));

    EXPECT_NE(shown.find("editor.exe cannot be healed: its disk is full (error code: 0xC000007F)."),
              std::string::npos)
        << shown;
    EXPECT_NE(Log().find("editor.exe\tCan't clean"), std::string::npos) << Log();
    ExpectKept(editor);
    EXPECT_EQ(names(), listed);
}

// A FAT32 disk cleaned by the test remover in this process.
class FatDisk : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        const std::string missing = scx_test::FatImage::Missing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
        fat_.Make();
        fat_.Mount("rw+");
    }

    scx_test::TempHostFolder scratch_;
    scx_test::FatImage fat_{root_, scratch_.path()};
};

// fusefat killed as a cable pulled, as the heal writes its copy or as the
// copy is about to take the name the file has just left: the heal and the
// disk's area end with a word, the other area is healed and the run fails.
// Back, the disk has its files numbered anew, and the next run puts the
// file moved aside back (known by its bytes), removes the copy its record
// names and heals the file.
TEST_F(FatDisk, ADiskPulledMidHealIsHealedOnceItIsBack) {
    struct Pull {
        const scx_test::FatImage* fat;
        StandInOp op;
        ULONG detail;
        bool pulled = false;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            auto* self = static_cast<Pull*>(context);
            if (event.op == self->op && event.detail == self->detail &&
                event.path.ends_with(u".heal") && !self->pulled) {
                self->pulled = true;
                self->fat->Pull();
            }
            return STATUS_SUCCESS;
        }
    };
    const struct {
        const char* what;
        StandInOp op;
        ULONG detail;
    } cases[] = {
        {"at the copy's first write", StandInOp::Write, 0},
        {"after the file moved aside", StandInOp::SetInformation, FileRenameInformation},
    };
    // fusefat misplaces a write into a file of a few bytes.
    const std::string tail(6000, 't');
    const std::string infected = "MZ INFECTED-HEAL" + tail;
    const std::string folder = fat_.Disk() + "/files";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        scx_test::WriteHostFile(folder + "/a.exe", infected);
        Put("other/c.exe", infected);
        Pull pull{&fat_, c.op, c.detail};

        EXPECT_EQ(ExitStatusWithHook(Pull::Hook, &pull, {u"D:", u"C:\\other"}), kExitRunFailed);

        ASSERT_TRUE(pull.pulled);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find("D:\\files\\a.exe cannot be healed: its disk is no longer connected"),
                  std::string::npos)
            << shown;
        ExpectDriveDLost(shown, "its disk is no longer connected (error code: 0xC000009D)");
        EXPECT_EQ(Get("other/c.exe"), "MZ CLEANED!!!!!!" + tail);
        EXPECT_FALSE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
        fat_.Remount();
        EXPECT_EQ(ExitStatusWithHook(nullptr, nullptr, {u"D:"}), 0u);
        output_.Read();
        EXPECT_EQ(scx_test::ReadFolderState(folder),
                  (scx_test::FolderState{{"a.exe", "MZ CLEANED!!!!!!" + tail}}));
        EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
    }
    fat_.Unmount();
    EXPECT_EQ(fat_.Faults(), "");
}

// An open of a file's entry alone, which reads nothing of it, asks the
// disk's FUSE driver all the same: a driver gone is said, not answered from
// what the kernel kept of the file. Names are trusted for long and
// attributes not at all, so that only a look that asks can tell.
TEST_F(FatDisk, AnOpenOfAFilesEntryAloneSeesItsDriverGone) {
    fat_.Unmount();
    fat_.Mount("rw+,entry_timeout=600,attr_timeout=0");
    ASSERT_EQ(mkdir((fat_.Disk() + "/files").c_str(), 0755), 0);
    scx_test::WriteHostFile(fat_.Disk() + "/files/a.exe", "MZ clean");
    HANDLE folder = nullptr;
    ASSERT_EQ(scx_test::Open(u"\\??\\D:\\files", &folder, FILE_LIST_DIRECTORY | SYNCHRONIZE,
                             FILE_SHARE_VALID_FLAGS,
                             FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT),
              STATUS_SUCCESS);
    scx_test::NtName name(u"a.exe", folder);
    const auto open_entry = [&name] {
        HANDLE file = nullptr;
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = NtCreateFile(
            &file, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &name.attributes,
            &io, nullptr, 0, FILE_SHARE_VALID_FLAGS, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT,
            nullptr, 0);
        if (NT_SUCCESS(status)) {
            NtClose(file);
        }
        return status;
    };
    EXPECT_EQ(open_entry(), STATUS_SUCCESS);
    fat_.Pull();
    EXPECT_EQ(open_entry(), STATUS_DEVICE_NOT_CONNECTED);
    NtClose(folder);
}

// Counts, or pulls the disk at, the unlinks (as asked and once made) and
// the settings of times a run makes below the disk's "files" folder.
struct AtEachStep {
    const scx_test::FatImage* disk = nullptr;
    int pullAt = 0;  // 0: count only
    int seen = 0;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<AtEachStep*>(context);
        const bool step =
            event.op == StandInOp::Delete || event.op == StandInOp::Deleted ||
            (event.op == StandInOp::SetInformation && event.detail == FileBasicInformation);
        if (step && event.path.find(u"HarddiskVolume2\\files\\") != std::u16string_view::npos &&
            ++self->seen == self->pullAt) {
            self->disk->Pull();
        }
        return STATUS_SUCCESS;
    }
};

class FuseDisks : public RunFixture {};

// A FUSE driver that numbers its files anew (fusefat, exfat-fuse) killed at
// each unlink and each setting of times that a heal of a file of its disk
// makes: once the disk is back, the next run leaves the file healed and
// nothing of the program's (no name a driver hid for a file unlinked while
// open, no copy, no record), and the disk checks clean.
TEST_F(FuseDisks, ADriverKilledAtAnyUnlinkOrTimesLeavesNothingOnceTheDiskIsBack) {
    const std::string tail(6000, 't');  // fusefat misplaces a write into a file of a few bytes
    const std::string infected = "MZ INFECTED-HEAL" + tail;
    const std::string healed = "MZ CLEANED!!!!!!" + tail;
    int tried = 0;
    for (const scx_test::FatKind kind : {scx_test::FatKind::kFat32, scx_test::FatKind::kExfat}) {
        const bool fat = kind == scx_test::FatKind::kFat32;
        SCOPED_TRACE(fat ? "fusefat" : "exfat-fuse");
        if (const std::string missing = scx_test::FatImage::Missing(kind); !missing.empty()) {
            std::printf("%s\n", missing.c_str());
            continue;
        }
        ++tried;
        scx_test::TempHostFolder scratch;
        scx_test::FatImage disk(root_, scratch.path(), kind);
        ASSERT_NO_FATAL_FAILURE(disk.Make());
        ASSERT_NO_FATAL_FAILURE(disk.Mount(fat ? "rw+" : ""));
        const std::string folder = disk.Disk() + "/files";
        const auto put = [&] {
            std::filesystem::remove_all(folder);
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
            scx_test::WriteHostFile(folder + "/a.exe", infected);
        };
        ASSERT_NO_FATAL_FAILURE(put());
        AtEachStep count{&disk};
        EXPECT_EQ(ExitStatusWithHook(AtEachStep::Hook, &count, {u"D:\\files"}), 0u);
        output_.Read();
        ASSERT_EQ(scx_test::ReadFolderState(folder), (scx_test::FolderState{{"a.exe", healed}}));
        ASSERT_GT(count.seen, 0);
        for (int at = 1; at <= count.seen; ++at) {
            SCOPED_TRACE(at);
            ASSERT_NO_FATAL_FAILURE(put());
            AtEachStep pull{&disk, at};
            EXPECT_EQ(ExitStatusWithHook(AtEachStep::Hook, &pull, {u"D:\\files"}), kExitRunFailed);
            output_.Read();
            ASSERT_NO_FATAL_FAILURE(disk.Remount());
            EXPECT_EQ(ExitStatusWithHook(nullptr, nullptr, {u"D:\\files"}), 0u);
            const std::string shown = output_.Read();
            EXPECT_EQ(scx_test::ReadFolderState(folder), (scx_test::FolderState{{"a.exe", healed}}))
                << shown;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
                EXPECT_FALSE(entry.path().filename().string().starts_with(".fuse_hidden"))
                    << entry.path();
            }
            EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty()) << shown;
        }
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
        EXPECT_EQ(disk.Faults(), "");
    }
    if (tried == 0) {
        GTEST_SKIP() << "no FUSE disk of either kind can be made here";
    }
}

// A disk's driver holds nothing of the test's but its disk: no descriptor
// of the test runner's pipe (the test's output, kept aside while a pipe
// holds it, among them), which would hold the runner for as long as the
// driver lives. And its mount is the test's alone: no process outside the
// test's own sees it, so that none holds a copy of it, which would keep the
// driver, and what it has yet to write to the image, past the unmount.
TEST_F(FuseDisks, ADriverHoldsNothingOfTheTestsAndItsMountIsTheTestsAlone) {
    int tried = 0;
    for (const scx_test::FatKind kind : {scx_test::FatKind::kFat32, scx_test::FatKind::kExfat}) {
        const bool fat = kind == scx_test::FatKind::kFat32;
        SCOPED_TRACE(fat ? "fusefat" : "exfat-fuse");
        if (const std::string missing = scx_test::FatImage::Missing(kind); !missing.empty()) {
            continue;
        }
        ++tried;
        scx_test::TempHostFolder scratch;
        scx_test::FatImage disk(root_, scratch.path(), kind);
        ASSERT_NO_FATAL_FAILURE(disk.Make());
        ASSERT_NO_FATAL_FAILURE(disk.Mount(fat ? "rw+" : ""));
        const pid_t driver = disk.Driver();
        ASSERT_NE(driver, 0);
        int held = 0;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(driver) + "/fd")) {
            const std::string target = std::filesystem::read_symlink(fd.path()).string();
            EXPECT_TRUE(target == "/dev/null" || target == "/dev/fuse" || target == disk.Image() ||
                        target.starts_with("/dev/loop"))
                << fd.path().filename() << " -> " << target;
            ++held;
        }
        EXPECT_GT(held, 0);
        EXPECT_EQ(ReadHostFile("/proc/1/mountinfo").find(disk.Disk()), std::string::npos);
        ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    }
    if (tried == 0) {
        GTEST_SKIP() << "no FUSE disk of either kind can be made here";
    }
}

// A test that dies at once, nothing of it cleaned up, leaves nothing of its
// disks: no driver, no mount and no loop device. Here the test is another
// process of these tests that mounts a disk of each kind in the folder it
// is given, and is killed.
TEST(FuseDisksOfADeadTest, EndWithIt) {
    if (const char* folder = std::getenv("SCX_TEST_DIES_IN"); folder != nullptr) {
        scx_test::TempStandInRoot root;
        scx_test::FatImage fat(root, std::string(folder) + "/fat");
        scx_test::FatImage exfat(root, std::string(folder) + "/exfat", scx_test::FatKind::kExfat);
        for (auto* disk : {&fat, &exfat}) {
            ASSERT_NO_FATAL_FAILURE(disk->Make());
        }
        ASSERT_NO_FATAL_FAILURE(fat.Mount("rw+"));
        ASSERT_NO_FATAL_FAILURE(exfat.Mount(""));
        raise(SIGKILL);
    }
    for (const scx_test::FatKind kind : {scx_test::FatKind::kFat32, scx_test::FatKind::kExfat}) {
        if (const std::string missing = scx_test::FatImage::Missing(kind); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    scx_test::TempHostFolder scratch;
    for (const char* kind : {"/fat", "/exfat"}) {
        ASSERT_EQ(mkdir((scratch.path() + kind).c_str(), 0755), 0);
    }
    std::string output;
    // Its temporary folders are made in the scratch folder too.
    EXPECT_EQ(RunShell("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX SCX_TEST_DIES_IN=" +
                           ShellQuoted(scratch.path()) + " TMPDIR=" + ShellQuoted(scratch.path()) +
                           " " + ShellQuoted(std::filesystem::read_symlink("/proc/self/exe")) +
                           " --gtest_filter=FuseDisksOfADeadTest.EndWithIt",
                       &output),
              128 + SIGKILL)
        << output;
    // What is left of it, named: its drivers (the image or the loop device
    // on their command line), loop devices of its images, its mounts. The
    // pattern does not match the command line that holds it.
    const auto left = [&] {
        std::string found;
        RunShell(
            "grep -ls " + ShellQuoted("[/]" + scratch.path().substr(1)) +
                " /proc/[0-9]*/cmdline /sys/block/loop*/loop/backing_file /proc/self/mountinfo",
            &found);
        return found;
    };
    // Given a minute: on a loaded machine the kernel takes its time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::string found = left();
    while (!found.empty() && std::chrono::steady_clock::now() < until) {
        usleep(50000);
        found = left();
    }
    EXPECT_EQ(found, "");
}

// At a step of the heal's copy (its information class `detail`, asked
// below `folder`): pulls the disk, a FUSE driver killed, at the setting of
// its times (the second of its basic information, after its creation
// time), which are first set on the disk from the file's as the driver had
// begun to set them; or ends the process at once, as a kill would, at its
// exchange of names with the file, which is recorded before it is asked.
struct CutAtTheCopy {
    const scx_test::FatImage* disk = nullptr;
    std::string folder;
    ULONG detail = 0;
    int seen = 0;
    bool pulled = false;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<CutAtTheCopy*>(context);
        if (self->pulled || event.op != StandInOp::SetInformation || event.detail != self->detail ||
            !event.path.ends_with(u".heal") ||
            (++self->seen < 2 && self->detail == FileBasicInformation)) {
            return STATUS_SUCCESS;
        }
        if (self->detail != FileBasicInformation) {
            _exit(0);
        }
        const std::u16string_view name = event.path.substr(event.path.rfind(u'\\') + 1);
        const std::string copy = self->folder + "/" + scx_test::Narrow(name);
        struct stat file {};
        if (stat((self->folder + "/a.exe").c_str(), &file) != 0 ||
            utimensat(AT_FDCWD, copy.c_str(), std::array{file.st_atim, file.st_mtim}.data(), 0) !=
                0) {
            return STATUS_SUCCESS;
        }
        self->pulled = true;
        self->disk->Pull();
        return STATUS_SUCCESS;
    }
};

// exfat-fuse numbers a disk's files in the order it meets them once the
// disk is mounted again, and a healed copy has the times of the file it
// heals. Its driver killed as the copy's times were being set, after its
// bytes were final, or the run killed as the copy is to exchange names with
// the file (recorded as the file moved to the copy's name), and the disk
// back (meeting the copy first, which takes the number the file had):
// the next run knows the copy by its bytes, never by its number or times.
// The copy goes, no record stays and no wait is said; the file is healed,
// or where another file has its name by then, it is said to be no longer
// where the run left it, and that file stays.
TEST_F(FuseDisks, ACopyOnADiskThatNumbersItsFilesAnewIsKnownByItsBytes) {
    if (const std::string missing = scx_test::FatImage::Missing(scx_test::FatKind::kExfat);
        !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const std::string tail(6000, 't');
    const std::string infected = "MZ INFECTED-HEAL" + tail;
    const std::string healed = "MZ CLEANED!!!!!!" + tail;
    const std::string another = "MZ another program";
    scx_test::TempHostFolder scratch;
    scx_test::FatImage disk(root_, scratch.path(), scx_test::FatKind::kExfat);
    ASSERT_NO_FATAL_FAILURE(disk.Make());
    ASSERT_NO_FATAL_FAILURE(disk.Mount(""));
    const std::string folder = disk.Disk() + "/files";
    const struct {
        const char* what;
        ULONG detail;
        bool taken;  // another file takes the file's name before the next run
    } cases[] = {
        {"pulled at its times", FileBasicInformation, false},
        {"killed at its exchange", FileRenameInformationEx, false},
        {"killed at its exchange, the name taken", FileRenameInformationEx, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        scx_test::WriteHostFile(folder + "/a.exe", infected);
        // As a run that starts, which has not yet met the disk's refusals.
        ASSERT_NO_FATAL_FAILURE(disk.Remount());
        CutAtTheCopy cut{&disk, folder, c.detail};
        if (c.detail == FileBasicInformation) {
            EXPECT_EQ(ExitStatusWithHook(CutAtTheCopy::Hook, &cut, {u"D:\\files"}), kExitRunFailed);
            ASSERT_TRUE(cut.pulled);
        } else {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
                ExitStatusWithHook(CutAtTheCopy::Hook, &cut, {u"D:\\files"});
                _exit(1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        output_.Read();
        ASSERT_NO_FATAL_FAILURE(disk.Remount());
        // The copy met first (its name listed, which numbers nothing), its
        // bytes final.
        std::string copy;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".heal") {
                copy = entry.path().filename().string();
            }
        }
        ASSERT_FALSE(copy.empty());
        struct stat met {};
        ASSERT_EQ(stat((folder + "/" + copy).c_str(), &met), 0);
        EXPECT_EQ(scx_test::ReadHostFile(folder + "/" + copy), healed);
        if (c.taken) {
            ASSERT_TRUE(std::filesystem::remove(folder + "/a.exe"));
            scx_test::WriteHostFile(folder + "/a.exe", another);
        }
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            EXPECT_EQ(ExitStatusWithHook(nullptr, nullptr, {u"D:\\files"}), 0u);
            const std::string shown = output_.Read();
            EXPECT_EQ(scx_test::ReadFolderState(folder),
                      (scx_test::FolderState{{"a.exe", c.taken ? another : healed}}))
                << shown;
            EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty()) << shown;
            EXPECT_EQ(shown.find("waits"), std::string::npos) << shown;
            EXPECT_EQ(
                shown.find("D:\\files\\a.exe, moved aside by a run cut short, could not be "
                           "put back: it is no longer where the run left it") != std::string::npos,
                c.taken && run == 0)
                << shown;
        }
        std::filesystem::remove_all(scx_test::RecordFolder());
    }
    ASSERT_NO_FATAL_FAILURE(disk.Unmount());
    EXPECT_EQ(disk.Faults(), "");
}

}  // namespace
