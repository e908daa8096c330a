// Deleting files, with each fallback reached by failures the stand-in injects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "native/plat.h"
#include "tests/plat/fixture.h"
#include "tests/support/cut_points.h"
#include "tests/support/place.h"

namespace {

using plat_test::PlatTest;

const std::string kContent("MZ\x90\0 body", 9);

// Records what reaches the file system but the program's own records and
// fails the first `fail_deletes` deletions and, when asked, every write.
struct Injector {
    int fail_deletes = 0;
    bool fail_writes = false;
    ACCESS_MASK refuse_opens_for = 0;  // opens that ask all of it, refused as in use
    std::vector<StandInOp> ops;
    std::vector<ACCESS_MASK> accesses;
    std::vector<std::u16string> paths;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Injector*>(context);
        if (event.path.find(u"\\ZamtorTemp") != std::u16string_view::npos) {
            return STATUS_SUCCESS;
        }
        self->ops.push_back(event.op);
        self->accesses.push_back(event.access);
        self->paths.emplace_back(event.path);
        if (event.op == StandInOp::Delete && self->fail_deletes > 0) {
            --self->fail_deletes;
            return STATUS_ACCESS_DENIED;
        }
        if (event.op == StandInOp::Write && self->fail_writes) {
            return STATUS_MEDIA_WRITE_PROTECTED;
        }
        if (event.op == StandInOp::Open && self->refuse_opens_for != 0 &&
            (event.access & self->refuse_opens_for) == self->refuse_opens_for) {
            return STATUS_SHARING_VIOLATION;
        }
        return STATUS_SUCCESS;
    }
    // Whether what was last set on the file's access is flushed through the
    // file itself after it.
    bool AccessFlushed() const {
        size_t set = ops.size();
        for (size_t i = 0; i < ops.size(); ++i) {
            set = ops[i] == StandInOp::SetSecurity ? i : set;
        }
        for (size_t i = set; i < ops.size(); ++i) {
            if (ops[i] == StandInOp::Flush && paths[i].ends_with(u"\\evil.exe")) {
                return true;
            }
        }
        return false;
    }
    int Count(StandInOp op) const {
        int count = 0;
        for (const StandInOp seen : ops) {
            count += seen == op;
        }
        return count;
    }
};

class PlatDelete : public PlatTest {
protected:
    void SetUp() override {
        PlatTest::SetUp();
        WriteFile(u"C:\\evil.exe", kContent);
    }
    NTSTATUS Delete(Injector* injector, const char16_t* path = u"C:\\evil.exe") {
        StandInSetFaultHook(&Injector::Hook, injector);
        const NTSTATUS status = PlatDeleteFile(path);
        StandInSetFaultHook(nullptr, nullptr);
        return status;
    }
};

TEST_F(PlatDelete, AMissingFileIsNoFailureAndNothingIsTried) {
    for (const char16_t* missing : {u"C:\\missing.exe", u"C:\\no\\such\\folder.exe"}) {
        Injector injector;
        EXPECT_EQ(Delete(&injector, missing), STATUS_SUCCESS);
        // Its folder looked at, nothing changed, nothing opened to change.
        for (size_t i = 0; i < injector.ops.size(); ++i) {
            EXPECT_TRUE(injector.ops[i] == StandInOp::Lookup ||
                        injector.ops[i] == StandInOp::Open ||
                        injector.ops[i] == StandInOp::QueryInformation)
                << static_cast<int>(injector.ops[i]);
            constexpr ACCESS_MASK kChanges = DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_DATA |
                                             FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES |
                                             FILE_WRITE_EA | GENERIC_WRITE | GENERIC_ALL;
            EXPECT_EQ(injector.accesses[i] & kChanges, 0u) << std::hex << injector.accesses[i];
        }
    }
}

TEST_F(PlatDelete, AFileIsDeletedByName) {
    Injector injector;
    EXPECT_EQ(Delete(&injector), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"C:\\evil.exe"));
    EXPECT_EQ(injector.Count(StandInOp::Delete), 1);
    EXPECT_EQ(injector.Count(StandInOp::Write), 0);
}

TEST_F(PlatDelete, AProtectedReadOnlyFileIsOpenedUpAndDeleted) {
    ASSERT_EQ(SetAttributes(u"C:\\evil.exe", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
              STATUS_SUCCESS);
    ASSERT_EQ(SetFileSecurity(u"C:\\evil.exe", {}, plat_test::OtherUserSid()), STATUS_SUCCESS);
    EXPECT_EQ(PlatDeleteFile(u"C:\\evil.exe"), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"C:\\evil.exe"));
}

TEST_F(PlatDelete, ARefusedDeletionIsTriedAgainOnceTheFileIsOpenedUp) {
    Injector injector;
    injector.fail_deletes = 1;
    EXPECT_EQ(Delete(&injector), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"C:\\evil.exe"));
    EXPECT_EQ(injector.Count(StandInOp::Delete), 2);
    EXPECT_EQ(injector.Count(StandInOp::Write), 0);
}

// Enough refusals for every deletion a call tries.
constexpr int kEveryDeletion = 1000;

TEST_F(PlatDelete, AFileThatStaysIsSpoiledButReportedAsNotDeleted) {
    Injector injector;
    injector.fail_deletes = kEveryDeletion;
    EXPECT_EQ(Delete(&injector), STATUS_CANNOT_DELETE);
    ASSERT_TRUE(Exists(u"C:\\evil.exe"));
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), std::string("\0\0\x90\0 body", 9));
    EXPECT_EQ(injector.Count(StandInOp::Write), 1);
    // Neither deleted nor overwritten: still not deleted, and untouched.
    WriteFile(u"C:\\evil.exe", "MZ body");
    Injector stubborn;
    stubborn.fail_deletes = kEveryDeletion;
    stubborn.fail_writes = true;
    EXPECT_EQ(Delete(&stubborn), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), "MZ body");
}

// A link is deleted as itself: its target, inside or out of the machine,
// keeps its bytes and gets neither access nor attributes.
TEST_F(PlatDelete, ALinkGoesAndItsTargetIsUntouched) {
    scx_test::TempHostFolder outside;
    scx_test::WriteHostFile(outside.path() + "/victim", "host");
    const struct {
        const char16_t* link;
        std::string target;
    } cases[] = {
        {u"C:\\out.dll", outside.path() + "/victim"},
        {u"C:\\in.dll", "evil.exe"},
        {u"C:\\dangling.dll", "missing.exe"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(symlink(c.target.c_str(), Host(c.link).c_str()), 0);
        EXPECT_EQ(PlatDeleteFile(c.link), STATUS_SUCCESS) << scx_test::Narrow(c.link);
        EXPECT_FALSE(scx_test::HostPathExists(Host(c.link)));
    }
    for (const std::string& target : {outside.path() + "/victim", Host(u"C:\\evil.exe")}) {
        char value[64];
        EXPECT_LT(getxattr(target.c_str(), "user.scourex.security", value, sizeof value), 0);
        EXPECT_LT(getxattr(target.c_str(), "user.scourex.attributes", value, sizeof value), 0);
    }
    EXPECT_EQ(scx_test::ReadHostFile(outside.path() + "/victim"), "host");
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), kContent);
    EXPECT_FALSE(Exists(u"C:\\missing.exe"));
}

// A deletion removes the name it is given. The file behind it, which keeps
// another name outside the machine, keeps its mode, times and extended
// attributes, though it is read-only, or protected as malware protects
// itself: neither needs opening up to lose one name.
TEST_F(PlatDelete, ANameGoesAndTheFileBehindItStaysAsItWas) {
    scx_test::TempHostFolder outside;
    const std::string victim = outside.path() + "/victim.exe";
    const struct {
        const char* what;
        bool protect;
        bool by_id;
    } cases[] = {
        {"read-only", false, false},
        {"read-only, by id", false, true},
        {"protected", true, false},
        {"protected, by id", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.protect) {
            WriteFile(u"C:\\link.exe", kContent);
            ASSERT_EQ(
                SetAttributes(u"C:\\link.exe", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM),
                STATUS_SUCCESS);
            ASSERT_EQ(SetFileSecurity(u"C:\\link.exe", {}, plat_test::OtherUserSid()),
                      STATUS_SUCCESS);
            ASSERT_EQ(link(Host(u"C:\\link.exe").c_str(), victim.c_str()), 0);
        } else {
            scx_test::WriteHostFile(victim, kContent);
            ASSERT_EQ(setxattr(victim.c_str(), "user.test", "kept", 4, 0), 0);
            ASSERT_EQ(chmod(victim.c_str(), 0444), 0);
            ASSERT_EQ(link(victim.c_str(), Host(u"C:\\link.exe").c_str()), 0);
        }
        const timespec times[2] = {{1234567890, 500}, {1000000000, 250}};
        ASSERT_EQ(utimensat(AT_FDCWD, victim.c_str(), times, 0), 0);
        const scx_test::HostFileState before = scx_test::ReadHostFileState(victim);
        LONGLONG id = 0;
        ASSERT_EQ(PlatGetFileId(u"C:\\link.exe", &id), STATUS_SUCCESS);
        EXPECT_EQ(c.by_id ? PlatDeleteFileAt(scx_test::Placed(u"C:\\link.exe"), &id)
                          : PlatDeleteFile(u"C:\\link.exe"),
                  STATUS_SUCCESS);
        EXPECT_FALSE(Exists(u"C:\\link.exe"));
        EXPECT_EQ(scx_test::ReadHostFileState(victim), before);
        EXPECT_EQ(scx_test::ReadHostFile(victim), kContent);
        ASSERT_EQ(unlink(victim.c_str()), 0);
    }
}

// Where the file must be opened up for its deletion (here the first refusal
// is the fault hook's, as Windows refuses a read-only file), a file that
// keeps another name gets its access list and attributes back, flushed
// through itself, and is never overwritten, whether the name then goes or
// stays.
TEST_F(PlatDelete, AFileOpenedUpForADeletionGetsItsAccessBackWhenItKeepsAName) {
    const struct {
        const char* what;
        int refusals;
        NTSTATUS status;
    } cases[] = {
        {"deleted once opened up", 1, STATUS_SUCCESS},
        {"refused whatever is tried", kEveryDeletion, STATUS_CANNOT_DELETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directory(Host(u"C:\\keep"));
        ASSERT_EQ(link(Host(u"C:\\evil.exe").c_str(), Host(u"C:\\keep\\evil.exe").c_str()), 0);
        ASSERT_EQ(
            SetAttributes(u"C:\\keep\\evil.exe", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            STATUS_SUCCESS);
        ASSERT_EQ(SetFileSecurity(u"C:\\keep\\evil.exe",
                                  {{false, FILE_GENERIC_READ, plat_test::EveryoneSid()}}),
                  STATUS_SUCCESS);
        const ULONG attributes = Attributes(u"C:\\keep\\evil.exe");
        const std::vector<uint8_t> security = FileOwnerAndDacl(u"C:\\keep\\evil.exe");
        Injector injector;
        injector.fail_deletes = c.refusals;
        EXPECT_EQ(Delete(&injector), c.status);
        EXPECT_EQ(Exists(u"C:\\evil.exe"), c.status != STATUS_SUCCESS);
        EXPECT_EQ(ReadFile(u"C:\\keep\\evil.exe"), kContent);
        EXPECT_EQ(Attributes(u"C:\\keep\\evil.exe"), attributes);
        EXPECT_EQ(FileOwnerAndDacl(u"C:\\keep\\evil.exe"), security);
        EXPECT_TRUE(injector.AccessFlushed());
        EXPECT_EQ(injector.Count(StandInOp::Write), 0);
        std::filesystem::remove_all(Host(u"C:\\keep"));
        std::filesystem::remove(Host(u"C:\\evil.exe"));
        WriteFile(u"C:\\evil.exe", kContent);
    }
}

// Opened up, the file cannot be held to be given its own back as its name
// goes (another program holds it): it is given its access list back at
// once, through the handle that opened it up, and is not deleted.
TEST_F(PlatDelete, AFileThatCannotBeHeldOnceOpenedUpGetsItsAccessBackAtOnce) {
    ASSERT_EQ(
        SetFileSecurity(u"C:\\evil.exe", {{false, FILE_GENERIC_READ, plat_test::EveryoneSid()}}),
        STATUS_SUCCESS);
    const std::vector<uint8_t> security = FileOwnerAndDacl(u"C:\\evil.exe");
    Injector injector;
    injector.refuse_opens_for = WRITE_DAC | FILE_WRITE_ATTRIBUTES;
    EXPECT_EQ(Delete(&injector), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), kContent);
    EXPECT_EQ(FileOwnerAndDacl(u"C:\\evil.exe"), security);
    EXPECT_TRUE(std::filesystem::is_empty(root_.DriveC() + "/ZamtorTemp/Records"));
}

// Killed once the file is opened up for its deletion (its read-only and
// hidden attributes cleared, everyone let in), the file is given both back
// by the next run, from the record made before the opening-up.
TEST_F(PlatDelete, AKillAfterTheOpeningUpLeavesTheNextRunToGiveItBack) {
    ASSERT_EQ(SetAttributes(u"C:\\evil.exe", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              STATUS_SUCCESS);
    ASSERT_EQ(
        SetFileSecurity(u"C:\\evil.exe", {{false, FILE_GENERIC_READ, plat_test::EveryoneSid()}}),
        STATUS_SUCCESS);
    const ULONG attributes = Attributes(u"C:\\evil.exe");
    const std::vector<uint8_t> security = FileOwnerAndDacl(u"C:\\evil.exe");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Read-only, the file refuses its first deletion itself; killed as
        // the one after the opening-up is asked.
        StandInSetFaultHook(
            [](void*, const StandInFaultEvent& event) {
                if (event.op == StandInOp::Delete &&
                    event.path.find(u"\\ZamtorTemp") == std::u16string_view::npos) {
                    kill(getpid(), SIGKILL);
                }
                return STATUS_SUCCESS;
            },
            nullptr);
        PlatDeleteFile(u"C:\\evil.exe");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_NE(Attributes(u"C:\\evil.exe"), attributes);  // opened up when killed
    PlatRemoveRecordedFiles(nullptr, nullptr);
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), kContent);
    EXPECT_EQ(Attributes(u"C:\\evil.exe"), attributes);
    EXPECT_EQ(FileOwnerAndDacl(u"C:\\evil.exe"), security);
    EXPECT_TRUE(std::filesystem::is_empty(root_.DriveC() + "/ZamtorTemp/Records"));
}

TEST_F(PlatDelete, AFileInUseWithoutSharingIsStillThere) {
    HANDLE busy = nullptr;
    ASSERT_EQ(PlatOpenFile(&busy, u"C:\\evil.exe", SYNCHRONIZE | GENERIC_READ, 0, FILE_OPEN),
              STATUS_SUCCESS);
    PlatDeletion deletion{};
    EXPECT_EQ(PlatDeleteFile(u"C:\\evil.exe", nullptr, &deletion), STATUS_CANNOT_DELETE);
    EXPECT_EQ(deletion.refused, STATUS_SHARING_VIOLATION);
    EXPECT_FALSE(deletion.spoiled);
    NtClose(busy);
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), kContent);
    EXPECT_EQ(PlatDeleteFile(u"C:\\evil.exe"), STATUS_SUCCESS);
}

// Refuses the file's deletion (never the program's records) with `status`
// the first `times` times it is asked, and a write to it with
// `writeRefused`; counts the writes, and those a record of the file's
// spoiling was on the disk before.
struct Refuser {
    NTSTATUS status;
    int times;
    std::string records;
    NTSTATUS writeRefused = STATUS_SUCCESS;
    int writes = 0;
    int recorded = 0;
    int flushedSince = 0;          // flushes of the file since its last write
    int flushedBeforeAccess = -1;  // and before its access was next set
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Refuser*>(context);
        if (!event.path.ends_with(u"\\evil.exe")) {
            return STATUS_SUCCESS;
        }
        if (event.op == StandInOp::Flush) {
            ++self->flushedSince;
        }
        if (event.op == StandInOp::SetSecurity && self->writes > 0 &&
            self->flushedBeforeAccess < 0) {
            self->flushedBeforeAccess = self->flushedSince;
        }
        if (event.op == StandInOp::Write) {
            ++self->writes;
            self->flushedSince = 0;
            for (const auto& entry : std::filesystem::directory_iterator(self->records)) {
                if (scx_test::ReadHostFile(entry.path().string()).starts_with("ScxSpol1")) {
                    ++self->recorded;
                    break;
                }
            }
            return self->writeRefused;
        }
        if (event.op == StandInOp::Delete && self->times > 0) {
            --self->times;
            return self->status;
        }
        return STATUS_SUCCESS;
    }
};

// A deletion that leaves the file says why: the refusal of the step that
// failed where it names its cause (a read-only or full disk, the program's
// records on C: full, a lost disk), or where the file system only said no,
// what its disk says of itself. A file refused every time is spoiled, its
// record on the disk before the overwrite, and the overwrite flushed as
// its own step, before the file gets its access back (which need not
// succeed); one refused once is deleted once opened up, and nothing is
// spoiled.
TEST_F(PlatDelete, ADeletionThatLeavesTheFileSaysWhy) {
    const std::string records = root_.DriveC() + "/ZamtorTemp/Records";
    const struct {
        const char* what;
        NTSTATUS status;
        int times;
        const char* settings;
        NTSTATUS why;
    } cases[] = {
        {"refused once", STATUS_MEDIA_WRITE_PROTECTED, 1, "", STATUS_SUCCESS},
        {"its disk read-only", STATUS_MEDIA_WRITE_PROTECTED, kEveryDeletion, "",
         STATUS_MEDIA_WRITE_PROTECTED},
        {"its disk full", STATUS_DISK_FULL, kEveryDeletion, "", STATUS_DISK_FULL},
        {"its disk gone", STATUS_DEVICE_NOT_CONNECTED, kEveryDeletion, "",
         STATUS_DEVICE_NOT_CONNECTED},
        {"refused, on a disk with no room left", STATUS_ACCESS_DENIED, kEveryDeletion,
         "free-space = 0\n", STATUS_DISK_FULL},
        {"refused as such", STATUS_ACCESS_DENIED, kEveryDeletion, "", STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(records);
        WriteFile(u"C:\\evil.exe", kContent);
        root_.WriteMachineFile("settings", c.settings);
        Refuser refuser{c.status, c.times, records};
        StandInSetFaultHook(&Refuser::Hook, &refuser);
        PlatDeletion deletion{};
        const NTSTATUS status = PlatDeleteFile(u"C:\\evil.exe", nullptr, &deletion);
        StandInSetFaultHook(nullptr, nullptr);
        root_.WriteMachineFile("settings", "");
        EXPECT_EQ(deletion.refused, c.why);
        if (c.why == STATUS_SUCCESS) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_FALSE(Exists(u"C:\\evil.exe"));
            EXPECT_FALSE(deletion.spoiled);
            EXPECT_EQ(refuser.writes, 0);
            EXPECT_TRUE(std::filesystem::is_empty(records));
            continue;
        }
        EXPECT_EQ(status, STATUS_CANNOT_DELETE);
        EXPECT_TRUE(deletion.spoiled);
        EXPECT_EQ(ReadFile(u"C:\\evil.exe"), std::string("\0\0\x90\0 body", 9));
        EXPECT_EQ(refuser.writes, 1);
        EXPECT_GT(refuser.flushedBeforeAccess, 0);
        EXPECT_EQ(refuser.recorded, 1);
        EXPECT_EQ(scx_test::ReadFolderState(records).size(), 1u);
    }
}

// A file already spoiled has no "MZ" to spoil, and one whose overwrite
// fails is not spoiled: neither is written to or keeps a record.
TEST_F(PlatDelete, AFileIsNeverSpoiledTwice) {
    const std::string records = root_.DriveC() + "/ZamtorTemp/Records";
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "its overwrite refused" : "spoiled already");
        std::filesystem::remove_all(records);
        const std::string content = refused ? kContent : std::string("\0\0\x90\0 body", 9);
        WriteFile(u"C:\\evil.exe", content);
        Refuser refuser{STATUS_DISK_FULL, kEveryDeletion, records};
        refuser.writeRefused = refused ? STATUS_DISK_FULL : STATUS_SUCCESS;
        StandInSetFaultHook(&Refuser::Hook, &refuser);
        PlatDeletion deletion{};
        EXPECT_EQ(PlatDeleteFile(u"C:\\evil.exe", nullptr, &deletion), STATUS_CANNOT_DELETE);
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_EQ(deletion.refused, STATUS_DISK_FULL);
        EXPECT_FALSE(deletion.spoiled);
        EXPECT_EQ(refuser.writes, refused ? 1 : 0);
        EXPECT_EQ(ReadFile(u"C:\\evil.exe"), content);
        EXPECT_TRUE(scx_test::ReadFolderState(records).empty());
    }
}

// Refuses the file's every deletion, and in a child ends the process as a
// kill would at the first write to it: the overwrite its spoiling makes.
NTSTATUS RefuseAndKillAtTheOverwrite(void* context, const StandInFaultEvent& event) {
    if (!event.path.ends_with(u"\\evil.exe")) {
        return STATUS_SUCCESS;
    }
    if (event.op == StandInOp::Write && context != nullptr) {
        kill(getpid(), SIGKILL);
    }
    return event.op == StandInOp::Delete ? STATUS_DISK_FULL : STATUS_SUCCESS;
}

// Deletes C:\\evil.exe in a child killed at the overwrite its spoiling makes.
void DeleteKilledAtTheOverwrite() {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int kill = 1;
        StandInSetFaultHook(RefuseAndKillAtTheOverwrite, &kill);
        PlatDeleteFile(u"C:\\evil.exe");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

struct Told {
    std::vector<PlatWait> waits;
    static void Tell(void* context, const PlatWait& wait) {
        static_cast<Told*>(context)->waits.push_back(wait);
    }
};

// Killed once the spoiling of a file whose deletion is refused is recorded,
// before its overwrite (the file opened up, its grant recorded too): the
// next run tries the deletion again from the record. Refused again, the
// file is spoiled then, under the record there is, which waits, told, and
// the file gets its own access list back; let go, the file is deleted and
// both records go, nothing told.
TEST_F(PlatDelete, AKillBeforeTheSpoilingLeavesTheNextRunToDeleteTheFile) {
    const std::string records = root_.DriveC() + "/ZamtorTemp/Records";
    const struct {
        const char* what;
        bool refused;
        bool linked;  // given another name before the next run
    } cases[] = {
        {"refused again", true, false}, {"let go", false, false}, {"given a name", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool refused = c.refused;
        std::filesystem::remove_all(records);
        std::filesystem::remove(root_.DriveC() + "/keep.exe");
        WriteFile(u"C:\\evil.exe", kContent);
        ASSERT_EQ(SetFileSecurity(u"C:\\evil.exe",
                                  {{false, FILE_GENERIC_READ, plat_test::EveryoneSid()}}),
                  STATUS_SUCCESS);
        const std::vector<uint8_t> security = FileOwnerAndDacl(u"C:\\evil.exe");
        ASSERT_NO_FATAL_FAILURE(DeleteKilledAtTheOverwrite());
        ASSERT_EQ(ReadFile(u"C:\\evil.exe"), kContent);
        ASSERT_EQ(scx_test::ReadFolderState(records).size(), 2u);  // the grant, the spoiling
        if (c.linked) {
            ASSERT_EQ(link((root_.DriveC() + "/evil.exe").c_str(),
                           (root_.DriveC() + "/keep.exe").c_str()),
                      0);
        }
        Told told;
        if (refused) {
            StandInSetFaultHook(RefuseAndKillAtTheOverwrite, nullptr);
        }
        PlatRemoveRecordedFiles(Told::Tell, &told);
        StandInSetFaultHook(nullptr, nullptr);
        if (!refused) {
            EXPECT_FALSE(Exists(u"C:\\evil.exe"));
            EXPECT_TRUE(told.waits.empty());
            EXPECT_TRUE(std::filesystem::is_empty(records));
            if (c.linked) {
                // The name it keeps has the file's own access list back.
                EXPECT_EQ(FileOwnerAndDacl(u"C:\\keep.exe"), security);
            }
            continue;
        }
        EXPECT_EQ(ReadFile(u"C:\\evil.exe"), std::string("\0\0\x90\0 body", 9));
        EXPECT_EQ(FileOwnerAndDacl(u"C:\\evil.exe"), security);
        ASSERT_EQ(told.waits.size(), 1u);
        EXPECT_EQ(told.waits[0].kind, kPlatRecordSpoiled);
        EXPECT_EQ(told.waits[0].reason, kPlatWaitRefused);
        EXPECT_EQ(told.waits[0].status, STATUS_DISK_FULL);
        EXPECT_FALSE(told.waits[0].ended);
        EXPECT_EQ(scx_test::ReadFolderState(records).size(), 1u);
    }
}

// Refuses the deletion of C:\\evil.exe, as RefuseAndKillAtTheOverwrite does,
// and fails with an I/O error each query of one kind about it but the first
// `passed`.
struct RefusedAndUntold {
    StandInOp op;
    ULONG detail;
    int passed = 0;
    int failed = 0;

    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<RefusedAndUntold*>(context);
        if (!event.path.ends_with(u"\\evil.exe")) {
            return STATUS_SUCCESS;
        }
        if (event.op == self->op && event.detail == self->detail && self->passed-- <= 0) {
            ++self->failed;
            return STATUS_IO_DEVICE_ERROR;
        }
        return event.op == StandInOp::Delete ? STATUS_DISK_FULL : STATUS_SUCCESS;
    }
};

// A spoiled file whose deletion is refused again, and which the next run
// cannot know again (its id or its creation time cannot be read, or its id
// once the record has known it, as the deletion asks it again): nothing
// shows it gone, so its record waits, said with why, and the file stays;
// the next run that can ask deletes it and the records go.
TEST_F(PlatDelete, ASpoiledFileThatCannotBeKnownAgainKeepsItsRecord) {
    const std::string records = root_.DriveC() + "/ZamtorTemp/Records";
    const struct {
        const char* what;
        StandInOp op;
        ULONG detail;
        int passed;
    } queries[] = {
        {"its id", StandInOp::QueryInformation, FileInternalInformation, 0},
        {"its creation time", StandInOp::QueryInformation, FileBasicInformation, 0},
        // The record's own look asks it twice.
        {"its id, asked by the deletion", StandInOp::QueryInformation, FileInternalInformation, 2},
    };
    for (const auto& query : queries) {
        SCOPED_TRACE(query.what);
        std::filesystem::remove_all(records);
        WriteFile(u"C:\\evil.exe", kContent);
        ASSERT_NO_FATAL_FAILURE(DeleteKilledAtTheOverwrite());
        const size_t recorded = scx_test::ReadFolderState(records).size();
        ASSERT_GE(recorded, 1u);

        RefusedAndUntold untold{query.op, query.detail, query.passed};
        Told told;
        StandInSetFaultHook(RefusedAndUntold::Hook, &untold);
        PlatRemoveRecordedFiles(Told::Tell, &told);
        StandInSetFaultHook(nullptr, nullptr);
        EXPECT_GT(untold.failed, 0);
        EXPECT_TRUE(Exists(u"C:\\evil.exe"));
        bool spoiledWaits = false;
        for (const PlatWait& wait : told.waits) {
            EXPECT_FALSE(wait.ended) << wait.kind;
            spoiledWaits = spoiledWaits || wait.kind == kPlatRecordSpoiled;
        }
        EXPECT_TRUE(spoiledWaits);
        EXPECT_EQ(scx_test::ReadFolderState(records).size(), recorded);

        PlatRemoveRecordedFiles(Told::Tell, &told);
        EXPECT_FALSE(Exists(u"C:\\evil.exe"));
        EXPECT_TRUE(scx_test::ReadFolderState(records).empty());
    }
}

}  // namespace

// A read-only file whose owner gives it another name outside its folder
// while a deletion has it opened up (read-only cleared, everyone let in):
// that name keeps the file's own attributes, mode and access list, and
// nothing of the program's is left behind.
TEST_F(PlatDelete, ANameGivenWhileTheFileIsOpenedUpKeepsWhatTheFileHad) {
    constexpr uid_t kOwner = 4321;
    scx_test::TempHostFolder host;
    const std::string drive = host.path() + "/drive";
    ASSERT_EQ(chmod(host.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(drive.c_str(), 0755), 0);
    ASSERT_EQ(chmod(drive.c_str(), 01777), 0);
    for (const std::string& folder : {drive + "/files", drive + "/keep"}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(chown(folder.c_str(), kOwner, kOwner), 0);
    }
    scx_test::WriteHostFile(drive + "/files/evil.exe", kContent);
    ASSERT_EQ(chown((drive + "/files/evil.exe").c_str(), kOwner, kOwner), 0);
    root_.WriteMachineFile("drives", "D: " + drive + "\n");
    ASSERT_EQ(
        SetAttributes(u"D:\\files\\evil.exe", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
        STATUS_SUCCESS);
    ASSERT_EQ(SetFileSecurity(u"D:\\files\\evil.exe",
                              {{false, FILE_GENERIC_READ, plat_test::EveryoneSid()}}),
              STATUS_SUCCESS);
    const ULONG attributes = Attributes(u"D:\\files\\evil.exe");
    const std::vector<uint8_t> security = FileOwnerAndDacl(u"D:\\files\\evil.exe");
    ASSERT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);  // as a run has them
    struct Owner {
        std::string folder;
        int linked = -1;
        static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
            auto* self = static_cast<Owner*>(context);
            if (event.op == StandInOp::SetSecurity && self->linked < 0 &&
                event.path.ends_with(u"\\files\\evil.exe")) {
                self->linked =
                    scx_test::LinkAsUser(kOwner, self->folder, "evil.exe", "../keep/evil.exe");
            }
            return STATUS_SUCCESS;
        }
    } owner{drive + "/files"};
    StandInSetFaultHook(&Owner::Hook, &owner);
    EXPECT_EQ(PlatDeleteFile(u"D:\\files\\evil.exe"), STATUS_SUCCESS);
    StandInSetFaultHook(nullptr, nullptr);
    ASSERT_EQ(owner.linked, 0);
    EXPECT_FALSE(scx_test::HostPathExists(drive + "/files/evil.exe"));
    EXPECT_EQ(scx_test::ReadHostFile(drive + "/keep/evil.exe"), kContent);
    EXPECT_EQ(Attributes(u"D:\\keep\\evil.exe"), attributes);
    EXPECT_EQ(FileOwnerAndDacl(u"D:\\keep\\evil.exe"), security);
    struct stat st {};
    ASSERT_EQ(stat((drive + "/keep/evil.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only";
    EXPECT_TRUE(std::filesystem::is_empty(root_.DriveC() + "/ZamtorTemp/Records"));
}
