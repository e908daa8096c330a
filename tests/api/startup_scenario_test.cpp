// Programs built by mingw-w64 run with a command line of their own: what the
// C runtime's start-up hands them, and clocks that read the same twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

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

// The imports a Visual C++ start-up or a message loop calls unconditionally
// are bound, and IsValidCodePage(1252) is TRUE: the program exits with 0, as
// under wine64.
TEST_P(StartupPrograms, FindTheImportsVisualCppStartUpsCall) {
    const ScenarioRun run = RunScenario("start_up_imports", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << "1 + the unbound slot, or 20 for IsValidCodePage";
}

// Exports XP had that real programs import (the distutils installers'
// IsValidLocale, the gcc run-time DLLs' GetThreadTimes,
// SetThreadPriorityBoost, VerSetConditionMask and VerifyVersionInfoW) are
// bound in both images and answer; the Windows build checks Windows' answers
// under wine64.
TEST_P(StartupPrograms, CallExportsRealProgramsImport) {
    const ScenarioRun run = RunScenario("xp_exports", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << "one bit per failed check";
}

uint32_t Read32(const Bytes& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

uint64_t Read64(const Bytes& bytes, size_t at) {
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// Every time value the program read reaches the host in its file: two runs
// write the same bytes, and each clock moves forward between the rounds.
TEST_P(StartupPrograms, WriteTheSameTimesTwice) {
    const ScenarioRun first = RunScenario("clock", GetParam());
    const ScenarioRun second = RunScenario("clock", GetParam());
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(second.exitCode, 0) << second.output;
    const std::optional<Bytes> values = WrittenFile(first, "clock.bin");
    ASSERT_TRUE(values) << first.output;
    EXPECT_EQ(WrittenFile(second, "clock.bin"), values);
    constexpr size_t kRecord = 60;  // ticks, FILETIME, native time, two calendars, counter
    ASSERT_EQ(values->size(), 4 * kRecord);
    for (size_t round = 1; round < 4; ++round) {
        const size_t now = round * kRecord;
        const size_t before = now - kRecord;
        EXPECT_GT(Read32(*values, now), Read32(*values, before)) << "ticks, round " << round;
        EXPECT_GT(Read64(*values, now + 4), Read64(*values, before + 4)) << "FILETIME";
        EXPECT_GT(Read64(*values, now + 52), Read64(*values, before + 52)) << "counter";
    }
    for (size_t round = 0; round < 4; ++round) {
        const auto record = values->begin() + static_cast<ptrdiff_t>(round * kRecord);
        // Local time is system time.
        EXPECT_TRUE(std::equal(record + 20, record + 36, record + 36)) << round;
    }
}

}  // namespace
