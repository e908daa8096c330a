// What a differential case feeds in and what each side gives back.
#pragma once

#include <cstdint>

namespace difftest {

// The x87 and SSE state as FXSAVE lays it out: the registers as 80-bit
// values in stack order, the tags as the abridged byte (a bit per physical
// register in use). Set and compared only in the x87 rows.
struct VectorState {
    uint16_t fcw;
    uint16_t fsw;
    uint8_t tags;
    uint8_t st[8][10];
    uint32_t mxcsr;
    uint64_t xmm[16][2];
};

// The part of the processor a case sets and compares.
struct MachineState {
    uint64_t gpr[16];
    uint64_t rip;
    uint64_t rflags;
    VectorState vector;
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
    Range memory[8] = {};
    int memoryCount = 0;
    uint16_t statusWord = 0;  // FSW bits not compared
    uint8_t stack = 0;        // ST(i) not compared, a bit each
    uint8_t nearStack = 0;    // ST(i) compared within a few units in the last place
    bool tags = false;        // the abridged tag byte is not compared
    bool vector = false;      // the vector itself is not compared
    bool everything = false;  // the case is not compared at all

    void IgnoreMemory(uint64_t address, uint32_t length) {
        if (memoryCount < 8)
            memory[memoryCount++] = {address, length};
    }
};

}  // namespace difftest
