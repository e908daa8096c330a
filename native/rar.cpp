#include "native/rar.h"

#include "native/crt.h"
#include "native/shared.h"
#include "streams/streams.h"

namespace {

constexpr uint8_t kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint8_t kTypeMain = 0x73;
constexpr uint8_t kTypeFile = 0x74;
constexpr uint8_t kTypeEnd = 0x7B;
constexpr uint8_t kTypeFirst = 0x72;
constexpr uint16_t kFlagLongBlock = 0x8000;  // ADD_SIZE bytes follow the header
constexpr uint16_t kFlagsSplitOrEncrypted = 0x01 | 0x02 | 0x04;
constexpr uint16_t kFlagsDirectory = 0xE0;
constexpr uint8_t kMethodStored = 0x30;
constexpr uint8_t kHostOsLastDos = 2;  // MS-DOS, OS/2, Windows
constexpr uint32_t kAttributeVolumeLabel = 0x08;
constexpr uint32_t kCopyChunk = 4096;

uint16_t Get16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}
uint32_t Get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

bool ReadExact(ZamtorBasSeekableStream* stream, uint64_t offset, void* buffer, uint32_t length) {
    return offset <= INT64_MAX &&
           stream->ReadAt(static_cast<int64_t>(offset), buffer, length, nullptr) == kResultSuccess;
}

}  // namespace

uint32_t PlatRarOpen(RarReader* reader, ZamtorBasSeekableStream* stream) {
    *reader = RarReader{};
    reader->stream = stream;
    uint8_t marker[7];
    uint32_t result = stream->ReadAt(0, marker, sizeof marker, nullptr);
    if (result == kResultEndOfFile) {
        return kResultWrongFormat;
    }
    if (result != kResultSuccess) {
        return result;
    }
    if (CrtMemCmp(marker, kMarker, sizeof marker) != 0) {
        return kResultWrongFormat;
    }
    const uint64_t main = Get16(marker + 5);
    uint8_t header[13];
    result = stream->ReadAt(static_cast<int64_t>(main), header, sizeof header, nullptr);
    if (result == kResultEndOfFile) {
        return kResultWrongFormat;
    }
    if (result != kResultSuccess) {
        return result;
    }
    if (header[2] != kTypeMain) {
        return kResultWrongFormat;
    }
    reader->previous = main;
    reader->offset = main + Get16(header + 5);
    return kResultSuccess;
}

uint32_t PlatRarNextEntry(RarReader* reader) {
    CrtFree(reader->name);
    reader->name = nullptr;
    // Sizes are unsigned and every block must lie past the one before it, so
    // that no crafted archive can walk back or stand still for ever.
    for (;;) {
        reader->offset += uint64_t{reader->headerSize} + reader->packedSize;
        reader->headerSize = 0;
        reader->packedSize = 0;
        bool steppedBack = false;
        uint8_t head[32];
        for (;;) {
            if (reader->offset <= reader->previous ||
                !ReadExact(reader->stream, reader->offset, head, 7)) {
                return kResultNoMoreEntries;
            }
            const uint8_t type = head[2];
            const uint16_t flags = Get16(head + 3);
            const uint16_t size = Get16(head + 5);
            if (type == kTypeEnd) {
                return kResultNoMoreEntries;
            }
            if (head[0] == 0x00 && head[1] == 0x6C && type == 0) {
                // A block that starts 7 bytes early; looked for once.
                if (steppedBack || reader->offset < 7) {
                    return kResultNoMoreEntries;
                }
                steppedBack = true;
                reader->offset -= 7;
                continue;
            }
            if (type < kTypeFirst || type > kTypeEnd) {
                return kResultNoMoreEntries;
            }
            if (type != kTypeFile) {
                uint64_t next = reader->offset + size;
                if ((flags & kFlagLongBlock) != 0) {
                    uint8_t extra[4];
                    if (!ReadExact(reader->stream, reader->offset + 7, extra, sizeof extra)) {
                        return kResultNoMoreEntries;
                    }
                    next += Get32(extra);
                }
                reader->previous = reader->offset;
                reader->offset = next;
                steppedBack = false;
                continue;
            }
            if (!ReadExact(reader->stream, reader->offset + 7, head + 7, 25)) {
                return kResultNoMoreEntries;
            }
            reader->previous = reader->offset;
            reader->headerSize = size;
            reader->packedSize = Get32(head + 7);
            reader->unpackedSize = Get32(head + 11);
            reader->attributes = Get32(head + 28);
            reader->flags = flags;
            break;
        }
        const uint8_t hostOs = head[15];
        const uint8_t method = head[25];
        if (method != kMethodStored || (reader->flags & kFlagsSplitOrEncrypted) != 0 ||
            (reader->flags & kFlagsDirectory) == kFlagsDirectory ||
            (hostOs <= kHostOsLastDos && (reader->attributes & kAttributeVolumeLabel) != 0)) {
            continue;
        }
        CrtMemCpy(reader->block, head, sizeof reader->block);
        const uint16_t nameSize = Get16(head + 26);
        auto* bytes = static_cast<uint8_t*>(CrtAlloc(nameSize + 1u));
        auto* name = static_cast<char16_t*>(CrtAlloc((nameSize + 1u) * sizeof(char16_t)));
        if (bytes == nullptr || name == nullptr) {
            CrtFree(bytes);
            CrtFree(name);
            continue;
        }
        if (nameSize > 0 && !ReadExact(reader->stream, reader->offset + 32, bytes, nameSize)) {
            CrtFree(bytes);
            CrtFree(name);
            return kResultNoMoreEntries;
        }
        for (uint32_t i = 0; i < nameSize; ++i) {
            name[i] = bytes[i];
        }
        name[nameSize] = 0;
        CrtFree(bytes);
        reader->name = name;
        return kResultSuccess;
    }
}

uint32_t PlatRarExtractEntry(RarReader* reader, ZamtorBasSeekableStream* out) {
    uint8_t chunk[kCopyChunk];
    uint64_t from = reader->offset + reader->headerSize;
    uint32_t left = reader->packedSize;
    uint32_t result = kResultSuccess;
    while (left > 0) {
        const uint32_t want = left < kCopyChunk ? left : kCopyChunk;
        uint32_t got = 0;
        result = reader->stream->ReadAt(static_cast<int64_t>(from), chunk, want, &got);
        if (result != kResultSuccess && result != kResultShortRead) {
            break;
        }
        const uint32_t readResult = result;
        result = out->Write(chunk, got, nullptr);
        if (result != kResultSuccess || readResult != kResultSuccess) {
            break;
        }
        from += got;
        left -= got;
    }
    return result;
}

void PlatRarClose(RarReader* reader) {
    CrtFree(reader->name);
    reader->name = nullptr;
}
