// A FAT32 image made for a test and mounted through fusefat, mapped as D:
// of a stand-in machine: a Windows disk as a user cleaning it from Linux
// has it.
#pragma once

#include <string>

#include "nt/posix/standin.h"
#include "tests/support/standin_root.h"

namespace scx_test {

class FatImage {
public:
    // The image and its mount point go in `folder`; `root` maps the disk.
    FatImage(TempStandInRoot& root, std::string folder);
    // A test that failed still leaves no mount behind: lazily, if it must.
    ~FatImage();
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    // Why FAT images cannot be used here (root, /dev/fuse, fusefat and
    // dosfstools are needed); empty when they can.
    static std::string Missing();

    std::string Disk() const { return folder_ + "/disk"; }
    std::string Image() const { return folder_ + "/fat32.img"; }
    // A fresh image of 64 MiB.
    void Make();
    // Mounted with fusefat's `options` and mapped as D:.
    void Mount(const std::string& options);
    // The machine lets go of D: first; returns once the driver has let go
    // of the image.
    void Unmount();
    // As a cable pulled: the driver killed, so that the disk answers that
    // it is gone from the next call on. Host calls only: fit for a fault
    // hook.
    void Pull() const;
    // Unmounted and mounted again as it was: the driver has forgotten every
    // file, as after a pulled cable or a reboot.
    void Remount();
    // What `fsck.fat -n` says of the image when it finds a fault; empty
    // when it checks clean, or finds only FSInfo's free count stale.
    std::string Faults() const;

private:
    TempStandInRoot& root_;
    std::string folder_;
    bool mounted_ = false;
    std::string options_;
};

// While it lives, every name looked up below `device` (a drive in device
// form, "\\Device\\HarddiskVolume2") meets a FUSE driver that has forgotten
// each file nothing holds open, as a kernel short of memory makes it forget
// them: fusefat numbers a file it meets again anew. Root only.
class ForgetfulLookups {
public:
    explicit ForgetfulLookups(std::u16string device);
    ~ForgetfulLookups();
    ForgetfulLookups(const ForgetfulLookups&) = delete;
    ForgetfulLookups& operator=(const ForgetfulLookups&) = delete;

private:
    static NTSTATUS Hook(void* context, const StandInFaultEvent& event);
    std::u16string device_;
};

}  // namespace scx_test
