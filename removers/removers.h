// The per-family removers. Each one's Install fills a zeroed record (the
// engine's RemoverDescriptor, then the remover's own data), installs it in the
// run's engine and answers the result. Before every file the engine zeroes the
// data again, so a callback finds its remover's data at zero for each file.
#pragma once

#include <cstdint>

#include "remover/engine.h"
#include "machine/loader.h"
#include "remover/pe.h"

class TRemoverEx;
class ZamtorBasSeekableStream;

// What several removers share.
namespace RemoverShared {

// The installed record of the remover whose callback runs.
template <typename Record>
Record* RecordOf(TRemover* engine) {
    return reinterpret_cast<Record*>(engine->Descriptor());
}

// File callback: an i386 program is emulated; anything else is left alone.
void ClassifyPeForEmulation(TRemover* engine, RemoverDescriptor* descriptor);

// True when the `length` bytes at `offset` of the stream match `signature`;
// false when the file does not have them all. `length` is at most 256.
bool MatchAt(ZamtorBasSeekableStream* stream, uint64_t offset, uint32_t length,
             const char* signature);

// The frame of every heal that rebuilds PE headers: reads them from the
// writable stream, lets `repair` change them and write them back (with
// PeWriteHeaders, PeTruncateLastSection or PeRemoveLastSection), and frees
// them on every path. A failure to read them is the heal's result.
using PeRepair = uint32_t (*)(TRemover* engine, ZamtorBasSeekableStream* stream,
                              PeHeaders* headers);
uint32_t HealPe(TRemover* engine, ZamtorBasSeekableStream* stream, PeRepair repair);

// A file a family drops, known by its size and its code at an offset.
struct SizedSignature {
    uint64_t size;
    uint64_t offset;
    const char* signature;
};
// True when the stream is as long as one of the rows and the `length` bytes at
// that row's offset match its signature; rows of other sizes are skipped.
bool MatchSized(ZamtorBasSeekableStream* stream, const SizedSignature* rows, size_t count,
                uint32_t length);
template <size_t Count>
bool MatchSized(ZamtorBasSeekableStream* stream, const SizedSignature (&rows)[Count],
                uint32_t length) {
    return MatchSized(stream, rows, Count, length);
}

// API hooks. A hook table is ended by an all-zero entry; `originals`, when
// given, receives the replaced slot of each hooked API in table order, for
// the hooks that pass the call on with EmuCallApiSlot. False when the machine
// could not take the table.
bool InstallHooks(TRemover* engine, const ApiOverride* hooks, ApiOriginal* originals);
// The engine whose machine runs the hooked call.
TRemover* EngineOfHook(CpuContext* context);

}  // namespace RemoverShared

// Repairs the multimedia driver values of the Drivers32 key; it has no data.
namespace RemoverAgent {

uint32_t Install(TRemoverEx* run);
// A MIDI or AUX value whose driver is not one of the system's own: reset it
// and delete the driver now with the postlogon option, else keep a copy of it
// and delete it at the next reboot, then run again after logon.
uint32_t CheckDrivers32Value(TRemover* engine, const char16_t* name, const char16_t* data);

}  // namespace RemoverAgent

// OLE documents carrying the virus: its two blocks are overwritten with zeros.
namespace RemoverBeast {

constexpr uint32_t kBlock1Length = 36;
constexpr uint32_t kBlock2Length = 20496;

struct Data {
    uint64_t block1Offset;
    uint32_t block1Length;
    uint64_t block2Offset;
    uint32_t block2Length;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
// A TRemover::SearchFile predicate: notes each block found here; true once
// both are known.
bool MatchVirusBlocks(TRemover* engine, const uint8_t* bytes, uint64_t offset);
// Answers the first failed write.
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverBeast

// The worm's driver and DLLs, recognised by their code at offset 1024, are
// deleted; the services that load a DLL go first.
namespace RemoverDownadup {

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverDownadup

// Infected programs and DLLs get their saved entry bytes back from the
// virus's 128-byte trailer and lose what the virus appended; its own DLL is
// deleted.
namespace RemoverSlugin {

constexpr uint32_t kTrailerSize = 128;
// What the virus appends to a program: its own program, then the trailer.
constexpr uint64_t kAppendedToProgram = 94691;
constexpr uint32_t kMostSavedBytes = 4096;

// Fields of the trailer.
struct Trailer {
    uint32_t imageBase;
    uint32_t entryPoint;  // the host's AddressOfEntryPoint
    uint32_t unknown[3];
    uint32_t savedCount;
    uint32_t savedOffset;  // for a DLL also the host's former size
    uint8_t rest[kTrailerSize - 28];
};
static_assert(sizeof(Trailer) == kTrailerSize);

struct Data {
    Trailer trailer;
    uint64_t newSize;
    uint32_t entryFileOffset;
    uint32_t savedOffset;
    uint32_t savedCount;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverSlugin

// The backdoor DLL, known by its code at the entry point, is deleted and
// AppInit_DLLs, which loads it, is emptied; a boot run scans the Windows
// folder.
namespace RemoverBDG3SVX {

struct Data {
    uint8_t appInitEmptied;  // during this file
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckEntryCode(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverBDG3SVX

// The worm, known by its code past the entry point, is deleted, also inside
// RAR archives (where it is reported only); a program whose entry the worm
// patched gets its entry point back without emulation.
namespace RemoverLuder {

constexpr uint32_t kPatchTimeDateStamp = 1638;
constexpr uint32_t kPatchReadLength = 160;
constexpr uint32_t kPatchLength = 155;
constexpr uint32_t kPatchHostEntryAt = 150;
constexpr uint32_t kPatchReturnAt = 154;
constexpr int64_t kWormSize = 0x6C00;

struct Data {
    uint32_t hostEntryRva;
    uint32_t entryAddress;
    uint32_t patchOffset;  // 0: no patch found
    uint8_t deleteFlag;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool FilterArchiveMember(TRemover* engine, const char16_t* name, int64_t unpackedSize);
bool CheckEntryCode(TRemover* engine);
// Answers the first failed write.
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverLuder

// The file tests the memory checks of the dialog program apply to files the
// families drop (their removers' scans are not built yet).
namespace RemoverAlman {
// 0x4200 or 0x4300 bytes with that size's code at 1152.
bool IsInfectedDriver(ZamtorBasSeekableStream* stream);
// 0x9200 or 0xB600 bytes with that size's code at 1024.
bool IsInfectedLinkinfo(ZamtorBasSeekableStream* stream);
}  // namespace RemoverAlman

namespace RemoverMabezat {
// 0x8000 bytes with the DLL's code at 4096.
bool IsDroppedDll(ZamtorBasSeekableStream* stream);
}  // namespace RemoverMabezat

namespace RemoverSality {
// 0x5C00 bytes with one code at 1536, or 81920 bytes with another at 0xB000.
bool IsDroppedDll(ZamtorBasSeekableStream* stream);
}  // namespace RemoverSality

namespace RemoverPrepender {
// One of six sizes with that size's code at its offset.
bool IsDroppedFile(ZamtorBasSeekableStream* stream);
}  // namespace RemoverPrepender
