// What a kill would leave of one folder at every point of a run: a fault hook
// that copies the folder's files, and the program's records of the files it
// makes (C:\ZamtorTemp\Records), before each change the stand-in is about to
// make below either (creations, writes, information set, deletions,
// security), and can fail one of those changes or end the process there.
#pragma once

#include <sys/types.h>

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

// The host folder of the records of the machine of SCOUREX_ROOT.
std::string RecordFolder();
// The name KeepAsideRecord records the file moved aside to.
constexpr char kAsideName[] = "zamtor0123456789ABCDEF.orig";
// Records `folder`\a.exe moved aside to kAsideName beside its copy at
// `copyPath`, as a heal does before the move, and keeps the record as a
// kill leaves it.
void KeepAsideRecord(const std::u16string& folder, const std::u16string& copyPath, ULONG attributes,
                     const char16_t* shortName);
// Whether a name is one the heal gives its work copy.
bool IsWorkCopyName(const std::string& name);
// Whether a name is one the heal moves the file to while its copy takes
// the file's name.
bool IsAsideName(const std::string& name);

// Another run in the middle of a heal: a child process that has recorded
// and made `copy`, its work copy, and holds both until End (or the
// destructor) lets it end.
class LiveHeal {
public:
    explicit LiveHeal(const std::u16string& copy);
    ~LiveHeal();
    LiveHeal(const LiveHeal&) = delete;
    LiveHeal& operator=(const LiveHeal&) = delete;

    // Whether the child made and recorded the copy.
    bool made() const { return made_; }
    // Lets the child end and waits for it.
    void End();

private:
    pid_t child_ = -1;
    int ready_ = -1;
    int done_ = -1;
    bool made_ = false;
};

class CutPoints {
public:
    // `hostFolder` on the host; `deviceFolder` is its device path's tail
    // ("\files"), which names the changes to follow.
    CutPoints(std::string hostFolder, std::u16string deviceFolder);
    ~CutPoints();
    CutPoints(const CutPoints&) = delete;
    CutPoints& operator=(const CutPoints&) = delete;

    struct State {
        FolderState folder;
        FolderState records;
    };
    // The folder and the records before each change, in order.
    std::vector<State> states;
    // The change (counted from 1) that fails with STATUS_DISK_FULL; 0: none.
    int failAt = 0;
    // The change before which the process ends at once, as a kill would
    // end it; 0: none. For a child process (fork) only.
    int killAt = 0;
    // Before change `takeAt` (0: none) another program takes the name
    // `takeName` with `takeBytes` if it is free then.
    int takeAt = 0;
    std::string takeName;
    std::string takeBytes;
    bool taken = false;
    // From change `refuseAt` on (0: none) the first open below the folder
    // is refused, as an access list changed meanwhile would refuse it.
    int refuseAt = 0;
    bool refused = false;

private:
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event);
    std::string hostFolder_;
    std::u16string deviceFolder_;
    std::string recordFolder_;
};

// What the folder and the records were before each change `run` makes
// below either, in order.
std::vector<CutPoints::State> ChangesOf(const std::string& hostFolder,
                                        const std::u16string& deviceFolder,
                                        const std::function<void()>& run);

// Runs `run` in a child process that ends before change `point` below the
// folder or the records, as a kill there would end it, and waits for it.
void RunKilledAt(const std::string& hostFolder, const std::u16string& deviceFolder, int point,
                 const std::function<void()>& run);

// What a kill or a failing change leaves of a heal of the file `name` in
// `hostFolder` (device path tail `deviceFolder`), which holds that file
// alone, `infected`. `heal` runs the cleaning once. Before each change the
// folder holds the file infected or healed (or, moved aside for the copy,
// infected under a name that a record names) and at most the heal's work
// copy, which a record names. A child process ended before each change in
// turn (each different point once) leaves the same, and a run from there
// heals the file and leaves nothing else, its record neither; a change
// failed in turn leaves the file infected or healed, alone or beside the
// recorded file it replaced, and the next run heals it. With `nameHeld`
// (a file system that exchanges names in one step) the name is never free,
// and the file replaced may be left at the copy's name.
// Before each change in turn too, another program takes the name where it
// is free (the file then waits moved aside with its record, and once the
// name is free again the next run heals it), and an open below the folder
// is refused (the file is left infected or healed, and the next run heals
// it).
// `prepare` (null: nothing) gives the file what it has beyond its bytes
// before each run that starts from it; `after` (null: nothing) checks what
// each run that heals it leaves.
void ExpectEveryCutOfAHealHeals(const std::string& hostFolder, const std::u16string& deviceFolder,
                                const std::string& name, const std::string& infected,
                                const std::string& healed, const std::function<void()>& heal,
                                bool nameHeld = false, const std::function<void()>& prepare = {},
                                const std::function<void()>& after = {});

}  // namespace scx_test
