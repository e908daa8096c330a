// The layouts of the program's records, current and earlier: an earlier
// release's record left by a kill is still acted on, once it passes the
// same checks of the names it holds.
#include "native/plat/record_format.h"

#include "native/crt.h"
#include "nt/security.h"

namespace plat::record {

namespace {

using Magic = uint8_t[8];

// Every record of the current formats starts with its mark, its length and
// the CRC-32C of all its bytes (this field taken as zero): one cut short,
// grown or damaged is told from a whole one. The fields follow, each where
// the unsealed layout below has it plus kSealBytes.
constexpr uint32_t kLengthAt = 8;
constexpr uint32_t kChecksumAt = 12;
constexpr uint32_t kSealBytes = 8;

// A made record: the mark, the file's id and creation time, its folder's
// id, the volume's serial number, flags (kVolumeKnown, kContentsKnown), the
// file's contents once its bytes are final (zero until then, and where ids
// last), then the NT path.
constexpr Magic kMade6 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '6'};
constexpr uint32_t kMadeFolderAt = 24;
constexpr uint32_t kMadeVolumeAt = 32;
constexpr uint32_t kMadeFlagsAt = 36;
constexpr uint32_t kMadeContentsAt = 40;
constexpr uint32_t kMade6PathAt = kMadeContentsAt + sizeof(Contents);
static_assert(kMade6PathAt == 80);
// Earlier: as above without the contents, the path at 40; unsealed, as that;
// without the volume; without the folder either.
constexpr Magic kMade5 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '5'};
constexpr uint32_t kMadePathAt = 40;
constexpr Magic kMade4 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '4'};
constexpr Magic kMade3 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '3'};
constexpr uint32_t kMade3PathAt = 32;
constexpr Magic kMade2 = {'S', 'c', 'x', 'M', 'a', 'd', 'e', '2'};
constexpr uint32_t kMade2PathAt = 24;

// A record of a file moved aside: the mark, the file's identity, the
// copy's, the file's attributes, the volume's serial number, the folder's
// id, the file's contents, the copy's (zero unless kContentsKnown: only
// where ids do not last), the file's short name (NUL padded), flags
// (kVolumeKnown, kContentsKnown), 4 bytes unused, then the NT path it moved
// to, a NUL and the NT path of its name.
constexpr Magic kAside6 = {'S', 'c', 'x', 'A', 's', 'i', 'd', '6'};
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
// Earlier, unsealed: as above; the paths after the short name, no volume;
// after the contents, no short name; after the attributes, no folder or
// contents either.
constexpr Magic kAside5 = {'S', 'c', 'x', 'A', 's', 'i', 'd', '5'};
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
constexpr Magic kGrant3 = {'S', 'c', 'x', 'G', 'r', 'n', 't', '3'};
constexpr uint32_t kGrantFolderAt = 24;
constexpr uint32_t kGrantSizeAt = 32;
constexpr uint32_t kGrantWrittenAt = 40;
constexpr uint32_t kGrantDescriptorBytesAt = 48;
constexpr uint32_t kGrantVolumeAt = 52;
constexpr uint32_t kGrantAttributesAt = 56;
constexpr uint32_t kGrantFlagsAt = 60;
constexpr uint32_t kGrantDescriptorAt = 64;
// Earlier, unsealed: as above; 4 bytes unused where the volume is, the
// descriptor at 56.
constexpr Magic kGrant2 = {'S', 'c', 'x', 'G', 'r', 'n', 't', '2'};
constexpr Magic kGrant1 = {'S', 'c', 'x', 'G', 'r', 'n', 't', '1'};
constexpr uint32_t kGrant1DescriptorAt = 56;

// A record of a spoiled file: laid out as a made record of ScxMade5, under
// its own mark.
constexpr Magic kSpoiled1 = {'S', 'c', 'x', 'S', 'p', 'o', 'l', '1'};

constexpr uint32_t kIdentityAt = 8;
constexpr ULONG kVolumeKnown = 0x1;
constexpr ULONG kAttributesKnown = 0x2;
constexpr ULONG kContentsKnown = 0x4;

constexpr uint32_t kLargestPathBytes = 2 * kMaxCountedUnits;
constexpr uint32_t kLargestDescriptorBytes = sizeof(SECURITY_DESCRIPTOR_RELATIVE) + 68 + 0x10000;
constexpr uint32_t kLargestGrant =
    kSealBytes + kGrantDescriptorAt + kLargestDescriptorBytes + kLargestPathBytes;
constexpr uint32_t kLargestAside = kSealBytes + kAsidePathsAt + 2 * kLargestPathBytes + 2;
constexpr uint32_t kLargestOfAll = kLargestAside > kLargestGrant ? kLargestAside : kLargestGrant;

// What a layout holds beyond its earliest form.
enum Holds : uint32_t {
    kHoldsFolder = 0x1,     // made, aside: the folder's id (aside: and the contents)
    kHoldsVolume = 0x2,     // the volume, the flags; ids of this release
    kHoldsShortName = 0x4,  // aside
    kSealed = 0x8,          // length and checksum
    kHoldsContents = 0x10,  // made: the file's contents
};

struct Layout {
    const Magic* magic;
    Kind kind;
    uint32_t holds;
    uint32_t textsAt;  // where its texts (grant: its descriptor) start
};

constexpr Layout kLayouts[] = {
    {&kMade6, Kind::kMade, kHoldsFolder | kHoldsVolume | kHoldsContents | kSealed,
     kSealBytes + kMade6PathAt},
    {&kMade5, Kind::kMade, kHoldsFolder | kHoldsVolume | kSealed, kSealBytes + kMadePathAt},
    {&kMade4, Kind::kMade, kHoldsFolder | kHoldsVolume, kMadePathAt},
    {&kMade3, Kind::kMade, kHoldsFolder, kMade3PathAt},
    {&kMade2, Kind::kMade, 0, kMade2PathAt},
    {&kAside6, Kind::kAside, kHoldsFolder | kHoldsShortName | kHoldsVolume | kSealed,
     kSealBytes + kAsidePathsAt},
    {&kAside5, Kind::kAside, kHoldsFolder | kHoldsShortName | kHoldsVolume, kAsidePathsAt},
    {&kAside4, Kind::kAside, kHoldsFolder | kHoldsShortName, kAside4PathsAt},
    {&kAside3, Kind::kAside, kHoldsFolder, kAside3PathsAt},
    {&kAside2, Kind::kAside, 0, kAside2PathsAt},
    {&kGrant3, Kind::kGrant, kHoldsVolume | kSealed, kSealBytes + kGrantDescriptorAt},
    {&kGrant2, Kind::kGrant, kHoldsVolume, kGrantDescriptorAt},
    {&kGrant1, Kind::kGrant, 0, kGrant1DescriptorAt},
    {&kSpoiled1, Kind::kSpoiled, kHoldsFolder | kHoldsVolume | kSealed, kSealBytes + kMadePathAt},
};

// The largest record of a layout.
uint32_t LargestOf(const Layout& layout) {
    switch (layout.kind) {
        case Kind::kMade:
        case Kind::kSpoiled:
            return layout.textsAt + kLargestPathBytes;
        case Kind::kAside:
            return layout.textsAt + 2 * kLargestPathBytes + 2;
        case Kind::kGrant:
            break;
    }
    return layout.textsAt + kLargestDescriptorBytes + kLargestPathBytes;
}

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

// Whether the 8 bytes are shaped as every mark of the program's records
// has been, of whichever release: "Scx", a kind's four letters, a digit.
bool IsFamilyMark(const uint8_t* bytes) {
    static constexpr char kKinds[][4] = {
        {'M', 'a', 'd', 'e'}, {'A', 's', 'i', 'd'}, {'G', 'r', 'n', 't'}, {'S', 'p', 'o', 'l'}};
    if (CrtMemCmp(bytes, "Scx", 3) != 0 || bytes[7] < '0' || bytes[7] > '9') {
        return false;
    }
    for (const auto& kind : kKinds) {
        if (CrtMemCmp(bytes + 3, kind, sizeof kind) == 0) {
            return true;
        }
    }
    return false;
}

// CRC-32C (Castagnoli, reflected), a table made once from its polynomial.
struct CrcTable {
    uint32_t entries[256];
    constexpr CrcTable() : entries() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x82F63B78U : crc >> 1;
            }
            entries[i] = crc;
        }
    }
};
constexpr CrcTable kCrcTable;

uint32_t ExtendCrc(uint32_t crc, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        crc = kCrcTable.entries[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

// The checksum a sealed record of `length` bytes carries.
uint32_t ChecksumOf(const uint8_t* bytes, uint32_t length) {
    constexpr uint8_t kZeros[4] = {};
    uint32_t crc = ExtendCrc(~0U, bytes, kChecksumAt);
    crc = ExtendCrc(crc, kZeros, sizeof kZeros);
    crc = ExtendCrc(crc, bytes + kChecksumAt + 4, length - kChecksumAt - 4);
    return ~crc;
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

// Where the name starts in a path of the record, in units from its start:
// after its last backslash, with a folder before it; 0 for none.
uint32_t NameStartIn(const uint8_t* bytes, const Span& path) {
    uint32_t start = 0;
    for (uint32_t i = 0; i < path.units; ++i) {
        if (UnitAt(bytes, path.at + 2 * i) == u'\\') {
            start = i + 1;
        }
    }
    return start > 1 && start < path.units ? start : 0;
}

// The name part of a path, copied out when it is no longer than a work name
// can be (else empty).
struct ShortText {
    char16_t units[32];
};
ShortText NameOf(const uint8_t* bytes, const Span& path, uint32_t start) {
    ShortText name{};
    const uint32_t count = path.units - start;
    if (count < sizeof name.units / sizeof *name.units) {
        for (uint32_t i = 0; i < count; ++i) {
            name.units[i] = UnitAt(bytes, path.at + 2 * (start + i));
        }
    }
    return name;
}

// A made record names one of the program's own files: a heal's copy or a
// temporary file, by the names it gives them.
bool NamesOwnFile(const uint8_t* bytes, const Made& made) {
    const uint32_t start = NameStartIn(bytes, made.path);
    if (start == 0) {
        return false;
    }
    const ShortText name = NameOf(bytes, made.path, start);
    return IsWorkName(name.units, kCopyEnding) || IsTemporaryName(name.units);
}

// A file moved aside moved within its folder to a name of the program's
// (beside its copy, or at the copy's own in an exchange), never to its own.
bool MovedToOwnName(const uint8_t* bytes, const Aside& aside) {
    const uint32_t start = NameStartIn(bytes, aside.aside);
    if (start == 0 || NameStartIn(bytes, aside.path) != start ||
        CrtMemCmp(bytes + aside.aside.at, bytes + aside.path.at, 2 * start) != 0) {
        return false;
    }
    const ShortText name = NameOf(bytes, aside.aside, start);
    const ShortText own = NameOf(bytes, aside.path, start);
    return (IsWorkName(name.units, kAsideEnding) || IsWorkName(name.units, kCopyEnding)) &&
           !EqualsIgnoreCase(name.units, own.units);
}

Identity IdentityIn(const uint8_t* bytes, uint32_t at, bool earlier) {
    return Identity{Read<LONGLONG>(bytes, at), Read<LONGLONG>(bytes, at + 8), earlier};
}

constexpr uint64_t kEarlierIdBits = 0x0000FFFFFFFFFFFFULL;

Decoded DecodeMade(const uint8_t* bytes, uint32_t length, const Layout& layout, Made* made) {
    *made = Made{};
    const uint32_t shift = (layout.holds & kSealed) != 0 ? kSealBytes : 0;
    if (length <= layout.textsAt) {
        return Decoded::kMalformed;
    }
    made->file = IdentityIn(bytes, shift + kIdentityAt, (layout.holds & kHoldsVolume) == 0);
    if ((layout.holds & kHoldsFolder) != 0) {
        made->folder = Read<LONGLONG>(bytes, shift + kMadeFolderAt);
    }
    if ((layout.holds & kHoldsVolume) != 0) {
        made->volume = Volume{Read<ULONG>(bytes, shift + kMadeVolumeAt),
                              (Read<ULONG>(bytes, shift + kMadeFlagsAt) & kVolumeKnown) != 0};
    }
    if ((layout.holds & kHoldsContents) != 0) {
        made->contentsKnown = (Read<ULONG>(bytes, shift + kMadeFlagsAt) & kContentsKnown) != 0;
        made->contents = Read<Contents>(bytes, shift + kMadeContentsAt);
    }
    return PathAt(bytes, layout.textsAt, length - layout.textsAt, &made->path) &&
                   NamesOwnFile(bytes, *made)
               ? Decoded::kWellFormed
               : Decoded::kMalformed;
}

Decoded DecodeAside(const uint8_t* bytes, uint32_t length, const Layout& layout, Aside* aside) {
    *aside = Aside{};
    const uint32_t shift = (layout.holds & kSealed) != 0 ? kSealBytes : 0;
    if (length <= layout.textsAt) {
        return Decoded::kMalformed;
    }
    const bool earlier = (layout.holds & kHoldsVolume) == 0;
    aside->file = IdentityIn(bytes, shift + kIdentityAt, earlier);
    aside->copy = IdentityIn(bytes, shift + kAsideCopyAt, earlier);
    aside->attributes = Read<ULONG>(bytes, shift + kAsideAttributesAt);
    if ((layout.holds & kHoldsFolder) != 0) {
        aside->folderKnown = true;
        aside->contentsKnown = true;
        aside->folder = Read<LONGLONG>(bytes, shift + kAsideFolderAt);
        aside->contents = Read<Contents>(bytes, shift + kAsideContentsAt);
        aside->copyContents = Read<Contents>(bytes, shift + kAsideCopyContentsAt);
    }
    if ((layout.holds & kHoldsShortName) != 0) {
        for (uint32_t i = 0; i < kShortNameUnits; ++i) {
            aside->shortName[i] = UnitAt(bytes, shift + kAsideShortNameAt + 2 * i);
        }
        aside->shortName[kShortNameUnits] = 0;
    }
    if ((layout.holds & kHoldsVolume) != 0) {
        const ULONG flags = Read<ULONG>(bytes, shift + kAsideFlagsAt);
        aside->volume =
            Volume{Read<ULONG>(bytes, shift + kAsideVolumeAt), (flags & kVolumeKnown) != 0};
        aside->contentsKnown = (flags & kContentsKnown) != 0;
    }
    // Two paths with one NUL between them, and nothing else: whole units.
    const uint32_t pathsAt = layout.textsAt;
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
                   PathAt(bytes, pathsAt + nul + 2, textBytes - nul - 2, &aside->path) &&
                   MovedToOwnName(bytes, *aside)
               ? Decoded::kWellFormed
               : Decoded::kMalformed;
}

Decoded DecodeGrant(const uint8_t* bytes, uint32_t length, const Layout& layout, Grant* grant) {
    *grant = Grant{};
    const uint32_t shift = (layout.holds & kSealed) != 0 ? kSealBytes : 0;
    const uint32_t descriptorAt = layout.textsAt;
    if (length <= descriptorAt) {
        return Decoded::kMalformed;
    }
    grant->file = IdentityIn(bytes, shift + kIdentityAt, (layout.holds & kHoldsVolume) == 0);
    grant->folder = Read<LONGLONG>(bytes, shift + kGrantFolderAt);
    grant->size = Read<LONGLONG>(bytes, shift + kGrantSizeAt);
    grant->written = Read<LONGLONG>(bytes, shift + kGrantWrittenAt);
    grant->descriptorBytes = Read<ULONG>(bytes, shift + kGrantDescriptorBytesAt);
    grant->descriptorAt = descriptorAt;
    if ((layout.holds & kHoldsVolume) != 0) {
        const ULONG flags = Read<ULONG>(bytes, shift + kGrantFlagsAt);
        grant->volume =
            Volume{Read<ULONG>(bytes, shift + kGrantVolumeAt), (flags & kVolumeKnown) != 0};
        grant->attributesKnown = (flags & kAttributesKnown) != 0;
        grant->attributes = Read<ULONG>(bytes, shift + kGrantAttributesAt);
    }
    const uint32_t bytesLeft = length - descriptorAt;
    if (grant->descriptorBytes % 4 != 0 || grant->descriptorBytes > kLargestDescriptorBytes ||
        grant->descriptorBytes >= bytesLeft ||
        !WellFormedDescriptor(bytes + descriptorAt, grant->descriptorBytes)) {
        return Decoded::kMalformed;
    }
    const uint32_t pathAt = descriptorAt + grant->descriptorBytes;
    return PathAt(bytes, pathAt, length - pathAt, &grant->path) &&
                   NameStartIn(bytes, grant->path) != 0
               ? Decoded::kWellFormed
               : Decoded::kMalformed;
}

Decoded DecodeSpoiled(const uint8_t* bytes, uint32_t length, const Layout& layout,
                      Spoiled* spoiled) {
    *spoiled = Spoiled{};
    constexpr uint32_t shift = kSealBytes;
    if (length <= layout.textsAt) {
        return Decoded::kMalformed;
    }
    spoiled->file = IdentityIn(bytes, shift + kIdentityAt, false);
    spoiled->folder = Read<LONGLONG>(bytes, shift + kMadeFolderAt);
    spoiled->volume = Volume{Read<ULONG>(bytes, shift + kMadeVolumeAt),
                             (Read<ULONG>(bytes, shift + kMadeFlagsAt) & kVolumeKnown) != 0};
    return PathAt(bytes, layout.textsAt, length - layout.textsAt, &spoiled->path) &&
                   NameStartIn(bytes, spoiled->path) != 0
               ? Decoded::kWellFormed
               : Decoded::kMalformed;
}

// Whether a whole SID starts at `at` of a descriptor `length` bytes long.
bool SidFits(const uint8_t* descriptor, uint32_t length, uint32_t at) {
    constexpr uint32_t kFixed = 8;  // revision, count and authority
    return at >= sizeof(SECURITY_DESCRIPTOR_RELATIVE) && at <= length && length - at >= kFixed &&
           (length - at - kFixed) / sizeof(ULONG) >= descriptor[at + 1];
}

// The mark, the length and the checksum of a record of the current format
// whose fields are written.
void Seal(uint8_t* bytes, const Magic& magic, uint32_t length) {
    CrtMemCpy(bytes, magic, sizeof magic);
    Put(bytes, kLengthAt, length);
    Put(bytes, kChecksumAt, ChecksumOf(bytes, length));
}

}  // namespace

const uint32_t kLargestRecord = kLargestOfAll;
const uint32_t kLargestDescriptor = kLargestDescriptorBytes;
const uint32_t kMadeIdentityAt = kSealBytes + kIdentityAt;

uint32_t Crc32c(const uint8_t* bytes, size_t length) {
    return ~ExtendCrc(~0U, bytes, length);
}

bool SameFile(const Identity& recorded, const Identity& found) {
    const uint64_t bits = recorded.earlier ? kEarlierIdBits : ~uint64_t{0};
    return recorded.created == found.created &&
           (static_cast<uint64_t>(recorded.id) & bits) == (static_cast<uint64_t>(found.id) & bits);
}

bool SameFolder(LONGLONG recorded, LONGLONG found, bool earlier) {
    const uint64_t bits = earlier ? kEarlierIdBits : ~uint64_t{0};
    return (static_cast<uint64_t>(recorded) & bits) == (static_cast<uint64_t>(found) & bits);
}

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
    // Cut short before its mark was whole, or its mark damaged: a file the
    // records' folder names as a record is one.
    if (length < sizeof(Magic)) {
        return Decoded::kMalformed;
    }
    const auto size = static_cast<uint32_t>(length > kLargestRecord ? kLargestRecord + 1 : length);
    for (const Layout& layout : kLayouts) {
        if (!Is(bytes, *layout.magic)) {
            continue;
        }
        if (size > LargestOf(layout) ||
            ((layout.holds & kSealed) != 0 &&
             (size < kChecksumAt + 4 || Read<uint32_t>(bytes, kLengthAt) != size ||
              Read<uint32_t>(bytes, kChecksumAt) != ChecksumOf(bytes, size)))) {
            return Decoded::kMalformed;
        }
        out->kind = layout.kind;
        switch (layout.kind) {
            case Kind::kMade:
                return DecodeMade(bytes, size, layout, &out->made);
            case Kind::kAside:
                return DecodeAside(bytes, size, layout, &out->aside);
            case Kind::kGrant:
                return DecodeGrant(bytes, size, layout, &out->grant);
            case Kind::kSpoiled:
                return DecodeSpoiled(bytes, size, layout, &out->spoiled);
        }
    }
    return IsFamilyMark(bytes) ? Decoded::kOtherFormat : Decoded::kMalformed;
}

bool HasMark(const uint8_t* bytes, size_t length) {
    return length >= sizeof(Magic) && IsFamilyMark(bytes);
}

const uint32_t kSealedFieldsAt = kChecksumAt + 4;

namespace {

// The layout of a sealed format whose mark the bytes start with, or null.
const Layout* SealedLayoutOf(const uint8_t* bytes, size_t length) {
    if (length < kSealedFieldsAt) {
        return nullptr;
    }
    for (const Layout& layout : kLayouts) {
        if ((layout.holds & kSealed) != 0 && Is(bytes, *layout.magic)) {
            return &layout;
        }
    }
    return nullptr;
}

}  // namespace

bool IsSealed(const uint8_t* bytes, size_t length) {
    return SealedLayoutOf(bytes, length) != nullptr;
}

bool Reseal(uint8_t* bytes, size_t length) {
    const Layout* layout = SealedLayoutOf(bytes, length);
    if (layout == nullptr || length > UINT32_MAX) {
        return false;
    }
    Seal(bytes, *layout->magic, static_cast<uint32_t>(length));
    return true;
}

uint32_t MadeLength(uint32_t pathBytes) {
    return kSealBytes + kMade6PathAt + pathBytes;
}

namespace {

// A made or a spoiled record: a file, its folder and volume, the fields
// before `pathAt` zero but for `flags`, its path from there.
void EncodeFileAt(const Magic& mark, const Identity& file, LONGLONG folder, const Volume& volume,
                  ULONG flags, uint32_t pathAt, const char16_t* path, uint32_t pathBytes,
                  uint8_t* out) {
    constexpr uint32_t shift = kSealBytes;
    CrtMemSet(out, 0, shift + pathAt);
    Put(out, shift + kIdentityAt, file.id);
    Put(out, shift + kIdentityAt + 8, file.created);
    Put(out, shift + kMadeFolderAt, folder);
    Put(out, shift + kMadeVolumeAt, volume.serial);
    Put(out, shift + kMadeFlagsAt, flags | (volume.known ? kVolumeKnown : ULONG{0}));
    CrtMemCpy(out + shift + pathAt, path, pathBytes);
    Seal(out, mark, shift + pathAt + pathBytes);
}

}  // namespace

void EncodeMade(const Made& fields, const char16_t* path, uint32_t pathBytes, uint8_t* out) {
    EncodeFileAt(kMade6, fields.file, fields.folder, fields.volume,
                 fields.contentsKnown ? kContentsKnown : ULONG{0}, kMade6PathAt, path, pathBytes,
                 out);
    if (fields.contentsKnown) {
        Put(out, kSealBytes + kMadeContentsAt, fields.contents);
        Seal(out, kMade6, MadeLength(pathBytes));
    }
}

void SetMadeIdentity(uint8_t* bytes, uint32_t length, const Identity& file) {
    Put(bytes, kMadeIdentityAt, file.id);
    Put(bytes, kMadeIdentityAt + 8, file.created);
    Seal(bytes, kMade6, length);
}

void SetMadeContents(uint8_t* bytes, uint32_t length, const Contents& contents) {
    Put(bytes, kSealBytes + kMadeContentsAt, contents);
    Put(bytes, kSealBytes + kMadeFlagsAt,
        Read<ULONG>(bytes, kSealBytes + kMadeFlagsAt) | kContentsKnown);
    Seal(bytes, kMade6, length);
}

uint32_t AsideLength(uint32_t asideBytes, uint32_t pathBytes) {
    return kSealBytes + kAsidePathsAt + asideBytes + 2 + pathBytes;
}

void EncodeAside(const Aside& fields, const char16_t* aside, uint32_t asideBytes,
                 const char16_t* path, uint32_t pathBytes, uint8_t* out) {
    constexpr uint32_t shift = kSealBytes;
    CrtMemSet(out, 0, shift + kAsidePathsAt);
    Put(out, shift + kIdentityAt, fields.file.id);
    Put(out, shift + kIdentityAt + 8, fields.file.created);
    Put(out, shift + kAsideCopyAt, fields.copy.id);
    Put(out, shift + kAsideCopyAt + 8, fields.copy.created);
    Put(out, shift + kAsideAttributesAt, fields.attributes);
    Put(out, shift + kAsideVolumeAt, fields.volume.serial);
    Put(out, shift + kAsideFolderAt, fields.folder);
    Put(out, shift + kAsideContentsAt, fields.contents);
    Put(out, shift + kAsideCopyContentsAt, fields.copyContents);
    for (uint32_t i = 0; i < kShortNameUnits && fields.shortName[i] != 0; ++i) {
        Put(out, shift + kAsideShortNameAt + 2 * i, fields.shortName[i]);
    }
    Put(out, shift + kAsideFlagsAt,
        (fields.volume.known ? kVolumeKnown : ULONG{0}) |
            (fields.contentsKnown ? kContentsKnown : ULONG{0}));
    CrtMemCpy(out + shift + kAsidePathsAt, aside, asideBytes);
    Put(out, shift + kAsidePathsAt + asideBytes, char16_t{0});
    CrtMemCpy(out + shift + kAsidePathsAt + asideBytes + 2, path, pathBytes);
    Seal(out, kAside6, AsideLength(asideBytes, pathBytes));
}

uint32_t GrantLength(uint32_t descriptorBytes, uint32_t pathBytes) {
    const uint32_t kept = (descriptorBytes + 3) & ~uint32_t{3};
    return kept > kLargestDescriptorBytes ? 0 : kSealBytes + kGrantDescriptorAt + kept + pathBytes;
}

void EncodeGrant(const Grant& fields, const void* descriptor, uint32_t descriptorBytes,
                 const char16_t* path, uint32_t pathBytes, uint8_t* out) {
    constexpr uint32_t shift = kSealBytes;
    const uint32_t kept = (descriptorBytes + 3) & ~uint32_t{3};
    CrtMemSet(out, 0, shift + kGrantDescriptorAt + kept);
    Put(out, shift + kIdentityAt, fields.file.id);
    Put(out, shift + kIdentityAt + 8, fields.file.created);
    Put(out, shift + kGrantFolderAt, fields.folder);
    Put(out, shift + kGrantSizeAt, fields.size);
    Put(out, shift + kGrantWrittenAt, fields.written);
    Put(out, shift + kGrantDescriptorBytesAt, kept);
    Put(out, shift + kGrantVolumeAt, fields.volume.serial);
    Put(out, shift + kGrantAttributesAt, fields.attributes);
    Put(out, shift + kGrantFlagsAt,
        (fields.volume.known ? kVolumeKnown : ULONG{0}) |
            (fields.attributesKnown ? kAttributesKnown : ULONG{0}));
    CrtMemCpy(out + shift + kGrantDescriptorAt, descriptor, descriptorBytes);
    CrtMemCpy(out + shift + kGrantDescriptorAt + kept, path, pathBytes);
    Seal(out, kGrant3, GrantLength(descriptorBytes, pathBytes));
}

uint32_t SpoiledLength(uint32_t pathBytes) {
    return kSealBytes + kMadePathAt + pathBytes;
}

void EncodeSpoiled(const Spoiled& fields, const char16_t* path, uint32_t pathBytes, uint8_t* out) {
    EncodeFileAt(kSpoiled1, fields.file, fields.folder, fields.volume, 0, kMadePathAt, path,
                 pathBytes, out);
}

}  // namespace plat::record
