// A program built by mingw-w64 at test time that calls ExitProcess(42) runs
// to its end in the machine, through run-pe as from the command line: its
// events, exactly, against what pefile reads of the built file; the same
// lines twice; nothing outside the stand-in's temporary folder opened and no
// socket made while the machine exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "machine/emu.h"
#include "machine/machine.h"
#include "tests/machine/support/mingw_program.h"

namespace {

namespace fs = std::filesystem;

using machinetest::Shell;
using Output = machinetest::ShellOutput;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

uint64_t Hex(const std::string& line, const std::string& key) {
    const std::regex pattern(" " + key + "=0x([0-9a-f]+)");
    std::smatch match;
    if (!std::regex_search(line, match, pattern))
        return ~0ull;
    return std::stoull(match[1].str(), nullptr, 16);
}

struct Built {
    fs::path exe;
    uint64_t base = 0;
    uint64_t entry = 0;
};

// Compiles the program and reads its image base and entry with pefile.
Built Build(const char* compiler, const char* entrySymbol, const fs::path& folder) {
    Built built;
    fs::create_directories(folder);
    built.exe = folder / "exit42.exe";
    std::string messages;
    EXPECT_TRUE(machinetest::BuildMingwProgram(compiler, entrySymbol, machinetest::kExit42Program,
                                               "-lkernel32", built.exe, &messages))
        << messages;
    std::istringstream(
        machinetest::Pefile(built.exe,
                            "p.OPTIONAL_HEADER.ImageBase, p.OPTIONAL_HEADER.ImageBase + "
                            "p.OPTIONAL_HEADER.AddressOfEntryPoint")) >>
        built.base >> built.entry;
    EXPECT_NE(built.entry, 0u);
    return built;
}

struct Milestone {
    const char* name;
    const char* compiler;
    const char* entrySymbol;
    const char* options;
    uint64_t createdFlags;
};

const Milestone kMilestones[] = {
    {"X86", "i686-w64-mingw32-gcc", "_start", "", 4},
    {"X64", "x86_64-w64-mingw32-gcc", "start", "", 6},
    {"X86OnTheX64Machine", "i686-w64-mingw32-gcc", "_start", "--x64 ", 4},
};

struct ExitProcessMilestone : ::testing::TestWithParam<Milestone> {
    // Tests of one form run side by side, and other builds of the tree may run theirs too.
    fs::path folder = machinetest::UniqueTempFolder("milestone_" + std::string(GetParam().name));
    fs::path root = folder / "root";

    ~ExitProcessMilestone() override {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    Output RunPe(const Built& built, const std::string& prefix = "") {
        return Shell("SCOUREX_ROOT=" + root.string() + " " + prefix + SCOUREX_RUN_PE + " " +
                     GetParam().options + built.exe.string() + " 2>&1");
    }
};

TEST_P(ExitProcessMilestone, RunsToItsEndWithTheseEvents) {
    const Milestone& m = GetParam();
    const Built built = Build(m.compiler, m.entrySymbol, folder);
    const Output first = RunPe(built);
    EXPECT_EQ(first.status, 0) << first.text;
    const std::vector<std::string> lines = Lines(first.text);
    ASSERT_EQ(lines.size(), 8u) << first.text;
    EXPECT_TRUE(lines[0].rfind("59 process-created ", 0) == 0) << lines[0];
    EXPECT_EQ(Hex(lines[0], "flags"), m.createdFlags) << lines[0];
    EXPECT_TRUE(lines[1].rfind("65 module-loaded ", 0) == 0) << lines[1];
    EXPECT_EQ(Hex(lines[1], "base"), built.base) << lines[1];
    EXPECT_EQ(Hex(lines[1], "entry"), built.entry) << lines[1];
    EXPECT_NE(lines[2].find("ntdll.dll"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("kernel32.dll"), std::string::npos) << lines[3];
    const uint64_t ntdll = Hex(lines[2], "base");
    char apc[128];
    std::snprintf(apc, sizeof apc, "63 entry kind=0x1 args=0x0,0x%llx,0x0",
                  static_cast<unsigned long long>(ntdll));
    EXPECT_EQ(lines[4], apc);
    EXPECT_EQ(lines[5], "63 entry kind=0x2");
    EXPECT_TRUE(lines[6].rfind("60 process-ended exit=0x2a reason=0x4 started=0x1 ", 0) == 0)
        << lines[6];
    EXPECT_TRUE(lines[7].rfind("48 stopped ", 0) == 0) << lines[7];

    const Output second = RunPe(built);
    EXPECT_EQ(second.text, first.text) << "the machine reads no host clock";
}

// From creation to destruction: the only files opened after the sample is
// read are under the stand-in's WINDOWS/Temp, and no socket is made.
TEST_P(ExitProcessMilestone, SealedUnderStrace) {
    const Built built = Build(GetParam().compiler, GetParam().entrySymbol, folder);
    const fs::path log = folder / "strace.log";
    // LeakSanitizer cannot run under ptrace; the untraced runs check leaks.
    const Output traced =
        RunPe(built, "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "
                     "strace -f -qq -e trace=open,openat,creat,socket -o " +
                         log.string() + " ");
    ASSERT_EQ(traced.status, 0) << traced.text;
    std::ifstream in(log);
    bool sampleRead = false;
    const std::string temp = (root / "drive_c" / "WINDOWS" / "Temp").string();
    for (std::string line; std::getline(in, line);) {
        EXPECT_EQ(line.find("socket("), std::string::npos) << line;
        if (line.find(built.exe.string()) != std::string::npos) {
            sampleRead = true;
            continue;
        }
        if (sampleRead && line.find("open") != std::string::npos) {
            EXPECT_NE(line.find(temp), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(sampleRead);
}

INSTANTIATE_TEST_SUITE_P(Mingw, ExitProcessMilestone, ::testing::ValuesIn(kMilestones),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
