// Walks the members of a RAR archive (the 2.x/3.x block format) and copies
// out the stored ones; compressed, encrypted, split members, folders and
// volume labels are passed over. Nothing is decompressed or verified.
#pragma once

#include <cstdint>

class ZamtorBasSeekableStream;

struct RarReader {
    ZamtorBasSeekableStream* stream;
    uint64_t offset;       // of the current block
    uint64_t previous;     // of the block before it: blocks only move forward
    uint16_t headerSize;   // of the current entry's block
    uint32_t packedSize;   // of the current entry
    uint32_t unpackedSize;
    uint32_t attributes;
    uint16_t flags;
    uint8_t block[32];  // the first bytes of the current entry's block
    char16_t* name;     // heap, each name byte widened
};

// 0, or kResultWrongFormat when the stream starts with no RAR marker and
// main header; stream errors are passed on.
uint32_t PlatRarOpen(RarReader* reader, ZamtorBasSeekableStream* stream);
// 0 when a stored member is current; kResultNoMoreEntries at the end or at a
// bad block (the members before it stand).
uint32_t PlatRarNextEntry(RarReader* reader);
// Copies the current member's bytes to `out`; the last stream result.
uint32_t PlatRarExtractEntry(RarReader* reader, ZamtorBasSeekableStream* out);
// Frees the reader's name.
void PlatRarClose(RarReader* reader);
