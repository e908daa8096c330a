// A stand-in machine for a run of TRemoverEx with the test remover, its
// console output captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remover/app.h"
#include "tests/run/test_remover.h"
#include "tests/support/standin_root.h"

class RunFixture : public ::testing::Test {
protected:
    void SetUp() override;

    // Runs `run` as "C:\rmtest.nt" with these arguments.
    uint32_t RunWith(TRemoverEx& run, std::vector<std::u16string> arguments,
                     const RemoverTableRow* row = kTestTable);
    // Files of drive C:, by their path below it ("files/a.exe").
    void Put(const std::string& path, const std::string& content);
    std::string Get(const std::string& path) const;
    bool Exists(const std::string& path) const;
    std::vector<std::string> Areas(const TRemoverEx& run) const;

    scx_test::TempStandInRoot root_;
    scx_test::StdioPipe output_{1};
};
