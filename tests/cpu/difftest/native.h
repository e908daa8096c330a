// Runs guest bytes on this machine's own processor, in 64-bit mode, at the
// addresses of layout.h. The region is mapped once; a case writes its bytes
// and data there, then Run loads every register and RFLAGS through a signal
// return, lets the instruction run up to the INT3 that follows it (or up to
// its fault) and takes every register back from the signal context. Faults
// are caught on an alternate signal stack and reported as vectors through
// the trap number; the host's registers come back untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/cpu/difftest/state.h"

namespace difftest {

// The vector of a guest that ran on and was stopped by the watchdog.
constexpr int kNativeTimeout = 3000;

class NativeCpu {
public:
    // The process has one region and one set of handlers: this opens them
    // on first use, and is null (with a message on stderr) when the fixed
    // addresses are taken.
    static NativeCpu* Shared();

    // Writes the whole region, the pages the guest may not write included.
    void LoadImage(const uint8_t* image);

    // Host view of the guest region: guest addresses are host addresses.
    static uint8_t* Memory(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }

    // Runs from state.rip. A fault while fetching past the instruction (a
    // jump to a page that is not mapped) counts as completion at that RIP.
    // `restoreFsGs` puts the host's FS and GS bases back afterwards.
    Outcome Run(const MachineState& state, bool restoreFsGs);

    // Places `bytes` at kCodeStart (INT3 after them) and runs them.
    Outcome Execute(const uint8_t* bytes, size_t length, MachineState state);

    // The GS base: zero lets GS-prefixed cases address the region directly.
    static uint64_t GsBase();
    // ES, CS, SS, DS, FS, GS as the guest sees them.
    static void Selectors(uint16_t selectors[6]);

    // For the harness's own tests: the next run takes a watchdog tick at its
    // first instruction, before that instruction has run.
    void TickAtStart() { tickAtStart_ = true; }
    // The watchdog ticks the last run took.
    static int Ticks();

private:
    NativeCpu() = default;
    ~NativeCpu();
    bool Open();

    bool open_ = false;
    bool tickAtStart_ = false;
    void* altStack_ = nullptr;
};

}  // namespace difftest
