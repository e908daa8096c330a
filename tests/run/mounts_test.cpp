// Runs over disks as the host mounts them: a folder on which another
// account mounted a FUSE file system of its own, and disks of the kernel's
// own file systems mounted again between two runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "native/plat.h"
#include "nt/posix/standin.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/loop_disk.h"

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
        if (const std::string refused = scx_test::OwnMounts(); !refused.empty()) {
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
        "D:\\0mnt cannot be opened: another account mounted it, which Scourex does not enter "
        "(error code: 0xC0000368).";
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
                            "Scourex does not enter (error code: 0xC0000368)\r\nD:\\0mnt\tCan't "
                            "open\r\n"),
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

// A line of `drives` whose folder another account mounted a file system
// over, whose daemon answers nothing: a run that does not name the drive
// ends, the line named at the set-up; and a drive's folder held since the
// set-up, over which such a mount is made afterwards, is walked as the
// folder held, its file healed, the mount never asked. A run the daemon
// held would end only by the daemon's watchdog, which the test sees.
TEST_F(OthersMountsInARun, AMountOverADrivesFolderHoldsNoRun) {
    const std::string tail(6000, 't');
    const struct {
        const char* what;
        bool later;
        std::u16string area;
    } cases[] = {
        {"mounted before the set-up", false, u"C:\\WINDOWS"},
        {"mounted after the set-up", true, u"E:"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string point = shared_.path() + "/m" + std::to_string(number++);
        ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
        WriteHostFile(point + "/a.exe", "MZ INFECTED-HEAL" + tail);
        scx_test::OthersFuseMount::Options options;
        options.owner = kOtherUser;
        options.allowOther = true;
        options.answers = false;
        std::optional<scx_test::OthersFuseMount> mount;
        if (!c.later) {
            mount.emplace(point, options);
            ASSERT_TRUE(mount->mounted());
        }
        std::string said;
        {
            scx_test::StdioPipe errors(2);
            root_.WriteMachineFile("drives", "D: " + shared_.path() + "\nE: " + point + "\n");
            said = errors.Read();
        }
        if (c.later) {
            EXPECT_EQ(said, "");
            mount.emplace(point, options);
            ASSERT_TRUE(mount->mounted());
        } else {
            EXPECT_EQ(said, "scourex: drive E: is not mapped (drives line 2): " + point +
                                ": another account mounted it, which is not entered\n");
        }
        EXPECT_EQ(ExitStatusWithHook(nullptr, nullptr, {c.area}), 0u);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find("Work complete."), std::string::npos) << shown;
        EXPECT_TRUE(mount->Serving());
        EXPECT_EQ(mount->Requests(), 0u);
        mount.reset();
        // The file of the folder held: healed where the drive was the folder.
        EXPECT_EQ(scx_test::ReadHostFile(point + "/a.exe"),
                  (c.later ? "MZ CLEANED!!!!!!" : "MZ INFECTED-HEAL") + tail);
    }
}

// A log, or a script's copy, named at another account's mount is refused
// with that reason, and its daemon, which answers nothing, is asked nothing.
TEST_F(OthersMountsInARun, ALogOrACopyAtAMountOfAnotherAccountSaysSo) {
    scx_test::OthersFuseMount::Options options;
    options.owner = kOtherUser;
    options.allowOther = true;
    options.answers = false;
    scx_test::OthersFuseMount mount(shared_.path() + "/0mnt", options);
    ASSERT_TRUE(mount.mounted());
    Put("source.txt", "source");
    Put("elsewhere/kept.txt", "kept");
    const std::string why =
        "another account mounted it, which Scourex does not enter (error code: 0x";
    const struct {
        std::vector<std::u16string> arguments;
        std::string said;
    } cases[] = {
        {{u"-log", u"D:\\0mnt", u"C:\\elsewhere"},
         "The log file D:\\0mnt cannot be opened: " + why},
        {{u"-log", u"D:\\0mnt\\x.log", u"C:\\elsewhere"},
         "The log file D:\\0mnt\\x.log cannot be opened: " + why},
        // The program's own script, C:\rmtest.lst.
        {{}, "C:\\source.txt cannot be copied to D:\\0mnt: " + why},
        {{}, "C:\\source.txt cannot be copied to D:\\0mnt\\x.txt: " + why},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        const size_t target = c.said.find("copied to ");
        if (target != std::string::npos) {
            const std::string to =
                c.said.substr(target + 10, c.said.find(": ", target) - target - 10);
            Put("rmtest.lst", "[CopyFile]\nSourceName=C:\\source.txt\nTargetName=" + to + "\n");
        }
        ExitStatusWithHook(nullptr, nullptr, c.arguments);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(c.said), std::string::npos) << shown;
        std::filesystem::remove(root_.DriveC() + "/rmtest.lst");
    }
    EXPECT_TRUE(mount.Serving());
    EXPECT_EQ(mount.Requests(), 0u);
}

// A disk of one of the kernel's own file systems, made as a loop image;
// D: is its root, or C: is.
class LoopDisks : public RunFixture {
protected:
    // The serial number of the volume of `path`, and the id of what it names.
    static std::pair<ULONG, uint64_t> IdentityOf(const std::u16string& path) {
        HANDLE file = nullptr;
        std::pair<ULONG, uint64_t> identity{0, 0};
        EXPECT_EQ(scx_test::Open(u"\\??\\" + path, &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS)
            << scx_test::Narrow(path);
        alignas(8) uint8_t volume[256];
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(
            NtQueryVolumeInformationFile(file, &io, volume, sizeof volume, FileFsVolumeInformation),
            STATUS_SUCCESS);
        identity.first =
            reinterpret_cast<const FILE_FS_VOLUME_INFORMATION*>(volume)->VolumeSerialNumber;
        EXPECT_EQ(NtQueryInformationFile(file, &io, &identity.second, sizeof identity.second,
                                         FileInternalInformation),
                  STATUS_SUCCESS);
        NtClose(file);
        return identity;
    }
};

// btrfs (whose files carry their subvolume's device number, not the one
// the mount table names), xfs and ext4, each mounted again so that its
// files carry another device number than before: the volume's serial and
// the ids of a folder and a file are the same, and a heal's record made
// there before (the file moved aside for its copy, as a kill leaves it) is
// found again by the next run, which puts the file back and heals it,
// whether the disk is D: or the machine's own C:.
TEST_F(LoopDisks, ADiskIsKnownAndARecordOnItPlayedBackAfterARemount) {
    const std::string tail(6000, 't');
    const std::string infected = "MZ INFECTED-HEAL" + tail;
    const struct {
        const char* type;
        bool driveC;
    } cases[] = {{"btrfs", false}, {"btrfs", true}, {"xfs", false}, {"ext4", false}};
    int tried = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.driveC ? " as C:" : " as D:"));
        if (const std::string missing = scx_test::LoopDisk::Missing(c.type); !missing.empty()) {
            std::printf("%s\n", missing.c_str());
            continue;
        }
        ++tried;
        scx_test::TempHostFolder scratch;
        const std::string point = c.driveC ? root_.DriveC() : scratch.path() + "/disk";
        const std::string drives = c.driveC ? "" : "D: " + point + "\n";
        const std::u16string files = c.driveC ? u"C:\\files" : u"D:\\files";
        const std::u16string aside = files + u"\\" + scx_test::Wide(scx_test::kAsideName);
        {
            scx_test::LoopDisk disk(c.type, scratch.path(), point);
            ASSERT_NO_FATAL_FAILURE(disk.Mount());
            std::filesystem::create_directories(point + "/files");
            WriteHostFile(point + "/files/" + scx_test::kAsideName, infected);
            WriteHostFile(point + "/files/c.heal", "its copy");
            root_.WriteMachineFile("drives", drives);
            // What an earlier case left does not wait in this one's way.
            std::filesystem::remove_all(scx_test::RecordFolder());
            const auto folder = IdentityOf(files);
            const auto file = IdentityOf(aside);
            EXPECT_NE(folder.first, 0u);
            ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(files, files + u"\\c.heal",
                                                              FILE_ATTRIBUTE_ARCHIVE, nullptr));
            ASSERT_FALSE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());

            // Nothing of the machine holds the disk meanwhile.
            ASSERT_EQ(StandInRestart(), 0u);
            ASSERT_NO_FATAL_FAILURE(disk.Remount());
            root_.WriteMachineFile("drives", drives);
            EXPECT_EQ(IdentityOf(files), folder);
            EXPECT_EQ(IdentityOf(aside), file);

            EXPECT_EQ(ExitStatusWithHook(nullptr, nullptr, {files}), 0u);
            const std::string shown = output_.Read();
            EXPECT_EQ(shown.find("waits for a later run"), std::string::npos) << shown;
            EXPECT_EQ(scx_test::ReadHostFile(point + "/files/a.exe"), "MZ CLEANED!!!!!!" + tail);
            EXPECT_FALSE(scx_test::HostPathExists(point + "/files/" + scx_test::kAsideName));
            EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty()) << shown;
            // The machine lets go of the disk before it goes.
            ASSERT_EQ(StandInRestart(), 0u);
        }
    }
    if (tried == 0) {
        GTEST_SKIP() << "no loop image of these kinds can be made here";
    }
}

}  // namespace
