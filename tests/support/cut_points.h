// What a kill would leave of one folder at every point of a run: a fault hook
// that copies the folder's files before each change the stand-in is about to
// make below it (creations, writes, information set, deletions, security),
// and can fail one of those changes instead.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nt/posix/standin.h"

namespace scx_test {

// A folder's files by name (no subfolders), with their bytes.
using FolderState = std::map<std::string, std::string>;

FolderState ReadFolderState(const std::string& hostFolder);
// Makes the folder hold exactly these files.
void WriteFolderState(const std::string& hostFolder, const FolderState& state);

class CutPoints {
public:
    // `hostFolder` on the host; `deviceFolder` is its device path's tail
    // ("\files"), which names the changes to follow.
    CutPoints(std::string hostFolder, std::u16string deviceFolder);
    ~CutPoints();
    CutPoints(const CutPoints&) = delete;
    CutPoints& operator=(const CutPoints&) = delete;

    // The folder before each change, in order.
    std::vector<FolderState> states;
    // The change (counted from 1) that fails with STATUS_DISK_FULL; 0: none.
    int failAt = 0;

private:
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event);
    std::string hostFolder_;
    std::u16string deviceFolder_;
};

// What a kill or a failing change leaves of a heal of the file `name` in
// `hostFolder` (device path tail `deviceFolder`), which holds that file
// alone, `infected`. `heal` runs the cleaning once: before each change it
// makes the folder holds the file infected or healed and at most the heal's
// work copy, and a run from each different point heals the file and leaves
// nothing else; a change failed in turn leaves the file infected or healed,
// alone, and the next run heals it.
void ExpectEveryCutOfAHealHeals(const std::string& hostFolder, const std::u16string& deviceFolder,
                                const std::string& name, const std::string& infected,
                                const std::string& healed, const std::function<void()>& heal);

}  // namespace scx_test
