#include "tests/machine/support/cross_compile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace machinetest {

bool CrossCompiles(const std::string& compiler, const std::string& flags, const std::string& source,
                   const std::string& name, std::string* messages) {
    const std::string base =
        (std::filesystem::temp_directory_path() / (name + "_" + compiler)).string();
    std::ofstream(base + ".c") << source;
    const std::string command =
        compiler + " -fsyntax-only " + flags + " " + base + ".c > " + base + ".log 2>&1";
    const bool compiled = std::system(command.c_str()) == 0;
    std::ifstream log(base + ".log");
    std::stringstream text;
    text << log.rdbuf();
    *messages = text.str();
    return compiled;
}

}  // namespace machinetest
