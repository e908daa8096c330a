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
    // One 64-bit case against a reference outcome made elsewhere (a reading
    // of another processor, built by hand): the emulator runs it, the
    // deviations apply and the two are compared as in Run, the reference's
    // memory being the case's starting region. True when it matched.
    bool RunAgainst(const Case& c, const Outcome& reference);
    // The emulator's outcome of a 64-bit case, as Run and RunAgainst see it.
    Outcome Emulate(const Case& c);

    // As if this machine's processor offered only `features` (host.h): rows
    // that need another are not run.
    void SetHostFeatures(uint32_t features) { features_ = features; }

    uint64_t Passed() const { return passed_; }
    uint64_t Failed() const { return failed_; }
    // How many cases the deviation of `tag` skipped, and adjusted.
    uint64_t Skipped(const char* tag) const;
    uint64_t Adjusted(const char* tag) const;
    // How often each deviation skipped or adjusted a case, the rows not run
    // for a feature the processor lacks, then "N passed, M failed".
    void PrintSummary() const;

private:
    bool Selected(const Row& row) const;
    bool Runnable(const Row& row) const { return (row.needs & ~features_) == 0; }
    void Build(const Row& row, uint8_t mode, const Choice& choice);
    bool SafeNatively(const Case& c, const char** why);
    void LoadRegion(uint8_t* memory, const Case& c);
    Outcome Emulate(const Case& c, uint8_t* length);
    bool Judge(const Case& c, const Outcome& emulated, Outcome reference,
               const uint8_t* emulatorMemory, const uint8_t* referenceMemory, uint8_t length);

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
    uint32_t features_ = 0;
    std::vector<uint64_t> skipped_;   // per deviation
    std::vector<uint64_t> adjusted_;  // per deviation
};

}  // namespace difftest
