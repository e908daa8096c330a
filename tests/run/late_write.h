// Another program that holds a file open, as its user's program would, and
// writes to it at one step of its heal: the write is never lost, and the
// heal says so.
#pragma once

#include <functional>
#include <string>

namespace late_write {

// What one run of a heal showed: the console and the log.
struct Said {
    std::string shown;
    std::string log;
};

// The file `host` (a file of `deviceFolder`, "\files", alone there with
// `infected`, which keeps the test remover's mark in its first 16 bytes),
// named `dos` by the run, is written by another program at each moment
// in turn, through a descriptor that program opened before the run, in
// place: its bytes rewritten at their size, and cut to its first 16 (not
// under the scan, where the write time the heal compares is the scan's last
// look). `heal` runs the heal once (the file as `infected` again first).
// Each time the file is left with that program's bytes, as the same file,
// nothing else is left in its folder nor any record, and the console and
// the log say the file changed while it was healed.
void ExpectEveryLateWriteWins(const std::string& host, const std::u16string& deviceFolder,
                              const std::string& dos, const std::string& infected,
                              const std::function<Said()>& heal);

}  // namespace late_write
