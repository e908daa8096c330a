// Scenario programs of the file handlers, both bitnesses: a round trip
// through kernel32 and ntdll whose written files reach the host as event 68
// once each, with the bytes the program wrote, and a time stamp copied from
// a system file, which raises the alert as soon as it is set.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/api/support/scenario.h"
#include "tests/support/standin_root.h"

namespace {

using namespace apitest;

struct FileScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, FileScenarios, ::testing::ValuesIn(kForms), FormNamer());

// The event-68 lines that name the file.
size_t WrittenCount(const ScenarioRun& run, const std::string& path) {
    return std::count_if(run.lines.begin(), run.lines.end(), [&](const std::string& line) {
        return line.rfind("68 ", 0) == 0 && line.size() >= path.size() &&
               line.compare(line.size() - path.size(), path.size(), path) == 0;
    });
}

TEST_P(FileScenarios, ARoundTripReportsEachWrittenFileOnceWithItsBytes) {
    const ScenarioRun run = RunScenario("file_round_trip", GetParam());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(WrittenCount(run, "trip.bin"), 1u) << run.output;
    EXPECT_EQ(WrittenCount(run, "native.bin"), 1u) << run.output;
    const std::string trip = "scourex roun";
    EXPECT_EQ(WrittenFile(run, "trip.bin"), Bytes(trip.begin(), trip.end()));
    const std::string native = "native";
    EXPECT_EQ(WrittenFile(run, "native.bin"), Bytes(native.begin(), native.end()));
}

TEST_P(FileScenarios, ACopiedSystemTimeStampRaisesTheAlertAtOnce) {
    const ScenarioRun run = RunScenario("time_stomp", GetParam());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto alert =
        std::find_if(run.lines.begin(), run.lines.end(),
                     [](const std::string& line) { return line.rfind("69 ", 0) == 0; });
    ASSERT_NE(alert, run.lines.end()) << run.output;
    const auto written = std::find_if(alert, run.lines.end(), [](const std::string& line) {
        return line.rfind("68 ", 0) == 0 && line.find("stomp.exe") != std::string::npos;
    });
    EXPECT_NE(written, run.lines.end()) << "the file's last close comes after the alert\n"
                                        << run.output;
}

TEST_P(FileScenarios, FilesPlacedByRunPeAreThereAtTheStart) {
    scx_test::TempHostFolder host;
    scx_test::WriteHostFile(host.path() + "/data", "placed by the host");
    scx_test::WriteHostFile(host.path() + "/empty", "");
    ScenarioOptions options;
    options.runPe = "--file '" + host.path() + "/data=C:\\placed dir\\data=1.bin' --file '" +
                    host.path() + "/empty=C:\\WINDOWS\\Temp\\empty.txt'";
    const ScenarioRun run = RunScenario("placed_files", GetParam(), options);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST(FilePlacement, RunPeRefusesAPlacementItCannotMake) {
    scx_test::TempHostFolder host;
    scx_test::WriteHostFile(host.path() + "/data", "x");
    const std::string data = host.path() + "/data";
    struct Case {
        std::string argument;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {data, 2, "expected HOST=GUEST"},
        {data + "=placed.bin", 2, "expected HOST=GUEST"},
        {"=C:\\placed.bin", 2, "expected HOST=GUEST"},
        {data + "=C:\\", 2, "expected HOST=GUEST"},
        {data + "=C:\\dir\\", 2, "expected HOST=GUEST"},
        {data + "=C:\\dir\\..\\x", 2, "expected HOST=GUEST"},
        {data + "=C:\\a\\\\b", 2, "expected HOST=GUEST"},
        {data + "=C:\\a?b", 2, "expected HOST=GUEST"},
        {host.path() + "/missing=C:\\placed.bin", 1, "cannot read"},
        {data + "=C:\\boot.ini", 1, "was not placed"},
        {data + "=Q:\\placed.bin", 1, "was not placed"},
    };
    for (const Case& c : cases) {
        ScenarioOptions options;
        options.runPe = "--file '" + c.argument + "'";
        const ScenarioRun run = RunScenario("placed_files", Form::X86, options);
        EXPECT_EQ(run.status, c.status) << c.argument << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.argument << "\n" << run.output;
        EXPECT_TRUE(std::none_of(run.lines.begin(), run.lines.end(), [](const std::string& line) {
            return line.rfind("59 ", 0) == 0;
        })) << run.output;
    }
}

}  // namespace
