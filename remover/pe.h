// PE/COFF records as the engine and the removers read them, and the helpers
// that read a file's headers and cut its last section. The optional header is
// always held as 224 bytes in the 32-bit layout, whatever the file's magic.
#pragma once

#include <cstdint>

class ZamtorBasSeekableStream;

constexpr uint16_t kPeDosMagic = 0x5A4D;  // "MZ"
constexpr uint16_t kPeMachineI386 = 0x014C;
constexpr uint16_t kPeMachineAmd64 = 0x8664;
constexpr uint16_t kPeMagic32 = 0x010B;
constexpr uint16_t kPeMagic64 = 0x020B;
constexpr uint16_t kPeCharacteristicDll = 0x2000;
constexpr uint16_t kPeSubsystemNative = 1;

enum PeDirectory : uint32_t {
    PeDirectoryExport = 0,
    PeDirectoryImport = 1,
    PeDirectoryResource = 2,
    PeDirectoryException = 3,
    PeDirectorySecurity = 4,
    PeDirectoryRelocation = 5,
    PeDirectoryDebug = 6,
    PeDirectoryTls = 9,
    PeDirectoryIat = 12,
};
constexpr uint32_t kPeDirectoryCount = 16;

struct PeDosHeader {
    uint16_t e_magic;
    uint16_t e_cblp;
    uint16_t e_cp;
    uint16_t e_crlc;
    uint16_t e_cparhdr;
    uint16_t e_minalloc;
    uint16_t e_maxalloc;
    uint16_t e_ss;
    uint16_t e_sp;
    uint16_t e_csum;
    uint16_t e_ip;
    uint16_t e_cs;
    uint16_t e_lfarlc;
    uint16_t e_ovno;
    uint16_t e_res[4];
    uint16_t e_oemid;
    uint16_t e_oeminfo;
    uint16_t e_res2[10];
    uint32_t e_lfanew;
};
static_assert(sizeof(PeDosHeader) == 64);

struct PeFileHeader {
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
};
static_assert(sizeof(PeFileHeader) == 20);

struct PeDataDirectory {
    uint32_t VirtualAddress;
    uint32_t Size;
};

struct PeOptionalHeader32 {
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint32_t BaseOfData;
    uint32_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint32_t SizeOfStackReserve;
    uint32_t SizeOfStackCommit;
    uint32_t SizeOfHeapReserve;
    uint32_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
    PeDataDirectory DataDirectory[kPeDirectoryCount];
};
static_assert(sizeof(PeOptionalHeader32) == 224);
static_assert(__builtin_offsetof(PeOptionalHeader32, SizeOfImage) == 56);
static_assert(__builtin_offsetof(PeOptionalHeader32, DataDirectory) == 96);

struct PeSectionHeader {
    uint8_t Name[8];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(sizeof(PeSectionHeader) == 40);

struct PeImportDescriptor {
    uint32_t OriginalFirstThunk;
    uint32_t TimeDateStamp;
    uint32_t ForwarderChain;
    uint32_t Name;
    uint32_t FirstThunk;
};
static_assert(sizeof(PeImportDescriptor) == 20);

struct PeResourceDirectory {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint16_t NumberOfNamedEntries;
    uint16_t NumberOfIdEntries;
};
static_assert(sizeof(PeResourceDirectory) == 16);

// Top bit of Name: a counted UTF-16 name at that offset from the root; top
// bit of OffsetToData: a subdirectory.
struct PeResourceDirectoryEntry {
    uint32_t Name;
    uint32_t OffsetToData;
};
static_assert(sizeof(PeResourceDirectoryEntry) == 8);
constexpr uint32_t kPeResourceHighBit = 0x80000000;

struct PeResourceDataEntry {
    uint32_t OffsetToData;  // an RVA
    uint32_t Size;
    uint32_t CodePage;
    uint32_t Reserved;
};
static_assert(sizeof(PeResourceDataEntry) == 16);

struct PeDebugDirectory {
    uint32_t Characteristics;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t Type;
    uint32_t SizeOfData;
    uint32_t AddressOfRawData;
    uint32_t PointerToRawData;
};
static_assert(sizeof(PeDebugDirectory) == 28);

// `value` rounded up to a multiple of `alignment`; an alignment of 0 leaves it.
constexpr uint32_t PeAlignUp(uint32_t value, uint32_t alignment) {
    return alignment == 0 || value % alignment == 0 ? value : value + (alignment - value % alignment);
}

// The four header blocks of one file, each from CrtAlloc; `sections` is null
// when the file has none, else it holds file->NumberOfSections entries.
struct PeHeaders {
    PeDosHeader* dos;
    PeFileHeader* file;
    PeOptionalHeader32* optional;
    PeSectionHeader* sections;
};

// Frees the blocks and nulls the pointers.
void PeFreeHeaders(PeHeaders* headers);

// Reads the headers of `stream`; the DOS header comes from `first` when
// `count` is at least 64. 0, kResultNotPeImage or a stream error; on failure
// every block is null.
uint32_t PeReadHeaders(ZamtorBasSeekableStream* stream, PeHeaders* out, const uint8_t* first,
                       uint32_t count);

// Writes the blocks back where they were read: the DOS header at 0, the file
// header at e_lfanew + 4, the optional header after it (as long as the file
// declares, at most the 224 bytes held) and the section table after that.
// The first stream error, or 0.
uint32_t PeWriteHeaders(ZamtorBasSeekableStream* stream, const PeHeaders& headers);

// Shrinks the last section to the new sizes, zeroes the raw bytes cut off (at
// most 1 MiB), rewrites the headers and sets the file size to the section's
// new raw end. kResultFailed without sections, kResultInvalidArgument for a
// larger virtual size, 0 with nothing done for a larger raw size, else the
// result of setting the size.
uint32_t PeTruncateLastSection(ZamtorBasSeekableStream* stream, PeHeaders* headers,
                               uint32_t newVirtualSize, uint32_t newRawSize);

// Drops the last section: one section fewer, SizeOfImage ends where it
// started, its header and raw bytes zeroed and the file cut at its raw data.
// A non-zero `entryPoint` becomes AddressOfEntryPoint. kResultFailed with
// fewer than two sections, a stream error, or 0.
uint32_t PeRemoveLastSection(ZamtorBasSeekableStream* stream, PeHeaders* headers,
                             uint32_t entryPoint);
