#include "tests/machine/support/cross_compile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace machinetest {

bool CrossCompiles(const std::string& compiler, const std::string& flags, const std::string& source,
                   const std::string& name, std::string* messages) {
    // Tests run in parallel, and several builds at once: each call has files of its own.
    static int calls = 0;
    const std::string unique = std::to_string(getpid()) + "_" + std::to_string(++calls);
    const std::string base =
        (std::filesystem::temp_directory_path() / (name + "_" + compiler + "_" + unique)).string();
    std::ofstream(base + ".c") << source;
    const std::string command =
        compiler + " -fsyntax-only " + flags + " " + base + ".c > " + base + ".log 2>&1";
    const bool compiled = std::system(command.c_str()) == 0;
    std::ifstream log(base + ".log");
    std::stringstream text;
    text << log.rdbuf();
    *messages = text.str();
    std::filesystem::remove(base + ".c");
    std::filesystem::remove(base + ".log");
    return compiled;
}

bool LayoutAgrees(bool wide, const std::string& includes, const LayoutChecks& checks,
                  const std::string& name, std::string* messages) {
    std::string source = includes + "#include <stddef.h>\n";
    for (const auto& [expression, value] : checks)
        source += "_Static_assert(" + expression + " == " + std::to_string(value) + "u, \"" +
                  expression + "\");\n";
    return CrossCompiles(wide ? "x86_64-w64-mingw32-gcc" : "i686-w64-mingw32-gcc", "", source, name,
                         messages);
}

}  // namespace machinetest
