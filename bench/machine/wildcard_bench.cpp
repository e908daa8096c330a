// Wildcard matching as directory searches use it, and on patterns that take a
// backtracking matcher exponential time: the steps here grow with the name's
// length times the pattern's at most.
#include <benchmark/benchmark.h>

#include <string>

#include "machine/vfs.h"

namespace {

void TypicalNames(benchmark::State& state) {
    static const char* const kNames[] = {"kernel32.dll", "explorer.exe", "README",
                                         "a.b.c",        "system32",     "ntdll.dll"};
    for (auto _ : state)
        for (const char* name : kNames)
            benchmark::DoNotOptimize(EmuVfsWildcardMatch(name, "*.dll"));
}
BENCHMARK(TypicalNames);

// "*a*a...*a*b" against 255 'a's: no match, after every star has been tried.
void ManyStars(benchmark::State& state) {
    const std::string name(255, 'a');
    std::string pattern;
    for (int64_t i = 0; i < state.range(0); ++i)
        pattern += "*a";
    pattern += "*b";
    for (auto _ : state)
        benchmark::DoNotOptimize(EmuVfsWildcardMatch(name.c_str(), pattern.c_str()));
}
BENCHMARK(ManyStars)->RangeMultiplier(4)->Range(1, 128);

// "*aaa...ab" against 255 'a's: the worst case of a return to the last star,
// the literal run retried from every position.
void LongRunAfterAStar(benchmark::State& state) {
    const std::string name(255, 'a');
    const std::string pattern = "*" + std::string(static_cast<size_t>(state.range(0)), 'a') + "b";
    for (auto _ : state)
        benchmark::DoNotOptimize(EmuVfsWildcardMatch(name.c_str(), pattern.c_str()));
}
BENCHMARK(LongRunAfterAStar)->RangeMultiplier(4)->Range(1, 256);

}  // namespace
