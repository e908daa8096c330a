// The SIMD comparison: every SIMD row of the two-byte map under the four
// mandatory-prefix choices, in register forms (REX.R and REX.B registers
// included) and memory forms at aligned, 8-mod-16, page-crossing, read-only
// and no-access addresses, with edge and random lanes, on the emulator and on
// this machine's processor in 64-bit mode. The vector state travels through
// memory (vector.h): a prelude loads MXCSR, XMM0-XMM15 and MM0-MM7 from the
// region, the instruction runs, an epilogue stores them back, and an INT3
// ends the run; both sides then compare registers, RFLAGS, the fault and the
// region. The differences the design states are applied by their tags in the
// one deviation list.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tests/cpu/difftest/emulator.h"
#include "tests/cpu/difftest/native.h"

namespace difftest {

class SimdComparison {
public:
    SimdComparison();
    bool Open();
    // `perForm` cases per row, prefix and operand form, from a seeded generator.
    void Run(unsigned perForm, uint64_t seed);
    void SetReportLimit(uint64_t limit) { reportLimit_ = limit; }

    uint64_t Passed() const { return passed_; }
    uint64_t Failed() const { return failed_; }
    // How often each deviation applied.
    const std::map<std::string, uint64_t>& DeviationUses() const { return uses_; }

    struct Case;

private:
    bool RunCase(Case& c);

    NativeCpu* native_ = nullptr;
    EmulatorCpu emulator_;
    uint64_t reportLimit_ = 10;
    uint64_t passed_ = 0;
    uint64_t failed_ = 0;
    std::map<std::string, uint64_t> uses_;
};

}  // namespace difftest
