// What the memory handlers share: the process handle every handler of the
// family resolves the same way, guest pointers in the caller's width, and
// lengths rounded to whole pages without wrapping.
#pragma once

#include <cstdint>

#include "api/guest.h"
#include "machine/emu.h"
#include "nt/nt.h"

constexpr NTSTATUS STATUS_SECTION_PROTECTION = NtStatus(0xC000004E);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_5 = NtStatus(0xC00000F3);
constexpr NTSTATUS STATUS_PARTIAL_COPY = NtStatus(0x8000000D);
// What a release at a base off the 64 KB grid gives.
constexpr NTSTATUS STATUS_MEMORY_NOT_ALLOCATED = NtStatus(0xC00000A0);
// Not a status the guest sees: the target has not started, and the call has
// been put back on its trap to run again after this time slice.
constexpr NTSTATUS kTargetNotStarted = NtStatus(258);

constexpr uint32_t kProcessVmOperation = 0x8;
constexpr uint32_t kProcessVmRead = 0x10;
constexpr uint32_t kProcessVmWrite = 0x20;
constexpr uint32_t kProcessQueryInformation = 0x400;

// The guest never allocates, protects or frees the shared user data page.
constexpr uint64_t kSharedUserPage = 0x7FFE0000;

// The low 32 bits of a DWORD, UINT or BOOL argument.
inline uint32_t Low32(uint64_t value) {
    return static_cast<uint32_t>(value);
}

// -1 is the calling process and needs no right; any other handle (a 32-bit
// caller's sign-extended) must name a process granting `access`. An exiting
// process is refused; one that has not started puts the call back when it is
// another process, or always with `evenCurrent`.
NTSTATUS MemoryTarget(CpuContext* context, uint64_t handle, uint32_t access, bool evenCurrent,
                      EmuProcess** target);

// ((address & 0xFFF) + size) rounded up to whole pages; a length no address
// space can hold is capped, so the machine refuses it as too large.
uint64_t PageSpan(uint64_t address, uint64_t size);

// Every byte of the caller's range can be read and written.
bool CallerCanReadWrite(CpuContext* context, uint64_t address, uint64_t length);

// Heap sizes the machine takes: at most 0x7FFFFFFF, also from a 64-bit
// caller, whose larger sizes fail as a negative one does.
constexpr uint64_t kHeapSizeLimit = 0x7FFFFFFF;

// RtlReAllocateHeap's work for `owner` on the heap with this guest handle:
// in place, or a new block whose contents move in chunks across repeats of
// the trap before the old block is freed. A failure raises STATUS_NO_MEMORY
// under HEAP_GENERATE_EXCEPTIONS, else RAX = 0 with no last error.
CpuStatus HeapReAllocate(CpuContext* context, ApiHandler owner, uint64_t heap, uint32_t flags,
                         uint64_t address, uint64_t size);

// A length that takes the text's own.
constexpr int64_t kWholeText = -1;
// A new BSTR on the default heap from a UTF-16 text (or none) and a length
// in characters (capped at 0x8000); 0 when memory runs out. Returns the fault
// of a guest access.
CpuStatus ApiAllocBstr(CpuContext* context, uint64_t text, int64_t length, uint64_t* bstr);
// Replaces the BSTR in the variable when a text or a length is given, freeing
// the old one; RAX = 1 when a new one was made, and the variable holds it (0
// otherwise, the old string staying allocated).
CpuStatus ApiReAllocBstr(CpuContext* context, uint64_t variable, uint64_t text, int64_t length);
