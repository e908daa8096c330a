// Security descriptors of files and folders: the volume's own where it keeps
// them (NTFS through ntfs-3g), else kept with the host object as stored data
// "security" (self-relative form); derived from the host owner and mode while
// none is stored. Only a kept descriptor is enforced; the host checks every
// open as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "nt/posix/file.h"
#include "nt/posix/ntfs.h"

namespace standin {
namespace {

ACCESS_MASK RightsOfModeBits(uint32_t bits, bool owner) {
    ACCESS_MASK mask = 0;
    if ((bits & 4) != 0) {
        mask |= FILE_GENERIC_READ;
    }
    if ((bits & 2) != 0) {
        mask |= FILE_GENERIC_WRITE;
    }
    if ((bits & 1) != 0) {
        mask |= FILE_GENERIC_EXECUTE;
    }
    if (owner) {
        // The owner of a host file may always change its mode, owner and name.
        mask |= READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE | SYNCHRONIZE |
                FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    }
    return mask;
}

Security DerivedSecurity(const HostStat& st) {
    Security security;
    security.owner = OwnerOfUid(st.uid);
    security.dacl_present = true;
    security.dacl.push_back(
        Ace{ACCESS_ALLOWED_ACE_TYPE, 0, RightsOfModeBits(st.mode >> 6, true), *security.owner});
    if (const ACCESS_MASK others = RightsOfModeBits(st.mode, false); others != 0) {
        security.dacl.push_back(Ace{ACCESS_ALLOWED_ACE_TYPE, 0, others, EveryoneSid()});
    }
    return security;
}

// The host uid that OwnerOfUid gives `owner` for; false for any other SID.
bool UidOfOwner(const Sid& owner, uint32_t* uid) {
    const Sid domain = OwnerOfUid(1);  // the machine's domain; its last part follows the uid
    if (owner == AdministratorsSid()) {
        *uid = 0;
    } else if (owner.authority == domain.authority && owner.subs.size() == domain.subs.size() &&
               std::equal(domain.subs.begin(), domain.subs.end() - 1, owner.subs.begin()) &&
               owner.subs.back() >= 1000) {
        *uid = owner.subs.back() - 1000;
    } else {
        return false;
    }
    return true;
}

// The owner's uid and the owner's and others' mode bits of a descriptor
// that has exactly the shape DerivedSecurity gives; false for any other.
bool HostFormOf(const Security& security, uint32_t* uid, uint32_t* bits) {
    if (!security.owner || security.group || !security.dacl_present || security.dacl.empty() ||
        security.dacl.size() > 2 || security.sacl_present || security.control != 0 ||
        !UidOfOwner(*security.owner, uid)) {
        return false;
    }
    const Sid& owner = *security.owner;
    const auto bits_of = [](const Ace& ace, const Sid& sid, bool is_owner, uint32_t* found) {
        for (uint32_t candidate = 0; candidate < 8; ++candidate) {
            if (ace ==
                Ace{ACCESS_ALLOWED_ACE_TYPE, 0, RightsOfModeBits(candidate, is_owner), sid}) {
                *found = candidate;
                return true;
            }
        }
        return false;
    };
    uint32_t owner_bits = 0;
    uint32_t other_bits = 0;
    if (!bits_of(security.dacl[0], owner, true, &owner_bits) ||
        (security.dacl.size() == 2 &&
         (!bits_of(security.dacl[1], EveryoneSid(), false, &other_bits) || other_bits == 0))) {
        return false;
    }
    *bits = (owner_bits << 6) | other_bits;
    return true;
}

// A descriptor of the derived shape set on a file that stores none is kept
// as the host keeps one: as its owner and mode bits. So a copy given the
// descriptor of a file that stores none ends up as that file is on the host.
bool SetHostForm(const FileObject& file, const HostStat& st, const Security& security) {
    uint32_t uid = 0;
    uint32_t bits = 0;
    if (file.fd_is_path || !HostFormOf(security, &uid, &bits)) {
        return false;
    }
    const mode_t mode = static_cast<mode_t>((st.mode & 07070) | bits);
    const bool owner = uid != st.uid;
    return (!owner || fchown(file.fd.get(), uid, static_cast<gid_t>(-1)) == 0) &&
           ((!owner && (st.mode & 07777) == mode) || fchmod(file.fd.get(), mode) == 0);
}

// A new owner is the host's: the file is given to the uid the owner stands
// for (Local System is root), as the host allows; the owner a stored
// descriptor names is never read back.
NTSTATUS GiveHostOwner(const FileObject& file, const Sid& owner, HostStat* st) {
    uint32_t uid = 0;
    if (owner == SystemSid()) {
        uid = 0;
    } else if (!UidOfOwner(owner, &uid)) {
        return STATUS_INVALID_OWNER;  // no host user stands for it
    }
    if (uid == st->uid) {
        return STATUS_SUCCESS;
    }
    const int done = file.fd_is_path
                         ? fchownat(file.fd.get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH)
                         : fchown(file.fd.get(), uid, static_cast<gid_t>(-1));
    if (done != 0) {
        return StatusFromErrno(errno);
    }
    st->uid = uid;
    return STATUS_SUCCESS;
}

// Whether a new object's descriptor lets only its creator in: owned by the
// creator, no group, and nothing but allowing entries for the creating user,
// Local System and Administrators. The host's mode of a guarded creation
// (the creator's alone, and root) says the same, so nothing is stored.
bool KeptToCreator(const Token& token, const Security& security) {
    if (!security.owner ||
        (*security.owner != DefaultOwner(token) && *security.owner != token.user) ||
        security.group || !security.dacl_present || security.dacl.empty() ||
        security.sacl_present) {
        return false;
    }
    return std::all_of(security.dacl.begin(), security.dacl.end(), [&](const Ace& ace) {
        return ace.type == ACCESS_ALLOWED_ACE_TYPE && (ace.flags & INHERIT_ONLY_ACE) == 0 &&
               (ace.sid == token.user || ace.sid == SystemSid() || ace.sid == AdministratorsSid());
    });
}

std::string FullForm(const Security& security) {
    return SelfRelativeForm(security, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                          DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION);
}

}  // namespace

const GenericMapping kFileMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                     FILE_ALL_ACCESS};

Security HostSecurity(const Kernel& k, const MetaTarget& target, const HostStat& st, Kept* kept) {
    std::string bytes;
    const bool volume = st.kind != HostKind::Link && NtfsSecurity(k, target, &bytes);
    const bool stored =
        volume || (st.kind != HostKind::Link && ReadStoredData(k, target, "security", &bytes));
    *kept = volume ? Kept::Volume : stored ? Kept::Stored : Kept::Derived;
    if (!stored) {
        return DerivedSecurity(st);
    }
    Security security;
    if (!ParseSelfRelative(bytes.data(), bytes.size(), &security)) {
        // Damaged: fail closed, yet leave the way back through ownership.
        security = Security{.owner = AdministratorsSid(), .dacl_present = true};
    }
    if (!volume) {
        // Whoever may write the stored data could name any owner in it; a
        // volume's own descriptor is the file's, as Windows reads it.
        security.owner = OwnerOfUid(st.uid);
    }
    return security;
}

NTSTATUS CheckFileAccess(const Kernel& k, const MetaTarget& target, const HostStat& st,
                         ACCESS_MASK desired, ACCESS_MASK* granted) {
    Kept kept = Kept::Derived;
    const Security security = HostSecurity(k, target, st, &kept);
    if (kept == Kept::Derived) {
        *granted = MapGeneric(desired & ~MAXIMUM_ALLOWED, kFileMapping) |
                   ((desired & MAXIMUM_ALLOWED) != 0 ? FILE_ALL_ACCESS : 0);
        return STATUS_SUCCESS;
    }
    // Reading attributes needs only the right to list the folder, which the
    // stand-in never withholds.
    return AccessCheck(k.token, security, desired, kFileMapping, FILE_READ_ATTRIBUTES, granted);
}

NTSTATUS StoreNewFileSecurity(Kernel& k, const FileObject& file, const HostStat& st,
                              const void* descriptor) {
    Security given;
    USHORT control = 0;
    NTSTATUS status = ParseDescriptor(descriptor, &given, &control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const MetaTarget target = MetaOf(file, st);
    // On a volume that keeps descriptors the new file already has one, which
    // its folder handed down: the creator's parts replace those.
    std::string own;
    const bool kept_by_volume = NtfsSecurity(k, target, &own);
    Security security;
    if (!kept_by_volume || !ParseSelfRelative(own.data(), own.size(), &security)) {
        security = DerivedSecurity(st);
    }
    security.owner = DefaultOwner(k.token);
    SECURITY_INFORMATION parts = (control & SE_DACL_PRESENT) != 0 ? DACL_SECURITY_INFORMATION : 0;
    if (given.owner) {
        parts |= OWNER_SECURITY_INFORMATION;
    }
    if (given.group) {
        parts |= GROUP_SECURITY_INFORMATION;
    }
    status = MergeSecurity(k.token, given, parts, kFileMapping, &security);
    if (NT_SUCCESS(status) && given.owner && !kept_by_volume) {
        HostStat now = st;
        status = GiveHostOwner(file, *given.owner, &now);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (kept_by_volume) {
        return SetNtfsSecurity(k, target, FullForm(security));
    }
    return KeptToCreator(k.token, security)
               ? STATUS_SUCCESS
               : WriteStoredData(k, target, "security", FullForm(security));
}

NTSTATUS QueryFileSecurity(Kernel& k, Object* object, Security* security) {
    const auto& file = *static_cast<FileObject*>(object);
    HostStat st;
    if (const int error = StatFd(file.fd.get(), &st); error != 0) {
        return StatusFromErrno(error);
    }
    Kept kept = Kept::Derived;
    *security = HostSecurity(k, MetaOf(file, st), st, &kept);
    return STATUS_SUCCESS;
}

NTSTATUS SetFileSecurity(Kernel& k, Object* object, const Security& given,
                         SECURITY_INFORMATION information) {
    const auto& file = *static_cast<FileObject*>(object);
    if (file.link) {
        return STATUS_NOT_SUPPORTED;  // a host symbolic link holds no stored data
    }
    HostStat st;
    if (const int error = StatFd(file.fd.get(), &st); error != 0) {
        return StatusFromErrno(error);
    }
    Kept kept = Kept::Derived;
    const MetaTarget target = MetaOf(file, st);
    Security security = HostSecurity(k, target, st, &kept);
    NTSTATUS status = MergeSecurity(k.token, given, information, kFileMapping, &security);
    if (NT_SUCCESS(status)) {
        status = CheckFault(k, StandInOp::SetSecurity, file, 0, information);
    }
    const bool volume = kept == Kept::Volume;
    if (NT_SUCCESS(status) && (information & OWNER_SECURITY_INFORMATION) != 0 && !volume) {
        status = GiveHostOwner(file, *security.owner, &st);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (volume) {
        return SetNtfsSecurity(k, target, FullForm(security));
    }
    if (kept == Kept::Derived && SetHostForm(file, st, security)) {
        return STATUS_SUCCESS;
    }
    return WriteStoredData(k, target, "security", FullForm(security));
}

}  // namespace standin
