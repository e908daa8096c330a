#include "tests/machine/support/mingw_program.h"

#include <cstdio>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace machinetest {

ShellOutput Shell(const std::string& command) {
    ShellOutput out;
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

std::filesystem::path UniqueTempFolder(const std::string& name) {
    static int calls = 0;
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        (name + "_" + std::to_string(getpid()) + "_" + std::to_string(++calls));
    std::filesystem::create_directories(folder);
    // A machine folder made below it must be its owner's alone to write,
    // whatever the umask.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    return folder;
}

bool BuildMingwProgram(const std::string& compiler, const std::string& entrySymbol,
                       const std::string& source, const std::string& libraries,
                       const std::filesystem::path& exe, std::string* messages) {
    std::filesystem::path file = exe;
    file.replace_extension(".c");
    std::ofstream(file) << source;
    const ShellOutput compiled =
        Shell(compiler + " -nostdlib -nostartfiles -ffreestanding -Wl,-e," + entrySymbol + " -o " +
              exe.string() + " " + file.string() + " " + libraries + " 2>&1");
    *messages = compiled.text;
    return compiled.status == 0;
}

std::string Pefile(const std::filesystem::path& file, const std::string& expression) {
    return Shell("/usr/bin/python3 -c \"import pefile,sys; p=pefile.PE(sys.argv[1]); print(" +
                 expression + ")\" " + file.string())
        .text;
}

}  // namespace machinetest
