// Security descriptors as the stand-in keeps them: owner, group and a DACL of
// allow and deny entries, with their self-relative byte form and SID texts.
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
    bool operator==(const Security&) const = default;
};

// Bounds of what a stored or passed descriptor may hold.
constexpr size_t kMaxAces = 1024;

// The self-relative form of the parts `information` names.
std::string SelfRelativeForm(const Security& security, SECURITY_INFORMATION information);
// Reads a self-relative descriptor of `size` bytes; false when it is malformed.
bool ParseSelfRelative(const void* data, size_t size, Security* security);
// Reads a caller's descriptor in either form. Pointers of the absolute form
// are the caller's own; every length is checked against the structures.
NTSTATUS ParseDescriptor(const void* descriptor, Security* security, USHORT* control);

// SID and ACL walkers over caller memory: the byte length of a valid SID or
// ACL within `available` bytes, 0 when it is not valid.
size_t ValidSidLength(const void* sid, size_t available);
size_t ValidAclLength(const void* acl, size_t available);

}  // namespace standin
