// Helpers of the removers' tests: a remover installed in an engine and run
// over memory streams, and whole runs over a stand-in machine.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "remover/app.h"
#include "tests/support/pe_kit.h"
#include "tests/support/standin_root.h"

namespace scx_test {

// The row of the build's table with this short id; fails the test when none.
const RemoverTableRow& Row(const char16_t* shortId);

// A clean host built by mingw-w64 at build time: "host.exe" (a console
// program importing the kernel32 calls the families' stand-ins make) or
// "host_dll.dll".
Bytes MingwHost(const char* name);

// The flat binary nasm makes of `source` (`nasm -f bin`); empty, and the
// test failed, when nasm refuses it.
Bytes Assemble(const std::string& source);

// One engine with one remover installed, scanning and healing memory files.
class Engine {
public:
    explicit Engine(const char16_t* shortId);
    // Scans the bytes as a new file; the file stays open for Heal.
    void Scan(const Bytes& bytes);
    int32_t status() const { return run_.Descriptor()->status; }
    uint32_t action() const { return run_.Descriptor()->action; }
    // The heal's result; the healed bytes are in `healed`.
    uint32_t Heal();
    Bytes healed;
    TRemoverEx& run() { return run_; }

private:
    TRemoverEx run_;
    std::unique_ptr<ZamtorBasMemoryStream> file_;
};

// A run of the build's removers over drive C: of a stand-in machine.
class RemoverRun : public ::testing::Test {
protected:
    void SetUp() override;
    // Runs the remover with this short id with a log and these arguments;
    // gives the log's text without its CRs.
    std::string RunRemover(const char16_t* shortId, std::vector<std::u16string> arguments,
                           bool postLogon = false);
    // Files of drive C:, by their path below it ("files/a.exe").
    void Put(const std::string& path, const Bytes& content);
    Bytes Get(const std::string& path) const;
    bool Exists(const std::string& path) const;

    TempStandInRoot root_;
    StdioPipe output_{1};
};

}  // namespace scx_test
