// String and memory handlers through their trap stubs, the processor and the
// dispatcher, beside a canned row's call through the same path and the
// machine's own guest copy over the same pages: strlen of 200 characters
// against the bare call cost, a 1 MiB memcpy (16 dispatches) against
// EmuGuestCopy.
#include <benchmark/benchmark.h>

#include "tests/api/string_calls.h"

namespace {

constexpr uint64_t kCopyBytes = 0x100000;

struct Machine {
    apitest::Harness h{apitest::Form::X86};
    uint64_t text = 0;
    uint64_t source = 0;
    uint64_t destination = 0;

    Machine() {
        h.machine->framePool.limit = 2048;  // both megabytes beside the default 512 frames
        text = h.Text(std::string(200, 's'));
        source = apitest::Region(h, kCopyBytes);
        destination = apitest::Region(h, kCopyBytes);
    }
};

void CannedRowCall(benchmark::State& state) {
    Machine m;
    for (auto _ : state) benchmark::DoNotOptimize(m.h.Invoke("kernel32.dll", "ActivateActCtx", {0, 0}));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CannedRowCall);

void Strlen200(benchmark::State& state) {
    Machine m;
    for (auto _ : state) benchmark::DoNotOptimize(m.h.Invoke("msvcrt.dll", "strlen", {m.text}));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Strlen200);

void Memcpy1MiB(benchmark::State& state) {
    Machine m;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            m.h.Invoke("msvcrt.dll", "memcpy", {m.destination, m.source, kCopyBytes}));
    state.SetBytesProcessed(state.iterations() * kCopyBytes);
}
BENCHMARK(Memcpy1MiB);

void GuestCopy1MiB(benchmark::State& state) {
    Machine m;
    for (auto _ : state)
        benchmark::DoNotOptimize(EmuGuestCopy(m.h.Cpu(), m.destination, m.source, kCopyBytes));
    state.SetBytesProcessed(state.iterations() * kCopyBytes);
}
BENCHMARK(GuestCopy1MiB);

}  // namespace
