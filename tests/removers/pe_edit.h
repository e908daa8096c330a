// Edits of built PE32 files for the removers' samples: the header fields the
// families change, sections added or grown the way a virus adds its body,
// host bytes as nasm data for stand-in virus code, and python3-pefile as an
// outside reader of what a heal leaves.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/pe_kit.h"

namespace scx_test {

inline uint32_t AlignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}
// Copies `part` over the bytes at `offset`, growing them when it reaches past
// their end.
void PutBytes(Bytes& bytes, size_t offset, const Bytes& part);

// Offsets of header fields in a PE32 file.
uint32_t FileHeaderAt(const Bytes& pe);
uint32_t OptionalHeaderAt(const Bytes& pe);
uint32_t SectionCount(const Bytes& pe);
// The file offset of a section's header; a negative index counts from the end.
uint32_t SectionHeaderAt(const Bytes& pe, int index);
// Section header fields, by their offset inside the header.
constexpr uint32_t kSectionVirtualSize = 8;
constexpr uint32_t kSectionVirtualAddress = 12;
constexpr uint32_t kSectionRawSize = 16;
constexpr uint32_t kSectionRawPointer = 20;
constexpr uint32_t kSectionCharacteristics = 36;
uint32_t SectionField(const Bytes& pe, int index, uint32_t field);
void SetSectionField(Bytes& pe, int index, uint32_t field, uint32_t value);
// File header fields, by their offset inside it.
constexpr uint32_t kFileTimeDateStamp = 4;
// Optional header fields, by their offset inside it.
constexpr uint32_t kOptionalEntryPoint = 16;
constexpr uint32_t kOptionalImageBase = 28;
constexpr uint32_t kOptionalSectionAlignment = 32;
constexpr uint32_t kOptionalFileAlignment = 36;
constexpr uint32_t kOptionalMajorImageVersion = 44;
constexpr uint32_t kOptionalSizeOfImage = 56;
constexpr uint32_t kOptionalSizeOfHeaders = 60;
uint32_t OptionalField(const Bytes& pe, uint32_t field);
void SetOptionalField(Bytes& pe, uint32_t field, uint32_t value);

uint32_t ImageBaseOf(const Bytes& pe);
uint32_t EntryRva(const Bytes& pe);
uint32_t EntryAddress(const Bytes& pe);  // image base + AddressOfEntryPoint
// The section whose memory (the larger of its two sizes) holds an RVA;
// fails the test when none does.
int SectionOfRva(const Bytes& pe, uint32_t rva);
// The file offset of an RVA or of a guest address; fails the test when no
// section has it.
uint32_t FileOffsetOfRva(const Bytes& pe, uint32_t rva);
uint32_t FileOffsetOf(const Bytes& pe, uint32_t address);
// The guest address of the import address table slot of an imported function.
uint32_t ImportSlot(const Bytes& pe, const char* function);

struct AddedSection {
    uint32_t address;  // virtual address, image base included
    uint32_t rawPointer;
    uint32_t rawSize;
};
// Where a section added by AddSection starts in memory (image base included).
uint32_t NextSectionAddress(const Bytes& pe);
// Appends a section at SizeOfImage and at the end of the file; SizeOfImage
// grows to cover it. Its header goes right after the last one, which the
// headers must have room for. `rawSize` 0: the bytes' size rounded up to
// FileAlignment.
AddedSection AddSection(Bytes& pe, const char* name, const Bytes& raw, uint32_t characteristics,
                        uint32_t virtualSize, uint32_t rawSize = 0);
// Where bytes appended by AppendToLastSection start in memory.
uint32_t LastSectionEndAddress(const Bytes& pe);
// Appends bytes to the last section's raw data (which must end the file):
// both its sizes become the new raw size and SizeOfImage follows.
void AppendToLastSection(Bytes& pe, const Bytes& bytes);

// A host as a heal that cut its grown last section back to the raw data it
// had leaves it: the section's VirtualSize becomes its raw size, it keeps the
// `added` characteristics, and SizeOfImage follows.
Bytes LastSectionCutBack(const Bytes& host, uint32_t added);

// "" when the files are equal, else their sizes and the offsets of the
// first differing bytes, for readable failures.
std::string Differences(const Bytes& actual, const Bytes& expected);

// nasm's "db" line for bytes.
std::string DataBytes(const Bytes& bytes);

// What a python3 script prints after `import sys, pefile` and
// `pe = pefile.PE(sys.argv[1])` on the file.
std::string Pefile(const Bytes& pe, const std::string& script);
// True when python3-pefile reads the file, finds its entry point and gives
// no warning (beyond its notes on sections both writable and executable and
// on files made mostly of one byte); fails the test otherwise.
bool PefileReads(const Bytes& pe);

}  // namespace scx_test
