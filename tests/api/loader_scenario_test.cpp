// mingw-w64 programs that load the loader DLL fixture, placed in the machine
// by run-pe --file, as a library and as a data file: its exports, its
// attaches, its module names and its resources. Each program's exit code
// holds one bit per failed check.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct LoaderScenario : ::testing::TestWithParam<Form> {
    // The DLL of the program's bitness at the path the programs load.
    ScenarioOptions Placed() const {
        ScenarioOptions options;
        options.runPe = "--file '" + LoaderFixture(GetParam(), "loader_dll") +
                        "=C:\\scenario\\loader_dll.dll'";
        return options;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, LoaderScenario, ::testing::ValuesIn(kForms), FormNamer());

int ModuleLoads(const ScenarioRun& run, const std::string& path) {
    int count = 0;
    for (const std::string& line : run.lines)
        count += line.rfind("65 ", 0) == 0 && line.size() >= path.size() &&
                 line.compare(line.size() - path.size(), path.size(), path) == 0;
    return count;
}

TEST_P(LoaderScenario, APlacedDllIsLoadedOnceAndItsExportsCalled) {
    const ScenarioRun run = RunScenario("loader_library", GetParam(), Placed());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(ModuleLoads(run, "C:\\scenario\\loader_dll.dll"), 1) << run.output;
}

TEST_P(LoaderScenario, ResourcesReadFromADataFileAndFromTheImage) {
    const ScenarioRun run = RunScenario("loader_resources", GetParam(), Placed());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

}  // namespace
