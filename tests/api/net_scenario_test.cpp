// The network's scenario programs in the three forms, each run plainly and
// under the seal-sockets launcher with the same event lines; the download's
// file read by pefile as the built-in stub program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/images.h"
#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct NetScenarios : ::testing::TestWithParam<Form> {
    // The plain run, after checking that the sealed one printed the same.
    ScenarioRun Run(const char* program) {
        const ScenarioRun plain = RunScenario(program, GetParam());
        ScenarioOptions sealed;
        sealed.sealed = true;
        const ScenarioRun underSeal = RunScenario(program, GetParam(), sealed);
        EXPECT_EQ(underSeal.status, plain.status) << underSeal.output;
        EXPECT_EQ(underSeal.lines, plain.lines);
        return plain;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, NetScenarios, ::testing::ValuesIn(kForms), FormNamer());

const std::string* LineOf(const ScenarioRun& run, const char* prefix) {
    for (const std::string& line : run.lines)
        if (line.rfind(prefix, 0) == 0)
            return &line;
    return nullptr;
}

TEST_P(NetScenarios, ABotMeetsTheEndOfTheNetworkInRecv) {
    const ScenarioRun run = Run("net_outside");
    EXPECT_EQ(run.status, 1) << "run-pe reports the wait:\n" << run.output;
    EXPECT_EQ(run.exitCode, -1) << "a failed check exits with its bit:\n" << run.output;
    const std::string* waits = LineOf(run, "54 ");
    ASSERT_NE(waits, nullptr) << run.output;
    EXPECT_NE(waits->find("api=recv "), std::string::npos) << *waits;
}

TEST_P(NetScenarios, LoopbackSocketsTalk) {
    const ScenarioRun run = Run("net_loopback");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

// The child's event 60 comes first: the downloaded program ran and ended
// with 1; then InternetReadFile waits for the outside.
TEST_P(NetScenarios, ADownloaderRunsWhatItFetched) {
    const ScenarioRun run = Run("net_download");
    EXPECT_EQ(run.status, 1) << "run-pe reports the wait:\n" << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const std::string* waits = LineOf(run, "54 ");
    ASSERT_NE(waits, nullptr) << run.output;
    EXPECT_NE(waits->find("api=InternetReadFile "), std::string::npos) << *waits;

    const std::optional<Bytes> fetched = WrittenFile(run, "a.exe");
    ASSERT_TRUE(fetched.has_value()) << run.output;
    Bytes stub(kApiStubProgramX86.bytes, kApiStubProgramX86.bytes + kApiStubProgramX86.size);
    ASSERT_EQ(fetched->size(), stub.size());
    for (size_t i = 0; i < stub.size(); ++i) {
        if (i != 0x7F) {
            ASSERT_EQ((*fetched)[i], stub[i]) << "offset " << i;
        }
    }
    EXPECT_EQ((*fetched)[0x7F], 1);
    EXPECT_TRUE(WrittenFile(run, "uhddrtd.exe").has_value()) << run.output;

    // pefile's reading: the 32-bit GUI program with its imports.
    // The forms run in parallel: each has a file of its own.
    const std::string path = testing::TempDir() + "net_download_fetched_" +
                             std::to_string(static_cast<int>(GetParam())) + "_" +
                             std::to_string(getpid()) + ".exe";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(fetched->data()), std::streamsize(fetched->size()));
    const std::string command =
        "/usr/bin/python3 -c \"import pefile, sys; pe = pefile.PE(sys.argv[1]); "
        "o = pe.OPTIONAL_HEADER; "
        "print(hex(pe.FILE_HEADER.Machine), hex(o.ImageBase), hex(o.AddressOfEntryPoint), "
        "o.Subsystem, [s.Name.rstrip(b'\\\\0').decode() for s in pe.sections], "
        "sorted(d.dll.decode().lower() + '!' + i.name.decode() "
        "for d in pe.DIRECTORY_ENTRY_IMPORT for i in d.imports))\" " +
        path;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512];
    while (std::fgets(line, sizeof line, pipe))
        output += line;
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::remove(path.c_str());
    EXPECT_EQ(output,
              "0x14c 0x1000000 0x1020 2 ['.text', '.data', '.reloc'] "
              "['kernel32.dll!ExitProcess', 'urlmon.dll!URLDownloadToFileA']\n");
}

}  // namespace
