// A heal's work copy, tried as the owner of the folder it is made in: it is
// the program's alone until it takes the file's place, the file keeps its
// owner, group and every mode bit and its holes, a copy that does not fit
// is not begun, and only what the program made is removed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "native/plat.h"
#include "nt/posix/standin.h"
#include "nt/security.h"
#include "tests/run/copy_watch.h"
#include "tests/run/late_write.h"
#include "tests/run/run_fixture.h"
#include "tests/support/cut_points.h"

namespace {

// Numbers no account of the host needs to have.
constexpr uid_t kOtherUser = 4321;
constexpr gid_t kOtherGroup = 4322;
constexpr gid_t kStaff = 50;
constexpr gid_t kDisk = 6;

const std::string kInfected = "MZ INFECTED-HEAL tail";
const std::string kHealed = "MZ CLEANED!!!!!! tail";

struct HostMode {
    mode_t mode;  // the twelve permission bits
    uid_t uid;
    gid_t gid;
    bool operator==(const HostMode&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HostMode& m) {
    char text[64];
    std::snprintf(text, sizeof text, "%04o %u:%u", static_cast<unsigned>(m.mode),
                  static_cast<unsigned>(m.uid), static_cast<unsigned>(m.gid));
    return out << text;
}

bool ModeOf(const std::string& path, HostMode* mode) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    *mode = {static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
    return true;
}

class Heals : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        saved_umask_ = umask(022);
    }
    void TearDown() override { umask(saved_umask_); }
    std::string Host(const std::string& path) const { return root_.DriveC() + "/" + path; }
    void PutWith(const std::string& path, const std::string& content, HostMode mode) {
        Put(path, content);
        ASSERT_EQ(chown(Host(path).c_str(), mode.uid, mode.gid), 0);
        ASSERT_EQ(chmod(Host(path).c_str(), mode.mode), 0);
    }
    // files/a.exe, infected, whose one entry lets everyone in but not to read.
    void PutReadDenied() {
        Put("files/a.exe", kInfected);
        HANDLE file = nullptr;
        ASSERT_EQ(
            PlatOpenFile(&file, u"C:\\files\\a.exe", WRITE_DAC, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
            STATUS_SUCCESS);
        ASSERT_EQ(PlatSetEveryoneDacl(file, FILE_WRITE_DATA | SYNCHRONIZE), STATUS_SUCCESS);
        NtClose(file);
    }
    void HealFolder(std::vector<std::u16string> more = {}) {
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;  // the first heal cleans
        more.insert(more.begin(), {u"-log", u"C:\\run.log"});
        more.push_back(u"C:\\files");
        TRemoverEx run;
        RunWith(run, more);
    }
    mode_t saved_umask_ = 0;
};

std::optional<HostMode> ModeIfAny(const std::string& path) {
    HostMode mode{};
    return ModeOf(path, &mode) ? std::optional<HostMode>(mode) : std::nullopt;
}

// Made by root in a folder someone else owns (set-group-id, so new files
// would take its group) and under umask 000 as well as 022, the copy is
// root's alone, 0600 in root's own group, from its creation through every
// write of the heal; only then does it take the file's owner, group and
// mode, which grant nothing the file did not, and so it takes the file's
// place.
TEST_F(Heals, TheCopyIsTheProgramsAloneUntilItTakesTheFilesPlace) {
    const HostMode original{0750, geteuid(), kStaff};
    const HostMode alone{0600, geteuid(), getegid()};
    for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove_all(Host("files"));
        ASSERT_TRUE(std::filesystem::create_directory(Host("files")));
        ASSERT_EQ(chown(Host("files").c_str(), kOtherUser, kOtherGroup), 0);
        ASSERT_EQ(chmod(Host("files").c_str(), 02777), 0);
        PutWith("files/a.exe", kInfected, original);
        umask(mask);
        CopyWatch<HostMode> watch{Host("files"), "a.exe", ModeIfAny, {}};
        StandInSetFaultHook(CopyWatch<HostMode>::Hook, &watch);
        HealFolder();
        StandInSetFaultHook(nullptr, nullptr);
        umask(022);

        EXPECT_EQ(Get("files/a.exe"), kHealed);
        HostMode healed{};
        ASSERT_TRUE(ModeOf(Host("files/a.exe"), &healed));
        EXPECT_EQ(healed, original);
        EXPECT_EQ(scx_test::ReadFolderState(Host("files")).size(), 1u);
        watch.ExpectAloneUntilHandedOver(alone, original);
    }
}

// The access list the folder's copies store before each change of the run
// there ("" for none).
struct AccessWatch {
    std::string folder;
    std::vector<std::string> seen;
    ino_t file = 0;  // the file itself

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<AccessWatch*>(context);
        if (event.path.find(u"\\files\\") == std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        for (const auto& entry : std::filesystem::directory_iterator(self->folder)) {
            // The file itself, moved aside or exchanged to the copy's name,
            // keeps the grant until it goes.
            struct stat st {};
            if (scx_test::IsWorkCopyName(entry.path().filename().string()) &&
                stat(entry.path().c_str(), &st) == 0 && st.st_ino != self->file) {
                self->seen.push_back(StoredAccess(entry.path().string()));
            }
        }
        return STATUS_SUCCESS;
    }
    static std::string StoredAccess(const std::string& path) {
        char value[4096];
        const ssize_t length = getxattr(path.c_str(), "user.scourex.security", value, sizeof value);
        return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
    }
};

// A heal that asks for the file to be scanned again: the healed file, a
// new file that denies the reading as the file did, is opened up again
// for that scan, and healed.
TEST_F(Heals, AFileThatDeniesReadingIsScannedAgainAfterItsHeal) {
    ASSERT_NO_FATAL_FAILURE(PutReadDenied());
    g_testRemover = TestRemoverLog{};
    g_testRemover.heals = 1;  // the first heal asks for another scan
    {
        TRemoverEx run;
        RunWith(run, {u"-log", u"C:\\run.log", u"C:\\files"});
    }
    EXPECT_EQ(g_testRemover.heals, 3);
    EXPECT_EQ(Get("files/a.exe"), kHealed);
    EXPECT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\a.exe"));
    EXPECT_NE(Get("run.log").find("C:\\files\\a.exe\tCleaned\r\n"), std::string::npos)
        << Get("run.log");
}

// A file that lets everyone in but not to read is opened up for its heal,
// and the healed file denies the reading again. The copy carries that list,
// never the grant that opened the file: before the rename anyone the grant
// let in could open the copy by its name.
TEST_F(Heals, TheCopyNeverCarriesTheGrantThatOpenedTheFile) {
    ASSERT_NO_FATAL_FAILURE(PutReadDenied());
    ASSERT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\a.exe"));
    struct stat file {};
    ASSERT_EQ(stat(Host("files/a.exe").c_str(), &file), 0);
    AccessWatch watch{Host("files"), {}, file.st_ino};
    StandInSetFaultHook(AccessWatch::Hook, &watch);
    HealFolder();
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(Get("files/a.exe"), kHealed);
    EXPECT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\a.exe"));
    const std::string denied = AccessWatch::StoredAccess(Host("files/a.exe"));
    ASSERT_FALSE(watch.seen.empty());
    for (const std::string& seen : watch.seen) {
        EXPECT_TRUE(seen.empty() || seen == denied);
    }
}

// Renames a file onto the name as the heal's grant sets the file's access
// list (the scan's grant and its undo set it first): what the grant does
// after that, and its undo, must not reach the file now at the name.
struct GrantSwap {
    std::string from;
    std::string to;
    int sets = 0;
    bool done = false;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<GrantSwap*>(context);
        if (!self->done && event.op == StandInOp::SetSecurity &&
            event.path.ends_with(u"\\files\\a.exe") && ++self->sets == 3) {
            self->done = true;
            EXPECT_EQ(std::rename(self->from.c_str(), self->to.c_str()), 0);
        }
        return STATUS_SUCCESS;
    }
};

// A grant that opens a file up goes to the file that was checked and is
// undone through its handle: a read-only file renamed onto the name
// meanwhile keeps its bytes, mode, times and stored access list, and stays
// at the name.
TEST_F(Heals, AGrantReachesOnlyTheFileItWasFor) {
    ASSERT_NO_FATAL_FAILURE(PutReadDenied());
    Put("other/b.exe", "a stranger's own");
    ASSERT_EQ(chmod(Host("other/b.exe").c_str(), 0444), 0);
    const scx_test::HostFileState before = scx_test::ReadHostFileState(Host("other/b.exe"));
    struct stat stranger {};
    ASSERT_EQ(stat(Host("other/b.exe").c_str(), &stranger), 0);
    GrantSwap swap{Host("other/b.exe"), Host("files/a.exe")};
    StandInSetFaultHook(GrantSwap::Hook, &swap);
    HealFolder();
    StandInSetFaultHook(nullptr, nullptr);
    ASSERT_TRUE(swap.done);
    struct stat found {};
    ASSERT_EQ(stat(Host("files/a.exe").c_str(), &found), 0);
    EXPECT_EQ(found.st_ino, stranger.st_ino);
    EXPECT_EQ(scx_test::ReadHostFileState(Host("files/a.exe")), before);
    EXPECT_EQ(Get("files/a.exe"), "a stranger's own");
}

// A file its heal opened up is given another name outside the folder, as
// its owner may, while the grant sets its access list: the infected file
// lives on by that name, with its own access list, mode and attributes,
// and nothing of the program's is left.
TEST_F(Heals, ANameGivenWhileTheHealHasTheFileOpenedUpKeepsWhatTheFileHad) {
    ASSERT_NO_FATAL_FAILURE(PutReadDenied());
    ASSERT_EQ(mkdir(Host("keep").c_str(), 0755), 0);
    const scx_test::HostFileState before = scx_test::ReadHostFileState(Host("files/a.exe"));
    struct Owner {
        std::string from;
        std::string to;
        int sets = 0;
        int linked = -1;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            auto* self = static_cast<Owner*>(context);
            // The scan's grant and its undo set the list first.
            if (event.op == StandInOp::SetSecurity && event.path.ends_with(u"\\files\\a.exe") &&
                ++self->sets == 3) {
                self->linked = link(self->from.c_str(), self->to.c_str());
            }
            return STATUS_SUCCESS;
        }
    } owner{Host("files/a.exe"), Host("keep/a.exe")};
    StandInSetFaultHook(Owner::Hook, &owner);
    HealFolder();
    StandInSetFaultHook(nullptr, nullptr);
    ASSERT_EQ(owner.linked, 0);
    // The heal gave the file its own list back after the link was made.
    EXPECT_GE(owner.sets, 4);
    EXPECT_EQ(Get("files/a.exe"), kHealed);
    scx_test::HostFileState after = scx_test::ReadHostFileState(Host("keep/a.exe"));
    after.access_ns = before.access_ns;  // the scan read it
    EXPECT_EQ(after, before);
    EXPECT_EQ(Get("keep/a.exe"), kInfected);
    EXPECT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\keep\\a.exe"));
    EXPECT_TRUE(std::filesystem::is_empty(Host("ZamtorTemp/Records")));
}

// Sets a file's attributes as a program would, through a handle of it.
NTSTATUS SetAttributesAt(const char16_t* path, ULONG attributes) {
    HANDLE file = nullptr;
    NTSTATUS status =
        PlatOpenFile(&file, path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, FILE_OPEN);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    FILE_BASIC_INFORMATION basic{};
    basic.FileAttributes = attributes;
    IO_STATUS_BLOCK io{};
    status = NtSetInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
    NtClose(file);
    return status;
}

// The attributes the machine reports for a file, or 0 where it cannot be opened.
ULONG AttributesAt(const char16_t* path) {
    HANDLE file = nullptr;
    if (PlatOpenFile(&file, path, FILE_READ_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, FILE_OPEN) != 0) {
        return 0;
    }
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation);
    NtClose(file);
    return NT_SUCCESS(status) ? basic.FileAttributes : 0;
}

// Links the file moved aside to "keep/a.exe" as its owner may, then kills
// the run, as the heal asks that file to go (its read-only cleared).
NTSTATUS LinkAndKillAtTheAsidesDeletion(void* context, const StandInFaultEvent& event) {
    const auto* files = static_cast<const std::string*>(context);
    // Where names are exchanged, the file leaves by its copy's name.
    if (event.op == StandInOp::Delete &&
        (event.path.ends_with(u".orig") || event.path.ends_with(u".heal"))) {
        const std::u16string_view name = event.path.substr(event.path.rfind(u'\\') + 1);
        const std::string aside = *files + "/" + std::string(name.begin(), name.end());
        if (link(aside.c_str(), (*files + "/../keep/a.exe").c_str()) == 0) {
            kill(getpid(), SIGKILL);
        }
    }
    return STATUS_SUCCESS;
}

// A heal killed as it asks the file moved aside to go, its read-only
// cleared, after its owner gave it another name: the next run lets the
// aside name go, and the name the file keeps has its attributes back.
TEST_F(Heals, AHealKilledAsTheFileMovedAsideGoesLeavesItsOtherNameItsAttributes) {
    Put("files/a.exe", kInfected);
    ASSERT_EQ(mkdir(Host("keep").c_str(), 0755), 0);
    ASSERT_EQ(SetAttributesAt(u"C:\\files\\a.exe", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              STATUS_SUCCESS);
    const ULONG attributes = AttributesAt(u"C:\\files\\a.exe");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string files = Host("files");
        StandInSetFaultHook(LinkAndKillAtTheAsidesDeletion, const_cast<std::string*>(&files));
        HealFolder();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    HealFolder();
    EXPECT_EQ(scx_test::ReadFolderState(Host("files")),
              (scx_test::FolderState{{"a.exe", kHealed}}));
    EXPECT_EQ(Get("keep/a.exe"), kInfected);
    EXPECT_EQ(AttributesAt(u"C:\\keep\\a.exe"), attributes);
    EXPECT_TRUE(std::filesystem::is_empty(Host("ZamtorTemp/Records")));
}

// The file's access list as the machine reports it (empty when unreadable).
std::string DaclOf(const char16_t* path) {
    HANDLE file = nullptr;
    if (PlatOpenFile(&file, path, READ_CONTROL, FILE_SHARE_VALID_FLAGS, FILE_OPEN) != 0) {
        return {};
    }
    char descriptor[4096];
    ULONG needed = 0;
    const NTSTATUS status = NtQuerySecurityObject(file, DACL_SECURITY_INFORMATION, descriptor,
                                                  sizeof descriptor, &needed);
    NtClose(file);
    return NT_SUCCESS(status) ? std::string(descriptor, needed) : std::string();
}

// A heal that fails after its copy was made gives a file it had to take
// ownership of to open up back its owner and its own access list.
TEST_F(Heals, AFailedHealGivesBackTheOwnerItTook) {
    const std::string half = "MZ INFECTED-HALF and more bytes";
    Put("files/a.exe", half);
    HANDLE file = nullptr;
    ASSERT_EQ(
        PlatOpenFile(&file, u"C:\\files\\a.exe", WRITE_DAC, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
        STATUS_SUCCESS);
    // Its reading and its list are the owner's to change: the program must
    // take ownership to open it up.
    ASSERT_EQ(PlatSetEveryoneDacl(file, FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE),
              STATUS_SUCCESS);
    NtClose(file);
    ASSERT_EQ(chown(Host("files/a.exe").c_str(), kOtherUser, kOtherGroup), 0);
    const std::string denied = DaclOf(u"C:\\files\\a.exe");
    ASSERT_FALSE(denied.empty());
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    HealFolder();
    HostMode after{};
    ASSERT_TRUE(ModeOf(Host("files/a.exe"), &after));
    EXPECT_EQ(after.uid, kOtherUser);
    EXPECT_EQ(DaclOf(u"C:\\files\\a.exe"), denied);
    EXPECT_EQ(Get("files/a.exe"), half);
}

// Whatever its owner, group and mode, a healed file keeps them all: the
// set-user-id, set-group-id and sticky bits, its group and the group's bits,
// and another user's ownership; and nothing is stored beside it that the
// file did not have.
TEST_F(Heals, TheFileKeepsItsOwnerGroupAndEveryModeBit) {
    const HostMode table[] = {
        {04755, 0, 0},
        {0750, 0, kStaff},
        {0660, 0, kDisk},
        {02755, 0, kStaff},
        {01755, 0, 0},
        {0604, 0, 0},
        {0755, kOtherUser, kOtherGroup},
        {04710, kOtherUser, kStaff},
        {02770, kOtherUser, kOtherGroup},
        {06711, 0, kDisk},
        {0444, 0, 0},  // read-only: cleared for the heal through the file's handle
        {0500, kOtherUser, kOtherGroup},
    };
    for (const HostMode& mode : table) {
        SCOPED_TRACE(::testing::PrintToString(mode));
        std::filesystem::remove_all(Host("files"));
        PutWith("files/a.exe", kInfected, mode);
        HealFolder();
        EXPECT_EQ(Get("files/a.exe"), kHealed);
        HostMode healed{};
        ASSERT_TRUE(ModeOf(Host("files/a.exe"), &healed));
        EXPECT_EQ(healed, mode);
        char value[8];
        EXPECT_LT(
            getxattr(Host("files/a.exe").c_str(), "user.scourex.security", value, sizeof value), 0);
        EXPECT_EQ(scx_test::ReadFolderState(Host("files")).size(), 1u);
    }
}

// The host's access ACL of a file in the kernel's form ("" for none).
std::string AccessAcl(const std::string& path) {
    char value[1024];
    const ssize_t length = lgetxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    return length > 0 ? std::string(value, static_cast<size_t>(length)) : std::string();
}

// How getfacl, an outside reader, shows a file's ACL (numeric ids, without
// the line naming the file).
std::string ShownAcl(const std::string& path) {
    std::string shown;
    EXPECT_EQ(scx_test::RunHostCommand("getfacl -n -p -c '" + path + "' 2>&1", &shown), 0) << shown;
    return shown;
}

void SetAcl(const std::string& options, const std::string& path) {
    std::string said;
    ASSERT_EQ(scx_test::RunHostCommand("setfacl " + options + " '" + path + "' 2>&1", &said), 0)
        << said;
}

// A file's mode with its access ACL.
struct ModeAndAcl {
    HostMode mode;
    std::string acl;
    bool operator==(const ModeAndAcl&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ModeAndAcl& m) {
    return out << m.mode << " with an ACL of " << m.acl.size() << " bytes";
}

std::optional<ModeAndAcl> ModeAndAclIfAny(const std::string& path) {
    HostMode mode{};
    return ModeOf(path, &mode) ? std::optional<ModeAndAcl>({mode, AccessAcl(path)}) : std::nullopt;
}

// A file's own access ACL heals exactly: its named entries, its group entry
// and its mask (the mode's group bits), as the host keeps them and as
// getfacl shows them, and none where it had none. The owner of the folder
// gives itself (or another user) an entry in the folder's default ACL: the
// copy never has it (masked while the copy is private, the file's mode 0660
// would unmask it), nor any ACL while it is the program's alone.
TEST_F(Heals, TheHealedFileHasExactlyTheFilesAccessAcl) {
    struct Case {
        HostMode mode;
        const char* acl;      // setfacl's entries; "" for none
        uid_t folderDefault;  // the user the folder's default ACL names; 0 for none
    };
    const Case table[] = {
        {{0660, 0, kStaff}, "", kOtherUser},
        {{0640, 0, kStaff}, "g::---,u:daemon:r--,m::r--", 0},
        {{0770, kOtherUser, kOtherGroup}, "u:4323:r-x,g:6:rwx,g::r--,m::rwx,o::---", 0},
        {{02750, 0, kStaff}, "u:4321:rwx,m::r-x", kOtherUser + 5},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.acl);
        std::filesystem::remove_all(Host("files"));
        ASSERT_TRUE(std::filesystem::create_directory(Host("files")));
        PutWith("files/a.exe", kInfected, c.mode);
        ASSERT_EQ(chown(Host("files").c_str(), kOtherUser, kOtherGroup), 0);
        if (*c.acl != '\0') {
            SetAcl("-m '" + std::string(c.acl) + "'", Host("files/a.exe"));
        }
        if (c.folderDefault != 0) {
            SetAcl("-d -m u:" + std::to_string(c.folderDefault) + ":rwx", Host("files"));
        }
        HostMode before{};
        ASSERT_TRUE(ModeOf(Host("files/a.exe"), &before));
        const std::string acl = AccessAcl(Host("files/a.exe"));
        const std::string shown = ShownAcl(Host("files/a.exe"));
        ASSERT_EQ(acl.empty(), *c.acl == '\0');
        CopyWatch<ModeAndAcl> watch{Host("files"), "a.exe", ModeAndAclIfAny, {}};
        StandInSetFaultHook(CopyWatch<ModeAndAcl>::Hook, &watch);
        HealFolder();
        StandInSetFaultHook(nullptr, nullptr);

        EXPECT_EQ(Get("files/a.exe"), kHealed);
        HostMode healed{};
        ASSERT_TRUE(ModeOf(Host("files/a.exe"), &healed));
        EXPECT_EQ(healed, before);
        EXPECT_EQ(AccessAcl(Host("files/a.exe")), acl);
        EXPECT_EQ(ShownAcl(Host("files/a.exe")), shown);
        watch.ExpectAloneUntilHandedOver({{0600, geteuid(), getegid()}, ""}, {before, acl});
    }
}

// Every extended attribute of a file, by name.
std::map<std::string, std::string> ExtendedAttributes(const std::string& path) {
    std::map<std::string, std::string> values;
    char names[4096];
    const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[8192];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        values[names + at] = size >= 0 ? std::string(value, static_cast<size_t>(size)) : "(unread)";
    }
    return values;
}

// A file given away to another user keeps its user's extended attributes
// (where it was downloaded from, and a note of 2,000 bytes) and, as root
// runs the heal, a trusted one.
TEST_F(Heals, TheHealedFileKeepsItsExtendedAttributes) {
    PutWith("files/a.exe", kInfected, {0640, kOtherUser, kOtherGroup});
    const std::map<std::string, std::string> attributes = {
        {"user.xdg.origin.url", "https://example.org/a.exe"},
        {"user.notes", std::string(2000, 'n')},
        {"trusted.mark", "kept"},
    };
    for (const auto& [name, value] : attributes) {
        ASSERT_EQ(
            setxattr(Host("files/a.exe").c_str(), name.c_str(), value.data(), value.size(), 0), 0)
            << name;
    }
    const auto before = ExtendedAttributes(Host("files/a.exe"));
    for (const auto& [name, value] : attributes) {
        ASSERT_EQ(before.at(name), value);
    }

    HealFolder();

    EXPECT_EQ(Get("files/a.exe"), kHealed);
    EXPECT_EQ(ExtendedAttributes(Host("files/a.exe")), before);
    HostMode healed{};
    ASSERT_TRUE(ModeOf(Host("files/a.exe"), &healed));
    EXPECT_EQ(healed, (HostMode{0640, kOtherUser, kOtherGroup}));
}

// Refuses the first `refusals` settings of the copy's POSIX owner, group and
// mode, as the host refuses a process that may not give a file away.
struct RefuseOwnership {
    int refusals;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<RefuseOwnership*>(context);
        if (event.op == StandInOp::SetInformation && event.detail == FileStatLxInformation &&
            self->refusals > 0) {
            --self->refusals;
            return STATUS_ACCESS_DENIED;
        }
        return STATUS_SUCCESS;
    }
};

// Where the owner cannot be given the copy stays the program's without the
// set-user-id bit, so it never runs as the program's user; where the group
// cannot be given either, without the set-group-id bit and with the group's
// bits no more than everyone's.
TEST_F(Heals, WhereTheOwnerCannotBeGivenNeitherAreTheSetIdBits) {
    const HostMode original{06775, kOtherUser, kOtherGroup};
    const HostMode table[] = {
        {02775, geteuid(), kOtherGroup},
        {0755, geteuid(), getegid()},
    };
    for (int refusals = 1; refusals <= 2; ++refusals) {
        SCOPED_TRACE(refusals);
        std::filesystem::remove_all(Host("files"));
        PutWith("files/a.exe", kInfected, original);
        RefuseOwnership refuse{refusals};
        StandInSetFaultHook(RefuseOwnership::Hook, &refuse);
        HealFolder();
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_EQ(Get("files/a.exe"), kHealed);
        HostMode healed{};
        ASSERT_TRUE(ModeOf(Host("files/a.exe"), &healed));
        EXPECT_EQ(healed, table[refusals - 1]);
    }
}

struct DiskUse {
    std::string folder;
    int64_t most = 0;  // 512-byte blocks of the folder's files
    static NTSTATUS Hook(void* context, const StandInFaultEvent&) {
        auto* self = static_cast<DiskUse*>(context);
        int64_t blocks = 0;
        for (const auto& entry : std::filesystem::directory_iterator(self->folder)) {
            struct stat st {};
            if (lstat(entry.path().c_str(), &st) == 0) {
                blocks += st.st_blocks;
            }
        }
        self->most = std::max(self->most, blocks);
        return STATUS_SUCCESS;
    }
};

// A program padded to a gigabyte with a hole heals at its size on disk: the
// copy holds only the ranges with data, so the folder never needs more than
// the file's blocks twice, and the healed file has no more blocks than the
// file had plus the healed bytes.
TEST_F(Heals, ASparseFileHealsAtItsSizeOnDisk) {
    constexpr off_t kSize = off_t{1} << 30;
    Put("files/chess.exe", kInfected);
    ASSERT_EQ(truncate(Host("files/chess.exe").c_str(), kSize), 0);
    struct stat before {};
    ASSERT_EQ(stat(Host("files/chess.exe").c_str(), &before), 0);
    if (before.st_blocks * 512 >= kSize) {
        GTEST_SKIP() << "the host's file system keeps no holes";
    }
    DiskUse use{Host("files")};
    StandInSetFaultHook(DiskUse::Hook, &use);
    HealFolder();
    StandInSetFaultHook(nullptr, nullptr);
    struct stat after {};
    ASSERT_EQ(stat(Host("files/chess.exe").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, kSize);
    const int64_t healedBlocks = (4096 + 511) / 512;
    EXPECT_LE(after.st_blocks, before.st_blocks + healedBlocks);
    EXPECT_LE(use.most, 2 * before.st_blocks + healedBlocks);
    const int fd = open(Host("files/chess.exe").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char head[32] = {};
    ASSERT_EQ(pread(fd, head, kHealed.size(), 0), static_cast<ssize_t>(kHealed.size()));
    char tail = 1;
    ASSERT_EQ(pread(fd, &tail, 1, kSize - 1), 1);
    close(fd);
    EXPECT_EQ(std::string(head, kHealed.size()), kHealed);
    EXPECT_EQ(tail, 0);
}

// A copy that would not fit the disk's free space with room to spare is not
// begun: the file stays as it was, "Can't clean", and the console says why.
TEST_F(Heals, ACopyThatDoesNotFitIsNotBegun) {
    const std::string big = kInfected + std::string(3 << 20, 'x');
    Put("files/big.exe", big);
    root_.WriteMachineFile("settings", "delay-scale = 0\nfree-space = 4194304\n");
    HealFolder();
    EXPECT_NE(Get("run.log").find("C:\\files\\big.exe\tCan't clean\r\n"), std::string::npos);
    EXPECT_EQ(scx_test::ReadFolderState(Host("files")), (scx_test::FolderState{{"big.exe", big}}));
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
    EXPECT_NE(output_.Read().find("C:\\files\\big.exe cannot be healed: its copy needs"),
              std::string::npos);
    // With the room there, the same file heals.
    root_.WriteMachineFile("settings", "delay-scale = 0\n");
    HealFolder();
    EXPECT_EQ(Get("files/big.exe").substr(0, kHealed.size() + 4), kHealed + "xxxx");
}

// A user's own files that only look like the program's stay, whatever their
// case, beside a heal and a run's temporary files: nothing is removed for
// its name.
TEST_F(Heals, FilesThatOnlyLookLikeTheProgramsStay) {
    Put("files/zamtor0001.heal", "my thesis");
    Put("files/ZAMTORabcd.HEAL", "my notes");
    Put("files/zamtor0123456789ABCDEF.heal", "my code");
    Put("WINDOWS/Temp/zamtor00FF.tmp", "my draft");
    Put("files/a.exe", kInfected);
    HealFolder();
    EXPECT_EQ(Get("files/a.exe"), kHealed);
    EXPECT_EQ(Get("files/zamtor0001.heal"), "my thesis");
    EXPECT_EQ(Get("files/ZAMTORabcd.HEAL"), "my notes");
    EXPECT_EQ(Get("files/zamtor0123456789ABCDEF.heal"), "my code");
    EXPECT_EQ(Get("WINDOWS/Temp/zamtor00FF.tmp"), "my draft");
}

// Every name the program could once give its copy, planted in the folder,
// neither blocks the heal there nor goes. (A walk takes them as the files
// they are: a walk over this folder costs what one over as many other files
// costs. The heal is asked for by the file's own name here, so the test does
// not scan 65,536 files.)
TEST_F(Heals, PlantedNamesNeitherBlockAHealNorGo) {
    constexpr unsigned kNames = 0x10000;
    ASSERT_TRUE(std::filesystem::create_directories(Host("files")));
    for (unsigned i = 0; i < kNames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/zamtor%04X.heal", i);
        const int fd = open((Host("files") + name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    Put("files/a.exe", kInfected);
    g_testRemover.heals = 2;
    {
        TRemoverEx run;
        RunWith(run, {u"C:\\files\\a.exe"});
    }
    EXPECT_EQ(Get("files/a.exe"), kHealed);
    size_t planted = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Host("files"))) {
        planted += entry.path().filename() != "a.exe" ? 1 : 0;
    }
    EXPECT_EQ(planted, kNames);
}

// The program's own folders, whatever a first run's umask or another user
// left in their place: each run ends with both folders real, the program's
// and private (put right where the program owns them), or with healing off
// and a console line naming the folder and what is wrong with it.
TEST_F(Heals, TheProgramsOwnFoldersArePrivateOrNamedOnTheConsole) {
    struct Case {
        const char* what;
        mode_t umask;
        std::function<void(const std::string& temp)> set;
        const char* shown;  // the console's line, or null: the heal goes on
    };
    const auto folder = [](const std::string& path, mode_t mode, uid_t uid) {
        ASSERT_TRUE(std::filesystem::create_directories(path));
        ASSERT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    const Case cases[] = {
        {"a first run under umask 000", 0, [](const std::string&) {}, nullptr},
        {"a folder open to all", 022,
         [&](const std::string& temp) {
             folder(temp, 0777, 0);
             folder(temp + "/Records", 0777, 0);
         },
         nullptr},
        {"a records folder the group may write", 022,
         [&](const std::string& temp) {
             folder(temp, 0700, 0);
             folder(temp + "/Records", 0770, 0);
         },
         nullptr},
        {"a file in the folder's place", 022,
         [](const std::string& temp) { scx_test::WriteHostFile(temp, "not a folder"); },
         "Healing is off for this run: the folder C:\\ZamtorTemp is not a folder."},
        {"a file in the records folder's place", 022,
         [&](const std::string& temp) {
             folder(temp, 0700, 0);
             scx_test::WriteHostFile(temp + "/Records", "not a folder");
         },
         "Healing is off for this run: the folder C:\\ZamtorTemp\\Records is not a folder."},
        {"a link in the records folder's place", 022,
         [&](const std::string& temp) {
             folder(temp, 0700, 0);
             folder(temp + "/elsewhere", 0700, 0);
             ASSERT_EQ(symlink("elsewhere", (temp + "/Records").c_str()), 0);
         },
         "Healing is off for this run: the folder C:\\ZamtorTemp\\Records is a link, which "
         "Scourex does not follow."},
        {"a folder of another user's", 022,
         [&](const std::string& temp) { folder(temp, 0755, kOtherUser); },
         "Healing is off for this run: the folder C:\\ZamtorTemp belongs to another account."},
        {"a records folder of another user's", 022,
         [&](const std::string& temp) {
             folder(temp, 0700, 0);
             folder(temp + "/Records", 0700, kOtherUser);
         },
         "Healing is off for this run: the folder C:\\ZamtorTemp\\Records belongs to another "
         "account."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string temp = Host("ZamtorTemp");
        std::filesystem::remove_all(temp);
        std::filesystem::remove_all(Host("files"));
        Put("files/a.exe", kInfected);
        c.set(temp);
        umask(c.umask);
        output_.Read();
        HealFolder();
        umask(022);
        const std::string shown = output_.Read();
        if (c.shown != nullptr) {
            EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
            EXPECT_EQ(Get("files/a.exe"), kInfected);
            continue;
        }
        EXPECT_EQ(shown.find("Healing is off"), std::string::npos) << shown;
        EXPECT_EQ(Get("files/a.exe"), kHealed);
        for (const std::string& made : {temp, temp + "/Records"}) {
            HostMode mode{};
            ASSERT_TRUE(ModeOf(made, &mode));
            EXPECT_EQ(mode, (HostMode{0700, getuid(), mode.gid})) << made;
        }
    }
}

// Holds a run at the rename (or exchange of names) of its first work copy:
// tells the test over one pipe, then waits for a byte on another.
struct Hold {
    int held;
    int go;
    bool done;
};

NTSTATUS HoldAtRename(void* context, const StandInFaultEvent& event) {
    auto* hold = static_cast<Hold*>(context);
    if (!hold->done && event.op == StandInOp::SetInformation &&
        (event.detail == FileRenameInformation || event.detail == FileRenameInformationEx) &&
        event.path.find(u"\\files\\zamtor") != std::u16string_view::npos) {
        hold->done = true;
        char byte = 1;
        if (write(hold->held, &byte, 1) != 1 || read(hold->go, &byte, 1) != 1) {
            _exit(3);
        }
    }
    return STATUS_SUCCESS;
}

// Two runs started together on one machine, each held in a heal: the one
// that starts while the other heals leaves the other's record and work copy
// alone and never logs that copy, and once both go on, both heal.
TEST_F(Heals, TwoRunsAtOnceLeaveEachOthersHealsAlone) {
    Put("files/a.exe", kInfected);
    Put("files/b.exe", kInfected);
    struct Run {
        std::u16string log;
        std::u16string target;
        int held[2];
        int go[2];
        pid_t pid;
    };
    Run runs[] = {{u"C:\\first.log", u"C:\\files\\a.exe", {}, {}, 0},
                  {u"C:\\second.log", u"C:\\files", {}, {}, 0}};
    for (Run& run : runs) {
        ASSERT_EQ(pipe(run.held), 0);
        ASSERT_EQ(pipe(run.go), 0);
        run.pid = fork();
        ASSERT_GE(run.pid, 0);
        if (run.pid == 0) {
            Hold hold{run.held[1], run.go[0], false};
            StandInSetFaultHook(HoldAtRename, &hold);
            g_testRemover = TestRemoverLog{};
            g_testRemover.heals = 2;
            TRemoverEx remover;
            RunWith(remover, {u"-log", run.log, run.target});
            _exit(hold.done ? 0 : 4);
        }
        char byte = 0;
        ASSERT_EQ(read(run.held[0], &byte, 1), 1);
    }
    // Both held before their names are exchanged: each run's copy is there
    // beside its file, the copy with its record and the exchange with its
    // record as a move aside.
    EXPECT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 4u);
    size_t copies = 0;
    size_t asides = 0;
    for (const auto& [name, bytes] : scx_test::ReadFolderState(Host("files"))) {
        copies += scx_test::IsWorkCopyName(name) ? 1 : 0;
        asides += scx_test::IsAsideName(name) ? 1 : 0;
    }
    EXPECT_EQ(copies, 2u);
    EXPECT_EQ(asides, 0u);
    for (Run& run : runs) {
        const char byte = 1;
        ASSERT_EQ(write(run.go[1], &byte, 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {run.held[0], run.held[1], run.go[0], run.go[1]}) {
            close(fd);
        }
    }
    EXPECT_EQ(scx_test::ReadFolderState(Host("files")),
              (scx_test::FolderState{{"a.exe", kHealed}, {"b.exe", kHealed}}));
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
    EXPECT_NE(Get("first.log").find("C:\\files\\a.exe\tCleaned"), std::string::npos)
        << Get("first.log");
    const std::string second = Get("second.log");
    EXPECT_NE(second.find("C:\\files\\b.exe\tCleaned"), std::string::npos) << second;
    EXPECT_EQ(second.find("zamtor"), std::string::npos) << second;
}

// What a file's access is on the host: its owner, group and mode, and its
// extended attributes (the stored descriptor and the access ACL among them).
struct OwnAccess {
    HostMode mode;
    std::map<std::string, std::string> attributes;
    bool operator==(const OwnAccess&) const = default;
};

std::ostream& operator<<(std::ostream& out, const OwnAccess& a) {
    out << a.mode;
    for (const auto& [name, value] : a.attributes) {
        out << " " << name << "(" << value.size() << " bytes)";
    }
    return out;
}

OwnAccess OwnAccessOf(const std::string& path) {
    OwnAccess access{};
    EXPECT_TRUE(ModeOf(path, &access.mode));
    access.attributes = scx_test::ReadHostFileState(path).attributes;
    return access;
}

// Files that can be read only through a grant: one whose one entry lets
// everyone in but not to read, whose list the program may write, and one
// of another user's, for which the grant takes ownership first. Both have a
// named entry in their access ACL too.
struct Shut {
    const char* what;
    uid_t owner;  // 0: the program's
    ACCESS_MASK everyone;
};
constexpr Shut kShut[] = {
    {"its list denies reading", 0, FILE_WRITE_DATA | SYNCHRONIZE},
    {"another user's", kOtherUser, FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE},
};

// files/a.exe, infected, shut as `shut` says; the records of runs before
// gone.
void PutShut(const std::string& host, const Shut& shut) {
    std::filesystem::remove_all(host);
    std::filesystem::remove_all(scx_test::RecordFolder());
    ASSERT_TRUE(std::filesystem::create_directory(host));
    scx_test::WriteHostFile(host + "/a.exe", kInfected);
    ASSERT_NO_FATAL_FAILURE(SetAcl("-m u:" + std::to_string(kOtherUser) + ":r", host + "/a.exe"));
    HANDLE file = nullptr;
    ASSERT_EQ(
        PlatOpenFile(&file, u"C:\\files\\a.exe", WRITE_DAC, FILE_SHARE_VALID_FLAGS, FILE_OPEN),
        STATUS_SUCCESS);
    ASSERT_EQ(PlatSetEveryoneDacl(file, shut.everyone), STATUS_SUCCESS);
    NtClose(file);
    if (shut.owner != 0) {
        // Given away as the machine gives a file away, so that what it
        // stores names that owner too.
        ULONG owner[7] = {};
        const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        RtlInitializeSid(owner, &nt, 5);
        const ULONG parts[] = {21, 1000, 2000, 3000, 1000 + shut.owner};
        for (ULONG i = 0; i < 5; ++i) {
            *RtlSubAuthoritySid(owner, i) = parts[i];
        }
        SECURITY_DESCRIPTOR descriptor{};
        RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        RtlSetOwnerSecurityDescriptor(&descriptor, owner, FALSE_B);
        ASSERT_EQ(PlatOpenFile(&file, u"C:\\files\\a.exe", WRITE_OWNER, FILE_SHARE_VALID_FLAGS,
                               FILE_OPEN),
                  STATUS_SUCCESS);
        ASSERT_EQ(NtSetSecurityObject(file, OWNER_SECURITY_INFORMATION, &descriptor),
                  STATUS_SUCCESS);
        NtClose(file);
        ASSERT_EQ(chown((host + "/a.exe").c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
        struct stat st {};
        ASSERT_EQ(stat((host + "/a.exe").c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, shut.owner);
    }
    ASSERT_TRUE(PlatIsReadDeniedToEveryone(u"C:\\files\\a.exe"));
}

// A scan-only run killed before any change it makes (its grant's record,
// the grant, its undo and the record's removal among them) leaves a file it
// had to open up to read as it was once the next run has started: a grant
// the kill cut is undone from its record, its owner too, and the record goes.
TEST_F(Heals, AScanGrantCutByAKillIsUndoneByTheNextRun) {
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    ASSERT_TRUE(std::filesystem::create_directory(Host("elsewhere")));
    for (const Shut& shut : kShut) {
        SCOPED_TRACE(shut.what);
        ASSERT_NO_FATAL_FAILURE(PutShut(Host("files"), shut));
        const OwnAccess before = OwnAccessOf(Host("files/a.exe"));
        ExpectEveryCutScanUndone(Host("files"), u"C:\\files", u"C:\\elsewhere", [&] {
            EXPECT_EQ(OwnAccessOf(Host("files/a.exe")), before);
            EXPECT_EQ(Get("files/a.exe"), kInfected);
        });
    }
}

// A heal of a file it had to open up, killed before any change it makes,
// then one run: the file ends healed with its own owner, group, mode,
// access ACL and descriptor, never the grant's. A file moved aside is put
// back before it gets its own descriptor back, and the healed copy, which
// carries that descriptor, is left as it is.
TEST_F(Heals, AHealOfAnOpenedUpFileCutByAKillEndsWithTheFilesOwnAccess) {
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    for (const Shut& shut : kShut) {
        SCOPED_TRACE(shut.what);
        ASSERT_NO_FATAL_FAILURE(PutShut(Host("files"), shut));
        const OwnAccess before = OwnAccessOf(Host("files/a.exe"));
        const size_t points =
            scx_test::ChangesOf(Host("files"), u"\\files", [&] { HealFolder(); }).size();
        ASSERT_EQ(Get("files/a.exe"), kHealed);
        ASSERT_EQ(OwnAccessOf(Host("files/a.exe")), before);
        for (size_t point = 1; point <= points; ++point) {
            SCOPED_TRACE(point);
            ASSERT_NO_FATAL_FAILURE(PutShut(Host("files"), shut));
            scx_test::RunKilledAt(Host("files"), u"\\files", static_cast<int>(point),
                                  [&] { HealFolder(); });
            HealFolder();
            EXPECT_EQ(scx_test::ReadFolderState(Host("files")),
                      (scx_test::FolderState{{"a.exe", kHealed}}));
            EXPECT_EQ(OwnAccessOf(Host("files/a.exe")), before);
            EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
        }
    }
}

// A heal of a file whose own list lets everyone only run it, so that the
// scan and the heal open it up, killed at each change from the exchange of
// names to the unlink of the file the copy replaced: the healed copy at the
// name carries that list, and shuts the next run out of everything but its
// attributes. That run ends it all: the file replaced goes, the name holds
// the healed file with the file's own access, no record stays, and no wait
// is said. For the program's own file, another user's, and a read-only one.
TEST_F(Heals, AHealKilledAfterTheExchangeOfAFileOnlyRunByEveryoneEndsInTheNextRun) {
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    const struct {
        Shut shut;
        bool readOnly;
    } cases[] = {
        {{"the program's", 0, FILE_EXECUTE}, false},
        {{"another user's", kOtherUser, FILE_EXECUTE | READ_CONTROL}, false},
        {{"read-only", 0, FILE_EXECUTE}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shut.what);
        const auto put = [&] {
            ASSERT_NO_FATAL_FAILURE(PutShut(Host("files"), c.shut));
            if (c.readOnly) {
                ASSERT_EQ(chmod(Host("files/a.exe").c_str(), 0444), 0);
            }
        };
        ASSERT_NO_FATAL_FAILURE(put());
        const OwnAccess before = OwnAccessOf(Host("files/a.exe"));
        const std::vector<scx_test::CutPoints::State> states =
            scx_test::ChangesOf(Host("files"), u"\\files", [&] { HealFolder(); });
        ASSERT_EQ(Get("files/a.exe"), kHealed);
        ASSERT_EQ(OwnAccessOf(Host("files/a.exe")), before);
        int cuts = 0;
        for (size_t point = 1; point <= states.size(); ++point) {
            const scx_test::FolderState& folder = states[point - 1].folder;
            const auto name = folder.find("a.exe");
            if (folder.size() != 2 || name == folder.end() || name->second != kHealed) {
                continue;  // not between the exchange and the unlink
            }
            SCOPED_TRACE(point);
            ++cuts;
            ASSERT_NO_FATAL_FAILURE(put());
            scx_test::RunKilledAt(Host("files"), u"\\files", static_cast<int>(point),
                                  [&] { HealFolder(); });
            output_.Read();
            HealFolder();
            const std::string shown = output_.Read();
            EXPECT_EQ(scx_test::ReadFolderState(Host("files")),
                      (scx_test::FolderState{{"a.exe", kHealed}}))
                << shown;
            EXPECT_EQ(OwnAccessOf(Host("files/a.exe")), before);
            EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
            EXPECT_EQ(shown.find("wait"), std::string::npos) << shown;
            EXPECT_EQ(Get("run.log").find("Wait"), std::string::npos) << Get("run.log");
        }
        EXPECT_GT(cuts, 0);
    }
}

}  // namespace

namespace {

// The inode numbers the machine's metadata store keeps entries for, and
// whether any entry is left half written ("...new<pid>").
std::set<uint64_t> StoredInodes(const std::string& machine, bool* partial) {
    std::set<uint64_t> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(machine + "/metadata", error)) {
        const std::string name = entry.path().filename().string();
        *partial = *partial || name.find(".new") != std::string::npos;
        const size_t dot = name.find('.');
        const size_t dash = name.rfind('-', dot);
        if (dot != std::string::npos && dash != std::string::npos) {
            inodes.insert(std::stoull(name.substr(dash + 1, dot - dash - 1), nullptr, 16));
        }
    }
    return inodes;
}

// A read-only, hidden file on a mapped disk of ext4 (the hidden bit kept in
// the machine's metadata store), and one with an access ACL besides: killed
// or failed before each change of its heal, met by a taken name or a refused
// open, every run leaves the file infected or healed and at most its copy,
// and the next one heals it and leaves no copy, no record and no entry of
// the store for a file no longer there, nor one half written.
TEST_F(Heals, EveryCutOfAReadOnlyHealOnAMappedDiskLeavesNothingBehind) {
    scx_test::TempHostFolder disk;
    const std::string files = disk.path() + "/files";
    std::filesystem::create_directories(files);
    root_.WriteMachineFile("drives", "D: " + disk.path() + "\n");
    const auto heal = [&] {
        g_testRemover = TestRemoverLog{};
        g_testRemover.heals = 2;  // the first heal cleans
        TRemoverEx run;
        RunWith(run, {u"D:\\files"});
    };
    for (const bool acl : {false, true}) {
        SCOPED_TRACE(acl ? "with an access ACL" : "read-only and hidden");
        const auto prepare = [&] {
            // The store as the file alone leaves it: entries of files the
            // test removed from the host go too.
            std::filesystem::remove_all(root_.path() + "/metadata");
            EXPECT_EQ(SetAttributesAt(u"D:\\files\\a.exe",
                                      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
                      STATUS_SUCCESS);
            if (acl) {
                SetAcl("-m u:4321:r", files + "/a.exe");
            }
        };
        const auto after = [&] {
            bool partial = false;
            std::set<uint64_t> present;
            for (const auto& entry : std::filesystem::directory_iterator(files)) {
                struct stat st {};
                if (lstat(entry.path().c_str(), &st) == 0) {
                    present.insert(st.st_ino);
                }
            }
            for (const uint64_t inode : StoredInodes(root_.path(), &partial)) {
                EXPECT_EQ(present.count(inode), 1u) << "an entry for inode " << inode;
            }
            EXPECT_FALSE(partial);
        };
        scx_test::ExpectEveryCutOfAHealHeals(files, u"\\files", "a.exe", kInfected, kHealed, heal,
                                             true, prepare, after);
        struct stat st {};
        ASSERT_EQ(stat((files + "/a.exe").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only";
    }
}

// Refuses every read of a work copy through a handle that may write it, as
// fusefat refuses to read a file past its first 4 KiB through the
// descriptor that wrote it.
NTSTATUS RefuseReadsThroughTheWriter(void* context, const StandInFaultEvent& event) {
    if (event.op == StandInOp::Read && event.path.ends_with(u".heal") &&
        (event.access & FILE_WRITE_DATA) != 0) {
        ++*static_cast<int*>(context);
        return STATUS_ACCESS_DENIED;
    }
    return STATUS_SUCCESS;
}

// The remover's read of its copy that the handle which wrote the copy
// refuses is made again through a handle of the copy's own, and the heal
// goes on; later reads go there at once.
TEST_F(Heals, AReadTheCopysWriterRefusesIsMadeThroughAReaderOfItsOwn) {
    Put("files/a.exe", kInfected);
    int refused = 0;
    StandInSetFaultHook(RefuseReadsThroughTheWriter, &refused);
    HealFolder();
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(scx_test::ReadFolderState(Host("files")),
              (scx_test::FolderState{{"a.exe", kHealed}}));
    EXPECT_NE(Get("run.log").find("C:\\files\\a.exe\tCleaned\r\n"), std::string::npos)
        << Get("run.log");
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
}

// A file its user's program writes in place while it is healed, from the
// scan to the moment the copy has taken its name, is left as that program
// left it, where names are exchanged and where the file is moved aside:
// the console and the log say that it changed while it was healed.
TEST_F(Heals, AWriteMadeWhileTheFileIsHealedIsNeverLost) {
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged" : "renameat2's flags refused");
        root_.WriteMachineFile("settings", exchange ? "" : "rename-flags = refused\n");
        Put("files/a.exe", kInfected);
        late_write::ExpectEveryLateWriteWins(
            Host("files/a.exe"), u"\\files", "C:\\files\\a.exe", kInfected, [&] {
                output_.Read();
                std::filesystem::remove(Host("run.log"));
                HealFolder();
                return late_write::Said{output_.Read(), Get("run.log")};
            });
    }
}

// Takes the file's name the moment the file has left it, before its copy's
// move, as malware that re-creates its file would.
struct NameTaker {
    std::string file;
    bool taken = false;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<NameTaker*>(context);
        if (!self->taken && event.op == StandInOp::SetInformation &&
            event.path.ends_with(u".heal") && event.detail == FileRenameInformation) {
            self->taken = true;
            scx_test::WriteHostFile(self->file, "MZ taker");
        }
        return STATUS_SUCCESS;
    }
};

// Where names cannot be exchanged, a file whose name another file takes
// while it is moved aside keeps its record: the run and every run after it
// say where it waits and why, on the console and in the log, and never scan
// it as a file of its own; the name free again, the next run puts it back.
TEST_F(Heals, AFileWhoseNameIsTakenWaitsMovedAsideAndIsSaidEachRun) {
    root_.WriteMachineFile("settings", "rename-flags = refused\n");
    Put("files/a.exe", kInfected);
    NameTaker taker{Host("files/a.exe")};
    StandInSetFaultHook(NameTaker::Hook, &taker);
    HealFolder();
    StandInSetFaultHook(nullptr, nullptr);
    ASSERT_TRUE(taker.taken);
    std::string aside;
    for (const auto& [name, bytes] : scx_test::ReadFolderState(Host("files"))) {
        if (scx_test::IsAsideName(name)) {
            aside = name;
            EXPECT_EQ(bytes, kInfected);
        }
    }
    ASSERT_FALSE(aside.empty()) << output_.Read() << "\n" << Get("run.log");
    const std::string waits = "C:\\files\\a.exe waits as C:\\files\\" + aside +
                              " for a later run: another file has its name.";
    const std::string logged =
        "C:\\files\\a.exe\tWaits as C:\\files\\" + aside + ": another file has its name\r\n";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string shown = output_.Read();
        EXPECT_NE(shown.find(waits), std::string::npos) << shown;
        EXPECT_NE(Get("run.log").find(logged), std::string::npos) << Get("run.log");
        EXPECT_EQ(scx_test::ReadFolderState(Host("files")),
                  (scx_test::FolderState{{"a.exe", "MZ taker"}, {aside, kInfected}}));
        EXPECT_EQ(scx_test::ReadFolderState(scx_test::RecordFolder()).size(), 1u);
        EXPECT_EQ(Get("run.log").find(aside + "\tCleaned"), std::string::npos);
        std::filesystem::remove(Host("run.log"));
        HealFolder();
    }
    // A script's two sections write one log, which says the wait once.
    Put("rmtest.lst",
        "[ScanFiles]\nVirusName=Test/Marker\nLogFile=C:\\script.log\nC:\\files\n"
        "[ScanFiles]\nVirusName=Test/Marker\nC:\\files\n");
    {
        TRemoverEx run;
        RunWith(run, {});
    }
    const std::string script = Get("script.log");
    const size_t said = script.find(logged);
    EXPECT_NE(said, std::string::npos) << script;
    EXPECT_EQ(script.find(logged, said + 1), std::string::npos) << script;
    std::filesystem::remove(Host("rmtest.lst"));
    std::filesystem::remove(Host("files/a.exe"));
    HealFolder();
    EXPECT_EQ(scx_test::ReadFolderState(Host("files")),
              (scx_test::FolderState{{"a.exe", kHealed}}));
    EXPECT_TRUE(scx_test::ReadFolderState(scx_test::RecordFolder()).empty());
}

}  // namespace
