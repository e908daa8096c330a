// Scenario programs: C sources of tests/api/programs built by both mingw-w64
// compilers at build time (scourex_scenario_program in tests/api), run by
// the run-pe tool in a fresh machine. README.md says how to write one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/api/support/harness.h"

namespace apitest {

struct ScenarioOptions {
    // Imports the test expects to stop the run with event 52; any other
    // import without emulation fails the test before the run.
    std::vector<std::string> refused;
    // More run-pe options, such as "--budget 1000000".
    std::string runPe;
    // Runs run-pe under the seal-sockets launcher: the kernel kills it at
    // any socket system call (run-pe's status is then -1).
    bool sealed = false;
};

struct ScenarioRun {
    int status = -1;                 // run-pe's exit status
    int64_t exitCode = -1;           // of the first event 60, -1 without one
    std::vector<std::string> lines;  // run-pe's event lines, file bytes included
    std::string output;              // everything run-pe printed
};

// The built program (or DLL) of the form's bitness.
std::string ScenarioPath(std::string_view name, Form form);
// Checks the program's imports, then runs it (the 32-bit build on the
// 64-bit machine for Form::X86OnX64) with event 68's bytes printed.
ScenarioRun RunScenario(std::string_view name, Form form, const ScenarioOptions& options = {});

// A key's hex value on an event line, or nothing.
std::optional<uint64_t> LineValue(const std::string& line, std::string_view key);
// The bytes of the last event 68 for a guest path (compared without case).
std::optional<Bytes> WrittenFile(const ScenarioRun& run, std::string_view guestPath);

}  // namespace apitest
