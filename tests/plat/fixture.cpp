#include "tests/plat/fixture.h"

#include <sys/stat.h>

namespace plat_test {

std::vector<uint8_t> MakeSid(UCHAR authority, std::initializer_list<ULONG> subs) {
    std::vector<uint8_t> sid(RtlLengthRequiredSid(static_cast<ULONG>(subs.size())));
    SID_IDENTIFIER_AUTHORITY value{{0, 0, 0, 0, 0, authority}};
    EXPECT_EQ(RtlInitializeSid(sid.data(), &value, static_cast<UCHAR>(subs.size())),
              STATUS_SUCCESS);
    ULONG index = 0;
    for (const ULONG sub : subs) {
        *RtlSubAuthoritySid(sid.data(), index++) = sub;
    }
    return sid;
}

std::vector<uint8_t> EveryoneSid() {
    return MakeSid(1, {SECURITY_WORLD_RID});
}

std::vector<uint8_t> AdministratorsSid() {
    return MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

std::vector<uint8_t> OtherUserSid() {
    return MakeSid(5, {SECURITY_NT_NON_UNIQUE, 1000, 2000, 3000, 4242});
}

std::vector<uint8_t> OwnerAndDacl(HANDLE object) {
    ULONG needed = 0;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    EXPECT_EQ(NtQuerySecurityObject(object, parts, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    std::vector<uint8_t> bytes(needed);
    EXPECT_EQ(NtQuerySecurityObject(object, parts, bytes.data(), needed, &needed), STATUS_SUCCESS);
    return bytes;
}

std::vector<Ace> DaclEntries(HANDLE object, bool* present) {
    std::vector<uint8_t> descriptor = OwnerAndDacl(object);
    BOOLEAN has = FALSE_B;
    BOOLEAN defaulted = FALSE_B;
    ACL* dacl = nullptr;
    EXPECT_EQ(RtlGetDaclSecurityDescriptor(descriptor.data(), &has, &dacl, &defaulted),
              STATUS_SUCCESS);
    if (present != nullptr) {
        *present = has != 0;
    }
    std::vector<Ace> aces;
    for (ULONG i = 0; has != 0 && dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        EXPECT_EQ(RtlGetAce(dacl, i, &ace), STATUS_SUCCESS);
        const auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        auto* sid = const_cast<ULONG*>(&entry->SidStart);
        const auto* first = reinterpret_cast<const uint8_t*>(sid);
        aces.push_back({entry->Header.AceType == ACCESS_DENIED_ACE_TYPE, entry->Mask,
                        std::vector<uint8_t>(first, first + RtlLengthSid(sid))});
    }
    return aces;
}

NTSTATUS SetSecurity(HANDLE object, const std::vector<Ace>& aces,
                     const std::vector<uint8_t>& owner) {
    std::vector<ULONG> acl(4096);
    auto* list = reinterpret_cast<ACL*>(acl.data());
    EXPECT_EQ(RtlCreateAcl(list, 4096 * sizeof(ULONG), ACL_REVISION), STATUS_SUCCESS);
    std::vector<std::vector<uint8_t>> sids;
    for (const Ace& ace : aces) {
        sids.push_back(ace.sid);
        EXPECT_EQ(ace.deny
                      ? RtlAddAccessDeniedAce(list, ACL_REVISION, ace.mask, sids.back().data())
                      : RtlAddAccessAllowedAce(list, ACL_REVISION, ace.mask, sids.back().data()),
                  STATUS_SUCCESS);
    }
    SECURITY_DESCRIPTOR sd{};
    RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    RtlSetDaclSecurityDescriptor(&sd, TRUE_B, list, FALSE_B);
    SECURITY_INFORMATION parts = DACL_SECURITY_INFORMATION;
    std::vector<uint8_t> owner_copy = owner;
    if (!owner.empty()) {
        RtlSetOwnerSecurityDescriptor(&sd, owner_copy.data(), FALSE_B);
        parts |= OWNER_SECURITY_INFORMATION;
    }
    return NtSetSecurityObject(object, parts, &sd);
}

void PlatTest::SetUp() {
    const NTSTATUS status = PlatEnablePrivileges();
    if (status == STATUS_NOT_ALL_ASSIGNED) {
        GTEST_SKIP() << "needs an administrator's token (run as root)";
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
}

std::string PlatTest::Host(std::u16string_view dos) const {
    EXPECT_TRUE(dos.substr(0, 3) == u"C:\\");
    std::string path = root_.DriveC();
    for (const char16_t unit : dos.substr(2)) {
        path.push_back(unit == '\\' ? '/' : static_cast<char>(unit));
    }
    return path;
}

void PlatTest::WriteFile(std::u16string_view dos, std::string_view content) {
    scx_test::WriteHostFile(Host(dos), content);
}

std::string PlatTest::ReadFile(std::u16string_view dos) const {
    return scx_test::ReadHostFile(Host(dos));
}

bool PlatTest::Exists(std::u16string_view dos) const {
    return scx_test::HostPathExists(Host(dos));
}

HANDLE PlatTest::OpenObject(std::u16string_view path, ACCESS_MASK access) {
    HANDLE object = nullptr;
    const std::u16string text(path);
    EXPECT_EQ(PlatOpenFile(&object, text.c_str(), access, kShareAll, FILE_OPEN), STATUS_SUCCESS)
        << scx_test::Narrow(path);
    return object;
}

NTSTATUS PlatTest::SetFileSecurity(std::u16string_view path, const std::vector<Ace>& aces,
                                   const std::vector<uint8_t>& owner) {
    HANDLE object = OpenObject(path, WRITE_DAC | (owner.empty() ? 0 : WRITE_OWNER));
    const NTSTATUS status = SetSecurity(object, aces, owner);
    NtClose(object);
    return status;
}

std::vector<uint8_t> PlatTest::FileOwnerAndDacl(std::u16string_view path) {
    HANDLE object = OpenObject(path, READ_CONTROL);
    std::vector<uint8_t> bytes = OwnerAndDacl(object);
    NtClose(object);
    return bytes;
}

std::vector<Ace> PlatTest::FileDacl(std::u16string_view path) {
    HANDLE object = OpenObject(path, READ_CONTROL);
    std::vector<Ace> aces = DaclEntries(object);
    NtClose(object);
    return aces;
}

ULONG PlatTest::Attributes(std::u16string_view path) {
    HANDLE object = OpenObject(path, FILE_READ_ATTRIBUTES);
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    EXPECT_EQ(NtQueryInformationFile(object, &io, &basic, sizeof(basic), FileBasicInformation),
              STATUS_SUCCESS);
    NtClose(object);
    return basic.FileAttributes;
}

NTSTATUS PlatTest::SetAttributes(std::u16string_view path, ULONG attributes) {
    HANDLE object = OpenObject(path, FILE_WRITE_ATTRIBUTES);
    FILE_BASIC_INFORMATION basic{};
    basic.FileAttributes = attributes;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtSetInformationFile(object, &io, &basic, sizeof(basic), FileBasicInformation);
    NtClose(object);
    return status;
}

}  // namespace plat_test
