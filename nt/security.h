// Security identifiers, access control lists, security descriptors, the
// process token and its privileges.
#pragma once

#include "nt/nt.h"

extern "C" {

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_INFORMATION = ULONG;

struct SID_IDENTIFIER_AUTHORITY {
    UCHAR Value[6];
};

struct SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[1];
};
static_assert(offsetof(SID, SubAuthority) == 8);

constexpr UCHAR SID_REVISION = 1;
constexpr UCHAR SID_MAX_SUB_AUTHORITIES = 15;
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr ULONG SECURITY_WORLD_RID = 0;                // S-1-1-0 Everyone
constexpr ULONG SECURITY_INTERACTIVE_RID = 4;          // S-1-5-4
constexpr ULONG SECURITY_AUTHENTICATED_USER_RID = 11;  // S-1-5-11
constexpr ULONG SECURITY_LOCAL_SYSTEM_RID = 18;        // S-1-5-18
constexpr ULONG SECURITY_NT_NON_UNIQUE = 21;           // S-1-5-21-...
constexpr ULONG SECURITY_BUILTIN_DOMAIN_RID = 32;      // S-1-5-32-...
constexpr ULONG DOMAIN_ALIAS_RID_ADMINS = 544;
constexpr ULONG DOMAIN_ALIAS_RID_USERS = 545;

struct ACL {
    UCHAR AclRevision;
    UCHAR Sbz1;
    USHORT AclSize;  // bytes, the header included
    USHORT AceCount;
    USHORT Sbz2;
};
static_assert(sizeof(ACL) == 8);

constexpr ULONG ACL_REVISION = 2;

struct ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize;
};

constexpr UCHAR ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr UCHAR ACCESS_DENIED_ACE_TYPE = 1;
constexpr UCHAR OBJECT_INHERIT_ACE = 0x01;
constexpr UCHAR CONTAINER_INHERIT_ACE = 0x02;
constexpr UCHAR NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr UCHAR INHERIT_ONLY_ACE = 0x08;
constexpr UCHAR INHERITED_ACE = 0x10;

// The SID starts at SidStart and runs to the end of the ACE.
struct ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    ULONG SidStart;
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
static_assert(offsetof(ACCESS_ALLOWED_ACE, SidStart) == 8);

constexpr ULONG SECURITY_DESCRIPTOR_REVISION = 1;
constexpr USHORT SE_OWNER_DEFAULTED = 0x0001;
constexpr USHORT SE_GROUP_DEFAULTED = 0x0002;
constexpr USHORT SE_DACL_PRESENT = 0x0004;
constexpr USHORT SE_DACL_DEFAULTED = 0x0008;
constexpr USHORT SE_SACL_PRESENT = 0x0010;
constexpr USHORT SE_SACL_DEFAULTED = 0x0020;
constexpr USHORT SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr USHORT SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr USHORT SE_DACL_AUTO_INHERITED = 0x0400;
constexpr USHORT SE_SACL_AUTO_INHERITED = 0x0800;
// Entries of the parents are not inherited.
constexpr USHORT SE_DACL_PROTECTED = 0x1000;
constexpr USHORT SE_SACL_PROTECTED = 0x2000;
constexpr USHORT SE_SELF_RELATIVE = 0x8000;

// The absolute form holds pointers; the self-relative form (what
// NtQuerySecurityObject returns) holds offsets from its own start.
struct SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    USHORT Control;
    PSID Owner;
    PSID Group;
    ACL* Sacl;
    ACL* Dacl;
};

#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40);
#endif

struct SECURITY_DESCRIPTOR_RELATIVE {
    UCHAR Revision;
    UCHAR Sbz1;
    USHORT Control;
    ULONG Owner;
    ULONG Group;
    ULONG Sacl;
    ULONG Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x00000008;

// SIDs.
ULONG NTAPI RtlLengthRequiredSid(ULONG sub_authority_count);
NTSTATUS NTAPI RtlInitializeSid(PSID sid, const SID_IDENTIFIER_AUTHORITY* authority,
                                UCHAR sub_authority_count);
ULONG* NTAPI RtlSubAuthoritySid(PSID sid, ULONG index);
UCHAR* NTAPI RtlSubAuthorityCountSid(PSID sid);
SID_IDENTIFIER_AUTHORITY* NTAPI RtlIdentifierAuthoritySid(PSID sid);
ULONG NTAPI RtlLengthSid(PSID sid);
BOOLEAN NTAPI RtlValidSid(PSID sid);
BOOLEAN NTAPI RtlEqualSid(PSID a, PSID b);
NTSTATUS NTAPI RtlCopySid(ULONG destination_length, PSID destination, PSID source);
// The SID comes from the process heap; free it with RtlFreeSid.
NTSTATUS NTAPI RtlAllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority,
                                           UCHAR sub_authority_count, ULONG sub0, ULONG sub1,
                                           ULONG sub2, ULONG sub3, ULONG sub4, ULONG sub5,
                                           ULONG sub6, ULONG sub7, PSID* sid);
PVOID NTAPI RtlFreeSid(PSID sid);

// Access control lists.
NTSTATUS NTAPI RtlCreateAcl(ACL* acl, ULONG length, ULONG revision);
NTSTATUS NTAPI RtlAddAccessAllowedAce(ACL* acl, ULONG revision, ACCESS_MASK mask, PSID sid);
NTSTATUS NTAPI RtlAddAccessDeniedAce(ACL* acl, ULONG revision, ACCESS_MASK mask, PSID sid);
NTSTATUS NTAPI RtlGetAce(ACL* acl, ULONG index, PVOID* ace);

// Security descriptors. The getters read both forms; the setters build the
// absolute form.
NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, ULONG revision);
NTSTATUS NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                             BOOLEAN defaulted);
NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                             BOOLEAN* defaulted);
NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN present,
                                            ACL* dacl, BOOLEAN defaulted);
NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, BOOLEAN* present,
                                            ACL** dacl, BOOLEAN* defaulted);
// Bytes the descriptor takes in self-relative form.
ULONG NTAPI RtlLengthSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor);

// Security of files and registry keys. Querying needs READ_CONTROL and gives
// the self-relative form (STATUS_BUFFER_TOO_SMALL and the needed length when
// it does not fit); setting the DACL needs WRITE_DAC, the owner WRITE_OWNER.
NTSTATUS NTAPI NtQuerySecurityObject(HANDLE object, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                     ULONG* length_needed);
NTSTATUS NTAPI NtSetSecurityObject(HANDLE object, SECURITY_INFORMATION information,
                                   PSECURITY_DESCRIPTOR descriptor);

// The process token.
inline HANDLE NtCurrentProcess() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

constexpr ACCESS_MASK TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr ACCESS_MASK TOKEN_DUPLICATE = 0x0002;
constexpr ACCESS_MASK TOKEN_IMPERSONATE = 0x0004;
constexpr ACCESS_MASK TOKEN_QUERY = 0x0008;
constexpr ACCESS_MASK TOKEN_QUERY_SOURCE = 0x0010;
constexpr ACCESS_MASK TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr ACCESS_MASK TOKEN_ADJUST_GROUPS = 0x0040;
constexpr ACCESS_MASK TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr ACCESS_MASK TOKEN_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x00FF;

enum TOKEN_INFORMATION_CLASS : ULONG {
    TokenUser = 1,
    TokenGroups = 2,
    TokenPrivileges = 3,
};

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    ULONG Attributes;
};

constexpr ULONG SE_GROUP_MANDATORY = 0x00000001;
constexpr ULONG SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr ULONG SE_GROUP_ENABLED = 0x00000004;
constexpr ULONG SE_GROUP_OWNER = 0x00000008;

#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);
#endif

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

struct TOKEN_GROUPS {
    ULONG GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(offsetof(TOKEN_GROUPS, Groups) == 8);
#endif

#pragma pack(push, 4)
struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    ULONG Attributes;
};
#pragma pack(pop)
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12);

struct TOKEN_PRIVILEGES {
    ULONG PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
static_assert(offsetof(TOKEN_PRIVILEGES, Privileges) == 4);

constexpr ULONG SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr ULONG SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr ULONG SE_PRIVILEGE_REMOVED = 0x00000004;

// Privilege LUIDs (LowPart; HighPart 0).
constexpr ULONG SE_INCREASE_QUOTA_PRIVILEGE = 5;
constexpr ULONG SE_SECURITY_PRIVILEGE = 8;
constexpr ULONG SE_TAKE_OWNERSHIP_PRIVILEGE = 9;
constexpr ULONG SE_LOAD_DRIVER_PRIVILEGE = 10;
constexpr ULONG SE_SYSTEM_PROFILE_PRIVILEGE = 11;
constexpr ULONG SE_SYSTEMTIME_PRIVILEGE = 12;
constexpr ULONG SE_PROF_SINGLE_PROCESS_PRIVILEGE = 13;
constexpr ULONG SE_INC_BASE_PRIORITY_PRIVILEGE = 14;
constexpr ULONG SE_CREATE_PAGEFILE_PRIVILEGE = 15;
constexpr ULONG SE_BACKUP_PRIVILEGE = 17;
constexpr ULONG SE_RESTORE_PRIVILEGE = 18;
constexpr ULONG SE_SHUTDOWN_PRIVILEGE = 19;
constexpr ULONG SE_DEBUG_PRIVILEGE = 20;
constexpr ULONG SE_SYSTEM_ENVIRONMENT_PRIVILEGE = 22;
constexpr ULONG SE_CHANGE_NOTIFY_PRIVILEGE = 23;
constexpr ULONG SE_REMOTE_SHUTDOWN_PRIVILEGE = 24;
constexpr ULONG SE_UNDOCK_PRIVILEGE = 25;
constexpr ULONG SE_MANAGE_VOLUME_PRIVILEGE = 28;
constexpr ULONG SE_IMPERSONATE_PRIVILEGE = 29;
constexpr ULONG SE_CREATE_GLOBAL_PRIVILEGE = 30;

NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, HANDLE* token);
// Enables or disables the listed privileges the token holds;
// STATUS_NOT_ALL_ASSIGNED (a success status) when it lacks any of them.
// `previous` (optional, needs TOKEN_QUERY) receives the old state of the
// privileges that changed.
NTSTATUS NTAPI NtAdjustPrivilegesToken(HANDLE token, BOOLEAN disable_all,
                                       TOKEN_PRIVILEGES* new_state, ULONG buffer_length,
                                       TOKEN_PRIVILEGES* previous, ULONG* return_length);
NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                                       PVOID information, ULONG length, ULONG* return_length);

}  // extern "C"
