// A program built by mingw-w64 at test time that calls ExitProcess(42) runs
// to its end in the machine, through run-pe as from the command line: its
// events, exactly, against what pefile reads of the built file; the same
// lines twice; nothing outside the stand-in's temporary folder opened and no
// socket made while the machine exists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "machine/emu.h"
#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;

constexpr char kProgram[] =
    "__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);\n"
    "void start(void) { ExitProcess(42); }\n";

struct Output {
    int status = -1;
    std::string text;
};

Output Shell(const std::string& command) {
    Output out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.text.append(buffer, n);
    const int status = pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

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
    const fs::path source = folder / "exit42.c";
    std::ofstream(source) << kProgram;
    built.exe = folder / "exit42.exe";
    const std::string compile =
        std::string(compiler) + " -nostdlib -nostartfiles -ffreestanding -Wl,-e," + entrySymbol +
        " -o " + built.exe.string() + " " + source.string() + " -lkernel32 2>&1";
    const Output compiled = Shell(compile);
    EXPECT_EQ(compiled.status, 0) << compiled.text;
    const Output read = Shell(
        "/usr/bin/python3 -c \"import pefile,sys; p=pefile.PE(sys.argv[1]); "
        "o=p.OPTIONAL_HEADER; print(o.ImageBase, o.ImageBase + "
        "o.AddressOfEntryPoint)\" " +
        built.exe.string());
    EXPECT_EQ(read.status, 0) << read.text;
    std::istringstream(read.text) >> built.base >> built.entry;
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
    fs::path folder = fs::temp_directory_path() / ("milestone_" + std::string(GetParam().name));
    fs::path root = folder / "root";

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
