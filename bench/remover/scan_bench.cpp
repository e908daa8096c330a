// Scanning clean files, the common case: files per second of a scan over a
// tree of 20,000 small files and over a few large ones, beside a plain read
// of the same files in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/small_tree.h"
#include "native/plat.h"
#include "nt/posix/standin.h"
#include "remover/app.h"

namespace {

constexpr int kSmallFiles = 20000;
constexpr int kSmallFolders = 100;
constexpr size_t kSmallSize = 2048;
constexpr int kLargeFiles = 4;
constexpr size_t kLargeSize = 64u << 20;

// A stand-in machine with the two trees, made once for the whole run.
class Machine {
public:
    Machine() {
        char pattern[] = "/tmp/scx-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("SCOUREX_ROOT", root_.c_str(), 1);
        StandInRestart();
        const std::string c = StandInRootPath() + "/drive_c";
        scx_bench::WriteSmallTree(c + "/small", kSmallFiles, kSmallFolders, kSmallSize);
        std::filesystem::create_directories(c + "/large");
        std::string chunk(1 << 20, 'L');
        for (int file = 0; file < kLargeFiles; ++file) {
            std::ofstream out(c + "/large/big" + std::to_string(file) + ".bin", std::ios::binary);
            for (size_t done = 0; done < kLargeSize; done += chunk.size()) {
                out << chunk;
            }
        }
    }
    ~Machine() {
        StandInRestart();
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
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

uint32_t InstallCleanRemover(TRemoverEx* run) {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.OnFileClassified = OnFileClassified;
    return run->InstallDescriptor(&descriptor);
}

// Reads every file below `folder` whole, as plainly as the platform allows.
int64_t ReadTree(const char16_t* folder, uint8_t* buffer, uint32_t size) {
    std::u16string pattern = std::u16string(folder) + u"\\*";
    DirEnumState entry{};
    int64_t files = 0;
    for (bool more = PlatFindFirst(&entry, pattern.c_str()); more; more = PlatFindNext(&entry)) {
        if (entry.name[0] == u'.') {
            continue;
        }
        if (entry.is_folder != 0) {
            files += ReadTree(entry.path, buffer, size);
            continue;
        }
        ZamtorBasFile file;
        if (file.Open(entry.path, StreamOpenExisting, StreamAccessRead, StreamShareRead, 0) !=
            kResultSuccess) {
            continue;
        }
        uint32_t count = 0;
        for (int64_t at = 0;; at += count) {
            const uint32_t result = file.ReadAt(at, buffer, size, &count);
            if (count == 0 || (result != kResultSuccess && result != kResultShortRead)) {
                break;
            }
        }
        ++files;
    }
    PlatFindClose(&entry);
    return files;
}

void Scan(benchmark::State& state, const char16_t* folder, int64_t files) {
    TheMachine();
    QuietConsole quiet;
    for (auto _ : state) {
        TRemoverEx run;
        InstallCleanRemover(&run);
        run.ScanFolder(folder);
    }
    state.SetItemsProcessed(state.iterations() * files);
}

void PlainRead(benchmark::State& state, const char16_t* folder, int64_t files) {
    TheMachine();
    std::string buffer(1 << 20, '\0');
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ReadTree(folder, reinterpret_cast<uint8_t*>(buffer.data()), 1u << 20));
    }
    state.SetItemsProcessed(state.iterations() * files);
}

void BM_ScanSmallFiles(benchmark::State& state) {
    Scan(state, u"C:\\small", kSmallFiles);
}
void BM_ReadSmallFiles(benchmark::State& state) {
    PlainRead(state, u"C:\\small", kSmallFiles);
}
void BM_ScanLargeFiles(benchmark::State& state) {
    Scan(state, u"C:\\large", kLargeFiles);
}
void BM_ReadLargeFiles(benchmark::State& state) {
    PlainRead(state, u"C:\\large", kLargeFiles);
}

BENCHMARK(BM_ScanSmallFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadSmallFiles)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanLargeFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLargeFiles)->Unit(benchmark::kMillisecond);

}  // namespace
