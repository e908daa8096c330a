// What a kill would leave of one folder at every point of a run: a fault hook
// that copies the folder's files before each change the stand-in is about to
// make below it (creations, writes, information set, deletions, security),
// and can fail one of those changes instead.
#pragma once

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

}  // namespace scx_test
