// The loader's cost: LoadLibrary of wininet.dll (seven built-in dependencies)
// in a fresh process, beside mapping the same eight images as plain image
// views; and reading a hostile export directory of 10000 functions and
// 65535 names.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/tables.h"
#include "machine/files.h"
#include "machine/loader.h"
#include "machine/sections.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::TestMachine;

constexpr const char* kWininetImages[] = {"ntdll.dll",    "kernel32.dll", "gdi32.dll",
                                          "user32.dll",   "advapi32.dll", "ws2_32.dll",
                                          "shell32.dll",  "wininet.dll"};

struct Fresh {
    std::unique_ptr<TestMachine> test = std::make_unique<TestMachine>(8192);
    EmuProcess* process;
    Fresh() {
        test->CreateFileSystem();
        test->SeedLibraries("C:\\WINDOWS\\system32", false);
        process = test->NewLoaderProcess(false);
    }
};

void LoadLibraryWininet(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<Fresh>();
        state.ResumeTiming();
        EmuModule* module = nullptr;
        if (EmuLdrLoadDll(&fresh->process->templateContext, "wininet.dll", kModuleReadExports,
                          &module, nullptr) != STATUS_SUCCESS)
            state.SkipWithError("wininet.dll did not load");
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(LoadLibraryWininet)->Unit(benchmark::kMicrosecond);

void MapEightImageViews(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<Fresh>();
        state.ResumeTiming();
        for (const char* name : kWininetImages) {
            const std::string path = std::string("C:\\WINDOWS\\system32\\") + name;
            uint64_t file = 0;
            uint64_t handle = 0;
            EmuSection* section = nullptr;
            uint64_t base = 0;
            EmuFileOpen(fresh->process, path.c_str(), GENERIC_EXECUTE, FILE_SHARE_READ,
                        kFileOpenExisting, 0, &file, nullptr, 0);
            EmuSectionCreate(fresh->process, file, PAGE_EXECUTE | SEC_IMAGE, 0, nullptr, &section,
                             &handle);
            EmuHandleClose(fresh->process, file);
            if (!section || EmuSectionMapView(fresh->process, section, 0, 0, 0, PAGE_EXECUTE, &base,
                                              nullptr) > STATUS_IMAGE_NOT_AT_BASE)
                state.SkipWithError(name);
            EmuHandleClose(fresh->process, handle);
        }
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(MapEightImageViews)->Unit(benchmark::kMicrosecond);

// Every name maps to function i % 10000, so each function is named by the
// first of its names.
void ReadHostileExports(benchmark::State& state) {
    constexpr uint32_t kFunctions = 10000;
    constexpr uint32_t kNames = 65535;
    constexpr uint64_t kBase = 0x20000000;
    constexpr uint32_t kSize = 0x200000;
    TestMachine test(4096);
    EmuProcess* process = test.NewProcess();
    machinetest::Commit(process, kBase, kSize, PAGE_READWRITE);
    std::vector<uint8_t> image(kSize, 0);
    auto put32 = [&](uint32_t at, uint32_t value) { std::memcpy(&image[at], &value, 4); };
    const uint32_t directory = 0x1000;
    const uint32_t functions = directory + 40;
    const uint32_t names = functions + 4 * kFunctions;
    const uint32_t ordinals = names + 4 * kNames;
    uint32_t text = ordinals + 2 * kNames;
    put32(directory + 16, 1);
    put32(directory + 20, kFunctions);
    put32(directory + 24, kNames);
    put32(directory + 28, functions);
    put32(directory + 32, names);
    put32(directory + 36, ordinals);
    for (uint32_t i = 0; i < kFunctions; ++i)
        put32(functions + 4 * i, 0x1F0000 + i);
    for (uint32_t i = 0; i < kNames; ++i) {
        put32(names + 4 * i, text);
        const auto ordinal = static_cast<uint16_t>(i % kFunctions);
        std::memcpy(&image[ordinals + 2 * i], &ordinal, 2);
        text += static_cast<uint32_t>(std::snprintf(reinterpret_cast<char*>(&image[text]), 8, "n%05u", i)) + 1;
    }
    machinetest::Poke(&process->templateContext, kBase, image);
    uint8_t existed = 0;
    EmuModule* module = EmuLdrClaimModule(process, "C:\\hostile.dll", &existed);
    for (auto _ : state) {
        module->imageBase = kBase;
        module->imageSize = kSize;
        if (EmuLdrReadExports(&process->templateContext, module, directory, text - directory) != 0 ||
            module->exportCount != kFunctions)
            state.SkipWithError("exports not read");
        state.PauseTiming();
        EmuLdrFreeModule(process, module);
        std::strcpy(module->path, "C:\\hostile.dll");
        state.ResumeTiming();
    }
}
BENCHMARK(ReadHostileExports)->Unit(benchmark::kMillisecond);

}  // namespace
