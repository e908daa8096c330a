#include "tests/support/fat_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/fuse_mount.h"
#include "tests/support/loop_disk.h"

namespace scx_test {

namespace {

// The first process that holds `path` open (0: none).
pid_t Holder(const std::string& path) {
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that ends meanwhile ends its listing: the increment that
        // fails is asked for its error, never left to throw.
        std::error_code gone;
        for (std::filesystem::directory_iterator fd(process.path() / "fd", gone);
             !gone && fd != std::filesystem::directory_iterator(); fd.increment(gone)) {
            std::error_code unread;
            if (std::filesystem::read_symlink(fd->path(), unread) == path) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
    }
    return 0;
}

// What a process is and where it waits, for a failure's message.
std::string Described(pid_t pid) {
    std::string text = "process " + std::to_string(pid) + ":";
    for (const char* part : {"/cmdline", "/stat", "/wchan"}) {
        std::string output;
        RunShell("tr '\\0' ' ' < /proc/" + std::to_string(pid) + part, &output);
        text += " " + output;
    }
    return text;
}

// Whether process `pid` still runs: an ended daemon nobody reaps stays a
// zombie, which holds nothing.
bool Running(pid_t pid) {
    if (pid == 0) {
        return false;
    }
    char status[512] = {};
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? read(fd, status, sizeof status - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    const char* after_name = got > 0 ? strrchr(status, ')') : nullptr;
    return after_name != nullptr && after_name[1] == ' ' && after_name[2] != 'Z' &&
           after_name[2] != 'X';
}

}  // namespace

FatImage::FatImage(TempStandInRoot& root, std::string folder, FatKind kind)
    : root_(root), folder_(std::move(folder)), kind_(kind) {
    EXPECT_EQ(mkdir(Disk().c_str(), 0755), 0);
}

FatImage::~FatImage() {
    if (mounted_) {
        root_.WriteMachineFile("drives", "");
        std::string output;
        EXPECT_EQ(RunShell("fusermount -u " + ShellQuoted(Disk()) + " || fusermount -uz " +
                               ShellQuoted(Disk()),
                           &output),
                  0)
            << output;
    }
}

std::string FatImage::Missing(FatKind kind) {
    std::string output;
    if (kind == FatKind::kExfat) {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
            access("/dev/loop-control", R_OK | W_OK) != 0 ||
            RunShell("command -v mount.exfat-fuse mkfs.exfat fsck.exfat losetup fusermount",
                     &output) != 0) {
            return "exFAT images need root, /dev/fuse, loop devices, exfat-fuse and exfatprogs "
                   "(tools/install-packages): " +
                   output;
        }
    } else if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
               RunShell("command -v fusefat mkfs.fat fsck.fat fusermount", &output) != 0) {
        return "FAT images need root, /dev/fuse, fusefat and dosfstools "
               "(tools/install-packages): " +
               output;
    }
    if (const std::string refusal = OwnMounts(); !refusal.empty()) {
        return "FUSE disks are mounted in a mount namespace of the tests' own: " + refusal;
    }
    return "";
}

void FatImage::Make() {
    std::string output;
    ASSERT_EQ(
        RunShell(kind_ == FatKind::kExfat ? "truncate -s 64M " + ShellQuoted(Image()) +
                                                " && mkfs.exfat " + ShellQuoted(Image())
                                          : "mkfs.fat -F 32 -C " + ShellQuoted(Image()) + " 65536",
                 &output),
        0)
        << output;
}

void FatImage::Mount(const std::string& options) {
    // A second driver over the same image would write it beside the first.
    ASSERT_FALSE(mounted_) << "the disk is mounted already";
    ASSERT_EQ(OwnMounts(), "");
    std::string output;
    if (kind_ == FatKind::kExfat) {
        // The loop device goes once the driver and the mount let go of it.
        const int loop = AttachLoop(Image(), &loop_);
        ASSERT_GE(loop, 0) << loop_;
        const int mounted =
            RunShell("mount.exfat-fuse " + (options.empty() ? "" : "-o " + options + " ") +
                         ShellQuoted(loop_) + " " + ShellQuoted(Disk()),
                     &output);
        close(loop);
        ASSERT_EQ(mounted, 0) << output;
    } else {
        // One thread: on a loaded machine fusefat's threads can wait on each
        // other for good once the disk is unmounted, the image still held.
        ASSERT_EQ(RunShell("fusefat -s -o " + options + " " + ShellQuoted(Image()) + " " +
                               ShellQuoted(Disk()),
                           &output),
                  0)
            << output;
    }
    mounted_ = true;
    options_ = options;
    root_.WriteMachineFile("drives", "D: " + Disk() + "\n");
}

void FatImage::Unmount() {
    root_.WriteMachineFile("drives", "");
    const pid_t driver = Driver();
    std::string output;
    ASSERT_EQ(RunShell("fusermount -u " + ShellQuoted(Disk()), &output), 0) << output;
    mounted_ = false;
    // The driver writes its last blocks after the unmount returns, and on a
    // loaded machine that takes seconds: the image is the disk's only once
    // the driver is gone.
    for (int wait = 0; Running(driver) && wait < 24000; ++wait) {
        usleep(5000);
    }
    const pid_t holder =
        kind_ == FatKind::kExfat ? ProcessWith("mount.exfat-fuse", loop_) : Holder(Image());
    ASSERT_EQ(holder, 0) << "the disk is still held after its unmount, its driver "
                         << (driver == 0 ? "not found" : Described(driver)) << "; by "
                         << Described(holder);
    if (kind_ == FatKind::kExfat) {
        // What the driver wrote reaches the image once its device is let go.
        AwaitLoopGone(loop_, Image());
        loop_.clear();
    }
}

pid_t FatImage::Driver() const {
    return kind_ == FatKind::kExfat ? ProcessWith("mount.exfat-fuse", loop_)
                                    : ProcessWith("fusefat", Image());
}

void FatImage::Pull() const {
    const pid_t driver = Driver();
    if (driver == 0 || kill(driver, SIGKILL) != 0) {
        return;
    }
    struct stat st {};
    for (int wait = 0; stat(Disk().c_str(), &st) == 0 && wait < 10000; ++wait) {
        usleep(1000);
    }
    if (stat(Disk().c_str(), &st) == 0) {
        ADD_FAILURE() << "the disk still answers 10 s after its driver was killed";
    }
    // No write of the driver's is still under way once the disk is back.
    for (int wait = 0; Running(driver) && wait < 10000; ++wait) {
        usleep(1000);
    }
    if (Running(driver)) {
        ADD_FAILURE() << "the driver still runs 10 s after it was killed: " << Described(driver);
    }
}

void FatImage::Remount() {
    Unmount();
    Mount(options_);
}

std::string FatImage::Faults() const {
    std::string output;
    if (RunShell(
            (kind_ == FatKind::kExfat ? "fsck.exfat -n " : "fsck.fat -n ") + ShellQuoted(Image()),
            &output) == 0) {
        return "";
    }
    // The free count FSInfo keeps is a hint, which a driver killed mid-write
    // leaves stale and every reader recomputes: no fault of the files.
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const bool hint = line.starts_with("Free cluster summary wrong") ||
                          line.starts_with("  Auto-correcting") || line.starts_with("fsck.fat ") ||
                          line.starts_with("Leaving") ||
                          line.find(" files, ") != std::string::npos || line.empty();
        if (!hint) {
            return output;
        }
    }
    return "";
}

ForgetfulLookups::ForgetfulLookups(std::u16string device) : device_(std::move(device)) {
    StandInSetFaultHook(Hook, this);
}

ForgetfulLookups::~ForgetfulLookups() {
    StandInSetFaultHook(nullptr, nullptr);
}

NTSTATUS ForgetfulLookups::Hook(void* context, const StandInFaultEvent& event) {
    const auto* self = static_cast<const ForgetfulLookups*>(context);
    if (event.op == StandInOp::Lookup && event.path.starts_with(self->device_)) {
        // The kernel lets go of every dentry and inode nothing uses.
        const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "2", 1), 1);
            close(fd);
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace scx_test
