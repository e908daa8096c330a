// mingw-w64 programs that make, end, suspend and describe threads, run
// through run-pe in both bitnesses and as 32-bit programs on the 64-bit
// machine; each checks its own cases and reports through its exit code.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct ThreadScenario : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, ThreadScenario, ::testing::ValuesIn(kForms), FormNamer{});

int Count(const ScenarioRun& run, const std::string& code) {
    int count = 0;
    for (const std::string& line : run.lines)
        count += line.rfind(code + " ", 0) == 0;
    return count;
}

TEST_P(ThreadScenario, SuspendedWorkersRunOnceResumedAndAreJoined) {
    const ScenarioRun run = RunScenario("thread_join", GetParam());
    EXPECT_EQ(run.exitCode, 100) << run.output;
    EXPECT_EQ(Count(run, "61"), 3) << run.output;
    EXPECT_EQ(Count(run, "62"), 3) << run.output;
}

TEST_P(ThreadScenario, AThreadSeesItselfAsTheMachineDescribesIt) {
    const ScenarioRun run = RunScenario("thread_self", GetParam());
    EXPECT_EQ(run.exitCode, 100) << run.output;
}

// Two workers blocked on main's critical section enter in their order once
// main leaves; a worker ending with a mutex held abandons it to main's wait.
TEST_P(ThreadScenario, WaitersAreServedInOrderAndAbandonedMutexesPassOn) {
    const ScenarioRun run = RunScenario("thread_waits", GetParam());
    EXPECT_EQ(run.exitCode, 100) << run.output;
    EXPECT_EQ(Count(run, "61"), 4) << run.output;
    EXPECT_EQ(Count(run, "62"), 4) << run.output;
}

TEST_P(ThreadScenario, ThreadsEverMadeCountTowardsTheLimit) {
    ScenarioOptions options;
    options.runPe = "--past-out-of-frames";
    const ScenarioRun run = RunScenario("thread_limit", GetParam(), options);
    // The default limit of 8 holds the main thread and seven workers.
    EXPECT_EQ(run.exitCode, 7) << run.output;
    EXPECT_EQ(Count(run, "53"), 1) << run.output;
    EXPECT_EQ(Count(run, "61"), 7) << run.output;
    EXPECT_EQ(Count(run, "62"), 7) << run.output;
}

}  // namespace
