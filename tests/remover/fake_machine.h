// A fake of the machine's host operations for the engine's tests: one process
// whose guest memory is a set of 4 KB pages, read and written the way the
// machine's host access does it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/support/pe_kit.h"

struct EmuProcess;

namespace scx_test {

// The fake's process; the engine sees it as an EmuProcess pointer.
struct FakeProcess {
    std::map<uint64_t, std::vector<uint8_t>> pages;  // by page number
    bool exiting = false;
    uint64_t reads = 0;  // calls of EmuHostReadGuest

    EmuProcess* process() { return reinterpret_cast<EmuProcess*>(this); }
};

// Maps zero-filled pages over [address, address + length).
void MapGuest(FakeProcess& process, uint64_t address, uint64_t length);
// Writes bytes, mapping their pages first.
void PokeGuest(FakeProcess& process, uint64_t address, const Bytes& bytes);
Bytes PeekGuest(FakeProcess& process, uint64_t address, uint32_t length);
// Lays a PE32 file out at its ImageBase as a loader would: SizeOfImage bytes
// of zeros, the headers, and each section's raw bytes at its address. False
// when the file is too short or the image larger than `limit`.
bool LoadGuestImage(FakeProcess& process, const Bytes& file, uint32_t limit = 0x1000000);

}  // namespace scx_test
