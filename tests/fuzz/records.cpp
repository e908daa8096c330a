// The records' decoder over any bytes: a record it takes as whole has every
// text and its descriptor inside the bytes and no NUL in a path, names only
// what its kind may name (a made record one of the program's own files; a
// file moved aside, to a work name in its own folder that is not its own; a
// grant and a spoiled file, a file in a folder), reads back the same once
// written again in the current format and, where its format is sealed, is
// refused once any bit after its mark changes. Under libFuzzer a mutator
// changes the fields and names of a sealed record and seals it again, so
// that inputs get past the checksum to every field.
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
            Check(plat::record::WellFormedDescriptor(descriptor, said.grant.descriptorBytes));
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

}  // namespace

// A record of a sealed format has its fields or its texts changed and is
// sealed again by the format's own routine; a share of inputs, and every
// input of an earlier or unknown format, is changed as bytes, so that
// records cut short, grown or damaged still reach the decoder.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::minstd_rand random(seed);
    const size_t fieldsAt = plat::record::kSealedFieldsAt;
    const bool sealed =
        plat::record::IsSealed(data, size) && size > fieldsAt && max_size > fieldsAt;
    const unsigned choice = random() % 8;
    if (choice < 2 || (!sealed && choice < 6)) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    size_t length = choice < 5 ? 0 : MutateText(data, size, max_size, random);
    if (length == 0) {
        if (!sealed) {
            return LLVMFuzzerMutate(data, size, max_size);
        }
        length = fieldsAt + LLVMFuzzerMutate(data + fieldsAt, size - fieldsAt, max_size - fieldsAt);
    }
    if (sealed) {
        plat::record::Reseal(data, length);
    }
    return length;
}

#endif
