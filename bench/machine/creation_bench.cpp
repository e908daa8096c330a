// Creating and destroying a machine with a small in-memory sample, 32- and
// 64-bit, and a machine created empty (flag 0x4: seeding alone); beside
// them, in the same run, a decryptor loop of 4096 bytes on the flat test
// machine, the reference the creation figures are read against.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "machine/emu.h"
#include "machine/machine.h"
#include "tests/cpu/support/flat_machine.h"
#include "tests/support/pe_kit.h"

namespace {

constexpr uint32_t kDecryptedBytes = 4096;
constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x10000;

void CreateAndDestroy(benchmark::State& state, bool x64) {
    const scx_test::Bytes sample =
        scx_test::BuildPe(x64 ? scx_test::Pe64Program({0xC3}) : scx_test::Pe32Program({0xC3}));
    for (auto _ : state) {
        RunConfig config;
        EmuInitRunConfig(&config, nullptr);
        EmuMachine* machine = nullptr;
        config.sample.memory = sample.data();
        config.sample.memoryLength = static_cast<uint32_t>(sample.size());
        if (EmuCreateMachine(&machine, &config) != 0)
            std::abort();
        EmuDestroyMachine(machine);
    }
}

void CreateOnly(benchmark::State& state) {
    for (auto _ : state) {
        RunConfig config;
        EmuInitRunConfig(&config, nullptr);
        config.machineFlags = kMachineCreateOnly | kMachine32Bit;
        EmuMachine* machine = nullptr;
        if (EmuCreateMachine(&machine, &config) != 0)
            std::abort();
        EmuDestroyMachine(machine);
    }
}

// mov esi,data; mov ecx,n; mov al,5Ah; l: xor [esi],al; add al,7; inc esi;
// dec ecx; jnz l; hlt.
void Decryptor(benchmark::State& state) {
    cputest::FlatMachine m(kCpuModeProtected32, 0, 0x20000);
    m.Poke(kCode, {0xBE, 0x00, 0x00, 0x01, 0x00, 0xB9, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x5A, 0x30,
                   0x06, 0x04, 0x07, 0x46, 0x49, 0x75, 0xF8, 0xF4});
    static_assert(kData == 0x10000 && kDecryptedBytes == 0x1000);
    for (auto _ : state) {
        m.cpu.rip = kCode;
        if (m.Run(UINT32_MAX) != kCpuStatusGeneralProtection)
            std::abort();
    }
    // Per pass: three set-up instructions, five per byte, the hlt.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (3 + 5 * kDecryptedBytes + 1)));
}

BENCHMARK_CAPTURE(CreateAndDestroy, X86, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(CreateAndDestroy, X64, true)->Unit(benchmark::kMicrosecond);
BENCHMARK(CreateOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(Decryptor)->Unit(benchmark::kMicrosecond);

}  // namespace
