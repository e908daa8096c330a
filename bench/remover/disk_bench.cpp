// A scan of a mounted Windows disk beside the same files on the host's own
// file system: an NTFS image served by ntfs-3g as D:, a folder of /tmp as E:.
// Each file met costs the disk's driver a round trip per host call, so the
// gap between the two is what the stand-in asks of the file system: of
// small files that only start like programs, and of real programs, which
// the default remover runs in its emulated machine (so classification, the
// remover and the machine all read each). Then heals on both, each file's
// marker rewritten by a remover of the benchmark's own: many small files
// (the records and checks of each heal) and one large file (what a heal
// reads and writes of it). Without root, /dev/fuse or the NTFS tools the
// NTFS cases are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/small_tree.h"
#include "nt/posix/standin.h"
#include "remover/app.h"
#include "remover/table.h"
#include "tests/support/samples.h"

namespace {

constexpr int kFiles = 800;
constexpr int kFolders = 8;
constexpr size_t kSize = 2048;
constexpr int kPrograms = 100;
constexpr int kHealFiles = 100;
constexpr size_t kHealSize = 64u << 10;
constexpr size_t kLargeSize = 256u << 20;
constexpr char kMarker[] = "INFECTED";
constexpr char kCleaned[] = "CLEANED!";
static_assert(sizeof kMarker == sizeof kCleaned);

bool Run(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

void WritePrograms(const std::string& folder) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kPrograms; ++i) {
        const scx_test::Bytes program = scx_test::RunningProgram(static_cast<uint32_t>(i));
        std::ofstream(folder + "/p" + std::to_string(i) + ".exe", std::ios::binary)
            .write(reinterpret_cast<const char*>(program.data()),
                   static_cast<std::streamsize>(program.size()));
    }
}

// The machine with both drives, made once for the whole run.
class Disks {
public:
    Disks() {
        char pattern[] = "/tmp/scx-bench-XXXXXX";
        folder_ = mkdtemp(pattern);
        const std::string image = folder_ + "/disk.img";
        const std::string host = folder_ + "/host";
        mount_ = folder_ + "/disk";
        std::filesystem::create_directories(mount_);
        scx_bench::WriteSmallTree(host + "/tree", kFiles, kFolders, kSize);
        scx_bench::WriteSmallTree(host + "/heal", kHealFiles, 1, kHealSize);
        scx_bench::WriteSmallTree(host + "/large", 1, 1, kLargeSize);
        WritePrograms(host + "/programs");
        host_ = host;
        if (getuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "needs root and /dev/fuse";
        } else if (!Run("truncate -s 64M " + image + " && mkntfs -F -Q -q " + image +
                        " && ntfs-3g " + image + " " + mount_)) {
            why_ = "needs mkntfs and ntfs-3g";
        } else {
            mounted_ = true;
            scx_bench::WriteSmallTree(mount_ + "/tree", kFiles, kFolders, kSize);
            scx_bench::WriteSmallTree(mount_ + "/heal", kHealFiles, 1, kHealSize);
            WritePrograms(mount_ + "/programs");
        }
        // The machine folder and its drives its owner's alone to write,
        // whatever the umask, as the machine asks.
        const std::string root = folder_ + "/machine";
        std::filesystem::create_directories(root);
        std::filesystem::permissions(root, std::filesystem::perms(0700));
        std::FILE* drives = std::fopen((root + "/drives").c_str(), "w");
        if (drives != nullptr) {
            std::fprintf(drives, "D: %s\nE: %s\n", mount_.c_str(), host.c_str());
            std::fclose(drives);
            std::filesystem::permissions(root + "/drives", std::filesystem::perms(0644));
        }
        setenv("SCOUREX_ROOT", root.c_str(), 1);
        StandInRestart();
        refusal_ = StandInMachineFolderRefusal();
    }
    ~Disks() {
        StandInRestart();
        if (mounted_) {
            Run("umount " + mount_);
        }
        std::filesystem::remove_all(folder_);
    }
    // Why the NTFS disk is not there, or empty.
    const std::string& why() const { return why_; }
    // Why the machine folder is not used, or empty.
    const std::string& refusal() const { return refusal_; }
    const std::string& mount() const { return mount_; }
    const std::string& host() const { return host_; }

private:
    std::string folder_;
    std::string mount_;
    std::string host_;
    std::string why_;
    std::string refusal_;
    bool mounted_ = false;
};

Disks& TheDisks() {
    static Disks disks;
    return disks;
}

// False, the benchmark skipped with why, where it cannot run: no machine,
// or for `ntfs`, no NTFS disk.
bool Runs(benchmark::State& state, bool ntfs) {
    const Disks& disks = TheDisks();
    if (!disks.refusal().empty()) {
        state.SkipWithError(("no machine: " + disks.refusal()).c_str());
        return false;
    }
    if (ntfs && !disks.why().empty()) {
        state.SkipWithError(("no NTFS disk: " + disks.why()).c_str());
        return false;
    }
    return true;
}

// Progress lines would flood the report: the console goes to /dev/null.
class QuietConsole {
public:
    QuietConsole() : saved_(dup(1)) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietConsole() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

void OnFileClassified(TRemover*, RemoverDescriptor*) {}

void Scan(benchmark::State& state, const char16_t* folder) {
    QuietConsole quiet;
    for (auto _ : state) {
        TRemoverEx run;
        RemoverDescriptor descriptor{};
        descriptor.size = sizeof descriptor;
        descriptor.OnFileClassified = OnFileClassified;
        run.InstallDescriptor(&descriptor);
        run.noHeal = true;
        run.ScanFolder(folder);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ScanNtfsDisk(benchmark::State& state) {
    if (!Runs(state, true)) {
        return;
    }
    Scan(state, u"D:\\tree");
}
void BM_ScanHostFolder(benchmark::State& state) {
    if (!Runs(state, false)) {
        return;
    }
    Scan(state, u"E:\\tree");
}

void ScanPrograms(benchmark::State& state, const char16_t* folder) {
    QuietConsole quiet;
    for (auto _ : state) {
        TRemoverEx run;
        GetDefaultRemover()->entry(&run);
        run.noHeal = true;
        run.ScanFolder(folder);
    }
    state.SetItemsProcessed(state.iterations() * kPrograms);
}

void BM_ScanNtfsPrograms(benchmark::State& state) {
    if (!Runs(state, true)) {
        return;
    }
    ScanPrograms(state, u"D:\\programs");
}
void BM_ScanHostPrograms(benchmark::State& state) {
    if (!Runs(state, false)) {
        return;
    }
    ScanPrograms(state, u"E:\\programs");
}

// Marks each file of the folder as infected again: the remover's heal
// clears the marker, and a file left marked would be healed twice.
bool Infect(const std::string& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const int fd = open(entry.path().c_str(), O_WRONLY);
        const bool written = fd >= 0 && pwrite(fd, kMarker, sizeof kMarker - 1, 2) ==
                                            static_cast<ssize_t>(sizeof kMarker - 1);
        if (fd >= 0) {
            close(fd);
        }
        if (!written) {
            return false;
        }
    }
    return true;
}

std::string Head(ZamtorBasSeekableStream* stream) {
    char bytes[16] = {};
    uint32_t count = 0;
    stream->ReadAt(0, bytes, sizeof bytes, &count);
    return std::string(bytes, count);
}

void OnFileMarked(TRemover*, RemoverDescriptor* descriptor) {
    if (Head(descriptor->stream).find(kMarker) != std::string::npos) {
        descriptor->action = RemoverActionHeal;
    }
}

uint32_t HealMarker(TRemover*, ZamtorBasSeekableStream* stream) {
    uint32_t written = 0;
    stream->WriteAt(2, kCleaned, sizeof kCleaned - 1, &written);
    return written == sizeof kCleaned - 1 ? kResultSuccess : kResultFailed;
}

void Heal(benchmark::State& state, const std::string& host, const char16_t* folder, int files) {
    QuietConsole quiet;
    for (auto _ : state) {
        state.PauseTiming();
        if (!Infect(host)) {
            state.SkipWithError("the files could not be marked");
            break;
        }
        state.ResumeTiming();
        TRemoverEx run;
        RemoverDescriptor descriptor{};
        descriptor.size = sizeof descriptor;
        descriptor.OnFileClassified = OnFileMarked;
        descriptor.Heal = HealMarker;
        run.InstallDescriptor(&descriptor);
        run.ScanFolder(folder);
    }
    // A heal that failed would time only the scan.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(host)) {
        char head[sizeof kCleaned - 1] = {};
        const int fd = entry.is_regular_file() ? open(entry.path().c_str(), O_RDONLY) : -1;
        const bool healed = fd >= 0 && pread(fd, head, sizeof head, 2) == sizeof head &&
                            std::string(head, sizeof head) == kCleaned;
        if (fd >= 0) {
            close(fd);
        }
        if (entry.is_regular_file() && !healed) {
            state.SkipWithError("the files were not healed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_HealNtfsDisk(benchmark::State& state) {
    if (!Runs(state, true)) {
        return;
    }
    Heal(state, TheDisks().mount() + "/heal", u"D:\\heal", kHealFiles);
}
void BM_HealHostFolder(benchmark::State& state) {
    if (!Runs(state, false)) {
        return;
    }
    Heal(state, TheDisks().host() + "/heal", u"E:\\heal", kHealFiles);
}
void BM_HealLargeHostFile(benchmark::State& state) {
    if (!Runs(state, false)) {
        return;
    }
    Heal(state, TheDisks().host() + "/large", u"E:\\large", 1);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLargeSize));
}

BENCHMARK(BM_ScanNtfsDisk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanHostFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanNtfsPrograms)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanHostPrograms)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HealNtfsDisk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HealHostFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_HealLargeHostFile)->Unit(benchmark::kMillisecond);

}  // namespace
