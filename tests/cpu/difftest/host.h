// What this machine's processor offers, from CPUID, for the forms the
// harness runs natively: a form that needs a feature the processor lacks
// faults there where the emulator runs it, so it is not run at all (and the
// run says so). And its maker, for the one reading that no outcome shows.
#pragma once

#include <cstdint>
#include <string>

namespace difftest {

// Features some rows need (bits).
constexpr uint32_t kHostSse3 = 0x1;   // FISTTP; HADDPS and the other SSE3 forms
constexpr uint32_t kHostSsse3 = 0x2;  // 0F 38 00-0B, 1C-1E; PALIGNR

// The features of this machine's processor, of those above.
uint32_t HostFeatures();
// "SSE3, SSSE3": the names of the features set in `features`.
std::string HostFeatureNames(uint32_t features);

// Whether this machine's processor is an Intel one.
bool HostIsIntel();

}  // namespace difftest
