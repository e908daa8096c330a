// Scenario programs of the exception handlers, built by both mingw-w64
// compilers and run through run-pe in the three forms.
#include <gtest/gtest.h>

#include <string>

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

// A write to address 0 that nothing handles ends the process with end reason
// 5 and the access violation's code, x86 (through kernel32's start frame) and
// x64 (through the second-chance raise) alike, as the program's Windows build
// sees its child end under wine64.
TEST_P(ExceptionScenarios, AnUnhandledFaultEndsWithItsCode) {
    const ScenarioRun run = RunScenario("unhandled_fault", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0xC0000005) << run.output;
    std::string ended;
    for (const std::string& line : run.lines)
        if (line.rfind("60 ", 0) == 0)
            ended = line;
    EXPECT_EQ(LineValue(ended, "reason"), 5u) << run.output;
}

}  // namespace
