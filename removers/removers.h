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

// A polymorphic appender followed in the machine up to its return to the
// host, and the iframe it injects into HTML pages.
namespace RemoverVirut {

constexpr uint32_t kStepBudget = 0x200000;
constexpr uint32_t kSavedBytes = 384;
constexpr uint32_t kHookCount = 4;
// The last section must be at least this long, virtually and in the file.
constexpr uint32_t kSmallestBody = 0x1900;
// Joined tail regions must span less than this.
constexpr uint32_t kJoinedBodyLimit = 0x5000;
// The zeros the virus leaves after its body.
constexpr uint32_t kBodyPadding = 64;
// Steps after a hook fired within which the virus must return to the host.
constexpr uint32_t kReturnSteps = 128;
// GetTickCount calls the timing check must have seen before its RDTSC.
constexpr uint32_t kTimingTickCalls = 128;
constexpr uint32_t kFakeTimeStamp = 0x4DA2ECF7;
constexpr uint32_t kFakeTimeStampStep = 48;
constexpr uint32_t kTickCountBase = 44278;
// An HTML tail longer than this is not moved.
constexpr uint64_t kMostHtmlTail = 0x1000000;

struct Data {
    uint32_t rangeStart;  // the entry section's start
    uint32_t rangeEnd;    // the last section's virtual end
    uint32_t entrySectionStart;
    uint32_t entrySectionEnd;
    uint32_t entryWindowStart;
    uint32_t lastSectionStart;
    uint32_t lastSectionVirtualEnd;
    uint32_t bodyStart;
    uint32_t bodyEnd;
    uint32_t decryptorStart;
    uint32_t hostEntry;
    uint32_t secondPassStart;
    uint32_t decryptorStartOffset;  // 0xFFFFFFFF: outside every section's raw data
    uint32_t fakeTimeStamp;         // 0: RDTSC runs as it is
    uint32_t tickCountCalls;
    uint32_t hookTickCounter;
    uint8_t entryBytes[kSavedBytes];
    uint8_t returnedBytes[kSavedBytes];
    ApiOriginal replaced[kHookCount];  // CreateEventA, CreateMutexA, CreateSemaphoreA, GetTickCount
    uint32_t returnedCount;
    uint8_t behaviourState;
    uint8_t toleratedCall0;
    uint8_t toleratedCall1;
    uint8_t unexpectedCall;
    uint8_t bodyLocated;
    uint8_t behaviourConfirmed;
    uint32_t entryWindowLow;  // 0: none yet
    uint32_t entryWindowHigh;
    uint32_t decryptorAreaOffset;  // 0xFFFFFFFF: not inside one section's raw data
    uint32_t decryptorAreaLength;
    uint32_t bodyLow;  // 0: none yet
    uint32_t bodyAreaOffset;
    uint32_t bodyAreaLength;
    uint64_t iframeStart;
    uint64_t iframeEnd;
    // Raw bytes of its section from the decryptor start on: the most the
    // restored bytes may cover in the file.
    uint32_t decryptorStartRoom;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
// A TRemover::SearchFile predicate: an iframe tag loading the virus's
// address starts here; notes its file range.
bool MatchIframeTag(TRemover* engine, const uint8_t* bytes, uint64_t offset);
void SetUpEmulator(TRemover* engine);
bool CheckEntryCode(TRemover* engine);
// Chooses the body among the tail regions of the last section.
bool LocateBodyInTail(TRemover* engine);
// Reads page by page up to the first page that cannot be read; the bytes read.
uint32_t ReadGuestPaged(TRemover* engine, uint32_t address, void* buffer, uint32_t length);
bool OnCpuEvent(TRemover* engine);
// CALL through a memory operand with small values (no more than one bit
// set) in the 8 dwords on top of the stack.
bool IsSkippableCall(const uint8_t* code, const uint32_t* stack);
bool CheckVirusBehaviour(TRemover* engine);
bool IsVirusSyncObject(TRemover* engine, uint32_t attributes, uint32_t name);
ApiStatus HookCreateEventA(CpuContext* context, const uint64_t* args);
ApiStatus HookCreateMutexA(CpuContext* context, const uint64_t* args);
ApiStatus HookCreateSemaphoreA(CpuContext* context, const uint64_t* args);
ApiStatus HookGetTickCount(CpuContext* context, const uint64_t* args);
bool OnGuestStopped(TRemover* engine);
bool CatchHostReturn(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);
uint32_t HealProgram(TRemover* engine, ZamtorBasSeekableStream* stream);
uint32_t HealHtml(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverVirut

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
