#include "tests/support/fuse_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "nt/posix/mounts.h"

namespace scx_test {
namespace {

// Longer than any run of the tests takes over such a mount.
constexpr unsigned kWatchdogSeconds = 60;
// Room for the largest request the kernel sends with the sizes answered
// to INIT.
constexpr size_t kMaxWrite = 65536;
constexpr size_t kRequestRoom = kMaxWrite + 4096;

// Nothing is allocated in the daemon: it was forked from a process whose
// other threads may have held the allocator then.
void Reply(int fd, uint64_t unique, int error, const void* payload, size_t size) {
    fuse_out_header header{};
    header.len = static_cast<uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(payload), size}};
    // A reply to a request the kernel gave up (interrupted) fails: no matter.
    [[maybe_unused]] const ssize_t put = writev(fd, parts, size != 0 ? 2 : 1);
}

void ReplyInit(int fd, const fuse_in_header& in, const char* body) {
    fuse_init_in init{};
    std::memcpy(&init, body, std::min(sizeof init, in.len - sizeof(fuse_in_header)));
    fuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    out.max_readahead = init.max_readahead;
    out.max_background = 16;
    out.congestion_threshold = 12;
    out.max_write = kMaxWrite;
    out.time_gran = 1;
    Reply(fd, in.unique, 0, &out, sizeof out);
}

// The answers of an empty folder that is the whole file system.
void Answer(int fd, const fuse_in_header& in, uid_t owner) {
    switch (in.opcode) {
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // answered by no reply
        case FUSE_GETATTR: {
            fuse_attr_out out{};
            out.attr.ino = FUSE_ROOT_ID;
            out.attr.mode = S_IFDIR | 0755;
            out.attr.nlink = 2;
            out.attr.uid = owner;
            out.attr.gid = owner;
            out.attr.blksize = 4096;
            Reply(fd, in.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            out.fh = 1;
            Reply(fd, in.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.frsize = 4096;
            out.st.namelen = 255;
            Reply(fd, in.unique, 0, &out, sizeof out);
            return;
        }
        case FUSE_READDIR:
        case FUSE_READDIRPLUS:  // no entries: the end at once
        case FUSE_RELEASEDIR:
        case FUSE_RELEASE:
        case FUSE_FLUSH:
        case FUSE_FSYNCDIR:
        case FUSE_ACCESS:
        case FUSE_DESTROY:
            Reply(fd, in.unique, 0, nullptr, 0);
            return;
        case FUSE_LOOKUP:
            Reply(fd, in.unique, ENOENT, nullptr, 0);
            return;
        default:
            Reply(fd, in.unique, ENOSYS, nullptr, 0);
            return;
    }
}

[[noreturn]] void Serve(int fd, unsigned* requests, bool answers, uid_t owner,
                        std::vector<char>& buffer) {
    alarm(kWatchdogSeconds);
    while (true) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) {
            continue;  // ENOENT: a request interrupted before it was read
        }
        if (got < 0) {
            _exit(0);  // ENODEV: unmounted
        }
        fuse_in_header in{};
        if (static_cast<size_t>(got) < sizeof in) {
            continue;
        }
        std::memcpy(&in, buffer.data(), sizeof in);
        in.len = std::min<uint32_t>(in.len, static_cast<uint32_t>(got));
        if (in.opcode == FUSE_INIT) {
            ReplyInit(fd, in, buffer.data() + sizeof in);
            continue;
        }
        __atomic_add_fetch(requests, 1, __ATOMIC_SEQ_CST);
        if (answers) {
            Answer(fd, in, owner);
        }
    }
}

// Puts the calling thread, and every process it starts from then on, in a
// mount namespace of its own whose mounts reach no other process: a mount
// made there, hanging or not, is seen by no one else on the host, and goes
// with the last process in it. Empty when done, else why it cannot be.
std::string EnterPrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("the mounts cannot be made private: ") + std::strerror(errno);
    }
    // The namespace began with a copy of every mount, other tests' disks
    // among them; a copy would keep such a disk's driver, and its image,
    // for as long as this namespace lives, past the unmount its test makes.
    // Deepest first, so that each is still reachable by its path.
    std::vector<std::string> others;
    std::ifstream table("/proc/thread-self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        standin::MountLine mount;
        if (standin::ParseMountLine(line, &mount) &&
            mount.point.find("/scx-") != std::string::npos) {
            others.push_back(mount.point);
        }
    }
    std::sort(others.begin(), others.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& point : others) {
        umount2(point.c_str(), MNT_DETACH);
    }
    return "";
}

// What `/proc/<pid>/ns/mnt` (or thread-self's) names: the mount namespace.
// Read with plain calls, fit for a forked child.
bool NamespaceOf(int proc, const char* pid, char* name, size_t size) {
    char path[64] = {};
    const size_t length = strnlen(pid, sizeof path - 8);
    std::memcpy(path, pid, length);
    std::memcpy(path + length, "/ns/mnt", 8);
    const ssize_t got = readlinkat(proc, path, name, size - 1);
    if (got <= 0) {
        return false;  // gone, or a zombie: it holds nothing
    }
    name[got] = '\0';
    return true;
}

// Calls `each` with every process but this one (and `spared`) in the mount
// namespace named `own`, with plain calls only.
template <typename Each>
void ForOthersIn(const char* own, pid_t spared, Each each) {
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        return;
    }
    alignas(8) char entries[8192];
    for (long got; (got = syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;) {
        for (long at = 0; at < got;) {
            const char* entry = entries + at;
            unsigned short length = 0;
            std::memcpy(&length, entry + 16, sizeof length);
            const char* name = entry + 19;
            at += length;
            pid_t pid = 0;
            for (const char* digit = name; *digit != '\0'; ++digit) {
                pid = *digit >= '0' && *digit <= '9' ? pid * 10 + (*digit - '0') : -1;
                if (pid < 0) {
                    break;
                }
            }
            char theirs[128];
            if (pid > 0 && pid != getpid() && pid != spared &&
                NamespaceOf(proc, name, theirs, sizeof theirs) && std::strcmp(theirs, own) == 0) {
                each(pid);
            }
        }
    }
    close(proc);
}

// Forked into the namespace: waits until every holder of `alive` (the test
// process and its forked children) has ended, then kills whatever else is
// left in the namespace, until nothing is. Plain calls only.
[[noreturn]] void Watch(int alive, const char* own) {
    setsid();  // not ended with the test's process group
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
        dup2(null, fd);
    }
    close_range(3, static_cast<unsigned>(alive) - 1, 0);
    close_range(static_cast<unsigned>(alive) + 1, ~0U, 0);
    char byte = 0;
    while (read(alive, &byte, 1) != 0 && errno == EINTR) {
    }
    for (int pass = 0; pass < 1000; ++pass) {
        bool found = false;
        ForOthersIn(own, 0, [&](pid_t pid) {
            found = true;
            kill(pid, SIGKILL);
        });
        if (!found) {
            break;
        }
        usleep(10000);
    }
    _exit(0);
}

// The command line of a process, for a failure's message.
std::string CommandOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

// After each test: every process it started in the namespace has ended.
// A driver still writing its last blocks after its unmount is given time.
class LeftoverCheck : public ::testing::EmptyTestEventListener {
public:
    LeftoverCheck(std::string own, pid_t watcher) : own_(std::move(own)), watcher_(watcher) {}
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::vector<pid_t> left;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            left.clear();
            ForOthersIn(own_.c_str(), watcher_, [&](pid_t pid) { left.push_back(pid); });
            if (left.empty()) {
                return;
            }
            usleep(10000);
        }
        for (const pid_t pid : left) {
            ADD_FAILURE() << "process " << pid
                          << " that the test started outlived it by a minute: " << CommandOf(pid);
            kill(pid, SIGKILL);
        }
    }

private:
    std::string own_;
    pid_t watcher_;
};

std::string EnterOwnMounts() {
    if (const std::string refusal = EnterPrivateMounts(); !refusal.empty()) {
        return refusal;
    }
    char own[128];
    const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool named = proc >= 0 && NamespaceOf(proc, "thread-self", own, sizeof own);
    if (proc >= 0) {
        close(proc);
    }
    int alive[2];
    if (!named || pipe2(alive, O_CLOEXEC) != 0) {
        return "the namespace's watcher cannot be started";
    }
    const pid_t watcher = fork();
    if (watcher == 0) {
        close(alive[1]);
        Watch(alive[0], own);
    }
    close(alive[0]);
    if (watcher < 0) {
        close(alive[1]);
        return std::string("the namespace's watcher cannot be started: ") + std::strerror(errno);
    }
    // alive[1] stays open for as long as the process lives.
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck(own, watcher));
    return "";
}

}  // namespace

std::string OwnMounts() {
    static const std::string refusal = EnterOwnMounts();
    return refusal;
}

std::string OthersFuseMount::Missing() {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        return "another account's FUSE mount needs root and /dev/fuse";
    }
    return "";
}

OthersFuseMount::OthersFuseMount(std::string point, Options options) : point_(std::move(point)) {
    if (mkdir(point_.c_str(), 0755) == 0) {
        [[maybe_unused]] const int given = chown(point_.c_str(), options.owner, options.owner);
    }
    void* shared =
        mmap(nullptr, sizeof(unsigned), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        return;
    }
    requests_ = static_cast<unsigned*>(shared);
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const std::string owner = std::to_string(options.owner);
    const std::string data = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" + owner +
                             ",group_id=" + owner + (options.allowOther ? ",allow_other" : "");
    if (mount(options.source.c_str(), point_.c_str(), "fuse.scxtest", MS_NOSUID | MS_NODEV,
              data.c_str()) != 0) {
        close(fd);
        return;
    }
    std::vector<char> buffer(kRequestRoom);
    const pid_t child = fork();
    if (child == 0) {
        // It holds its device alone: nothing of the test runner's output.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int stdio = 0; stdio < 3; ++stdio) {
            dup2(null, stdio);
        }
        close_range(3, static_cast<unsigned>(fd) - 1, 0);
        close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
        Serve(fd, requests_, options.answers, options.owner, buffer);
    }
    // The daemon holds the one descriptor: once it ends, the kernel fails
    // whatever waits on it.
    close(fd);
    daemon_ = child;
    mounted_ = true;
}

OthersFuseMount::~OthersFuseMount() {
    End();
    if (mounted_) {
        umount2(point_.c_str(), MNT_DETACH);
    }
    if (requests_ != nullptr) {
        munmap(requests_, sizeof(unsigned));
    }
}

unsigned OthersFuseMount::Requests() const {
    return requests_ != nullptr ? __atomic_load_n(requests_, __ATOMIC_SEQ_CST) : 0;
}

bool OthersFuseMount::Serving() const {
    if (daemon_ <= 0) {
        return false;
    }
    siginfo_t info{};
    // Looked at without reaping it: End still waits for it.
    return waitid(P_PID, static_cast<id_t>(daemon_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void OthersFuseMount::End() {
    if (daemon_ > 0) {
        kill(daemon_, SIGKILL);
        waitpid(daemon_, nullptr, 0);
        daemon_ = -1;
    }
}

}  // namespace scx_test
