// The reference for rows that exist only outside 64-bit mode: Unicorn in
// 32-bit protected mode (tests only), over the region of layout.h with the
// same page rights and flat segments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/cpu/difftest/state.h"

struct uc_struct;

namespace difftest {

class Reference32 {
public:
    bool Open();
    ~Reference32();

    // Copies the whole region (layout.h) into the reference's memory.
    void Load(const uint8_t* region);
    // Copies [address, address + size) into the reference's memory.
    void Write(uint64_t address, const void* bytes, size_t size);
    void Read(uint64_t address, void* bytes, size_t size);
    // ES, CS, SS, DS, FS, GS as the reference holds them.
    void Selectors(uint16_t selectors[6]);

    // One instruction from state.rip (registers are 32-bit: the upper
    // halves are ignored and come back zero). A repeated string instruction
    // counts once per element here, so it is given its length and runs
    // until it reaches the next instruction.
    Outcome Run(const MachineState& state, uint8_t repeatedLength = 0);

private:
    uc_struct* engine_ = nullptr;
    uint64_t runs_ = 0;
};

}  // namespace difftest
