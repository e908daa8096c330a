// A process as creation leaves it before its first run, for the loader's
// tests: PEB, default heap, loader data and one thread, the built-in
// libraries in system32; readers of guest words, texts, the PEB's module
// lists and the queued events.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "machine/loader.h"
#include "tests/machine/support/test_machine.h"
#include "tests/support/standin_root.h"

namespace loadertest {

using Bytes = std::vector<uint8_t>;

struct LdrView {
    std::string base;
    std::string full;
    uint64_t dllBase;
    uint32_t flags;
    uint16_t loadCount;
};

class LoaderProcess {
public:
    explicit LoaderProcess(bool wide);

    scx_test::TempStandInRoot root;
    machinetest::TestMachine test{8192};
    bool wide;
    EmuProcess* process = nullptr;
    EmuThread* thread = nullptr;
    CpuContext* context = nullptr;

    template <typename T>
    T Get(uint64_t address) {
        T value{};
        const Bytes bytes = machinetest::Peek(context, address, sizeof value);
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
    // A pointer-sized word of the process.
    uint64_t Word(uint64_t address);
    std::string Text16(uint64_t address, uint16_t bytes);
    // One of the PEB's module lists (0 load, 1 memory, 2 initialisation order).
    std::vector<LdrView> List(int which);
    std::vector<const EmuEvent*> Events(uint8_t code);
    // Base names of the modules events 65 reported, in order.
    std::vector<std::string> LoadedNames();
    // A file whose bytes the fixture keeps.
    void AddFile(const std::string& path, const Bytes& bytes);
    NTSTATUS Load(const char* name, uint32_t flags, EmuModule** module);

private:
    std::deque<Bytes> kept_;
};

// A program or DLL built by mingw-w64 from C source in `folder`; `extra`
// holds the further compiler and linker arguments.
Bytes BuildMingw(scx_test::TempHostFolder& folder, bool x64, const std::string& name,
                 const std::string& source, const std::string& extra);

}  // namespace loadertest
