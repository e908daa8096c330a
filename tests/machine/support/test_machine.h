// A machine built by hand for the machine's tests: a real EmuMachine with the
// default settings, its frame pool, registry and network (with the sink), and
// processes and threads made as objects with just the fields the parts under
// test read. Process and thread creation proper come later; until then tests
// set up what those would (TEB pages, stack reservations) themselves.
#pragma once

#include <cstdint>
#include <cstring>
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

    // A process object with an id, a token, a handle table, its page map and
    // region list, its user-space bounds set as process creation sets them,
    // and a template context with the machine's memory callbacks and owner
    // slots; freed with the machine.
    EmuProcess* NewProcess(bool is64Bit = false, bool largeAddressAware = false,
                           bool wow64 = false);
    // A thread object with an id, linked into the process's thread list, with
    // a copy of the template context. It is torn down with the machine.
    EmuThread* NewThread(EmuProcess* process);
    // A process as creation leaves it before its first run: image base
    // 0x400000 in its PEB, its default heap and loader data written.
    EmuProcess* NewLoaderProcess(bool is64Bit);

    // The volumes and the device directory with the default size and node
    // limit; destroyed with the machine.
    void CreateFileSystem();
    // The built-in library images of one bitness as files in a folder
    // (C:\WINDOWS\system32 or SysWOW64), as the machine seeds them.
    void SeedLibraries(const char* folder, bool x64);

    VmFramePool* pool() { return &machine->framePool; }

private:
    std::vector<EmuProcess*> processes_;
    std::vector<EmuThread*> threads_;
};

// The entry of a page whose tables are made on demand.
VmPageEntry* EntryAt(VmPageMap* map, uint64_t address);

// Reserves and commits [address, address + size) (page granularity) with a
// PAGE_* protection; aborts the test on failure.
void Commit(EmuProcess* process, uint64_t address, uint64_t size, uint32_t protection);

// Guest bytes in and out without rights (system access); abort on failure.
void Poke(CpuContext* context, uint64_t address, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Peek(CpuContext* context, uint64_t address, size_t size);

// A value of guest memory, read as Peek reads.
template <typename T>
T PeekValue(CpuContext* context, uint64_t address) {
    T value;
    std::vector<uint8_t> bytes = Peek(context, address, sizeof value);
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

}  // namespace machinetest
