// Privileges, ownership and access lists, and the file access operations
// built on them.
#include "nt/security.h"
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"
#include "native/plat/record_store.h"

namespace {

// Rights whose lack in Everyone's only entry means the file cannot be read.
constexpr ACCESS_MASK kReadRights =
    READ_CONTROL | FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES;
// Rights that need the file's attributes cleared (a read-only file refuses them).
constexpr ACCESS_MASK kWriteRights = GENERIC_WRITE | GENERIC_ALL | DELETE | FILE_WRITE_DATA;

// S-1-1-0 in a buffer of its own.
struct EveryoneSid {
    ULONG words[3] = {};
    EveryoneSid() { RtlInitializeSid(words, &SECURITY_WORLD_SID_AUTHORITY, 1); }
    PSID sid() { return words; }
};

ACCESS_MASK MapFileGeneric(ACCESS_MASK mask) {
    if ((mask & GENERIC_READ) != 0) {
        mask |= FILE_GENERIC_READ;
    }
    if ((mask & GENERIC_WRITE) != 0) {
        mask |= FILE_GENERIC_WRITE;
    }
    if ((mask & GENERIC_EXECUTE) != 0) {
        mask |= FILE_GENERIC_EXECUTE;
    }
    if ((mask & GENERIC_ALL) != 0) {
        mask |= FILE_ALL_ACCESS;
    }
    return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

NTSTATUS ClearAttributes(const PlatPlace& place) {
    HANDLE file = nullptr;
    NTSTATUS status = plat::OpenAt(&file, place, FILE_WRITE_ATTRIBUTES, FILE_SHARE_VALID_FLAGS, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    FILE_BASIC_INFORMATION basic{};
    basic.CreationTime.QuadPart = -1;
    basic.LastAccessTime.QuadPart = -1;
    basic.LastWriteTime.QuadPart = -1;
    basic.ChangeTime.QuadPart = -1;
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    IO_STATUS_BLOCK io{};
    NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
    NtClose(file);
    return status;
}

// S-1-5-18 and S-1-5-32-544 in the caller's words.
void MakeSystemSid(ULONG (&words)[3]) {
    RtlInitializeSid(words, &SECURITY_NT_AUTHORITY, 1);
    *RtlSubAuthoritySid(words, 0) = SECURITY_LOCAL_SYSTEM_RID;
}
void MakeAdministratorsSid(ULONG (&words)[4]) {
    RtlInitializeSid(words, &SECURITY_NT_AUTHORITY, 2);
    *RtlSubAuthoritySid(words, 0) = SECURITY_BUILTIN_DOMAIN_RID;
    *RtlSubAuthoritySid(words, 1) = DOMAIN_ALIAS_RID_ADMINS;
}
// S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464: the
// system's installer service, which owns the Windows folders and is the
// only one that may change them.
void MakeInstallerSid(ULONG (&words)[8]) {
    constexpr ULONG kParts[] = {80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464};
    RtlInitializeSid(words, &SECURITY_NT_AUTHORITY, 6);
    for (ULONG i = 0; i < 6; ++i) {
        *RtlSubAuthoritySid(words, i) = kParts[i];
    }
}

// Whether `sid` is `user` or one of the accounts that stand for the system
// itself, which no one else can act as.
bool IsTrusted(PSID sid, PSID user) {
    ULONG system[3] = {};
    ULONG administrators[4] = {};
    ULONG installer[8] = {};
    MakeSystemSid(system);
    MakeAdministratorsSid(administrators);
    MakeInstallerSid(installer);
    return RtlEqualSid(sid, user) != FALSE_B || RtlEqualSid(sid, system) != FALSE_B ||
           RtlEqualSid(sid, administrators) != FALSE_B || RtlEqualSid(sid, installer) != FALSE_B;
}

PSID OwnerOf(void* descriptor) {
    PSID owner = nullptr;
    BOOLEAN defaulted = FALSE_B;
    if (descriptor == nullptr ||
        !NT_SUCCESS(RtlGetOwnerSecurityDescriptor(descriptor, &owner, &defaulted))) {
        return nullptr;
    }
    return owner;
}

}  // namespace

TOKEN_USER* plat::QueryTokenUser(NTSTATUS* status) {
    HANDLE token = nullptr;
    *status = NtOpenProcessToken(NtCurrentProcess(), TOKEN_QUERY, &token);
    if (!NT_SUCCESS(*status)) {
        return nullptr;
    }
    ULONG needed = 0;
    *status = NtQueryInformationToken(token, TokenUser, nullptr, 0, &needed);
    TOKEN_USER* user = nullptr;
    if (*status == STATUS_BUFFER_TOO_SMALL && needed >= sizeof(TOKEN_USER)) {
        user = static_cast<TOKEN_USER*>(CrtAlloc(needed));
        *status = user == nullptr
                      ? STATUS_INSUFFICIENT_RESOURCES
                      : NtQueryInformationToken(token, TokenUser, user, needed, &needed);
        if (!NT_SUCCESS(*status)) {
            CrtFree(user);
            user = nullptr;
        }
    } else if (NT_SUCCESS(*status)) {
        *status = STATUS_UNSUCCESSFUL;
    }
    NtClose(token);
    return user;
}

plat::PrivateDescriptor::PrivateDescriptor(bool administrators) {
    user_ = QueryTokenUser(&status_);
    if (user_ == nullptr) {
        return;
    }
    MakeSystemSid(system_);
    MakeAdministratorsSid(administrators_);
    auto* acl = reinterpret_cast<ACL*>(acl_);
    status_ = RtlCreateAcl(acl, sizeof acl_, ACL_REVISION);
    if (NT_SUCCESS(status_)) {
        status_ = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user_->User.Sid);
    }
    if (NT_SUCCESS(status_) && RtlEqualSid(user_->User.Sid, system_) == FALSE_B) {
        status_ = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system_);
    }
    if (NT_SUCCESS(status_) && administrators) {
        status_ = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, administrators_);
    }
    if (NT_SUCCESS(status_)) {
        RtlCreateSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
        status_ = RtlSetDaclSecurityDescriptor(&descriptor_, TRUE_B, acl, FALSE_B);
        descriptor_.Control |= SE_DACL_PROTECTED;
    }
}

plat::PrivateDescriptor::~PrivateDescriptor() {
    CrtFree(user_);
}

PSID plat::OwnerOfDescriptor(void* descriptor) {
    return OwnerOf(descriptor);
}

bool plat::OwnedBy(HANDLE object, PSID user) {
    NTSTATUS status = STATUS_SUCCESS;
    void* descriptor = QuerySecurity(object, OWNER_SECURITY_INFORMATION, &status);
    const PSID owner = OwnerOf(descriptor);
    const bool ours = owner != nullptr && IsTrusted(owner, user);
    CrtFree(descriptor);
    return ours;
}

bool plat::OwnedByTrusted(void* descriptor, PSID user) {
    const PSID owner = OwnerOf(descriptor);
    return owner != nullptr && IsTrusted(owner, user);
}

bool plat::DaclLetsOthers(void* descriptor, PSID user, ACCESS_MASK rights) {
    BOOLEAN present = FALSE_B;
    BOOLEAN defaulted = FALSE_B;
    ACL* acl = nullptr;
    if (descriptor == nullptr ||
        !NT_SUCCESS(RtlGetDaclSecurityDescriptor(descriptor, &present, &acl, &defaulted)) ||
        present == FALSE_B || acl == nullptr) {
        return true;
    }
    for (ULONG index = 0; index < acl->AceCount; ++index) {
        void* entry = nullptr;
        if (!NT_SUCCESS(RtlGetAce(acl, index, &entry))) {
            return true;
        }
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        auto* sid = const_cast<ULONG*>(&ace->SidStart);
        if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            (ace->Header.AceFlags & INHERIT_ONLY_ACE) == 0 && (ace->Mask & rights) != 0 &&
            !IsTrusted(sid, user)) {
            return true;
        }
    }
    return false;
}

size_t plat::FormatSid(char16_t* out, size_t capacity, PSID sid) {
    const auto* fixed = static_cast<const SID*>(sid);
    size_t length = FormatText(out, capacity, u"S-%u-%u", unsigned{fixed->Revision},
                               unsigned{RtlIdentifierAuthoritySid(sid)->Value[5]});
    const UCHAR count = *RtlSubAuthorityCountSid(sid);
    for (ULONG i = 0; i < count; ++i) {
        length += FormatText(length < capacity ? out + length : nullptr,
                             length < capacity ? capacity - length : 0, u"-%u",
                             unsigned{*RtlSubAuthoritySid(sid, i)});
    }
    return length;
}

NTSTATUS PlatEnablePrivileges() {
    HANDLE token = nullptr;
    NTSTATUS status =
        NtOpenProcessToken(NtCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Backup reads a descriptor a file's own list withholds, so that what
    // an opening-up changes can be recorded first.
    constexpr ULONG kLuids[] = {SE_TAKE_OWNERSHIP_PRIVILEGE, SE_RESTORE_PRIVILEGE,
                                SE_DEBUG_PRIVILEGE, SE_SECURITY_PRIVILEGE, SE_BACKUP_PRIVILEGE};
    constexpr ULONG kCount = sizeof(kLuids) / sizeof(kLuids[0]);
    alignas(TOKEN_PRIVILEGES)
        uint8_t buffer[sizeof(TOKEN_PRIVILEGES) + (kCount - 1) * sizeof(LUID_AND_ATTRIBUTES)];
    auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
    privileges->PrivilegeCount = kCount;
    for (ULONG i = 0; i < kCount; ++i) {
        privileges->Privileges[i].Luid = LUID{kLuids[i], 0};
        privileges->Privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    status = NtAdjustPrivilegesToken(token, FALSE_B, privileges, sizeof(buffer), nullptr, nullptr);
    NtClose(token);
    return status;
}

NTSTATUS PlatTakeOwnership(HANDLE object) {
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    if (user == nullptr) {
        return status;
    }
    SECURITY_DESCRIPTOR descriptor{};
    RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    RtlSetOwnerSecurityDescriptor(&descriptor, user->User.Sid, FALSE_B);
    status = NtSetSecurityObject(object, OWNER_SECURITY_INFORMATION, &descriptor);
    CrtFree(user);
    return status;
}

NTSTATUS PlatSetEveryoneDacl(HANDLE object, ACCESS_MASK mask) {
    EveryoneSid everyone;
    constexpr ULONG kAclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + 16;
    alignas(ULONG) uint8_t buffer[kAclBytes];
    auto* acl = reinterpret_cast<ACL*>(buffer);
    NTSTATUS status = RtlCreateAcl(acl, kAclBytes, ACL_REVISION);
    if (NT_SUCCESS(status)) {
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, mask, everyone.sid());
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SECURITY_DESCRIPTOR descriptor{};
    RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    RtlSetDaclSecurityDescriptor(&descriptor, TRUE_B, acl, FALSE_B);
    return NtSetSecurityObject(object, DACL_SECURITY_INFORMATION, &descriptor);
}

NTSTATUS PlatGetUserRegistryPath(char16_t* out, size_t capacity) {
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    if (user == nullptr) {
        return status;
    }
    size_t length = plat::FormatText(out, capacity, u"\\Registry\\User\\");
    length += plat::FormatSid(length < capacity ? out + length : nullptr,
                              length < capacity ? capacity - length : 0, user->User.Sid);
    length += plat::FormatText(length < capacity ? out + length : nullptr,
                               length < capacity ? capacity - length : 0, u"\\");
    CrtFree(user);
    return length < capacity ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

NTSTATUS PlatSetFileAccess(const char16_t* path, ACCESS_MASK mask, PlatMetLink* met) {
    if (path == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PlatPlace place{};
    NTSTATUS status = PlatOpenPlace(&place, path, met, true);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The file as itself, beneath its folder: a link put at its name
    // meanwhile gets the access, never what it leads to.
    HANDLE file = nullptr;
    status = plat::OpenAt(&file, place, WRITE_DAC, FILE_SHARE_VALID_FLAGS, 0);
    if (status == STATUS_ACCESS_DENIED) {
        HANDLE owned = nullptr;
        if (NT_SUCCESS(plat::OpenAt(&owned, place, WRITE_OWNER, FILE_SHARE_VALID_FLAGS, 0))) {
            PlatTakeOwnership(owned);
            NtClose(owned);
        }
        status = plat::OpenAt(&file, place, WRITE_DAC, FILE_SHARE_VALID_FLAGS, 0);
    }
    if (NT_SUCCESS(status)) {
        status = PlatSetEveryoneDacl(file, mask);
        NtClose(file);
    }
    if ((mask & kWriteRights) != 0) {
        const NTSTATUS cleared = ClearAttributes(place);
        // A DACL that could not be set stays the result: clearing the
        // attributes alone grants nothing.
        if (NT_SUCCESS(status) || !NT_SUCCESS(cleared)) {
            status = cleared;
        }
    }
    PlatClosePlace(&place);
    return status;
}

bool PlatIsReadDeniedToEveryoneAt(const PlatPlace& place) {
    HANDLE file = nullptr;
    if (!NT_SUCCESS(plat::OpenAt(&file, place, READ_CONTROL, FILE_SHARE_VALID_FLAGS, 0))) {
        return false;
    }
    NTSTATUS status = STATUS_SUCCESS;
    void* descriptor = plat::QuerySecurity(file, DACL_SECURITY_INFORMATION, &status);
    NtClose(file);
    BOOLEAN present = FALSE_B;
    BOOLEAN defaulted = FALSE_B;
    ACL* dacl = nullptr;
    void* ace = nullptr;
    bool denied = false;
    if (descriptor != nullptr &&
        NT_SUCCESS(RtlGetDaclSecurityDescriptor(descriptor, &present, &dacl, &defaulted)) &&
        present && dacl != nullptr && dacl->AceCount == 1 && NT_SUCCESS(RtlGetAce(dacl, 0, &ace))) {
        const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        EveryoneSid everyone;
        const ULONG sid_room = entry->Header.AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart);
        denied = entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                 entry->Header.AceSize >= offsetof(ACCESS_ALLOWED_ACE, SidStart) &&
                 sid_room >= RtlLengthSid(everyone.sid()) &&
                 RtlEqualSid(const_cast<ULONG*>(&entry->SidStart), everyone.sid()) &&
                 (MapFileGeneric(entry->Mask) & kReadRights) != kReadRights;
    }
    CrtFree(descriptor);
    return denied;
}

bool PlatIsReadDeniedToEveryone(const char16_t* path) {
    PlatPlace place{};
    const bool denied =
        NT_SUCCESS(PlatOpenPlace(&place, path)) && PlatIsReadDeniedToEveryoneAt(place);
    PlatClosePlace(&place);
    return denied;
}

PlatSavedAccess* plat::SaveAccess(HANDLE file) {
    NTSTATUS status = STATUS_SUCCESS;
    void* descriptor =
        plat::QuerySecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &status);
    auto* saved = descriptor != nullptr && OwnerOf(descriptor) != nullptr
                      ? static_cast<PlatSavedAccess*>(CrtAlloc(sizeof(PlatSavedAccess)))
                      : nullptr;
    if (saved == nullptr) {
        CrtFree(descriptor);
        return nullptr;
    }
    *saved = PlatSavedAccess{descriptor, nullptr};
    return saved;
}

namespace {

// The rights a handle asks for to look at a file and change its access
// list, with WRITE_OWNER where it may be had, so that an owner taken can be
// given back through the same handle.
constexpr ACCESS_MASK kLooks = READ_CONTROL | FILE_READ_ATTRIBUTES;

}  // namespace

void plat::ForgetAccess(PlatSavedAccess* saved) {
    if (saved != nullptr) {
        PlatRecordDone(&saved->record);
        CrtFree(saved->descriptor);
        CrtFree(saved);
    }
}

void plat::KeepAccessRecord(PlatSavedAccess* saved) {
    if (saved != nullptr) {
        PlatKeepRecord(&saved->record);
    }
}

bool plat::HasAccess(HANDLE file, void* descriptor) {
    NTSTATUS status = STATUS_SUCCESS;
    void* now =
        plat::QuerySecurity(file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &status);
    const ULONG length = RtlLengthSecurityDescriptor(descriptor);
    const bool same = now != nullptr && RtlLengthSecurityDescriptor(now) == length &&
                      CrtMemCmp(now, descriptor, length) == 0;
    CrtFree(now);
    return same;
}

// The owner is written only where the grant took it. The DACL goes back
// last, with the control flags it was kept with: the kept one may deny the
// rights used.
NTSTATUS plat::PutAccess(HANDLE file, void* descriptor) {
    PSID owner = OwnerOf(descriptor);
    NTSTATUS status = STATUS_SUCCESS;
    void* current = plat::QuerySecurity(file, OWNER_SECURITY_INFORMATION, &status);
    PSID now = OwnerOf(current);
    const bool ownerChanged = now == nullptr || !RtlEqualSid(now, owner);
    CrtFree(current);
    status = STATUS_SUCCESS;
    if (ownerChanged) {
        SECURITY_DESCRIPTOR absolute{};
        RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
        RtlSetOwnerSecurityDescriptor(&absolute, owner, FALSE_B);
        status = NtSetSecurityObject(file, OWNER_SECURITY_INFORMATION, &absolute);
    }
    if (!NT_SUCCESS(status) || plat::HasAccess(file, descriptor)) {
        return status;
    }
    return NtSetSecurityObject(file, DACL_SECURITY_INFORMATION, descriptor);
}

void* plat::AccessDescriptor(const PlatSavedAccess& saved) {
    return saved.descriptor;
}

NTSTATUS plat::RestoreAccess(HANDLE file, PlatSavedAccess* saved, const ULONG* attributes,
                             HANDLE writing, HANDLE folder, NTSTATUS* unsaved) {
    NTSTATUS status = saved != nullptr ? plat::GiveAccessBack(file, saved->descriptor, attributes)
                      : attributes != nullptr ? plat::SetAttributes(file, *attributes)
                                              : STATUS_SUCCESS;
    // The grant's record goes once the file is shown to have its own back,
    // and that is on the disk; else the next run tries again.
    if (NT_SUCCESS(status) && (saved != nullptr || attributes != nullptr)) {
        HANDLE late = writing == nullptr ? plat::ReopenToFlush(file) : nullptr;
        const HANDLE through = writing != nullptr ? writing : late;
        const HANDLE flushes[] = {through, through == nullptr ? folder : nullptr};
        HANDLE* record =
            saved != nullptr && saved->record != nullptr ? &saved->record->file : nullptr;
        // Nothing to write it through keeps the record: the next run's
        // playback, which holds the folder, ends it.
        status = flushes[0] == nullptr && flushes[1] == nullptr
                     ? STATUS_ACCESS_DENIED
                     : plat::CommitStep(flushes, 2, &record, record != nullptr ? 1 : 0);
        if (!NT_SUCCESS(status) && unsaved != nullptr) {
            *unsaved = status;
        }
        if (late != nullptr) {
            NtClose(late);
        }
    }
    if (!NT_SUCCESS(status)) {
        plat::KeepAccessRecord(saved);
    }
    plat::ForgetAccess(saved);
    return status;
}

NTSTATUS plat::RestoreAccessAt(const PlatPlace& place, HANDLE file, PlatSavedAccess* saved,
                               const ULONG* attributes, NTSTATUS* unsaved) {
    HANDLE writing = plat::ReopenToFlush(file);
    HANDLE folder = nullptr;
    if (writing == nullptr) {
        plat::OpenFolderToFlush(place.folder, &folder);
    }
    const NTSTATUS status = plat::RestoreAccess(file, saved, attributes, writing, folder, unsaved);
    for (const HANDLE handle : {writing, folder}) {
        if (handle != nullptr) {
            NtClose(handle);
        }
    }
    return status;
}

NTSTATUS plat::OpenUp(const PlatPlace& place, HANDLE file, ACCESS_MASK mask,
                      const ULONG* attributes, PlatSavedAccess** saved, HANDLE* writing) {
    *saved = nullptr;
    *writing = nullptr;
    LONGLONG id = 0;
    if (!NT_SUCCESS(plat::QueryFileId(file, &id))) {
        return STATUS_ACCESS_DENIED;
    }
    PlatSavedAccess* kept = plat::SaveAccess(file);
    NTSTATUS status = kept != nullptr ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    // The file's own owner and DACL are on the disk before either changes.
    if (NT_SUCCESS(status)) {
        status = plat::RecordGrant(&kept->record, place.folder, place.path, file, kept->descriptor,
                                   attributes);
    }
    if (!NT_SUCCESS(status)) {
        plat::ForgetAccess(kept);
        return status;
    }
    HANDLE changed = nullptr;
    status = plat::OpenAtWithId(&changed, place, kLooks | WRITE_DAC | WRITE_OWNER, &id);
    if (status == STATUS_ACCESS_DENIED) {
        status = plat::OpenAtWithId(&changed, place, kLooks | WRITE_DAC, &id);
    }
    if (status == STATUS_ACCESS_DENIED) {
        // Its owner may write the DACL: the file is opened again as its
        // owner, and checked again, since its name is looked up once more.
        HANDLE owned = nullptr;
        status = plat::OpenAtWithId(&owned, place, FILE_READ_ATTRIBUTES | WRITE_OWNER, &id);
        if (NT_SUCCESS(status)) {
            status = PlatTakeOwnership(owned);
        }
        if (NT_SUCCESS(status)) {
            status = plat::OpenAtWithId(&changed, place, kLooks | WRITE_DAC | WRITE_OWNER, &id);
            if (!NT_SUCCESS(status)) {
                // The owner back through the checked handle.
                plat::RestoreAccessAt(place, owned, kept);
                kept = nullptr;
            }
        }
        if (owned != nullptr) {
            NtClose(owned);
        }
    }
    if (NT_SUCCESS(status)) {
        status = PlatSetEveryoneDacl(changed, mask);
        if (!NT_SUCCESS(status)) {
            plat::RestoreAccessAt(place, changed, kept);
            kept = nullptr;
        }
    }
    if (!NT_SUCCESS(status)) {
        if (changed != nullptr) {
            NtClose(changed);
        }
        plat::ForgetAccess(kept);
        return status;
    }
    *saved = kept;
    *writing = changed;
    return STATUS_SUCCESS;
}

NTSTATUS plat::OpenToLook(HANDLE* file, const PlatPlace& place, const LONGLONG* id) {
    NTSTATUS status = OpenAtWithId(file, place, kLooks, id);
    if (status == STATUS_ACCESS_DENIED) {
        status = OpenAt(file, place, kLooks, FILE_SHARE_VALID_FLAGS, FILE_OPEN_FOR_BACKUP_INTENT);
        if (id != nullptr) {
            status = KeepIfFileId(file, *id, status);
        }
    }
    return status;
}

NTSTATUS PlatGrantFileAccess(PlatFileGrant* grant, const PlatPlace& place, const LONGLONG* id,
                             ACCESS_MASK mask) {
    *grant = PlatFileGrant{};
    HANDLE file = nullptr;
    NTSTATUS status = plat::OpenToLook(&file, place, id);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PlatSavedAccess* saved = nullptr;
    HANDLE changed = nullptr;
    status = plat::OpenUp(place, file, mask, nullptr, &saved, &changed);
    NtClose(file);
    if (NT_SUCCESS(status)) {
        grant->file = changed;
        grant->saved = saved;
        plat::OpenFolderToFlush(place.folder, &grant->folder);
    }
    return status;
}

NTSTATUS PlatUndoFileGrant(PlatFileGrant* grant, bool* unsaved) {
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS failed = STATUS_SUCCESS;
    if (grant->file != nullptr) {
        // Opened while the file is opened up, which may let the program
        // write it where its own list will not.
        HANDLE writing = grant->saved != nullptr ? plat::ReopenToFlush(grant->file) : nullptr;
        status = plat::RestoreAccess(grant->file, grant->saved, nullptr, writing,
                                     writing == nullptr ? grant->folder : nullptr, &failed);
        if (writing != nullptr) {
            NtClose(writing);
        }
        NtClose(grant->file);
    } else {
        plat::ForgetAccess(grant->saved);
    }
    if (grant->folder != nullptr) {
        NtClose(grant->folder);
    }
    if (unsaved != nullptr) {
        *unsaved = !NT_SUCCESS(failed);
    }
    *grant = PlatFileGrant{};
    return NT_SUCCESS(failed) ? status : failed;
}
