// Programs built by mingw-w64 run with a command line of their own: what the
// C runtime's start-up hands them, and clocks that read the same twice.
#include <gtest/gtest.h>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct StartupPrograms : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, StartupPrograms, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(StartupPrograms, SeeTheirArgumentsEnvironmentAndVersion) {
    ScenarioOptions options;
    options.runPe = R"(--command-line '"C:\dir one\startup.exe" "two words" a\"b c\\"d e" x')";
    const ScenarioRun run = RunScenario("startup", GetParam(), options);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << "one bit per failed check";
}

TEST_P(StartupPrograms, ReadTheSameTimesTwice) {
    const ScenarioRun first = RunScenario("clock", GetParam());
    const ScenarioRun second = RunScenario("clock", GetParam());
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.exitCode, 1) << "two clocks disagreed";
    EXPECT_EQ(first.exitCode & 2, 2);
    EXPECT_EQ(second.exitCode, first.exitCode);
    EXPECT_EQ(second.lines, first.lines);
}

}  // namespace
