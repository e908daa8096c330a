// Scenario programs of the C runtime's file handlers, both bitnesses: files
// made, appended, sought, read back and removed through streams and
// descriptors, whose bytes reach the host as event 68; the FILE record's
// layout as the compiler's own headers give it; and a program with the C
// run-time's own start-up, which stops at the first start-up row the machine
// leaves unemulated.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "api/crt/files.h"
#include "api/tables.h"
#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct CrtFileScenarios : ::testing::TestWithParam<Form> {};

INSTANTIATE_TEST_SUITE_P(Forms, CrtFileScenarios, ::testing::ValuesIn(kForms), FormNamer());

Bytes BytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TEST_P(CrtFileScenarios, StreamsAndDescriptorsRoundTripTheirFiles) {
    const ScenarioRun run = RunScenario("crt_files", GetParam());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(WrittenFile(run, "crt_stream.txt"), BytesOf("alpha=42;line|!0123456789tail"));
    EXPECT_EQ(WrittenFile(run, "crt_wide.txt"), BytesOf(std::string_view("7\0abc", 5)));
    EXPECT_EQ(WrittenFile(run, "crt_fd.bin"), BytesOf("descriptor+end"));
    EXPECT_EQ(WrittenFile(run, "crt_unlink.bin"), BytesOf("x"));
}

template <typename Record>
Bytes LayoutOf() {
    return {offsetof(Record, ptr),    offsetof(Record, cnt),      offsetof(Record, base),
            offsetof(Record, flag),   offsetof(Record, file),     offsetof(Record, charbuf),
            offsetof(Record, bufsiz), offsetof(Record, tmpfname), sizeof(Record)};
}

// The program writes the header's offsets of _ptr, _cnt, _base, _flag,
// _file, _charbuf, _bufsiz and _tmpfname, the record's size and the values of
// _IOREAD, _IOWRT, _IOEOF and _IORW.
TEST_P(CrtFileScenarios, TheRecordIsLaidOutAsTheCompilersHeadersSay) {
    const ScenarioRun run = RunScenario("crt_file_layout", GetParam());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::optional<Bytes> layout = WrittenFile(run, "layout.bin");
    ASSERT_TRUE(layout) << run.output;
    const Bytes flags = {kCrtIoRead, kCrtIoWrite, kCrtIoEof, kCrtIoReadWrite};
    Bytes expected = GetParam() == Form::X64 ? LayoutOf<GuestFile64>() : LayoutOf<GuestFile32>();
    expected.insert(expected.end(), flags.begin(), flags.end());
    EXPECT_EQ(*layout, expected);
}

TEST_P(CrtFileScenarios, OwnStartUpStopsAtItsFirstUnemulatedStartUpRow) {
    ScenarioOptions options;
    // What the start-up code imports without emulation.
    options.refused = {"__C_specific_handler",
                       "__iob_func",
                       "__p__acmdln",
                       "__p__commode",
                       "__p__fmode",
                       "__set_app_type",
                       "__setusermatherr",
                       "_amsg_exit",
                       "_cexit",
                       "_initterm",
                       "_onexit",
                       "abort",
                       "puts",
                       "signal",
                       "vfprintf"};
    const ScenarioRun run = RunScenario("crt_own_startup", GetParam(), options);
    ASSERT_FALSE(run.lines.empty()) << run.output;
    // run-pe stops at the event with its reason; the machine is torn down whole.
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("run-pe: an API without emulation was called"), std::string::npos);
    std::string last;
    for (const std::string& line : run.lines)
        if (!line.empty() && line[0] >= '0' && line[0] <= '9')
            last = line;
    EXPECT_EQ(last.rfind("52 api-refused module=msvcrt.dll api=_initterm ", 0), 0u) << run.output;
    EXPECT_EQ(run.exitCode, -1) << "main never ran";
    for (const std::string& line : run.lines)
        EXPECT_EQ(line.find("58 fault"), std::string::npos) << line;
    // The row is one of the start-up rows the tables leave at slot 0.
    const DllDescriptor* msvcrt = ApiModule(ModuleNumber("msvcrt.dll"));
    const int32_t row = ApiFindRow(*msvcrt, "_initterm");
    ASSERT_GE(row, 0);
    EXPECT_EQ(msvcrt->slots[row].handler, nullptr);
    EXPECT_EQ(msvcrt->slots[row].outcome, 0);
}

}  // namespace
