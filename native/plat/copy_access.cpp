// What a copy lets in: it is the program's alone while its bytes are
// written, then takes its source's owner, group, mode and ACL (on NTFS, its
// descriptor); a file it replaces is first narrowed to what both it and the
// source let in. So a copy never lets in anyone its source did not, nor
// anyone the file at its name did not.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/handle_steps.h"
#include "native/plat/internal.h"

namespace {

constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
constexpr ULONG kTypeBits = 0170000;
constexpr ULONG kPermissionBits = 07777;
constexpr ULONG kOwnerBits = 0700;
constexpr ULONG kOwnerReadWrite = 0600;
constexpr ULONG kSetUserId = 04000;
constexpr ULONG kSetGroupId = 02000;
constexpr char kAclName[] = "$LXACL";
constexpr size_t kAclNameBytes = sizeof kAclName - 1;
constexpr size_t kEaFixed = offsetof(FILE_FULL_EA_INFORMATION, EaName);

// A request the file system does not know.
bool Unsupported(NTSTATUS status) {
    return status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NOT_SUPPORTED ||
           status == STATUS_NOT_IMPLEMENTED || status == STATUS_INVALID_PARAMETER ||
           status == STATUS_INVALID_INFO_CLASS;
}

bool RefusedOwnership(NTSTATUS status) {
    return status == STATUS_ACCESS_DENIED || status == STATUS_PRIVILEGE_NOT_HELD ||
           status == STATUS_INVALID_OWNER;
}

// Sets the host's values of the list (ended here) through the handle.
NTSTATUS SetHostValues(HANDLE file, uint8_t* list, size_t last, size_t length) {
    reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list + last)->NextEntryOffset = 0;
    IO_STATUS_BLOCK io{};
    return NtSetEaFile(file, &io, list, static_cast<ULONG>(length));
}

NTSTATUS SetHostMode(HANDLE file, ULONG mode) {
    alignas(ULONG) uint8_t list[plat::kHostValueBytes];
    return SetHostValues(file, list, 0, plat::PutHostValue(list, 0, "$LXMOD", mode));
}

// Owner and group (those wanted), then the ACL (null: none given), then the
// mode, in one list: the file system sets them in that order.
NTSTATUS SetHostForm(HANDLE file, const plat::AccessForm& form, bool uid, bool gid,
                     const uint8_t* acl, ULONG mode) {
    auto* list = static_cast<uint8_t*>(CrtAlloc(3 * plat::kHostValueBytes + form.aclBytes + 4));
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t at = 0;
    size_t last = 0;
    if (uid) {
        last = at;
        at = plat::PutHostValue(list, at, "$LXUID", form.uid);
    }
    if (gid) {
        last = at;
        at = plat::PutHostValue(list, at, "$LXGID", form.gid);
    }
    if (acl != nullptr) {
        last = at;
        CrtMemCpy(list + at, acl, form.aclBytes);
        const size_t next = (at + form.aclBytes + 3) & ~size_t{3};
        reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list + at)->NextEntryOffset =
            static_cast<ULONG>(next - at);
        for (at += form.aclBytes; at < next; ++at) {
            list[at] = 0;
        }
    }
    last = at;
    at = plat::PutHostValue(list, at, "$LXMOD", mode);
    const NTSTATUS status = SetHostValues(file, list, last, at);
    CrtFree(list);
    return status;
}

// Takes away the file's POSIX access ACL: an entry without a value.
NTSTATUS RemoveHostAcl(HANDLE file) {
    alignas(ULONG) uint8_t entry[(kEaFixed + kAclNameBytes + 1 + 3) & ~size_t{3}] = {};
    FILE_FULL_EA_INFORMATION fixed{};
    fixed.EaNameLength = kAclNameBytes;
    CrtMemCpy(entry, &fixed, kEaFixed);
    CrtMemCpy(entry + kEaFixed, kAclName, kAclNameBytes);
    IO_STATUS_BLOCK io{};
    return NtSetEaFile(file, &io, entry, sizeof entry);
}

// The source's POSIX form on a copy that is still the program's own: its
// owner's bits first, so that the owner, once it is given, gets no more
// than those; then owner, group, ACL and mode. Where the program may not
// give the owner, the copy stays its own without the set-user-id bit; where
// it may not give the group either, without the set-group-id bit, the ACL
// (whose group entries are the group's) and with the group's bits no more
// than everyone's.
NTSTATUS CarryHostForm(HANDLE copy, const plat::AccessForm& from) {
    const ULONG type = from.mode & kTypeBits;
    NTSTATUS status = SetHostMode(copy, type | (from.mode & kOwnerBits));
    bool uid = (from.hostFlags & LX_FILE_METADATA_HAS_UID) != 0;
    bool gid = (from.hostFlags & LX_FILE_METADATA_HAS_GID) != 0;
    ULONG mode = from.mode;
    const uint8_t* acl = from.acl;
    while (NT_SUCCESS(status)) {
        status = SetHostForm(copy, from, uid, gid, acl, mode);
        if (!RefusedOwnership(status) || (!uid && !gid)) {
            break;
        }
        if (uid) {
            uid = false;
            mode &= ~kSetUserId;
        } else {
            gid = false;
            acl = nullptr;
            mode = (mode & ~(kSetGroupId | 0070)) | (mode & 0070 & ((mode & 0007) << 3));
        }
        status = STATUS_SUCCESS;
    }
    return status;
}

// What `information` names of the descriptor; an owner the program may not
// give is left as it is.
NTSTATUS CarrySecurity(HANDLE copy, void* descriptor, SECURITY_INFORMATION information) {
    const NTSTATUS status = NtSetSecurityObject(copy, information, descriptor);
    if (RefusedOwnership(status) && (information & OWNER_SECURITY_INFORMATION) != 0) {
        return NtSetSecurityObject(copy, information & ~OWNER_SECURITY_INFORMATION, descriptor);
    }
    return status;
}

bool SameSid(PSID a, PSID b) {
    return a == nullptr ? b == nullptr : b != nullptr && RtlEqualSid(a, b) != FALSE_B;
}

// Whether two descriptors name the same owner and hold the same access
// list, entry for entry: the group a descriptor names lets no one in.
bool SameAccess(void* a, void* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    PSID owners[2] = {};
    ACL* acls[2] = {};
    BOOLEAN present[2] = {};
    void* both[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        BOOLEAN defaulted = FALSE_B;
        if (!NT_SUCCESS(RtlGetOwnerSecurityDescriptor(both[i], &owners[i], &defaulted)) ||
            !NT_SUCCESS(RtlGetDaclSecurityDescriptor(both[i], &present[i], &acls[i], &defaulted))) {
            return false;
        }
    }
    if (!SameSid(owners[0], owners[1]) || present[0] != present[1] ||
        (acls[0] == nullptr) != (acls[1] == nullptr)) {
        return false;
    }
    return acls[0] == nullptr || (acls[0]->AclSize == acls[1]->AclSize &&
                                  CrtMemCmp(acls[0], acls[1], acls[0]->AclSize) == 0);
}

// How a file about to be replaced by a copy is narrowed to what both it and
// the source let in: kept as it is, given the mode bits both give, or made
// the program's alone where the two cannot be met otherwise.
enum class Narrowing { kAsItIs, kMode, kAlone };

Narrowing NarrowingOf(const plat::AccessForm& from, const plat::AccessForm& to) {
    if (from.host && to.host) {
        // Of one owner and group, and no ACL that names others, each class
        // of the mode is the same people in both.
        if (from.uid != to.uid || from.gid != to.gid || from.acl != nullptr || to.acl != nullptr) {
            return Narrowing::kAlone;
        }
        return (to.mode & from.mode & kPermissionBits) == (to.mode & kPermissionBits)
                   ? Narrowing::kAsItIs
                   : Narrowing::kMode;
    }
    if (!from.host && !to.host &&
        SameAccess(from.own != nullptr ? from.own : from.descriptor, to.descriptor)) {
        return Narrowing::kAsItIs;
    }
    return Narrowing::kAlone;
}

// The file the program's alone: on the host mode 0600 first (which masks
// an ACL's entries off), then without its ACL, then the program's; where
// descriptors say who may use it, the program's and a list that lets in
// only the program.
NTSTATUS MakeAlone(HANDLE file, const plat::AccessForm& to) {
    NTSTATUS status = STATUS_SUCCESS;
    if (to.host) {
        status = SetHostMode(file, (to.mode & kTypeBits) | kOwnerReadWrite);
        if (NT_SUCCESS(status) && to.acl != nullptr) {
            status = RemoveHostAcl(file);
        }
    }
    if (NT_SUCCESS(status)) {
        status = PlatTakeOwnership(file);
    }
    if (NT_SUCCESS(status) && !to.host) {
        plat::PrivateDescriptor alone(false);
        status = alone.status();
        if (NT_SUCCESS(status)) {
            status = NtSetSecurityObject(file, DACL_SECURITY_INFORMATION, alone.descriptor());
        }
    }
    return status;
}

}  // namespace

NTSTATUS plat::ReadHostAcl(HANDLE file, uint8_t** acl, ULONG* bytes) {
    uint8_t asked[offsetof(FILE_GET_EA_INFORMATION, EaName) + kAclNameBytes + 1] = {};
    asked[offsetof(FILE_GET_EA_INFORMATION, EaNameLength)] = kAclNameBytes;
    CrtMemCpy(asked + offsetof(FILE_GET_EA_INFORMATION, EaName), kAclName, kAclNameBytes);
    constexpr ULONG kEntry = kEaFixed + kAclNameBytes + 1;
    constexpr ULONG kRoom = kEntry + 0xFFFF;
    auto* answer = static_cast<uint8_t*>(CrtAlloc(kRoom));
    if (answer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtQueryEaFile(file, &io, answer, kRoom, TRUE_B, asked, sizeof asked, nullptr, TRUE_B);
    FILE_FULL_EA_INFORMATION entry{};
    CrtMemCpy(&entry, answer, kEaFixed);
    if (Unsupported(status) || status == STATUS_EAS_NOT_SUPPORTED ||
        status == STATUS_NO_EAS_ON_FILE) {
        status = STATUS_SUCCESS;
    } else if (NT_SUCCESS(status) && entry.EaValueLength != 0) {
        entry.NextEntryOffset = 0;
        CrtMemCpy(answer, &entry, kEaFixed);
        *bytes = kEntry + entry.EaValueLength;
        *acl = answer;
        answer = nullptr;
    }
    CrtFree(answer);
    return status;
}

NTSTATUS plat::ReadAccessForm(HANDLE file, const PlatSavedAccess* saved, AccessForm* form) {
    *form = AccessForm{};
    NTSTATUS status = STATUS_SUCCESS;
    form->descriptor = QuerySecurity(
        file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &status);
    // A file system that keeps no descriptor has none to give.
    if (form->descriptor == nullptr && !Unsupported(status)) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    if (saved != nullptr) {
        const void* own = AccessDescriptor(*saved);
        const size_t bytes =
            own != nullptr ? RtlLengthSecurityDescriptor(const_cast<void*>(own)) : 0;
        form->own = bytes != 0 ? CrtAlloc(bytes) : nullptr;
        if (form->own == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        CrtMemCpy(form->own, own, bytes);
    }
    FILE_STAT_LX_INFORMATION lx{};
    form->host = HostFormCounts(file, &lx);
    if (form->host) {
        form->hostFlags = lx.LxFlags;
        form->uid = lx.LxUid;
        form->gid = lx.LxGid;
        form->mode = lx.LxMode;
        return ReadHostAcl(file, &form->acl, &form->aclBytes);
    }
    return STATUS_SUCCESS;
}

void plat::ForgetAccessForm(AccessForm* form) {
    CrtFree(form->descriptor);
    CrtFree(form->own);
    CrtFree(form->acl);
    *form = AccessForm{};
}

NTSTATUS plat::NarrowReplaced(HANDLE file, const AccessForm* from, bool* alone) {
    AccessForm to{};
    NTSTATUS status = ReadAccessForm(file, nullptr, &to);
    const Narrowing narrowing = from != nullptr ? NarrowingOf(*from, to) : Narrowing::kAlone;
    *alone = narrowing == Narrowing::kAlone;
    if (NT_SUCCESS(status) && narrowing == Narrowing::kMode) {
        status = SetHostMode(
            file, (to.mode & ~kPermissionBits) | (to.mode & from->mode & kPermissionBits));
    } else if (NT_SUCCESS(status) && narrowing == Narrowing::kAlone) {
        status = MakeAlone(file, to);
    }
    ForgetAccessForm(&to);
    return status;
}

NTSTATUS plat::GiveCopyAccess(HANDLE copy, const AccessForm& from) {
    // Its bytes reach the disk before anyone else may read them.
    NTSTATUS status = FlushThrough(copy);
    FILE_STAT_LX_INFORMATION lx{};
    if (NT_SUCCESS(status) && from.host && HostFormCounts(copy, &lx)) {
        status = CarryHostForm(copy, from);
    }
    if (NT_SUCCESS(status) && from.descriptor != nullptr) {
        // The file's own owner and list, where a grant opened it up to be
        // read, never the grant.
        status =
            from.own != nullptr
                ? CarrySecurity(copy, from.descriptor, GROUP_SECURITY_INFORMATION)
                : CarrySecurity(copy, from.descriptor, kOwnerAndDacl | GROUP_SECURITY_INFORMATION);
        if (NT_SUCCESS(status) && from.own != nullptr) {
            status = CarrySecurity(copy, from.own, kOwnerAndDacl);
        }
    }
    return status;
}
