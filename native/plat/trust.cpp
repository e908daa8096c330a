// What the program trusts: its own folders, and a file it takes
// instructions from with every folder on its way, each looked at through
// the handle the program goes on to use, as OpenSSH asks of ~/.ssh.
#include "native/crt.h"
#include "native/plat.h"
#include "native/plat/internal.h"

namespace {

// The host's mode bits that let the group or everyone write, and the
// sticky bit, by which a folder lets no one but an entry's owner and its
// own remove or rename that entry.
constexpr ULONG kOthersWriteBits = 0022;
constexpr ULONG kStickyBit = 01000;
// What a folder on the way may let anyone do: add entries of their own,
// which are then not trusted, but neither remove nor rename one of ours.
constexpr ACCESS_MASK kAddingRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE;

// The other owner as a person reads it: the host's uid where the host's
// owner counts, else the SID; false when there is none or it does not fit.
bool WriteOwnerText(void* descriptor, const FILE_STAT_LX_INFORMATION* lx, char16_t* out,
                    size_t capacity) {
    if (lx != nullptr && (lx->LxFlags & LX_FILE_METADATA_HAS_UID) != 0) {
        return plat::FormatText(out, capacity, u"uid %u", unsigned{lx->LxUid}) < capacity;
    }
    const PSID owner = plat::OwnerOfDescriptor(descriptor);
    return owner != nullptr && plat::FormatSid(out, capacity, owner) < capacity;
}

// WriteOwnerText as a heap text, or null.
char16_t* OwnerCopy(void* descriptor, const FILE_STAT_LX_INFORMATION* lx) {
    char16_t text[plat::kSidTextUnits];
    if (!WriteOwnerText(descriptor, lx, text, sizeof text / sizeof *text)) {
        return nullptr;
    }
    return plat::CopyText(text, plat::TextLength(text));
}

}  // namespace

namespace {

// The host's POSIX form of the object, where its file system keeps a mode.
bool HostForm(HANDLE object, FILE_STAT_LX_INFORMATION* lx) {
    IO_STATUS_BLOCK io{};
    return NT_SUCCESS(NtQueryInformationFile(object, &io, lx, sizeof *lx, FileStatLxInformation)) &&
           (lx->LxFlags & LX_FILE_METADATA_HAS_MODE) != 0;
}

// Whether the object's volume keeps each file's descriptor itself.
bool KeepsDescriptors(HANDLE object) {
    IO_STATUS_BLOCK io{};
    FILE_FS_ATTRIBUTE_INFORMATION volume{};
    const NTSTATUS asked = NtQueryVolumeInformationFile(object, &io, &volume, sizeof volume,
                                                        FileFsAttributeInformation);
    return (NT_SUCCESS(asked) || asked == STATUS_BUFFER_OVERFLOW) &&
           (volume.FileSystemAttributes & FILE_PERSISTENT_ACLS) != 0;
}

}  // namespace

bool plat::HostFormCounts(HANDLE object, FILE_STAT_LX_INFORMATION* lx) {
    return HostForm(object, lx) && !KeepsDescriptors(object);
}

bool plat::OwnerText(HANDLE object, char16_t* out, size_t capacity) {
    NTSTATUS status = STATUS_SUCCESS;
    void* descriptor = QuerySecurity(object, OWNER_SECURITY_INFORMATION, &status);
    FILE_STAT_LX_INFORMATION lx{};
    const bool host = descriptor != nullptr && HostFormCounts(object, &lx);
    const bool told =
        descriptor != nullptr && WriteOwnerText(descriptor, host ? &lx : nullptr, out, capacity);
    CrtFree(descriptor);
    return told;
}

PlatFolderFault plat::TrustFault(HANDLE object, PSID user, Trust trust, char16_t** owner,
                                 NTSTATUS* status) {
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    *status = NtQueryInformationFile(object, &io, &basic, sizeof basic, FileBasicInformation);
    if (!NT_SUCCESS(*status)) {
        return kPlatFolderFailed;
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return kPlatFolderLink;
    }
    if (trust != Trust::kFile && (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return kPlatFolderNotFolder;
    }
    void* descriptor =
        QuerySecurity(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, status);
    if (descriptor == nullptr) {
        return kPlatFolderFailed;
    }
    FILE_STAT_LX_INFORMATION lx{};
    const bool form = HostForm(object, &lx);
    PlatFolderFault fault = kPlatFolderOk;
    if (!OwnedByTrusted(descriptor, user)) {
        fault = kPlatFolderOtherOwner;
        if (owner != nullptr) {
            *owner = OwnerCopy(descriptor, form && !KeepsDescriptors(object) ? &lx : nullptr);
        }
    } else {
        // Whoever may write a folder on the host may rename what it holds,
        // unless it is sticky; a POSIX ACL that lets another write shows in
        // the group's bits, its mask.
        const bool open = (lx.LxMode & kOthersWriteBits) != 0;
        const bool sticky = trust == Trust::kFolderOnPath && (lx.LxMode & kStickyBit) != 0;
        const bool byForm = form && ((open && !sticky) ||
                                     (!open && DaclLetsOthers(descriptor, user, kWritingRights)));
        const bool byList = DaclLetsOthers(
            descriptor, user,
            trust == Trust::kFolderOnPath ? kWritingRights & ~kAddingRights : kWritingRights);
        // Where the form and the list agree, whichever counts says the same,
        // and the volume is not asked which (the program's own folders,
        // opened at every heal, are its alone by both).
        const bool others = !form                      ? byList
                            : byForm == byList         ? byForm
                            : KeepsDescriptors(object) ? byList
                                                       : byForm;
        if (others) {
            fault = kPlatFolderOthersWrite;
        }
    }
    CrtFree(descriptor);
    return fault;
}

void PlatForgetDistrust(PlatDistrust* distrust) {
    CrtFree(distrust->path);
    CrtFree(distrust->owner);
    *distrust = PlatDistrust{};
}

namespace {

struct Looking {
    PSID user;
    PlatDistrust* distrust;
};

// Keeps the first fault met, and what names it.
void Note(PlatDistrust* distrust, PlatFolderFault fault, const char16_t* name, size_t units,
          char16_t* owner, NTSTATUS status) {
    if (fault == kPlatFolderOk || distrust->fault != kPlatFolderOk) {
        CrtFree(owner);
        return;
    }
    distrust->fault = fault;
    distrust->path = plat::ShownPath(name, units);
    distrust->owner = owner;
    distrust->status = status;
}

void LookAtFolder(void* context, HANDLE folder, const char16_t* name, size_t units) {
    auto* looking = static_cast<Looking*>(context);
    if (looking->distrust->fault != kPlatFolderOk) {
        return;
    }
    char16_t* owner = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    const PlatFolderFault fault =
        plat::TrustFault(folder, looking->user, plat::Trust::kFolderOnPath, &owner, &status);
    Note(looking->distrust, fault, name, units, owner, status);
}

}  // namespace

NTSTATUS PlatOpenTrustedFile(HANDLE* file, const char16_t* path, PlatMetLink* met,
                             PlatDistrust* distrust) {
    *file = nullptr;
    *distrust = PlatDistrust{};
    plat::FilePath nt(path);
    if (path == nullptr || !nt.ok()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    TOKEN_USER* user = plat::QueryTokenUser(&status);
    if (user == nullptr) {
        return status;
    }
    Looking looking{user->User.Sid, distrust};
    const plat::FolderLook look{READ_CONTROL, LookAtFolder, &looking};
    PlatPlace place{};
    status = plat::OpenPlaceLooking(&place, path, met, true, &look);
    if (NT_SUCCESS(status)) {
        status = PlatCreatePlainFileAt(file, place, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN);
    }
    PlatClosePlace(&place);
    if (NT_SUCCESS(status) && distrust->fault == kPlatFolderOk) {
        char16_t* owner = nullptr;
        NTSTATUS looked = STATUS_SUCCESS;
        const PlatFolderFault fault =
            plat::TrustFault(*file, user->User.Sid, plat::Trust::kFile, &owner, &looked);
        Note(distrust, fault, nt.name().Buffer, nt.name().Length / sizeof(char16_t), owner, looked);
    }
    if (NT_SUCCESS(status) && distrust->fault != kPlatFolderOk) {
        NtClose(*file);
        *file = nullptr;
        status = STATUS_ACCESS_DENIED;
    }
    CrtFree(user);
    return status;
}
