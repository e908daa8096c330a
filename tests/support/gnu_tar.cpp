#include "tests/support/gnu_tar.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/support/standin_root.h"

namespace scx_test {

namespace {

// Runs a shell command; its standard output, and its standard error as a
// failure of the test (tar warns there about anything it finds odd).
std::string Run(const std::string& command) {
    TempHostFolder scratch;
    const std::string errors = scratch.path() + "/stderr";
    std::string output;
    const int status = RunHostCommand(command + " 2>'" + errors + "'", &output);
    const std::string complaints = ReadHostFile(errors);
    EXPECT_EQ(status, 0) << command << "\n" << complaints;
    EXPECT_EQ(complaints, "") << command;
    return output;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// The archives end with one zero record, which GNU tar reads as the end but
// warns about unless told not to.
constexpr char kTar[] = "LC_ALL=C tar --warning=no-alone-zero-block ";

std::vector<std::string> TarListing(const std::string& archive) {
    return Lines(Run(std::string(kTar) + "--utc --numeric-owner -tvf " + ShellQuoted(archive)));
}

std::vector<std::string> TarNames(const std::string& archive) {
    return Lines(Run(std::string(kTar) + "-tf " + ShellQuoted(archive)));
}

std::map<std::string, std::string> TarExtract(const std::string& archive) {
    TempHostFolder folder;
    Run(std::string(kTar) + "-xf " + ShellQuoted(archive) + " -C " + ShellQuoted(folder.path()));
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        files[entry.path().filename().string()] = ReadHostFile(entry.path().string());
    }
    return files;
}

}  // namespace scx_test
