#include "tests/support/power_cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fuse_mount.h"
#include "tests/support/loop_disk.h"
#include "tests/support/standin_root.h"

namespace scx_test {
namespace {

constexpr char kPrefix[] = "scx-powercut-";
constexpr int kMachine = 0;
constexpr int kDisk = 1;

// How a child that ran to its cut ends, and one that did not get there.
constexpr int kCutExit = 3;
constexpr int kRanOutExit = 4;
// A run that hangs is ended: no test waits for ever.
constexpr unsigned kChildSeconds = 300;

struct Kind {
    const char* name;
    const char* mkfs;
    const char* options;  // mount options
    off_t size;
};

// ext4 and btrfs commit their journals every five minutes, far later than
// any test looks: what a run does not flush stays in memory, as on a disk
// whose file system has not yet written it. ext4's inode tables are zeroed
// by mkfs, so that no thread of the kernel writes them while a test runs;
// mkfs.xfs makes nothing under 300 MiB.
const Kind& KindOf(FileSystem fs) {
    static const Kind kKinds[] = {
        {"ext4", "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0", "commit=300",
         64 << 20},
        {"btrfs", "mkfs.btrfs -q -f", "commit=300", 128 << 20},
        {"xfs", "mkfs.xfs -q -f", "", 300 << 20},
    };
    return kKinds[static_cast<int>(fs)];
}

bool Alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// The process that made a path of these tests (".../scx-powercut-PID-..."),
// or 0.
pid_t MakerOf(const std::string& path) {
    const size_t at = path.find(kPrefix);
    if (at == std::string::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::atol(path.c_str() + at + std::strlen(kPrefix)));
}

std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Loop devices and scratch folders of runs that were killed before they
// could let them go.
void SweepLeftovers() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("loop")) {
            continue;
        }
        const pid_t maker = MakerOf(FirstLine(entry.path().string() + "/loop/backing_file"));
        if (maker != 0 && !Alive(maker)) {
            const int loop = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (loop >= 0) {
                ioctl(loop, LOOP_CLR_FD, 0);
                close(loop);
            }
        }
    }
    const char* base = std::getenv("TMPDIR");
    const std::string temp = base != nullptr && base[0] != '\0' ? base : "/tmp";
    for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
        const std::string path = entry.path().string();
        const pid_t maker = MakerOf(path);
        if (entry.path().filename().string().starts_with(kPrefix) && maker != 0 && !Alive(maker)) {
            std::filesystem::remove_all(path, error);
        }
    }
}

// Mounted as one of the kernel's file systems: empty, or why not.
std::string MountLoop(const std::string& image, FileSystem fs, const std::string& point,
                      std::string* device) {
    const int loop = AttachLoop(image, device);
    if (loop < 0) {
        return *device;
    }
    const Kind& kind = KindOf(fs);
    std::string refusal;
    if (mount(device->c_str(), point.c_str(), kind.name, 0, kind.options) != 0) {
        refusal = errno == ENODEV
                      ? std::string("the kernel has no ") + kind.name
                      : "mount " + image + " as " + kind.name + ": " + std::strerror(errno);
    }
    close(loop);
    return refusal;
}

// Unmounted; a mount still busy after five seconds goes lazily, and the
// test fails.
void UnmountPoint(const std::string& point) {
    for (int wait = 0; umount2(point.c_str(), 0) != 0; ++wait) {
        if (errno != EBUSY || wait == 250) {
            ADD_FAILURE() << "cannot unmount " << point << ": " << std::strerror(errno);
            umount2(point.c_str(), MNT_DETACH);
            return;
        }
        usleep(20000);
    }
}

// What a block device has written, and what it is writing.
struct Writes {
    std::array<uint64_t, 2> done{};  // write and discard requests completed
    uint64_t inFlight = 0;
    bool operator==(const Writes&) const = default;
};

Writes WritesOf(const std::string& device) {
    std::istringstream fields(FirstLine("/sys/block/" + device.substr(5) + "/stat"));
    uint64_t field[12] = {};
    for (uint64_t& value : field) {
        fields >> value;
    }
    return {{field[4], field[11]}, field[8]};
}

bool AllZero(const char* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](char byte) { return byte == 0; });
}

// A copy of an image, holes and blocks of zeros left as holes; made beside
// `to` and renamed to it, so that a loop device still letting go of the
// last file there is not written to.
bool CopyImage(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string part = to + ".part";
    const int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    bool copied = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
    constexpr size_t kBlock = 4096;
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0; copied;) {
        const off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            copied = errno == ENXIO;
            break;
        }
        const off_t hole = lseek(in, data, SEEK_HOLE);
        for (at = data; copied && at < hole;) {
            const size_t want = static_cast<size_t>(std::min<off_t>(hole - at, buffer.size()));
            const ssize_t got = pread(in, buffer.data(), want, at);
            copied = got > 0;
            // Each run of blocks that are not all zeros, written at once.
            const size_t count = copied ? static_cast<size_t>(got) : 0;
            size_t begun = 0;
            for (size_t block = 0; copied && begun < count; block += kBlock) {
                const size_t size = block < count ? std::min(kBlock, count - block) : 0;
                if (size == 0 || AllZero(buffer.data() + block, size)) {
                    const size_t end = std::min(block, count);
                    if (end > begun) {
                        copied = pwrite(out, buffer.data() + begun, end - begun,
                                        at + static_cast<off_t>(begun)) ==
                                 static_cast<ssize_t>(end - begun);
                    }
                    begun = block + kBlock;
                }
            }
            at += got;
        }
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return copied && rename(part.c_str(), to.c_str()) == 0;
}

// What each file system's own timer does a few seconds after any change:
// its journal committed, so that every name made, moved or removed and
// every size set is on the disk, while data the program wrote and did not
// flush stays in memory (ext4 and xfs allocate its blocks only when they
// write it, btrfs writes it only when asked or short of memory). A root
// whose times change puts it in the running transaction, and its fsync
// commits that transaction whole on ext4 and forces the whole log up to it
// on xfs; btrfs's fsync logs the one folder, so its transaction is
// committed as its own timer commits it.
bool CommitJournal(const std::string& point, FileSystem fs) {
    const int root = open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        return false;
    }
    bool committed = false;
    if (fs == FileSystem::kBtrfs) {
        __u64 transaction = 0;
        committed = ioctl(root, BTRFS_IOC_START_SYNC, &transaction) == 0 &&
                    ioctl(root, BTRFS_IOC_WAIT_SYNC, &transaction) == 0;
    } else {
        const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
        committed = futimens(root, times) == 0 && fsync(root) == 0;
    }
    close(root);
    return committed;
}

bool IsChange(StandInOp op) {
    switch (op) {
        case StandInOp::Create:
        case StandInOp::Write:
        case StandInOp::SetInformation:
        case StandInOp::Delete:
        case StandInOp::Deleted:
        case StandInOp::SetSecurity:
        case StandInOp::StoreData:
        case StandInOp::Flush:
            return true;
        default:
            return false;
    }
}

}  // namespace

const char* NameOf(FileSystem fs) {
    return KindOf(fs).name;
}

std::string Describe(const Change& change) {
    static const char* const kNames[] = {
        "open",    "create", "read",    "write",        "query",        "set information",
        "listing", "delete", "deleted", "set security", "query volume", "store data",
        "lookup",  "flush",
    };
    const auto op = static_cast<size_t>(change.op);
    return std::string(op < std::size(kNames) ? kNames[op] : "?") + " " + change.path + " (" +
           std::to_string(change.detail) + ")";
}

struct PowerCutMachine::Hook {
    const PowerCutMachine* machine;
    std::vector<Change>* changes = nullptr;  // where the changes are listed
    int cutAt = -1;                          // the change cut before
    std::string to;                          // the set the cut makes
    int report = -1;                         // where the child says where it was cut
    int seen = 0;

    static NTSTATUS Call(void* context, const StandInFaultEvent& event) {
        auto* self = static_cast<Hook*>(context);
        const NTSTATUS answer = event.op == StandInOp::Flush && self->machine->losesFlush &&
                                        self->machine->losesFlush(event)
                                    ? kStandInSkipFlush
                                    : STATUS_SUCCESS;
        if (!IsChange(event.op)) {
            return answer;
        }
        const Change change{event.op, Narrow(event.path), event.detail};
        if (self->changes != nullptr) {
            self->changes->push_back(change);
        }
        if (++self->seen == self->cutAt) {
            self->End(Describe(change));
        }
        return answer;
    }

    // The power goes: the images copied as they are, and the process ended
    // at once, as a kill ends it.
    [[noreturn]] void End(const std::string& where) const {
        const std::string said =
            machine->Snapshot(to)
                ? where
                : "!no journal committed, or no copy in which nothing was being written";
        const ssize_t written = write(report, said.data(), said.size());
        _exit(written == static_cast<ssize_t>(said.size()) ? kCutExit : 1);
    }
};

std::string PowerCutMachine::Missing(FileSystem fs) {
    const Kind& kind = KindOf(fs);
    const std::string mkfs(kind.mkfs, std::strchr(kind.mkfs, ' '));
    std::string output;
    if (geteuid() != 0) {
        return std::string(kind.name) + " images need root";
    }
    if (access("/dev/loop-control", R_OK | W_OK) != 0) {
        return std::string(kind.name) +
               " images need loop devices: /dev/loop-control: " + std::strerror(errno);
    }
    if (RunShell("command -v " + mkfs, &output) != 0) {
        return std::string(kind.name) + " images need " + mkfs + " (tools/install-packages)";
    }
    if (const std::string refusal = OwnMounts(); !refusal.empty()) {
        return std::string(kind.name) +
               " images are mounted in a mount namespace of the test's own, which it cannot "
               "have: " +
               refusal;
    }
    return "";
}

PowerCutMachine::PowerCutMachine(FileSystem fs) : fs_(fs) {
    if (const std::string refusal = OwnMounts(); !refusal.empty()) {
        ADD_FAILURE() << "no mount namespace of the test's own: " << refusal;
        return;
    }
    SweepLeftovers();
    if (const char* root = std::getenv("SCOUREX_ROOT"); root != nullptr) {
        hadRoot_ = true;
        savedRoot_ = root;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" +
                          kPrefix + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder";
        return;
    }
    scratch_ = pattern;
    // The images live in memory, and go with the process's mounts: a flush
    // costs no disk of the host's, and the loop device still writes each
    // request into the image before it completes it.
    EXPECT_EQ(mount("none", scratch_.c_str(), "tmpfs", 0, "size=1g,mode=0700"), 0)
        << std::strerror(errno);
    for (const char* point : {"/c", "/d", "/renumber"}) {
        EXPECT_EQ(mkdir((scratch_ + point).c_str(), 0755), 0);
    }
}

PowerCutMachine::~PowerCutMachine() {
    StandInSetFaultHook(nullptr, nullptr);
    if (!mounted_.empty()) {
        Unmount();
    }
    if (hadRoot_) {
        setenv("SCOUREX_ROOT", savedRoot_.c_str(), 1);
    } else {
        unsetenv("SCOUREX_ROOT");
    }
    StandInRestart();
    if (!scratch_.empty()) {
        UnmountPoint(scratch_);
        EXPECT_EQ(rmdir(scratch_.c_str()), 0) << std::strerror(errno);
    }
}

std::string PowerCutMachine::Image(const std::string& set, int disk) const {
    return scratch_ + "/" + set + (disk == kMachine ? ".machine.img" : ".disk.img");
}

std::string PowerCutMachine::DriveC() const {
    return scratch_ + "/c/drive_c";
}

std::string PowerCutMachine::DriveD() const {
    return scratch_ + "/d";
}

std::string PowerCutMachine::Make(const std::string& settings, const std::function<void()>& fill) {
    const Kind& kind = KindOf(fs_);
    for (const int disk : {kMachine, kDisk}) {
        const std::string image = Image("start", disk);
        std::string output;
        WriteHostFile(image, "");
        EXPECT_EQ(truncate(image.c_str(), kind.size), 0);
        EXPECT_EQ(RunShell(std::string(kind.mkfs) + " " + ShellQuoted(image), &output), 0)
            << output;
        // The zeros mkfs wrote (the whole of xfs's log) take no memory.
        EXPECT_TRUE(CopyImage(image, image));
    }
    for (const int disk : {kMachine, kDisk}) {
        const std::string refusal = MountLoop(
            Image("start", disk), fs_, scratch_ + (disk == kMachine ? "/c" : "/d"), &loops_[disk]);
        if (!refusal.empty()) {
            if (disk == kDisk) {
                UnmountPoint(scratch_ + "/c");
            }
            if (refusal.starts_with("the kernel has no ")) {
                return refusal;
            }
            ADD_FAILURE() << refusal;
            return "";
        }
    }
    mounted_ = "start";
    setenv("SCOUREX_ROOT", (scratch_ + "/c").c_str(), 1);
    for (const auto& [name, text] :
         {std::pair{"settings", settings}, std::pair{"drives", "D: " + DriveD() + "\n"}}) {
        const std::string path = scratch_ + "/c/" + name;
        WriteHostFile(path, text);
        EXPECT_EQ(chmod(path.c_str(), 0644), 0);
    }
    StandInRestart();
    EXPECT_FALSE(StandInRootPath().empty()) << StandInMachineFolderRefusal();
    fill();
    Unmount();
    return "";
}

void PowerCutMachine::Mount(const std::string& set) {
    // A reboot numbers the disks anew: every other mount, a file system
    // without a disk mounted first takes the number the last one had.
    renumbered_ = !renumbered_;
    if (renumbered_) {
        ASSERT_EQ(mount("none", (scratch_ + "/renumber").c_str(), "tmpfs", 0, "size=4k"), 0)
            << std::strerror(errno);
    }
    for (const int disk : {kMachine, kDisk}) {
        const std::string refusal = MountLoop(
            Image(set, disk), fs_, scratch_ + (disk == kMachine ? "/c" : "/d"), &loops_[disk]);
        ASSERT_EQ(refusal, "");
    }
    mounted_ = set;
    setenv("SCOUREX_ROOT", (scratch_ + "/c").c_str(), 1);
    StandInRestart();
}

void PowerCutMachine::Unmount() {
    EXPECT_EQ(StandInRestart(), 0u) << "handles left open";
    for (const int disk : {kDisk, kMachine}) {
        UnmountPoint(scratch_ + (disk == kMachine ? "/c" : "/d"));
    }
    if (renumbered_) {
        UnmountPoint(scratch_ + "/renumber");
    }
    for (const int disk : {kDisk, kMachine}) {
        AwaitLoopGone(loops_[disk], Image(mounted_, disk));
    }
    mounted_.clear();
}

void PowerCutMachine::CopySet(const std::string& from, const std::string& to) const {
    for (const int disk : {kMachine, kDisk}) {
        EXPECT_TRUE(CopyImage(Image(from, disk), Image(to, disk))) << Image(from, disk);
    }
}

// "At that instant": the journals `committed` names committed as their
// timers would commit them a few seconds later (a name that reaches the
// disk before the bytes it names is seen lost), then what the file systems
// had submitted to their loop devices is on the disks, and what they had
// not is lost, as with a power cut. The copy is made inside the fault
// hook, before the process ends, so the run makes no further change; no
// other process writes to these file systems, and with their journals
// committed every five minutes otherwise (xfs writes its log every 30
// seconds, dirty data waits at least as long) the kernel writes nothing
// more to them meanwhile, unless short of memory. A loop device writes a
// request into its image before it completes it, so a copy made while
// neither device has a request in flight, and across which neither
// completes a write or a discard (their counters unchanged), is both disks
// at one instant; otherwise it is made again.
bool PowerCutMachine::Snapshot(const std::string& to) const {
    for (const int disk : {kMachine, kDisk}) {
        const bool commits = committed == Committed::kBoth ||
                             (committed == Committed::kMachine) == (disk == kMachine);
        if (commits && !CommitJournal(scratch_ + (disk == kMachine ? "/c" : "/d"), fs_)) {
            return false;
        }
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const Writes before[2] = {WritesOf(loops_[kMachine]), WritesOf(loops_[kDisk])};
        if (before[0].inFlight != 0 || before[1].inFlight != 0) {
            usleep(2000);
            continue;
        }
        bool copied = true;
        for (const int disk : {kMachine, kDisk}) {
            copied = copied && CopyImage(Image(mounted_, disk), Image(to, disk));
        }
        if (!copied) {
            return false;
        }
        if (WritesOf(loops_[kMachine]) == before[0] && WritesOf(loops_[kDisk]) == before[1]) {
            return true;
        }
    }
    return false;
}

std::vector<Change> PowerCutMachine::ChangesOf(const std::string& from,
                                               const std::function<void()>& run) {
    std::vector<Change> changes;
    CopySet(from, "work");
    Mount("work");
    Hook hook{this, &changes};
    StandInSetFaultHook(Hook::Call, &hook);
    run();
    StandInSetFaultHook(nullptr, nullptr);
    Unmount();
    return changes;
}

std::string PowerCutMachine::CutAt(const std::string& from, int point,
                                   const std::function<void()>& run, const std::string& to) {
    CopySet(from, "work");
    Mount("work");
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        Unmount();
        return "";
    }
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        alarm(kChildSeconds);
        // What the run shows would only fill a pipe that no one reads.
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(quiet, 1);
        Hook hook{this, nullptr, point == kAtEnd ? -1 : point, to, report[1]};
        StandInSetFaultHook(Hook::Call, &hook);
        run();
        if (point == kAtEnd) {
            hook.End("the end");
        }
        const std::string said = "!the run made only " + std::to_string(hook.seen) + " changes";
        (void)!write(report[1], said.data(), said.size());
        _exit(kRanOutExit);
    }
    close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            break;
        }
        said.append(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }
    close(report[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCutExit)
        << "the run cut before change " << point << " ended with status " << status << ": " << said;
    Unmount();
    return said;
}

}  // namespace scx_test
