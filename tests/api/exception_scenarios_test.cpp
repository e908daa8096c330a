// Scenario programs of the exception handlers, built by both mingw-w64
// compilers and run through run-pe in the three forms.
#include <gtest/gtest.h>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct ExceptionScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, ExceptionScenarios, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(ExceptionScenarios, HandlersCatchWhatTheProgramRaises) {
    const ScenarioRun run = RunScenario("exception_handlers", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// A breakpoint's address and instruction pointer, registers a handler sets
// and continues with through NtContinue, and a stack overflow on a thread of
// a small reservation, all seen by a vectored handler.
TEST_P(ExceptionScenarios, HandlersSeeAndChangeTheFaultingContext) {
    const ScenarioRun run = RunScenario("exception_contexts", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
