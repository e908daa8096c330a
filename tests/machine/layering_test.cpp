// The machine's layers stay one-way: the machine reads only the handlers'
// data headers (tables and built-in images) and none of the processor's
// core (its run loop, decoder and memory path), its core records none of
// api/, and the loader nothing of the processes, debugging or run layers
// above it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The api/ headers that hold data the machine reads, not handlers.
const std::set<std::string> kApiDataHeaders = {"api/tables.h", "api/images.h", "api/api_layout.h",
                                               "api/api_ids.h", "api/api_image_labels.h"};
// The layers above the loader.
const std::set<std::string> kAboveLoader = {
    "machine/processes.h", "machine/exceptions.h", "machine/threads.h", "machine/run.h",
    "machine/dispatch.h",  "machine/lifecycle.h",  "machine/host.h"};

std::vector<std::string> Includes(const std::string& text) {
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> found;
    std::istringstream lines(text);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line))
        if (std::regex_search(line, match, include))
            found.push_back(match[1]);
    return found;
}

// What the file at `path` (relative to the source root) includes against
// the rules; empty when it keeps to its layer.
std::vector<std::string> Violations(const std::string& path, const std::string& text) {
    const bool coreRecords = path == "machine/emu.h";
    const bool loader = path == "machine/loader.h" || path.starts_with("machine/loader/");
    std::vector<std::string> found;
    for (const std::string& header : Includes(text)) {
        const bool api = header.starts_with("api/");
        const bool processorInternals = header.starts_with("cpu/core/");
        if ((api && (coreRecords || !kApiDataHeaders.contains(header))) || processorInternals ||
            (loader && kAboveLoader.contains(header)))
            found.push_back(path + " includes " + header);
    }
    return found;
}

TEST(Layering, TheCheckCatchesAReachUpward) {
    struct Case {
        const char* path;
        const char* text;
        bool caught;
    };
    const Case cases[] = {
        {"machine/emu.h", "#include \"api/tables.h\"\n", true},
        {"machine/dispatch.h", "#include \"api/tables.h\"\n", false},
        {"machine/run/loop.cpp", "  #include \"api/files.h\"\n", true},
        {"machine/loader/binding.cpp", "#include \"machine/processes.h\"\n", true},
        {"machine/loader.h", "# include \"machine/exceptions.h\"\n", true},
        {"machine/loader/modules.cpp", "#include \"machine/heap.h\"\n", false},
        {"machine/lifecycle/machine.cpp", "#include \"machine/processes.h\"\n", false},
        {"machine/memory/access.cpp", "#include \"cpu/core/memory.h\"\n", true},
        {"machine/emu.h", "#include \"cpu/cpu.h\"\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Violations(c.path, c.text).empty(), !c.caught) << c.path << ": " << c.text;
}

TEST(Layering, TheMachineIncludesNothingAboveItsLayers) {
    const char* root = std::getenv("SCOUREX_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "SCOUREX_SOURCE_DIR names the source tree";
    size_t files = 0;
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(fs::path(root) / "machine")) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        ++files;
        std::ifstream file(entry.path());
        std::stringstream text;
        text << file.rdbuf();
        const std::string path = fs::relative(entry.path(), root).generic_string();
        for (const std::string& violation : Violations(path, text.str()))
            ADD_FAILURE() << violation;
    }
    EXPECT_GT(files, 50u);
}

}  // namespace
