// A FAT32 image made for a test and mounted through fusefat, or an exFAT
// image mounted through exfat-fuse (which wants a block device: a loop
// device of the image), mapped as D: of a stand-in machine: a Windows disk
// as a user cleaning it from Linux has it.
#pragma once

#include <sys/types.h>

#include <string>

#include "nt/posix/standin.h"
#include "tests/support/standin_root.h"

namespace scx_test {

enum class FatKind { kFat32, kExfat };

class FatImage {
public:
    // The image and its mount point go in `folder`; `root` maps the disk.
    FatImage(TempStandInRoot& root, std::string folder, FatKind kind = FatKind::kFat32);
    // A test that failed still leaves no mount behind: lazily, if it must.
    ~FatImage();
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    // Why such images cannot be used here (root, /dev/fuse and the kind's
    // driver and tools are needed, for exFAT loop devices too); empty when
    // they can.
    static std::string Missing(FatKind kind = FatKind::kFat32);

    std::string Disk() const { return folder_ + "/disk"; }
    std::string Image() const { return folder_ + "/fat32.img"; }
    // A fresh image of 64 MiB.
    void Make();
    // Mounted with the driver's `options` and mapped as D:.
    void Mount(const std::string& options);
    // The machine lets go of D: first; returns once the driver has let go
    // of the image.
    void Unmount();
    // As a cable pulled: the driver killed, so that the disk answers that
    // it is gone from the next call on. Host calls only: fit for a fault
    // hook.
    void Pull() const;
    // The process of the disk's driver while mounted, else 0.
    pid_t Driver() const;
    // Unmounted and mounted again as it was: the driver has forgotten every
    // file, as after a pulled cable or a reboot.
    void Remount();
    // What the kind's fsck (`-n`) says of the image when it finds a fault;
    // empty when it checks clean, or finds only FSInfo's free count stale.
    std::string Faults() const;

private:
    TempStandInRoot& root_;
    std::string folder_;
    FatKind kind_;
    bool mounted_ = false;
    std::string options_;
    std::string loop_;  // exFAT: the loop device of the image while mounted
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
