// Synthetic samples for the removers' tests and the demo: clean hosts built
// by the PE kit (and a small OLE compound file), and copies of them marked the
// way each family marks its victims. The marks are the byte patterns the
// removers look for, filled out with plain filler: no sample holds working
// malicious code.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/pe_kit.h"

namespace scx_test {

// A clean i386 program or DLL: a code section of `codeSize` bytes that vary
// with `seed`, imports of kernel32.dll.
Bytes CleanProgram(uint32_t seed, uint32_t codeSize = 0x600);
Bytes CleanDll(uint32_t seed, uint32_t codeSize = 0x600);

// The file offset of a built image's entry point.
uint32_t EntryFileOffset(const Bytes& pe);

// A clean i386 program that runs to its end in the emulated machine: it calls
// GetVersion and GetTickCount, then ExitProcess(0), in the first 20 bytes at
// its entry point. The rest of its code section, which nothing runs, varies
// with `seed`.
Bytes RunningProgram(uint32_t seed);

// Parite in a program: a new last section at the entry point whose XOR loop
// decrypts a CALL over the virus's 76-byte host record to the body's
// prologue. The record keeps the host's entry, size and the two 8-byte blocks
// at file offsets `block1` and `block2`, which the sample overwrites. Past
// the CALL the stand-in only leaves its frame and jumps to the host's entry.
Bytes PariteProgram(const Bytes& host, uint32_t block1, uint32_t block2);

// A program packed by Protector: the packer's 64-byte prologue at its entry
// (the stored image's offset in the last section, its size, the key), and
// the host in its last section with every byte but 0 and the key XORed with
// the key.
Bytes ProtectorProgram(const Bytes& host, uint8_t key = 0x5A);

// Slugin in a program: its entry code over the host's first bytes at the
// entry point, then, from the host's end, the virus's program ("MZ"...) with
// the `savedCount` host bytes it replaced, and its 128-byte trailer. The
// trailer's fields: image base at size - 128, entry point at size - 124,
// saved byte count at size - 108, saved bytes offset at size - 104.
Bytes SluginProgram(const Bytes& host, uint32_t savedCount = 64);
// Slugin in a DLL: the saved bytes right after the host's end (the saved
// bytes offset is the host's size), then filler and the trailer.
Bytes SluginInfectedDll(const Bytes& host, uint32_t savedCount = 64);
// The DLL the virus drops: 0x1B000 bytes with its pattern at 86384.
Bytes SluginDroppedDll();
constexpr uint32_t kSluginTrailerSize = 128;

// A version 3 compound file with one stream, `name`, holding `content`
// (at least 4096 bytes, so it lives in regular sectors). Its stream starts at
// file offset 1536.
Bytes OleCompoundFile(const std::string& name, const Bytes& content);
// A small clean document: a compound file whose "WordDocument" stream is
// text, then zeros.
Bytes CleanDocument();
// Beast's two blocks (36 and 20496 bytes) written over the document's zeros at
// these file offsets; an offset of 0 leaves that block out.
constexpr uint64_t kBeastBlock1At = 1536 + 0x1000;
constexpr uint64_t kBeastBlock2At = 1536 + 0x2000;
Bytes BeastDocument(const Bytes& document, uint64_t block1At = kBeastBlock1At,
                    uint64_t block2At = kBeastBlock2At);

// The worm's files: a native driver, and DLLs of its two kinds (0 and 1),
// each with its 64-byte pattern at file offset `at`.
Bytes DownadupDriver(uint64_t at = 1024);
Bytes DownadupDll(int kind, uint64_t at = 1024);

// A driver Sality drops: 5941 bytes with the UTF-16 name \Device\IPFILTER at
// 2944. Its row of the remover's table gets that name at program start, so
// only a program that ran its static initialisers deletes it.
Bytes SalityDriver();

}  // namespace scx_test
