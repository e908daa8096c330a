#include "remover/pe.h"

#include <cstring>

#include "native/crt.h"
#include "native/shared.h"
#include "streams/streams.h"

namespace {

// Zeroes are written in pieces of this size.
constexpr uint32_t kZeroPiece = 0x10000;
// PeTruncateLastSection zeroes at most this much of the cut bytes.
constexpr uint32_t kTruncateZeroLimit = 0x100000;

// File offsets are figured in 64 bits, so a huge e_lfanew cannot wrap back
// into the start of the file.
uint64_t FileHeaderOffset(const PeHeaders& headers) {
    return uint64_t(headers.dos->e_lfanew) + 4;
}
uint64_t OptionalHeaderOffset(const PeHeaders& headers) {
    return uint64_t(headers.dos->e_lfanew) + 24;
}
uint64_t SectionTableOffset(const PeHeaders& headers) {
    return OptionalHeaderOffset(headers) + headers.file->SizeOfOptionalHeader;
}

uint32_t ReadBlock(ZamtorBasSeekableStream* stream, uint64_t offset, uint32_t length,
                   void** block) {
    *block = CrtAlloc(length);
    if (*block == nullptr) {
        return kResultOutOfMemory;
    }
    return stream->ReadAt(static_cast<int64_t>(offset), *block, length, nullptr);
}

uint32_t WriteAt(ZamtorBasSeekableStream* stream, uint64_t offset, const void* data,
                 uint32_t length) {
    return stream->WriteAt(static_cast<int64_t>(offset), data, length, nullptr);
}

// Zeroes the bytes of [offset, offset + length) that the file has; a range
// running past the end never makes the file grow.
uint32_t ZeroFileBytes(ZamtorBasSeekableStream* stream, uint64_t offset, uint64_t length) {
    static const uint8_t kZeros[kZeroPiece] = {};
    uint64_t size = 0;
    if (const uint32_t result = stream->GetSize(&size); result != kResultSuccess) {
        return result;
    }
    uint64_t end = offset + length;
    end = end < size ? end : size;
    while (offset < end) {
        const uint32_t piece = end - offset < kZeroPiece ? uint32_t(end - offset) : kZeroPiece;
        if (const uint32_t result = WriteAt(stream, offset, kZeros, piece); result != 0) {
            return result;
        }
        offset += piece;
    }
    return kResultSuccess;
}

// Cuts the file at `end`. These helpers only ever shorten a file: headers
// that put raw data past its end must not make it grow.
uint32_t CutFile(ZamtorBasSeekableStream* stream, uint64_t end) {
    uint64_t size = 0;
    if (const uint32_t result = stream->GetSize(&size); result != kResultSuccess) {
        return result;
    }
    return end < size ? stream->SetSize(end) : kResultSuccess;
}

// The optional header goes back with the file's own length, but never more
// than the 224 bytes held: bytes past them stay as they are in the file.
uint32_t WriteOptionalHeader(ZamtorBasSeekableStream* stream, const PeHeaders& headers) {
    const uint32_t declared = headers.file->SizeOfOptionalHeader;
    const uint32_t length =
        declared < sizeof(PeOptionalHeader32) ? declared : uint32_t(sizeof(PeOptionalHeader32));
    return WriteAt(stream, OptionalHeaderOffset(headers), headers.optional, length);
}

uint32_t WriteSectionTable(ZamtorBasSeekableStream* stream, const PeHeaders& headers,
                           uint32_t count) {
    return WriteAt(stream, SectionTableOffset(headers), headers.sections,
                   count * uint32_t(sizeof(PeSectionHeader)));
}

}  // namespace

void PeFreeHeaders(PeHeaders* headers) {
    CrtFree(headers->dos);
    CrtFree(headers->file);
    CrtFree(headers->optional);
    CrtFree(headers->sections);
    *headers = {};
}

uint32_t PeReadHeaders(ZamtorBasSeekableStream* stream, PeHeaders* out, const uint8_t* first,
                       uint32_t count) {
    *out = {};
    void* block = nullptr;
    uint32_t result = kResultSuccess;
    if (first != nullptr && count >= sizeof(PeDosHeader)) {
        block = CrtAlloc(sizeof(PeDosHeader));
        if (block == nullptr) {
            return kResultOutOfMemory;
        }
        std::memcpy(block, first, sizeof(PeDosHeader));
    } else {
        result = ReadBlock(stream, 0, sizeof(PeDosHeader), &block);
    }
    out->dos = static_cast<PeDosHeader*>(block);
    if (result == kResultSuccess && out->dos->e_magic != kPeDosMagic) {
        result = kResultNotPeImage;
    }

    if (result == kResultSuccess) {
        result = ReadBlock(stream, FileHeaderOffset(*out), sizeof(PeFileHeader), &block);
        out->file = static_cast<PeFileHeader*>(block);
        if (result == kResultSuccess && out->file->Machine != kPeMachineI386 &&
            out->file->Machine != kPeMachineAmd64) {
            result = kResultNotPeImage;
        }
    }
    if (result == kResultSuccess) {
        result = ReadBlock(stream, OptionalHeaderOffset(*out), sizeof(PeOptionalHeader32), &block);
        out->optional = static_cast<PeOptionalHeader32*>(block);
        if (result == kResultSuccess && out->optional->Magic != kPeMagic32 &&
            out->optional->Magic != kPeMagic64) {
            result = kResultNotPeImage;
        }
    }
    if (result == kResultSuccess && out->file->NumberOfSections != 0) {
        result = ReadBlock(stream, SectionTableOffset(*out),
                           out->file->NumberOfSections * uint32_t(sizeof(PeSectionHeader)),
                           &block);
        out->sections = static_cast<PeSectionHeader*>(block);
    }
    if (result != kResultSuccess) {
        PeFreeHeaders(out);
    }
    return result;
}

uint32_t PeWriteHeaders(ZamtorBasSeekableStream* stream, const PeHeaders& headers) {
    uint32_t result = WriteAt(stream, 0, headers.dos, sizeof(PeDosHeader));
    if (result == kResultSuccess) {
        result = WriteAt(stream, FileHeaderOffset(headers), headers.file, sizeof(PeFileHeader));
    }
    if (result == kResultSuccess) {
        result = WriteOptionalHeader(stream, headers);
    }
    if (result == kResultSuccess && headers.sections != nullptr) {
        result = WriteSectionTable(stream, headers, headers.file->NumberOfSections);
    }
    return result;
}

uint32_t PeTruncateLastSection(ZamtorBasSeekableStream* stream, PeHeaders* headers,
                               uint32_t newVirtualSize, uint32_t newRawSize) {
    const uint32_t count = headers->sections != nullptr ? headers->file->NumberOfSections : 0;
    if (count == 0) {
        return kResultFailed;
    }
    PeSectionHeader& last = headers->sections[count - 1];
    if (newVirtualSize > last.VirtualSize) {
        return kResultInvalidArgument;
    }
    if (newRawSize > last.SizeOfRawData) {
        return kResultSuccess;
    }
    last.VirtualSize = newVirtualSize;
    const uint64_t newEnd = uint64_t(last.PointerToRawData) + newRawSize;
    if (last.SizeOfRawData > newRawSize) {
        const uint32_t cut = last.SizeOfRawData - newRawSize;
        last.SizeOfRawData = newRawSize;
        const uint32_t result =
            ZeroFileBytes(stream, newEnd, cut < kTruncateZeroLimit ? cut : kTruncateZeroLimit);
        if (result != kResultSuccess) {
            return result;
        }
    }
    headers->optional->SizeOfImage =
        PeAlignUp(last.VirtualAddress + last.VirtualSize, headers->optional->SectionAlignment);
    if (const uint32_t result = WriteOptionalHeader(stream, *headers); result != kResultSuccess) {
        return result;
    }
    if (const uint32_t result = WriteSectionTable(stream, *headers, count);
        result != kResultSuccess) {
        return result;
    }
    return CutFile(stream, newEnd);
}

uint32_t PeRemoveLastSection(ZamtorBasSeekableStream* stream, PeHeaders* headers,
                             uint32_t entryPoint) {
    const uint32_t count = headers->sections != nullptr ? headers->file->NumberOfSections : 0;
    if (count < 2) {
        return kResultFailed;
    }
    PeSectionHeader& last = headers->sections[count - 1];
    const PeSectionHeader removed = last;

    headers->file->NumberOfSections = static_cast<uint16_t>(count - 1);
    uint32_t result =
        WriteAt(stream, FileHeaderOffset(*headers), headers->file, sizeof(PeFileHeader));
    if (result != kResultSuccess) {
        return result;
    }
    if (entryPoint != 0) {
        headers->optional->AddressOfEntryPoint = entryPoint;
    }
    headers->optional->SizeOfImage = removed.VirtualAddress;
    if (result = WriteOptionalHeader(stream, *headers); result != kResultSuccess) {
        return result;
    }
    std::memset(&last, 0, sizeof last);
    if (result = WriteSectionTable(stream, *headers, count); result != kResultSuccess) {
        return result;
    }

    // A raw pointer of 0 means the section has no bytes in the file: zeroing
    // from offset 0 would wipe the headers just written.
    if (removed.PointerToRawData == 0) {
        return kResultSuccess;
    }
    const uint64_t start = removed.PointerToRawData;
    if (result = ZeroFileBytes(stream, start, removed.SizeOfRawData); result != kResultSuccess) {
        return result;
    }
    return CutFile(stream, start);
}
