// The records' decoder over any bytes: a record it takes as whole has every
// text and its descriptor inside the bytes and no NUL in a path, names only
// what its kind may name (a made record one of the program's own files; a
// file moved aside, to a work name in its own folder that is not its own; a
// grant and a spoiled file, a file in a folder), and reads back the same
// once written again in the current format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "native/plat/internal.h"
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

// The name part of a path, which has a folder before it.
std::u16string NameOf(const std::u16string& path) {
    const size_t start = plat::NameStartOf(path.c_str());
    Check(start != 0);
    return path.substr(start);
}

void CheckNames(const uint8_t* data, size_t size, const Record& said) {
    if (said.kind == Kind::kMade && said.made.path.units != 0) {
        const std::u16string name = NameOf(Whole(Text(data, size, said.made.path)));
        Check(plat::IsWorkName(name.c_str(), plat::kCopyEnding) ||
              plat::IsTemporaryName(name.c_str()));
    } else if (said.kind == Kind::kAside) {
        const std::u16string aside = Whole(Text(data, size, said.aside.aside));
        const std::u16string path = Whole(Text(data, size, said.aside.path));
        const std::u16string name = NameOf(aside);
        Check(aside.substr(0, aside.size() - name.size()) ==
              path.substr(0, path.size() - NameOf(path).size()));
        Check(plat::IsWorkName(name.c_str(), plat::kAsideEnding) ||
              plat::IsWorkName(name.c_str(), plat::kCopyEnding));
        Check(!plat::EqualsIgnoreCase(name.c_str(), NameOf(path).c_str()));
    } else if (said.kind == Kind::kGrant) {
        NameOf(Whole(Text(data, size, said.grant.path)));
    } else if (said.kind == Kind::kSpoiled) {
        NameOf(Whole(Text(data, size, said.spoiled.path)));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Record said{};
    if (Decode(data, size, &said) == Decoded::kWellFormed) {
        CheckNames(data, size, said);
        RoundTrip(data, size, said);
    }
    return 0;
}
