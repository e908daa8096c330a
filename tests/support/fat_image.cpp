#include "tests/support/fat_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

namespace scx_test {

namespace {

// Whether any process holds `path` open.
bool HeldOpen(const std::string& path) {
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
                return true;
            }
        }
    }
    return false;
}

}  // namespace

FatImage::FatImage(TempStandInRoot& root, std::string folder)
    : root_(root), folder_(std::move(folder)) {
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

std::string FatImage::Missing() {
    std::string output;
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 ||
        RunShell("command -v fusefat mkfs.fat fsck.fat fusermount", &output) != 0) {
        return "FAT images need root, /dev/fuse, fusefat and dosfstools "
               "(tools/install-packages): " +
               output;
    }
    return "";
}

void FatImage::Make() {
    std::string output;
    ASSERT_EQ(RunShell("mkfs.fat -F 32 -C " + ShellQuoted(Image()) + " 65536", &output), 0)
        << output;
}

void FatImage::Mount(const std::string& options) {
    std::string output;
    ASSERT_EQ(
        RunShell("fusefat -o " + options + " " + ShellQuoted(Image()) + " " + ShellQuoted(Disk()),
                 &output),
        0)
        << output;
    mounted_ = true;
    options_ = options;
    root_.WriteMachineFile("drives", "D: " + Disk() + "\n");
}

void FatImage::Unmount() {
    root_.WriteMachineFile("drives", "");
    std::string output;
    ASSERT_EQ(RunShell("fusermount -u " + ShellQuoted(Disk()), &output), 0) << output;
    mounted_ = false;
    // The driver writes its last blocks after the unmount returns.
    for (int wait = 0; HeldOpen(Image()) && wait < 2000; ++wait) {
        usleep(5000);
    }
    ASSERT_FALSE(HeldOpen(Image()));
}

void FatImage::Pull() const {
    const pid_t driver = ProcessWith("fusefat", Image());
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
}

void FatImage::Remount() {
    Unmount();
    Mount(options_);
}

std::string FatImage::Faults() const {
    std::string output;
    if (RunShell("fsck.fat -n " + ShellQuoted(Image()), &output) == 0) {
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
