// A fake of the machine's host operations for the engine's tests: one process
// whose guest memory is a set of 4 KB pages, read and written the way the
// machine's host access does it, and a scripted machine that replays events
// and records what the engine asks of it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cpu/cpu.h"
#include "tests/support/pe_kit.h"

struct EmuMachine;
struct EmuProcess;
struct EmuThread;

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

// One event of a script: its code, whether it names the thread, the RIP the
// thread then stands at, and the trap kind of event 58.
struct FakeEvent {
    uint8_t code = 0;
    uint64_t rip = 0;
    bool hasThread = true;
    uint8_t trapKind = 0;
};

struct FakeRunCall {
    uint32_t runMode;
    uint32_t tickBudget;
};

// The machine every EmuCreateMachine of the engine gets while a FakeMachine
// is bound. Each creation starts the next script of `passes` (the last one
// again when they run out); EmuRunUntilEvent replays its events in order,
// then `afterScript` for ever. Every event comes from `process`, and those
// with a thread from `thread`.
struct FakeMachine {
    std::vector<std::vector<FakeEvent>> passes = {{}};
    FakeEvent afterScript{48, 0, false, 0};
    int32_t createResult = 0;
    FakeProcess process;
    CpuContext thread{};

    // What the engine did.
    int created = 0;
    int destroyed = 0;
    uint32_t framePoolLimit = 0;
    uint32_t threadLimit = 0;
    void* hostData = nullptr;
    std::vector<FakeRunCall> runs;
    std::vector<uint32_t> answers;
    std::vector<bool> allowList;
    std::vector<uint32_t> hookedIds;  // every id an override table named
    // Every id an allow list named.
    std::vector<uint32_t> allowedIds;
    int recycled = 0;  // calls of EmuRecycleEvents
    uint64_t teb = 0;  // what EmuGetThreadInfo tells of the thread

    size_t pass = 0;
    size_t next = 0;

    EmuMachine* machine() { return reinterpret_cast<EmuMachine*>(this); }
    EmuThread* emuThread() { return reinterpret_cast<EmuThread*>(&thread); }
};

// Binds a fake machine for the scope's lifetime.
class FakeMachineScope {
public:
    explicit FakeMachineScope(FakeMachine* machine);
    ~FakeMachineScope();
    FakeMachineScope(const FakeMachineScope&) = delete;
    FakeMachineScope& operator=(const FakeMachineScope&) = delete;
};

}  // namespace scx_test
