#include "tests/support/loop_disk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/standin_root.h"

namespace scx_test {
namespace {

// The least each file system takes (xfs asks 300 MiB); sparse, so the
// images cost a few MiB of the host's disk.
std::string SizeOf(const std::string& type) {
    return type == "xfs" ? "300M" : type == "btrfs" ? "128M" : "32M";
}

// Tries a number of times before it is taken for a disk whose number no
// other mount can change.
constexpr int kMostRemounts = 8;

}  // namespace

std::string LoopDisk::Missing(const std::string& type) {
    std::string output;
    if (geteuid() != 0 || access("/dev/loop-control", R_OK | W_OK) != 0) {
        return type + " images need root and loop devices";
    }
    std::ifstream known("/proc/filesystems");
    std::stringstream kinds;
    kinds << known.rdbuf();
    if (kinds.str().find("\t" + type + "\n") == std::string::npos) {
        return "the kernel has no " + type + " driver";
    }
    if (RunShell("command -v mkfs." + type + " losetup", &output) != 0) {
        return type + " images need mkfs." + type + " (tools/install-packages)";
    }
    return "";
}

LoopDisk::LoopDisk(const std::string& type, std::string scratch, std::string point)
    : type_(type),
      scratch_(std::move(scratch)),
      image_(scratch_ + "/" + type + ".img"),
      point_(std::move(point)) {
    std::filesystem::create_directories(point_);
    std::string output;
    const std::string force = type == "ext4" ? "-F" : "-f";
    EXPECT_EQ(RunShell("truncate -s " + SizeOf(type) + " " + ShellQuoted(image_) + " && mkfs." +
                           type + " -q " + force + " " + ShellQuoted(image_),
                       &output),
              0)
        << output;
}

LoopDisk::~LoopDisk() {
    if (mounted_) {
        umount2(point_.c_str(), MNT_DETACH);
    }
    for (const std::string& loop : loops_) {
        std::string output;
        RunShell("losetup -d " + ShellQuoted(loop), &output);
    }
    for (const std::string& hold : holds_) {
        umount2(hold.c_str(), MNT_DETACH);
    }
}

void LoopDisk::Mount() {
    std::string output;
    // The loop device goes with the mount (autoclear).
    ASSERT_EQ(RunShell("mount -o loop " + ShellQuoted(image_) + " " + ShellQuoted(point_), &output),
              0)
        << output;
    mounted_ = true;
}

void LoopDisk::Unmount() {
    std::string output;
    ASSERT_EQ(RunShell("umount " + ShellQuoted(point_), &output), 0) << output;
    mounted_ = false;
}

dev_t LoopDisk::RootDevice() const {
    struct stat st {};
    EXPECT_EQ(stat(point_.c_str(), &st), 0);
    return st.st_dev;
}

void LoopDisk::TakeNumbers() {
    const std::string hold = scratch_ + "/hold" + std::to_string(holds_.size());
    std::filesystem::create_directories(hold);
    ASSERT_EQ(mount("none", hold.c_str(), "tmpfs", 0, "size=64k"), 0) << hold;
    holds_.push_back(hold);
    const std::string backing = hold + "/loop.img";
    std::string output;
    ASSERT_EQ(RunHostCommand("truncate -s 32k " + ShellQuoted(backing) + " && losetup -f --show " +
                                 ShellQuoted(backing),
                             &output),
              0);
    loops_.push_back(output.substr(0, output.find('\n')));
}

void LoopDisk::Remount() {
    const dev_t before = RootDevice();
    for (int tries = 0; tries < kMostRemounts; ++tries) {
        ASSERT_NO_FATAL_FAILURE(Unmount());
        ASSERT_NO_FATAL_FAILURE(TakeNumbers());
        ASSERT_NO_FATAL_FAILURE(Mount());
        if (RootDevice() != before) {
            return;
        }
    }
    FAIL() << "the " << type_ << " disk gets device number " << before << " at every mount";
}

}  // namespace scx_test
