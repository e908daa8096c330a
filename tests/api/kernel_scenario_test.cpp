// mingw-w64 programs over the console, atom, rand, MulDiv, message, LDT and
// known-library section handlers, run through run-pe in each form; each
// reports through its exit code.
#include <gtest/gtest.h>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct KernelScenario : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, KernelScenario, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(KernelScenario, ConsoleAtomsAndNumbers) {
    const ScenarioRun run = RunScenario("console_atoms", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// Local descriptors work in a 32-bit process on the 32-bit machine alone.
TEST_P(KernelScenario, LdtDescriptorReadsThroughEs) {
    const ScenarioRun run = RunScenario("ldt_probe", GetParam());
    EXPECT_EQ(run.exitCode, GetParam() == Form::X86 ? 0 : 0x40) << run.output;
}

// kernel32's known-library section, mapped into the program, has the
// loaded kernel32's headers and export directory.
TEST_P(KernelScenario, KnownLibrarySectionMapsKernel32) {
    const ScenarioRun run = RunScenario("known_dll", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
