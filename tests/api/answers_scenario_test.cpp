// mingw-w64 programs over the answers installers lean on (path shapes and
// attributes, rows that compare, delete or fail, errno per thread, the
// critical-section debug record, and what an uninstaller does: registry trees
// deleted by their enumerated names, folders emptied by deletes, MulDiv and
// IsWow64Process), and a silent installer made by makensis,
// run through run-pe in each form; each reports through its exit code, as its
// x64 build does under wine64.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct AnswersScenario : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, AnswersScenario, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(AnswersScenario, ProgramsCheckTheirCases) {
    for (const char* program : {"paths_and_attributes", "answered_rows", "crt_errno_threads",
                                "sync_debug_record", "uninstall_rows"}) {
        SCOPED_TRACE(program);
        const ScenarioRun run = RunScenario(program, GetParam());
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }
}

// The installer extracts a file and reads it back, asks for the user's
// application data and desktop folders, deletes a registry key tree and
// overwrites a file only by a newer one; under wine64 it ends with 0. Its
// stub imports window calls that a silent run never makes.
TEST_P(AnswersScenario, SilentInstallerEndsAsUnderWine) {
    ScenarioOptions options;
    options.refused = {"CreateBrushIndirect", "CreateFontIndirectW", "CheckDlgButton",
                       "CloseClipboard",      "GetWindowLongPtrW",   "SetClassLongPtrW",
                       "SetWindowLongPtrW"};
    const ScenarioRun run = RunScenario("installer", GetParam(), options);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// The installer writes a registry tree with subkeys, files in a folder and
// its uninstaller, and starts it; the uninstaller deletes the files, removes
// the folders and deletes the tree by its enumerated names, and both end with
// 0, as under wine64.
TEST_P(AnswersScenario, UninstallerLeavesNothingAsUnderWine) {
    ScenarioOptions options;
    options.refused = {"CreateBrushIndirect", "CreateFontIndirectW", "CheckDlgButton",
                       "CloseClipboard",      "GetWindowLongPtrW",   "SetClassLongPtrW",
                       "SetWindowLongPtrW"};
    const ScenarioRun run = RunScenario("uninstaller", GetParam(), options);
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<uint64_t> exits;
    for (const std::string& line : run.lines)
        if (line.rfind("60 ", 0) == 0)
            exits.push_back(LineValue(line, "exit").value_or(~0ull));
    EXPECT_EQ(exits, (std::vector<uint64_t>{0, 0})) << run.output;
}

}  // namespace
