// A machine built by hand for memory tests: the frame pool of a real
// EmuMachine, and processes and threads with just the fields guest memory
// reads. Process and thread creation proper come later; until then tests
// set up what those would (TEB pages, stack reservations) themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/emu.h"

namespace machinetest {

class TestMachine {
public:
    explicit TestMachine(uint32_t frameLimit = 512, uint32_t machineFlags = 0);
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    EmuMachine* machine;

    // A process with its page map and region list, and its user-space
    // bounds set as process creation sets them; freed with the machine.
    EmuProcess* NewProcess(bool is64Bit = false, bool largeAddressAware = false,
                           bool wow64 = false);
    // A thread linked into the process's thread list.
    EmuThread* NewThread(EmuProcess* process);

    VmFramePool* pool() { return &machine->framePool; }

private:
    std::vector<EmuProcess*> processes_;
    std::vector<EmuThread*> threads_;
};

// The entry of a page whose tables are made on demand.
VmPageEntry* EntryAt(VmPageMap* map, uint64_t address);

}  // namespace machinetest
