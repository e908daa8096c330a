// The program's records as bytes: what each kind of record holds, encoded
// and decoded in this one place and with no system call, so that any bytes
// can be tried against the decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "native/plat/internal.h"
#include "nt/nt.h"

namespace plat::record {

enum class Kind : uint8_t { kMade, kAside, kGrant, kSpoiled };

// What a file of the records' folder is: a whole record of a format this
// program reads; a record of another release's format (its mark shaped as
// the program's marks are, "Scx", a kind's four letters and a digit, but of
// a layout this release does not know), which is not this program's to
// read; or a record that is not whole or not sound, which is never acted
// on: its mark damaged or cut short, cut short, grown or damaged (a record
// of the current format carries its length and a checksum), or holding a
// name it cannot hold (a made record names a work copy or a temporary file
// by the names the program gives them; a file moved aside moved within its
// folder to a work name, never to its own name; a grant and a spoiled file
// name a file in a folder).
enum class Decoded : uint8_t { kWellFormed, kOtherFormat, kMalformed };

// A text inside the record's bytes: `units` UTF-16 units from byte `at`.
// The bytes need not be aligned: copy the text out before reading it.
struct Span {
    uint32_t at;
    uint32_t units;
};

// A file's id and creation time, which together name it for good. In a
// record of an earlier release (`earlier`) the id's top 16 bits folded in
// where the disk was mounted: only the rest of the id is compared.
struct Identity {
    LONGLONG id;
    LONGLONG created;
    bool earlier;
};
// Whether `found` (of a file looked at now) is the file `recorded` names.
bool SameFile(const Identity& recorded, const Identity& found);
// Whether a folder's id now is the one recorded.
bool SameFolder(LONGLONG recorded, LONGLONG found, bool earlier);

// The disk the record's folder lies on, by its volume serial number;
// records of earlier releases said nothing of it.
struct Volume {
    ULONG serial;
    bool known;
};

// A file the program makes (a heal's work copy, a temporary file): its
// identity once known (zeros until then), its folder's id (0: unknown), its
// contents once its bytes are final, where the volume keeps no lasting ids
// (`contentsKnown`), and its NT path. A record left empty by a kill before
// its first write names nothing (`path.units` 0).
struct Made {
    Identity file;
    LONGLONG folder;
    Volume volume;
    bool contentsKnown;
    Contents contents;
    Span path;
};

// A file moved aside for its work copy: both identities, the file's
// attributes, the folder's id, and where the volume keeps no lasting ids
// both files' contents, which know them again; the file's short name (empty
// for none); the NT path it moved to and the NT path of its name.
struct Aside {
    Identity file;
    Identity copy;
    ULONG attributes;
    bool folderKnown;
    bool contentsKnown;
    LONGLONG folder;
    Contents contents;
    Contents copyContents;
    char16_t shortName[kShortNameUnits + 1];
    Volume volume;
    Span aside;
    Span path;
};

// A file opened up: by the scan's or the heal's grant, or before its
// deletion. Its identity, folder id, size and last write time, the owner
// and DACL it had (a self-relative descriptor at `descriptorAt`) and, where
// the opening-up also cleared them, its attributes; its NT path.
struct Grant {
    Identity file;
    LONGLONG folder;
    LONGLONG size;
    LONGLONG written;
    Volume volume;
    bool attributesKnown;
    ULONG attributes;
    uint32_t descriptorAt;
    uint32_t descriptorBytes;
    Span path;
};

// A file that is malware as a whole, whose deletion was refused, about to
// have its first bytes spoiled so that it no longer runs: its identity, its
// folder's id and its NT path, by which each later run tries its deletion
// again while it stays.
struct Spoiled {
    Identity file;
    LONGLONG folder;
    Volume volume;
    Span path;
};

struct Record {
    Kind kind;
    Made made;
    Aside aside;
    Grant grant;
    Spoiled spoiled;
};

// The longest record of any kind, past which a file is not read.
extern const uint32_t kLargestRecord;
// A descriptor of an owner and a DACL, each of the largest size.
extern const uint32_t kLargestDescriptor;
// Where a made record keeps the file's identity, written once it is known.
extern const uint32_t kMadeIdentityAt;

// The CRC-32C of the bytes (Castagnoli), as records carry it.
uint32_t Crc32c(const uint8_t* bytes, size_t length);

// Reads `length` bytes; `*out` is filled only for kWellFormed. A length
// past kLargestRecord (of which only the mark was read) is malformed for a
// known mark.
Decoded Decode(const uint8_t* bytes, size_t length, Record* out);
// Whether the bytes start with a mark of the program's records, of this
// release or another: a file of another name that has one is a record
// whose name was damaged.
bool HasMark(const uint8_t* bytes, size_t length);

// The bytes of a record of the current format, into `out` of the length the
// matching ...Length gives; the texts and the descriptor come as they are to
// be stored (paths without a NUL), the spans of the fields are not read.
uint32_t MadeLength(uint32_t pathBytes);
void EncodeMade(const Made& fields, const char16_t* path, uint32_t pathBytes, uint8_t* out);
// The identity of the file a made record of the current format names,
// written into its `length` bytes, sealed again.
void SetMadeIdentity(uint8_t* bytes, uint32_t length, const Identity& file);
// The contents of that file, its bytes final, written in the same way.
void SetMadeContents(uint8_t* bytes, uint32_t length, const Contents& contents);
uint32_t AsideLength(uint32_t asideBytes, uint32_t pathBytes);
void EncodeAside(const Aside& fields, const char16_t* aside, uint32_t asideBytes,
                 const char16_t* path, uint32_t pathBytes, uint8_t* out);
// 0 when the descriptor is larger than a record holds.
uint32_t GrantLength(uint32_t descriptorBytes, uint32_t pathBytes);
void EncodeGrant(const Grant& fields, const void* descriptor, uint32_t descriptorBytes,
                 const char16_t* path, uint32_t pathBytes, uint8_t* out);

uint32_t SpoiledLength(uint32_t pathBytes);
void EncodeSpoiled(const Spoiled& fields, const char16_t* path, uint32_t pathBytes, uint8_t* out);

// Whether the bytes are a self-relative descriptor of an owner and at most
// a DACL whose every part lies inside them.
bool WellFormedDescriptor(const uint8_t* bytes, uint32_t length);

// For the fuzzer, which changes a record's fields and seals it again: the
// mark, length and checksum that start a record of a sealed format, and
// whether the bytes start with such a mark; if so, their length and
// checksum are written again over all `length` bytes, as its encoder does.
extern const uint32_t kSealedFieldsAt;
bool IsSealed(const uint8_t* bytes, size_t length);
bool Reseal(uint8_t* bytes, size_t length);

}  // namespace plat::record
