// The process token, and the security calls every securable object shares.
#include <cstring>

#include "nt/posix/kernel.h"
#include "nt/security.h"

namespace standin {
namespace {

// A handle to the process's one token; the token itself lives in the kernel.
const ObjectType kTokenType = {u"Token", [](Kernel&, Object* object) { delete object; }, nullptr,
                               nullptr};

const GenericMapping kTokenMapping = {
    READ_CONTROL | TOKEN_QUERY,
    READ_CONTROL | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT,
    READ_CONTROL, TOKEN_ALL_ACCESS};

// Bounds a caller's privilege list (the token holds far fewer).
constexpr ULONG kMaxAdjusted = 4096;

NTSTATUS TokenAccess(Kernel& k, HANDLE handle, ACCESS_MASK needed) {
    Object* object = nullptr;
    ACCESS_MASK access = 0;
    const NTSTATUS status = LookupHandle(k, handle, &kTokenType, &object, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return (access & needed) == needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Writes SID_AND_ATTRIBUTES entries and the SIDs after them, the pointers
// aimed into the caller's own buffer.
void PutSids(uint8_t* out, size_t entries_at, const std::vector<std::pair<Sid, ULONG>>& sids) {
    size_t sid_at = entries_at + sids.size() * sizeof(SID_AND_ATTRIBUTES);
    for (size_t i = 0; i < sids.size(); ++i) {
        const std::string bytes = SidBytes(sids[i].first);
        std::memcpy(out + sid_at, bytes.data(), bytes.size());
        const SID_AND_ATTRIBUTES entry{out + sid_at, sids[i].second};
        std::memcpy(out + entries_at + i * sizeof(SID_AND_ATTRIBUTES), &entry, sizeof(entry));
        sid_at += bytes.size();
    }
}

size_t SidsSize(const std::vector<std::pair<Sid, ULONG>>& sids) {
    size_t size = sids.size() * sizeof(SID_AND_ATTRIBUTES);
    for (const auto& [sid, attributes] : sids) {
        size += SidBytes(sid).size();
    }
    return size;
}

}  // namespace
}  // namespace standin

using namespace standin;

NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, HANDLE* token) {
    if (token == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *token = nullptr;
    if (process != NtCurrentProcess()) {
        return STATUS_INVALID_HANDLE;  // the stand-in runs one process
    }
    KernelLock lock;
    return InsertHandle(lock.k, new Object(&kTokenType),
                        MapGeneric(access & ~MAXIMUM_ALLOWED, kTokenMapping) |
                            ((access & MAXIMUM_ALLOWED) != 0 ? TOKEN_ALL_ACCESS : 0),
                        token);
}

NTSTATUS NTAPI NtAdjustPrivilegesToken(HANDLE token, BOOLEAN disable_all,
                                       TOKEN_PRIVILEGES* new_state, ULONG buffer_length,
                                       TOKEN_PRIVILEGES* previous, ULONG* return_length) {
    if (disable_all == 0 && new_state == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (disable_all == 0 && new_state->PrivilegeCount > kMaxAdjusted) {
        return STATUS_INVALID_PARAMETER;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    NTSTATUS status = TokenAccess(
        k, token, TOKEN_ADJUST_PRIVILEGES | (previous != nullptr ? TOKEN_QUERY : ACCESS_MASK{0}));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // What each held privilege becomes; names the token lacks are noted.
    std::vector<uint32_t> wanted;
    wanted.reserve(k.token.privileges.size());
    bool all_assigned = true;
    for (const TokenPrivilege& held : k.token.privileges) {
        wanted.push_back(disable_all != 0 ? held.attributes & ~SE_PRIVILEGE_ENABLED
                                          : held.attributes);
    }
    if (disable_all == 0) {
        for (ULONG i = 0; i < new_state->PrivilegeCount; ++i) {
            LUID_AND_ATTRIBUTES entry;
            std::memcpy(&entry, &new_state->Privileges[i], sizeof(entry));
            bool held = false;
            for (size_t j = 0; j < k.token.privileges.size(); ++j) {
                if (entry.Luid.HighPart == 0 && entry.Luid.LowPart == k.token.privileges[j].luid) {
                    held = true;
                    wanted[j] =
                        (wanted[j] & ~SE_PRIVILEGE_ENABLED) |
                        ((entry.Attributes & SE_PRIVILEGE_ENABLED) != 0 ? SE_PRIVILEGE_ENABLED : 0);
                }
            }
            all_assigned = all_assigned && held;
        }
    }
    std::vector<size_t> changed;
    for (size_t j = 0; j < wanted.size(); ++j) {
        if (wanted[j] != k.token.privileges[j].attributes) {
            changed.push_back(j);
        }
    }
    if (previous != nullptr) {
        const ULONG needed = static_cast<ULONG>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                changed.size() * sizeof(LUID_AND_ATTRIBUTES));
        if (return_length != nullptr) {
            *return_length = needed;
        }
        if (buffer_length < needed) {
            return STATUS_BUFFER_TOO_SMALL;  // nothing is changed
        }
        const ULONG count = static_cast<ULONG>(changed.size());
        std::memcpy(&previous->PrivilegeCount, &count, sizeof(count));
        for (size_t i = 0; i < changed.size(); ++i) {
            const TokenPrivilege& old = k.token.privileges[changed[i]];
            const LUID_AND_ATTRIBUTES entry{{old.luid, 0}, old.attributes};
            std::memcpy(&previous->Privileges[i], &entry, sizeof(entry));
        }
    }
    for (const size_t j : changed) {
        k.token.privileges[j].attributes = wanted[j];
    }
    return all_assigned ? STATUS_SUCCESS : STATUS_NOT_ALL_ASSIGNED;
}

NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS information_class,
                                       PVOID information, ULONG length, ULONG* return_length) {
    KernelLock lock;
    Kernel& k = lock.k;
    NTSTATUS status = TokenAccess(k, token, TOKEN_QUERY);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<std::pair<Sid, ULONG>> sids;
    size_t entries_at = 0;
    size_t needed = 0;
    switch (information_class) {
        case TokenUser:
            sids.emplace_back(k.token.user, 0);
            entries_at = offsetof(TOKEN_USER, User);
            needed = entries_at + SidsSize(sids);
            break;
        case TokenGroups:
            for (const TokenGroup& group : k.token.groups) {
                sids.emplace_back(group.sid, group.attributes);
            }
            entries_at = offsetof(TOKEN_GROUPS, Groups);
            needed = entries_at + SidsSize(sids);
            break;
        case TokenPrivileges:
            needed = offsetof(TOKEN_PRIVILEGES, Privileges) +
                     k.token.privileges.size() * sizeof(LUID_AND_ATTRIBUTES);
            break;
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    if (return_length != nullptr) {
        *return_length = static_cast<ULONG>(needed);
    }
    if (length < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    auto* out = static_cast<uint8_t*>(information);
    if (information_class == TokenPrivileges) {
        const ULONG count = static_cast<ULONG>(k.token.privileges.size());
        std::memcpy(out, &count, sizeof(count));
        for (size_t i = 0; i < k.token.privileges.size(); ++i) {
            const LUID_AND_ATTRIBUTES entry{{k.token.privileges[i].luid, 0},
                                            k.token.privileges[i].attributes};
            std::memcpy(out + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof(entry), &entry,
                        sizeof(entry));
        }
        return STATUS_SUCCESS;
    }
    if (information_class == TokenGroups) {
        const ULONG count = static_cast<ULONG>(sids.size());
        std::memcpy(out, &count, sizeof(count));
    }
    PutSids(out, entries_at, sids);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtQuerySecurityObject(HANDLE object, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                     ULONG* length_needed) {
    if (length_needed == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    Object* found = nullptr;
    ACCESS_MASK access = 0;
    NTSTATUS status = LookupHandle(k, object, nullptr, &found, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (found->type->query_security == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    const bool reads_parts =
        (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                        DACL_SECURITY_INFORMATION)) != 0;
    if ((reads_parts && (access & READ_CONTROL) == 0) ||
        ((information & SACL_SECURITY_INFORMATION) != 0 &&
         (access & ACCESS_SYSTEM_SECURITY) == 0)) {
        return STATUS_ACCESS_DENIED;
    }
    Security security;
    status = found->type->query_security(k, found, &security);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const std::string bytes = SelfRelativeForm(security, information);
    *length_needed = static_cast<ULONG>(bytes.size());
    if (length < bytes.size()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (descriptor == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    std::memcpy(descriptor, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI NtSetSecurityObject(HANDLE object, SECURITY_INFORMATION information,
                                   PSECURITY_DESCRIPTOR descriptor) {
    Security given;
    USHORT control = 0;
    NTSTATUS status = ParseDescriptor(descriptor, &given, &control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KernelLock lock;
    Kernel& k = lock.k;
    Object* found = nullptr;
    ACCESS_MASK access = 0;
    status = LookupHandle(k, object, nullptr, &found, &access);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (found->type->set_security == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    const bool owner_parts =
        (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0;
    if (((information & DACL_SECURITY_INFORMATION) != 0 && (access & WRITE_DAC) == 0) ||
        (owner_parts && (access & WRITE_OWNER) == 0) ||
        ((information & SACL_SECURITY_INFORMATION) != 0 &&
         (access & ACCESS_SYSTEM_SECURITY) == 0)) {
        return STATUS_ACCESS_DENIED;
    }
    return found->type->set_security(k, found, given, information);
}
