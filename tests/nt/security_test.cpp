// Security descriptors, their Rtl builders, the stand-in's access checks on
// files and keys, and the process token with its privileges.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "nt/file.h"
#include "nt/registry.h"
#include "nt/security.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Create;
using scx_test::CreateKey;
using scx_test::NtName;
using scx_test::Open;
using scx_test::OpenKey;
using scx_test::WriteHostFile;

constexpr ULONG kShareAll = FILE_SHARE_VALID_FLAGS;

// A SID built the way callers build one, on the heap.
struct HeapSid {
    HeapSid(SID_IDENTIFIER_AUTHORITY authority, std::initializer_list<ULONG> subs) {
        ULONG s[8] = {};
        UCHAR count = 0;
        for (const ULONG sub : subs) {
            s[count++] = sub;
        }
        EXPECT_EQ(RtlAllocateAndInitializeSid(&authority, count, s[0], s[1], s[2], s[3], s[4], s[5],
                                              s[6], s[7], &sid),
                  STATUS_SUCCESS);
    }
    ~HeapSid() { RtlFreeSid(sid); }
    HeapSid(const HeapSid&) = delete;
    HeapSid& operator=(const HeapSid&) = delete;
    PSID sid = nullptr;
};

HeapSid Everyone() {
    return HeapSid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID});
}

struct AceSpec {
    bool deny;
    ACCESS_MASK mask;
    PSID sid;
};

// An absolute descriptor with an owner (optional) and a DACL of `aces`.
struct Descriptor {
    explicit Descriptor(const std::vector<AceSpec>& aces, PSID owner = nullptr) {
        EXPECT_EQ(RtlCreateAcl(reinterpret_cast<ACL*>(acl.data()), static_cast<ULONG>(acl.size()),
                               ACL_REVISION),
                  STATUS_SUCCESS);
        for (const AceSpec& ace : aces) {
            auto* list = reinterpret_cast<ACL*>(acl.data());
            EXPECT_EQ(ace.deny ? RtlAddAccessDeniedAce(list, ACL_REVISION, ace.mask, ace.sid)
                               : RtlAddAccessAllowedAce(list, ACL_REVISION, ace.mask, ace.sid),
                      STATUS_SUCCESS);
        }
        EXPECT_EQ(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
        EXPECT_EQ(
            RtlSetDaclSecurityDescriptor(&sd, TRUE_B, reinterpret_cast<ACL*>(acl.data()), FALSE_B),
            STATUS_SUCCESS);
        if (owner != nullptr) {
            EXPECT_EQ(RtlSetOwnerSecurityDescriptor(&sd, owner, FALSE_B), STATUS_SUCCESS);
        }
    }
    std::vector<uint8_t> acl = std::vector<uint8_t>(64 * 1024 - 4);
    SECURITY_DESCRIPTOR sd{};
};

// An open without SYNCHRONIZE, as a caller that only wants WRITE_OWNER or
// WRITE_DAC makes it.
NTSTATUS OpenFor(std::u16string_view name, HANDLE* file, ACCESS_MASK access, ULONG options = 0) {
    NtName nt{std::u16string(name)};
    IO_STATUS_BLOCK io{};
    return NtOpenFile(file, access, &nt.attributes, &io, kShareAll, options);
}

NTSTATUS SetDacl(HANDLE object, const std::vector<AceSpec>& aces) {
    Descriptor descriptor(aces);
    return NtSetSecurityObject(object, DACL_SECURITY_INFORMATION, &descriptor.sd);
}

// The self-relative descriptor of an object.
std::vector<uint8_t> QuerySecurity(HANDLE object, SECURITY_INFORMATION information) {
    ULONG needed = 0;
    EXPECT_EQ(NtQuerySecurityObject(object, information, nullptr, 0, &needed),
              STATUS_BUFFER_TOO_SMALL);
    std::vector<uint8_t> bytes(needed);
    EXPECT_EQ(NtQuerySecurityObject(object, information, bytes.data(), needed, &needed),
              STATUS_SUCCESS);
    return bytes;
}

ACL* DaclOf(std::vector<uint8_t>& descriptor) {
    BOOLEAN present = FALSE_B;
    BOOLEAN defaulted = FALSE_B;
    ACL* dacl = nullptr;
    EXPECT_EQ(RtlGetDaclSecurityDescriptor(descriptor.data(), &present, &dacl, &defaulted),
              STATUS_SUCCESS);
    return present != 0 ? dacl : nullptr;
}

NTSTATUS EnablePrivileges(std::initializer_list<ULONG> luids) {
    HANDLE token = nullptr;
    NTSTATUS status =
        NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<uint8_t> buffer(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                luids.size() * sizeof(LUID_AND_ATTRIBUTES));
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
    privileges->PrivilegeCount = static_cast<ULONG>(luids.size());
    ULONG i = 0;
    for (const ULONG luid : luids) {
        privileges->Privileges[i++] = LUID_AND_ATTRIBUTES{{luid, 0}, SE_PRIVILEGE_ENABLED};
    }
    status = NtAdjustPrivilegesToken(token, FALSE_B, privileges, 0, nullptr, nullptr);
    NtClose(token);
    return status;
}

// Every test runs with both stores of file data: extended attributes and the
// machine's metadata folder.
class StandInSecurity : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!GetParam()) {
            root_.WriteMachineFile("settings", "extended-attributes = off\n");
        }
    }
    HANDLE NewFile(const std::u16string& name, std::string_view content = "data") {
        HANDLE file = nullptr;
        EXPECT_EQ(Create(name, &file, GENERIC_READ | GENERIC_WRITE | WRITE_DAC | READ_CONTROL,
                         kShareAll, FILE_CREATE),
                  STATUS_SUCCESS);
        EXPECT_EQ(scx_test::WriteAll(file, content, 0), STATUS_SUCCESS);
        return file;
    }
    scx_test::TempStandInRoot root_;
};

TEST_P(StandInSecurity, BuildersMakeWhatTheQueryGivesBack) {
    HANDLE file = NewFile(u"\\??\\C:\\built.txt");
    HeapSid everyone = Everyone();
    ASSERT_EQ(SetDacl(file, {{false, GENERIC_ALL, everyone.sid}}), STATUS_SUCCESS);
    std::vector<uint8_t> descriptor = QuerySecurity(file, DACL_SECURITY_INFORMATION);
    EXPECT_EQ(RtlLengthSecurityDescriptor(descriptor.data()), descriptor.size());
    ACL* dacl = DaclOf(descriptor);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_EQ(RtlGetAce(dacl, 0, &ace), STATUS_SUCCESS);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, FILE_ALL_ACCESS);  // generic rights are stored mapped
    EXPECT_TRUE(RtlEqualSid(&allowed->SidStart, everyone.sid));
    EXPECT_EQ(RtlGetAce(dacl, 1, &ace), STATUS_INVALID_PARAMETER);

    // Limits of the builders.
    alignas(4) uint8_t small[sizeof(ACL) + 8];
    ASSERT_EQ(RtlCreateAcl(reinterpret_cast<ACL*>(small), sizeof(small), ACL_REVISION),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(reinterpret_cast<ACL*>(small), ACL_REVISION, 1, everyone.sid),
              STATUS_ALLOTTED_SPACE_EXCEEDED);
    EXPECT_EQ(RtlCreateAcl(reinterpret_cast<ACL*>(small), sizeof(small), 9),
              STATUS_INVALID_PARAMETER);
    SECURITY_DESCRIPTOR sd;
    EXPECT_EQ(RtlCreateSecurityDescriptor(&sd, 2), STATUS_UNKNOWN_REVISION);
    EXPECT_EQ(RtlLengthRequiredSid(2), 16u);
    EXPECT_EQ(*RtlSubAuthorityCountSid(everyone.sid), 1);
    EXPECT_EQ(RtlIdentifierAuthoritySid(everyone.sid)->Value[5], 1);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

TEST_P(StandInSecurity, ADenyingDaclIsEnforcedUntilChanged) {
    HANDLE file = NewFile(u"\\??\\C:\\locked.txt");
    HeapSid everyone = Everyone();
    // The shape that "grant read and retry" looks for: one entry for
    // Everyone, without the read rights.
    ASSERT_EQ(SetDacl(file, {{false, FILE_WRITE_DATA | SYNCHRONIZE, everyone.sid}}),
              STATUS_SUCCESS);
    ASSERT_EQ(NtClose(file), STATUS_SUCCESS);
    HANDLE reader = nullptr;
    EXPECT_EQ(Open(u"\\??\\C:\\locked.txt", &reader, GENERIC_READ), STATUS_ACCESS_DENIED);
    std::string content;
    EXPECT_EQ(scx_test::ReadAll(u"\\??\\C:\\locked.txt", &content), STATUS_ACCESS_DENIED);
    // Attributes stay readable; the owner may always rewrite the DACL.
    ASSERT_EQ(Open(u"\\??\\C:\\locked.txt", &reader, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(reader), STATUS_SUCCESS);
    HANDLE owner = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\locked.txt", &owner, WRITE_DAC | READ_CONTROL), STATUS_SUCCESS);
    ASSERT_EQ(SetDacl(owner, {{false, GENERIC_READ, everyone.sid}}), STATUS_SUCCESS);
    ASSERT_EQ(NtClose(owner), STATUS_SUCCESS);
    EXPECT_EQ(scx_test::ReadAll(u"\\??\\C:\\locked.txt", &content), STATUS_SUCCESS);
    EXPECT_EQ(content, "data");
    // Writing was not granted this time; a deny entry wins over a later allow.
    HANDLE writer = nullptr;
    EXPECT_EQ(Open(u"\\??\\C:\\locked.txt", &writer, GENERIC_WRITE), STATUS_ACCESS_DENIED);
    ASSERT_EQ(Open(u"\\??\\C:\\locked.txt", &owner, WRITE_DAC), STATUS_SUCCESS);
    ASSERT_EQ(
        SetDacl(owner, {{true, FILE_READ_DATA, everyone.sid}, {false, GENERIC_ALL, everyone.sid}}),
        STATUS_SUCCESS);
    ASSERT_EQ(NtClose(owner), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\??\\C:\\locked.txt", &reader, GENERIC_READ), STATUS_ACCESS_DENIED);
    ASSERT_EQ(Open(u"\\??\\C:\\locked.txt", &writer, GENERIC_WRITE | DELETE), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(writer), STATUS_SUCCESS);
    // A maximum-allowed open gets what is granted, and no more.
    HANDLE maximum = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\locked.txt", &maximum, MAXIMUM_ALLOWED), STATUS_SUCCESS);
    alignas(8) char buffer[8];
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at{};
    EXPECT_EQ(
        NtReadFile(maximum, nullptr, nullptr, nullptr, &io, buffer, sizeof(buffer), &at, nullptr),
        STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(maximum), STATUS_SUCCESS);
}

TEST_P(StandInSecurity, TakingOwnershipOpensADenyAllFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs an administrator's token";
    }
    HANDLE file = NewFile(u"\\??\\C:\\stranger.txt");
    // The machine's domain user of uid 4242.
    HeapSid stranger(SECURITY_NT_AUTHORITY, {21, 1000, 2000, 3000, 1000 + 4242});
    Descriptor deny_all({}, stranger.sid);
    // Giving a file away needs the restore privilege.
    EXPECT_EQ(NtSetSecurityObject(file, OWNER_SECURITY_INFORMATION, &deny_all.sd),
              STATUS_ACCESS_DENIED);  // the handle lacks WRITE_OWNER
    HANDLE owner_handle = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\stranger.txt", &owner_handle, WRITE_OWNER | WRITE_DAC),
              STATUS_SUCCESS);
    EXPECT_EQ(NtSetSecurityObject(owner_handle, OWNER_SECURITY_INFORMATION, &deny_all.sd),
              STATUS_INVALID_OWNER);
    ASSERT_EQ(EnablePrivileges({SE_RESTORE_PRIVILEGE}), STATUS_SUCCESS);
    ASSERT_EQ(
        NtSetSecurityObject(owner_handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &deny_all.sd),
        STATUS_SUCCESS);
    EXPECT_EQ(NtClose(owner_handle), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat((root_.DriveC() + "/stranger.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);

    // Not the owner and nothing granted: even WRITE_DAC is refused, and
    // WRITE_OWNER only comes with the take-ownership privilege. An open for
    // backup gets what the restore privilege lets it write, as on Windows.
    HANDLE handle = nullptr;
    EXPECT_EQ(OpenFor(u"\\??\\C:\\stranger.txt", &handle, WRITE_DAC), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenFor(u"\\??\\C:\\stranger.txt", &handle, FILE_WRITE_DATA), STATUS_ACCESS_DENIED);
    ASSERT_EQ(OpenFor(u"\\??\\C:\\stranger.txt", &handle, FILE_WRITE_DATA | WRITE_DAC,
                      FILE_OPEN_FOR_BACKUP_INTENT),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(OpenFor(u"\\??\\C:\\stranger.txt", &handle, WRITE_OWNER), STATUS_ACCESS_DENIED);
    ASSERT_EQ(EnablePrivileges({SE_TAKE_OWNERSHIP_PRIVILEGE}), STATUS_SUCCESS);
    ASSERT_EQ(OpenFor(u"\\??\\C:\\stranger.txt", &handle, WRITE_OWNER), STATUS_SUCCESS);
    HANDLE token = nullptr;
    ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
    alignas(8) uint8_t user[128];
    ULONG length = 0;
    ASSERT_EQ(NtQueryInformationToken(token, TokenUser, user, sizeof(user), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
    SECURITY_DESCRIPTOR mine{};
    ASSERT_EQ(RtlCreateSecurityDescriptor(&mine, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetOwnerSecurityDescriptor(&mine, reinterpret_cast<TOKEN_USER*>(user)->User.Sid,
                                            FALSE_B),
              STATUS_SUCCESS);
    ASSERT_EQ(NtSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, &mine), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    ASSERT_EQ(stat((root_.DriveC() + "/stranger.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(OpenFor(u"\\??\\C:\\stranger.txt", &handle, WRITE_DAC), STATUS_SUCCESS);
    HeapSid everyone = Everyone();
    ASSERT_EQ(SetDacl(handle, {{false, GENERIC_READ, everyone.sid}}), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    std::string content;
    EXPECT_EQ(scx_test::ReadAll(u"\\??\\C:\\stranger.txt", &content), STATUS_SUCCESS);
}

// The owner a descriptor reports is the host file's, whatever the stored
// data says (another user who owns the host file may write that), and a new
// owner is a host owner or none.
TEST_P(StandInSecurity, TheOwnerIsTheHostOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "gives a file to another user";
    }
    HANDLE file = NewFile(u"\\??\\C:\\theirs.txt");
    HeapSid everyone = Everyone();
    ASSERT_EQ(SetDacl(file, {{false, GENERIC_ALL, everyone.sid}}), STATUS_SUCCESS);
    HeapSid administrators(SECURITY_NT_AUTHORITY,
                           {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    HeapSid nobody(SECURITY_NT_AUTHORITY, {21, 1000, 2000, 3000, 1000 + 65534});
    const std::string host = root_.DriveC() + "/theirs.txt";
    struct Case {
        uid_t uid;
        PSID reported;
    } cases[] = {{65534, nobody.sid}, {0, administrators.sid}};
    for (const Case& c : cases) {
        ASSERT_EQ(chown(host.c_str(), c.uid, static_cast<gid_t>(-1)), 0);
        std::vector<uint8_t> descriptor =
            QuerySecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
        PSID owner = nullptr;
        BOOLEAN defaulted = FALSE_B;
        ASSERT_EQ(RtlGetOwnerSecurityDescriptor(descriptor.data(), &owner, &defaulted),
                  STATUS_SUCCESS);
        ASSERT_NE(owner, nullptr);
        EXPECT_TRUE(RtlEqualSid(owner, c.reported)) << c.uid;
        ASSERT_NE(DaclOf(descriptor), nullptr);  // still the stored descriptor
        EXPECT_EQ(DaclOf(descriptor)->AceCount, 1);
    }
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);

    // An owner no host user stands for cannot be given, even with the
    // restore privilege; one that is becomes the host's owner.
    ASSERT_EQ(EnablePrivileges({SE_RESTORE_PRIVILEGE}), STATUS_SUCCESS);
    ASSERT_EQ(OpenFor(u"\\??\\C:\\theirs.txt", &file, WRITE_OWNER), STATUS_SUCCESS);
    HeapSid foreign(SECURITY_NT_AUTHORITY, {21, 1, 2, 3, 4242});
    Descriptor foreign_owner({}, foreign.sid);
    EXPECT_EQ(NtSetSecurityObject(file, OWNER_SECURITY_INFORMATION, &foreign_owner.sd),
              STATUS_INVALID_OWNER);
    Descriptor nobody_owner({}, nobody.sid);
    EXPECT_EQ(NtSetSecurityObject(file, OWNER_SECURITY_INFORMATION, &nobody_owner.sd),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST_P(StandInSecurity, WithoutAStoredDescriptorOneIsDerivedFromTheHost) {
    WriteHostFile(root_.DriveC() + "/plain.txt", "x");
    ASSERT_EQ(chmod((root_.DriveC() + "/plain.txt").c_str(), 0644), 0);
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\plain.txt", &file, READ_CONTROL), STATUS_SUCCESS);
    std::vector<uint8_t> descriptor =
        QuerySecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    PSID owner = nullptr;
    BOOLEAN defaulted = FALSE_B;
    ASSERT_EQ(RtlGetOwnerSecurityDescriptor(descriptor.data(), &owner, &defaulted), STATUS_SUCCESS);
    ASSERT_NE(owner, nullptr);
    if (geteuid() == 0) {
        HeapSid administrators(SECURITY_NT_AUTHORITY,
                               {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
        EXPECT_TRUE(RtlEqualSid(owner, administrators.sid));
    }
    // Owner and Everyone, Everyone reading from the "other" bits.
    ACL* dacl = DaclOf(descriptor);
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    void* ace = nullptr;
    ASSERT_EQ(RtlGetAce(dacl, 1, &ace), STATUS_SUCCESS);
    EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, FILE_GENERIC_READ);
    // Not enforced: the host decides.
    ULONG needed = 0;
    uint8_t tiny[8];
    EXPECT_EQ(NtQuerySecurityObject(file, DACL_SECURITY_INFORMATION, tiny, sizeof(tiny), &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    ASSERT_EQ(Open(u"\\??\\C:\\plain.txt", &file, FILE_READ_ATTRIBUTES), STATUS_SUCCESS);
    EXPECT_EQ(NtQuerySecurityObject(file, DACL_SECURITY_INFORMATION, tiny, sizeof(tiny), &needed),
              STATUS_ACCESS_DENIED);  // no READ_CONTROL on the handle
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

// A copy given the descriptor of a file that stores none ends up as that file
// is on the host, its owner and mode bits, and stores none either, so what
// the host enforced stays what it enforces; any other descriptor is stored.
TEST_P(StandInSecurity, ADescriptorOfTheHostsShapeIsKeptAsOwnerAndMode) {
    const std::string original = root_.DriveC() + "/original.exe";
    WriteHostFile(original, "x");
    ASSERT_EQ(chmod(original.c_str(), 0751), 0);
    const uid_t owner = geteuid() == 0 ? 1234 : geteuid();
    ASSERT_EQ(chown(original.c_str(), owner, static_cast<gid_t>(-1)), 0);
    HANDLE file = nullptr;
    ASSERT_EQ(Open(u"\\??\\C:\\original.exe", &file, READ_CONTROL), STATUS_SUCCESS);
    constexpr SECURITY_INFORMATION kParts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    std::vector<uint8_t> descriptor = QuerySecurity(file, kParts);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    ASSERT_EQ(EnablePrivileges({SE_RESTORE_PRIVILEGE}),
              geteuid() == 0 ? STATUS_SUCCESS : STATUS_NOT_ALL_ASSIGNED);

    EXPECT_EQ(NtClose(NewFile(u"\\??\\C:\\copy.exe")), STATUS_SUCCESS);
    HANDLE copy = nullptr;
    ASSERT_EQ(OpenFor(u"\\??\\C:\\copy.exe", &copy, WRITE_OWNER | WRITE_DAC | READ_CONTROL),
              STATUS_SUCCESS);
    EXPECT_EQ(NtSetSecurityObject(copy, kParts, descriptor.data()), STATUS_SUCCESS);
    EXPECT_EQ(QuerySecurity(copy, kParts), descriptor);
    struct stat st {};
    ASSERT_EQ(stat((root_.DriveC() + "/copy.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_mode & 0707, 0701u);
    // Nothing stored: a later change of the host's mode shows.
    ASSERT_EQ(chmod((root_.DriveC() + "/copy.exe").c_str(), 0755), 0);
    EXPECT_NE(QuerySecurity(copy, kParts), descriptor);

    HeapSid everyone = Everyone();
    ASSERT_EQ(SetDacl(copy, {{false, FILE_GENERIC_READ, everyone.sid}}), STATUS_SUCCESS);
    ASSERT_EQ(chmod((root_.DriveC() + "/copy.exe").c_str(), 0700), 0);
    std::vector<uint8_t> stored = QuerySecurity(copy, DACL_SECURITY_INFORMATION);
    ASSERT_NE(DaclOf(stored), nullptr);
    EXPECT_EQ(DaclOf(stored)->AceCount, 1);
    EXPECT_EQ(NtClose(copy), STATUS_SUCCESS);
}

TEST_P(StandInSecurity, ADescriptorGivenAtCreationIsKept) {
    HeapSid everyone = Everyone();
    Descriptor read_only({{false, GENERIC_READ, everyone.sid}});
    NtName name(u"\\??\\C:\\born.txt");
    name.attributes.SecurityDescriptor = &read_only.sd;
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &name.attributes, &io, nullptr, 0,
                           kShareAll, FILE_CREATE, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\??\\C:\\born.txt", &file, GENERIC_WRITE), STATUS_ACCESS_DENIED);
    ASSERT_EQ(Open(u"\\??\\C:\\born.txt", &file, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
}

TEST_P(StandInSecurity, LargeAndDamagedDescriptors) {
    HANDLE file = NewFile(u"\\??\\C:\\many.txt");
    // More than fits a first read of the stored data.
    std::deque<HeapSid> sids;
    std::vector<AceSpec> aces;
    for (ULONG i = 0; i < 300; ++i) {
        sids.emplace_back(SECURITY_NT_AUTHORITY, std::initializer_list<ULONG>{21, 7, 7, 7, i});
    }
    for (const HeapSid& sid : sids) {
        aces.push_back({false, FILE_GENERIC_READ, sid.sid});
    }
    ASSERT_EQ(SetDacl(file, aces), STATUS_SUCCESS);
    std::vector<uint8_t> descriptor = QuerySecurity(file, DACL_SECURITY_INFORMATION);
    ASSERT_GT(descriptor.size(), 4096u);
    ASSERT_NE(DaclOf(descriptor), nullptr);
    EXPECT_EQ(DaclOf(descriptor)->AceCount, 300);
    EXPECT_EQ(NtClose(file), STATUS_SUCCESS);

    // A damaged stored descriptor denies everything but the way back.
    if (!GetParam()) {
        // The file's entry: its name ends in the file's inode.
        struct stat st {};
        ASSERT_EQ(stat((root_.DriveC() + "/many.txt").c_str(), &st), 0);
        char tail[64];
        std::snprintf(tail, sizeof(tail), "-%llx.security",
                      static_cast<unsigned long long>(st.st_ino));
        std::string entry;
        for (const auto& each : std::filesystem::directory_iterator(root_.path() + "/metadata")) {
            if (each.path().filename().string().ends_with(tail)) {
                entry = each.path().string();
            }
        }
        ASSERT_FALSE(entry.empty());
        WriteHostFile(entry, std::string("0\n\x01\x00\x04", 5));
        HANDLE reader = nullptr;
        EXPECT_EQ(Open(u"\\??\\C:\\many.txt", &reader, GENERIC_READ), STATUS_ACCESS_DENIED);
        if (geteuid() == 0) {
            ASSERT_EQ(OpenFor(u"\\??\\C:\\many.txt", &reader, WRITE_DAC), STATUS_SUCCESS);
            EXPECT_EQ(NtClose(reader), STATUS_SUCCESS);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, StandInSecurity, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "xattr" : "metadata"; });

class StandInToken : public ::testing::Test {
protected:
    scx_test::TempStandInRoot root_;
};

std::vector<LUID_AND_ATTRIBUTES> Privileges(HANDLE token) {
    alignas(8) uint8_t buffer[1024];
    ULONG length = 0;
    EXPECT_EQ(NtQueryInformationToken(token, TokenPrivileges, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    const auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
    return std::vector<LUID_AND_ATTRIBUTES>(privileges->Privileges,
                                            privileges->Privileges + privileges->PrivilegeCount);
}

bool Enabled(HANDLE token, ULONG luid) {
    for (const LUID_AND_ATTRIBUTES& privilege : Privileges(token)) {
        if (privilege.Luid.LowPart == luid) {
            return (privilege.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    return false;
}

// The adjustment the platform layer makes: 9, 18 and 20 in one call.
NTSTATUS AdjustThree(HANDLE token, TOKEN_PRIVILEGES* previous, ULONG previous_size, ULONG* needed) {
    alignas(8) uint8_t buffer[64];
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
    privileges->PrivilegeCount = 3;
    privileges->Privileges[0] = {{SE_TAKE_OWNERSHIP_PRIVILEGE, 0}, SE_PRIVILEGE_ENABLED};
    privileges->Privileges[1] = {{SE_RESTORE_PRIVILEGE, 0}, SE_PRIVILEGE_ENABLED};
    privileges->Privileges[2] = {{SE_DEBUG_PRIVILEGE, 0}, SE_PRIVILEGE_ENABLED};
    return NtAdjustPrivilegesToken(token, FALSE_B, privileges, previous_size, previous, needed);
}

TEST_F(StandInToken, RootEnablesThePrivileges) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    HANDLE token = nullptr;
    ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token),
              STATUS_SUCCESS);
    EXPECT_FALSE(Enabled(token, SE_DEBUG_PRIVILEGE));
    alignas(8) uint8_t previous[64];
    ULONG needed = 0;
    EXPECT_EQ(AdjustThree(token, reinterpret_cast<TOKEN_PRIVILEGES*>(previous), 8, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 4u + 3 * 12);
    EXPECT_FALSE(Enabled(token, SE_DEBUG_PRIVILEGE));  // a failed call changes nothing
    ASSERT_EQ(AdjustThree(token, reinterpret_cast<TOKEN_PRIVILEGES*>(previous), sizeof(previous),
                          &needed),
              STATUS_SUCCESS);
    const auto* old = reinterpret_cast<TOKEN_PRIVILEGES*>(previous);
    ASSERT_EQ(old->PrivilegeCount, 3u);
    EXPECT_EQ(old->Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);
    for (const ULONG luid :
         {SE_TAKE_OWNERSHIP_PRIVILEGE, SE_RESTORE_PRIVILEGE, SE_DEBUG_PRIVILEGE}) {
        EXPECT_TRUE(Enabled(token, luid)) << luid;
    }
    // Again: nothing changes, nothing to report.
    ASSERT_EQ(AdjustThree(token, reinterpret_cast<TOKEN_PRIVILEGES*>(previous), sizeof(previous),
                          &needed),
              STATUS_SUCCESS);
    EXPECT_EQ(old->PrivilegeCount, 0u);
    // A privilege the token lacks: the rest still apply.
    alignas(8) uint8_t buffer[32];
    auto* request = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
    request->PrivilegeCount = 2;
    request->Privileges[0] = {{2, 0}, SE_PRIVILEGE_ENABLED};  // create-token
    request->Privileges[1] = {{SE_DEBUG_PRIVILEGE, 0}, 0};
    EXPECT_EQ(NtAdjustPrivilegesToken(token, FALSE_B, request, 0, nullptr, nullptr),
              STATUS_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(Enabled(token, SE_DEBUG_PRIVILEGE));
    EXPECT_EQ(NtAdjustPrivilegesToken(token, TRUE_B, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_FALSE(Enabled(token, SE_TAKE_OWNERSHIP_PRIVILEGE));

    // The user is Local System, an administrator whose user key exists.
    alignas(8) uint8_t user[64];
    ASSERT_EQ(NtQueryInformationToken(token, TokenUser, user, sizeof(user), &needed),
              STATUS_SUCCESS);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    HeapSid system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
    EXPECT_TRUE(RtlEqualSid(sid, system.sid));
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\User\\S-1-5-18", &key, KEY_ALL_ACCESS), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
}

TEST_F(StandInToken, APlainUserHoldsNone) {
    root_.WriteMachineFile("settings", "user = plain\n");
    HANDLE token = nullptr;
    ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token),
              STATUS_SUCCESS);
    ULONG needed = 0;
    EXPECT_EQ(AdjustThree(token, nullptr, 0, &needed), STATUS_NOT_ALL_ASSIGNED);
    EXPECT_FALSE(Enabled(token, SE_TAKE_OWNERSHIP_PRIVILEGE));
    EXPECT_TRUE(Enabled(token, SE_CHANGE_NOTIFY_PRIVILEGE));

    // Groups: no Administrators.
    alignas(8) uint8_t groups[512];
    ASSERT_EQ(NtQueryInformationToken(token, TokenGroups, groups, sizeof(groups), &needed),
              STATUS_SUCCESS);
    HeapSid administrators(SECURITY_NT_AUTHORITY,
                           {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    const auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups);
    for (ULONG i = 0; i < list->GroupCount; ++i) {
        EXPECT_FALSE(RtlEqualSid(list->Groups[i].Sid, administrators.sid));
    }
    EXPECT_EQ(NtQueryInformationToken(token, TokenGroups, groups, 8, &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(NtQueryInformationToken(token, static_cast<TOKEN_INFORMATION_CLASS>(40), groups,
                                      sizeof(groups), &needed),
              STATUS_INVALID_INFO_CLASS);

    // The machine's keys can be read, not written; the user's own can.
    HANDLE key = nullptr;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine", &key, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    EXPECT_EQ(CreateKey(u"\\Registry\\Machine\\SOFTWARE", &key), STATUS_ACCESS_DENIED);
    alignas(8) uint8_t user[64];
    ASSERT_EQ(NtQueryInformationToken(token, TokenUser, user, sizeof(user), &needed),
              STATUS_SUCCESS);
    const auto* sid = static_cast<SID*>(reinterpret_cast<TOKEN_USER*>(user)->User.Sid);
    std::u16string path = u"\\Registry\\User\\S-1-5";
    for (UCHAR i = 0; i < sid->SubAuthorityCount; ++i) {
        for (const char c : "-" + std::to_string(sid->SubAuthority[i])) {
            path.push_back(static_cast<char16_t>(c));
        }
    }
    ASSERT_EQ(CreateKey(path + u"\\Software", &key), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);

    // Handle rights are checked.
    EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
    ASSERT_EQ(NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token), STATUS_SUCCESS);
    EXPECT_EQ(NtAdjustPrivilegesToken(token, TRUE_B, nullptr, 0, nullptr, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
    EXPECT_EQ(NtOpenProcessToken(reinterpret_cast<HANDLE>(8), TOKEN_QUERY, &token),
              STATUS_INVALID_HANDLE);
}

class StandInKeySecurity : public ::testing::Test {
protected:
    scx_test::TempStandInRoot root_;
};

TEST_F(StandInKeySecurity, ADenyAllKeyOpensAgainWithItsParentsDescriptor) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs an administrator's token";
    }
    // A service key locked by a deny-all DACL, as malware leaves it.
    root_.ImportRegistry(
        "SCOUREX REGISTRY 1\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services]\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\evil]\n"
        "!owner=S-1-5-32-544\n"
        "!dacl\n"
        "\"ImagePath\"=\"x.sys\"\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\evil\\Parameters]\n");
    const std::u16string services = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services";
    HANDLE key = nullptr;
    EXPECT_EQ(OpenKey(services + u"\\evil", &key, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS),
              STATUS_ACCESS_DENIED);
    // Its subkey inherits the lock.
    EXPECT_EQ(OpenKey(services + u"\\evil\\Parameters", &key, KEY_READ), STATUS_ACCESS_DENIED);
    // The owner may still rewrite it: copy the Services key's owner and DACL.
    HANDLE parent = nullptr;
    ASSERT_EQ(OpenKey(services, &parent, READ_CONTROL | KEY_ENUMERATE_SUB_KEYS), STATUS_SUCCESS);
    std::vector<uint8_t> descriptor =
        QuerySecurity(parent, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    ASSERT_EQ(OpenKey(services + u"\\evil", &key, WRITE_DAC | WRITE_OWNER), STATUS_ACCESS_DENIED);
    ASSERT_EQ(OpenKey(services + u"\\evil", &key, WRITE_DAC), STATUS_SUCCESS);
    ASSERT_EQ(NtSetSecurityObject(key, DACL_SECURITY_INFORMATION, descriptor.data()),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    ASSERT_EQ(OpenKey(services + u"\\evil", &key, KEY_READ | DELETE), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(key), STATUS_SUCCESS);
    EXPECT_EQ(NtClose(parent), STATUS_SUCCESS);
    // The change is in the store, as registry text.
    std::string text;
    ASSERT_TRUE(StandInRegistryExport(services + u"\\evil", &text));
    EXPECT_NE(text.find("!allow=S-1-1-0 00020019\n"), std::string::npos) << text;
}

}  // namespace
