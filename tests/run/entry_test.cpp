// The entry's command-line split, the table's lookups, and the Linux entry's
// program path and argument rewriting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "native/entry.h"
#include "native/linux/entry.h"
#include "nt/posix/standin.h"
#include "remover/main.h"
#include "remover/table.h"
#include "tests/support/standin_root.h"

namespace {

using scx_test::Narrow;
using scx_test::Wide;

std::vector<std::string> Split(const std::string& line, const std::string& image = "prog.nt") {
    std::u16string imageText = Wide(image);
    std::u16string lineText = Wide(line);
    char16_t* list[kMostArguments];
    const uint32_t count = SplitCommandLine(imageText.data(), lineText.data(), list);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.push_back(Narrow(list[i]));
    }
    return out;
}

TEST(CommandLine, SplitCases) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Split("prog \"C:\\Program Files\"  -log  x.txt"),
              (V{"prog.nt", "C:\\Program Files", "-log", "x.txt"}));
    EXPECT_EQ(Split("\"C:\\my prog.nt\" a"), (V{"prog.nt", "a"}));
    EXPECT_EQ(Split("prog \"unclosed quote runs to the end"),
              (V{"prog.nt", "unclosed quote runs to the end"}));
    EXPECT_EQ(Split("prog a\tb c"), (V{"prog.nt", "a\tb", "c"}));
    EXPECT_EQ(Split("  \t prog   a   "), (V{"prog.nt", "a"}));
    EXPECT_EQ(Split("prog \\??\\C:\\x \"\\??\\D:\\y z\""), (V{"prog.nt", "C:\\x", "D:\\y z"}));
    EXPECT_EQ(Split("prog", "\\??\\C:\\Windows\\system32\\rmslt.nt"),
              (V{"C:\\Windows\\system32\\rmslt.nt"}));
    EXPECT_EQ(Split("prog \"\" x"), (V{"prog.nt", "", "x"}));
    std::string many = "prog";
    for (int i = 1; i <= 40; ++i) {
        many += " a" + std::to_string(i);
    }
    const V kept = Split(many);
    ASSERT_EQ(kept.size(), 32u);
    EXPECT_EQ(kept[31], "a31");
}

TEST(RemoverTable, Lookups) {
    ASSERT_NE(FindRemoverById(u"RMVIRUT"), nullptr);
    EXPECT_EQ(Narrow(FindRemoverById(u"RMVIRUT")->virusName), "Win32/Virut");
    EXPECT_EQ(FindRemoverById(u"rmvirus"), nullptr);
    EXPECT_EQ(Narrow(FindRemoverByClassName("removersality")->shortId), "rmslt");
    EXPECT_EQ(FindRemoverByClassName("NoIdentification"), nullptr);
    EXPECT_EQ(Narrow(FindRemoverByVirusName(u"win32/virut.A")->shortId), "rmvirut");
    EXPECT_EQ(FindRemoverByVirusName(u"Win32/Vir"), nullptr);
    // Tanatos and Sality are distinct rows; the first prefix wins.
    EXPECT_EQ(Narrow(FindRemoverByVirusName(u"Win32/Tanatos.B")->shortId), "rmtanat");
    EXPECT_EQ(Narrow(GetDefaultRemover()->shortId), "rmprtctr");
    size_t rows = 0;
    while (kRemoverTable[rows].virusName != nullptr) {
        ++rows;
    }
    EXPECT_EQ(rows, 23u);
}

TEST(RemoverTable, RowByProgramName) {
    EXPECT_EQ(Narrow(SelectRemover(u"C:\\WINDOWS\\system32\\RMVIRUT.NT")->shortId), "rmvirut");
    EXPECT_EQ(Narrow(SelectRemover(u"rmslt.nt")->shortId), "rmslt");
    // Only the last extension is cut.
    EXPECT_EQ(Narrow(SelectRemover(u"C:\\rmvirut.backup.nt")->shortId), "rmprtctr");
    EXPECT_EQ(Narrow(SelectRemover(u"Z:\\opt\\scourex\\ScourexNative64.nt")->shortId), "rmprtctr");
}

class LinuxEntry : public ::testing::Test {
protected:
    scx_test::TempStandInRoot root_;
    scx_test::TempHostFolder host_;
};

TEST_F(LinuxEntry, ProgramPathAsInvoked) {
    const std::string bin = host_.path() + "/bin";
    mkdir(bin.c_str(), 0755);
    scx_test::WriteHostFile(bin + "/ScourexNative64", "");
    chmod((bin + "/ScourexNative64").c_str(), 0755);
    ASSERT_EQ(symlink((bin + "/ScourexNative64").c_str(), (bin + "/rmvirut").c_str()), 0);
    std::string program;
    std::string error;
    const std::string path = "/nonexistent:" + bin;
    ASSERT_TRUE(LinuxProgramPath("rmvirut", path.c_str(), "/", &program, &error)) << error;
    EXPECT_EQ(program, bin + "/rmvirut");  // the link, not its target
    ASSERT_TRUE(LinuxProgramPath("./bin/../bin/rmvirut", nullptr, host_.path(), &program, &error));
    EXPECT_EQ(program, bin + "/rmvirut");
    EXPECT_FALSE(LinuxProgramPath("rmnothing", path.c_str(), "/", &program, &error));

    std::u16string image;
    ASSERT_TRUE(LinuxImagePathName(bin + "/rmvirut", &image));
    std::string expected = "\\??\\Z:" + bin + "\\rmvirut.nt";
    for (char& c : expected) {
        c = c == '/' ? '\\' : c;
    }
    EXPECT_EQ(Narrow(image), expected);
    ASSERT_TRUE(LinuxImagePathName(bin + "/rmvirut.backup", &image));
    EXPECT_EQ(Narrow(image).substr(Narrow(image).rfind('\\') + 1), "rmvirut.backup");
    // Inside the machine's C: folder the program has its C: path.
    ASSERT_TRUE(LinuxImagePathName(root_.DriveC() + "/rmslt", &image));
    EXPECT_EQ(Narrow(image), "\\??\\C:\\rmslt.nt");
}

// Without the host's mount table the program stops before anything is
// walked, with one line saying why and exit status 1: another account's
// mount could not be told from the rest. Once the table can be read, the
// machine is set up.
TEST_F(LinuxEntry, AMountTableThatCannotBeReadStopsTheProgram) {
    const auto failRead = [](void*, const StandInFaultEvent& event) {
        return event.op == StandInOp::MountTable ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
    };
    StandInSetFaultHook(failRead, nullptr);
    EXPECT_EQ(StandInRestart(), 0u);
    std::string program = root_.DriveC() + "/rmvirut";
    char* argv[] = {program.data(), nullptr};
    std::string said;
    int status = 0;
    {
        scx_test::StdioPipe errors(2);
        status = LinuxMain(1, argv);
        said = errors.Read();
    }
    StandInSetFaultHook(nullptr, nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said,
              "ScourexNative64: the host's mount table cannot be read, so no folder is walked: "
              "/proc/self/mountinfo: Input/output error\n");
    EXPECT_EQ(StandInMountTableRefusal(), "");
    EXPECT_EQ(StandInMachineFolderRefusal(), "");
}

TEST_F(LinuxEntry, ArgumentsAreRewrittenForTheRun) {
    const struct {
        std::string argument;
        std::string expected;
    } cases[] = {
        {"/boot", "/boot"},
        {"/NoHeal", "/NoHeal"},
        {"-log", "-log"},
        {"/nonexistent/me/x.exe", "Z:\\nonexistent\\me\\x.exe"},
        {"/boot/", "Z:\\boot\\"},
        {"/log/", "Z:\\log\\"},
        {"sub/dir/x.exe", "sub\\dir\\x.exe"},
        {"C:/x/y", "C:\\x\\y"},
        {"c:\\x", "c:\\x"},
        {"<all>", "<all>"},
        {"C:", "C:"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Narrow(LinuxRewriteArgument(c.argument)), c.expected) << c.argument;
    }
    EXPECT_EQ(Narrow(LinuxRewriteArgument(root_.DriveC() + "/samples")), "C:\\samples");
    // Names the stand-in maps: a backslash in a Linux name stays part of it.
    EXPECT_EQ(LinuxRewriteArgument("a\\b/c\xff"), u"a\xDC5C" u"b\\c\xDCFF");
}

TEST(LinuxCommandLine, QuotesWhatNeedsIt) {
    std::u16string line;
    std::string error;
    ASSERT_TRUE(LinuxCommandLine({u"Z:\\p q\\prog.nt", u"a b", u"c\td", u"", u"x"}, &line, &error));
    EXPECT_EQ(Narrow(line), "\"Z:\\p q\\prog.nt\" \"a b\" \"c\td\" \"\" x");
    // The round trip through the entry's split gives the arguments back.
    std::u16string image = u"prog.nt";
    char16_t* list[kMostArguments];
    ASSERT_EQ(SplitCommandLine(image.data(), line.data(), list), 5u);
    EXPECT_EQ(Narrow(list[1]), "a b");
    EXPECT_EQ(Narrow(list[2]), "c\td");
    EXPECT_EQ(Narrow(list[3]), "");
    EXPECT_FALSE(LinuxCommandLine({u"prog", u"say \"hi\""}, &line, &error));
    EXPECT_NE(error.find("double quote"), std::string::npos);
    EXPECT_FALSE(LinuxCommandLine({u"prog", std::u16string(40000, u'a')}, &line, &error));
}

}  // namespace
