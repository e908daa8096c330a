// What this machine's processor is: its maker, for the one reading that no
// outcome shows.
#pragma once

namespace difftest {

// Whether this machine's processor is an Intel one.
bool HostIsIntel();

}  // namespace difftest
