// The PE sample kit: builds small PE32 and PE32+ images byte by byte for tests
// (sections, imports by name, a resource tree, relocations, settable header
// fields, exact raw sizes and an overlay), and turns hex signatures into bytes.
// It knows the PE layout on its own, so an engine that parses what it builds
// is checked against a second reading of the format.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scx_test {

using Bytes = std::vector<uint8_t>;

// Section characteristics.
constexpr uint32_t kSectionCode = 0x60000020;      // code, execute, read
constexpr uint32_t kSectionData = 0xC0000040;      // initialised data, read, write
constexpr uint32_t kSectionReadOnly = 0x40000040;  // initialised data, read

// What a section holds: its own bytes, or a table the kit lays out in it.
enum class PeContent { Bytes, Imports, Resources, Relocations };

struct PeSection {
    std::string name;  // at most 8 bytes are kept
    Bytes bytes;
    PeContent content = PeContent::Bytes;
    uint32_t characteristics = kSectionData;
    // Unset: the next SectionAlignment multiple after the previous section,
    // the size of the contents, the contents rounded up to FileAlignment (so
    // the padding is zeros), the next free file offset (0 without raw data).
    std::optional<uint32_t> virtualAddress;
    std::optional<uint32_t> virtualSize;
    std::optional<uint32_t> rawSize;
    std::optional<uint32_t> rawPointer;
};

struct PeImport {
    std::string dll;
    std::vector<std::string> functions;  // imported by name, hint 0
};

// A resource type or name: an id, or a text when `text` is not empty.
struct PeResourceKey {
    PeResourceKey(uint16_t number) : id(number) {}           // NOLINT
    PeResourceKey(const char* name) : text(name) {}          // NOLINT
    PeResourceKey(std::string name) : text(std::move(name)) {}  // NOLINT
    uint16_t id = 0;
    std::string text;
};

struct PeResource {
    PeResourceKey type;
    PeResourceKey name;
    uint16_t language = 0x409;
    Bytes data;
};

struct PeDirectoryEntry {
    uint32_t rva;
    uint32_t size;
};

// Everything a test may set; the defaults give a small valid i386 program.
struct PeImage {
    bool pe32plus = false;
    std::optional<uint16_t> machine;  // 0x14C, or 0x8664 for PE32+
    uint16_t characteristics = 0x0102;  // executable image, 32-bit machine
    uint16_t subsystem = 2;             // Windows GUI
    uint16_t dllCharacteristics = 0;
    uint64_t imageBase = 0x400000;
    std::optional<uint32_t> entryPoint;  // unset: the first code section's start
    uint32_t sectionAlignment = 0x1000;
    uint32_t fileAlignment = 0x200;
    uint32_t lfanew = 0x80;
    std::optional<uint16_t> sizeOfOptionalHeader;  // unset: 224, or 240 for PE32+
    std::optional<uint32_t> sizeOfImage;
    uint32_t numberOfRvaAndSizes = 16;
    std::vector<PeSection> sections;
    std::vector<PeImport> imports;      // get an ".idata" section unless one holds them
    std::vector<PeResource> resources;  // get an ".rsrc" section unless one holds them
    std::map<uint32_t, PeDirectoryEntry> directories;  // set last, over the kit's own
    Bytes overlay;                                     // appended after the last raw data
};

// Where BuildPe put things, for tests that patch or check bytes.
struct PeLayout {
    uint32_t fileHeader = 0;
    uint32_t optionalHeader = 0;
    uint32_t sectionTable = 0;
    uint32_t sizeOfHeaders = 0;
    uint32_t sizeOfImage = 0;
    std::vector<uint32_t> virtualAddress;  // per section, in table order
    std::vector<uint32_t> virtualSize;
    std::vector<uint32_t> rawPointer;
    std::vector<uint32_t> rawSize;
    std::map<uint32_t, PeDirectoryEntry> directories;
};

Bytes BuildPe(const PeImage& image, PeLayout* layout = nullptr);

// Ready-made shapes: a program with one code section holding `code`, the same
// as a DLL, and a driver (native subsystem, relocations, imports ntoskrnl.exe).
PeImage Pe32Program(const Bytes& code = {0xC3});
PeImage Pe32Dll(const Bytes& code = {0xC3});
PeImage Pe64Program(const Bytes& code = {0xC3});
PeImage Pe32Driver(const Bytes& code = {0xC3});

// Little-endian access to built images; the image grows for a put past its end.
void Put16(Bytes& bytes, size_t offset, uint16_t value);
void Put32(Bytes& bytes, size_t offset, uint32_t value);
void Put64(Bytes& bytes, size_t offset, uint64_t value);
uint16_t Get16(const Bytes& bytes, size_t offset);
uint32_t Get32(const Bytes& bytes, size_t offset);

// Bytes that a hex signature matches: wildcards and free nibbles take `fill`'s
// bits; "??XY" gives XY, or a byte other than XY (`fill` when it can) then XY
// when `slip` is set.
Bytes SignatureBytes(std::string_view signature, uint8_t fill = 0, bool slip = false);

}  // namespace scx_test
