// Every way the emulator deliberately differs from the processor, in one
// list: behaviour the design states on purpose (fixed values for results the
// architecture leaves undefined, and real differences), each described in
// our own words. An entry with a `covers` test takes part in comparisons:
// for the cases it covers, `adjust` makes the reference's outcome match the
// stated behaviour or masks what the two may not share. An entry without one
// records a fixed value of something undefined (the rows mask those results).
#pragma once

#include <vector>

#include "tests/cpu/difftest/cases.h"

namespace difftest {

struct Deviation {
    const char* tag;
    const char* text;
    bool (*covers)(const Case& c, const Outcome& reference);
    void (*adjust)(const Case& c, Outcome& reference, Masks& masks);
};

const std::vector<Deviation>& Deviations();
// The entry of a tag, or null.
const Deviation* FindDeviation(const char* tag);

}  // namespace difftest
