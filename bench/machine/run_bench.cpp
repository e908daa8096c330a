// Guest programs run to their end in a machine process: a decryptor loop under
// run mode 0 (read against the flat machine's Decryptor in the same run), the
// same program with every instruction an event (run mode 0x1), and a loop of
// calls through a canned row's trap stub. Each iteration creates, runs and
// destroys a machine; the loops are long enough that creation is noise.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "machine/emu.h"
#include "machine/machine.h"
#include "tests/support/pe_kit.h"

namespace {

constexpr uint32_t kDataRva = 0x2000;
constexpr uint32_t kPassBytes = 4096;
constexpr uint32_t kDecryptorPasses = 64;
// mov edx,passes / mov esi,data; mov ecx,4096; mov al,5Ah /
// l: xor [esi],al; add al,7; inc esi; dec ecx; jnz l / dec edx; jnz outer.
constexpr uint64_t kInstructionsPerPass = 3 + 5 * kPassBytes + 2;
constexpr uint32_t kApiCalls = 20000;

void Put32(scx_test::Bytes& code, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        code[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A 32-bit program whose code is `code` followed by `push 0; call [exit]`,
// importing `functions` from kernel32 (ExitProcess last). `patch` gets the
// IAT's address and fills the code's operands.
template <typename Patch>
scx_test::Bytes Program(scx_test::Bytes code, std::vector<std::string> functions, Patch patch) {
    code.insert(code.end(), {0x6A, 0x00, 0xFF, 0x15, 0, 0, 0, 0});
    functions.push_back("ExitProcess");
    scx_test::PeImage image = scx_test::Pe32Program(code);
    image.sections.push_back({".data", scx_test::Bytes(kPassBytes, 0x11)});
    image.imports = {{"kernel32.dll", functions}};
    scx_test::PeLayout layout;
    scx_test::BuildPe(image, &layout);
    const uint32_t iat = static_cast<uint32_t>(image.imageBase) + layout.directories[12].rva;
    if (layout.virtualAddress[1] != kDataRva)
        std::abort();
    Put32(image.sections[0].bytes, image.sections[0].bytes.size() - 4,
          iat + 4 * static_cast<uint32_t>(functions.size() - 1));
    patch(image.sections[0].bytes, iat, static_cast<uint32_t>(image.imageBase));
    return scx_test::BuildPe(image);
}

scx_test::Bytes DecryptorProgram(uint32_t passes) {
    return Program({0xBA, 0, 0, 0, 0, 0xBE, 0, 0, 0, 0, 0xB9, 0x00, 0x10, 0x00, 0x00, 0xB0, 0x5A,
                    0x30, 0x06, 0x04, 0x07, 0x46, 0x49, 0x75, 0xF8, 0x4A, 0x75, 0xE9},
                   {}, [passes](scx_test::Bytes& code, uint32_t, uint32_t base) {
                       Put32(code, 1, passes);
                       Put32(code, 6, base + kDataRva);
                   });
}

// mov ebx,n / l: push 0; push 0; call [ActivateActCtx]; dec ebx; jnz l.
scx_test::Bytes ApiLoopProgram(uint32_t calls) {
    return Program({0xBB, 0, 0, 0, 0, 0x6A, 0x00, 0x6A, 0x00, 0xFF, 0x15, 0, 0, 0, 0, 0x4B, 0x75,
                    0xF3},
                   {"ActivateActCtx"}, [calls](scx_test::Bytes& code, uint32_t iat, uint32_t) {
                       Put32(code, 1, calls);
                       Put32(code, 11, iat);
                   });
}

// Runs the program to the machine's stop, answering every event the default
// way; aborts on any other end. Returns the events seen.
uint64_t RunToStop(const scx_test::Bytes& sample, uint32_t runMode) {
    RunConfig config;
    EmuInitRunConfig(&config, nullptr);
    config.sample.memory = sample.data();
    config.sample.memoryLength = static_cast<uint32_t>(sample.size());
    EmuMachine* machine = nullptr;
    if (EmuCreateMachine(&machine, &config) != 0)
        std::abort();
    uint64_t events = 0;
    for (;;) {
        EmuEvent event;
        EmuRunUntilEvent(machine, &event, runMode, UINT32_MAX);
        ++events;
        if (event.code == kEmuEventStop)
            break;
        if (event.code == kEmuEventApiRefused || event.code == kEmuEventOutOfFrames ||
            event.code == kEmuEventBudget)
            std::abort();
        EmuAnswerEvent(machine, 0);
    }
    EmuDestroyMachine(machine);
    return events;
}

void DecryptorInProcess(benchmark::State& state) {
    const scx_test::Bytes sample = DecryptorProgram(kDecryptorPasses);
    for (auto _ : state)
        RunToStop(sample, 0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDecryptorPasses *
                                                 kInstructionsPerPass));
}

void EveryInstructionAnEvent(benchmark::State& state) {
    const scx_test::Bytes sample = DecryptorProgram(1);
    uint64_t events = 0;
    for (auto _ : state)
        events += RunToStop(sample, 0x1);
    state.SetItemsProcessed(static_cast<int64_t>(events));
}

void CannedApiCalls(benchmark::State& state) {
    const scx_test::Bytes sample = ApiLoopProgram(kApiCalls);
    for (auto _ : state)
        RunToStop(sample, 0);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kApiCalls));
}

BENCHMARK(DecryptorInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(EveryInstructionAnEvent)->Unit(benchmark::kMillisecond);
BENCHMARK(CannedApiCalls)->Unit(benchmark::kMillisecond);

}  // namespace
