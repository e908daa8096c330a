// The records' decoder over any bytes: a record it takes as whole has every
// text and its descriptor inside the bytes and no NUL in a path, names only
// what its kind may name (a made record one of the program's own files; a
// file moved aside, to a work name in its own folder that is not its own; a
// grant and a spoiled file, a file in a folder), reads back the same once
// written again in the current format and, where its format is sealed,
// carries its own size as its length and is refused once any bit after its
// mark changes. A grant's descriptor is walked here, apart from the
// decoder's own walk. Under libFuzzer a mutator changes the fields, names,
// descriptor and length of a sealed record and seals it again, so that
// inputs get past the checksum to every field.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "native/plat/record_format.h"

namespace {

using plat::record::Decode;
using plat::record::Decoded;
using plat::record::Kind;
using plat::record::Record;
using plat::record::Span;

void Check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

// The span inside `size` bytes, with no NUL unit; its units copied out.
std::vector<char16_t> Text(const uint8_t* data, size_t size, const Span& span) {
    Check(span.at <= size && span.units <= (size - span.at) / 2);
    std::vector<char16_t> units(span.units);
    std::memcpy(units.data(), data + span.at, span.units * 2);
    for (const char16_t unit : units) {
        Check(unit != 0);
    }
    return units;
}

// The same file or disk as far as the current format says: an earlier
// release's mark of its ids is not written again.
bool SameIdentity(const plat::record::Identity& a, const plat::record::Identity& b) {
    return a.id == b.id && a.created == b.created;
}

bool SameVolume(const plat::record::Volume& a, const plat::record::Volume& b) {
    return a.known == b.known && (!a.known || a.serial == b.serial);
}

uint32_t Bytes(const std::vector<char16_t>& text) {
    return static_cast<uint32_t>(text.size() * 2);
}

std::u16string Whole(const std::vector<char16_t>& text) {
    return std::u16string(text.begin(), text.end());
}

// The rules of the names a record may hold, written here apart from the
// decoder's own checks so that a check it loses is seen.
namespace rules {

char16_t Lower(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsHexDigit(char16_t unit) {
    const char16_t lower = Lower(unit);
    return (lower >= u'0' && lower <= u'9') || (lower >= u'a' && lower <= u'f');
}

// "zamtor", `digits` hexadecimal digits, then `ending`, in any case.
bool IsProgramName(const std::u16string& name, size_t digits, const std::u16string& ending) {
    const std::u16string prefix = u"zamtor";
    if (name.size() != prefix.size() + digits + ending.size() ||
        !SameIgnoringCase(name.substr(0, prefix.size()), prefix) ||
        !SameIgnoringCase(name.substr(prefix.size() + digits), ending)) {
        return false;
    }
    for (size_t i = prefix.size(); i < prefix.size() + digits; ++i) {
        if (!IsHexDigit(name[i])) {
            return false;
        }
    }
    return true;
}

bool IsWorkName(const std::u16string& name) {
    return IsProgramName(name, 16, u".heal") || IsProgramName(name, 16, u".orig");
}

// A path split after its last backslash: a file in a folder has a folder
// of more than the one backslash and a name after it.
struct Placed {
    bool inFolder;
    std::u16string folder;
    std::u16string name;
};

Placed Split(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos || slash == 0 || slash + 1 == path.size()) {
        return Placed{false, {}, {}};
    }
    return Placed{true, path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A made record: a heal's copy or a temporary file, by the program's names.
bool MadeMayName(const std::u16string& path) {
    const Placed placed = Split(path);
    return placed.inFolder &&
           (IsProgramName(placed.name, 16, u".heal") || IsProgramName(placed.name, 4, u".tmp"));
}

// A file moved aside: to a work name in the same folder, never its own.
bool AsideMayName(const std::u16string& aside, const std::u16string& path) {
    const Placed to = Split(aside);
    const Placed from = Split(path);
    return to.inFolder && from.inFolder && to.folder == from.folder && IsWorkName(to.name) &&
           !SameIgnoringCase(to.name, from.name);
}

}  // namespace rules

// Little-endian fields, read here apart from the decoder.
template <typename T>
T FieldAt(const uint8_t* data, size_t at) {
    T value{};
    std::memcpy(&value, data + at, sizeof value);
    return value;
}

// The record formats as this target reads them: which marks carry their
// length (at byte 8) and checksum, and where a grant keeps its
// descriptor's length and its descriptor.
namespace layout {

constexpr size_t kLengthAt = 8;

bool MarkIs(const uint8_t* data, size_t size, const char* mark) {
    return size >= 8 && std::memcmp(data, mark, 8) == 0;
}

bool IsSealed(const uint8_t* data, size_t size) {
    for (const char* mark : {"ScxMade6", "ScxMade5", "ScxAsid6", "ScxGrnt3", "ScxSpol1"}) {
        if (MarkIs(data, size, mark)) {
            return true;
        }
    }
    return false;
}

struct GrantLayout {
    const char* mark;
    size_t descriptorBytesAt;
    size_t descriptorAt;
};
constexpr GrantLayout kGrants[] = {
    {"ScxGrnt3", 56, 72}, {"ScxGrnt2", 48, 64}, {"ScxGrnt1", 48, 56}};

const GrantLayout* GrantOf(const uint8_t* data, size_t size) {
    for (const GrantLayout& grant : kGrants) {
        if (MarkIs(data, size, grant.mark)) {
            return &grant;
        }
    }
    return nullptr;
}

}  // namespace layout

// A self-relative security descriptor, walked here apart from the decoder:
// every part it points at lies inside its bytes, and every walk is bounded
// by them.
namespace descriptor {

constexpr uint32_t kHeaderBytes = 20;
constexpr uint32_t kSidFixedBytes = 8;  // revision, count, authority
constexpr uint32_t kAclHeaderBytes = 8;
constexpr uint32_t kAceHeaderBytes = 4;
constexpr uint8_t kRevision = 1;
constexpr uint16_t kSelfRelative = 0x8000;
// The largest a record holds: the header, an owner of the most
// sub-authorities a SID has (15) and a DACL of the largest size an ACL
// counts (16 bits), rounded up to the whole 4 bytes a record keeps.
constexpr uint32_t kLargest = kHeaderBytes + (kSidFixedBytes + 4 * 15) + 0x10000;

// Where the header points: 0 for a part the descriptor does not have.
struct Parts {
    uint32_t owner;
    uint32_t group;
    uint32_t sacl;
    uint32_t dacl;
};

Parts PartsOf(const uint8_t* bytes) {
    return Parts{FieldAt<uint32_t>(bytes, 4), FieldAt<uint32_t>(bytes, 8),
                 FieldAt<uint32_t>(bytes, 12), FieldAt<uint32_t>(bytes, 16)};
}

// A part after the header whose first `fixed` bytes lie inside.
bool StartsInside(uint32_t length, uint32_t at, uint32_t fixed) {
    return at >= kHeaderBytes && at <= length && length - at >= fixed;
}

// A SID whose sub-authorities, as many as it counts, lie inside.
bool SidInside(const uint8_t* bytes, uint32_t length, uint32_t at) {
    return StartsInside(length, at, kSidFixedBytes) &&
           uint64_t{at} + kSidFixedBytes + 4 * uint64_t{bytes[at + 1]} <= length;
}

// An ACL whose size lies inside, each entry it counts within that size.
bool AclInside(const uint8_t* bytes, uint32_t length, uint32_t at) {
    if (!StartsInside(length, at, kAclHeaderBytes)) {
        return false;
    }
    const uint32_t size = FieldAt<uint16_t>(bytes, at + 2);
    const uint32_t count = FieldAt<uint16_t>(bytes, at + 4);
    if (size < kAclHeaderBytes || size > length - at) {
        return false;
    }
    uint32_t used = kAclHeaderBytes;
    for (uint32_t entry = 0; entry < count; ++entry) {
        if (size - used < kAceHeaderBytes) {
            return false;
        }
        const uint32_t entrySize = FieldAt<uint16_t>(bytes, at + used + 2);
        if (entrySize < kAceHeaderBytes || entrySize > size - used) {
            return false;
        }
        used += entrySize;
    }
    return true;
}

// The header's revision and self-relative form, and each part it has inside.
bool WellFormed(const uint8_t* bytes, uint32_t length) {
    if (length < kHeaderBytes || bytes[0] != kRevision ||
        (FieldAt<uint16_t>(bytes, 2) & kSelfRelative) == 0) {
        return false;
    }
    const Parts parts = PartsOf(bytes);
    return (parts.owner == 0 || SidInside(bytes, length, parts.owner)) &&
           (parts.group == 0 || SidInside(bytes, length, parts.group)) &&
           (parts.sacl == 0 || AclInside(bytes, length, parts.sacl)) &&
           (parts.dacl == 0 || AclInside(bytes, length, parts.dacl));
}

}  // namespace descriptor

// What this target reads of a record the decoder took as whole: a sealed
// one's length is its size; a grant's descriptor lies where its layout
// puts it, of the length its field says, a multiple of 4 bytes and no
// larger than a record holds, with an owner and at most a DACL, walked
// whole; its path runs from there to the end.
void CheckOwnReadings(const uint8_t* data, size_t size, const Record& said) {
    const bool sealed = layout::IsSealed(data, size);
    Check(sealed == plat::record::IsSealed(data, size));
    Check(!sealed || FieldAt<uint32_t>(data, layout::kLengthAt) == size);
    const layout::GrantLayout* grant = layout::GrantOf(data, size);
    Check((grant != nullptr) == (said.kind == Kind::kGrant && size != 0));
    if (grant == nullptr) {
        return;
    }
    const uint32_t bytes = FieldAt<uint32_t>(data, grant->descriptorBytesAt);
    Check(said.grant.descriptorAt == grant->descriptorAt && said.grant.descriptorBytes == bytes);
    Check(bytes % 4 == 0 && bytes <= descriptor::kLargest && bytes < size - grant->descriptorAt);
    const uint8_t* walked = data + grant->descriptorAt;
    Check(descriptor::WellFormed(walked, bytes));
    const descriptor::Parts parts = descriptor::PartsOf(walked);
    Check(parts.owner != 0 && parts.group == 0 && parts.sacl == 0);
    Check(said.grant.path.at == grant->descriptorAt + bytes &&
          said.grant.path.at + 2 * size_t{said.grant.path.units} == size);
}

void CheckNames(const uint8_t* data, size_t size, const Record& said) {
    switch (said.kind) {
        case Kind::kMade:
            // Only a record a kill left empty names nothing.
            Check(said.made.path.units != 0
                      ? rules::MadeMayName(Whole(Text(data, size, said.made.path)))
                      : size == 0);
            return;
        case Kind::kAside:
            Check(rules::AsideMayName(Whole(Text(data, size, said.aside.aside)),
                                      Whole(Text(data, size, said.aside.path))));
            return;
        case Kind::kGrant:
            Check(rules::Split(Whole(Text(data, size, said.grant.path))).inFolder);
            return;
        case Kind::kSpoiled:
            Check(rules::Split(Whole(Text(data, size, said.spoiled.path))).inFolder);
            return;
    }
}

// Written again in the current format and read back: the same record.
void RoundTrip(const uint8_t* data, size_t size, const Record& said) {
    std::vector<uint8_t> again;
    Record back{};
    switch (said.kind) {
        case Kind::kMade: {
            if (said.made.path.units == 0) {
                return;  // a record left empty names nothing
            }
            const auto path = Text(data, size, said.made.path);
            again.resize(plat::record::MadeLength(Bytes(path)));
            plat::record::EncodeMade(said.made, path.data(), Bytes(path), again.data());
            Check(Decode(again.data(), again.size(), &back) == Decoded::kWellFormed);
            Check(SameIdentity(back.made.file, said.made.file) &&
                  back.made.folder == said.made.folder &&
                  SameVolume(back.made.volume, said.made.volume));
            Check(Text(again.data(), again.size(), back.made.path) == path);
            return;
        }
        case Kind::kAside: {
            const auto aside = Text(data, size, said.aside.aside);
            const auto path = Text(data, size, said.aside.path);
            Check(!aside.empty() && !path.empty());
            again.resize(plat::record::AsideLength(Bytes(aside), Bytes(path)));
            plat::record::EncodeAside(said.aside, aside.data(), Bytes(aside), path.data(),
                                      Bytes(path), again.data());
            Check(Decode(again.data(), again.size(), &back) == Decoded::kWellFormed);
            Check(SameIdentity(back.aside.file, said.aside.file) &&
                  SameIdentity(back.aside.copy, said.aside.copy) &&
                  back.aside.attributes == said.aside.attributes &&
                  back.aside.folder == said.aside.folder &&
                  back.aside.contentsKnown == said.aside.contentsKnown &&
                  std::memcmp(&back.aside.contents, &said.aside.contents,
                              sizeof back.aside.contents) == 0 &&
                  std::memcmp(&back.aside.copyContents, &said.aside.copyContents,
                              sizeof back.aside.copyContents) == 0 &&
                  std::u16string(back.aside.shortName) == std::u16string(said.aside.shortName) &&
                  SameVolume(back.aside.volume, said.aside.volume));
            Check(Text(again.data(), again.size(), back.aside.aside) == aside &&
                  Text(again.data(), again.size(), back.aside.path) == path);
            return;
        }
        case Kind::kGrant: {
            const auto path = Text(data, size, said.grant.path);
            Check(said.grant.descriptorAt <= size &&
                  said.grant.descriptorBytes <= size - said.grant.descriptorAt);
            const uint8_t* descriptor = data + said.grant.descriptorAt;
            const uint32_t length =
                plat::record::GrantLength(said.grant.descriptorBytes, Bytes(path));
            Check(length != 0);
            again.resize(length);
            plat::record::EncodeGrant(said.grant, descriptor, said.grant.descriptorBytes,
                                      path.data(), Bytes(path), again.data());
            Check(Decode(again.data(), again.size(), &back) == Decoded::kWellFormed);
            Check(SameIdentity(back.grant.file, said.grant.file) &&
                  back.grant.folder == said.grant.folder && back.grant.size == said.grant.size &&
                  back.grant.written == said.grant.written &&
                  SameVolume(back.grant.volume, said.grant.volume) &&
                  back.grant.attributesKnown == said.grant.attributesKnown &&
                  (!said.grant.attributesKnown || back.grant.attributes == said.grant.attributes) &&
                  back.grant.descriptorBytes == said.grant.descriptorBytes &&
                  std::memcmp(again.data() + back.grant.descriptorAt, descriptor,
                              said.grant.descriptorBytes) == 0);
            Check(Text(again.data(), again.size(), back.grant.path) == path);
            return;
        }
        case Kind::kSpoiled: {
            const auto path = Text(data, size, said.spoiled.path);
            again.resize(plat::record::SpoiledLength(Bytes(path)));
            plat::record::EncodeSpoiled(said.spoiled, path.data(), Bytes(path), again.data());
            Check(Decode(again.data(), again.size(), &back) == Decoded::kWellFormed);
            Check(back.kind == Kind::kSpoiled &&
                  SameIdentity(back.spoiled.file, said.spoiled.file) &&
                  back.spoiled.folder == said.spoiled.folder &&
                  SameVolume(back.spoiled.volume, said.spoiled.volume));
            Check(Text(again.data(), again.size(), back.spoiled.path) == path);
            return;
        }
    }
}

// The mark, which names the format, is left alone: every other bit of a
// sealed record is under its length or its checksum.
constexpr size_t kMarkBytes = 8;

// A whole sealed record with any one bit changed after its mark is
// refused; a few bits of each, chosen by its bytes.
void CheckFlipsRefused(const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261U;
    for (size_t i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 16777619U;
    }
    std::minstd_rand random(hash);
    std::vector<uint8_t> flipped(data, data + size);
    const size_t bits = (size - kMarkBytes) * 8;
    for (int i = 0; i < 6; ++i) {
        const size_t bit = kMarkBytes * 8 + random() % bits;
        flipped[bit / 8] ^= static_cast<uint8_t>(1U << (bit % 8));
        Record said{};
        Check(Decode(flipped.data(), size, &said) == Decoded::kMalformed);
        flipped[bit / 8] = data[bit / 8];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Record said{};
    if (Decode(data, size, &said) == Decoded::kWellFormed) {
        CheckOwnReadings(data, size, said);
        CheckNames(data, size, said);
        RoundTrip(data, size, said);
        if (plat::record::IsSealed(data, size)) {
            CheckFlipsRefused(data, size);
        }
    }
    return 0;
}

#ifdef SCOUREX_LIBFUZZER

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

// Inputs up to just past the largest record, that much room given to the
// mutator from the first input on (libFuzzer would give it only as large
// as the largest seed at first), so that a grant's descriptor grows to the
// largest a record holds and past it. Flags on the command line come
// after these, and win.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::string maxLength = "-max_len=" + std::to_string(plat::record::kLargestRecord + 1);
    static std::string lengthControl = "-len_control=0";
    static std::vector<char*> arguments;
    arguments.assign(*argv, *argv + *argc);
    arguments.insert(arguments.begin() + 1, {maxLength.data(), lengthControl.data()});
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}

namespace {

// A text of a record as the mutator finds it, with no knowledge of the
// format: a run of printable units, a backslash among them.
struct TextAt {
    size_t at;
    size_t units;
};

std::vector<TextAt> TextsIn(const uint8_t* data, size_t size) {
    std::vector<TextAt> texts;
    size_t start = kMarkBytes;
    bool slash = false;
    for (size_t at = kMarkBytes; at <= size; at += 2) {
        char16_t unit = 0;
        if (at + 2 <= size) {
            std::memcpy(&unit, data + at, 2);
        }
        if (unit >= 0x20 && unit < 0x7F) {
            slash = slash || unit == u'\\';
            continue;
        }
        if (slash) {
            texts.push_back(TextAt{start, (at - start) / 2});
        }
        start = at + 2;
        slash = false;
    }
    return texts;
}

// Units that end, split or bend a name, beside what work names hold.
constexpr char16_t kUnits[] = {u'\\', 0,    u'.', u'0',   u'f',   u'g',
                               u'Z',  u'/', u' ', 0x212A, 0xD800, 0xFFFF};

char16_t AnyUnit(std::minstd_rand& random) {
    return kUnits[random() % std::size(kUnits)];
}

// A name of the program's shape, or one digit short or over, under one of
// its endings or another's, its letters in any case.
std::u16string ProgramName(std::minstd_rand& random) {
    const size_t digits[] = {16, 16, 4, 4, 15, 17};
    const char16_t* endings[] = {u".heal", u".orig", u".tmp", u".exe"};
    std::u16string name = u"zamtor";
    const size_t count = digits[random() % std::size(digits)];
    for (size_t i = 0; i < count; ++i) {
        name += u"0123456789abcdef"[random() % 16];
    }
    name += endings[random() % std::size(endings)];
    for (char16_t& unit : name) {
        if (unit >= u'a' && unit <= u'z' && random() % 4 == 0) {
            unit = static_cast<char16_t>(unit - u'a' + u'A');
        }
    }
    return name;
}

// One text rewritten: its name or its folder from another text, a name of
// the program's shape, a letter's case, a unit changed, added or taken.
std::u16string Rewrite(const std::u16string& text, const std::u16string& other,
                       std::minstd_rand& random) {
    const size_t name = text.rfind(u'\\') + 1;
    const size_t otherName = other.rfind(u'\\') + 1;
    std::u16string out = text;
    const size_t at = random() % text.size();
    switch (random() % 6) {
        case 0:
            return text.substr(0, name) + other.substr(otherName);
        case 1:
            return other.substr(0, otherName) + text.substr(name);
        case 2:
            return text.substr(0, name) + ProgramName(random);
        case 3:
            if ((text[at] | 0x20) >= u'a' && (text[at] | 0x20) <= u'z') {
                out[at] = static_cast<char16_t>(text[at] ^ 0x20);
            }
            return out;
        case 4:
            out[at] = AnyUnit(random);
            return out;
        default:
            return random() % 2 == 0 ? out.erase(at, 1) : out.insert(at, 1, AnyUnit(random));
    }
}

std::u16string TextOf(const uint8_t* data, const TextAt& text) {
    std::u16string units(text.units, 0);
    std::memcpy(units.data(), data + text.at, 2 * text.units);
    return units;
}

// The bytes with one of their texts rewritten, their new size; 0 where
// they hold none or the new text does not fit.
size_t MutateText(uint8_t* data, size_t size, size_t maxSize, std::minstd_rand& random) {
    const std::vector<TextAt> texts = TextsIn(data, size);
    if (texts.empty()) {
        return 0;
    }
    const size_t pick = random() % texts.size();
    const size_t otherPick =
        texts.size() == 1 ? pick : (pick + 1 + random() % (texts.size() - 1)) % texts.size();
    const TextAt& text = texts[pick];
    const std::u16string rewritten =
        Rewrite(TextOf(data, text), TextOf(data, texts[otherPick]), random);
    const size_t end = text.at + 2 * text.units;
    const size_t length = size - 2 * text.units + 2 * rewritten.size();
    if (length > maxSize) {
        return 0;
    }
    std::vector<uint8_t> out(data, data + text.at);
    const auto* units = reinterpret_cast<const uint8_t*>(rewritten.data());
    out.insert(out.end(), units, units + 2 * rewritten.size());
    out.insert(out.end(), data + end, data + size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

// libFuzzer's own changes of the bytes, which grow an input by a few units
// at a time: the room given past that is for a grant's descriptor.
size_t MutateBytes(uint8_t* data, size_t size, size_t maxSize) {
    constexpr size_t kGrowth = 64;
    return LLVMFuzzerMutate(data, size, std::min(maxSize, size + kGrowth));
}

// A current grant's descriptor, whose length field says it lies inside
// the record before at least one more unit; null for none.
uint8_t* DescriptorIn(uint8_t* data, size_t size, uint32_t* bytes) {
    const layout::GrantLayout& grant = layout::kGrants[0];
    if (!layout::MarkIs(data, size, grant.mark) || size < grant.descriptorAt) {
        return nullptr;
    }
    *bytes = FieldAt<uint32_t>(data, grant.descriptorBytesAt);
    return *bytes < size - grant.descriptorAt ? data + grant.descriptorAt : nullptr;
}

// A current grant's descriptor of another length, its bytes cut or
// zero-filled at its end, the path after it kept: a few bytes either side
// of its own length, or of the largest a record holds. The new size; 0
// where the bytes hold no such descriptor or the new one does not fit.
size_t ResizeDescriptor(uint8_t* data, size_t size, size_t maxSize, std::minstd_rand& random) {
    uint32_t bytes = 0;
    uint8_t* descriptor = DescriptorIn(data, size, &bytes);
    if (descriptor == nullptr) {
        return 0;
    }
    const int64_t steps[] = {-4, -3, -2, -1, 0, 1, 2, 3, 4, 8};
    const int64_t from = random() % 2 == 0 ? int64_t{bytes} : int64_t{descriptor::kLargest};
    const int64_t wanted = from + steps[random() % std::size(steps)];
    const size_t at = layout::kGrants[0].descriptorAt;
    const size_t tail = size - at - bytes;
    if (wanted < 0 || wanted == bytes || at + static_cast<size_t>(wanted) + tail > maxSize) {
        return 0;
    }
    const auto resized = static_cast<uint32_t>(wanted);
    std::memmove(descriptor + resized, descriptor + bytes, tail);
    if (resized > bytes) {
        std::memset(descriptor + bytes, 0, resized - bytes);
    }
    std::memcpy(data + layout::kGrants[0].descriptorBytesAt, &resized, sizeof resized);
    return at + resized + tail;
}

// One bound of a current grant's descriptor set where its part just ends
// at the descriptor's end, or one past: the owner's count of
// sub-authorities, the DACL's size or its first entry's. Whether one was.
bool StretchDescriptorPart(uint8_t* data, size_t size, std::minstd_rand& random) {
    uint32_t bytes = 0;
    uint8_t* walked = DescriptorIn(data, size, &bytes);
    if (walked == nullptr || bytes < descriptor::kHeaderBytes) {
        return false;
    }
    const descriptor::Parts parts = descriptor::PartsOf(walked);
    const uint32_t past = random() % 2;
    if (random() % 2 == 0) {
        if (!descriptor::StartsInside(bytes, parts.owner, descriptor::kSidFixedBytes)) {
            return false;
        }
        const uint32_t count = (bytes - parts.owner - descriptor::kSidFixedBytes) / 4 + past;
        walked[parts.owner + 1] = static_cast<uint8_t>(count > 0xFF ? 0xFF : count);
        return true;
    }
    if (!descriptor::StartsInside(bytes, parts.dacl, descriptor::kAclHeaderBytes)) {
        return false;
    }
    const uint32_t room = bytes - parts.dacl;
    const bool entry =
        random() % 2 == 0 && room >= descriptor::kAclHeaderBytes + descriptor::kAceHeaderBytes;
    const uint32_t at = entry ? parts.dacl + descriptor::kAclHeaderBytes + 2 : parts.dacl + 2;
    const uint32_t wanted = (entry ? room - descriptor::kAclHeaderBytes : room) + past;
    const auto size16 = static_cast<uint16_t>(wanted > 0xFFFF ? 0xFFFF : wanted);
    std::memcpy(walked + at, &size16, sizeof size16);
    return true;
}

// A sealed record whose length field says other than its size, sealed as
// it stands: a few bytes more or fewer, or far more.
void MisstateLength(uint8_t* data, size_t size, std::minstd_rand& random) {
    constexpr size_t kChecksumAt = 12;
    const int64_t steps[] = {-4, -2, -1, 1, 2, 4, 1 << 16};
    const auto said =
        static_cast<uint32_t>(static_cast<int64_t>(size) + steps[random() % std::size(steps)]);
    std::memcpy(data + layout::kLengthAt, &said, sizeof said);
    std::memset(data + kChecksumAt, 0, 4);
    const uint32_t checksum = plat::record::Crc32c(data, size);
    std::memcpy(data + kChecksumAt, &checksum, sizeof checksum);
}

}  // namespace

// A record of a sealed format has its fields, its texts or a grant's
// descriptor changed and is sealed again by the format's own routine, or
// is sealed with a length that is not its size; a share of inputs, and
// every input of an earlier or unknown format, is changed as bytes, so that
// records cut short, grown or damaged still reach the decoder.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::minstd_rand random(seed);
    const size_t fieldsAt = plat::record::kSealedFieldsAt;
    const bool sealed =
        plat::record::IsSealed(data, size) && size > fieldsAt && max_size > fieldsAt;
    const unsigned choice = random() % 10;
    if (choice < 2 || (!sealed && choice < 6)) {
        return MutateBytes(data, size, max_size);
    }
    if (sealed && choice == 9) {
        MisstateLength(data, size, random);
        return size;
    }
    size_t length = 0;
    if (choice >= 6) {
        length = MutateText(data, size, max_size, random);
    } else if (choice >= 4) {
        length = choice == 4 ? ResizeDescriptor(data, size, max_size, random)
                 : StretchDescriptorPart(data, size, random) ? size
                                                             : 0;
    }
    if (length == 0) {
        if (!sealed) {
            return MutateBytes(data, size, max_size);
        }
        length = fieldsAt + MutateBytes(data + fieldsAt, size - fieldsAt, max_size - fieldsAt);
    }
    if (sealed) {
        plat::record::Reseal(data, length);
    }
    return length;
}

#endif
