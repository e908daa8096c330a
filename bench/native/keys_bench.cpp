// The native program as a user runs it, over a tree of 20,000 small files,
// with what its standard input holds: one key, a stream of keys that never
// ends (`yes x |`) or a stream of NUL bytes (`< /dev/zero`). Each run is a
// child process; its time and its peak resident memory are reported.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/small_tree.h"

namespace {

constexpr int kFiles = 20000;
constexpr int kFolders = 100;
constexpr size_t kFileSize = 2048;

// A machine folder with the tree, and the program linked under the name of
// a remover, made once for the whole run.
class Machine {
public:
    Machine() {
        char pattern[] = "/tmp/scx-keys-XXXXXX";
        folder_ = mkdtemp(pattern);
        std::ofstream(folder_ + "/settings") << "delay-scale = 0\n";
        scx_bench::WriteSmallTree(folder_ + "/drive_c/small", kFiles, kFolders, kFileSize);
        program_ = folder_ + "/rmslugin";
        std::filesystem::create_symlink(SCOUREX_PROGRAM, program_);
    }
    ~Machine() { std::filesystem::remove_all(folder_); }

    const std::string& folder() const { return folder_; }
    const std::string& program() const { return program_; }

private:
    std::string folder_;
    std::string program_;
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

enum class Input { OneKey, EndlessKeys, EndlessNuls };

// A child that writes "x\n" into `fd` until it is killed.
pid_t StartTypist(int fd) {
    const pid_t typist = fork();
    if (typist == 0) {
        signal(SIGPIPE, SIG_DFL);
        std::string chunk;
        for (int i = 0; i < 2048; ++i) {
            chunk += "x\n";
        }
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        _exit(0);
    }
    return typist;
}

struct Outcome {
    bool ended = false;  // on its own, with status 0
    double seconds = 0;
    long peak_kb = 0;
};

Outcome Run(const Machine& machine, Input input) {
    int keys[2] = {-1, -1};
    if (input != Input::EndlessNuls && pipe(keys) != 0) {
        return {};
    }
    pid_t typist = -1;
    if (input == Input::OneKey) {
        [[maybe_unused]] const ssize_t written = write(keys[1], "x", 1);
        close(keys[1]);
    } else if (input == Input::EndlessKeys) {
        typist = StartTypist(keys[1]);
        close(keys[1]);
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const int in = input == Input::EndlessNuls ? open("/dev/zero", O_RDONLY) : keys[0];
        dup2(in, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("SCOUREX_ROOT", machine.folder().c_str(), 1);
        const char* program = machine.program().c_str();
        execl(program, program, "C:\\small", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (keys[0] >= 0) {
        close(keys[0]);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    Outcome outcome;
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.ended = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.peak_kb = usage.ru_maxrss;
    if (typist > 0) {
        kill(typist, SIGKILL);
        waitpid(typist, nullptr, 0);
    }
    return outcome;
}

void ScanWithInput(benchmark::State& state, Input input) {
    const Machine& machine = TheMachine();
    long peak_kb = 0;
    for (auto _ : state) {
        const Outcome outcome = Run(machine, input);
        if (!outcome.ended) {
            state.SkipWithError("the program did not end with status 0");
            break;
        }
        state.SetIterationTime(outcome.seconds);
        peak_kb = std::max(peak_kb, outcome.peak_kb);
    }
    state.counters["peak_rss_MB"] = static_cast<double>(peak_kb) / 1024;
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ScanWithOneKey(benchmark::State& state) {
    ScanWithInput(state, Input::OneKey);
}
void BM_ScanWithEndlessKeys(benchmark::State& state) {
    ScanWithInput(state, Input::EndlessKeys);
}
void BM_ScanWithEndlessNuls(benchmark::State& state) {
    ScanWithInput(state, Input::EndlessNuls);
}

BENCHMARK(BM_ScanWithOneKey)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ScanWithEndlessKeys)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ScanWithEndlessNuls)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
