// mingw-built programs in both bitnesses: one starts the seeded cmd.exe,
// lists processes and modules through toolhelp, ends the child with code 7
// and opens two predefined processes by id; one crashes after its child
// ended. run-pe shows the children's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct ProcessScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, ProcessScenarios, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(ProcessScenarios, AChildIsListedEndedAndThePredefinedProcessesOpened) {
    const ScenarioRun run = RunScenario("process_list", GetParam());
    // The child's 60 comes first; the program's own ends it through ExitProcess.
    const auto own = std::find_if(run.lines.begin(), run.lines.end(), [](const std::string& line) {
        return line.rfind("60 ", 0) == 0 && LineValue(line, "reason") == 4u;
    });
    ASSERT_NE(own, run.lines.end()) << run.output;
    EXPECT_EQ(LineValue(*own, "exit"), 0u) << run.output;
    // The sample's 59, the child's and its 60 with 7.
    std::vector<uint64_t> created;
    for (const std::string& line : run.lines)
        if (line.rfind("59 ", 0) == 0)
            created.push_back(LineValue(line, "pid").value_or(0));
    ASSERT_GE(created.size(), 2u) << run.output;
    const uint64_t child = created[1];
    const auto ended = std::find_if(run.lines.begin(), run.lines.end(), [&](const std::string& line) {
        return line.rfind("60 ", 0) == 0 && LineValue(line, "exit") == 7u &&
               LineValue(line, "reason") == 2u;
    });
    EXPECT_NE(ended, run.lines.end()) << run.output;
    EXPECT_NE(child, 0u);
    // The stand-in for services.exe was made with its row's ids.
    EXPECT_NE(std::find(created.begin(), created.end(), 36u), created.end()) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
}

// The child ends and is reaped while the parent's handles keep it; the
// parent then crashes, and its end frees the child with its last handle.
// Under AddressSanitizer run-pe fails on any read of the freed child.
TEST_P(ProcessScenarios, AParentThatCrashesAfterItsChildEndedIsReapedWhole) {
    const ScenarioRun run = RunScenario("child_then_fault", GetParam());
    std::vector<std::string> ends;
    for (const std::string& line : run.lines)
        if (line.rfind("60 ", 0) == 0)
            ends.push_back(line);
    ASSERT_EQ(ends.size(), 2u) << run.output;
    EXPECT_EQ(LineValue(ends[0], "exit"), 1u) << run.output;
    EXPECT_EQ(LineValue(ends[1], "reason"), 5u) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
