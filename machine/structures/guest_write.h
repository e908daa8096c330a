// Shared steps of the structure writers: system-access writes and placing a
// structure at its address or the next free range below.
#pragma once

#include <cstdint>

#include "machine/emu.h"

// Writes machine-owned bytes whatever the page rights; STATUS_ACCESS_DENIED
// when a page cannot be had.
NTSTATUS StructWrite(EmuProcess* process, uint64_t address, const void* bytes, uint64_t length);

// Reserves and commits `size` bytes (read-write) at `start`, or at the highest
// free range below it; the base comes back in `base`.
NTSTATUS StructPlaceBelow(EmuProcess* process, uint64_t start, uint64_t size, uint64_t* base);

inline bool StructWide(const EmuProcess* process) {
    return process->flags & kEmuProcess64Bit;
}
