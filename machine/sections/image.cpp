// Image records: the headers and section table of a PE file read into rows,
// the layout check, and the reading of one page of an image. The headers are
// the sample's: offsets and sizes are computed in 64 bits, every read stays
// inside its buffer and the file, and what the file lacks reads as zeros.
#include <cstring>

#include "machine/sections.h"
#include "native/crt.h"

namespace {

constexpr uint32_t kHeaderBlock = 4096;
constexpr uint32_t kNtHeadersInPlaceLimit = 3832;  // the largest NT headers still fit the block
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kFileHeaderOffset = 4;
constexpr uint32_t kOptionalHeaderOffset = 24;
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kHeadersFlat = 0xE0000000;
constexpr uint32_t kHeadersReadOnly = 0x40000000;
constexpr uint32_t kRawUnit = 512;

uint16_t Get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

uint32_t Get32(const uint8_t* at) {
    return Get16(at) | uint32_t{Get16(at + 2)} << 16;
}

uint64_t Get64(const uint8_t* at) {
    return Get32(at) | uint64_t{Get32(at + 4)} << 32;
}

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

uint64_t Min(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

bool PowerOfTwo(uint32_t value) {
    return value && !(value & (value - 1));
}

// `length` bytes at `offset`: what the file holds there, zeros after it.
// `count` gets the bytes the file held. False when the stream fails.
bool ReadFile(ZamtorBasSeekableStream* stream, uint64_t fileSize, uint64_t offset, uint8_t* buffer,
              uint32_t length, uint32_t* count) {
    std::memset(buffer, 0, length);
    *count = 0;
    if (offset >= fileSize)
        return true;
    const auto wanted = static_cast<uint32_t>(Min(length, fileSize - offset));
    uint32_t got = 0;
    const uint32_t result = stream->ReadAt(static_cast<int64_t>(offset), buffer, wanted, &got);
    if ((result & 0x80000000) || got > wanted) {
        std::memset(buffer, 0, length);
        return false;
    }
    std::memset(buffer + got, 0, length - got);
    *count = got;
    return true;
}

void BuildSectionRow(const ImageRecord& record, const uint8_t* header, ImageRow* row) {
    const uint32_t virtualSize = Get32(header + 8);
    const uint32_t rawDataSize = Get32(header + 16);
    const uint32_t rawPointer = Get32(header + 20);
    row->virtualAddress = Get32(header + 12);
    row->mappedSize = virtualSize ? virtualSize : rawDataSize;
    row->characteristics = Get32(header + 36);
    uint64_t offset = 0;
    uint64_t raw = 0;
    if (rawDataSize && rawPointer) {
        if (record.fileAlignment >= kRawUnit) {
            offset = rawPointer & ~uint64_t{kRawUnit - 1};
            raw = Min(RoundUp(rawDataSize, kVmPageSize),
                      RoundUp(uint64_t{rawPointer} + rawDataSize, record.fileAlignment) - offset);
        } else {
            offset = rawPointer;
            raw = rawDataSize;
        }
    }
    row->fileOffset = static_cast<uint32_t>(offset);
    row->rawSize = static_cast<uint32_t>(Min(raw, UINT32_MAX));
    row->rawEnd = static_cast<uint32_t>(Min(record.fileSize, offset + raw));
}

}  // namespace

NTSTATUS EmuImageBuildRecord(ZamtorBasSeekableStream* stream, uint64_t fileSize,
                             ImageRecord** out) {
    *out = nullptr;
    if (!stream)
        return STATUS_INVALID_IMAGE_NOT_MZ;
    fileSize = Min(fileSize, UINT32_MAX);
    uint8_t first[kHeaderBlock];
    uint32_t count = 0;
    if (!ReadFile(stream, fileSize, 0, first, kHeaderBlock, &count) || first[0] != 'M' ||
        first[1] != 'Z')
        return STATUS_INVALID_IMAGE_NOT_MZ;
    const uint32_t lfanew = Get32(first + 0x3C);
    uint8_t second[kHeaderBlock];
    const uint8_t* nt = first + lfanew;
    uint64_t ntBlockOffset = 0;  // where the block holding the NT headers starts in the file
    if (lfanew % 8 != 0 || lfanew > kNtHeadersInPlaceLimit) {
        if (!ReadFile(stream, fileSize, lfanew, second, kHeaderBlock, &count))
            return STATUS_INVALID_IMAGE_FORMAT;
        nt = second;
        ntBlockOffset = lfanew;
    }
    if (std::memcmp(nt, "PE\0\0", 4) != 0)
        return STATUS_INVALID_IMAGE_FORMAT;
    const uint8_t* fileHeader = nt + kFileHeaderOffset;
    const uint32_t sections = Get16(fileHeader + 2);
    if (sections > kImageSectionLimit)
        return STATUS_INVALID_IMAGE_FORMAT;
    const uint32_t rowCount = sections + 1;
    auto* record =
        static_cast<ImageRecord*>(CrtHeapAlloc(sizeof(ImageRecord) + sections * sizeof(ImageRow)));
    if (!record)
        return STATUS_NO_MEMORY;
    std::memset(record, 0, sizeof(ImageRecord) + sections * sizeof(ImageRow));
    auto fail = [record](NTSTATUS status) {
        CrtHeapFree(record);
        return status;
    };
    const uint8_t* optional = nt + kOptionalHeaderOffset;
    const uint16_t magic = Get16(optional);
    record->machine = Get16(fileHeader);
    if ((record->machine == kMachineI386 && magic != kMagicPe32) ||
        (record->machine == kMachineAmd64 && magic != kMagicPe32Plus) ||
        (record->machine != kMachineI386 && record->machine != kMachineAmd64))
        return fail(STATUS_INVALID_IMAGE_FORMAT);
    const bool plus = magic == kMagicPe32Plus;
    record->stream = stream;
    record->fileSize = static_cast<uint32_t>(fileSize);
    record->characteristics = Get16(fileHeader + 18);
    record->imageBase = plus ? Get64(optional + 24) : Get32(optional + 28);
    record->entryPoint = Get32(optional + 16);
    record->sectionAlignment = Get32(optional + 32);
    record->fileAlignment = Get32(optional + 36);
    record->sizeOfImage = Get32(optional + 56);
    record->sizeOfHeaders = Get32(optional + 60);
    record->numberOfRvaAndSizes = Get32(optional + (plus ? 108 : 92));
    record->numberOfSections = sections;
    record->rowCount = rowCount;
    const uint32_t alignment = record->sectionAlignment;
    if (record->sizeOfImage == 0 || record->sizeOfHeaders == 0 ||
        record->sizeOfHeaders > record->sizeOfImage || !PowerOfTwo(alignment) ||
        !PowerOfTwo(record->fileAlignment) || record->fileAlignment > alignment ||
        (record->fileAlignment < kRawUnit && record->fileAlignment != alignment))
        return fail(STATUS_INVALID_IMAGE_FORMAT);
    const uint8_t* directories = optional + (plus ? 112 : 96);
    const uint32_t directoryCount =
        static_cast<uint32_t>(Min(record->numberOfRvaAndSizes, kImageDirectoryCount));
    for (uint32_t i = 0; i < directoryCount; ++i)
        record->directories[i] = {Get32(directories + 8 * i), Get32(directories + 8 * i + 4)};

    ImageRow& headers = record->rows[0];
    if (alignment < kVmPageSize) {
        headers.mappedSize = record->sizeOfImage;
        headers.characteristics = kHeadersFlat;
        headers.rawSize = headers.rawEnd =
            static_cast<uint32_t>(Min(fileSize, RoundUp(record->sizeOfImage, kVmPageSize)));
    } else {
        headers.mappedSize = record->sizeOfHeaders;
        headers.characteristics = kHeadersReadOnly;
        headers.rawSize = headers.rawEnd =
            static_cast<uint32_t>(Min(fileSize, record->sizeOfHeaders));
    }

    const uint64_t tableOffset = uint64_t{lfanew} + kOptionalHeaderOffset + Get16(fileHeader + 16);
    const uint32_t tableSize = sections * kSectionHeaderSize;
    const uint8_t* table = nullptr;
    uint8_t* reread = nullptr;
    const uint8_t* block = ntBlockOffset ? second : first;
    if (tableOffset % 4 == 0 && tableOffset >= ntBlockOffset &&
        tableOffset - ntBlockOffset + tableSize <= kHeaderBlock) {
        table = block + (tableOffset - ntBlockOffset);
    } else if (tableSize) {
        reread = static_cast<uint8_t*>(CrtHeapAlloc(tableSize));
        if (!reread)
            return fail(STATUS_NO_MEMORY);
        if (!ReadFile(stream, fileSize, tableOffset, reread, tableSize, &count) ||
            count != tableSize) {
            CrtHeapFree(reread);
            return fail(STATUS_INVALID_IMAGE_FORMAT);
        }
        table = reread;
    }
    for (uint32_t i = 0; i < sections; ++i)
        BuildSectionRow(*record, table + i * kSectionHeaderSize, &record->rows[i + 1]);
    CrtHeapFree(reread);
    *out = record;
    return STATUS_SUCCESS;
}

NTSTATUS EmuImageCheckLayout(const ImageRecord* record) {
    const uint32_t alignment = record->sectionAlignment;
    if (alignment < kVmPageSize) {
        for (uint32_t i = 1; i < record->rowCount; ++i) {
            const ImageRow& row = record->rows[i];
            if (row.fileOffset != row.virtualAddress || row.rawSize < row.mappedSize)
                return STATUS_INVALID_IMAGE_FORMAT;
        }
        return STATUS_SUCCESS;
    }
    const uint64_t limit = RoundUp(record->sizeOfImage, kVmPageSize);
    uint64_t expected = 0;
    for (uint32_t i = 0; i < record->rowCount; ++i) {
        const ImageRow& row = record->rows[i];
        if (row.virtualAddress != expected || uint64_t{row.virtualAddress} + row.mappedSize > limit)
            return STATUS_INVALID_IMAGE_FORMAT;
        expected = row.virtualAddress + RoundUp(row.mappedSize, alignment);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EmuImageReadPage(const ImageRecord* record, const ImageRow* row, uint32_t pageRva,
                          uint8_t* page) {
    const uint64_t position = uint64_t{pageRva} - row->virtualAddress + row->fileOffset;
    uint32_t count = 0;
    if (position >= row->rawEnd) {
        std::memset(page, 0, kVmPageSize);
        return STATUS_SUCCESS;
    }
    const auto length = static_cast<uint32_t>(Min(kVmPageSize, row->rawEnd - position));
    std::memset(page + length, 0, kVmPageSize - length);
    return ReadFile(record->stream, record->fileSize, position, page, length, &count)
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}
