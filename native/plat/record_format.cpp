// The layouts of the program's records, current and earlier: an earlier
// release's record left by a kill is still acted on.
#include "native/plat/record_format.h"

#include "native/crt.h"
#include "nt/security.h"

namespace plat::record {

namespace {

using Magic = uint8_t[8];

// A made record: the mark, the file's id and creation time, its folder's
// id, the volume's serial number, flags (kVolumeKnown), then the NT path.
constexpr Magic kMade4 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '4'};
constexpr uint32_t kMadeFolderAt = 24;
constexpr uint32_t kMadeVolumeAt = 32;
constexpr uint32_t kMadeFlagsAt = 36;
constexpr uint32_t kMadePathAt = 40;
// Earlier: without the volume; without the folder either.
constexpr Magic kMade3 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '3'};
constexpr uint32_t kMade3PathAt = 32;
constexpr Magic kMade2 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '2'};
constexpr uint32_t kMade2PathAt = 24;

// A record of a file moved aside: the mark, the file's identity, the
// copy's, the file's attributes, the volume's serial number, the folder's
// id, the file's contents, the copy's (zero unless kContentsKnown: only
// where ids do not last), the file's short name (NUL padded), flags
// (kVolumeKnown, kContentsKnown), 4 bytes unused, then the NT path it moved to, a NUL and the NT
// path of its name.
constexpr Magic kAside5 = {'S', 'c', 'x', 'A', 's', 'i', 'd', '5'};
constexpr uint32_t kAsideCopyAt = 24;
constexpr uint32_t kAsideAttributesAt = 40;
constexpr uint32_t kAsideVolumeAt = 44;
constexpr uint32_t kAsideFolderAt = 48;
constexpr uint32_t kAsideContentsAt = 56;
constexpr uint32_t kAsideCopyContentsAt = kAsideContentsAt + sizeof(Contents);
constexpr uint32_t kAsideShortNameAt = kAsideCopyContentsAt + sizeof(Contents);
constexpr uint32_t kAsideFlagsAt = kAsideShortNameAt + kShortNameUnits * sizeof(char16_t);
constexpr uint32_t kAsidePathsAt = kAsideFlagsAt + 8;
static_assert(sizeof(Contents) == 40 && kAsideFlagsAt == 168 && kAsidePathsAt == 176);
// Earlier: the paths after the short name, no volume; after the contents,
// no short name; after the attributes, no folder or contents either.
constexpr Magic kAside4 = {'S', 'c', 'x', 'A', 's', 'i', 'd', '4'};
constexpr uint32_t kAside4PathsAt = kAsideFlagsAt;
constexpr Magic kAside3 = {'S', 'c', 'x', 'A', 's', 'i', 'd', '3'};
constexpr uint32_t kAside3PathsAt = kAsideShortNameAt;
constexpr Magic kAside2 = {'S', 'c', 'x', 'A', 's', 'i', 'd', '2'};
constexpr uint32_t kAside2PathsAt = kAsideFolderAt;

// A record of a file opened up: the mark, the file's identity, its
// folder's id, its size and last write time, the descriptor's length, the
// volume's serial number, the attributes the file had, flags (kVolumeKnown,
// kAttributesKnown), the descriptor (a multiple of 4 bytes), the NT path.
constexpr Magic kGrant2 = {'S', 'c', 'x', 'G', 'r', 'n', 't', '2'};
constexpr uint32_t kGrantFolderAt = 24;
constexpr uint32_t kGrantSizeAt = 32;
constexpr uint32_t kGrantWrittenAt = 40;
constexpr uint32_t kGrantDescriptorBytesAt = 48;
constexpr uint32_t kGrantVolumeAt = 52;
constexpr uint32_t kGrantAttributesAt = 56;
constexpr uint32_t kGrantFlagsAt = 60;
constexpr uint32_t kGrantDescriptorAt = 64;
// Earlier: 4 bytes unused where the volume is, the descriptor at 56.
constexpr Magic kGrant1 = {'S', 'c', 'x', 'G', 'r', 'n', 't', '1'};
constexpr uint32_t kGrant1DescriptorAt = 56;

constexpr uint32_t kIdentityAt = 8;
constexpr ULONG kVolumeKnown = 0x1;
constexpr ULONG kAttributesKnown = 0x2;
constexpr ULONG kContentsKnown = 0x4;

constexpr uint32_t kLargestPathBytes = 2 * kMaxCountedUnits;
constexpr uint32_t kLargestDescriptorBytes = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 68 + 0x10000;
constexpr uint32_t kLargestGrant = kGrantDescriptorAt + kLargestDescriptorBytes + kLargestPathBytes;
constexpr uint32_t kLargestAside = kAsidePathsAt + 2 * kLargestPathBytes + 2;
constexpr uint32_t kLargestOfAll = kLargestAside > kLargestGrant ? kLargestAside : kLargestGrant;

template <typename T>
T Read(const uint8_t* bytes, uint32_t at) {
    T value{};
    CrtMemCpy(&value, bytes + at, sizeof value);
    return value;
}

template <typename T>
void Put(uint8_t* bytes, uint32_t at, const T& value) {
    CrtMemCpy(bytes + at, &value, sizeof value);
}

bool Is(const uint8_t* bytes, const Magic& magic) {
    return CrtMemCmp(bytes, magic, sizeof magic) == 0;
}

// Whether the bytes are the start of one of the program's marks: a record
// cut short before its mark was whole.
bool StartsAMark(const uint8_t* bytes, size_t length) {
    for (const Magic* magic :
         {&kMade4, &kMade3, &kMade2, &kAside5, &kAside4, &kAside3, &kAside2, &kGrant2, &kGrant1}) {
        if (CrtMemCmp(bytes, *magic, length) == 0) {
            return true;
        }
    }
    return false;
}

char16_t UnitAt(const uint8_t* bytes, uint32_t at) {
    return Read<char16_t>(bytes, at);
}

// A path of `bytes` bytes from `at`: whole units, at least one, no NUL
// among them and no more than a counted text holds.
bool PathAt(const uint8_t* bytes, uint32_t at, uint32_t length, Span* span) {
    if (length == 0 || length % 2 != 0 || length > kLargestPathBytes) {
        return false;
    }
    for (uint32_t i = 0; i < length; i += 2) {
        if (UnitAt(bytes, at + i) == 0) {
            return false;
        }
    }
    *span = Span{at, length / 2};
    return true;
}

Identity IdentityAt(const uint8_t* bytes, uint32_t at, bool earlier) {
    return Identity{Read<LONGLONG>(bytes, at), Read<LONGLONG>(bytes, at + 8), earlier};
}

constexpr uint64_t kEarlierIdBits = 0x0000FFFFFFFFFFFFULL;

Decoded DecodeMade(const uint8_t* bytes, uint32_t length, uint32_t pathAt, Made* made) {
    *made = Made{};
    if (length <= pathAt) {
        return Decoded::kMalformed;
    }
    made->file = IdentityAt(bytes, kIdentityAt, pathAt != kMadePathAt);
    if (pathAt >= kMade3PathAt) {
        made->folder = Read<LONGLONG>(bytes, kMadeFolderAt);
    }
    if (pathAt == kMadePathAt) {
        made->volume = Volume{Read<ULONG>(bytes, kMadeVolumeAt),
                              (Read<ULONG>(bytes, kMadeFlagsAt) & kVolumeKnown) != 0};
    }
    return PathAt(bytes, pathAt, length - pathAt, &made->path) ? Decoded::kWellFormed
                                                               : Decoded::kMalformed;
}

Decoded DecodeAside(const uint8_t* bytes, uint32_t length, uint32_t pathsAt, Aside* aside) {
    *aside = Aside{};
    if (length <= pathsAt) {
        return Decoded::kMalformed;
    }
    const bool earlier = pathsAt != kAsidePathsAt;
    aside->file = IdentityAt(bytes, kIdentityAt, earlier);
    aside->copy = IdentityAt(bytes, kAsideCopyAt, earlier);
    aside->attributes = Read<ULONG>(bytes, kAsideAttributesAt);
    if (pathsAt >= kAside3PathsAt) {
        aside->folderKnown = true;
        aside->contentsKnown = true;
        aside->folder = Read<LONGLONG>(bytes, kAsideFolderAt);
        aside->contents = Read<Contents>(bytes, kAsideContentsAt);
        aside->copyContents = Read<Contents>(bytes, kAsideCopyContentsAt);
    }
    if (pathsAt >= kAside4PathsAt) {
        for (uint32_t i = 0; i < kShortNameUnits; ++i) {
            aside->shortName[i] = UnitAt(bytes, kAsideShortNameAt + 2 * i);
        }
        aside->shortName[kShortNameUnits] = 0;
    }
    if (pathsAt == kAsidePathsAt) {
        const ULONG flags = Read<ULONG>(bytes, kAsideFlagsAt);
        aside->volume = Volume{Read<ULONG>(bytes, kAsideVolumeAt), (flags & kVolumeKnown) != 0};
        aside->contentsKnown = (flags & kContentsKnown) != 0;
    }
    // Two paths with one NUL between them, and nothing else: whole units.
    const uint32_t textBytes = length - pathsAt;
    if (textBytes % 2 != 0) {
        return Decoded::kMalformed;
    }
    uint32_t nul = 0;
    while (nul < textBytes && UnitAt(bytes, pathsAt + nul) != 0) {
        nul += 2;
    }
    if (nul >= textBytes) {
        return Decoded::kMalformed;
    }
    return PathAt(bytes, pathsAt, nul, &aside->aside) &&
                   PathAt(bytes, pathsAt + nul + 2, textBytes - nul - 2, &aside->path)
               ? Decoded::kWellFormed
               : Decoded::kMalformed;
}

Decoded DecodeGrant(const uint8_t* bytes, uint32_t length, uint32_t descriptorAt, Grant* grant) {
    *grant = Grant{};
    if (length <= descriptorAt) {
        return Decoded::kMalformed;
    }
    grant->file = IdentityAt(bytes, kIdentityAt, descriptorAt != kGrantDescriptorAt);
    grant->folder = Read<LONGLONG>(bytes, kGrantFolderAt);
    grant->size = Read<LONGLONG>(bytes, kGrantSizeAt);
    grant->written = Read<LONGLONG>(bytes, kGrantWrittenAt);
    grant->descriptorBytes = Read<ULONG>(bytes, kGrantDescriptorBytesAt);
    grant->descriptorAt = descriptorAt;
    if (descriptorAt == kGrantDescriptorAt) {
        const ULONG flags = Read<ULONG>(bytes, kGrantFlagsAt);
        grant->volume = Volume{Read<ULONG>(bytes, kGrantVolumeAt), (flags & kVolumeKnown) != 0};
        grant->attributesKnown = (flags & kAttributesKnown) != 0;
        grant->attributes = Read<ULONG>(bytes, kGrantAttributesAt);
    }
    const uint32_t bytesLeft = length - descriptorAt;
    if (grant->descriptorBytes % 4 != 0 || grant->descriptorBytes > kLargestDescriptorBytes ||
        grant->descriptorBytes >= bytesLeft ||
        !WellFormedDescriptor(bytes + descriptorAt, grant->descriptorBytes)) {
        return Decoded::kMalformed;
    }
    const uint32_t pathAt = descriptorAt + grant->descriptorBytes;
    return PathAt(bytes, pathAt, length - pathAt, &grant->path) ? Decoded::kWellFormed
                                                                : Decoded::kMalformed;
}

// Whether a whole SID starts at `at` of a descriptor `length` bytes long.
bool SidFits(const uint8_t* descriptor, uint32_t length, uint32_t at) {
    constexpr uint32_t kFixed = 8;  // revision, count and authority
    return at >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && at <= length && length - at >= kFixed &&
           (length - at - kFixed) / sizeof(ULONG) >= descriptor[at + 1];
}

}  // namespace

const uint32_t kLargestRecord = kLargestOfAll;

bool SameFile(const Identity& recorded, const Identity& found) {
    const uint64_t bits = recorded.earlier ? kEarlierIdBits : ~uint64_t{0};
    return recorded.created == found.created &&
           (static_cast<uint64_t>(recorded.id) & bits) == (static_cast<uint64_t>(found.id) & bits);
}

bool SameFolder(LONGLONG recorded, LONGLONG found, bool earlier) {
    const uint64_t bits = earlier ? kEarlierIdBits : ~uint64_t{0};
    return (static_cast<uint64_t>(recorded) & bits) == (static_cast<uint64_t>(found) & bits);
}
const uint32_t kLargestDescriptor = kLargestDescriptorBytes;
const uint32_t kMadeIdentityAt = kIdentityAt;

bool WellFormedDescriptor(const uint8_t* bytes, uint32_t length) {
    if (length < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) {
        return false;
    }
    const auto header = Read<SECURITY_DESCRIPTOR_RELATIVE>(bytes, 0);
    if (header.Revision != SECURITY_DESCRIPTOR_REVISION ||
        (header.Control & SE_SELF_RELATIVE) == 0 || header.Group != 0 || header.Sacl != 0 ||
        !SidFits(bytes, length, header.Owner)) {
        return false;
    }
    if (header.Dacl == 0) {
        return true;
    }
    if (header.Dacl < sizeof header || header.Dacl > length || length - header.Dacl < sizeof(ACL)) {
        return false;
    }
    const auto acl = Read<ACL>(bytes, header.Dacl);
    if (acl.AclSize < sizeof acl || acl.AclSize > length - header.Dacl) {
        return false;
    }
    uint32_t at = sizeof acl;
    for (ULONG index = 0; index < acl.AceCount; ++index) {
        if (acl.AclSize - at < sizeof(ACE_HEADER)) {
            return false;
        }
        const auto entry = Read<ACE_HEADER>(bytes, header.Dacl + at);
        if (entry.AceSize < sizeof entry || entry.AceSize > acl.AclSize - at) {
            return false;
        }
        at += entry.AceSize;
    }
    return true;
}

Decoded Decode(const uint8_t* bytes, size_t length, Record* out) {
    *out = Record{};
    if (length == 0) {
        // A kill came between the record's making and its first write: it
        // names nothing made yet.
        out->kind = Kind::kMade;
        return Decoded::kWellFormed;
    }
    if (length < sizeof(Magic)) {
        return StartsAMark(bytes, length) ? Decoded::kMalformed : Decoded::kOtherFormat;
    }
    if (length > kLargestRecord) {
        return StartsAMark(bytes, sizeof(Magic)) ? Decoded::kMalformed : Decoded::kOtherFormat;
    }
    const auto size = static_cast<uint32_t>(length);
    struct Layout {
        const Magic* magic;
        Kind kind;
        uint32_t fixed;  // where its texts start
        uint32_t largest;
    };
    constexpr Layout kLayouts[] = {
        {&kMade4, Kind::kMade, kMadePathAt, kMadePathAt + kLargestPathBytes},
        {&kMade3, Kind::kMade, kMade3PathAt, kMade3PathAt + kLargestPathBytes},
        {&kMade2, Kind::kMade, kMade2PathAt, kMade2PathAt + kLargestPathBytes},
        {&kAside5, Kind::kAside, kAsidePathsAt, kAsidePathsAt + 2 * kLargestPathBytes + 2},
        {&kAside4, Kind::kAside, kAside4PathsAt, kAside4PathsAt + 2 * kLargestPathBytes + 2},
        {&kAside3, Kind::kAside, kAside3PathsAt, kAside3PathsAt + 2 * kLargestPathBytes + 2},
        {&kAside2, Kind::kAside, kAside2PathsAt, kAside2PathsAt + 2 * kLargestPathBytes + 2},
        {&kGrant2, Kind::kGrant, kGrantDescriptorAt, kLargestGrant},
        {&kGrant1, Kind::kGrant, kGrant1DescriptorAt,
         kGrant1DescriptorAt + kLargestDescriptorBytes + kLargestPathBytes},
    };
    for (const Layout& layout : kLayouts) {
        if (!Is(bytes, *layout.magic)) {
            continue;
        }
        if (size > layout.largest) {
            return Decoded::kMalformed;
        }
        out->kind = layout.kind;
        switch (layout.kind) {
            case Kind::kMade:
                return DecodeMade(bytes, size, layout.fixed, &out->made);
            case Kind::kAside:
                return DecodeAside(bytes, size, layout.fixed, &out->aside);
            case Kind::kGrant:
                return DecodeGrant(bytes, size, layout.fixed, &out->grant);
        }
    }
    return Decoded::kOtherFormat;
}

uint32_t MadeLength(uint32_t pathBytes) {
    return kMadePathAt + pathBytes;
}

void EncodeMade(const Made& fields, const char16_t* path, uint32_t pathBytes, uint8_t* out) {
    CrtMemSet(out, 0, kMadePathAt);
    CrtMemCpy(out, kMade4, sizeof kMade4);
    Put(out, kIdentityAt, fields.file.id);
    Put(out, kIdentityAt + 8, fields.file.created);
    Put(out, kMadeFolderAt, fields.folder);
    Put(out, kMadeVolumeAt, fields.volume.serial);
    Put(out, kMadeFlagsAt, fields.volume.known ? kVolumeKnown : ULONG{0});
    CrtMemCpy(out + kMadePathAt, path, pathBytes);
}

uint32_t AsideLength(uint32_t asideBytes, uint32_t pathBytes) {
    return kAsidePathsAt + asideBytes + 2 + pathBytes;
}

void EncodeAside(const Aside& fields, const char16_t* aside, uint32_t asideBytes,
                 const char16_t* path, uint32_t pathBytes, uint8_t* out) {
    CrtMemSet(out, 0, kAsidePathsAt);
    CrtMemCpy(out, kAside5, sizeof kAside5);
    Put(out, kIdentityAt, fields.file.id);
    Put(out, kIdentityAt + 8, fields.file.created);
    Put(out, kAsideCopyAt, fields.copy.id);
    Put(out, kAsideCopyAt + 8, fields.copy.created);
    Put(out, kAsideAttributesAt, fields.attributes);
    Put(out, kAsideVolumeAt, fields.volume.serial);
    Put(out, kAsideFolderAt, fields.folder);
    Put(out, kAsideContentsAt, fields.contents);
    Put(out, kAsideCopyContentsAt, fields.copyContents);
    for (uint32_t i = 0; i < kShortNameUnits && fields.shortName[i] != 0; ++i) {
        Put(out, kAsideShortNameAt + 2 * i, fields.shortName[i]);
    }
    Put(out, kAsideFlagsAt,
        (fields.volume.known ? kVolumeKnown : ULONG{0}) |
            (fields.contentsKnown ? kContentsKnown : ULONG{0}));
    CrtMemCpy(out + kAsidePathsAt, aside, asideBytes);
    Put(out, kAsidePathsAt + asideBytes, char16_t{0});
    CrtMemCpy(out + kAsidePathsAt + asideBytes + 2, path, pathBytes);
}

uint32_t GrantLength(uint32_t descriptorBytes, uint32_t pathBytes) {
    const uint32_t kept = (descriptorBytes + 3) & ~uint32_t{3};
    return kept > kLargestDescriptorBytes ? 0 : kGrantDescriptorAt + kept + pathBytes;
}

void EncodeGrant(const Grant& fields, const void* descriptor, uint32_t descriptorBytes,
                 const char16_t* path, uint32_t pathBytes, uint8_t* out) {
    const uint32_t kept = (descriptorBytes + 3) & ~uint32_t{3};
    CrtMemSet(out, 0, kGrantDescriptorAt + kept);
    CrtMemCpy(out, kGrant2, sizeof kGrant2);
    Put(out, kIdentityAt, fields.file.id);
    Put(out, kIdentityAt + 8, fields.file.created);
    Put(out, kGrantFolderAt, fields.folder);
    Put(out, kGrantSizeAt, fields.size);
    Put(out, kGrantWrittenAt, fields.written);
    Put(out, kGrantDescriptorBytesAt, kept);
    Put(out, kGrantVolumeAt, fields.volume.serial);
    Put(out, kGrantAttributesAt, fields.attributes);
    Put(out, kGrantFlagsAt,
        (fields.volume.known ? kVolumeKnown : ULONG{0}) |
            (fields.attributesKnown ? kAttributesKnown : ULONG{0}));
    CrtMemCpy(out + kGrantDescriptorAt, descriptor, descriptorBytes);
    CrtMemCpy(out + kGrantDescriptorAt + kept, path, pathBytes);
}

}  // namespace plat::record
