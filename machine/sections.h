// Sections of the emulated machine: section objects over files of the
// emulated file system, over the page file and over PE images, the views
// that map them into a process's address space, and the image records that
// lay an image out by its section table. Every view of a section, in any
// process, shares the section's frames.
#pragma once

#include <cstdint>

#include "machine/files.h"
#include "machine/objects.h"
#include "machine/vm.h"
#include "nt/nt.h"

constexpr NTSTATUS STATUS_IMAGE_NOT_AT_BASE = 0x40000003;
constexpr NTSTATUS STATUS_NOT_MAPPED_VIEW = NtStatus(0xC0000019);
constexpr NTSTATUS STATUS_INVALID_VIEW_SIZE = NtStatus(0xC000001F);
constexpr NTSTATUS STATUS_INVALID_FILE_FOR_SECTION = NtStatus(0xC0000020);
constexpr NTSTATUS STATUS_SECTION_TOO_BIG = NtStatus(0xC0000040);
constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = NtStatus(0xC000007B);
constexpr NTSTATUS STATUS_MAPPED_FILE_SIZE_ZERO = NtStatus(0xC000011E);
constexpr NTSTATUS STATUS_INVALID_IMAGE_NOT_MZ = NtStatus(0xC000012F);
constexpr NTSTATUS STATUS_MAPPED_ALIGNMENT = NtStatus(0xC0000220);

constexpr uint32_t SEC_IMAGE = 0x1000000;
constexpr uint32_t kSectionAllAccess = 0xF001F;
constexpr uint64_t kSectionSizeLimit = 0x40000000;  // without a file
constexpr uint32_t kSectionPageLimit = 4096;        // pages a section's frame array holds

// Section kinds (also in the view flags).
constexpr uint32_t kSectionImage = 0x10000;
constexpr uint32_t kSectionFile = 0x20000;
constexpr uint32_t kSectionPageFile = 0x60000;
constexpr uint32_t kSectionSmallOffsets = 0x80000;  // views at 4 KB offsets
constexpr uint32_t kSectionKindMask = 0x70000;

// View flags beyond the kind.
constexpr uint32_t kViewWritableFile = 0x1;
constexpr uint32_t kViewWholeImage = 0x2;

// Section characteristics that decide image page rights.
constexpr uint32_t kImageScnShared = 0x10000000;
constexpr uint32_t kImageScnExecute = 0x20000000;
constexpr uint32_t kImageScnRead = 0x40000000;
constexpr uint32_t kImageScnWrite = 0x80000000;

constexpr uint32_t kImageSectionLimit = 96;
constexpr uint32_t kImageDirectoryCount = 16;

// One row per section of an image, after a first row for the headers.
struct ImageRow {
    uint32_t virtualAddress;
    uint32_t mappedSize;
    uint32_t fileOffset;
    uint32_t rawSize;
    uint32_t rawEnd;  // end of the raw data in the file, clamped to the file size
    uint32_t characteristics;
};

struct ImageDirectory {
    uint32_t virtualAddress;
    uint32_t size;
};

struct ImageRecord {
    ZamtorBasSeekableStream* stream;
    uint32_t fileSize;
    uint16_t machine;
    uint16_t characteristics;
    uint64_t imageBase;
    uint32_t entryPoint;
    uint32_t sizeOfImage;
    uint32_t sizeOfHeaders;
    uint32_t sectionAlignment;
    uint32_t fileAlignment;
    uint32_t numberOfSections;
    uint32_t numberOfRvaAndSizes;  // as stored in the file
    ImageDirectory directories[kImageDirectoryCount];
    uint32_t rowCount;  // numberOfSections + 1
    ImageRow rows[1];   // allocated to rowCount
};

// Object type 19.
struct EmuSection {
    EmuObject header;
    VfsSectionLink link;  // in its node's list
    EmuFile* file;        // one reference held
    VfsNode* node;        // one node reference held
    ImageRecord* image;
    uint64_t size;
    uint32_t protection;  // PAGE_* in the low byte, SEC_* above
    uint32_t kind;
    uint32_t viewCount;
    VmPageArray pages;
};

// What map and unmap report to their caller.
struct EmuViewReport {
    uint64_t base;
    uint64_t size;
    uint64_t sectionOffset;
    uint64_t sectionSize;
    uint32_t sectionProtection;
    uint32_t viewProtection;
    uint32_t viewFlags;
};

// PAGE_READWRITE or PAGE_EXECUTE_READWRITE in the low byte.
inline bool EmuProtectionWritable(uint32_t protection) {
    const uint32_t low = protection & 0xFF;
    return low == PAGE_READWRITE || low == PAGE_EXECUTE_READWRITE;
}

// A file handle of 0 or -1 makes a section without a file.
NTSTATUS EmuSectionCreate(EmuProcess* process, uint64_t fileHandle, uint32_t protection,
                          uint64_t maximumSize, const char* name, EmuSection** section,
                          uint64_t* handle);
NTSTATUS EmuSectionOpen(EmuProcess* process, uint32_t desiredAccess, const char* name,
                        uint64_t* handle);
// `base` in and out (0: the machine chooses); a size of 0 maps to the end.
NTSTATUS EmuSectionMapView(EmuProcess* process, EmuSection* section, uint64_t sectionOffset,
                           uint64_t viewSize, uint32_t allocationType, uint32_t protection,
                           uint64_t* base, EmuViewReport* report);
NTSTATUS EmuSectionUnmapView(EmuProcess* process, uint64_t address, EmuViewReport* report);
void EmuSectionFreeView(EmuProcess* process, EmuView* view);
// Process teardown: every view goes.
void EmuSectionUnmapAll(EmuProcess* process);
void EmuSectionObjectClose(EmuMachine* machine, EmuObject* object);

// Page tables of a view.
int32_t EmuVmMapImage(EmuProcess* process, EmuView* view);
int32_t EmuVmMapView(EmuProcess* process, EmuView* view, uint32_t rights);
// Writes the dirty pages (not private copies) of the range, every page it
// touches, at `position` + (page - address); the number written.
uint32_t EmuVmFlushView(EmuProcess* process, uint64_t address, uint64_t length, int64_t position,
                        ZamtorBasSeekableStream* stream);
int32_t EmuVmPageArrayInit(VmPageArray* pages, uint64_t size);
uint32_t EmuVmFlushPageArray(VmPageArray* pages, ZamtorBasSeekableStream* stream);

// Image records. The record is freed with CrtHeapFree.
NTSTATUS EmuImageBuildRecord(ZamtorBasSeekableStream* stream, uint64_t fileSize,
                             ImageRecord** record);
NTSTATUS EmuImageCheckLayout(const ImageRecord* record);
// The page at `pageRva` of the row, read from the record's stream.
NTSTATUS EmuImageReadPage(const ImageRecord* record, const ImageRow* row, uint32_t pageRva,
                          uint8_t* page);
