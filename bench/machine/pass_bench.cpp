// Whole emulation passes of a scan: an i686 program built by mingw-w64 that
// calls ExitProcess(42), scanned by a remover that asks for emulation (phase
// 1 reports every instruction up to the entry point; phase 2 runs with the
// allow list off to the process's end), beside the same stream scanned
// under action 0 (classification alone) in the same run. The counter
// events_per_pass counts what one pass's run calls return.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "machine/emu.h"
#include "machine/machine.h"
#include "remover/engine.h"
#include "streams/streams.h"
#include "tests/machine/support/mingw_program.h"
#include "tests/support/pe_kit.h"

namespace {

const scx_test::Bytes& Program() {
    static const scx_test::Bytes bytes = [] {
        const auto exe = machinetest::UniqueTempFolder("pass_bench") / "exit42.exe";
        std::string messages;
        if (!machinetest::BuildMingwProgram("i686-w64-mingw32-gcc", "_start",
                                            machinetest::kExit42Program, "-lkernel32", exe,
                                            &messages))
            std::abort();
        std::ifstream in(exe, std::ios::binary);
        return scx_test::Bytes(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

// The action the remover gives every stream; its own data is zeroed per
// stream, so the engine carries it.
class BenchEngine : public TRemover {
public:
    uint32_t action = RemoverActionNothing;
};

// Events up to the entry point as phase 1 sees them: the same run calls on a
// machine of its own.
uint64_t EventsToEntry(const scx_test::Bytes& sample, uint32_t entry) {
    ZamtorBasMemoryStream stream;
    stream.Attach(const_cast<uint8_t*>(sample.data()), sample.size(), sample.size());
    RunConfig config;
    EmuInitRunConfig(&config, &stream);
    EmuMachine* machine = nullptr;
    if (EmuCreateMachine(&machine, &config) != 0)
        std::abort();
    uint64_t events = 0;
    for (;;) {
        EmuEvent event;
        EmuRunUntilEvent(machine, &event, 11, 100);
        ++events;
        CpuContext* cpu = EmuThreadGetCpu(event.thread);
        if ((event.code == kEmuEventTransfer || event.code == kEmuEventProcessorStop ||
             event.code == kEmuEventEntry) &&
            cpu != nullptr && static_cast<uint32_t>(cpu->rip) == entry)
            break;
        if (event.code == kEmuEventStop || event.code == kEmuEventProcessEnded)
            std::abort();
    }
    EmuDestroyMachine(machine);
    return events;
}

void Scan(benchmark::State& state, uint32_t action) {
    const scx_test::Bytes& sample = Program();
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.flags = RemoverFlagNoAllowList;
    descriptor.OnFileClassified = [](TRemover* engine, RemoverDescriptor* d) {
        d->action = static_cast<BenchEngine*>(engine)->action;
    };
    BenchEngine engine;
    engine.action = action;
    if (engine.InstallDescriptor(&descriptor) != 0)
        std::abort();
    ZamtorBasMemoryStream stream;
    stream.Attach(const_cast<uint8_t*>(sample.data()), sample.size(), sample.size());
    for (auto _ : state) {
        if (engine.ScanStream(&stream) != 0)
            state.SkipWithError("the scan failed");
    }
    if (action == RemoverActionEmulate) {
        if (engine.Descriptor()->lastEvent != kEmuEventProcessEnded)
            state.SkipWithError("the pass did not end with the process");
        engine.stream = &stream;
        engine.ClassifyFile();
        state.counters["events_per_pass"] = static_cast<double>(
            EventsToEntry(sample, engine.entryVa) + engine.Descriptor()->stepsDone);
    }
    state.counters["passes_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ScanEmulationPass(benchmark::State& state) {
    Scan(state, RemoverActionEmulate);
}
BENCHMARK(BM_ScanEmulationPass)->Unit(benchmark::kMicrosecond);

void BM_ScanClassificationOnly(benchmark::State& state) {
    Scan(state, RemoverActionNothing);
}
BENCHMARK(BM_ScanClassificationOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
