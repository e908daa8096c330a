// GUI programs built by both mingw-w64 compilers and run through run-pe in
// the three forms: a host whose timer procedure ends it, and message loops
// that would wait for a person.
#include <gtest/gtest.h>

#include <string>

#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct GuiScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, GuiScenarios, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(GuiScenarios, TheHostEndsFromItsTimerProcedure) {
    const ScenarioRun run = RunScenario("gui_host", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// A box with only an OK button answers IDOK and the program goes on to its
// ExitProcess(0), as when its Windows build's one button is pressed under
// wine64.
TEST_P(GuiScenarios, AnOkBoxAnswersOk) {
    const ScenarioRun run = RunScenario("ok_box", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << "the box's answer when not IDOK";
}

// The last event line of a code, empty when none.
std::string LastLine(const ScenarioRun& run, const std::string& code) {
    std::string found;
    for (const std::string& line : run.lines)
        if (line.rfind(code + " ", 0) == 0)
            found = line;
    return found;
}

TEST_P(GuiScenarios, LoopsThatWouldWaitForAPerson) {
    struct Case {
        const char* commandLine;
        const char* api;
    };
    // MB_OK answers IDOK and the program goes on to the call that waits.
    for (const Case& c : {Case{"loop", "MessageBoxA"}, Case{"queue!", "GetMessageA"}}) {
        SCOPED_TRACE(c.commandLine);
        ScenarioOptions options;
        options.runPe = std::string("--command-line ") + c.commandLine;
        const ScenarioRun run = RunScenario("gui_loop", GetParam(), options);
        EXPECT_EQ(run.exitCode, -1) << run.output;
        const std::string line = LastLine(run, "54");
        EXPECT_NE(line.find(std::string("api=") + c.api + " "), std::string::npos) << run.output;
    }
}

}  // namespace
