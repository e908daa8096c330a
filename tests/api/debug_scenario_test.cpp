// A mingw-built debugger in both bitnesses: it starts a child placed beside
// it under DEBUG_ONLY_THIS_PROCESS and follows its events, then attaches to
// an idling machine program and breaks into it; it checks its own cases and
// reports through its exit code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct DebugScenario : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Bitness, DebugScenario, ::testing::Values(Form::X86, Form::X64),
                         FormNamer{});

TEST_P(DebugScenario, ADebuggerFollowsItsChildren) {
    ScenarioOptions options;
    options.runPe = "--file '" + ScenarioPath("debug_child", GetParam()) + "=C:\\debug_child.exe'";
    const ScenarioRun run = RunScenario("debug_parent", GetParam(), options);
    // The started child ends with its own code, the attached one with the
    // code its debugger killed it with, each before the debugger.
    std::vector<uint64_t> exits;
    for (const std::string& line : run.lines) {
        if (line.rfind("60 process-ended ", 0) == 0)
            exits.push_back(LineValue(line, "exit").value_or(~0ull));
    }
    EXPECT_EQ(exits, (std::vector<uint64_t>{0x51, 9, 100})) << run.output;
}

}  // namespace
