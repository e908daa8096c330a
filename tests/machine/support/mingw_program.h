// Guest programs built by the mingw-w64 cross compilers at test time, and
// what python3-pefile reads of them.
#pragma once

#include <filesystem>
#include <string>

namespace machinetest {

// A program that calls ExitProcess(42) and nothing else.
constexpr char kExit42Program[] =
    "__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);\n"
    "void start(void) { ExitProcess(42); }\n";

struct ShellOutput {
    int status = -1;  // the exit status, -1 when the command did not exit
    std::string text;
};

// Runs a shell command and keeps its standard output.
ShellOutput Shell(const std::string& command);

// A folder of its own under the temporary folder: tests run side by side,
// in this process and in others.
std::filesystem::path UniqueTempFolder(const std::string& name);

// Compiles the C `source` without a C runtime into folder/name.exe, entered
// at `entrySymbol` and linked with `libraries`; `messages` gets what the
// compiler said. False when it failed.
bool BuildMingwProgram(const std::string& compiler, const std::string& entrySymbol,
                       const std::string& source, const std::string& libraries,
                       const std::filesystem::path& exe, std::string* messages);

// What python3-pefile prints for `expression` over `p`, the file's pefile.PE.
std::string Pefile(const std::filesystem::path& file, const std::string& expression);

}  // namespace machinetest
