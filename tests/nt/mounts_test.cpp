// The host's mount table as the stand-in reads it, and the mounts of other
// accounts, which the machine does not enter.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nt/file.h"
#include "nt/posix/kernel.h"
#include "nt/posix/mounts.h"
#include "nt/posix/standin.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Open;
using scx_test::WriteHostFile;

constexpr ULONG kShareAll = FILE_SHARE_VALID_FLAGS;
constexpr uid_t kOtherUser = 4321;

// Each field of a line, its \ooo escapes undone (a space, tab, newline and
// backslash of a name); a FUSE mount's owner from its super options; lines
// that are no mount line are refused whole.
TEST(MountTable, EachLineIsReadWithItsEscapes) {
    const struct Case {
        const char* line;
        std::optional<standin::MountLine> want;
    } cases[] = {
        {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         standin::MountLine{36, 35, makedev(98, 0), "/mnt1", "/mnt2", "ext3", "/dev/root",
                            "rw,errors=continue", std::nullopt, false}},
        {"70 27 0:51 / /srv/my\\040disk\\011x\\012y\\134z rw,nosuid - fuse.sshfs "
         "me@h:/a\\040b rw,user_id=4321,group_id=4321",
         standin::MountLine{70, 27, makedev(0, 51), "/", "/srv/my disk\tx\ny\\z", "fuse.sshfs",
                            "me@h:/a b", "rw,user_id=4321,group_id=4321", 4321u, true}},
        // No optional field, and an empty source.
        {"71 27 0:52 / /a rw - tmpfs  rw",
         standin::MountLine{71, 27, makedev(0, 52), "/", "/a", "tmpfs", "", "rw", std::nullopt,
                            false}},
        {"72 27 8:17 / /b rw shared:1 master:2 - fuseblk /dev/sdb1 "
         "rw,user_id=0,group_id=0,allow_other,blksize=4096",
         standin::MountLine{72, 27, makedev(8, 17), "/", "/b", "fuseblk", "/dev/sdb1",
                            "rw,user_id=0,group_id=0,allow_other,blksize=4096", 0u, true}},
        // A FUSE mount that names no owner, or none that is a uid.
        {"73 27 0:54 / /c rw - fuse src rw",
         standin::MountLine{73, 27, makedev(0, 54), "/", "/c", "fuse", "src", "rw", std::nullopt,
                            true}},
        {"74 27 0:55 / /d rw - fuse src rw,user_id=99999999999",
         standin::MountLine{74, 27, makedev(0, 55), "/", "/d", "fuse", "src",
                            "rw,user_id=99999999999", std::nullopt, true}},
        // Not fuse, whatever its options say.
        {"75 27 0:56 / /e rw - fusectl fusectl rw,user_id=4321",
         standin::MountLine{75, 27, makedev(0, 56), "/", "/e", "fusectl", "fusectl",
                            "rw,user_id=4321", std::nullopt, false}},
        {"", std::nullopt},
        {"36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root", std::nullopt},
        {"36 35 98:0 /mnt1 /mnt2 rw master:1 ext3 /dev/root rw", std::nullopt},
        {"36 35 98:0 /mnt1 /mnt2 rw - ext3 /dev/root rw extra", std::nullopt},
        {"x 35 98:0 / / rw - ext3 a b", std::nullopt},
        {"36 35 980 / / rw - ext3 a b", std::nullopt},
        {"36 35 98:4294967296 / / rw - ext3 a b", std::nullopt},
        {"36 35 98:0 / relative rw - ext3 a b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        standin::MountLine got;
        ASSERT_EQ(standin::ParseMountLine(c.line, &got), c.want.has_value());
        if (!c.want) {
            continue;
        }
        const standin::MountLine& want = *c.want;
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(got.parent, want.parent);
        EXPECT_EQ(got.dev, want.dev);
        EXPECT_EQ(got.root, want.root);
        EXPECT_EQ(got.point, want.point);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.source, want.source);
        EXPECT_EQ(got.super_options, want.super_options);
        EXPECT_EQ(got.fuse_owner, want.fuse_owner);
        EXPECT_EQ(got.fuse, want.fuse);
    }
}

// The table is read once, and again only once the kernel says a mount was
// made or removed: asked meanwhile, it is not read (its file is left where
// the test put it), and a mount made or removed is in it at the next ask.
TEST(MountTable, IsReadAgainOnlyOnceItChanged) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    if (const std::string refused = scx_test::OwnMounts(); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    scx_test::TempStandInRoot root;
    scx_test::TempHostFolder host;
    const std::string point = host.path() + "/m";
    ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
    standin::KernelLock lock;
    const auto mounted = [&] {
        const std::vector<standin::MountLine>& lines = standin::CurrentMounts(lock.k);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const standin::MountLine& line) { return line.point == point; });
    };
    const int table = lock.k.mounts.file.get();
    EXPECT_FALSE(mounted());
    ASSERT_EQ(lseek(table, 0, SEEK_SET), 0);
    EXPECT_FALSE(mounted());
    EXPECT_EQ(lseek(table, 0, SEEK_CUR), 0);  // not read again
    ASSERT_EQ(mount("none", point.c_str(), "tmpfs", 0, "size=64k"), 0);
    EXPECT_TRUE(mounted());
    EXPECT_GT(lseek(table, 0, SEEK_CUR), 0);
    ASSERT_EQ(umount(point.c_str()), 0);
    EXPECT_FALSE(mounted());
}

// Fails each read of the mount table while `*context` is true.
NTSTATUS FailTableReads(void* context, const StandInFaultEvent& event) {
    return event.op == StandInOp::MountTable && *static_cast<bool*>(context)
               ? STATUS_IO_DEVICE_ERROR
               : STATUS_SUCCESS;
}

// A table that cannot be read when the machine is set up holds nothing:
// no machine folder, no drive, nothing of the host, each said why, since
// no mount of another account could be told from the rest.
TEST(MountTable, OneThatCannotBeReadAtTheSetUpHoldsNothing) {
    scx_test::TempStandInRoot root;
    scx_test::TempHostFolder host;
    root.WriteMachineFile("drives", "D: " + host.path() + "\n");
    bool fail = true;
    StandInSetFaultHook(FailTableReads, &fail);
    EXPECT_EQ(StandInRestart(), 0u);
    const std::string why = "/proc/self/mountinfo: Input/output error";
    EXPECT_EQ(StandInMountTableRefusal(), why);
    EXPECT_EQ(StandInMachineFolderRefusal(), why);
    HANDLE handle = nullptr;
    EXPECT_FALSE(NT_SUCCESS(
        Open(u"\\??\\D:\\", &handle, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE)));
    EXPECT_FALSE(NT_SUCCESS(
        Open(u"\\??\\Z:\\tmp", &handle, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE)));
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(StandInRestart(), 0u);
    EXPECT_EQ(StandInMountTableRefusal(), "");
}

// A table that cannot be read again once a mount was made leaves that
// mount unknown, and so not entered; once it can be, the mount is known.
TEST(MountTable, AMountMadeWhileTheTableCannotBeReadIsNotEntered) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting needs root";
    }
    if (const std::string refused = scx_test::OwnMounts(); !refused.empty()) {
        GTEST_SKIP() << refused;
    }
    scx_test::TempStandInRoot root;
    scx_test::TempHostFolder host;
    ASSERT_EQ(mkdir((host.path() + "/m").c_str(), 0755), 0);
    root.WriteMachineFile("drives", "D: " + host.path() + "\n");
    bool fail = true;
    StandInSetFaultHook(FailTableReads, &fail);
    ASSERT_EQ(mount("none", (host.path() + "/m").c_str(), "tmpfs", 0, "size=64k"), 0);
    // Gone with the test, whatever its result.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> unmount(
        new std::string(host.path() + "/m"), [](const std::string* point) {
            umount2(point->c_str(), MNT_DETACH);
            delete point;
        });
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(u"\\??\\D:\\m", &handle, FILE_READ_ATTRIBUTES, kShareAll, 0),
              STATUS_MOUNT_POINT_NOT_RESOLVED);
    fail = false;
    ASSERT_EQ(Open(u"\\??\\D:\\m", &handle, FILE_READ_ATTRIBUTES, kShareAll, 0), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    StandInSetFaultHook(nullptr, nullptr);
}

// A stand-in machine in a mount namespace of its own, with D: a folder
// everyone may write, in which another account mounts a FUSE file system.
class OthersMounts : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = scx_test::OthersFuseMount::Missing(); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
        if (const std::string refused = scx_test::OwnMounts(); !refused.empty()) {
            GTEST_SKIP() << refused;
        }
        ASSERT_EQ(chmod(shared_.path().c_str(), 01777), 0);
        WriteHostFile(shared_.path() + "/a.txt", "a");
        ASSERT_EQ(mkdir((shared_.path() + "/zz").c_str(), 0755), 0);
        // The folder the other account mounts on, its own.
        ASSERT_EQ(mkdir((shared_.path() + "/m").c_str(), 0755), 0);
        ASSERT_EQ(chown((shared_.path() + "/m").c_str(), kOtherUser, kOtherUser), 0);
        root_.WriteMachineFile("drives", "D: " + shared_.path() + "\n");
    }

    scx_test::TempHostFolder shared_;
    scx_test::TempStandInRoot root_;
};

struct Listed {
    std::u16string name;
    ULONG attributes;
    ULONG tag;
};

// One entry of the folder's listing, as the platform layer walks it.
NTSTATUS Next(HANDLE folder, Listed* entry, FILE_INFORMATION_CLASS information_class) {
    alignas(8) uint8_t buffer[1152];
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer),
                             information_class, TRUE_B, nullptr, FALSE_B);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (information_class == FileIdBothDirectoryInformation) {
        const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer);
        entry->name.assign(record->FileName, record->FileNameLength / 2);
        entry->attributes = record->FileAttributes;
        entry->tag = record->EaSize;
    } else {
        const auto* record = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer);
        entry->name.assign(record->FileName, record->FileNameLength / 2);
        entry->attributes = record->FileAttributes;
        entry->tag = 0;
    }
    return status;
}

// Another account's FUSE mount at D:\m is listed, in either record class, as
// a folder that is a reparse point of the stand-in's own tag, and the
// listing goes on past it; opened, as itself or on a path, it answers
// STATUS_MOUNT_POINT_NOT_RESOLVED. Its daemon is asked nothing: neither
// one that answers on a mount root may not look at (no allow_other), nor
// one that answers nothing at all on a mount root may (allow_other), which
// would hold the machine for ever. A mount made after the listing was
// taken and before its entry is looked at is known as well.
TEST_F(OthersMounts, AnotherAccountsMountIsListedAndNeverAsked) {
    const struct {
        const char* what;
        bool allowOther;
        bool answers;
        FILE_INFORMATION_CLASS information_class;
    } cases[] = {
        {"a daemon that answers", false, true, FileIdBothDirectoryInformation},
        {"a daemon that answers nothing", true, false, FileIdBothDirectoryInformation},
        {"the shorter record", true, false, FileDirectoryInformation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE folder = nullptr;
        ASSERT_EQ(Open(u"\\??\\D:\\", &folder, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        Listed entry;
        ASSERT_EQ(Next(folder, &entry, c.information_class), STATUS_SUCCESS);
        EXPECT_EQ(entry.name, u"a.txt");
        scx_test::OthersFuseMount::Options options;
        options.owner = kOtherUser;
        options.allowOther = c.allowOther;
        options.answers = c.answers;
        scx_test::OthersFuseMount mount(shared_.path() + "/m", options);
        ASSERT_TRUE(mount.mounted());
        std::vector<Listed> rest;
        while (Next(folder, &entry, c.information_class) == STATUS_SUCCESS) {
            rest.push_back(entry);
        }
        EXPECT_EQ(NtClose(folder), STATUS_SUCCESS);
        ASSERT_EQ(rest.size(), 2u);
        EXPECT_EQ(rest[0].name, u"m");
        EXPECT_EQ(rest[0].attributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_EQ(rest[0].tag, c.information_class == FileIdBothDirectoryInformation
                                   ? IO_REPARSE_TAG_FOREIGN_MOUNT_STANDIN
                                   : 0u);
        EXPECT_EQ(rest[1].name, u"zz");
        for (const auto& [path, options] :
             {std::pair{u"\\??\\D:\\m", 0u}, std::pair{u"\\??\\D:\\M", 0u},
              std::pair{u"\\??\\D:\\m", FILE_OPEN_REPARSE_POINT},
              std::pair{u"\\??\\D:\\m\\x.txt", 0u}}) {
            HANDLE file = nullptr;
            EXPECT_EQ(Open(path, &file, FILE_READ_ATTRIBUTES, kShareAll, options),
                      STATUS_MOUNT_POINT_NOT_RESOLVED)
                << scx_test::Narrow(path);
        }
        EXPECT_EQ(mount.Requests(), 0u);
        EXPECT_TRUE(mount.Serving());
    }
}

// A line of `drives` whose folder is another account's mount, or lies in
// one, maps nothing and says why with its number, from the mount table
// alone: its daemon, which answers nothing, is asked nothing, so the
// set-up ends. The fsname its owner chose, here an image whose first
// bytes say which disk it is, is never opened. The other lines map as
// they would.
TEST_F(OthersMounts, ALineWhoseFolderIsAnotherAccountsMountMapsNothing) {
    std::string head(4096, '\0');
    head[1024 + 0x38] = '\x53';  // an ext superblock's magic, and a UUID
    head[1024 + 0x39] = '\xEF';
    for (size_t i = 0; i < 16; ++i) {
        head[1024 + 0x68 + i] = static_cast<char>(0x11 * (i + 1));
    }
    const std::string image = shared_.path() + "/disk.img";
    WriteHostFile(image, head);
    scx_test::OthersFuseMount::Options options;
    options.owner = kOtherUser;
    options.allowOther = true;
    options.answers = false;
    options.source = image;
    const std::string point = shared_.path() + "/m";
    scx_test::OthersFuseMount mount(point, options);
    ASSERT_TRUE(mount.mounted());
    const scx_test::OpenWatch watch(image);
    for (const std::string& folder : {point, point + "/sub", point + "/../m"}) {
        SCOPED_TRACE(folder);
        std::string said;
        {
            scx_test::StdioPipe errors(2);
            root_.WriteMachineFile("drives", "D: " + shared_.path() + "\nE: " + folder + "\n");
            said = errors.Read();
        }
        const std::string named = folder == point + "/sub" ? folder : point;
        EXPECT_EQ(said, "scourex: drive E: is not mapped (drives line 2): " + named +
                            ": another account mounted it, which is not entered\n");
        HANDLE handle = nullptr;
        EXPECT_EQ(Open(u"\\??\\E:\\", &handle, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
                  STATUS_OBJECT_PATH_NOT_FOUND);
        ASSERT_EQ(Open(u"\\??\\D:\\", &handle, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
                  STATUS_SUCCESS);
        EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(mount.Requests(), 0u);
    EXPECT_TRUE(mount.Serving());
    EXPECT_FALSE(watch.Opened());
}

// A drive's folder, held since the set-up, over which another account
// mounts a file system afterwards, is not entered either: the drive stays
// the folder that was held, listed and opened as it was, and the daemon,
// which answers nothing, is asked nothing.
TEST_F(OthersMounts, AMountMadeLaterOverADrivesFolderIsNotEntered) {
    const std::string point = shared_.path() + "/m";
    ASSERT_EQ(chown(point.c_str(), 0, 0), 0);
    WriteHostFile(point + "/held.txt", "held");
    root_.WriteMachineFile("drives", "D: " + shared_.path() + "\nE: " + point + "\n");
    scx_test::OthersFuseMount::Options options;
    options.owner = kOtherUser;
    options.allowOther = true;
    options.answers = false;
    scx_test::OthersFuseMount mount(point, options);
    ASSERT_TRUE(mount.mounted());
    HANDLE folder = nullptr;
    ASSERT_EQ(Open(u"\\??\\E:\\", &folder, FILE_LIST_DIRECTORY, kShareAll, FILE_DIRECTORY_FILE),
              STATUS_SUCCESS);
    Listed entry;
    ASSERT_EQ(Next(folder, &entry, FileIdBothDirectoryInformation), STATUS_SUCCESS);
    EXPECT_EQ(entry.name, u"held.txt");
    EXPECT_EQ(Next(folder, &entry, FileIdBothDirectoryInformation), STATUS_NO_MORE_FILES);
    EXPECT_EQ(NtClose(folder), STATUS_SUCCESS);
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\E:\\held.txt", &file, FILE_READ_DATA, kShareAll, 0), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    // Reached from the host's root, the point is the mount's, and refused.
    std::u16string onZ = u"\\??\\Z:";
    for (const char c : point) {
        onZ += c == '/' ? u'\\' : static_cast<char16_t>(c);
    }
    EXPECT_EQ(Open(onZ, &file, FILE_READ_ATTRIBUTES, kShareAll, 0),
              STATUS_MOUNT_POINT_NOT_RESOLVED);
    EXPECT_EQ(mount.Requests(), 0u);
    EXPECT_TRUE(mount.Serving());
}

}  // namespace
