// One process, one thread, code, stack and TEB on the hand-built machine,
// with the trap dispatcher as the stop callback; one step runs one
// instruction and its dispatch.
#pragma once

#include <cstdint>
#include <vector>

#include "api/tables.h"
#include "machine/loader.h"
#include "tests/machine/support/test_machine.h"

namespace machinetest {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCode = 0x401000;
constexpr uint64_t kStack = 0x200000;
constexpr uint64_t kStackTop = kStack + 0x8000;
constexpr uint64_t kDispatcher = 0x7C90E000;
constexpr uint64_t kFastSystemCall = 0x7C90EB8B;
constexpr uint64_t kFastSystemCallReturn = 0x7C90EB94;
constexpr int kAnswerSlot = 5;  // where a step keeps the dispatcher's answer

// F0 BB id: the marker and immediate of a trap stub.
inline Bytes Stub(ApiId id) {
    return {0xF0,
            0xBB,
            static_cast<uint8_t>(id),
            static_cast<uint8_t>(id >> 8),
            static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 24)};
}

struct Rig {
    TestMachine test{512};
    EmuMachine* machine = test.machine;
    bool wide;
    EmuProcess* process;
    EmuThread* thread;
    CpuContext* cpu;

    explicit Rig(bool is64Bit);
    CpuStatus Step(const Bytes& bytes, uint64_t at = kCode);
    std::vector<uint8_t> Events() const;
    void Override(ApiId id, ApiSlot slot);
};

}  // namespace machinetest
