// What a power cut leaves of a run: the machine folder (SCOUREX_ROOT: C:,
// the program's records, the metadata store) and a disk mapped as D:, each
// on an image file of one of the kernel's own file systems mounted through a
// loop device. A run is ended before a change it is about to make, as a kill
// ends it, the disks' journals are committed as their timers would commit
// them a few seconds later, and both images are copied at that instant, as
// the disks held them when the power went; the copies are then mounted
// (each file system replays its journal) for the next runs. Root only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "nt/posix/standin.h"

namespace scx_test {

enum class FileSystem { kExt4, kBtrfs, kXfs };
const char* NameOf(FileSystem fs);

// A change the stand-in was about to make, as its fault hook saw it: what a
// cut comes before.
struct Change {
    StandInOp op;
    std::string path;  // device form, UTF-8
    ULONG detail;
};
std::string Describe(const Change& change);

class PowerCutMachine {
public:
    // Why images of `fs` cannot be made and mounted here (root, loop
    // devices, the kind's mkfs, a mount namespace); empty when they can.
    // Asked first: it gives the process a mount namespace of its own, so
    // that what it mounts goes with it, even killed. Whether the kernel has
    // the file system shows at Make.
    static std::string Missing(FileSystem fs);

    // Removes what killed runs of these tests left (loop devices, images).
    explicit PowerCutMachine(FileSystem fs);
    // Unmounts and removes the images, and puts SCOUREX_ROOT back.
    ~PowerCutMachine();
    PowerCutMachine(const PowerCutMachine&) = delete;
    PowerCutMachine& operator=(const PowerCutMachine&) = delete;

    // The images of the set "start": both made anew and mounted, the machine
    // set up with `settings` and D: mapped, `fill` run, both unmounted. Empty,
    // or the reason to skip: the kernel has no such file system (any other
    // failure fails the test).
    std::string Make(const std::string& settings, const std::function<void()>& fill);
    // Both images of `set` mounted, and the machine set up from them; the
    // kernel numbers them otherwise than at the last mount, as after a
    // reboot.
    void Mount(const std::string& set);
    // The machine let go (no handle may be left open), both unmounted.
    void Unmount();
    // The host folders of C: and D: while mounted.
    std::string DriveC() const;
    std::string DriveD() const;

    // The changes `run` makes, in this process, from a copy of `from`.
    std::vector<Change> ChangesOf(const std::string& from, const std::function<void()>& run);

    // The cut once the run has returned: after the last word it says.
    static constexpr int kAtEnd = 0;
    // Runs `run` from a copy of `from` in a child process that the power
    // cut ends before change `point` (counted from 1, as ChangesOf lists
    // them) or kAtEnd: both images as they were at that instant become the
    // set `to`. Gives the change cut before ("the end" at kAtEnd); a run
    // that does not reach the point fails the test.
    std::string CutAt(const std::string& from, int point, const std::function<void()>& run,
                      const std::string& to);

    // A flush that the disk loses, answered as done with nothing written
    // through (kStandInSkipFlush); null: none. For the harness's controls.
    std::function<bool(const StandInFaultEvent&)> losesFlush;

    // Whose journals a cut finds committed: each disk's timer commits it a
    // few seconds after a change, on its own, so a cut can find both
    // committed, or either alone (the other as its last flush left it).
    enum class Committed { kBoth, kMachine, kDisk };
    Committed committed = Committed::kBoth;

private:
    struct Hook;
    std::string Image(const std::string& set, int disk) const;
    void CopySet(const std::string& from, const std::string& to) const;
    // Both mounted images copied to `to` while no write reaches either.
    bool Snapshot(const std::string& to) const;

    FileSystem fs_;
    std::string scratch_;
    std::string mounted_;  // the set mounted, if any
    bool renumbered_ = false;
    std::string loops_[2];
    std::string savedRoot_;
    bool hadRoot_ = false;
};

}  // namespace scx_test
