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

// The processor features (host.h) a row of the two-byte map needs under a
// mandatory prefix (`form`: none, 66, F3, F2): SSE3's and SSSE3's forms.
// Forms of later extensions (SSE4, SSE4a) need none: the emulator refuses
// them, and a case is left out where the processor runs one.
uint32_t SimdFormNeeds(uint8_t opcode, uint8_t third, unsigned form);

class SimdComparison {
public:
    SimdComparison();
    bool Open();
    // `perForm` cases per row, prefix and operand form, from a seeded generator.
    void Run(unsigned perForm, uint64_t seed);
    void SetReportLimit(uint64_t limit) { reportLimit_ = limit; }

    uint64_t Passed() const { return passed_; }
    uint64_t Failed() const { return failed_; }
    // Cases not run, of forms that need a feature this processor lacks
    // (MissingFeatures names them).
    uint64_t NotRun() const { return notRun_; }
    uint32_t MissingFeatures() const { return missing_; }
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
    uint64_t notRun_ = 0;
    uint32_t features_ = 0;
    uint32_t missing_ = 0;
    std::map<std::string, uint64_t> uses_;
};

}  // namespace difftest
