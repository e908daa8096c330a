// Programs built by both mingw-w64 compilers run the string, memory,
// formatting, code-page, locale and Char functions over their own buffers,
// and the answers Windows gives to a null string and a FILETIME past 2^63;
// each failed check is one bit of the exit code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/api/support/scenario.h"

namespace {

using apitest::Form;

class StringPrograms : public ::testing::TestWithParam<Form> {};

TEST_P(StringPrograms, RunEveryCheckClean) {
    for (const char* name : {"strings_crt", "strings_locale", "windows_answers"}) {
        const apitest::ScenarioRun run = apitest::RunScenario(name, GetParam());
        EXPECT_EQ(run.status, 0) << name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, 0) << name << "\n" << run.output;
    }
}

// The text answers an installer leans on, each program checked under wine64
// too: the format engine's size prefixes and string widths, conversions and
// comparisons.
TEST_P(StringPrograms, AnswerTextAsWindows) {
    for (const char* name : {"text_format", "text_codepage", "text_compare"}) {
        const apitest::ScenarioRun run = apitest::RunScenario(name, GetParam());
        EXPECT_EQ(run.status, 0) << name << "\n" << run.output;
        EXPECT_EQ(run.exitCode, 0) << name << "\n" << run.output;
    }
}

// Wide names and text an installer writes in any language come back whole
// from the registry, the file system and a child's command line, and as
// code page 1252 through the ANSI forms; checked under wine64 too.
// The program's own child ends first, with 0x55; the program's end is the
// last event 60.
TEST_P(StringPrograms, KeepWideTextWhole) {
    const apitest::ScenarioRun run = apitest::RunScenario("wide_names", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    std::vector<uint64_t> exits;
    for (const std::string& line : run.lines)
        if (line.starts_with("60 "))
            exits.push_back(apitest::LineValue(line, "exit").value_or(~0ull));
    EXPECT_EQ(exits, (std::vector<uint64_t>{0x55, 0})) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Forms, StringPrograms, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

}  // namespace
