// Memory and heap programs built by mingw-w64 run in the machine: each bit
// of the exit code is a check the program made.
#include <gtest/gtest.h>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct MemoryScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, MemoryScenarios, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(MemoryScenarios, VirtualMemoryThroughKernel32) {
    const ScenarioRun run = RunScenario("virtual_memory", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST_P(MemoryScenarios, HeapsAndTheCRuntimeAllocators) {
    const ScenarioRun run = RunScenario("heap_allocators", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
