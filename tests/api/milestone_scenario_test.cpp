// A C program built at -O2 with its own entry over msvcrt and kernel32 runs
// in the machine to its end in the three forms: its arguments written to a
// file, a worker made to wait on a critical section and joined, an access
// violation caught by a vectored handler, and two runs alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct Milestone : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, Milestone, ::testing::ValuesIn(kForms), FormNamer());

// One bit per check that held.
constexpr int64_t kEveryCheck = 0x3F;

std::vector<std::string> EventLines(const ScenarioRun& run) {
    std::vector<std::string> events;
    std::copy_if(run.lines.begin(), run.lines.end(), std::back_inserter(events),
                 [](const std::string& line) { return !line.empty() && std::isdigit(line[0]); });
    return events;
}

bool Starts(const std::string& line, std::string_view prefix) {
    return line.rfind(prefix, 0) == 0;
}

TEST_P(Milestone, RunsToItsEndTwiceAlike) {
    const ScenarioRun run = RunScenario("milestone", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, kEveryCheck) << run.output;
    const std::vector<std::string> events = EventLines(run);
    ASSERT_GE(events.size(), 2u) << run.output;
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& line) { return Starts(line, "61 "); }),
              1)
        << "one worker thread\n"
        << run.output;
    EXPECT_TRUE(Starts(events[events.size() - 2], "60 process-ended exit=0x3f ")) << run.output;
    EXPECT_TRUE(Starts(events.back(), "48 stopped ")) << run.output;

    // argv[0] is where the machine placed the program: its first module.
    const auto image = std::find_if(events.begin(), events.end(), [](const std::string& line) {
        return Starts(line, "65 module-loaded ");
    });
    ASSERT_NE(image, events.end());
    const std::string path = image->substr(image->find(" path=") + 6);
    const std::string expected = path + "|1\n";
    // A file in a volume root is named without its drive.
    EXPECT_EQ(WrittenFile(run, "out.txt"), Bytes(expected.begin(), expected.end()))
        << run.output;

    const ScenarioRun again = RunScenario("milestone", GetParam());
    EXPECT_EQ(again.lines, run.lines);
}

}  // namespace
