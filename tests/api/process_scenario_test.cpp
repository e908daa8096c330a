// mingw-built programs in both bitnesses: one starts the seeded cmd.exe,
// lists processes and modules through toolhelp, ends the child with code 7
// and opens two predefined processes by id; one crashes after its child
// ended; one starts copies of itself until the machine's limit refuses one.
// run-pe shows the children's events, and reads its budget in any form.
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

// The machine holds two live processes: the third is refused and the run
// stops with the limit named, by the event and by run-pe; answered, the
// refusal reaches the program as ERROR_NO_SYSTEM_RESOURCES.
TEST_P(ProcessScenarios, AProcessPastTheLimitIsRefusedWithTheLimitNamed) {
    const ScenarioRun stopped = RunScenario("process_limit", GetParam());
    EXPECT_EQ(stopped.status, 1) << stopped.output;
    EXPECT_NE(stopped.output.find("\n53 limit-reached module=kernel32.dll api=CreateProcessA "),
              std::string::npos)
        << stopped.output;
    EXPECT_NE(stopped.output.find(" limit=processes\n"), std::string::npos) << stopped.output;
    EXPECT_NE(stopped.output.find("run-pe: the machine's limit of 2 live processes was reached"),
              std::string::npos)
        << stopped.output;
    EXPECT_EQ(stopped.output.find("memory"), std::string::npos) << stopped.output;

    ScenarioOptions options;
    options.runPe = "--past-out-of-frames";
    const ScenarioRun answered = RunScenario("process_limit", GetParam(), options);
    EXPECT_EQ(answered.status, 0) << answered.output;
    // The child ends first, ended by the program, which then exits.
    std::vector<uint64_t> exits;
    for (const std::string& line : answered.lines)
        if (line.rfind("60 ", 0) == 0)
            exits.push_back(LineValue(line, "exit").value_or(~0ull));
    EXPECT_EQ(exits, (std::vector<uint64_t>{0, 1})) << answered.output;
}

// A budget is read in the forms people write it, or refused as a usage error.
TEST(RunPe, ReadsABudgetInAnyFormOrRefusesIt) {
    for (const char* budget : {"1e9", "1000000000", "0x3B9ACA00", "1.5e9", "4294967295"}) {
        ScenarioOptions options;
        options.runPe = std::string("--budget ") + budget;
        const ScenarioRun run = RunScenario("exit_code", Form::X86, options);
        EXPECT_EQ(run.status, 0) << budget << "\n" << run.output;
    }
    for (const char* budget : {"1.5", "-1", "1e10", "0x100000000", "many", "10k", "0x", ""}) {
        ScenarioOptions options;
        options.runPe = std::string("--budget '") + budget + "'";
        const ScenarioRun run = RunScenario("exit_code", Form::X86, options);
        EXPECT_EQ(run.status, 2) << budget << "\n" << run.output;
        EXPECT_NE(run.output.find("run-pe: --budget"), std::string::npos) << run.output;
    }
}

}  // namespace
