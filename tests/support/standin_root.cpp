#include "tests/support/standin_root.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

namespace scx_test {
namespace {

std::string MakeTempFolder(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder";
        return {};
    }
    return pattern;
}

void RemoveTree(const std::string& path) {
    if (path.empty()) {
        return;
    }
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

}  // namespace

TempStandInRoot::TempStandInRoot() {
    if (const char* root = std::getenv("SCOUREX_ROOT"); root != nullptr) {
        had_root_ = true;
        saved_root_ = root;
    }
    StandInRestart();
    path_ = MakeTempFolder("scx-root-");
    setenv("SCOUREX_ROOT", path_.c_str(), 1);
    StandInRootPath();  // sets the machine up, so drive_c is there
}

TempStandInRoot::~TempStandInRoot() {
    StandInSetFaultHook(nullptr, nullptr);
    const size_t left_open = StandInRestart();
    EXPECT_EQ(left_open, 0u) << "handles left open";
    if (had_root_) {
        setenv("SCOUREX_ROOT", saved_root_.c_str(), 1);
    } else {
        unsetenv("SCOUREX_ROOT");
    }
    RemoveTree(path_);
}

void TempStandInRoot::WriteMachineFile(const std::string& name, const std::string& content) {
    WriteHostFile(path_ + "/" + name, content);
    // Its owner's alone to write, as the machine asks, whatever the umask.
    EXPECT_EQ(chmod((path_ + "/" + name).c_str(), 0644), 0);
    EXPECT_EQ(StandInRestart(), 0u);
    StandInRootPath();
}

void TempStandInRoot::ImportRegistry(const std::string& text) {
    std::string error;
    EXPECT_TRUE(StandInRegistryImport(text, &error)) << error;
}

void TempStandInRoot::EnableShield(const std::string& config) {
    WriteMachineFile("shield", config);
}

std::string TempStandInRoot::ShieldLog() const {
    return ReadHostFile(path_ + "/shield.log");
}

TempHostFolder::TempHostFolder() : path_(MakeTempFolder("scx-host-")) {}
TempHostFolder::~TempHostFolder() {
    RemoveTree(path_);
}

namespace {

// Held while a taker thread reads and keeps output, and across every fork:
// a child forked while that thread was inside the allocator would find its
// lock held for good.
std::mutex g_taking;

void HoldTakingAcrossForks() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork([] { g_taking.lock(); }, [] { g_taking.unlock(); },
                       [] { g_taking.unlock(); });
    });
}

// Writes each failure of the test to `fd`, whatever holds standard output.
class FailureEcho : public ::testing::EmptyTestEventListener {
public:
    explicit FailureEcho(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) {
            return;
        }
        const std::string text =
            std::string(result.file_name() != nullptr ? result.file_name() : "unknown file") + ":" +
            std::to_string(result.line_number()) + ": Failure\n" + result.message() + "\n";
        for (size_t done = 0; done < text.size();) {
            const ssize_t wrote = write(fd_, text.data() + done, text.size() - done);
            if (wrote <= 0) {
                return;
            }
            done += static_cast<size_t>(wrote);
        }
    }

private:
    int fd_;
};

}  // namespace

StdioPipe::StdioPipe(int fd) : fd_(fd) {
    HoldTakingAcrossForks();
    // Every descriptor made here is closed on exec, the test runner's
    // standard output kept aside among them, so that no program the test
    // starts holds it.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return;
    }
    saved_ = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int process_end = fd == 0 ? ends[0] : ends[1];
    test_end_ = fd == 0 ? ends[1] : ends[0];
    dup2(process_end, fd);
    close(process_end);
    if (fd == 0) {
        return;
    }
    fcntl(test_end_, F_SETFL, O_NONBLOCK);
    if (fd == 1 && saved_ >= 0) {
        echo_ = new FailureEcho(saved_);
        ::testing::UnitTest::GetInstance()->listeners().Append(echo_);
    }
    int stop[2];
    if (pipe2(stop, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return;
    }
    stop_ = stop[1];
    taker_ = std::thread([this, wake = stop[0]] {
        pollfd waits[2] = {{test_end_, POLLIN, 0}, {wake, POLLIN, 0}};
        // Until told to stop, or the writers are all gone.
        bool open = true;
        while (open && poll(waits, 2, -1) >= 0 && waits[1].revents == 0 &&
               (waits[0].revents & POLLNVAL) == 0) {
            const std::lock_guard<std::mutex> hold(mutex_);
            const std::lock_guard<std::mutex> taking(g_taking);
            open = Take();
        }
        close(wake);
    });
}

StdioPipe::~StdioPipe() {
    if (echo_ != nullptr) {
        delete ::testing::UnitTest::GetInstance()->listeners().Release(echo_);
    }
    StopTaking();
    if (test_end_ >= 0) {
        close(test_end_);
    }
    if (saved_ >= 0) {
        dup2(saved_, fd_);
        close(saved_);
    } else {
        close(fd_);
    }
}

void StdioPipe::StopTaking() {
    if (taker_.joinable()) {
        const char stop = 0;
        EXPECT_EQ(write(stop_, &stop, 1), 1);
        taker_.join();
    }
    if (stop_ >= 0) {
        close(stop_);
        stop_ = -1;
    }
}

void StdioPipe::Write(std::string_view bytes) {
    EXPECT_EQ(write(test_end_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void StdioPipe::CloseTestEnd() {
    StopTaking();
    close(test_end_);
    test_end_ = -1;
}

bool StdioPipe::Take() {
    char chunk[4096];
    ssize_t got = 0;
    while (test_end_ >= 0 && (got = read(test_end_, chunk, sizeof(chunk))) > 0) {
        taken_.append(chunk, static_cast<size_t>(got));
    }
    return got != 0;
}

std::string StdioPipe::Read() {
    const std::lock_guard<std::mutex> hold(mutex_);
    Take();
    return std::exchange(taken_, {});
}

void WriteHostFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << path;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

HostFileState ReadHostFileState(const std::string& path) {
    HostFileState state;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return state;
    }
    state.mode = st.st_mode;
    state.access_ns = st.st_atim.tv_sec * 1000000000LL + st.st_atim.tv_nsec;
    state.write_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    std::string names(65536, '\0');
    const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
    for (size_t at = 0; length > 0 && at < static_cast<size_t>(length);
         at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        value.resize(size > 0 ? static_cast<size_t>(size) : 0);
        state.attributes[name] = value;
    }
    return state;
}

std::ostream& operator<<(std::ostream& out, const HostFileState& state) {
    out << "mode " << std::oct << state.mode << std::dec << ", access " << state.access_ns
        << ", write " << state.write_ns;
    for (const auto& [name, value] : state.attributes) {
        out << ", " << name << "=" << value;
    }
    return out;
}

std::string RunHostPython(std::string_view script, std::string_view content) {
    TempHostFolder folder;
    const std::string code = folder.path() + "/script.py";
    const std::string file = folder.path() + "/sample.bin";
    WriteHostFile(code, script);
    WriteHostFile(file, content);
    const std::string command = "/usr/bin/python3 " + code + " " + file + " 2>&1";
    std::string output;
    EXPECT_EQ(RunHostCommand(command, &output), 0) << command << "\n" << output;
    return output;
}

bool HostPathExists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

int RunHostCommand(const std::string& command, std::string* output) {
    output->clear();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    // The command, and any daemon it leaves (a disk's driver), holds its
    // own input and output and none of the test's other descriptors: a
    // daemon that kept one of the test runner's pipe would hold the runner
    // for as long as it lives.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t child = -1;
    const int refused =
        posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    char chunk[512];
    for (ssize_t got; refused == 0 && (got = read(ends[0], chunk, sizeof chunk)) != 0;) {
        if (got > 0) {
            output->append(chunk, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            break;
        }
    }
    close(ends[0]);
    int status = 0;
    while (refused == 0 && waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return refused == 0 ? status : -1;
}

int RunShell(const std::string& command, std::string* output) {
    const int status = RunHostCommand(command + " 2>&1", output);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

OpenWatch::OpenWatch(const std::string& path)
    : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      watch_(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS)) {
    EXPECT_GE(watch_, 0) << path;
}

OpenWatch::~OpenWatch() {
    close(fd_);
}

bool OpenWatch::Opened() const {
    alignas(inotify_event) char events[4096];
    return read(fd_, events, sizeof events) > 0;
}

int AsUser(uid_t user, const std::string& folder, const std::function<int()>& step) {
    const pid_t child = fork();
    if (child == 0) {
        const auto group = static_cast<gid_t>(user);
        if (chdir(folder.c_str()) != 0 || setgroups(0, nullptr) != 0 ||
            setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0) {
            _exit(126);
        }
        _exit(step() == 0 ? 0 : errno);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

int RenameAsUser(uid_t user, const std::string& folder, const std::string& from,
                 const std::string& to, bool exchange) {
    return AsUser(user, folder, [&] {
        return exchange ? renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE)
                        : rename(from.c_str(), to.c_str());
    });
}

int LinkAsUser(uid_t user, const std::string& folder, const std::string& from,
               const std::string& to) {
    return AsUser(user, folder, [&] { return link(from.c_str(), to.c_str()); });
}

pid_t ProcessWith(const std::string& program, const std::string& argument) {
    const std::string wanted = '\0' + argument + '\0';
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        // Read by hand: a process that ends meanwhile fails the read
        // (ESRCH), which a stream would throw.
        std::string line;
        const int fd = open((process.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        char chunk[4096];
        for (ssize_t got = 0; fd >= 0 && (got = read(fd, chunk, sizeof chunk)) > 0;) {
            line.append(chunk, static_cast<size_t>(got));
        }
        if (fd >= 0) {
            close(fd);
        }
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            line.starts_with(program + '\0') && line.find(wanted) != std::string::npos) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return 0;
}

std::u16string Wide(std::string_view text) {
    std::u16string out;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t point = byte;
        size_t length = 1;
        if (byte >= 0xF0) {
            point = byte & 0x07;
            length = 4;
        } else if (byte >= 0xE0) {
            point = byte & 0x0F;
            length = 3;
        } else if (byte >= 0xC0) {
            point = byte & 0x1F;
            length = 2;
        }
        for (size_t j = 1; j < length && i + j < text.size(); ++j) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        }
        if (point >= 0x10000) {
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
        i += length;
    }
    return out;
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (const char16_t unit : text) {
        out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return out;
}

NtName::NtName(std::u16string name, HANDLE root) : text(std::move(name)) {
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * 2);
    string.MaximumLength = string.Length;
    InitializeObjectAttributes(&attributes, &string, OBJ_CASE_INSENSITIVE, root, nullptr);
}

NTSTATUS Create(std::u16string_view name, HANDLE* file, ACCESS_MASK access, ULONG share,
                ULONG disposition, ULONG options, ULONG attributes, ULONG_PTR* information) {
    NtName nt{std::u16string(name)};
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtCreateFile(file, access | SYNCHRONIZE, &nt.attributes, &io, nullptr,
                                         attributes, share, disposition, options, nullptr, 0);
    if (information != nullptr) {
        *information = io.Information;
    }
    return status;
}

NTSTATUS Open(std::u16string_view name, HANDLE* file, ACCESS_MASK access, ULONG share,
              ULONG options) {
    NtName nt{std::u16string(name)};
    IO_STATUS_BLOCK io{};
    return NtOpenFile(file, access | SYNCHRONIZE, &nt.attributes, &io, share,
                      options | FILE_SYNCHRONOUS_IO_NONALERT);
}

NTSTATUS WriteAll(HANDLE file, std::string_view data, int64_t offset) {
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at{};
    at.QuadPart = offset;
    return NtWriteFile(file, nullptr, nullptr, nullptr, &io, data.data(),
                       static_cast<ULONG>(data.size()), &at, nullptr);
}

NTSTATUS ReadAll(std::u16string_view name, std::string* content) {
    content->clear();
    HANDLE file = nullptr;
    NTSTATUS status = Open(name, &file, GENERIC_READ, FILE_SHARE_VALID_FLAGS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    char chunk[4096];
    while (true) {
        IO_STATUS_BLOCK io{};
        status = NtReadFile(file, nullptr, nullptr, nullptr, &io, chunk, sizeof(chunk), nullptr,
                            nullptr);
        if (!NT_SUCCESS(status)) {
            break;
        }
        content->append(chunk, io.Information);
    }
    NtClose(file);
    return status == STATUS_END_OF_FILE ? STATUS_SUCCESS : status;
}

NTSTATUS OpenKey(std::u16string_view name, HANDLE* key, ACCESS_MASK access) {
    NtName nt{std::u16string(name)};
    return NtOpenKey(key, access, &nt.attributes);
}

NTSTATUS CreateKey(std::u16string_view name, HANDLE* key, ACCESS_MASK access, ULONG* disposition) {
    NtName nt{std::u16string(name)};
    return NtCreateKey(key, access, &nt.attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       disposition);
}

NTSTATUS SetValue(HANDLE key, std::u16string_view name, ULONG type, std::string_view data) {
    std::u16string text(name);
    UNICODE_STRING string{static_cast<USHORT>(text.size() * 2),
                          static_cast<USHORT>(text.size() * 2), text.data()};
    return NtSetValueKey(key, &string, 0, type, data.data(), static_cast<ULONG>(data.size()));
}

NTSTATUS QueryValue(HANDLE key, std::u16string_view name, ULONG* type, std::string* data) {
    std::u16string text(name);
    UNICODE_STRING string{static_cast<USHORT>(text.size() * 2),
                          static_cast<USHORT>(text.size() * 2), text.data()};
    ULONG needed = 0;
    NTSTATUS status =
        NtQueryValueKey(key, &string, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return status;
    }
    std::string record(needed, '\0');
    status =
        NtQueryValueKey(key, &string, KeyValuePartialInformation, record.data(), needed, &needed);
    if (NT_SUCCESS(status)) {
        KEY_VALUE_PARTIAL_INFORMATION header;
        std::memcpy(&header, record.data(), offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
        *type = header.Type;
        data->assign(record, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data), header.DataLength);
    }
    return status;
}

std::string TextData(std::u16string_view text) {
    std::string data(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    data.append(2, '\0');
    return data;
}

}  // namespace scx_test
