// Programs built by both mingw-w64 compilers run the string, memory,
// formatting, code-page, locale and Char functions over their own buffers,
// and the answers Windows gives to a null string and a FILETIME past 2^63;
// each failed check is one bit of the exit code.
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Forms, StringPrograms, ::testing::ValuesIn(apitest::kForms),
                         apitest::FormNamer());

}  // namespace
