// The calendar and the command-line splitting, against Python's datetime and
// subprocess.list2cmdline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/startup.h"
#include "tests/support/standin_root.h"

namespace {

std::string Script(const char* name) {
    std::ifstream file(std::string(getenv("SCOUREX_SOURCE_DIR")) + "/tests/api/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string FromHex(const std::string& field) {
    std::string out;
    for (size_t i = 1; i + 1 < field.size(); i += 2)
        out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    return out;
}

TEST(Calendar, AgreesWithPythonBothWays) {
    std::istringstream lines(scx_test::RunHostPython(Script("calendar_oracle.py"), ""));
    uint64_t fileTime;
    unsigned f[8];
    int cases = 0;
    while (lines >> fileTime >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6] >> f[7]) {
        const ApiSystemTime expected{uint16_t(f[0]), uint16_t(f[1]), uint16_t(f[2]), uint16_t(f[3]),
                                     uint16_t(f[4]), uint16_t(f[5]), uint16_t(f[6]), uint16_t(f[7])};
        const ApiSystemTime got = ApiFileTimeToCalendar(fileTime);
        ASSERT_EQ(0, std::memcmp(&got, &expected, sizeof got)) << fileTime;
        ApiSystemTime withoutWeekday = expected;
        withoutWeekday.dayOfWeek = 6;  // ignored
        uint64_t back = 0;
        ASSERT_TRUE(ApiCalendarToFileTime(withoutWeekday, &back)) << fileTime;
        ASSERT_EQ(back, fileTime);
        ++cases;
    }
    EXPECT_EQ(cases, 8399 * 24 + 20000);
}

TEST(Calendar, RefusesInvalidDates) {
    const struct {
        ApiSystemTime time;
        bool valid;
    } cases[] = {
        {{1601, 1, 0, 1, 0, 0, 0, 0}, true},
        {{1600, 12, 0, 31, 23, 59, 59, 999}, false},
        {{1900, 2, 0, 29, 0, 0, 0, 0}, false},
        {{2000, 2, 0, 29, 0, 0, 0, 0}, true},
        {{2001, 13, 0, 1, 0, 0, 0, 0}, false},
        {{2001, 0, 0, 1, 0, 0, 0, 0}, false},
        {{2001, 4, 0, 31, 0, 0, 0, 0}, false},
        {{2001, 4, 0, 0, 0, 0, 0, 0}, false},
        {{2001, 1, 0, 1, 24, 0, 0, 0}, false},
        {{2001, 1, 0, 1, 0, 60, 0, 0}, false},
        {{2001, 1, 0, 1, 0, 0, 60, 0}, false},
        {{2001, 1, 0, 1, 0, 0, 0, 1000}, false},
        // The last whole millisecond inside 64 bits, and the next day.
        {{60056, 5, 0, 28, 5, 36, 10, 955}, true},
        {{60056, 5, 0, 29, 0, 0, 0, 0}, false},
        {{65535, 12, 0, 31, 0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        uint64_t fileTime = 0x1234;
        EXPECT_EQ(ApiCalendarToFileTime(c.time, &fileTime), c.valid) << c.time.year << "-" << c.time.month;
        if (!c.valid) {
            EXPECT_EQ(fileTime, 0x1234u);
        }
    }
    uint64_t zero = 1;
    ASSERT_TRUE(ApiCalendarToFileTime({1601, 1, 0, 1, 0, 0, 0, 0}, &zero));
    EXPECT_EQ(zero, 0u);
    const ApiSystemTime top = ApiFileTimeToCalendar(~0ull);
    EXPECT_EQ(top.year, 60056);
    EXPECT_EQ(ApiFileTimeToCalendar(0).dayOfWeek, 1);
}

TEST(SplitCommandLine, FollowsTheRuntimeRules) {
    const struct {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"prog", {"prog"}},
        {"", {""}},
        {"\"C:\\a b\\p.exe\" x", {"C:\\a b\\p.exe", "x"}},
        {"p\\\"q r", {"p\\q r"}},  // the program name keeps backslashes, quotes toggle
        {"p \"two words\" z", {"p", "two words", "z"}},
        {"p a\\\"b", {"p", "a\"b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},
        {"p a\"\"b", {"p", "ab"}},
        {"p a\\\\b \\\\", {"p", "a\\\\b", "\\\\"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \t  a\t\tb  ", {"p", "a", "b"}},
        {"p \"\"", {"p", ""}},
        {"p \"open ended", {"p", "open ended"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ApiSplitCommandLine(c.text), c.args) << c.text;
}

TEST(SplitCommandLine, SplitsWhatList2cmdlineQuotes) {
    std::istringstream lines(scx_test::RunHostPython(Script("split_oracle.py"), ""));
    std::string line;
    int cases = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        fields >> field;
        const std::string text = FromHex(field);
        std::vector<std::string> expected{"C:\\tools\\prog.exe"};
        while (fields >> field)
            expected.push_back(FromHex(field));
        ASSERT_EQ(ApiSplitCommandLine(text), expected) << text;
        ++cases;
    }
    EXPECT_EQ(cases, 5000);
}

}  // namespace
