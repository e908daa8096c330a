// The per-family removers. Each one's Install fills a zeroed record (the
// engine's RemoverDescriptor, then the remover's own data), installs it in the
// run's engine and answers the result. Before every file the engine zeroes the
// data again, so a callback finds its remover's data at zero for each file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu.h"
#include "machine/loader.h"
#include "remover/engine.h"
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
// The return address of the code that called a hooked x86 export: the
// export's prologue has pushed EBP above it. False when the stack is unreadable.
bool HookCallerReturn(TRemover* engine, CpuContext* context, uint32_t* address);

// What a hook answers when it has made the call's result itself.
constexpr ApiStatus kHookDone = 0;
// What a hook answers to end the run once the call completes.
constexpr ApiStatus kHookStopRun = 48;
// OnFault's answers.
constexpr uint8_t kAnswerDeliverFault = 57;
constexpr uint8_t kAnswerEndProcess = 59;
constexpr uint8_t kAnswerTakeBackTick = 72;
constexpr uint8_t kAnswerNoAction = 73;

// True when `address`, a host entry point a virus saved, lies in one of the
// first `kept` sections of the scanned file: a heal that keeps only those
// must not point the program into what it cuts. The image base itself is
// refused too, as an entry point of 0 cannot be written back.
bool EntryInKeptSections(const TRemover* engine, uint32_t address, uint32_t kept);

// The number of sections the headers hold, 0 when they have no table.
uint32_t SectionCount(const PeHeaders& headers);
// The last section's header, or null when the file has none.
const PeSectionHeader* LastSection(const PeHeaders& headers);
// The index of the first section with VirtualAddress <= rva < VirtualAddress
// + VirtualSize, else 0xFFFFFFFF.
uint32_t SectionOfRva(const PeHeaders& headers, uint32_t rva);
// The file offset of an RVA through that section, else 0xFFFFFFFF.
uint32_t RvaToFileOffset(const PeHeaders& headers, uint32_t rva);
// A little-endian dword at `bytes`, which need not be aligned.
uint32_t Read32(const uint8_t* bytes);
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

// Programs get back the entry bytes the virus copies home with REP MOVSB and
// lose its body (a section of its own, or a tail of the last one); its driver
// and its linkinfo.dll are deleted. The memory checks use the two file tests.
namespace RemoverAlman {

constexpr uint32_t kMostSavedBytes = 2048;
// Where the body is: a new last section, or appended to the last one.
constexpr uint32_t kVariantOwnSection = 65;
constexpr uint32_t kVariantAppended = 66;

struct Data {
    ApiOriginal originals[2];  // VirtualAlloc, CreateFileA
    uint8_t saved[kMostSavedBytes];
    uint32_t destination;
    uint32_t destinationOffset;
    uint32_t savedCount;
    uint32_t variant;
    uint32_t hostEntry;
    uint32_t lastSectionStart;
    uint32_t virusStart;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnEntryReached(TRemover* engine);
void SetUpEmulator(TRemover* engine);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckEntryCode(TRemover* engine);
bool OnCpuEvent(TRemover* engine);
bool OnGuestStopped(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);
ApiStatus HookVirtualAlloc(CpuContext* context, const uint64_t* args);
ApiStatus HookCreateFileA(CpuContext* context, const uint64_t* args);
// 0x4200 or 0x4300 bytes with that size's code at 1152.
bool IsInfectedDriver(ZamtorBasSeekableStream* stream);
// 0x9200 or 0xB600 bytes with that size's code at 1024.
bool IsInfectedLinkinfo(ZamtorBasSeekableStream* stream);

}  // namespace RemoverAlman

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

// Programs whose entry point sits in one of two appended sections: the host
// entry is read from the code the virus runs after LoadLibraryA("user32.dll")
// and both sections are dropped.
namespace RemoverDundun {

struct Data {
    ApiOriginal original;  // LoadLibraryA
    uint32_t hostEntry;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnEntryReached(TRemover* engine);
void SetUpEmulator(TRemover* engine);
bool CheckEntryCode(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);
ApiStatus HookLoadLibraryA(CpuContext* context, const uint64_t* args);

}  // namespace RemoverDundun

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

// Three appended sections, the entry code in the first; all three go.
// It ends the emulation at the entry point, with status 5 when the host's
// entry lies in what the heal keeps and 4 when it does not.
namespace RemoverExpiro {

struct Data {
    uint32_t hostEntry;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
bool CheckEntryCode(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverExpiro

// A body appended to the last section, found by its entry code; the section
// is cut back to where the body starts and the DOS header loses its mark.
// It ends the emulation at the entry point, with status 5 when the host's
// entry lies in what the heal keeps and 4 when it does not.
namespace RemoverGaelicum {

struct Data {
    uint32_t hostEntry;
    uint32_t virusEntry;
    uint32_t virusEntryFileOffset;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
bool CheckEntryCode(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverGaelicum

// Programs whose virus sits at the end of the last section and gives itself
// away by faults through FS and an event named "DELPHI": the 512 host bytes
// it writes back into its own process are written into the file and the
// last section is cut where the virus starts.
namespace RemoverHezhi {

constexpr uint32_t kSavedBytes = 512;

struct Data {
    CpuSegment savedFs;
    uint8_t openEventArmed;
    uint8_t eventSeen;
    uint8_t saved[kSavedBytes];
    uint32_t byteCount;
    uint32_t writtenOffset;
    uint32_t writtenAddress;
    uint32_t changedEntry;  // 0 when the entry point is the host's
    uint32_t virusStart;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void SetUpEmulator(TRemover* engine);
bool CheckEntryCode(TRemover* engine);
uint8_t OnFault(TRemover* engine);
uint8_t OnLaterFault(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);
ApiStatus HookOpenEventA(CpuContext* context, const uint64_t* args);
ApiStatus HookWriteProcessMemory(CpuContext* context, const uint64_t* args);

}  // namespace RemoverHezhi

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

// Programs whose entry the virus sent to a loader below it: the host's bytes
// it saved after its own body go back over the loader and the entry, and the
// file is cut to its former size. Its own program, its DLL and its
// autorun.inf are deleted.
namespace RemoverMabezat {

constexpr uint32_t kLoaderBytes = 1768;
constexpr uint32_t kEntryBytes = 8;
constexpr uint32_t kVirusLength = 0x8000;

struct Data {
    uint8_t loaderBytes[kLoaderBytes];  // the host's bytes where the loader lies
    uint8_t entryBytes[kEntryBytes];    // the host's bytes at its entry
    uint32_t lowestAddress;             // the loader's start, below the entry
    uint32_t lowestFileOffset;
    uint32_t entryAddress;
    uint32_t entryFileOffset;
    uint32_t formerSize;
    uint32_t virusLength;
    uint8_t savedBytesRead;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckEntryCode(TRemover* engine);
bool OnCpuEvent(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);
// 0x8000 bytes with the DLL's code at 4096.
bool IsDroppedDll(ZamtorBasSeekableStream* stream);

}  // namespace RemoverMabezat

// Magistr grows the last section by its body and jumps there over the host's
// first 512 bytes, which it keeps encrypted; they are read once its
// decryption call has returned.
namespace RemoverMagistr {

constexpr uint32_t kHostEntryCodeSize = 512;

struct Data {
    uint32_t sectionStart;
    uint32_t virusCode;  // where the decryption call was found
    uint32_t returnAddress;
    uint32_t sectionEnd;
    uint8_t hostEntryCode[kHostEntryCodeSize];
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
// The record Install installs.
Record Describe();
bool CheckEntryCode(TRemover* engine);
// Looks for the decryption call, then waits for its return.
bool OnCpuEvent(TRemover* engine);
bool FetchHostEntryCode(TRemover* engine);
uint8_t OnFault(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverMagistr

// Parite appends a section that decrypts itself in a short forward loop; the
// host record after the decrypted code's first CALL gives the host's entry
// point and the 16 host bytes the infection overwrote. Infected DLLs carry
// only the virus and are deleted.
namespace RemoverParite {

constexpr uint32_t kMostLoopAddresses = 32;
constexpr uint32_t kHostRecordSize = 76;

struct Data {
    uint32_t addresses[kMostLoopAddresses];  // where the decryptor's loop went
    uint32_t count;  // addresses kept; after the loop, events since its exit
    uint32_t loopEnd;
    uint8_t hostRecord[kHostRecordSize];
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
// The record Install installs.
Record Describe();
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckEntryCode(TRemover* engine);
// The three stages of OnCpuEvent: the loop's addresses, its exit, the CALL.
bool TrackLoopAddresses(TRemover* engine);
bool WaitLoopExit(TRemover* engine);
bool CheckVirusCall(TRemover* engine);
// The record's host entry, masked with the saved blocks, made plain.
void UnmaskHostRecord(uint8_t* record);
// Answers the first failed block write.
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverParite

// A downloader, deleted, and the 510-byte last section it adds to programs,
// cut off; the section starts with the host's entry address.
// It ends the emulation at the entry point, with status 5 when the host's
// entry lies in what the heal keeps and 4 when it does not.
namespace RemoverPEPatchX {

struct Data {
    uint32_t hostEntry;  // an address while scanning, then an RVA
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckEntryCode(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverPEPatchX

// Programs the virus put itself in front of: the host, kept behind the virus
// or as its resource, or written out by the virus when it runs, is moved to
// the start of the file. The files it drops are deleted.
namespace RemoverPrepender {

struct Data {
    uint64_t hostOffset;
    uint64_t hostSize;  // 0 when the host runs to the end of the file
    uint32_t variant;   // 65-71
    uint8_t hostIsResource;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void SetUpEmulator(TRemover* engine);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckEntryCode(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);
// WriteFile: an "MZ" image the virus writes becomes the engine's scratch
// buffer, and the run stops without the write.
ApiStatus HookWriteFile(CpuContext* context, const uint64_t* args);
// One of six sizes with that size's code at its offset.
bool IsDroppedFile(ZamtorBasSeekableStream* stream);
// The host kept as resource "BIN"/103: its file offset and size.
bool FindHostResource(TRemover* engine);
// The virus's copy beside a program at `path`: the first ".exe" of its file
// name and all after it become " .exe". False when the name has no ".exe"
// or the result does not fit `capacity` units.
bool CompanionPath(const char16_t* path, char16_t* out, size_t capacity);

}  // namespace RemoverPrepender

// The default remover: programs packed by the protector carry their whole
// host encoded in their last section; it is decoded and written over the file.
namespace RemoverProtector {

struct Data {
    uint32_t storedAddress;
    uint32_t storedFileOffset;
    uint32_t storedSize;
    uint8_t key;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
bool CheckEntryCode(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverProtector

// Serves the Sality and Tanatos rows. Deletes the drivers and DLLs the family
// drops; heals programs whose code the virus patched with a CALL into a body
// appended to the last section: the emulated virus puts the host's code back
// in memory, the heal writes it into the file and cuts the body off.
namespace RemoverSality {

constexpr uint32_t kHostCodeLength = 1024;
constexpr uint32_t kHookCount = 3;

// Addresses are 32-bit guest addresses, offsets file offsets.
struct Data {
    ApiOriginal replaced[kHookCount];  // LoadLibraryA, GetModuleFileNameA, CreateMutexA
    uint32_t lastSectionStart;
    // The last section start, raised past the data directories measured in it.
    uint32_t searchStart;
    uint32_t lastSectionEnd;
    // Lowest address run in the last section, rounded down to 512; 0 none yet.
    uint32_t virusStart;
    uint32_t virusStartOffset;
    uint8_t hostCodeBefore[kHostCodeLength];  // at the entry point's time
    uint8_t hostCodeAfter[kHostCodeLength];   // once the virus has run
    // The CALL into the body, or the entry point.
    uint32_t hostCodeAddress;
    uint32_t hostCodeOffset;
    uint8_t variantB;
    uint8_t virusCodeSeen;
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
// Puts the shared device name into the driver rows that carry it; run once
// at program start.
void InitDriverSignatureTable();
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
void SetUpEmulator(TRemover* engine);
bool CheckEntryCode(TRemover* engine);
bool OnCpuEvent(TRemover* engine);
uint8_t OnFault(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);
ApiStatus HookLoadLibraryA(CpuContext* context, const uint64_t* args);
ApiStatus HookGetModuleFileNameA(CpuContext* context, const uint64_t* args);
ApiStatus HookCreateMutexA(CpuContext* context, const uint64_t* args);
// The first CALL rel32 in the section (in guest memory) whose target is a
// PUSHAD in [search start, last section end); 0 when none.
uint32_t FindVirusCall(TRemover* engine, const PeSectionHeader& section);
// 0x5C00 bytes with one code at 1536, or 81920 bytes with another at 0xB000.
bool IsDroppedDll(ZamtorBasSeekableStream* stream);

}  // namespace RemoverSality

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

// Programs whose virus starts at a FileAlignment step of a writable last
// section: emulated from there, its first fault shows where it keeps the 5
// host entry bytes and the host entry; the bytes go back and the last section
// is cut where the virus starts.
namespace RemoverVampiro {

constexpr uint32_t kSavedBytes = 5;

struct Data {
    uint32_t virusStart;
    uint32_t virusStartOffset;  // inside the last section
    uint32_t hostEntryOffset;   // in the file
    uint8_t saved[kSavedBytes];
};
struct Record {
    RemoverDescriptor common;
    Data data;
};

uint32_t Install(TRemoverEx* run);
void OnFileClassified(TRemover* engine, RemoverDescriptor* descriptor);
bool CheckEntryCode(TRemover* engine);
uint8_t OnFault(TRemover* engine);
uint32_t Heal(TRemover* engine, ZamtorBasSeekableStream* stream);

}  // namespace RemoverVampiro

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

// A test run lasts this many ticks.
constexpr uint32_t kTraceTicks = 2048;
// Test runs and the static tracer see at most this many code bytes or steps.
constexpr uint32_t kTraceLimit = 4096;
constexpr uint32_t kTraceValueDepth = 32;
// TraceToPushad's steps.
constexpr uint32_t kPushadSteps = 64;
// A CALL found by the search leads to a body decryptor in this many bytes.
constexpr uint32_t kBodyDecryptorReach = 256;
// A register of the static tracer without a known value.
constexpr uint32_t kNoValue = 0xFFFFFFFF;

// What a test run hands the thread's processor through its host record.
struct VirutDecryptorTrace {
    CpuMemoryCallback savedWrite;
    CpuMemoryCallback savedRead;
    CpuEventCallback savedEvent;
    uint32_t codeStart;
    uint32_t codeEnd;
    uint32_t stackStart;
    uint32_t stackEnd;           // stackStart + 4096
    uint32_t exceptionListSlot;  // the TEB
    uint32_t exceptionListEnd;
    uint32_t bodyStart;  // rounded down to 16
    uint32_t bodyEnd;
    uint32_t firstWriter;  // instructions allowed to write into the body
    uint32_t secondWriter;
    uint32_t codeWriteUsed;
    uint8_t result;  // the body's decryptor was found
};

// The static code tracer's record, allocated per trace.
struct VirutTraceState {
    uint32_t rangeAStart;
    uint32_t rangeAEnd;
    uint32_t rangeBStart;
    uint32_t rangeBEnd;
    uint32_t start;
    uint32_t limit;
    uint32_t visited[kTraceLimit];
    uint32_t registers[8];  // EAX..EDI, kNoValue when unknown
    uint8_t bytes[16];
    uint32_t current;
    uint32_t next;
    uint32_t branchTarget;  // differs from `next` for a conditional jump only
    uint32_t values[kTraceValueDepth];
    uint32_t length;
    uint32_t visitedCount;
    uint32_t depth;
};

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
// A short test run of the thread from `start`: whether the code there
// decrypts the body. Nothing of the guest's memory or processor is left
// changed; the machine's clock is.
bool TraceDecryptor(TRemover* engine, uint32_t start, uint32_t codeStart, uint32_t codeEnd,
                    uint32_t bodyStart, uint32_t bodyEnd);
// The processor callbacks of a test run.
CpuStatus TraceOnRead(CpuContext* context, uint64_t linear, uint32_t length, void* buffer);
CpuStatus TraceOnWrite(CpuContext* context, uint64_t linear, uint32_t length, void* buffer);
CpuStatus TraceOnCpuEvent(CpuContext* context, CpuStatus status);
// The skippable call at the context's RIP, read through its read callback.
bool IsSkippableCall(CpuContext* context);
// The static tracer: ranges A and B inclusive, the limit capped at 4096.
void InitCodeTracer(VirutTraceState* state, uint32_t aStart, uint32_t aEnd, uint32_t bStart,
                    uint32_t bEnd, uint32_t start, uint32_t limit);
// Decodes and follows one instruction; false when it cannot be followed.
// The context's RIP and decode fields are left as they were.
bool TraceStep(VirutTraceState* state, CpuContext* context, uint32_t address);
bool IsTraceTargetAllowed(const VirutTraceState* state, uint32_t address);
bool WasTraced(const VirutTraceState* state, uint32_t address);
// Straight-line code from `address` that CALLs and then PUSHADs.
bool TraceToPushad(TRemover* engine, uint32_t address);
// The CALL or JMP in the entry section from `from` on that leads to the
// decryptor: its address, `kind` 1 into the entry window, 0 into the body;
// 0 when none does.
uint32_t FindDecryptorCall(TRemover* engine, uint32_t from, uint32_t* kind);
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
