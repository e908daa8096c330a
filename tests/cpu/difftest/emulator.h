// Runs a case on the emulator: one step of CpuRun on the flat test machine,
// whose arena covers the region of layout.h with the same page rights.
#pragma once

#include <cstdint>

#include "tests/cpu/difftest/state.h"
#include "tests/cpu/support/flat_machine.h"

namespace difftest {

class EmulatorCpu {
public:
    // kCpuModeLong or kCpuModeProtected32.
    explicit EmulatorCpu(uint8_t mode);

    uint8_t* Memory(uint64_t address) { return machine_.Host(address); }
    // Segment selectors the case starts with (the 32-bit reference's).
    void SetSelectors(const uint16_t selectors[6]);

    // Sets CR4.OSFXSR for every later run.
    void EnableSse() { pristine_.cr[4] |= 1ull << 9; }

    // Runs up to `limit` instructions, stopping at the first that does not
    // complete (a fault, an INT3).
    Outcome Run(const MachineState& state, uint32_t limit = 1);
    // The context after the last run: decoded length, status and the rest.
    const CpuContext& Context() const { return machine_.cpu; }
    CpuStatus LastStatus() const { return status_; }

private:
    cputest::FlatMachine machine_;
    CpuContext pristine_;
    CpuStatus status_ = 0;
};

}  // namespace difftest
