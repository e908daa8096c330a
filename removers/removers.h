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

// The index of the first section with VirtualAddress <= rva < VirtualAddress
// + VirtualSize, else 0xFFFFFFFF.
uint32_t SectionOfRva(const PeHeaders& headers, uint32_t rva);
// The file offset of an RVA through that section, else 0xFFFFFFFF.
uint32_t RvaToFileOffset(const PeHeaders& headers, uint32_t rva);
// Zeroes the file from `from` up to `to`, stopping at the file's end: a wipe
// never grows a file. The first stream error, or 0.
uint32_t WriteZeros(ZamtorBasSeekableStream* stream, uint64_t from, uint64_t to);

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

// Follows the virus through its decryptor to the jump back to the host, then
// sets the entry point back and zeroes the virus; DLLs whose decrypted entry
// code carries one of the marker texts are deleted. Variant 66 is reported,
// not healed.
namespace RemoverKriz {

constexpr uint32_t kMostEventAddresses = 64;

struct Data {
    uint32_t eventAddresses[kMostEventAddresses];
    uint32_t addressCount;  // also the event counter of the later stages
    uint32_t loopAddress;
    uint32_t highestAddress;
    uint32_t hostEntry;
    uint32_t lowestAddress;  // the virus start; where a DLL's markers are read
    bool callSeen;
    bool retSeen;
    bool movSeen;
    uint8_t stageFlags;  // bit 0: the first CALL of variant 66 seen
    uint8_t variant;     // 65 or 66
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckProgramEntryCode(TRemover* engine);
bool CheckDllEntryCode(TRemover* engine);
// The CPU-event stages, each put into OnCpuEvent by the one before.
bool FindMarkerText(TRemover* engine);
bool TrackLoopAddresses(TRemover* engine);
bool WaitLoopExit(TRemover* engine);
bool SkipVirusCall(TRemover* engine);
bool CatchHostEntry(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverKriz

// Clears FS so that the virus's exception-frame set-up faults, moves the
// thread to the virus's return code, catches the jump to the host, then sets
// the entry point (and the host's 5 entry bytes) back and zeroes the virus.
namespace RemoverElkern {

struct Data {
    uint32_t searchStart;  // where the return code is searched
    uint32_t hostEntry;
    uint32_t virusStart;
    uint32_t entryFileOffset;
    uint32_t keptEbp;
    uint8_t entryBytes[5];
    uint8_t hostBytes[5];  // read at the host entry
    bool callSeen;
    bool popEbpSeen;
    bool oneMoreSeen;
    uint32_t eventCount;
    uint8_t variant;  // 65, 66 or 67
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
bool CheckEntryCode(TRemover* engine);
bool OnCpuEvent(TRemover* engine);
uint8_t OnFault(TRemover* engine);
// The catches OnFault puts into OnCpuEvent, by variant 65, 66 and 67.
bool CatchHostJumpA(TRemover* engine);
bool CatchHostJumpB(TRemover* engine);
bool CatchHostJumpC(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverElkern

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
