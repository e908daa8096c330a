// Steps the loader's files share: the process and machine of a context, the
// PE headers as guest memory holds them, and module names.
#pragma once

#include <cstdint>

#include "machine/loader.h"

inline EmuProcess* LdrProcess(CpuContext* context) {
    return reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
}

inline bool LdrWide(const EmuProcess* process) {
    return process->flags & kEmuProcess64Bit;
}

// The parts of a mapped image's headers the loader reads.
struct LdrHeaders {
    uint16_t machine;
    uint16_t characteristics;
    uint16_t magic;
    uint64_t imageBase;  // preferred
    uint32_t entryRva;
    uint32_t sizeOfImage;
    uint32_t sizeOfHeaders;
    uint32_t firstSectionRva;  // 0 without sections
    uint32_t directoryCount;
    ImageDirectory directories[kImageDirectoryCount];
    uint64_t heapReserve;
    uint64_t heapCommit;
};

constexpr uint32_t kLdrDirectoryExport = 0;
constexpr uint32_t kLdrDirectoryImport = 1;
constexpr uint32_t kLdrDirectoryResource = 2;
constexpr uint32_t kLdrDirectoryRelocation = 5;
constexpr uint32_t kLdrDirectoryBoundImport = 11;

constexpr uint16_t kImageFileRelocsStripped = 0x1;
constexpr uint16_t kImageFileDll = 0x2000;

// Reads the DOS and NT headers (248 or 264 bytes by `wide`) and the first
// section's address through the read callback: STATUS_ACCESS_VIOLATION on a
// fault, STATUS_INVALID_IMAGE_FORMAT without the MZ and PE signatures.
NTSTATUS LdrReadHeaders(CpuContext* context, uint64_t base, bool wide, LdrHeaders* headers);
// Machine 0x14C with magic 0x10B, or 0x8664 with 0x20B.
bool LdrKnownMachine(uint16_t machine, uint16_t magic);

inline const ImageDirectory* LdrDirectory(const LdrHeaders& headers, uint32_t index) {
    return index < headers.directoryCount ? &headers.directories[index] : nullptr;
}

// The text after the last '\' or '/'.
const char* LdrBaseName(const char* path);
// A drive letter, a colon and a separator.
bool LdrHasDrive(const char* name);
// ASCII case-insensitive, '/' equal to '\'.
bool LdrSameName(const char* a, const char* b);
