// Heals on an NTFS disk served by ntfs-3g and mapped as a drive: the healed
// file keeps what Windows sees of it (attributes, security descriptor, DOS
// short name, creation time), read back through ntfs-3g as any other reader
// of the disk would, and the copy is the program's alone until it takes the
// file's place. The disk is made and mounted for each test; without FUSE or
// the NTFS tools the tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/plat.h"
#include "nt/posix/standin.h"
#include "remover/main.h"
#include "tests/run/copy_watch.h"
#include "tests/run/late_write.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/fuse_mount.h"
#include "tests/support/samples.h"

namespace {

const std::string kInfected = "MZ INFECTED-HEAL tail";
const std::string kHealed = "MZ CLEANED!!!!!! tail";

std::string BigEndian(uint64_t value, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = size; i > 0; --i) {
        bytes[i - 1] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

std::string Sid(uint8_t authority, std::vector<uint32_t> subs) {
    std::string sid = {1, static_cast<char>(subs.size()), 0, 0, 0, 0,
                       0, static_cast<char>(authority)};
    for (const uint32_t sub : subs) {
        for (int i = 0; i < 4; ++i) {
            sid += static_cast<char>((sub >> (8 * i)) & 0xFF);
        }
    }
    return sid;
}

std::string Little(uint32_t value, size_t size) {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) {
        bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

struct Grant {
    uint32_t mask;
    std::string sid;
};

// A self-relative descriptor: owner, group, then a DACL of allowing entries.
std::string Descriptor(const std::string& owner, const std::string& group,
                       const std::vector<Grant>& grants, uint16_t control = 0x8004) {
    std::string acl;
    for (const Grant& grant : grants) {
        acl += std::string{0, 0} + Little(static_cast<uint32_t>(8 + grant.sid.size()), 2) +
               Little(grant.mask, 4) + grant.sid;
    }
    acl = std::string{2, 0} + Little(static_cast<uint32_t>(8 + acl.size()), 2) +
          Little(static_cast<uint32_t>(grants.size()), 2) + std::string(2, '\0') + acl;
    constexpr uint32_t kHeader = 20;
    const auto group_at = static_cast<uint32_t>(kHeader + owner.size());
    const auto dacl_at = static_cast<uint32_t>(group_at + group.size());
    return std::string{1, 0} + Little(control, 2) + Little(kHeader, 4) + Little(group_at, 4) +
           Little(0, 4) + Little(dacl_at, 4) + owner + group + acl;
}

struct Entry {
    uint8_t type;
    uint8_t flags;
    uint32_t mask;
    std::string sid;
};

std::string Acl(const std::vector<Entry>& entries) {
    std::string body;
    for (const Entry& entry : entries) {
        body += std::string{static_cast<char>(entry.type), static_cast<char>(entry.flags)} +
                Little(static_cast<uint32_t>(8 + entry.sid.size()), 2) + Little(entry.mask, 4) +
                entry.sid;
    }
    return std::string{2, 0} + Little(static_cast<uint32_t>(8 + body.size()), 2) +
           Little(static_cast<uint32_t>(entries.size()), 2) + std::string(2, '\0') + body;
}

// A descriptor as Windows writes one: the SACL, the DACL, then the owner
// and the group.
std::string WindowsDescriptor(uint16_t control, const std::string& owner, const std::string& group,
                              const std::optional<std::string>& sacl, const std::string& dacl) {
    constexpr uint32_t kHeader = 20;
    const uint32_t sacl_at = sacl ? kHeader : 0;
    const auto dacl_at = static_cast<uint32_t>(kHeader + (sacl ? sacl->size() : 0));
    const auto owner_at = static_cast<uint32_t>(dacl_at + dacl.size());
    const auto group_at = static_cast<uint32_t>(owner_at + owner.size());
    return std::string{1, 0} + Little(control, 2) + Little(owner_at, 4) + Little(group_at, 4) +
           Little(sacl_at, 4) + Little(dacl_at, 4) + sacl.value_or("") + dacl + owner + group;
}

const std::string kAdministrators = Sid(5, {32, 544});
const std::string kSystem = Sid(5, {18});
const std::string kEveryone = Sid(1, {0});
constexpr uint32_t kFileAll = 0x1F01FF;
constexpr uint32_t kReadAndExecute = 0x1200A9;

std::string Attribute(const std::string& path, const char* name) {
    std::string value(65536, '\0');
    const ssize_t length = getxattr(path.c_str(), name, value.data(), value.size());
    return length >= 0 ? value.substr(0, static_cast<size_t>(length)) : std::string("(none)");
}

bool SetAttribute(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// What Windows sees of a file on the disk.
struct NtView {
    std::string attributes;
    std::string descriptor;
    std::string shortName;
    std::string creation;
    bool operator==(const NtView&) const = default;
};

NtView ViewOf(const std::string& path) {
    return {Attribute(path, "system.ntfs_attrib_be"), Attribute(path, "system.ntfs_acl"),
            Attribute(path, "system.ntfs_dos_name"), Attribute(path, "system.ntfs_crtime_be")};
}

class NtfsDisk : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        std::string found;
        if (getuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
            scx_test::RunHostCommand("command -v mkntfs ntfs-3g", &found) != 0 ||
            !scx_test::OwnMounts().empty()) {
            GTEST_SKIP() << "needs root, /dev/fuse, mkntfs, ntfs-3g and a mount namespace of the "
                            "tests' own";
        }
        image_ = host_.path() + "/disk.img";
        mount_ = host_.path() + "/disk";
        std::filesystem::create_directory(mount_);
        std::string output;
        ASSERT_EQ(scx_test::RunShell("truncate -s 64M " + image_ + " && mkntfs -F -Q -q " + image_ +
                                         " && ntfs-3g " + image_ + " " + mount_,
                                     &output),
                  0)
            << output;
        mounted_ = true;
        root_.WriteMachineFile("drives", "D: " + mount_ + "\n");
    }
    void TearDown() override {
        if (mounted_) {
            // The machine lets go of D: first, so that nothing holds the disk.
            root_.WriteMachineFile("drives", "");
            std::string output;
            EXPECT_EQ(scx_test::RunHostCommand("umount " + mount_, &output), 0) << output;
        }
    }
    std::string Disk(const std::string& path) const { return mount_ + "/" + path; }
    // The ntfs-3g process serving the disk, or 0.
    pid_t Driver() const { return scx_test::ProcessWith("ntfs-3g", image_); }
    // Mounted again: the kernel sees a file ntfs-3g now shows as a link as
    // such only after it has forgotten the file.
    void Remount(const std::string& options = "") {
        const pid_t driver = Driver();
        ASSERT_NE(driver, 0);
        root_.WriteMachineFile("drives", "");
        std::string output;
        ASSERT_EQ(scx_test::RunHostCommand("umount " + mount_, &output), 0) << output;
        mounted_ = false;
        // The driver closes the image after the unmount returns.
        for (int wait = 0; !Ended(driver) && wait < 10000; ++wait) {
            usleep(1000);
        }
        ASSERT_TRUE(Ended(driver)) << "ntfs-3g still runs 10 s after the unmount";
        ASSERT_EQ(scx_test::RunShell("ntfs-3g " + (options.empty() ? "" : "-o " + options + " ") +
                                         image_ + " " + mount_,
                                     &output),
                  0)
            << output;
        mounted_ = true;
        root_.WriteMachineFile("drives", "D: " + mount_ + "\n");
    }
    static bool Ended(pid_t process) {
        std::ifstream file("/proc/" + std::to_string(process) + "/stat");
        std::string pid, name, state;
        return !(file >> pid >> name >> state) || state == "Z";
    }
    // The disk of a killed driver mounted again, as a pulled disk plugged
    // back; with `fresh`, a fresh disk in its place. The disk comes back
    // under another device number than `dev`, its own before, as one
    // plugged back while another mount took that number: small mounts are
    // made until one has it. False when none got it (someone else did).
    bool PlugBack(bool fresh, dev_t dev) {
        root_.WriteMachineFile("drives", "");
        std::string output;
        EXPECT_EQ(scx_test::RunShell(
                      "umount " + mount_ + (fresh ? " && mkntfs -F -Q -q " + image_ : ""), &output),
                  0)
            << output;
        std::vector<std::string> holders;
        bool taken = dev == 0;
        while (!taken && holders.size() < 16) {
            holders.push_back(host_.path() + "/holder" + std::to_string(holders.size()));
            std::filesystem::create_directories(holders.back());
            EXPECT_EQ(scx_test::RunShell("mount -t tmpfs tmpfs " + holders.back(), &output), 0)
                << output;
            struct stat st {};
            taken = stat(holders.back().c_str(), &st) == 0 && st.st_dev == dev;
        }
        EXPECT_EQ(scx_test::RunShell("ntfs-3g " + image_ + " " + mount_, &output), 0) << output;
        for (const std::string& holder : holders) {
            EXPECT_EQ(scx_test::RunShell("umount " + holder, &output), 0) << output;
        }
        root_.WriteMachineFile("drives", "D: " + mount_ + "\n");
        return taken;
    }

public:
    // As a disk pulled: from its next call on, the disk answers that its
    // driver is gone. Called from a fault hook: host calls only.
    void KillDriver() const {
        const pid_t driver = Driver();
        if (driver == 0 || kill(driver, SIGKILL) != 0) {
            return;
        }
        struct stat st {};
        for (int wait = 0; stat(mount_.c_str(), &st) == 0 && wait < 10000; ++wait) {
            usleep(1000);
        }
        if (stat(mount_.c_str(), &st) == 0) {
            ADD_FAILURE() << "the disk still answers 10 s after its driver was killed";
        }
    }

protected:
    void HealFiles() {
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;  // the first heal cleans
        // As the program does first: a short name is given back with the
        // restore privilege.
        ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
        TRemoverEx run;
        RunWith(run, {u"D:\\files"});
    }

    scx_test::TempHostFolder host_;
    std::string image_;
    std::string mount_;
    bool mounted_ = false;
};

std::optional<std::string> DescriptorIfAny(const std::string& path) {
    return Attribute(path, "system.ntfs_acl");
}

// Read-only, hidden and system, owned by the Administrators, readable by
// everyone and changed by the system alone, with a short name and a creation
// time of 2004: healed, it is all of that again. Its copy lets in the
// running account (the system, for root) alone from its creation through
// every write of the heal, and only then takes the file's descriptor.
TEST_F(NtfsDisk, AHealedFileKeepsItsAttributesDescriptorShortNameAndCreationTime) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    const std::string file = Disk("files/editor.exe");
    scx_test::WriteHostFile(file, kInfected);
    const std::string descriptor = Descriptor(kAdministrators, kAdministrators,
                                              {{kReadAndExecute, kEveryone}, {kFileAll, kSystem}});
    const uint64_t in2004 = 127175328000000000ULL;
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_acl", descriptor));
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_dos_name", "EDITO~1.EXE"));
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_crtime_be", BigEndian(in2004, 8)));
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_attrib_be", BigEndian(0x27, 4)));
    const NtView before = ViewOf(file);
    ASSERT_EQ(before,
              (NtView{BigEndian(0x27, 4), descriptor, "EDITO~1.EXE", BigEndian(in2004, 8)}));

    CopyWatch<std::string> watch{Disk("files"), "editor.exe", DescriptorIfAny, {}};
    StandInSetFaultHook(CopyWatch<std::string>::Hook, &watch);
    HealFiles();
    StandInSetFaultHook(nullptr, nullptr);

    EXPECT_EQ(scx_test::ReadHostFile(file), kHealed);
    const NtView after = ViewOf(file);
    EXPECT_EQ(after.attributes, before.attributes);
    EXPECT_EQ(after.descriptor, before.descriptor);
    EXPECT_EQ(after.shortName, before.shortName);
    EXPECT_EQ(after.creation, before.creation);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Disk("files")),
                            std::filesystem::directory_iterator()),
              1);

    // Protected: nothing its folder hands down lets anyone else in.
    const std::string alone =
        Descriptor(kAdministrators, kAdministrators, {{kFileAll, kSystem}}, 0x9004);
    watch.ExpectAloneUntilHandedOver(alone, descriptor);
}

// NTFS keeps names that differ only in case (as a disk written from Linux
// or a case-sensitive folder has them): the heal's moves and checks take
// the name the listing gave exactly, so an infected TOOL.EXE beside a clean
// Tool.exe is healed at its own name and the other is another file.
TEST_F(NtfsDisk, ANameThatDiffersOnlyInCaseIsAnotherFile) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    scx_test::WriteHostFile(Disk("files/TOOL.EXE"), kInfected);
    scx_test::WriteHostFile(Disk("files/Tool.exe"), "MZ clean twin");
    HealFiles();
    EXPECT_EQ(scx_test::ReadHostFile(Disk("files/TOOL.EXE")), kHealed);
    EXPECT_EQ(scx_test::ReadHostFile(Disk("files/Tool.exe")), "MZ clean twin");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Disk("files")),
                            std::filesystem::directory_iterator()),
              2);
    EXPECT_TRUE(std::filesystem::is_empty(scx_test::RecordFolder()));
    const std::string shown = output_.Read();
    EXPECT_EQ(shown.find("waits"), std::string::npos) << shown;
}

// Another user (ntfs-3g lets everyone change every file) puts a link to a
// host folder in the place of the folder being cleaned once its first file
// was scanned. The heal, the companion it deletes beside the file and the
// deletion of a read-only file go on in the folder the walk holds, and the
// folder the link names is left as it was.
TEST_F(NtfsDisk, AFolderSwappedForALinkByAnotherUserTouchesNothingOutside) {
    Remount("allow_other");
    scx_test::TempHostFolder outside;
    const scx_test::FolderState files = {
        {"a .exe", "MZ the companion"}, {"a.exe", kInfected}, {"r.exe", "INFECTED-DELETE"}};
    scx_test::WriteFolderState(outside.path(), files);
    ASSERT_EQ(chmod((outside.path() + "/r.exe").c_str(), 0444), 0);
    ASSERT_TRUE(std::filesystem::create_directories(Disk("files/box")));
    scx_test::WriteFolderState(Disk("files/box"), files);
    ASSERT_TRUE(SetAttribute(Disk("files/box/r.exe"), "system.ntfs_attrib_be", BigEndian(0x21, 4)));
    ASSERT_EQ(symlink(outside.path().c_str(), Disk("files/swap").c_str()), 0);
    g_midway = Midway{4321, Disk("files"), {{"box", "box.gone"}, {"swap", "box"}}};
    g_testRemover.onClassified = RenameMidway;
    g_testRemover.heals = 2;
    g_testRemover.companion = u"a .exe";
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"D:\\files\\box"});
    }
    g_testRemover.onClassified = nullptr;
    ASSERT_TRUE(g_midway.done);
    EXPECT_EQ(g_midway.failed, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(Disk("files/box")));
    EXPECT_EQ(scx_test::ReadFolderState(outside.path()), files);
    struct stat st {};
    ASSERT_EQ(stat((outside.path() + "/r.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(scx_test::ReadFolderState(Disk("files/box.gone")),
              (scx_test::FolderState{{"a.exe", kHealed}}));
    EXPECT_NE(Get("run.log").find("D:\\files\\box\\r.exe\tDeleted\r\n"), std::string::npos)
        << Get("run.log");
    EXPECT_TRUE(std::filesystem::is_empty(scx_test::RecordFolder()));
}

struct Waits {
    std::vector<PlatWait> told;
    static void Tell(void* context, const PlatWait& wait) {
        static_cast<Waits*>(context)->told.push_back(wait);
    }
};

// A disk is known by its own serial number, not by where or from what it is
// mounted: another disk made at the same path and mounted in the place of
// the one a kill left a file moved aside on (its folder the same MFT
// record, a file of the same name and bytes in it) keeps the record
// waiting, said as another disk; the recorded disk, back from another path,
// gets its file back.
TEST_F(NtfsDisk, RecordsWaitForTheirOwnDiskWhereverItIsMountedFrom) {
    const auto put = [&] {
        ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
        scx_test::WriteHostFile(Disk("files/") + scx_test::kAsideName, "the file");
    };
    ASSERT_NO_FATAL_FAILURE(put());
    scx_test::WriteHostFile(Disk("files/c.heal"), "its copy");
    ASSERT_NO_FATAL_FAILURE(scx_test::KeepAsideRecord(u"D:\\files", u"D:\\files\\c.heal",
                                                      FILE_ATTRIBUTE_ARCHIVE, nullptr));
    const std::string moved = image_ + ".moved";
    // Unmounted, once its driver has let go of the image.
    const auto unplug = [&](const std::string& image) {
        const pid_t driver = scx_test::ProcessWith("ntfs-3g", image);
        root_.WriteMachineFile("drives", "");
        std::string output;
        ASSERT_EQ(scx_test::RunShell("umount " + mount_, &output), 0) << output;
        for (int wait = 0; driver != 0 && !Ended(driver); ++wait) {
            ASSERT_LT(wait, 10000) << "ntfs-3g did not end";
            usleep(1000);
        }
        mounted_ = false;
    };
    const auto plug = [&](const std::string& image) {
        std::string output;
        ASSERT_EQ(scx_test::RunShell("ntfs-3g " + image + " " + mount_, &output), 0) << output;
        mounted_ = true;
        root_.WriteMachineFile("drives", "D: " + mount_ + "\n");
    };
    ASSERT_NO_FATAL_FAILURE(unplug(image_));
    // mkntfs draws a serial from the clock: the second disk is given its own.
    std::string output;
    ASSERT_EQ(scx_test::RunShell("mv " + image_ + " " + moved + " && truncate -s 64M " + image_ +
                                     " && mkntfs -F -Q -q " + image_ +
                                     " && ntfslabel --new-serial=1234567890ABCDEF " + image_,
                                 &output),
              0)
        << output;
    ASSERT_NO_FATAL_FAILURE(plug(image_));
    ASSERT_NO_FATAL_FAILURE(put());
    Waits waits;
    PlatRemoveRecordedFiles(Waits::Tell, &waits);
    ASSERT_EQ(waits.told.size(), 1u);
    EXPECT_EQ(waits.told[0].reason, kPlatWaitOtherDisk);
    EXPECT_EQ(waits.told[0].foundSerial, 0x90ABCDEFu);
    EXPECT_NE(waits.told[0].expectedSerial, waits.told[0].foundSerial);
    EXPECT_EQ(scx_test::ReadFolderState(Disk("files")),
              (scx_test::FolderState{{scx_test::kAsideName, "the file"}}));
    EXPECT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 1u);

    ASSERT_NO_FATAL_FAILURE(unplug(image_));
    ASSERT_NO_FATAL_FAILURE(plug(moved));
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_EQ(scx_test::ReadFolderState(Disk("files")),
              (scx_test::FolderState{{"a.exe", "the file"}, {"c.heal", "its copy"}}));
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
}

const std::string kUsers = Sid(5, {32, 545});
constexpr uint8_t kAllowed = 0;
constexpr uint8_t kAudit = 2;
constexpr uint8_t kInherited = 0x10;
constexpr uint8_t kFailedAccess = 0x80;

// A descriptor of 132 entries, 4,780 bytes: more than a first read of 4 KiB.
std::string LargeDescriptor() {
    std::vector<Entry> entries = {{kAllowed, kInherited, kFileAll, kSystem},
                                  {kAllowed, kInherited, kFileAll, kAdministrators}};
    for (uint32_t i = 0; i < 130; ++i) {
        entries.push_back(
            {kAllowed, kInherited, kReadAndExecute,
             i < 129 ? Sid(5, {21, 1000, 2000, 3000, 1000 + i}) : Sid(5, {21, 7, 8, i})});
    }
    return WindowsDescriptor(0x8404, kAdministrators, kAdministrators, std::nullopt, Acl(entries));
}

// Descriptors as Windows leaves them: a typical file's, its DACL inherited
// (control 0x8404); a protected DACL with an audit SACL (0x9414); one too
// large for a first read. Healed, each file has its descriptor's bytes as
// they were, with ntfs-3g's `permissions` option too.
TEST_F(NtfsDisk, AHealedFileKeepsItsWholeDescriptor) {
    const std::string inherited = Acl({{kAllowed, kInherited, kFileAll, kSystem},
                                       {kAllowed, kInherited, kFileAll, kAdministrators},
                                       {kAllowed, kInherited, kReadAndExecute, kUsers}});
    const std::string audit = Acl({{kAudit, kFailedAccess, kFileAll, kEveryone}});
    const std::map<std::string, std::string> descriptors = {
        {"typical.exe",
         WindowsDescriptor(0x8404, kAdministrators, kSystem, std::nullopt, inherited)},
        {"protected.exe", WindowsDescriptor(0x9414, kAdministrators, kSystem, audit,
                                            Acl({{kAllowed, 0, kFileAll, kSystem},
                                                 {kAllowed, 0, kReadAndExecute, kEveryone}}))},
        {"large.exe", LargeDescriptor()},
    };
    ASSERT_EQ(descriptors.at("large.exe").size(), 4780u);
    // Also where ntfs-3g checks access by the descriptors it keeps.
    for (const char* options : {"", "permissions"}) {
        SCOPED_TRACE(options);
        Remount(options);
        std::filesystem::remove_all(Disk("files"));
        ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
        for (const auto& [name, descriptor] : descriptors) {
            scx_test::WriteHostFile(Disk("files/" + name), kInfected);
            ASSERT_TRUE(SetAttribute(Disk("files/" + name), "system.ntfs_acl", descriptor)) << name;
        }

        HealFiles();

        for (const auto& [name, descriptor] : descriptors) {
            SCOPED_TRACE(name);
            const std::string file = Disk("files/" + name);
            EXPECT_EQ(scx_test::ReadHostFile(file), kHealed);
            char value[8192];
            const ssize_t length = getxattr(file.c_str(), "system.ntfs_acl", value, sizeof value);
            ASSERT_GT(length, 0);
            EXPECT_EQ(std::string(value, static_cast<size_t>(length)), descriptor);
        }
    }
}

// A heal of a read-only, hidden and system file with a short name and a
// protected descriptor with an audit SACL, killed before each change it
// makes on the disk or to its records in turn, then one run: every time
// the file is healed with its attributes, short name, descriptor and
// creation time, and nothing of the program's is left beside it or in its
// records. A move takes the short name off a file on NTFS, so it comes back
// from the record of the file moved aside. Each change failed in turn
// leaves the file as it was, or healed, and the next run heals it whole.
TEST_F(NtfsDisk, EveryCutOfAHealKeepsTheAttributesShortNameAndDescriptor) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    const std::string folder = Disk("files");
    const std::string file = Disk("files/editor program.exe");
    const std::string descriptor = WindowsDescriptor(
        0x9414, kAdministrators, kSystem, Acl({{kAudit, kFailedAccess, kFileAll, kEveryone}}),
        Acl({{kAllowed, 0, kFileAll, kSystem}, {kAllowed, 0, kReadAndExecute, kEveryone}}));
    NtView before;
    const auto infect = [&] {
        scx_test::WriteFolderState(folder, {});
        scx_test::WriteHostFile(file, kInfected);
        ASSERT_TRUE(SetAttribute(file, "system.ntfs_acl", descriptor));
        ASSERT_TRUE(SetAttribute(file, "system.ntfs_dos_name", "EDITOR~1.EXE"));
        ASSERT_TRUE(SetAttribute(file, "system.ntfs_attrib_be", BigEndian(0x27, 4)));
        before = ViewOf(file);
        ASSERT_EQ(before.attributes, BigEndian(0x27, 4));
        ASSERT_EQ(before.descriptor, descriptor);
        ASSERT_EQ(before.shortName, "EDITOR~1.EXE");
    };
    const auto expectAsBefore = [&] {
        const NtView after = ViewOf(file);
        EXPECT_EQ(after.attributes, before.attributes);
        EXPECT_EQ(after.shortName, before.shortName);
        EXPECT_EQ(after.descriptor, before.descriptor);
        EXPECT_EQ(after.creation, before.creation);
    };
    const auto expectHealed = [&] {
        EXPECT_EQ(scx_test::ReadFolderState(folder),
                  (scx_test::FolderState{{"editor program.exe", kHealed}}));
        EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
        expectAsBefore();
    };
    infect();
    const size_t points = scx_test::ChangesOf(folder, u"\\files", [&] { HealFiles(); }).size();
    expectHealed();
    // The records, the copy's writes and what it is given, the moves.
    ASSERT_GE(points, 8u);
    for (size_t point = 1; point <= points; ++point) {
        SCOPED_TRACE(point);
        infect();
        scx_test::RunKilledAt(folder, u"\\files", static_cast<int>(point), [&] { HealFiles(); });
        HealFiles();
        expectHealed();
    }
    for (size_t point = 1; point <= points; ++point) {
        SCOPED_TRACE(point);
        infect();
        {
            scx_test::CutPoints cuts(folder, u"\\files");
            cuts.failAt = static_cast<int>(point);
            HealFiles();
        }
        // A heal that failed leaves the file as it was; one that failed only
        // at the short name leaves it to the next run.
        if (scx_test::ReadHostFile(file) == kInfected) {
            expectAsBefore();
        }
        HealFiles();
        expectHealed();
    }
}

// A downloaded program with the mark Windows warns by and a stream of its
// user's own of 5,000 bytes: healed, it keeps both, with ntfs-3g giving
// streams as extended attributes (its default) and as "file:stream" names.
TEST_F(NtfsDisk, AHealedFileKeepsItsNamedStreamsInEitherStreamInterface) {
    const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
    const std::string notes(5000, 'n');
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    struct Case {
        const char* options;
        const char* name;
        bool windows;  // streams as "file:stream"
    };
    for (const Case c :
         {Case{"", "a.exe", false}, Case{"streams_interface=windows", "b.exe", true}}) {
        SCOPED_TRACE(c.name);
        Remount(c.options);
        const std::string file = Disk(std::string("files/") + c.name);
        scx_test::WriteHostFile(file, kInfected);
        const auto stream = [&](const std::string& name) {
            return c.windows ? scx_test::ReadHostFile(file + ":" + name)
                             : Attribute(file, ("user." + name).c_str());
        };
        if (c.windows) {
            scx_test::WriteHostFile(file + ":Zone.Identifier", zone);
            scx_test::WriteHostFile(file + ":notes", notes);
        } else {
            ASSERT_TRUE(SetAttribute(file, "user.Zone.Identifier", zone));
            ASSERT_TRUE(SetAttribute(file, "user.notes", notes));
        }
        ASSERT_EQ(stream("Zone.Identifier"), zone);
        ASSERT_EQ(stream("notes"), notes);

        HealFiles();

        EXPECT_EQ(scx_test::ReadHostFile(file), kHealed) << output_.Read();
        EXPECT_EQ(stream("Zone.Identifier"), zone);
        EXPECT_EQ(stream("notes"), notes);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Disk("files")),
                                std::filesystem::directory_iterator()),
                  c.windows ? 2 : 1);
    }
}

// A file whose own list lets no one read it, nor delete it, is opened up for
// the heal; healed, it has its short name back (given once the copy, which
// carries that list, is opened up for it in turn) and its own descriptor,
// and no record is left.
TEST_F(NtfsDisk, AFileTheHealHadToOpenUpKeepsItsShortName) {
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    const std::string file = Disk("files/tool.exe");
    scx_test::WriteHostFile(file, kInfected);
    const std::string descriptor = Descriptor(kAdministrators, kAdministrators,
                                              {{0x100002 /* write, synchronize */, kEveryone}});
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_dos_name", "TOOL~1.EXE"));
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_acl", descriptor));
    const NtView before = ViewOf(file);

    HealFiles();

    EXPECT_EQ(scx_test::ReadHostFile(file), kHealed) << output_.Read();
    EXPECT_EQ(ViewOf(file), before);
    EXPECT_TRUE(std::filesystem::is_empty(scx_test::RecordFolder()));
}

// A named stream larger than a heal can carry (65,535 bytes) refuses the
// heal with a word: the file stays whole, every stream with it, and no copy
// or record is left.
TEST_F(NtfsDisk, AStreamTooLargeToCarryRefusesTheHealWithAWord) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    Remount("streams_interface=windows");
    const std::string file = Disk("files/a.exe");
    const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
    const std::string large(70000, 'L');
    scx_test::WriteHostFile(file, kInfected);
    scx_test::WriteHostFile(file + ":Zone.Identifier", zone);
    scx_test::WriteHostFile(file + ":large", large);

    HealFiles();

    const std::string shown = output_.Read();
    EXPECT_NE(shown.find("D:\\files\\a.exe cannot be healed: one of its named streams or "
                         "extended attributes is larger than a heal can carry (65,535 bytes)"),
              std::string::npos)
        << shown;
    EXPECT_EQ(scx_test::ReadHostFile(file), kInfected);
    EXPECT_EQ(scx_test::ReadHostFile(file + ":Zone.Identifier"), zone);
    EXPECT_EQ(scx_test::ReadHostFile(file + ":large"), large);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Disk("files")),
                            std::filesystem::directory_iterator()),
              1);
    EXPECT_TRUE(std::filesystem::is_empty(scx_test::RecordFolder()));
}

// A descriptor whose one entry lets Everyone read only the file's
// attributes, protected and with an audit SACL, as Windows writes it.
const std::string kShutDescriptor = WindowsDescriptor(
    0x9414, kAdministrators, kSystem, Acl({{kAudit, kFailedAccess, kFileAll, kEveryone}}),
    Acl({{kAllowed, 0, 0x80 /* FILE_READ_ATTRIBUTES */, kEveryone}}));

// A scan-only run over a file whose one entry lets Everyone read only its
// attributes reads it through a grant, and leaves its descriptor, protected
// with an audit SACL, as it was.
TEST_F(NtfsDisk, AScanOnlyRunLeavesTheDescriptorOfAFileItHadToOpenUp) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    const std::string file = Disk("files/shut.exe");
    scx_test::WriteHostFile(file, kInfected);
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_acl", kShutDescriptor));
    const NtView before = ViewOf(file);
    g_testRemover = TestRemoverLog{};
    {
        TRemoverEx run;
        RunWith(run, {u"-noheal", u"D:\\files"});
    }
    EXPECT_EQ(g_testRemover.scanned.size(), 1u);  // read through the grant
    EXPECT_EQ(ViewOf(file), before);
    EXPECT_EQ(ViewOf(file).descriptor, kShutDescriptor);
    EXPECT_EQ(scx_test::ReadHostFile(file), kInfected);
}

// A scan-only run killed before any change it makes (its grant's record,
// the grant, its undo and the record's removal among them), then one run
// that reaches the disk: the file's `system.ntfs_acl` bytes are what they
// were, its owner, group, control flags and SACL with them.
TEST_F(NtfsDisk, AScanGrantCutByAKillIsUndoneByTheNextRun) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    ASSERT_TRUE(std::filesystem::create_directory(Disk("elsewhere")));
    const std::string file = Disk("files/shut.exe");
    scx_test::WriteHostFile(file, kInfected);
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_acl", kShutDescriptor));
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    ExpectEveryCutScanUndone(Disk("files"), u"D:\\files", u"D:\\elsewhere", [&] {
        EXPECT_EQ(ViewOf(file).descriptor, kShutDescriptor);
        EXPECT_EQ(scx_test::ReadHostFile(file), kInfected);
    });
}

// What the stand-in reads of a file on the disk is what Windows would: its
// attributes, read-only among them, which then keep the file from being
// written or deleted; its creation time; its short name, which is no second
// name of the file (ntfs-3g counts it as a link); and a short name is given
// with DELETE access and the restore privilege.
TEST_F(NtfsDisk, TheStandInReadsAndWritesTheFilesOwnMetadata) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    const std::string file = Disk("files/editor.exe");
    scx_test::WriteHostFile(file, kInfected);
    const uint64_t in2004 = 127175328000000000ULL;
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_dos_name", "EDITO~1.EXE"));
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_crtime_be", BigEndian(in2004, 8)));
    ASSERT_TRUE(SetAttribute(file, "system.ntfs_attrib_be", BigEndian(0x27, 4)));
    const char16_t* path = u"D:\\files\\editor.exe";

    HANDLE handle = nullptr;
    EXPECT_EQ(PlatOpenFile(&handle, path, FILE_WRITE_DATA, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
              STATUS_ACCESS_DENIED);
    ASSERT_EQ(PlatOpenFile(&handle, path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE,
                           FILE_SHARE_VALID_FLAGS, FILE_OPEN),
              STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    FILE_DISPOSITION_INFORMATION disposition{TRUE_B};
    EXPECT_EQ(NtSetInformationFile(handle, &io, &disposition, sizeof disposition,
                                   FileDispositionInformation),
              STATUS_CANNOT_DELETE);
    FILE_BASIC_INFORMATION basic{};
    ASSERT_EQ(NtQueryInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(basic.FileAttributes, 0x27u);
    EXPECT_EQ(basic.CreationTime.QuadPart, static_cast<LONGLONG>(in2004));
    FILE_STANDARD_INFORMATION standard{};
    ASSERT_EQ(
        NtQueryInformationFile(handle, &io, &standard, sizeof standard, FileStandardInformation),
        STATUS_SUCCESS);
    EXPECT_EQ(standard.NumberOfLinks, 1u);
    alignas(FILE_NAME_INFORMATION) uint8_t name[64] = {};
    ASSERT_EQ(NtQueryInformationFile(handle, &io, name, sizeof name, FileAlternateNameInformation),
              STATUS_SUCCESS);
    const auto* shortName = reinterpret_cast<const FILE_NAME_INFORMATION*>(name);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(shortName->FileName),
                             shortName->FileNameLength / 2),
              u"EDITO~1.EXE");

    // Hidden and archive, no longer read-only, a new short name.
    basic = FILE_BASIC_INFORMATION{};
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    EXPECT_EQ(NtSetInformationFile(handle, &io, &basic, sizeof basic, FileBasicInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(Attribute(file, "system.ntfs_attrib_be"), BigEndian(0x22, 4));
    const std::u16string given = u"EDIT~2.EXE";
    alignas(FILE_NAME_INFORMATION) uint8_t rename[64] = {};
    const auto bytes = static_cast<ULONG>(given.size() * 2);
    std::memcpy(rename, &bytes, sizeof bytes);
    std::memcpy(rename + offsetof(FILE_NAME_INFORMATION, FileName), given.data(), bytes);
    const ULONG length = offsetof(FILE_NAME_INFORMATION, FileName) + bytes;
    EXPECT_EQ(NtSetInformationFile(handle, &io, rename, length, FileShortNameInformation),
              STATUS_PRIVILEGE_NOT_HELD);
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    EXPECT_EQ(NtSetInformationFile(handle, &io, rename, length, FileShortNameInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(Attribute(file, "system.ntfs_dos_name"), "EDIT~2.EXE");
    HANDLE writing = nullptr;
    EXPECT_EQ(PlatOpenFile(&writing, path, FILE_WRITE_DATA, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
              STATUS_SUCCESS);
    NtClose(writing);
    EXPECT_EQ(NtSetInformationFile(handle, &io, &disposition, sizeof disposition,
                                   FileDispositionInformation),
              STATUS_SUCCESS);
    NtClose(handle);
    EXPECT_FALSE(scx_test::HostPathExists(file));
}

// A reparse point as ntfs-3g keeps it: the tag, the length of the data and
// two reserved bytes, then the data.
std::string ReparseData(uint32_t tag, const std::string& data) {
    return Little(tag, 4) + Little(static_cast<uint32_t>(data.size()), 2) + Little(0, 2) + data;
}

std::string Utf16(const std::string& text) {
    std::string bytes;
    for (const char c : text) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

constexpr uint32_t kTagWof = 0x80000017;
constexpr uint32_t kTagDedup = 0x80000013;

// A file Windows compressed (WOF: version 1, the file provider, its version
// 1 with XPRESS 8K) and a deduplicated one are files to Windows, which ntfs-3g
// cannot read and shows as links; a junction, as Windows Vista leaves
// "Documents and Settings", leads to C:\Users. The stand-in gives each its
// tag; the walk says what it cannot read, in a walk and named as an area,
// passes the junction over inside a tree, and scans through it when the
// junction is the area, healing nothing reached so.
TEST_F(NtfsDisk, WhatNtfs3gCannotReadIsSaidAndAJunctionAreaIsScannedThroughIt) {
    std::filesystem::create_directories(Disk("WINDOWS/system32"));
    std::filesystem::create_directories(Disk("Users/Public"));
    std::filesystem::create_directories(Disk("Documents and Settings"));
    scx_test::WriteHostFile(Disk("Users/Public/a.exe"), kInfected);
    scx_test::WriteHostFile(Disk("WINDOWS/system32/plain.dll"), "clean");
    for (const char* name : {"compact.dll", "dedup.dll"}) {
        scx_test::WriteHostFile(Disk("WINDOWS/system32/") + name, kInfected);
    }
    const std::string wof =
        Little(1, 4) + Little(2, 4) + Little(1, 4) + Little(1, 4) + Little(0, 4);
    ASSERT_TRUE(SetAttribute(Disk("WINDOWS/system32/compact.dll"), "system.ntfs_reparse_data",
                             ReparseData(kTagWof, wof)));
    ASSERT_TRUE(SetAttribute(Disk("WINDOWS/system32/dedup.dll"), "system.ntfs_reparse_data",
                             ReparseData(kTagDedup, std::string(24, '\x5A'))));
    const std::string target = Utf16("\\??\\C:\\Users");
    const std::string shown = Utf16("C:\\Users");
    const auto size = [](const std::string& text) { return static_cast<uint32_t>(text.size()); };
    const std::string junction = Little(0, 2) + Little(size(target), 2) +
                                 Little(size(target) + 2, 2) + Little(size(shown), 2) + target +
                                 std::string(2, '\0') + shown + std::string(2, '\0');
    ASSERT_TRUE(SetAttribute(Disk("Documents and Settings"), "system.ntfs_reparse_data",
                             ReparseData(IO_REPARSE_TAG_MOUNT_POINT, junction)));
    Remount();
    ASSERT_TRUE(std::filesystem::is_symlink(Disk("Documents and Settings")));

    std::map<std::u16string, ULONG> tags;
    for (const char16_t* pattern : {u"D:\\*", u"D:\\WINDOWS\\system32\\*"}) {
        DirEnumState entry{};
        for (bool found = PlatFindFirst(&entry, pattern); found; found = PlatFindNext(&entry)) {
            tags[entry.name] = entry.reparse_tag;
        }
        PlatFindClose(&entry);
    }
    EXPECT_EQ(tags[u"Documents and Settings"], IO_REPARSE_TAG_MOUNT_POINT);
    EXPECT_EQ(tags[u"compact.dll"], kTagWof);
    EXPECT_EQ(tags[u"dedup.dll"], kTagDedup);
    EXPECT_EQ(tags[u"plain.dll"], 0u);
    ULONG attributes = 0;
    ULONG tag = 0;
    ASSERT_EQ(
        PlatQueryAttributeTag(u"D:\\WINDOWS\\system32\\compact.dll", false, &attributes, &tag),
        STATUS_SUCCESS);
    EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(tag, kTagWof);
    // Its data is its driver's: the link ntfs-3g shows is no name to follow.
    EXPECT_EQ(PlatQueryAttributeTag(u"D:\\WINDOWS\\system32\\compact.dll", true, &attributes, &tag),
              STATUS_IO_REPARSE_TAG_NOT_HANDLED);

    g_testRemover = TestRemoverLog{};
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"D:\\WINDOWS\\system32\\dedup.dll",
                      u"D:\\Documents and Settings", u"D:"});
        EXPECT_EQ(run.failure, kResultSuccess);
    }
    EXPECT_EQ(scx_test::ReadHostFile(root_.DriveC() + "/run.log"),
              "Log from Scourex (Test/Marker)\r\n\r\n"
              "D:\\WINDOWS\\system32\\dedup.dll\tCan't open\r\n"
              "D:\\Documents and Settings\\Public\\a.exe\tCan't clean: D:\\Documents and "
              "Settings is a link, which Scourex does not follow\r\n"
              "D:\\Documents and Settings\\Public\\a.exe\tCan't clean\r\n"
              "D:\\Users\\Public\\a.exe\tCleaned\r\n"
              "D:\\WINDOWS\\system32\\compact.dll\tCan't open\r\n"
              "D:\\WINDOWS\\system32\\dedup.dll\tCan't open\r\n"
              "\r\n");
    EXPECT_EQ(scx_test::ReadHostFile(Disk("Users/Public/a.exe")), kHealed);
    EXPECT_EQ(std::count(g_testRemover.scanned.begin(), g_testRemover.scanned.end(), "clean"), 1);
}

// The driver of the disk killed while the run heals a file on it, or while
// it lists a folder there: the heal is refused and says why, the disk's area
// ends with one console line, the other area is scanned and healed, and the
// run ends saying its work is not complete, with exit status 1. The disk
// plugged back, the next run heals it and leaves nothing of the first's.
TEST_F(NtfsDisk, ADriverKilledMidRunEndsItsAreaAndTheRunGoesOn) {
    struct Kill {
        StandInOp op;
        std::u16string_view ending;
        int at;  // the how-manieth such call
        NtfsDisk* disk;
        ULONG detail = 0;  // of that call; 0: any
        int seen = 0;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            auto* self = static_cast<Kill*>(context);
            if (event.op == self->op && event.path.ends_with(self->ending) &&
                (self->detail == 0 || event.detail == self->detail) && ++self->seen == self->at) {
                self->disk->KillDriver();
            }
            return STATUS_SUCCESS;
        }
    };
    struct Case {
        Kill kill;
        std::string log;   // of D:, each work name's 16 digits as '#'
        std::string heal;  // what the console says of the heal, if anything
        bool healedOnceBack;
    };
    const Case cases[] = {
        {{StandInOp::Write, u".heal", 1, this},
         "D:\\files\\a.exe\tCan't clean\r\n",
         "D:\\files\\a.exe cannot be healed: its disk is no longer connected (error code: "
         "0xC000009D).\n",
         true},
        {{StandInOp::QueryDirectory, u"\\files", 4, this},
         "D:\\files\\a.exe\tCleaned\r\nD:\\files\tCan't open\r\n",
         "",
         false},
        // Right after the file moved aside, as its copy is to take the name.
        {{StandInOp::SetInformation, u".heal", 1, this, FileRenameInformation},
         "D:\\files\\a.exe\tWaits as D:\\files\\zamtor################.orig: its folder cannot "
         "be reached (its disk is gone, or not mapped)\r\nD:\\files\\a.exe\tCan't clean\r\n",
         "D:\\files\\a.exe cannot be healed: its disk is no longer connected (error code: "
         "0xC000009D).\n",
         true},
        // Right after the file moved aside has lost its name, held no more.
        {{StandInOp::Deleted, u".orig", 1, this},
         "D:\\files\\zamtor################.orig\tWaits to be removed: its folder cannot be "
         "reached (its disk is gone, or not mapped)\r\nD:\\files\\a.exe\tCleaned\r\n",
         "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        if (&c != cases) {
            PlugBack(true, 0);
        }
        std::filesystem::create_directories(Disk("files"));
        scx_test::WriteHostFile(Disk("files/a.exe"), kInfected);
        scx_test::WriteHostFile(Disk("files/b.dll"), kInfected);
        std::filesystem::remove_all(root_.DriveC() + "/other");
        std::filesystem::remove(root_.DriveC() + "/run.log");
        Put("other/c.exe", kInfected);
        struct stat before {};
        ASSERT_EQ(stat(mount_.c_str(), &before), 0);
        Kill kill = c.kill;
        EXPECT_EQ(
            ExitStatusWithHook(Kill::Hook, &kill, {u"-log", u"C:\\run.log", u"D:", u"C:\\other"}),
            kExitRunFailed);
        ASSERT_GE(kill.seen, kill.at);
        const std::string log =
            std::regex_replace(scx_test::ReadHostFile(root_.DriveC() + "/run.log"),
                               std::regex("zamtor[0-9A-F]{16}"), "zamtor################");
        EXPECT_EQ(log, "Log from Scourex (Test/Marker)\r\n\r\n" + c.log +
                           "C:\\other\\c.exe\tCleaned\r\n\r\n");
        EXPECT_EQ(scx_test::ReadHostFile(root_.DriveC() + "/other/c.exe"), kHealed);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(c.heal), std::string::npos) << shown;
        ExpectDriveDLost(shown, "its disk is no longer connected (error code: 0xC000009D)");
        // Another look at the disk sees the driver gone.
        struct stat st {};
        EXPECT_NE(stat(mount_.c_str(), &st), 0);
        if (c.healedOnceBack) {
            // Plugged back, the disk is healed by the next run, the file
            // moved aside back at its name first, and the copy the heal left
            // on it goes with its record: its files are the ones they were,
            // whatever number the disk comes back under. A name the driver
            // hid for a file unlinked while open goes with that file.
            if (PlugBack(false, before.st_dev)) {
                struct stat back {};
                ASSERT_EQ(stat(mount_.c_str(), &back), 0);
                EXPECT_NE(back.st_dev, before.st_dev);
            }
            EXPECT_EQ(ExitStatusWithHook(nullptr, nullptr, {u"D:"}), 0u);
            output_.Read();
            EXPECT_EQ(scx_test::ReadFolderState(Disk("files")),
                      (scx_test::FolderState{{"a.exe", kHealed}, {"b.dll", kHealed}}));
            EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
        }
    }
}

// Whether the file is `size` bytes that read as `spans` at their offsets
// and as zeros elsewhere; read a mebibyte at a time.
::testing::AssertionResult ReadsAs(const std::string& path,
                                   const std::map<uint64_t, std::string>& spans, uint64_t size) {
    std::ifstream file(path, std::ios::binary);
    std::string expected;
    std::string got(1 << 20, '\0');
    for (uint64_t at = 0; at < size; at += got.size()) {
        const uint64_t count = std::min<uint64_t>(got.size(), size - at);
        expected.assign(count, '\0');
        for (const auto& [offset, span] : spans) {
            for (uint64_t i = std::max(offset, at); i < std::min(offset + span.size(), at + count);
                 ++i) {
                expected[i - at] = span[i - offset];
            }
        }
        if (!file.read(got.data(), static_cast<std::streamsize>(count)) ||
            std::string_view(got).substr(0, count) != expected) {
            return ::testing::AssertionFailure() << path << " differs in the mebibyte at " << at;
        }
    }
    return file.peek() == EOF ? ::testing::AssertionSuccess()
                              : ::testing::AssertionFailure() << path << " is longer";
}

// ntfs-3g reports no holes, yet keeps them: a file of data, a hole of
// 8 MiB and data, and one of data and a hole of 72 MiB, more than the disk of
// 64 MiB holds, heal byte for byte, as sparse as they were and taking as
// little room.
TEST_F(NtfsDisk, ASparseFileHealsSparse) {
    constexpr uint64_t kMiB = 1 << 20;
    constexpr uint32_t kSparse = 0x200;
    const std::string head = kInfected + std::string(20000, 'h');
    const std::string healedHead = kHealed + std::string(20000, 'h');
    const struct Case {
        const char* name;
        uint64_t hole;
        std::string tail;
    } cases[] = {{"middle.exe", 8 * kMiB, std::string(20000, 't')}, {"end.exe", 72 * kMiB, ""}};
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    std::map<std::string, std::string> attributes;
    for (const Case& c : cases) {
        const std::string file = Disk(std::string("files/") + c.name);
        scx_test::WriteHostFile(file, head);
        std::filesystem::resize_file(file, head.size() + c.hole);
        if (!c.tail.empty()) {
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(head.size() + c.hole));
            ASSERT_TRUE(out.write(c.tail.data(), static_cast<std::streamsize>(c.tail.size())));
        }
        attributes[c.name] = Attribute(file, "system.ntfs_attrib_be");
        ASSERT_EQ(attributes[c.name], BigEndian(kSparse | FILE_ATTRIBUTE_ARCHIVE, 4));
    }

    HealFiles();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = Disk(std::string("files/") + c.name);
        const uint64_t size = head.size() + c.hole + c.tail.size();
        EXPECT_TRUE(ReadsAs(file, {{0, healedHead}, {head.size() + c.hole, c.tail}}, size))
            << output_.Read();
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kMiB);
        EXPECT_EQ(Attribute(file, "system.ntfs_attrib_be"), attributes[c.name]);
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Disk("files")),
                            std::filesystem::directory_iterator()),
              2);
}

// The calls of `calls` (strace's -e trace=) that a run of the program (as
// `remover`, with `arguments`) makes, each a round trip to a FUSE disk's
// driver, one a line as strace writes it, a descriptor with its path
// ("statx(5</mnt/d>, ...) = 0"); empty when the run could not be traced.
std::vector<std::string> TracedCalls(const std::string& folder, const std::string& remover,
                                     const std::string& arguments, const std::string& calls) {
    const std::string program = folder + "/" + remover;
    std::filesystem::remove(program);
    std::filesystem::create_symlink(SCOUREX_PROGRAM, program);
    const std::string trace = folder + "/calls.txt";
    std::string output;
    // LeakSanitizer cannot run under ptrace; the untraced runs check leaks.
    const int status = scx_test::RunHostCommand(
        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -y -o " + trace +
            " -e trace=" + calls + " " + program + " " + arguments + " </dev/null >/dev/null 2>&1",
        &output);
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; status == 0 && std::getline(in, line);) {
        // Each line starts with the process's id; a call another process's
        // cut short goes on in a line of its own ("<... statx resumed>").
        const size_t call = line.find_first_not_of("0123456789 ");
        if (call != std::string::npos && std::isalpha(static_cast<unsigned char>(line[call]))) {
            lines.push_back(line.substr(call));
        }
    }
    return lines;
}

bool StraceMissing() {
    std::string found;
    return scx_test::RunHostCommand("command -v strace", &found) != 0;
}

// Each program a scan-only pass meets costs the file system a few
// questions, however deep it lies: its entry in the listing, the open and
// its size, and on the NTFS disk its attributes, creation time and
// descriptor besides; a file system without NTFS values is not asked for
// them. Its size is asked once, though classification, the remover and the
// emulated machine it runs in all read the program. Counted as what the
// files add to a pass over the same folders empty; a look the kernel
// answers from what it holds (AT_STATX_DONT_SYNC, which tells which mount
// an entry is on before its driver is asked) is no question to the driver.
TEST_F(NtfsDisk, AScanOnlyPassAsksTheFileSystemAFewTimesPerFile) {
    if (StraceMissing()) {
        GTEST_SKIP() << "needs strace";
    }
    const std::string plain = host_.path() + "/plain";
    root_.WriteMachineFile("drives", "D: " + mount_ + "\nE: " + plain + "\n");
    const struct Case {
        std::string drive;
        std::string folder;
        size_t most;
    } cases[] = {{"D:", mount_, 6}, {"E:", plain, 3}};
    constexpr int kFiles = 40;
    constexpr char kMetadata[] =
        "stat,lstat,fstat,newfstatat,statx,getxattr,lgetxattr,fgetxattr,readlink,readlinkat";
    const auto questions = [&](const std::string& drive) {
        const std::vector<std::string> calls =
            TracedCalls(host_.path(), "rmprtctr", "-noheal " + drive, kMetadata);
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const auto& call) {
            return call.find("AT_STATX_DONT_SYNC") == std::string::npos;
        }));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        const std::string deep = c.folder + "/Program Files/Tools/Bin";
        const std::string top = c.folder + "/Data";
        std::filesystem::create_directories(deep);
        std::filesystem::create_directories(top);
        // The default remover runs each program in its emulated machine.
        const size_t empty = questions(c.drive);
        ASSERT_GT(empty, 0u);
        for (int i = 0; i < kFiles; ++i) {
            const scx_test::Bytes tool = scx_test::RunningProgram(static_cast<uint32_t>(i));
            const scx_test::Bytes item = scx_test::CleanProgram(static_cast<uint32_t>(i));
            scx_test::WriteHostFile(deep + "/tool" + std::to_string(i) + ".exe",
                                    std::string(tool.begin(), tool.end()));
            scx_test::WriteHostFile(top + "/item" + std::to_string(i) + ".exe",
                                    std::string(item.begin(), item.end()));
        }
        const size_t full = questions(c.drive);
        ASSERT_GT(full, 0u);
        EXPECT_LE(full - empty, c.most * 2 * kFiles)
            << empty << " calls without the files, " << full << " with " << 2 * kFiles;
    }
}

// A heal asks its disk what it can do and, for its room, how much is free,
// once each: on a FUSE disk each asking is a round trip to its driver. What
// cannot change while the disk is mounted is asked once in the run: whether
// ntfs-3g keeps its files' numbers, and a rename the disk refused is not
// tried again (ntfs-3g refuses renameat2's flags: the exchange of two
// names, and a move that replaces nothing; ext4 takes them). The statistics
// are counted as what the heals add to a scan-only pass over the same
// files, of every disk: the program's own folders on C:, opened at every
// heal, are not asked theirs.
TEST_F(NtfsDisk, AHealAsksItsDiskItsStatisticsTwiceAndARefusedRenameOnce) {
    if (StraceMissing()) {
        GTEST_SKIP() << "needs strace";
    }
    const std::string plain = host_.path() + "/plain";
    root_.WriteMachineFile("drives", "D: " + mount_ + "\nE: " + plain + "\n");
    const struct Case {
        std::string drive;
        std::string folder;
    } cases[] = {{"D:", mount_}, {"E:", plain}};
    constexpr int kFiles = 5;
    // The calls of `name` whose line holds each of `texts`.
    const auto count = [](const std::vector<std::string>& calls, const std::string& name,
                          std::initializer_list<std::string_view> texts) {
        return std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
            return call.starts_with(name + "(") &&
                   std::all_of(texts.begin(), texts.end(), [&](std::string_view text) {
                       return call.find(text) != std::string::npos;
                   });
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        const std::string files = c.folder + "/files";
        std::filesystem::create_directories(files);
        std::vector<scx_test::Bytes> hosts;
        for (int i = 0; i < kFiles; ++i) {
            hosts.push_back(scx_test::CleanProgram(static_cast<uint32_t>(20 + i)));
            const scx_test::Bytes infected = scx_test::SluginProgram(hosts.back());
            scx_test::WriteHostFile(files + "/host" + std::to_string(i) + ".exe",
                                    std::string(infected.begin(), infected.end()));
        }
        constexpr char kCalls[] = "statfs,fstatfs,renameat2,fgetxattr";
        const std::vector<std::string> scanned =
            TracedCalls(host_.path(), "rmslugin", "-noheal " + c.drive + "/files", kCalls);
        const std::vector<std::string> healed =
            TracedCalls(host_.path(), "rmslugin", c.drive + "/files", kCalls);
        ASSERT_FALSE(scanned.empty());
        ASSERT_FALSE(healed.empty());
        for (int i = 0; i < kFiles; ++i) {
            EXPECT_EQ(scx_test::ReadHostFile(files + "/host" + std::to_string(i) + ".exe"),
                      std::string(hosts[i].begin(), hosts[i].end()));
        }
        const auto statistics = [&](const std::vector<std::string>& calls) {
            return count(calls, "statfs", {}) + count(calls, "fstatfs", {});
        };
        EXPECT_LE(statistics(healed) - statistics(scanned), 2 * kFiles)
            << statistics(scanned) << " without the heals, " << statistics(healed) << " with";
        EXPECT_LE(count(healed, "fgetxattr", {c.folder, "\"system.ntfs_attrib_be\", NULL, 0)"}), 1);
        // Whichever flags the disk refuses (ntfs-3g here refuses both, a
        // plain folder neither), each is refused once at most; where the
        // exchange was taken, every heal exchanges.
        const auto exchanges = count(healed, "renameat2", {"RENAME_EXCHANGE"});
        const auto refusedExchanges = count(healed, "renameat2", {"RENAME_EXCHANGE) = -1"});
        EXPECT_LE(refusedExchanges, 1);
        EXPECT_LE(count(healed, "renameat2", {"RENAME_NOREPLACE) = -1"}), 1);
        if (refusedExchanges == 0) {
            EXPECT_EQ(exchanges, kFiles);
        } else {
            EXPECT_EQ(exchanges, 1);
        }
    }
}

// A scan-only pass over clean files asks the host no more often than the
// release before, counted the same way: 20 times a file on a disk of the
// kernel's own (a folder of /tmp), 21 on the NTFS disk. Its entry in the
// listing is looked at without a hold of its own where nothing more is read
// of it, an entry opened is taken as the kernel kept it (the open asks its
// driver), no look polls the mount table, a name in a held folder is opened
// from the handle's own descriptor, and a close does not unlock what it lets
// go of. Counted as what a second folder of as many files adds to the first.
TEST_F(NtfsDisk, AScanAsksTheHostAFewTimesPerCleanFile) {
    if (StraceMissing()) {
        GTEST_SKIP() << "needs strace";
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator maps and unmaps memory of its own: what the
    // program asks the host is counted in the optimised build.
    GTEST_SKIP() << "the sanitizer adds calls of its own";
#endif
    const std::string plain = host_.path() + "/plain";
    root_.WriteMachineFile("drives", "D: " + mount_ + "\nE: " + plain + "\n");
    const struct Case {
        std::string drive;
        std::string folder;
        double most;
    } cases[] = {{"D:", mount_, 21}, {"E:", plain, 20}};
    constexpr size_t kFiles = 100;
    std::string content(2048, '0');
    content[0] = 'M';
    content[1] = 'Z';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        for (const size_t files : {kFiles, 2 * kFiles}) {
            const std::string folder = c.folder + "/s" + std::to_string(files);
            std::filesystem::create_directories(folder);
            for (size_t i = 0; i < files; ++i) {
                scx_test::WriteHostFile(folder + "/x" + std::to_string(i) + ".exe", content);
            }
        }
        const auto calls = [&](size_t files) {
            return TracedCalls(host_.path(), "rmprtctr",
                               "-noheal " + c.drive + "/s" + std::to_string(files), "all")
                .size();
        };
        const size_t one = calls(kFiles);
        const size_t two = calls(2 * kFiles);
        ASSERT_GT(one, 0u);
        ASSERT_GE(two, one);
        // Five calls in the hundred files are room for what the allocator
        // may ask the host as the run's lists grow, which no file costs.
        EXPECT_LE(static_cast<double>(two - one) / kFiles, c.most + 0.05)
            << one << " calls with " << kFiles << " files, " << two << " with " << 2 * kFiles;
    }
}

// A host folder's path on Z:, as the program names it.
std::u16string OnZ(const std::string& folder) {
    std::u16string path = u"Z:";
    for (const char c : folder) {
        path += c == '/' ? u'\\' : static_cast<char16_t>(c);
    }
    return path;
}

// The files a.exe and b.exe of the folder exchange names through the
// stand-in.
NTSTATUS ExchangeNamesIn(const std::u16string& folder) {
    HANDLE file = nullptr;
    NTSTATUS status = PlatOpenFile(&file, (folder + u"\\a.exe").c_str(), DELETE | SYNCHRONIZE,
                                   FILE_SHARE_VALID_FLAGS, FILE_OPEN);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const std::u16string target = u"\\??\\" + folder + u"\\b.exe";
    std::vector<uint8_t> buffer(offsetof(FILE_RENAME_INFORMATION_EX, FileName) +
                                target.size() * sizeof(char16_t));
    FILE_RENAME_INFORMATION_EX rename{};
    rename.Flags = FILE_RENAME_EXCHANGE_STANDIN;
    rename.FileNameLength = static_cast<ULONG>(target.size() * sizeof(char16_t));
    std::memcpy(buffer.data(), &rename, offsetof(FILE_RENAME_INFORMATION_EX, FileName));
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFORMATION_EX, FileName), target.data(),
                rename.FileNameLength);
    IO_STATUS_BLOCK io{};
    status = NtSetInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                  FileRenameInformationEx);
    NtClose(file);
    return status;
}

// What a disk refused is kept only for a disk a drive's folder holds, which
// no other disk can replace: reached through Z:, the disk is unmounted and
// the next disk mounted under its device number (FUSE and tmpfs numbers are
// given again) is asked anew, and exchanges the names ntfs-3g would not.
TEST_F(NtfsDisk, WhatADiskRefusedIsNotTakenForTheNextDiskOfItsNumber) {
    root_.WriteMachineFile("drives", "");
    for (const char* name : {"a.exe", "b.exe"}) {
        scx_test::WriteHostFile(Disk(name), name);
    }
    if (ExchangeNamesIn(OnZ(mount_)) != STATUS_NOT_SUPPORTED) {
        GTEST_SKIP() << "this ntfs-3g exchanges names";
    }
    struct stat disk {};
    ASSERT_EQ(stat(mount_.c_str(), &disk), 0);
    std::string output;
    ASSERT_EQ(scx_test::RunShell("umount " + mount_, &output), 0) << output;
    mounted_ = false;
    std::vector<std::string> holders;
    bool taken = false;
    while (!taken && holders.size() < 16) {
        holders.push_back(host_.path() + "/holder" + std::to_string(holders.size()));
        std::filesystem::create_directories(holders.back());
        ASSERT_EQ(scx_test::RunShell("mount -t tmpfs tmpfs " + holders.back(), &output), 0)
            << output;
        struct stat st {};
        taken = stat(holders.back().c_str(), &st) == 0 && st.st_dev == disk.st_dev;
    }
    if (taken) {
        for (const char* name : {"a.exe", "b.exe"}) {
            scx_test::WriteHostFile(holders.back() + "/" + name, name);
        }
        EXPECT_EQ(ExchangeNamesIn(OnZ(holders.back())), STATUS_SUCCESS);
        EXPECT_EQ(scx_test::ReadHostFile(holders.back() + "/a.exe"), "b.exe");
    }
    for (const std::string& holder : holders) {
        EXPECT_EQ(scx_test::RunShell("umount " + holder, &output), 0) << output;
    }
    if (!taken) {
        GTEST_SKIP() << "another mount took the disk's device number";
    }
}

// A file its user's program writes in place while ntfs-3g serves it, from
// the scan to the moment the copy has taken its name, is left as that
// program left it, and the run says it changed while it was healed.
TEST_F(NtfsDisk, AWriteMadeWhileTheFileIsHealedIsNeverLost) {
    ASSERT_TRUE(std::filesystem::create_directory(Disk("files")));
    scx_test::WriteHostFile(Disk("files/a.exe"), kInfected);
    late_write::ExpectEveryLateWriteWins(
        Disk("files/a.exe"), u"\\files", "D:\\files\\a.exe", kInfected, [&] {
            output_.Read();
            std::filesystem::remove(root_.DriveC() + "/run.log");
            g_testRemover = TestRemoverLog{};
            g_testRemover.heals = 2;  // the first heal cleans
            TRemoverEx run;
            RunWith(run, {u"-log", u"C:\\run.log", u"D:\\files"});
            return late_write::Said{output_.Read(),
                                    scx_test::ReadHostFile(root_.DriveC() + "/run.log")};
        });
}

// What a disk can do is asked once, but whether it is read-only each time:
// an ntfs-3g disk remounted read-only after a run healed its file there is
// named so by the next run of the same machine, whose file stays as it was.
TEST_F(NtfsDisk, ADiskRemountedReadOnlyIsSeenSoByTheNextRun) {
    for (const char* folder : {"one", "two"}) {
        ASSERT_TRUE(std::filesystem::create_directory(Disk(folder)));
        scx_test::WriteHostFile(Disk(std::string(folder) + "/a.exe"), kInfected);
    }
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    const auto heal = [&](const char16_t* area) {
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;  // the first heal cleans
        TRemoverEx run;
        RunWith(run, {area});
    };
    heal(u"D:\\one");
    std::string remounted;
    ASSERT_EQ(scx_test::RunShell("mount -i -o remount,ro " + mount_, &remounted), 0) << remounted;
    heal(u"D:\\two");
    std::string output;
    EXPECT_EQ(scx_test::RunShell("mount -i -o remount,rw " + mount_, &output), 0) << output;
    EXPECT_EQ(scx_test::ReadHostFile(Disk("one/a.exe")), kHealed);
    EXPECT_EQ(scx_test::ReadHostFile(Disk("two/a.exe")), kInfected);
    const std::string shown = output_.Read();
    EXPECT_EQ(shown.find("D:\\one lies on a disk mounted read-only"), std::string::npos) << shown;
    EXPECT_NE(shown.find("D:\\two lies on a disk mounted read-only"), std::string::npos) << shown;
}

// A script on an NTFS disk is trusted by the descriptors Windows keeps, not
// by the mode 0777 ntfs-3g shows every file: the account's or the system's
// script, in folders only they may change, runs; one that another account
// owns or others may write, or in a folder others may change, stops the
// run. A folder that lets others add entries of their own, as a Windows
// drive's root lets its users, may be on the way.
TEST_F(NtfsDisk, AScriptIsTrustedByItsDescriptorsNotTheModesShown) {
    constexpr uint32_t kAddEntries = 0x100006;  // add files and folders, synchronise
    const std::string own = Descriptor(kAdministrators, kAdministrators,
                                       {{kFileAll, kSystem}, {kReadAndExecute, kEveryone}});
    const std::string open = Descriptor(kAdministrators, kAdministrators, {{kFileAll, kEveryone}});
    const std::string adding = Descriptor(
        kAdministrators, kAdministrators,
        {{kFileAll, kSystem}, {kReadAndExecute, kEveryone}, {kAddEntries, Sid(5, {11})}});
    const std::string another = Descriptor(Sid(5, {21, 1, 2, 3, 1001}), kAdministrators,
                                           {{kFileAll, kSystem}, {kReadAndExecute, kEveryone}});
    ASSERT_TRUE(std::filesystem::create_directory(Disk("scripts")));
    scx_test::WriteHostFile(Disk("scripts/fix.lst"), "[DeleteFile]\nFileName=D:\\victim.txt\n");
    struct Case {
        const char* what;
        const std::string& folder;
        const std::string& file;
        const char* shown;  // null: the script runs
    };
    const Case cases[] = {
        {"the system's alone", own, own, nullptr},
        {"in a folder others may add to", adding, own, nullptr},
        {"others may write it", own, open,
         "The script file D:\\scripts\\fix.lst cannot be used: D:\\scripts\\fix.lst: others "
         "may write it."},
        {"another account owns it", own, another,
         "The script file D:\\scripts\\fix.lst cannot be used: D:\\scripts\\fix.lst: another "
         "account (S-1-5-21-1-2-3-1001) owns it."},
        {"in a folder others may change", open, own,
         "The script file D:\\scripts\\fix.lst cannot be used: D:\\scripts: others may write "
         "it."},
    };
    ASSERT_TRUE(SetAttribute(mount_, "system.ntfs_acl", adding));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scx_test::WriteHostFile(Disk("victim.txt"), "to delete");
        ASSERT_TRUE(SetAttribute(Disk("scripts"), "system.ntfs_acl", c.folder));
        ASSERT_TRUE(SetAttribute(Disk("scripts/fix.lst"), "system.ntfs_acl", c.file));
        TRemoverEx run;
        EXPECT_EQ(RunWith(run, {u"-script", u"D:\\scripts\\fix.lst"}),
                  c.shown != nullptr ? 1u : 0u);
        const std::string shown = output_.Read();
        if (c.shown != nullptr) {
            EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
        }
        EXPECT_EQ(scx_test::HostPathExists(Disk("victim.txt")), c.shown != nullptr) << shown;
    }
}

// A copy on an NTFS disk lets in the system alone (created so, nothing
// handed down from its folder) at every write, then takes its source's
// descriptor whole. Over a file, it is made beside it and takes its name,
// whatever that file let in, which whoever holds it open keeps reading as
// it was; a file at the name that another account owns is refused and
// stays as it was.
TEST_F(NtfsDisk, ACopyTakesItsSourcesDescriptorAndTheNameOfWhatItReplaces) {
    for (const char* folder : {"src", "files"}) {
        ASSERT_TRUE(std::filesystem::create_directory(Disk(folder)));
    }
    const std::string source = Disk("src/tool.exe");
    scx_test::WriteHostFile(source, std::string(100000, 't'));
    const std::string descriptor = Descriptor(kAdministrators, kAdministrators,
                                              {{kReadAndExecute, kEveryone}, {kFileAll, kSystem}});
    ASSERT_TRUE(SetAttribute(source, "system.ntfs_acl", descriptor));
    CopyWatch<std::string> watch{Disk("files"), "", DescriptorIfAny, {}};
    StandInSetFaultHook(CopyWatch<std::string>::Hook, &watch);
    EXPECT_EQ(PlatCopyFile(u"D:\\src\\tool.exe", u"D:\\files\\copy.exe", nullptr, false),
              STATUS_SUCCESS);
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(scx_test::ReadHostFile(Disk("files/copy.exe")), std::string(100000, 't'));
    EXPECT_EQ(Attribute(Disk("files/copy.exe"), "system.ntfs_acl"), descriptor);
    const std::string private_ =
        Descriptor(kAdministrators, kAdministrators, {{kFileAll, kSystem}}, 0x9004);
    // Each step on the copy, up to the one that hands it its descriptor,
    // saw it private.
    watch.ExpectAloneUntilHandedOver(private_, descriptor);

    // Over a file of the same descriptor, one that lets everyone in, and
    // one of another account.
    const std::string open = Descriptor(kAdministrators, kAdministrators, {{kFileAll, kEveryone}});
    const std::string other = Sid(5, {21, 1, 2, 3, 1001});
    const std::string others = Descriptor(other, other, {{kFileAll, kEveryone}});
    for (const std::string* before : {&descriptor, &open, &others}) {
        const std::string target = Disk("files/old.exe");
        scx_test::WriteHostFile(target, "old");
        ASSERT_TRUE(SetAttribute(target, "system.ntfs_acl", *before));
        const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        EXPECT_EQ(PlatCopyFile(u"D:\\src\\tool.exe", u"D:\\files\\old.exe", nullptr, false),
                  before == &others ? STATUS_INVALID_OWNER : STATUS_SUCCESS);
        char seen[8] = {};
        EXPECT_EQ(pread(held, seen, sizeof seen, 0), 3);
        EXPECT_EQ(std::string(seen), "old");
        close(held);
        EXPECT_EQ(scx_test::ReadHostFile(target),
                  before == &others ? "old" : std::string(100000, 't'));
        EXPECT_EQ(Attribute(target, "system.ntfs_acl"), before == &others ? others : descriptor);
        for (const auto& entry : std::filesystem::directory_iterator(Disk("files"))) {
            EXPECT_FALSE(scx_test::IsWorkCopyName(entry.path().filename().string()) ||
                         scx_test::IsAsideName(entry.path().filename().string()))
                << entry.path();
        }
    }
}

}  // namespace
