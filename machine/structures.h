// The guest-visible structures of a process and its threads: PEB, TEBs,
// process parameters, environment block, loader data, the read-only shared
// memory, the shared user data page, and the user-mode state of the template
// processor context with the built-in descriptor tables. Everything is written
// through the context's system-access callback. 32-bit processes see Windows
// XP SP2 (5.1.2600), 64-bit ones Windows Server 2003 SP2 (5.2.3790).
#pragma once

#include <cstdint>

#include "machine/emu.h"

// Where the machine places the structures; a TEB taken by another region
// moves to the next free range below.
constexpr uint64_t kPebAddress32 = 0x7FFDF000;
constexpr uint64_t kPebAddress64 = 0x7FFFFFDF000;
constexpr uint64_t kFirstTeb32 = 0x7FFDE000;
constexpr uint64_t kFirstTeb64 = 0x7FFFFFDD000;
constexpr uint64_t kSharedUserDataAddress = 0x7FFE0000;
constexpr uint64_t kGdtBase32 = 0x8003F000;
constexpr uint64_t kGdtBase64 = 0xFFFFFADFC8A73B00;

// Environment blocks: the default has 28 strings; a creator's is copied up to
// these limits.
constexpr uint32_t kEnvironmentStringLimit = 256;
constexpr uint32_t kEnvironmentCharacterLimit = 2049;

// Process-parameter texts are cut so that their UNICODE_STRING lengths fit.
constexpr uint32_t kProcessParamTextLimit = 32766;

// The PEB, allocated at its fixed place on the first call; written again
// whenever what it shows changes.
NTSTATUS EmuWritePeb(EmuProcess* process);
// The thread's TEB, allocated on the first call (below the PEB).
NTSTATUS EmuWriteTeb(EmuProcess* process, EmuThread* thread);

// Writes a UNICODE_STRING (Length 2n, MaximumLength 2n + 2, Buffer) at the
// cursor in the process's layout and advances it; the text widened to UTF-16
// with its terminator goes to `text`. Returns 2n + 2.
uint16_t EmuAppendProcessParamString(uint8_t** cursor, char16_t* text, uint64_t guestAddress,
                                     bool wide, const char* text8);
// RTL_USER_PROCESS_PARAMETERS for the image path and command line (null: the
// quoted image path), followed by the 8-bit command line; records the block,
// both command lines and the console title in the process.
NTSTATUS EmuWriteProcessParameters(EmuProcess* process, const char* imagePath,
                                   const char* commandLine);

// The environment block: a copy of the creator's (address non-zero; `size`
// 0 to measure it; an ANSI block is widened) or the default block.
NTSTATUS EmuBuildEnvironmentBlock(EmuProcess* process, CpuContext* creator, uint64_t address,
                                  uint64_t size, bool unicode);

// The shared user data page at 0x7FFE0000, read-only.
NTSTATUS EmuWriteSharedUserData(EmuProcess* process);
// SystemCall and SystemCallReturn of the shared user data page: ntdll's
// fast-system-call routine and its return.
NTSTATUS EmuWriteSystemCallPointers(EmuProcess* process, uint64_t systemCall,
                                    uint64_t systemCallReturn);
// The read-only shared memory with its static server data; the PEB is
// written again to point at it.
NTSTATUS EmuWriteSharedData(EmuProcess* process);

// The default heap from the image's heap sizes, else one with 4096 bytes
// committed.
NTSTATUS EmuCreateDefaultHeap(EmuProcess* process);
// PEB_LDR_DATA on the default heap, its three module lists empty.
NTSTATUS EmuBuildLdrData(EmuProcess* process);

// Appends an entry at the tail of a guest LIST_ENTRY list; the entry's old
// links are not read. The context's `lastStatus` holds the first fault.
void EmuRelinkListEntry32(CpuContext* context, uint64_t head, uint64_t entry);
void EmuRelinkListEntry64(CpuContext* context, uint64_t head, uint64_t entry);

// The template context's user-mode state and the built-in descriptor tables
// at its GDTR base.
void EmuSetUserModeState(EmuProcess* process);
