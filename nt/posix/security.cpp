// The Rtl builders and readers of SIDs, ACLs and security descriptors, on
// the documented byte layouts.
#include <cstring>

#include "nt/posix/access.h"
#include "nt/security.h"

namespace {

constexpr ULONG kSidHeader = 8;
constexpr ULONG kAceFixed = 8;  // header and mask

SECURITY_DESCRIPTOR* Absolute(PSECURITY_DESCRIPTOR descriptor) {
    return static_cast<SECURITY_DESCRIPTOR*>(descriptor);
}

bool IsSelfRelative(PSECURITY_DESCRIPTOR descriptor) {
    return (Absolute(descriptor)->Control & SE_SELF_RELATIVE) != 0;
}

// The setters build the absolute form only.
NTSTATUS CheckSettable(PSECURITY_DESCRIPTOR descriptor) {
    if (Absolute(descriptor)->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    return IsSelfRelative(descriptor) ? STATUS_INVALID_SECURITY_DESCR : STATUS_SUCCESS;
}

// Where a part of a descriptor lies, in either form; null when absent.
void* PartOf(PSECURITY_DESCRIPTOR descriptor, int which) {
    if (IsSelfRelative(descriptor)) {
        const auto* relative = static_cast<SECURITY_DESCRIPTOR_RELATIVE*>(descriptor);
        const ULONG offsets[] = {relative->Owner, relative->Group, relative->Sacl, relative->Dacl};
        const ULONG offset = offsets[which];
        return offset == 0 ? nullptr : static_cast<uint8_t*>(descriptor) + offset;
    }
    const SECURITY_DESCRIPTOR* absolute = Absolute(descriptor);
    void* const parts[] = {absolute->Owner, absolute->Group, absolute->Sacl, absolute->Dacl};
    return parts[which];
}

constexpr int kOwner = 0;
constexpr int kGroup = 1;
constexpr int kSacl = 2;
constexpr int kDacl = 3;

NTSTATUS AddAce(ACL* acl, ULONG revision, UCHAR type, ACCESS_MASK mask, PSID sid) {
    if (acl == nullptr || sid == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!RtlValidSid(sid)) {
        return STATUS_INVALID_SID;
    }
    if (revision != ACL_REVISION || standin::ValidAclLength(acl, acl->AclSize) == 0) {
        return STATUS_INVALID_ACL;
    }
    // The first free byte after the ACEs already there.
    ULONG used = sizeof(ACL);
    auto* bytes = reinterpret_cast<uint8_t*>(acl);
    for (USHORT i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + used, sizeof(header));
        used += header.AceSize;
    }
    const ULONG sid_length = RtlLengthSid(sid);
    const ULONG ace_size = kAceFixed + sid_length;
    if (used + ace_size > acl->AclSize) {
        return STATUS_ALLOTTED_SPACE_EXCEEDED;
    }
    const ACE_HEADER header{type, 0, static_cast<USHORT>(ace_size)};
    std::memcpy(bytes + used, &header, sizeof(header));
    std::memcpy(bytes + used + 4, &mask, sizeof(mask));
    std::memcpy(bytes + used + kAceFixed, sid, sid_length);
    ++acl->AceCount;
    return STATUS_SUCCESS;
}

}  // namespace

ULONG NTAPI RtlLengthRequiredSid(ULONG sub_authority_count) {
    return kSidHeader + 4 * sub_authority_count;
}

NTSTATUS NTAPI RtlInitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority,
                                UCHAR sub_authority_count) {
    if (sub_authority_count > SID_MAX_SUB_AUTHORITIES) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* target = static_cast<SID*>(sid);
    target->Revision = SID_REVISION;
    target->SubAuthorityCount = sub_authority_count;
    target->IdentifierAuthority = *authority;
    return STATUS_SUCCESS;
}

ULONG* NTAPI RtlSubAuthoritySid(PSID sid, ULONG index) {
    return &static_cast<SID*>(sid)->SubAuthority[0] + index;
}

UCHAR* NTAPI RtlSubAuthorityCountSid(PSID sid) {
    return &static_cast<SID*>(sid)->SubAuthorityCount;
}

SID_IDENTIFIER_AUTHORITY* NTAPI RtlIdentifierAuthoritySid(PSID sid) {
    return &static_cast<SID*>(sid)->IdentifierAuthority;
}

ULONG NTAPI RtlLengthSid(PSID sid) {
    return RtlLengthRequiredSid(static_cast<SID*>(sid)->SubAuthorityCount);
}

BOOLEAN NTAPI RtlValidSid(PSID sid) {
    const auto* target = static_cast<SID*>(sid);
    return target != nullptr && target->Revision == SID_REVISION &&
                   target->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES
               ? TRUE_B
               : FALSE_B;
}

BOOLEAN NTAPI RtlEqualSid(PSID a, PSID b) {
    if (!RtlValidSid(a) || !RtlValidSid(b)) {
        return FALSE_B;
    }
    const ULONG length = RtlLengthSid(a);
    return length == RtlLengthSid(b) && std::memcmp(a, b, length) == 0 ? TRUE_B : FALSE_B;
}

NTSTATUS NTAPI RtlCopySid(ULONG destination_length, PSID destination, PSID source) {
    const ULONG length = RtlLengthSid(source);
    if (destination_length < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(destination, source, length);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority,
                                           UCHAR sub_authority_count, ULONG sub0, ULONG sub1,
                                           ULONG sub2, ULONG sub3, ULONG sub4, ULONG sub5,
                                           ULONG sub6, ULONG sub7, PSID* sid) {
    if (sid == nullptr || authority == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (sub_authority_count > 8) {
        return STATUS_INVALID_SID;
    }
    void* block =
        RtlAllocateHeap(NtCurrentPeb()->ProcessHeap, 0, RtlLengthRequiredSid(sub_authority_count));
    if (block == nullptr) {
        return STATUS_NO_MEMORY;
    }
    RtlInitializeSid(block, authority, sub_authority_count);
    const ULONG subs[] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    for (UCHAR i = 0; i < sub_authority_count; ++i) {
        *RtlSubAuthoritySid(block, i) = subs[i];
    }
    *sid = block;
    return STATUS_SUCCESS;
}

PVOID NTAPI RtlFreeSid(PSID sid) {
    RtlFreeHeap(NtCurrentPeb()->ProcessHeap, 0, sid);
    return nullptr;
}

NTSTATUS NTAPI RtlCreateAcl(ACL* acl, ULONG length, ULONG revision) {
    if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (revision != ACL_REVISION) {
        return STATUS_INVALID_PARAMETER;
    }
    // ACL sizes are kept to whole 32-bit words, as Windows does.
    *acl = ACL{static_cast<UCHAR>(revision), 0, static_cast<USHORT>(length & ~3u), 0, 0};
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAddAccessAllowedAce(ACL* acl, ULONG revision, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

NTSTATUS NTAPI RtlAddAccessDeniedAce(ACL* acl, ULONG revision, ACCESS_MASK mask, PSID sid) {
    return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

NTSTATUS NTAPI RtlGetAce(ACL* acl, ULONG index, PVOID* ace) {
    if (acl == nullptr || ace == nullptr || index >= acl->AceCount) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(acl);
    ULONG at = sizeof(ACL);
    for (ULONG i = 0; i < index; ++i) {
        ACE_HEADER header;
        std::memcpy(&header, bytes + at, sizeof(header));
        if (header.AceSize == 0 || at + header.AceSize > acl->AclSize) {
            return STATUS_INVALID_PARAMETER;
        }
        at += header.AceSize;
    }
    if (at + sizeof(ACE_HEADER) > acl->AclSize) {
        return STATUS_INVALID_PARAMETER;
    }
    *ace = bytes + at;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision) {
    if (revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    *Absolute(descriptor) =
        SECURITY_DESCRIPTOR{static_cast<UCHAR>(revision), 0, 0, nullptr, nullptr, nullptr, nullptr};
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                             BOOLEAN defaulted) {
    SECURITY_DESCRIPTOR* absolute = Absolute(descriptor);
    if (const NTSTATUS status = CheckSettable(descriptor); !NT_SUCCESS(status)) {
        return status;
    }
    absolute->Owner = owner;
    absolute->Control = static_cast<USHORT>((absolute->Control & ~SE_OWNER_DEFAULTED) |
                                            (defaulted != 0 ? SE_OWNER_DEFAULTED : 0));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                             BOOLEAN* defaulted) {
    if (Absolute(descriptor)->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    *owner = PartOf(descriptor, kOwner);
    *defaulted = (Absolute(descriptor)->Control & SE_OWNER_DEFAULTED) != 0 ? TRUE_B : FALSE_B;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present,
                                            ACL* dacl, BOOLEAN defaulted) {
    SECURITY_DESCRIPTOR* absolute = Absolute(descriptor);
    if (const NTSTATUS status = CheckSettable(descriptor); !NT_SUCCESS(status)) {
        return status;
    }
    USHORT control = absolute->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (present != 0) {
        control |= SE_DACL_PRESENT;
        if (defaulted != 0) {
            control |= SE_DACL_DEFAULTED;
        }
    }
    absolute->Control = control;
    absolute->Dacl = present != 0 ? dacl : nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN* present,
                                            ACL** dacl, BOOLEAN* defaulted) {
    const SECURITY_DESCRIPTOR* absolute = Absolute(descriptor);
    if (absolute->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_UNKNOWN_REVISION;
    }
    *present = (absolute->Control & SE_DACL_PRESENT) != 0 ? TRUE_B : FALSE_B;
    if (*present != 0) {
        *dacl = static_cast<ACL*>(PartOf(descriptor, kDacl));
        *defaulted = (absolute->Control & SE_DACL_DEFAULTED) != 0 ? TRUE_B : FALSE_B;
    }
    return STATUS_SUCCESS;
}

ULONG NTAPI RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    ULONG length = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    for (const int which : {kOwner, kGroup}) {
        if (void* sid = PartOf(descriptor, which); sid != nullptr) {
            length += RtlLengthSid(sid);
        }
    }
    for (const int which : {kSacl, kDacl}) {
        if (const auto* acl = static_cast<ACL*>(PartOf(descriptor, which)); acl != nullptr) {
            length += acl->AclSize;
        }
    }
    return length;
}
