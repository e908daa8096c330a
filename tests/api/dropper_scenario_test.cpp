// A dropper built by a real toolchain, in the three forms: special folders,
// shlwapi paths, a copy of itself hidden and renamed, a temporary file
// written and deleted. Only the temporary file's bytes reach the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct DropperScenario : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, DropperScenario, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(DropperScenario, EveryCheckPassesAndOneFileIsReported) {
    const ScenarioRun run = RunScenario("dropper", GetParam());
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const auto written =
        std::count_if(run.lines.begin(), run.lines.end(),
                      [](const std::string& line) { return line.rfind("68 ", 0) == 0; });
    ASSERT_EQ(written, 1) << run.output;
    const auto line = std::find_if(run.lines.begin(), run.lines.end(), [](const std::string& line) {
        return line.rfind("68 ", 0) == 0;
    });
    EXPECT_NE(line->find(".tmp"), std::string::npos) << *line;
}

}  // namespace
