// The differential harness: runs cases on the emulator and on the reference
// (this machine's processor in 64-bit mode, the 32-bit reference otherwise),
// compares registers, the flags the architecture defines, memory, the
// instruction length and the fault vector, and counts.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cpu/difftest/cases.h"
#include "tests/cpu/difftest/emulator.h"
#include "tests/cpu/difftest/native.h"
#include "tests/cpu/difftest/reference32.h"

namespace difftest {

class Harness {
public:
    Harness();
    bool Open();

    // Only rows whose name starts with `filter` (empty: every row).
    void SetFilter(std::string filter) { filter_ = std::move(filter); }
    // How many failures are described in full.
    void SetReportLimit(uint64_t limit) { reportLimit_ = limit; }

    // The structured set: rows x modes x prefix variants x forms x edge
    // values x flag seeds, and the fault targets.
    void RunFixed();
    // `count` cases drawn from the rows with a seeded generator.
    void RunRandom(uint64_t count, uint64_t seed);
    // One case; true when it matched.
    bool Run(const Case& c);

    uint64_t Passed() const { return passed_; }
    uint64_t Failed() const { return failed_; }
    // "N passed, M failed", then how often each deviation applied.
    void PrintSummary() const;

private:
    bool Selected(const Row& row) const;
    void Build(const Row& row, uint8_t mode, const Choice& choice);
    bool SafeNatively(const Case& c, const char** why);
    void LoadRegion(uint8_t* memory, const Case& c);

    NativeCpu* native_ = nullptr;
    EmulatorCpu emulator64_;
    EmulatorCpu emulator32_;
    Reference32 reference32_;
    ZydisDecoder decoder_;
    std::vector<uint8_t> image_;      // the region every case starts from
    std::vector<uint8_t> reference_;  // the 32-bit reference's region after a case
    std::string filter_;
    uint64_t reportLimit_ = 20;
    uint64_t passed_ = 0;
    uint64_t failed_ = 0;
    uint64_t salt_ = 0;
    std::vector<uint64_t> deviationUses_;
};

}  // namespace difftest
