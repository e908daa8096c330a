#include "tests/support/loop_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fuse_mount.h"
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

int AttachLoop(const std::string& image, std::string* device) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    int loop = -1;
    if (control < 0 || backing < 0) {
        *device = (control < 0 ? "/dev/loop-control: " : image + ": ") +
                  std::string(std::strerror(errno));
    }
    for (int tries = 0; control >= 0 && backing >= 0 && loop < 0 && tries < 100; ++tries) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            *device = "no free loop device: " + std::string(std::strerror(errno));
            break;
        }
        const std::string path = "/dev/loop" + std::to_string(number);
        if (access(path.c_str(), F_OK) != 0) {
            // A /dev that the kernel does not fill.
            mknod(path.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number)));
        }
        loop = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            *device = path + ": " + std::strerror(errno);
            break;
        }
        loop_config config{};
        config.fd = static_cast<uint32_t>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(),
                     LO_NAME_SIZE - 1);
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            *device = path;
            break;
        }
        const int refused = errno;
        *device = path + ": " + std::strerror(refused);
        close(loop);
        loop = -1;
        // EBUSY: another process took it between the two calls.
        if (refused != EBUSY) {
            break;
        }
    }
    if (control >= 0) {
        close(control);
    }
    if (backing >= 0) {
        close(backing);
    }
    return loop;
}

void AwaitLoopGone(const std::string& device, const std::string& image) {
    const std::string backing = "/sys/block/" + device.substr(5) + "/loop/backing_file";
    const auto held = [&] {
        std::ifstream file(backing);
        std::string line;
        std::getline(file, line);
        return line == image;
    };
    for (int wait = 0; held(); ++wait) {
        if (wait == 6000) {
            ADD_FAILURE() << device << " still holds " << image;
            return;
        }
        usleep(10000);
    }
}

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
    if (const std::string refusal = OwnMounts(); !refusal.empty()) {
        return type + " images are mounted in a mount namespace of the tests' own: " + refusal;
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
    for (const int loop : loops_) {
        close(loop);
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
    WriteHostFile(backing, std::string(32768, '\0'));
    std::string device;
    const int loop = AttachLoop(backing, &device);
    ASSERT_GE(loop, 0) << device;
    loops_.push_back(loop);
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
