#include "nt/posix/access.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

constexpr size_t kSidHeader = 8;
constexpr size_t kAceHeader = 8;  // ACE_HEADER and the mask

size_t SidLength(const Sid& sid) {
    return kSidHeader + 4 * sid.subs.size();
}

void PutSid(std::string* out, const Sid& sid) {
    out->push_back(static_cast<char>(sid.revision));
    out->push_back(static_cast<char>(sid.subs.size()));
    out->append(reinterpret_cast<const char*>(sid.authority.data()), sid.authority.size());
    for (const uint32_t sub : sid.subs) {
        out->append(reinterpret_cast<const char*>(&sub), 4);
    }
}

Sid ReadSid(const uint8_t* bytes) {
    Sid sid;
    sid.revision = bytes[0];
    std::memcpy(sid.authority.data(), bytes + 2, 6);
    sid.subs.resize(bytes[1]);
    std::memcpy(sid.subs.data(), bytes + kSidHeader, 4 * sid.subs.size());
    return sid;
}

void PutAcl(std::string* out, const std::vector<Ace>& aces) {
    size_t size = sizeof(ACL);
    for (const Ace& ace : aces) {
        size += kAceHeader + SidLength(ace.sid);
    }
    const ACL header{static_cast<UCHAR>(ACL_REVISION), 0, static_cast<USHORT>(size),
                     static_cast<USHORT>(aces.size()), 0};
    out->append(reinterpret_cast<const char*>(&header), sizeof(header));
    for (const Ace& ace : aces) {
        const ACE_HEADER ace_header{ace.type, ace.flags,
                                    static_cast<USHORT>(kAceHeader + SidLength(ace.sid))};
        out->append(reinterpret_cast<const char*>(&ace_header), sizeof(ace_header));
        out->append(reinterpret_cast<const char*>(&ace.mask), 4);
        PutSid(out, ace.sid);
    }
}

// The ACEs of a valid ACL (ValidAclLength said so).
std::vector<Ace> ReadAcl(const uint8_t* bytes) {
    ACL header;
    std::memcpy(&header, bytes, sizeof(header));
    std::vector<Ace> aces;
    size_t at = sizeof(ACL);
    for (USHORT i = 0; i < header.AceCount; ++i) {
        ACE_HEADER ace_header;
        std::memcpy(&ace_header, bytes + at, sizeof(ace_header));
        Ace ace;
        ace.type = ace_header.AceType;
        ace.flags = ace_header.AceFlags;
        std::memcpy(&ace.mask, bytes + at + 4, 4);
        ace.sid = ReadSid(bytes + at + kAceHeader);
        aces.push_back(std::move(ace));
        at += ace_header.AceSize;
    }
    return aces;
}

bool CheckedSid(const void* sid, Sid* out) {
    if (sid == nullptr) {
        return false;
    }
    const size_t length = ValidSidLength(sid, kSidHeader + 4 * SID_MAX_SUB_AUTHORITIES);
    if (length == 0) {
        return false;
    }
    *out = ReadSid(static_cast<const uint8_t*>(sid));
    return true;
}

}  // namespace

std::string SidBytes(const Sid& sid) {
    std::string bytes;
    PutSid(&bytes, sid);
    return bytes;
}

Sid MakeSid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<uint32_t> subs) {
    Sid sid;
    std::memcpy(sid.authority.data(), authority.Value, 6);
    sid.subs = subs;
    return sid;
}

Sid EveryoneSid() {
    return MakeSid(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID});
}

Sid AdministratorsSid() {
    return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

Sid SystemSid() {
    return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
}

ACCESS_MASK MapGeneric(ACCESS_MASK access, const GenericMapping& mapping) {
    ACCESS_MASK mapped = access & ~(GENERIC_ALL | GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ);
    if ((access & GENERIC_READ) != 0) {
        mapped |= mapping.read;
    }
    if ((access & GENERIC_WRITE) != 0) {
        mapped |= mapping.write;
    }
    if ((access & GENERIC_EXECUTE) != 0) {
        mapped |= mapping.execute;
    }
    if ((access & GENERIC_ALL) != 0) {
        mapped |= mapping.all;
    }
    return mapped;
}

void MapGenericAces(Security* security, const GenericMapping& mapping) {
    for (Ace& ace : security->dacl) {
        ace.mask = MapGeneric(ace.mask, mapping);
    }
}

Sid OwnerOfUid(uint32_t uid) {
    if (uid == 0) {
        return AdministratorsSid();
    }
    // The stand-in machine's own domain; the RID follows the host uid.
    return MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_NT_NON_UNIQUE, 1000, 2000, 3000, 1000 + uid});
}

Token MakeToken(bool administrator, uint32_t uid) {
    constexpr uint32_t kGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    Token token;
    token.groups.push_back({EveryoneSid(), kGroup});
    token.groups.push_back(
        {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID}), kGroup});
    if (administrator) {
        token.user = SystemSid();
        token.groups.push_back({AdministratorsSid(), kGroup | SE_GROUP_OWNER});
        for (const uint32_t luid : {SE_INCREASE_QUOTA_PRIVILEGE,
                                    SE_SECURITY_PRIVILEGE,
                                    SE_TAKE_OWNERSHIP_PRIVILEGE,
                                    SE_LOAD_DRIVER_PRIVILEGE,
                                    SE_SYSTEM_PROFILE_PRIVILEGE,
                                    SE_SYSTEMTIME_PRIVILEGE,
                                    SE_PROF_SINGLE_PROCESS_PRIVILEGE,
                                    SE_INC_BASE_PRIORITY_PRIVILEGE,
                                    SE_CREATE_PAGEFILE_PRIVILEGE,
                                    SE_BACKUP_PRIVILEGE,
                                    SE_RESTORE_PRIVILEGE,
                                    SE_SHUTDOWN_PRIVILEGE,
                                    SE_DEBUG_PRIVILEGE,
                                    SE_SYSTEM_ENVIRONMENT_PRIVILEGE,
                                    SE_CHANGE_NOTIFY_PRIVILEGE,
                                    SE_REMOTE_SHUTDOWN_PRIVILEGE,
                                    SE_UNDOCK_PRIVILEGE,
                                    SE_MANAGE_VOLUME_PRIVILEGE,
                                    SE_IMPERSONATE_PRIVILEGE,
                                    SE_CREATE_GLOBAL_PRIVILEGE}) {
            token.privileges.push_back({luid, 0});
        }
    } else {
        // Root asked to act as a plain user has no user of its own: RID 1000.
        token.user = uid == 0 ? MakeSid(SECURITY_NT_AUTHORITY,
                                        {SECURITY_NT_NON_UNIQUE, 1000, 2000, 3000, 1000})
                              : OwnerOfUid(uid);
        token.groups.push_back(
            {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}),
             kGroup});
        token.groups.push_back(
            {MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_INTERACTIVE_RID}), kGroup});
        for (const uint32_t luid :
             {SE_SHUTDOWN_PRIVILEGE, SE_CHANGE_NOTIFY_PRIVILEGE, SE_UNDOCK_PRIVILEGE}) {
            token.privileges.push_back({luid, 0});
        }
    }
    for (TokenPrivilege& privilege : token.privileges) {
        if (privilege.luid == SE_CHANGE_NOTIFY_PRIVILEGE) {
            privilege.attributes = SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED;
        }
    }
    return token;
}

bool TokenHolds(const Token& token, const Sid& sid) {
    if (token.user == sid) {
        return true;
    }
    for (const TokenGroup& group : token.groups) {
        if ((group.attributes & SE_GROUP_ENABLED) != 0 && group.sid == sid) {
            return true;
        }
    }
    return false;
}

Sid DefaultOwner(const Token& token) {
    for (const TokenGroup& group : token.groups) {
        if ((group.attributes & SE_GROUP_OWNER) != 0) {
            return group.sid;
        }
    }
    return token.user;
}

bool TokenMayOwn(const Token& token, const Sid& sid) {
    if (token.user == sid) {
        return true;
    }
    for (const TokenGroup& group : token.groups) {
        if ((group.attributes & SE_GROUP_OWNER) != 0 && group.sid == sid) {
            return true;
        }
    }
    return PrivilegeEnabled(token, SE_RESTORE_PRIVILEGE);
}

bool PrivilegeEnabled(const Token& token, uint32_t luid) {
    for (const TokenPrivilege& privilege : token.privileges) {
        if (privilege.luid == luid) {
            return (privilege.attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    return false;
}

NTSTATUS AccessCheck(const Token& token, const Security& security, ACCESS_MASK desired,
                     const GenericMapping& mapping, ACCESS_MASK implicit, ACCESS_MASK* granted) {
    const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
    const ACCESS_MASK wanted = MapGeneric(desired & ~MAXIMUM_ALLOWED, mapping);
    ACCESS_MASK allowed = implicit;
    if ((wanted & ACCESS_SYSTEM_SECURITY) != 0) {
        if (!PrivilegeEnabled(token, SE_SECURITY_PRIVILEGE)) {
            return STATUS_PRIVILEGE_NOT_HELD;
        }
        allowed |= ACCESS_SYSTEM_SECURITY;
    }
    if (security.owner && TokenHolds(token, *security.owner)) {
        allowed |= READ_CONTROL | WRITE_DAC;
    }
    if (PrivilegeEnabled(token, SE_TAKE_OWNERSHIP_PRIVILEGE)) {
        allowed |= WRITE_OWNER;
    }
    if (!security.dacl_present) {
        allowed |= mapping.all;
    } else {
        // Each right is decided by the first entry that names it.
        ACCESS_MASK denied = 0;
        for (const Ace& ace : security.dacl) {
            if ((ace.flags & INHERIT_ONLY_ACE) != 0 || !TokenHolds(token, ace.sid)) {
                continue;
            }
            const ACCESS_MASK mask = MapGeneric(ace.mask, mapping);
            if (ace.type == ACCESS_DENIED_ACE_TYPE) {
                denied |= mask & ~allowed;
            } else {
                allowed |= mask & ~denied;
            }
        }
    }
    if ((wanted & ~allowed) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    if (maximum) {
        const ACCESS_MASK all = (allowed & (mapping.all | ACCESS_SYSTEM_SECURITY)) | wanted;
        if (all == 0) {
            return STATUS_ACCESS_DENIED;
        }
        *granted = all;
    } else {
        *granted = wanted;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MergeSecurity(const Token& token, const Security& given, SECURITY_INFORMATION information,
                       const GenericMapping& mapping, Security* base) {
    if ((information & OWNER_SECURITY_INFORMATION) != 0) {
        if (!given.owner || !TokenMayOwn(token, *given.owner)) {
            return STATUS_INVALID_OWNER;
        }
        base->owner = given.owner;
    }
    if ((information & GROUP_SECURITY_INFORMATION) != 0) {
        base->group = given.group;
    }
    USHORT parts = 0;
    if ((information & OWNER_SECURITY_INFORMATION) != 0) {
        parts |= kOwnerControl;
    }
    if ((information & GROUP_SECURITY_INFORMATION) != 0) {
        parts |= kGroupControl;
    }
    if ((information & DACL_SECURITY_INFORMATION) != 0) {
        base->dacl_present = given.dacl_present;
        base->dacl = given.dacl;
        base->acls_first = given.acls_first;
        MapGenericAces(base, mapping);
        parts |= kDaclControl;
    }
    if ((information & SACL_SECURITY_INFORMATION) != 0) {
        base->sacl_present = given.sacl_present;
        base->sacl = given.sacl;
        parts |= kSaclControl;
    }
    base->control = static_cast<USHORT>((base->control & ~parts) | (given.control & parts));
    return STATUS_SUCCESS;
}

std::string SidText(const Sid& sid) {
    uint64_t authority = 0;
    for (const uint8_t byte : sid.authority) {
        authority = (authority << 8) | byte;
    }
    char part[32];
    if (authority >> 32 != 0) {
        std::snprintf(part, sizeof(part), "S-%u-0x%012llX", sid.revision,
                      static_cast<unsigned long long>(authority));
    } else {
        std::snprintf(part, sizeof(part), "S-%u-%llu", sid.revision,
                      static_cast<unsigned long long>(authority));
    }
    std::string text = part;
    for (const uint32_t sub : sid.subs) {
        std::snprintf(part, sizeof(part), "-%u", sub);
        text += part;
    }
    return text;
}

bool ParseSidText(std::string_view text, Sid* sid) {
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') {
        return false;
    }
    std::vector<std::string> parts;
    size_t at = 2;
    while (true) {
        const size_t end = std::min(text.find('-', at), text.size());
        parts.emplace_back(text.substr(at, end - at));
        if (end == text.size()) {
            break;
        }
        at = end + 1;
    }
    if (parts.size() < 2 || parts.size() - 2 > SID_MAX_SUB_AUTHORITIES) {
        return false;
    }
    const auto number = [](const std::string& part, int base, uint64_t limit, uint64_t* value) {
        if (part.empty() || part.size() > 20) {
            return false;
        }
        char* end = nullptr;
        *value = std::strtoull(part.c_str(), &end, base);
        return *end == '\0' && part[0] != '-' && part[0] != '+' && *value <= limit;
    };
    uint64_t value = 0;
    if (!number(parts[0], 10, 255, &value) || value != SID_REVISION) {
        return false;
    }
    Sid parsed;
    const bool hex = parts[1].size() > 2 && parts[1][0] == '0' && (parts[1][1] | 0x20) == 'x';
    if (!(hex ? number(parts[1].substr(2), 16, 0xFFFFFFFFFFFFULL, &value)
              : number(parts[1], 10, 0xFFFFFFFFULL, &value))) {
        return false;
    }
    for (int i = 5; i >= 0; --i) {
        parsed.authority[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    for (size_t i = 2; i < parts.size(); ++i) {
        if (!number(parts[i], 10, 0xFFFFFFFFULL, &value)) {
            return false;
        }
        parsed.subs.push_back(static_cast<uint32_t>(value));
    }
    *sid = std::move(parsed);
    return true;
}

size_t ValidSidLength(const void* sid, size_t available) {
    if (sid == nullptr || available < kSidHeader) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(sid);
    const size_t length = kSidHeader + 4 * size_t{bytes[1]};
    if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES || length > available) {
        return 0;
    }
    return length;
}

namespace {

// The length of an ACL within `available` bytes whose header holds and each
// of whose entries lies inside it and passes `entry_ok`; 0 when not.
template <typename EntryOk>
size_t WalkedAclLength(const void* acl, size_t available, EntryOk entry_ok) {
    if (acl == nullptr || available < sizeof(ACL)) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(acl);
    ACL header;
    std::memcpy(&header, bytes, sizeof(header));
    if ((header.AclRevision != ACL_REVISION && header.AclRevision != 4) ||
        header.AclSize < sizeof(ACL) || header.AclSize > available || header.AceCount > kMaxAces) {
        return 0;
    }
    size_t at = sizeof(ACL);
    for (USHORT i = 0; i < header.AceCount; ++i) {
        ACE_HEADER ace_header;
        if (at + sizeof(ace_header) > header.AclSize) {
            return 0;
        }
        std::memcpy(&ace_header, bytes + at, sizeof(ace_header));
        if (ace_header.AceSize < sizeof(ace_header) || at + ace_header.AceSize > header.AclSize ||
            !entry_ok(bytes + at, ace_header)) {
            return 0;
        }
        at += ace_header.AceSize;
    }
    return header.AclSize;
}

}  // namespace

size_t ValidAclLength(const void* acl, size_t available) {
    return WalkedAclLength(acl, available, [](const uint8_t* ace, const ACE_HEADER& ace_header) {
        const bool known = ace_header.AceType == ACCESS_ALLOWED_ACE_TYPE ||
                           ace_header.AceType == ACCESS_DENIED_ACE_TYPE;
        return known && ace_header.AceSize >= kAceHeader + kSidHeader &&
               ValidSidLength(ace + kAceHeader, ace_header.AceSize - kAceHeader) != 0;
    });
}

size_t RawAclLength(const void* acl, size_t available) {
    return WalkedAclLength(acl, available, [](const uint8_t*, const ACE_HEADER&) { return true; });
}

std::string SelfRelativeForm(const Security& security, SECURITY_INFORMATION information) {
    SECURITY_DESCRIPTOR_RELATIVE header{};
    header.Revision = SECURITY_DESCRIPTOR_REVISION;
    header.Control = SE_SELF_RELATIVE;
    std::string body;
    const auto offset = [&]() { return static_cast<ULONG>(sizeof(header) + body.size()); };
    const auto put_sids = [&]() {
        if ((information & OWNER_SECURITY_INFORMATION) != 0 && security.owner) {
            header.Owner = offset();
            PutSid(&body, *security.owner);
            header.Control |= security.control & kOwnerControl;
        }
        if ((information & GROUP_SECURITY_INFORMATION) != 0 && security.group) {
            header.Group = offset();
            PutSid(&body, *security.group);
            header.Control |= security.control & kGroupControl;
        }
    };
    if (!security.acls_first) {
        put_sids();
    }
    if ((information & SACL_SECURITY_INFORMATION) != 0 && security.sacl_present &&
        security.acls_first) {
        header.Control |= SE_SACL_PRESENT | (security.control & kSaclControl);
        header.Sacl = offset();
        body += security.sacl;
    }
    if ((information & DACL_SECURITY_INFORMATION) != 0 && security.dacl_present) {
        header.Control |= SE_DACL_PRESENT | (security.control & kDaclControl);
        header.Dacl = offset();
        PutAcl(&body, security.dacl);
    }
    if ((information & SACL_SECURITY_INFORMATION) != 0 && security.sacl_present &&
        !security.acls_first) {
        header.Control |= SE_SACL_PRESENT | (security.control & kSaclControl);
        header.Sacl = offset();
        body += security.sacl;
    }
    if (security.acls_first) {
        put_sids();
    }
    std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
    return out + body;
}

bool ParseSelfRelative(const void* data, size_t size, Security* security) {
    SECURITY_DESCRIPTOR_RELATIVE header;
    if (data == nullptr || size < sizeof(header)) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::memcpy(&header, bytes, sizeof(header));
    if (header.Revision != SECURITY_DESCRIPTOR_REVISION ||
        (header.Control & SE_SELF_RELATIVE) == 0) {
        return false;
    }
    const auto inside = [&](ULONG at) { return at >= sizeof(header) && at < size; };
    Security parsed;
    if (header.Owner != 0) {
        if (!inside(header.Owner) ||
            ValidSidLength(bytes + header.Owner, size - header.Owner) == 0) {
            return false;
        }
        parsed.owner = ReadSid(bytes + header.Owner);
    }
    if (header.Group != 0) {
        if (!inside(header.Group) ||
            ValidSidLength(bytes + header.Group, size - header.Group) == 0) {
            return false;
        }
        parsed.group = ReadSid(bytes + header.Group);
    }
    if ((header.Control & SE_DACL_PRESENT) != 0 && header.Dacl != 0) {
        if (!inside(header.Dacl) || ValidAclLength(bytes + header.Dacl, size - header.Dacl) == 0) {
            return false;
        }
        parsed.dacl_present = true;
        parsed.dacl = ReadAcl(bytes + header.Dacl);
    }
    if ((header.Control & SE_SACL_PRESENT) != 0 && header.Sacl != 0) {
        const size_t length =
            inside(header.Sacl) ? RawAclLength(bytes + header.Sacl, size - header.Sacl) : 0;
        if (length == 0) {
            return false;
        }
        parsed.sacl_present = true;
        parsed.sacl.assign(reinterpret_cast<const char*>(bytes + header.Sacl), length);
    }
    parsed.control = header.Control & kKeptControl;
    const ULONG acl = std::min(header.Dacl - 1, header.Sacl - 1);  // 0 wraps to the largest
    const ULONG sid = std::min(header.Owner - 1, header.Group - 1);
    parsed.acls_first = acl < sid;
    *security = std::move(parsed);
    return true;
}

NTSTATUS ParseDescriptor(const void* descriptor, Security* security, USHORT* control) {
    if (descriptor == nullptr) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    const auto* bytes = static_cast<const uint8_t*>(descriptor);
    if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    USHORT flags = 0;
    std::memcpy(&flags, bytes + 2, sizeof(flags));
    *control = flags;
    if ((flags & SE_SELF_RELATIVE) != 0) {
        // A self-relative descriptor carries no length: bound it by the
        // largest one its parts can make.
        constexpr size_t kLargest = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 3 * 65535;
        SECURITY_DESCRIPTOR_RELATIVE header;
        std::memcpy(&header, bytes, sizeof(header));
        size_t end = sizeof(header);
        if (header.Owner > kLargest || header.Group > kLargest || header.Dacl > kLargest ||
            header.Sacl > kLargest) {
            return STATUS_INVALID_SECURITY_DESCR;
        }
        const auto part_end = [&](ULONG at, bool acl) -> size_t {
            if (at == 0) {
                return 0;
            }
            if (acl) {
                ACL acl_header;
                std::memcpy(&acl_header, bytes + at, sizeof(acl_header));
                return at + acl_header.AclSize;
            }
            return at + kSidHeader + 4 * size_t{bytes[at + 1]};
        };
        end = std::max({end, part_end(header.Owner, false), part_end(header.Group, false),
                        (flags & SE_DACL_PRESENT) != 0 ? part_end(header.Dacl, true) : size_t{0},
                        (flags & SE_SACL_PRESENT) != 0 ? part_end(header.Sacl, true) : size_t{0}});
        return ParseSelfRelative(descriptor, end, security) ? STATUS_SUCCESS
                                                            : STATUS_INVALID_SECURITY_DESCR;
    }
    SECURITY_DESCRIPTOR absolute;
    std::memcpy(&absolute, descriptor, sizeof(absolute));
    Security parsed;
    if (absolute.Owner != nullptr) {
        Sid sid;
        if (!CheckedSid(absolute.Owner, &sid)) {
            return STATUS_INVALID_OWNER;
        }
        parsed.owner = std::move(sid);
    }
    if (absolute.Group != nullptr) {
        Sid sid;
        if (!CheckedSid(absolute.Group, &sid)) {
            return STATUS_INVALID_SID;
        }
        parsed.group = std::move(sid);
    }
    if ((flags & SE_DACL_PRESENT) != 0 && absolute.Dacl != nullptr) {
        ACL header;
        std::memcpy(&header, absolute.Dacl, sizeof(header));
        if (ValidAclLength(absolute.Dacl, header.AclSize) == 0) {
            return STATUS_INVALID_ACL;
        }
        parsed.dacl_present = true;
        parsed.dacl = ReadAcl(reinterpret_cast<const uint8_t*>(absolute.Dacl));
    }
    if ((flags & SE_SACL_PRESENT) != 0 && absolute.Sacl != nullptr) {
        ACL header;
        std::memcpy(&header, absolute.Sacl, sizeof(header));
        if (RawAclLength(absolute.Sacl, header.AclSize) == 0) {
            return STATUS_INVALID_ACL;
        }
        parsed.sacl_present = true;
        parsed.sacl.assign(reinterpret_cast<const char*>(absolute.Sacl), header.AclSize);
    }
    parsed.control = flags & kKeptControl;
    *security = std::move(parsed);
    return STATUS_SUCCESS;
}

}  // namespace standin
