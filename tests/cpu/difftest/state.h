// What a differential case feeds in and what each side gives back.
#pragma once

#include <cstdint>

namespace difftest {

// The part of the processor a case sets and compares.
struct MachineState {
    uint64_t gpr[16];
    uint64_t rip;
    uint64_t rflags;
};

// The end of one instruction: registers, and the exception vector when it
// faulted (-1 when it completed).
struct Outcome {
    MachineState state = {};
    int vector = -1;
    uint64_t faultAddress = 0;  // #PF only
};

// Results a comparison ignores: undefined by the architecture, or covered by
// a deviation.
struct Masks {
    uint64_t flags = 0;
    uint64_t registers[16] = {};
    struct Range {
        uint64_t address;
        uint32_t length;
    };
    Range memory[4] = {};
    int memoryCount = 0;
    bool vector = false;      // the vector itself is not compared
    bool everything = false;  // the case is not compared at all

    void IgnoreMemory(uint64_t address, uint32_t length) {
        if (memoryCount < 4)
            memory[memoryCount++] = {address, length};
    }
};

}  // namespace difftest
