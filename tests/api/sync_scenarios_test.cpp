// Scenario programs of the synchronisation handlers, built by both mingw-w64
// compilers and run through run-pe in the three forms.
#include <gtest/gtest.h>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct SyncScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, SyncScenarios, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(SyncScenarios, ProgramsCheckTheirCases) {
    for (const char* program : {"sync_named_objects", "sync_user_apc", "sync_critical_section"}) {
        SCOPED_TRACE(program);
        const ScenarioRun run = RunScenario(program, GetParam());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }
}

// The stub program hosting a DLL idles in its wait until nothing else can
// run: exit code 1, end reason 6. (On the 64-bit machine a 32-bit DLL's host
// program has a start kind that exits at once.)
TEST_P(SyncScenarios, AnIdleDllEndsTheStubProgram) {
    if (GetParam() == Form::X86OnX64)
        GTEST_SKIP() << "the 32-bit host program on the 64-bit machine does not idle";
    const ScenarioRun run = RunScenario("sync_idle_dll", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    bool ended = false;
    for (const std::string& line : run.lines) {
        if (line.rfind("60 process-ended ", 0) == 0) {
            EXPECT_EQ(LineValue(line, "reason"), 6u) << line;
            ended = true;
        }
    }
    EXPECT_TRUE(ended) << run.output;
}

}  // namespace
