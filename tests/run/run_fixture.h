// A stand-in machine for a run of TRemoverEx with the test remover, its
// console output captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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
    // The program's run of the test remover with these arguments, its
    // countdown too (ended at once): its exit status.
    uint32_t ExitStatusOf(std::vector<std::u16string> arguments);
    // ExitStatusOf with a fresh test remover whose heal cleans at once, and
    // `hook` seeing the stand-in's calls meanwhile.
    uint32_t ExitStatusWithHook(StandInFaultHook hook, void* context,
                                std::vector<std::u16string> arguments);
    // A scan-only run of `area` (host folder `hostFolder`, device path tail
    // "\files") reads its one file through a grant; killed before each
    // change it makes in turn, then one run over `elsewhere`: `asBefore`
    // checks the file each time, and no record is left.
    void ExpectEveryCutScanUndone(const std::string& hostFolder, const std::u16string& area,
                                  const std::u16string& elsewhere,
                                  const std::function<void()>& asBefore);
    // Files of drive C:, by their path below it ("files/a.exe").
    void Put(const std::string& path, const std::string& content);
    std::string Get(const std::string& path) const;
    bool Exists(const std::string& path) const;
    std::vector<std::string> Areas(const TRemoverEx& run) const;

    scx_test::TempStandInRoot root_;
    scx_test::StdioPipe output_{1};
};

// A run over drive D:, a host folder of its own holding D:\files, with
// C:\elsewhere for a run that keeps away from it.
class DiskDFixture : public RunFixture {
protected:
    void SetUp() override;
    std::string Files() const { return disk_.path() + "/files"; }

    scx_test::TempHostFolder disk_;
};

// A run as root beside another local user, in a scratch folder `top_` that
// the user can reach; skipped where root cannot make that user.
class BesideAnotherUserFixture : public RunFixture {
protected:
    void SetUp() override;

    scx_test::TempHostFolder top_;
};

// What another user does in their own folder once the walk has classified
// its first file (set `g_testRemover.onClassified` to RenameMidway): each
// rename in turn, from a child of that user (user 0: by this process); with
// `exchange`, the two names trade places.
struct Midway {
    struct Rename {
        std::string from;
        std::string to;
        bool exchange = false;
    };
    uid_t user = 0;
    std::string folder;
    std::vector<Rename> renames;
    bool done = false;
    int failed = 0;  // the first rename's failure (scx_test::RenameAsUser)
};
extern Midway g_midway;
void RenameMidway();

// What the program showed of a run in which D: went away: the one line that
// ends the area, saying `reason` and the error code, and the run's last line
// saying its work is not complete.
void ExpectDriveDLost(const std::string& shown, const std::string& reason);
