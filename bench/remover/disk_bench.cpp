// A scan of a mounted Windows disk beside the same files on the host's own
// file system: an NTFS image served by ntfs-3g as D:, a folder of /tmp as E:.
// Each file met costs the disk's driver a round trip per host call, so the
// gap between the two is what the stand-in asks of the file system. Without
// root, /dev/fuse or the NTFS tools the NTFS case is skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/support/small_tree.h"
#include "nt/posix/standin.h"
#include "remover/app.h"

namespace {

constexpr int kFiles = 800;
constexpr int kFolders = 8;
constexpr size_t kSize = 2048;

bool Run(const std::string& command) {
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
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
        if (getuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "needs root and /dev/fuse";
        } else if (!Run("truncate -s 64M " + image + " && mkntfs -F -Q -q " + image +
                        " && ntfs-3g " + image + " " + mount_)) {
            why_ = "needs mkntfs and ntfs-3g";
        } else {
            mounted_ = true;
            scx_bench::WriteSmallTree(mount_ + "/tree", kFiles, kFolders, kSize);
        }
        const std::string root = folder_ + "/machine";
        std::filesystem::create_directories(root);
        std::FILE* drives = std::fopen((root + "/drives").c_str(), "w");
        if (drives != nullptr) {
            std::fprintf(drives, "D: %s\nE: %s\n", mount_.c_str(), host.c_str());
            std::fclose(drives);
        }
        setenv("SCOUREX_ROOT", root.c_str(), 1);
        StandInRestart();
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

private:
    std::string folder_;
    std::string mount_;
    std::string why_;
    bool mounted_ = false;
};

Disks& TheDisks() {
    static Disks disks;
    return disks;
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
    if (!TheDisks().why().empty()) {
        state.SkipWithError(("no NTFS disk: " + TheDisks().why()).c_str());
        return;
    }
    Scan(state, u"D:\\tree");
}
void BM_ScanHostFolder(benchmark::State& state) {
    TheDisks();
    Scan(state, u"E:\\tree");
}

BENCHMARK(BM_ScanNtfsDisk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanHostFolder)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
