// A disk image of one of the kernel's own file systems (btrfs, xfs, ext4)
// made for a test and mounted through a loop device, which a later mount
// may give other device numbers than the first, as a later boot may.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace scx_test {

// A loop device of `image` that goes once nothing holds it open (once its
// file system is unmounted): the descriptor, held until the mount holds the
// device, and its path in `device`; -1 with the reason in `device`.
int AttachLoop(const std::string& image, std::string* device);
// Waits until the loop device `device` has let go of `image`, as it does
// once nothing holds it; a minute on, fails the test.
void AwaitLoopGone(const std::string& device, const std::string& image);

class LoopDisk {
public:
    // Why an image of `type` cannot be made and mounted here (root, loop
    // devices, the kernel's driver and the type's mkfs are needed); empty
    // when it can.
    static std::string Missing(const std::string& type);
    // A fresh image of `type` in the folder `scratch`, mounted at `point`
    // (made when missing) by Mount.
    LoopDisk(const std::string& type, std::string scratch, std::string point);
    // Unmounted and its loop device let go, also after a failed test.
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    const std::string& point() const { return point_; }
    void Mount();
    void Unmount();
    // Unmounted and mounted again, where its files then carry another
    // device number than before: what the kernel would give them again is
    // taken meanwhile by other mounts and loop devices, held until the disk
    // goes.
    void Remount();

private:
    // The device number the mount's root folder carries.
    dev_t RootDevice() const;
    // A small mount and a loop device more, which take the lowest numbers
    // free.
    void TakeNumbers();

    std::string type_;
    std::string scratch_;
    std::string image_;
    std::string point_;
    bool mounted_ = false;
    std::vector<std::string> holds_;  // tmpfs mounts taking device numbers
    std::vector<int> loops_;          // loop devices taking theirs, held open
};

}  // namespace scx_test
