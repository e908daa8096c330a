// The network's scenario table. It runs without the test framework, so the
// same table runs in the machine's tests, in a child that the kernel kills on
// any socket system call, and in a plain program whose imports are checked
// for socket functions.
#pragma once

#include <string>
#include <vector>

namespace machinetest {

// One line per failed check, naming its scenario; empty when all pass.
std::vector<std::string> RunNetScenarios();

}  // namespace machinetest
