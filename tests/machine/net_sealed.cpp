// The network's scenario table as a plain program: no test framework, so its
// imports show whether the machine and its test support call socket functions.
#include <cstdio>

#include "tests/machine/support/net_scenarios.h"

int main() {
    const auto failures = machinetest::RunNetScenarios();
    for (const auto& failure : failures)
        std::fprintf(stderr, "%s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
}
