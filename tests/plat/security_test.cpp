// Privileges, ownership and access lists, and the file access operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "native/crt.h"
#include "native/plat.h"
#include "tests/plat/fixture.h"
#include "tests/support/place.h"

namespace {

using plat_test::Ace;
using plat_test::PlatTest;

class PlatSecurity : public PlatTest {
protected:
    void SetUp() override {
        PlatTest::SetUp();
        WriteFile(u"C:\\f.exe", "MZ file");
    }
    // Whether the process can open the file for reading now.
    bool Readable(const char16_t* path) {
        return NT_SUCCESS(PlatOpenFile(nullptr, path, SYNCHRONIZE | GENERIC_READ,
                                       plat_test::kShareAll, FILE_OPEN));
    }
};

TEST_F(PlatSecurity, PrivilegesAreEnabledForAnAdministratorOnly) {
    EXPECT_EQ(PlatEnablePrivileges(), STATUS_SUCCESS);
    root_.WriteMachineFile("settings", "user = plain\n");
    EXPECT_EQ(PlatEnablePrivileges(), STATUS_NOT_ALL_ASSIGNED);
}

TEST_F(PlatSecurity, TheUserPathNamesTheTokensUser) {
    char16_t path[kPlatUserRegistryPathCapacity];
    ASSERT_EQ(PlatGetUserRegistryPath(path, kPlatUserRegistryPathCapacity), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(path), u"\\Registry\\User\\S-1-5-18\\");
    EXPECT_EQ(PlatGetUserRegistryPath(path, 20), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(path[19], 0);
    root_.WriteMachineFile("settings", "user = plain\n");
    ASSERT_EQ(PlatGetUserRegistryPath(path, kPlatUserRegistryPathCapacity), STATUS_SUCCESS);
    EXPECT_EQ(scx_test::Narrow(path), "\\Registry\\User\\S-1-5-21-1000-2000-3000-" +
                                          std::to_string(1000 + getuid()) + "\\");
}

TEST_F(PlatSecurity, ReadDeniedToEveryoneOnlyForOneAllowingEntryWithoutReadRights) {
    const auto everyone = plat_test::EveryoneSid();
    const auto admins = plat_test::AdministratorsSid();
    struct Case {
        const char* what;
        std::vector<Ace> aces;
        bool denied;
    };
    const std::vector<Case> cases = {
        {"all read rights", {{false, FILE_GENERIC_READ, everyone}}, false},
        {"read rights exactly", {{false, 0x20089, everyone}}, false},
        {"generic read, mapped", {{false, GENERIC_READ, everyone}}, false},
        {"generic all, mapped", {{false, GENERIC_ALL, everyone}}, false},
        {"no rights", {{false, 0, everyone}}, true},
        {"data only", {{false, FILE_READ_DATA, everyone}}, true},
        {"no READ_CONTROL", {{false, 0x89 | SYNCHRONIZE, everyone}}, true},
        {"no FILE_READ_EA", {{false, 0x20081, everyone}}, true},
        {"write only", {{false, FILE_GENERIC_WRITE, everyone}}, true},
        {"another SID", {{false, 0, admins}}, false},
        {"a denying entry", {{true, FILE_GENERIC_READ, everyone}}, false},
        {"two entries", {{false, 0, everyone}, {false, FILE_GENERIC_READ, admins}}, false},
        {"empty DACL", {}, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SetFileSecurity(u"C:\\f.exe", c.aces), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(PlatIsReadDeniedToEveryone(u"C:\\f.exe"), c.denied) << c.what;
    }
    EXPECT_FALSE(PlatIsReadDeniedToEveryone(u"C:\\missing.exe"));
    // No DACL at all grants everything.
    HANDLE file = OpenObject(u"C:\\f.exe", WRITE_DAC);
    SECURITY_DESCRIPTOR none{};
    RtlCreateSecurityDescriptor(&none, SECURITY_DESCRIPTOR_REVISION);
    RtlSetDaclSecurityDescriptor(&none, FALSE_B, nullptr, FALSE_B);
    ASSERT_EQ(NtSetSecurityObject(file, DACL_SECURITY_INFORMATION, &none), STATUS_SUCCESS);
    NtClose(file);
    EXPECT_FALSE(PlatIsReadDeniedToEveryone(u"C:\\f.exe"));
    // A DACL the process cannot read says nothing.
    ASSERT_EQ(SetFileSecurity(u"C:\\f.exe", {{false, FILE_READ_DATA, everyone}},
                              plat_test::OtherUserSid()),
              STATUS_SUCCESS);
    EXPECT_FALSE(PlatIsReadDeniedToEveryone(u"C:\\f.exe"));
}

TEST_F(PlatSecurity, SetFileAccessTakesOwnershipWhenItMustAndClearsAttributesForWriting) {
    const auto everyone = plat_test::EveryoneSid();
    ASSERT_EQ(SetAttributes(u"C:\\f.exe", FILE_ATTRIBUTE_READONLY), STATUS_SUCCESS);
    ASSERT_EQ(SetFileSecurity(u"C:\\f.exe", {}, plat_test::OtherUserSid()), STATUS_SUCCESS);
    ASSERT_FALSE(Readable(u"C:\\f.exe"));

    EXPECT_EQ(PlatSetFileAccess(u"C:\\f.exe", GENERIC_READ), STATUS_SUCCESS);
    EXPECT_TRUE(Readable(u"C:\\f.exe"));
    std::vector<Ace> dacl = FileDacl(u"C:\\f.exe");
    ASSERT_EQ(dacl.size(), 1u);
    EXPECT_EQ(dacl[0].sid, everyone);
    EXPECT_EQ(dacl[0].mask, FILE_GENERIC_READ);
    // Reading leaves the attributes; writing rights clear them.
    EXPECT_NE(Attributes(u"C:\\f.exe") & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(PlatSetFileAccess(u"C:\\f.exe", 0xC0010000), STATUS_SUCCESS);
    EXPECT_EQ(Attributes(u"C:\\f.exe") & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(PlatSetFileAccess(u"C:\\missing.exe", GENERIC_ALL), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PlatSecurity, ADaclThatCouldNotBeSetIsNotReportedAsSuccess) {
    struct Refuse {
        static NTSTATUS Hook(void*, const StandInFaultEvent& event) {
            return event.op == StandInOp::SetSecurity ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
        }
    };
    StandInSetFaultHook(&Refuse::Hook, nullptr);
    // The attributes are cleared all the same, but nothing was granted.
    EXPECT_EQ(PlatSetFileAccess(u"C:\\f.exe", GENERIC_ALL), STATUS_ACCESS_DENIED);
    EXPECT_EQ(PlatSetFileAccess(u"C:\\f.exe", GENERIC_READ), STATUS_ACCESS_DENIED);
    StandInSetFaultHook(nullptr, nullptr);
}

TEST_F(PlatSecurity, AReadGrantIsTakenBackWithOwnerAndDacl) {
    const auto everyone = plat_test::EveryoneSid();
    struct Case {
        const char* what;
        std::vector<Ace> aces;
        std::vector<uint8_t> owner;
    };
    const std::vector<Case> cases = {
        // Another user's file: the grant takes ownership, which goes back too.
        {"other owner", {{false, READ_CONTROL | SYNCHRONIZE, everyone}}, plat_test::OtherUserSid()},
        // The process's own file: the DACL alone changes and comes back.
        {"own file", {{false, 0, everyone}}, {}},
        {"deny and allow",
         {{true, FILE_READ_DATA, everyone}, {false, READ_CONTROL, plat_test::AdministratorsSid()}},
         plat_test::AdministratorsSid()},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(unlink(Host(u"C:\\f.exe").c_str()), 0);
        WriteFile(u"C:\\f.exe", "MZ file");
        ASSERT_EQ(SetFileSecurity(u"C:\\f.exe", c.aces, c.owner), STATUS_SUCCESS) << c.what;
        const std::vector<uint8_t> before = FileOwnerAndDacl(u"C:\\f.exe");
        PlatFileGrant grant{};
        ASSERT_EQ(
            PlatGrantFileAccess(&grant, scx_test::Placed(u"C:\\f.exe"), nullptr, GENERIC_READ),
            STATUS_SUCCESS)
            << c.what;
        EXPECT_TRUE(Readable(u"C:\\f.exe")) << c.what;
        EXPECT_NE(FileOwnerAndDacl(u"C:\\f.exe"), before) << c.what;
        EXPECT_EQ(PlatUndoFileGrant(&grant), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(FileOwnerAndDacl(u"C:\\f.exe"), before) << c.what;
    }
    PlatFileGrant none{};
    EXPECT_EQ(PlatUndoFileGrant(&none), STATUS_SUCCESS);
    PlatFileGrant missing{};
    EXPECT_EQ(
        PlatGrantFileAccess(&missing, scx_test::Placed(u"C:\\missing.exe"), nullptr, GENERIC_READ),
        STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(missing.file, nullptr);
}

TEST_F(PlatSecurity, OwnershipAndEveryoneDaclOnAnOpenObject) {
    ASSERT_EQ(SetFileSecurity(u"C:\\f.exe", {}, plat_test::OtherUserSid()), STATUS_SUCCESS);
    HANDLE file = OpenObject(u"C:\\f.exe", WRITE_OWNER);
    EXPECT_EQ(PlatTakeOwnership(file), STATUS_SUCCESS);
    EXPECT_EQ(PlatSetEveryoneDacl(file, GENERIC_ALL), STATUS_ACCESS_DENIED);  // no WRITE_DAC
    NtClose(file);
    file = OpenObject(u"C:\\f.exe", WRITE_DAC | READ_CONTROL);
    EXPECT_EQ(PlatSetEveryoneDacl(file, FILE_READ_DATA), STATUS_SUCCESS);
    const std::vector<Ace> dacl = plat_test::DaclEntries(file);
    NtClose(file);
    ASSERT_EQ(dacl.size(), 1u);
    EXPECT_FALSE(dacl[0].deny);
    EXPECT_EQ(dacl[0].mask, FILE_READ_DATA);
    EXPECT_EQ(dacl[0].sid, plat_test::EveryoneSid());
}

}  // namespace
