// What a copy lets in, read once and given one way, by a heal's work copy
// and a script's copy alike: the copy is the program's alone while its
// bytes are written, then takes the owner, group, mode and ACL (on NTFS,
// the descriptor) of the file whose access it carries.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"

namespace {

constexpr ULONG kTypeBits = 0170000;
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

size_t Aligned(size_t bytes) {
    return (bytes + 3) & ~size_t{3};
}

// Sets the host's values of the list (ended here) through the handle.
NTSTATUS SetHostValues(HANDLE file, uint8_t* list, size_t last, size_t length) {
    reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list + last)->NextEntryOffset = 0;
    IO_STATUS_BLOCK io{};
    return NtSetEaFile(file, &io, list, static_cast<ULONG>(length));
}

// The values wanted (the mode where `mode`), then the ACL (null: none),
// then `others`, in one list: the file system sets them in that order.
NTSTATUS SetHostForm(HANDLE file, const PlatAccessForm& form, bool uid, bool gid, bool mode,
                     ULONG modeBits, const uint8_t* acl, const plat::EaList* others) {
    const ULONG othersBytes = others != nullptr ? others->length : 0;
    auto* list = static_cast<uint8_t*>(
        CrtAlloc(3 * plat::kHostValueBytes + Aligned(form.aclBytes) + othersBytes + 4));
    if (list == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    size_t at = 0;
    size_t last = 0;
    const auto link = [&] {
        // The entry before points at the next aligned one.
        const size_t start = Aligned(at);
        reinterpret_cast<FILE_FULL_EA_INFORMATION*>(list + last)->NextEntryOffset =
            static_cast<ULONG>(start - last);
        for (; at < start; ++at) {
            list[at] = 0;
        }
    };
    const struct {
        bool wanted;
        const char* name;
        ULONG value;
    } values[] = {{uid, "$LXUID", form.uid}, {gid, "$LXGID", form.gid}, {mode, "$LXMOD", modeBits}};
    for (const auto& value : values) {
        if (value.wanted) {
            last = at;
            at = plat::PutHostValue(list, at, value.name, value.value);
        }
    }
    if (acl != nullptr) {
        if (at != 0) {
            link();
        }
        last = at;
        CrtMemCpy(list + at, acl, form.aclBytes);
        at += form.aclBytes;
    }
    if (othersBytes != 0) {
        if (at != 0) {
            link();
        }
        CrtMemCpy(list + at, others->bytes, othersBytes);
        last = at + others->last;
        at += othersBytes;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (at != 0) {
        status = SetHostValues(file, list, last, at);
    }
    CrtFree(list);
    return status;
}

// The POSIX form on a copy that is still the program's own: where the
// owner's bits give less than the copy's, those first, so that the owner,
// once it is given, gets no more; then owner, group, ACL and mode. Where
// the program may not give the owner, the copy stays its own without the
// set-user-id bit; where it may not give the group either, without the
// set-group-id bit, the ACL (whose group entries are the group's) and with
// the group's bits no more than everyone's.
NTSTATUS CarryHostForm(HANDLE copy, const PlatAccessForm& from, const plat::EaList* others) {
    bool uid = (from.hostFlags & LX_FILE_METADATA_HAS_UID) != 0;
    bool gid = (from.hostFlags & LX_FILE_METADATA_HAS_GID) != 0;
    ULONG mode = from.mode;
    NTSTATUS status = STATUS_SUCCESS;
    if (uid && (mode & kOwnerReadWrite) != kOwnerReadWrite) {
        alignas(ULONG) uint8_t list[plat::kHostValueBytes];
        status = SetHostValues(
            copy, list, 0,
            plat::PutHostValue(list, 0, "$LXMOD", (mode & kTypeBits) | (mode & kOwnerBits)));
    }
    const uint8_t* acl = from.acl;
    while (NT_SUCCESS(status)) {
        status = SetHostForm(copy, from, uid, gid, true, mode, acl, others);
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

NTSTATUS plat::ReadAccessForm(HANDLE file, const PlatSavedAccess* saved, bool systemSecurity,
                              PlatAccessForm* form) {
    *form = PlatAccessForm{};
    NTSTATUS status = STATUS_SUCCESS;
    form->systemSecurity = systemSecurity;
    form->descriptor = QuerySecurity(file,
                                     OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                         DACL_SECURITY_INFORMATION |
                                         (systemSecurity ? SACL_SECURITY_INFORMATION : 0),
                                     &status);
    // A file system that keeps no descriptor has none to give; any other
    // failure to read it fails the copy, which would lose it.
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
    IO_STATUS_BLOCK io{};
    if (!NT_SUCCESS(NtQueryInformationFile(file, &io, &lx, sizeof lx, FileStatLxInformation)) ||
        (lx.LxFlags & LX_FILE_METADATA_HAS_MODE) == 0) {
        return STATUS_SUCCESS;
    }
    form->host = true;
    form->hostFlags = lx.LxFlags;
    form->uid = lx.LxUid;
    form->gid = lx.LxGid;
    form->mode = lx.LxMode;
    // Without its ACL the mode's group bits, its mask, would let in whom
    // the ACL shut out: a file whose ACL cannot be read is not copied.
    return ReadHostAcl(file, &form->acl, &form->aclBytes);
}

void plat::ForgetAccessForm(PlatAccessForm* form) {
    CrtFree(form->descriptor);
    CrtFree(form->own);
    CrtFree(form->acl);
    *form = PlatAccessForm{};
}

NTSTATUS plat::GiveAccess(HANDLE copy, const PlatAccessForm& from, bool hostCounts,
                          const EaList* others) {
    NTSTATUS status = STATUS_SUCCESS;
    if (hostCounts && from.host) {
        status = CarryHostForm(copy, from, others);
    } else if (others != nullptr) {
        status = SetHostForm(copy, from, false, false, false, 0, nullptr, others);
    }
    if (NT_SUCCESS(status) && from.descriptor != nullptr) {
        // The file's own owner and list, where a grant opened it up to be
        // read, never the grant.
        const SECURITY_INFORMATION system = from.systemSecurity ? SACL_SECURITY_INFORMATION : 0;
        constexpr SECURITY_INFORMATION kOwnerAndDacl =
            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
        status = from.own != nullptr
                     ? CarrySecurity(copy, from.descriptor, GROUP_SECURITY_INFORMATION | system)
                     : CarrySecurity(copy, from.descriptor,
                                     kOwnerAndDacl | GROUP_SECURITY_INFORMATION | system);
        if (NT_SUCCESS(status) && from.own != nullptr) {
            status = CarrySecurity(copy, from.own, kOwnerAndDacl);
        }
    }
    return status;
}
