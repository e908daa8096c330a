// Scenario programs of the COM handlers: com_probe's UUIDs, variants, file
// times and unknown class in the three forms, and a host of the MSVBVM60
// run-time whose entry ends its thread before its own exit can run (a helper
// thread waits for that end and exits with 62).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

bool HasEvent(const ScenarioRun& run, const std::string& code) {
    return std::any_of(run.lines.begin(), run.lines.end(),
                       [&](const std::string& line) { return line.rfind(code + " ", 0) == 0; });
}

struct ComScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, ComScenarios, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(ComScenarios, ProbePassesEveryCheck) {
    const ScenarioRun run = RunScenario("com_probe", GetParam());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(HasEvent(run, "69")) << "no first-call failure, no stamped time\n" << run.output;
}

TEST(ComScenarios, RunTimeEntryEndsTheThreadBeforeTheExit) {
    for (const Form form : {Form::X86, Form::X86OnX64}) {
        const ScenarioRun run = RunScenario("vb_start", form);
        EXPECT_TRUE(HasEvent(run, "62")) << FormName(form) << "\n" << run.output;
        EXPECT_EQ(run.exitCode, 62) << "the helper saw the entry's thread end, 7 never ran\n"
                                    << FormName(form) << "\n"
                                    << run.output;
    }
}

}  // namespace
