// Deleting files, with each fallback reached by failures the stand-in injects.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "native/plat.h"
#include "tests/plat/fixture.h"

namespace {

using plat_test::PlatTest;

const std::string kContent("MZ\x90\0 body", 9);

// Records what reaches the file system and fails the first `fail_deletes`
// deletions and, when asked, every write.
struct Injector {
    int fail_deletes = 0;
    bool fail_writes = false;
    std::vector<StandInOp> ops;
    std::vector<ACCESS_MASK> accesses;
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Injector*>(context);
        self->ops.push_back(event.op);
        self->accesses.push_back(event.access);
        if (event.op == StandInOp::Delete && self->fail_deletes > 0) {
            --self->fail_deletes;
            return STATUS_ACCESS_DENIED;
        }
        if (event.op == StandInOp::Write && self->fail_writes) {
            return STATUS_MEDIA_WRITE_PROTECTED;
        }
        return STATUS_SUCCESS;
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
    Injector injector;
    EXPECT_EQ(Delete(&injector, u"C:\\missing.exe"), STATUS_SUCCESS);
    EXPECT_TRUE(injector.ops.empty());  // only lookups, no open, no change
    EXPECT_EQ(Delete(&injector, u"C:\\no\\such\\folder.exe"), STATUS_SUCCESS);
    EXPECT_TRUE(injector.ops.empty());
}

TEST_F(PlatDelete, AFileIsDeletedByName) {
    Injector injector;
    EXPECT_EQ(Delete(&injector), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"C:\\evil.exe"));
    EXPECT_EQ(injector.Count(StandInOp::Delete), 1);
    EXPECT_EQ(injector.Count(StandInOp::Write), 0);
}

TEST_F(PlatDelete, AProtectedReadOnlyFileIsOpenedUpAndDeleted) {
    HANDLE file = OpenObject(u"C:\\evil.exe", FILE_WRITE_ATTRIBUTES);
    FILE_BASIC_INFORMATION basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation),
              STATUS_SUCCESS);
    NtClose(file);
    ASSERT_EQ(SetFileSecurity(u"C:\\evil.exe", {}, plat_test::OtherUserSid()), STATUS_SUCCESS);
    EXPECT_EQ(PlatDeleteFile(u"C:\\evil.exe"), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"C:\\evil.exe"));
}

TEST_F(PlatDelete, ARefusedDeletionByNameFallsBackToTheFileId) {
    Injector injector;
    injector.fail_deletes = 1;
    EXPECT_EQ(Delete(&injector), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"C:\\evil.exe"));
    EXPECT_EQ(injector.Count(StandInOp::Delete), 2);
    EXPECT_EQ(injector.Count(StandInOp::Write), 0);
}

TEST_F(PlatDelete, AFileThatStaysIsSpoiledButReportedAsNotDeleted) {
    Injector injector;
    injector.fail_deletes = 2;
    EXPECT_EQ(Delete(&injector), STATUS_CANNOT_DELETE);
    ASSERT_TRUE(Exists(u"C:\\evil.exe"));
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), std::string("\0\0\x90\0 body", 9));
    EXPECT_EQ(injector.Count(StandInOp::Write), 1);
    // Neither deleted nor overwritten: still not deleted, and untouched.
    WriteFile(u"C:\\evil.exe", "MZ body");
    Injector stubborn;
    stubborn.fail_deletes = 2;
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

TEST_F(PlatDelete, AFileInUseWithoutSharingIsStillThere) {
    HANDLE busy = nullptr;
    ASSERT_EQ(PlatOpenFile(&busy, u"C:\\evil.exe", SYNCHRONIZE | GENERIC_READ, 0, FILE_OPEN),
              STATUS_SUCCESS);
    EXPECT_EQ(PlatDeleteFile(u"C:\\evil.exe"), STATUS_CANNOT_DELETE);
    NtClose(busy);
    EXPECT_EQ(ReadFile(u"C:\\evil.exe"), kContent);
    EXPECT_EQ(PlatDeleteFile(u"C:\\evil.exe"), STATUS_SUCCESS);
}

}  // namespace
