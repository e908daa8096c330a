// Security descriptors as the stand-in keeps them: owner, group, a DACL of
// allow and deny entries, the SACL as it was given and the control flags of
// inheritance, with their self-relative byte form and SID texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/security.h"

namespace standin {

struct Sid {
    uint8_t revision = SID_REVISION;
    std::array<uint8_t, 6> authority{};
    std::vector<uint32_t> subs;
    bool operator==(const Sid&) const = default;
};

Sid MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<uint32_t> subs);
Sid EveryoneSid();
Sid AdministratorsSid();
Sid SystemSid();

// The SID's bytes in its documented layout.
std::string SidBytes(const Sid& sid);
// "S-1-5-32-544"; the authority in hex ("0x...") when it does not fit 32 bits.
std::string SidText(const Sid& sid);
bool ParseSidText(std::string_view text, Sid* sid);

struct Ace {
    uint8_t type = ACCESS_ALLOWED_ACE_TYPE;  // allowed or denied
    uint8_t flags = 0;
    uint32_t mask = 0;
    Sid sid;
    bool operator==(const Ace&) const = default;
};

struct Security {
    std::optional<Sid> owner;
    std::optional<Sid> group;
    bool dacl_present = false;  // no DACL grants everything
    std::vector<Ace> dacl;      // empty and present denies everything
    bool sacl_present = false;
    std::string sacl;    // the SACL's bytes: nothing checks access by it
    USHORT control = 0;  // of kKeptControl only
    // Windows writes the ACLs before the SIDs; a descriptor given whole
    // keeps the order it came in.
    bool acls_first = false;
    bool operator==(const Security&) const = default;
};

// The control flags a descriptor keeps: defaulted, inheritance asked for,
// inherited and protected, each with the part it belongs to.
constexpr USHORT kOwnerControl = SE_OWNER_DEFAULTED;
constexpr USHORT kGroupControl = SE_GROUP_DEFAULTED;
constexpr USHORT kDaclControl =
    SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERIT_REQ | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;
constexpr USHORT kSaclControl =
    SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERIT_REQ | SE_SACL_AUTO_INHERITED | SE_SACL_PROTECTED;
constexpr USHORT kKeptControl = kOwnerControl | kGroupControl | kDaclControl | kSaclControl;

// Bounds of what a stored or passed descriptor may hold.
constexpr size_t kMaxAces = 1024;

// The self-relative form of the parts `information` names.
std::string SelfRelativeForm(const Security& security, SECURITY_INFORMATION information);
// Reads a self-relative descriptor of `size` bytes; false when it is malformed.
bool ParseSelfRelative(const void* data, size_t size, Security* security);
// Reads a caller's descriptor in either form. Pointers of the absolute form
// are the caller's own; every length is checked against the structures.
NTSTATUS ParseDescriptor(const void* descriptor, Security* security, USHORT* control);

// Rights the generic ones stand for, per object type.
struct GenericMapping {
    ACCESS_MASK read;
    ACCESS_MASK write;
    ACCESS_MASK execute;
    ACCESS_MASK all;
};
ACCESS_MASK MapGeneric(ACCESS_MASK access, const GenericMapping& mapping);
// ACE masks hold no generic rights once stored, as on Windows.
void MapGenericAces(Security* security, const GenericMapping& mapping);

// The process token of the stand-in user.
struct TokenGroup {
    Sid sid;
    uint32_t attributes;
};
struct TokenPrivilege {
    uint32_t luid;
    uint32_t attributes;
};
struct Token {
    Sid user;
    std::vector<TokenGroup> groups;
    std::vector<TokenPrivilege> privileges;
};

// An administrator is Local System with the Administrators group and the
// privileges an administrator holds (all disabled but change-notify); a plain
// user has a user SID of the machine's domain, Users and no privilege worth
// the name.
Token MakeToken(bool administrator, uint32_t uid);
// Who owns a host file whose owner is `uid`: Administrators for root, else a
// user SID of the machine's domain.
Sid OwnerOfUid(uint32_t uid);
bool TokenHolds(const Token& token, const Sid& sid);  // the user or an enabled group
// The owner of what the token's user creates: Administrators for an
// administrator, else the user.
Sid DefaultOwner(const Token& token);
bool TokenMayOwn(const Token& token, const Sid& sid);
bool PrivilegeEnabled(const Token& token, uint32_t luid);

// Checks `desired` (generic rights mapped; MAXIMUM_ALLOWED asks for all
// that is granted) against `security` for `token`. The owner always has
// READ_CONTROL and WRITE_DAC, the take-ownership privilege gives WRITE_OWNER,
// and `implicit` rights are granted whatever the DACL says. Deny and allow
// entries decide each right in their order. `granted` receives the rights of
// the handle.
NTSTATUS AccessCheck(const Token& token, const Security& security, ACCESS_MASK desired,
                     const GenericMapping& mapping, ACCESS_MASK implicit, ACCESS_MASK* granted);

// Replaces the parts `information` names (and `given` carries) in `base`;
// STATUS_INVALID_OWNER for an owner the token may not set.
NTSTATUS MergeSecurity(const Token& token, const Security& given, SECURITY_INFORMATION information,
                       const GenericMapping& mapping, Security* base);

// SID and ACL walkers over caller memory: the byte length of a valid SID or
// ACL within `available` bytes, 0 when it is not valid.
size_t ValidSidLength(const void* sid, size_t available);
size_t ValidAclLength(const void* acl, size_t available);
// The length of an ACL whose entries, of any type, lie inside it; 0 when not.
size_t RawAclLength(const void* acl, size_t available);

}  // namespace standin
