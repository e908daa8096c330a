// A flat guest for processor tests. One arena of guest memory covers the
// linear range [base, base + size) with a flags word per 4 KB page; its
// callbacks behave as the emulated machine's do: they fill the code-page
// cache and the last-read record, fault with status 30, the error code and
// CR2, and make a write-copy page private on its first write. A port callback
// and a stop callback that ends the run after a number of instructions
// complete the set.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "cpu/cpu.h"

namespace cputest {

// Page flags, as the machine's page entries carry them.
constexpr uint32_t kPageRead = 0x1;
constexpr uint32_t kPageWrite = 0x2;
constexpr uint32_t kPageExecute = 0x4;
constexpr uint32_t kPageRwx = 0x7;
constexpr uint32_t kPageAccessed = 0x10;
constexpr uint32_t kPageDirty = 0x20;
constexpr uint32_t kPagePresent = 0x80;
constexpr uint32_t kPageWriteCopy = 0x100000;
constexpr uint32_t kPageImageShared = 0x400000;
constexpr uint64_t kPageSize = 4096;

class FlatMachine {
public:
    // A context in `mode` with flat segments: real and virtual-8086 mode with
    // zero bases, protected and 64-bit mode at CPL 3 without privileged host
    // mode. Every page of the arena is mapped read/write/execute.
    explicit FlatMachine(uint8_t mode, uint64_t base = 0, uint64_t size = 0x400000);
    FlatMachine(const FlatMachine&) = delete;
    FlatMachine& operator=(const FlatMachine&) = delete;

    CpuContext cpu;

    // Memory. Map sets present plus `rights` (and any other flags given) on
    // every page the range touches; Unmap clears them.
    void Map(uint64_t address, uint64_t size, uint32_t rights);
    void Unmap(uint64_t address, uint64_t size) { SetFlags(address, size, 0); }
    uint32_t& PageFlags(uint64_t address);
    // Host bytes of [address, address + size), or null outside the arena.
    uint8_t* Host(uint64_t address, uint64_t size = 1);
    void Poke(uint64_t address, std::initializer_list<uint8_t> bytes);
    void Poke(uint64_t address, const void* bytes, size_t size);
    template <typename T>
    T Load(uint64_t address) {
        T value;
        std::memcpy(&value, Host(address, sizeof value), sizeof value);
        return value;
    }
    template <typename T>
    void Store(uint64_t address, T value) {
        Poke(address, &value, sizeof value);
    }
    // Switches privileged host mode (run flag 0x08) on or off.
    void SetPrivileged(bool on) {
        cpu.runFlags = static_cast<uint8_t>((cpu.runFlags & ~kCpuRunPrivileged) |
                                            (on ? kCpuRunPrivileged : 0));
    }
    // Stores code at a linear address and points CS:RIP at it.
    void PlaceCode(uint64_t address, std::initializer_list<uint8_t> bytes);

    // Running. Run calls CpuRunCached with the machine's decode cache until
    // `limit` instructions have run or `stopWhen` accepts a status (by
    // default anything beyond a REP pause), and returns the last status.
    // Without recording, `stopWhen` or emptying, the stop callback lets the
    // plain instructions before the limit pass unreported.
    CpuStatus Run(uint32_t limit = 1000);
    CpuStatus Step() { return Run(1); }
    std::function<bool(CpuStatus)> stopWhen;
    // When set, the decode cache and the code page are emptied before every
    // instruction: the reference that runs with the caches on must match.
    bool emptyCaches = false;
    std::vector<CpuStatus> statuses;  // of the last Run, in order
    bool recordStatuses = true;       // clear for long runs: `statuses` stays empty

    // Ports: the default answers #GP(0) as the machine does.
    std::function<CpuStatus(uint8_t kind, uint16_t port, uint8_t size, uint32_t* value)> onPort;

    // When set, the read callback reports every page it reads as write-copy,
    // as a shared image page would be: read-modify-write results then go
    // through the write callback instead of straight into the page.
    bool readsReportWriteCopy = false;

    // Callback counts since construction.
    uint32_t fetches = 0;
    uint32_t reads = 0;
    uint32_t writes = 0;
    uint32_t systemAccesses = 0;

private:
    void SetFlags(uint64_t address, uint64_t size, uint32_t flags);
    friend struct FlatCallbacks;

    struct FreeMemory {
        void operator()(uint8_t* memory) const;
    };

    uint64_t base_;
    uint64_t size_;
    std::unique_ptr<uint8_t[], FreeMemory> memory_;  // calloc: untouched pages stay free
    std::vector<uint32_t> flags_;
    std::unique_ptr<CpuDecodeCache> decodeCache_;
    uint32_t reportedFlags_ = 0;  // what the read callback shows with readsReportWriteCopy
    uint32_t limit_ = 0;
    uint32_t stopCalls_ = 0;  // of the last Run
    bool plainStop_ = false;  // no recording, no stopWhen, no emptying: the short stop
};

}  // namespace cputest
