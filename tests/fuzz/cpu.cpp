// The processor's decode and run on the flat test machine: a mode, register
// values and code from the input, run until the first fault or a bound.
#include <cstdint>
#include <cstring>

#include "tests/cpu/support/flat_machine.h"

namespace {

constexpr uint8_t kModes[] = {kCpuModeReal, kCpuModeProtected16, kCpuModeProtected32,
                              kCpuModeLong};
constexpr uint64_t kCode = 0x1000;  // inside the first 64 KB for real mode
constexpr uint64_t kReadOnlyPage = 0x200000;
constexpr uint64_t kAbsentPage = 0x201000;
// A small arena keeps each input cheap; it still holds both pages above.
constexpr uint64_t kArena = 0x210000;
constexpr size_t kRegisters = 8;
constexpr size_t kHeader = 1 + 8 * kRegisters;
constexpr size_t kMostCode = 0x1000;
constexpr uint32_t kMostInstructions = 10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) {
        return 0;
    }
    const uint8_t control = data[0];
    cputest::FlatMachine machine(kModes[control & 3], 0, kArena);
    machine.recordStatuses = false;
    machine.SetPrivileged((control & 0x4) != 0);
    if (control & 0x8) {
        machine.cpu.runFlags &= ~kCpuRunCodeCache;
    }
    machine.Map(kReadOnlyPage, cputest::kPageSize, cputest::kPageRead);
    machine.Unmap(kAbsentPage, cputest::kPageSize);
    for (size_t i = 0; i < kRegisters; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, data + 1 + 8 * i, sizeof value);
        // Mostly addresses inside the arena, so that memory forms get far.
        machine.cpu.gpr[i] = (control & 0x10) ? value : value % kArena;
    }
    const size_t code = size - kHeader < kMostCode ? size - kHeader : kMostCode;
    machine.Poke(kCode, data + kHeader, code);
    machine.cpu.rip = kCode;
    machine.Run(kMostInstructions);
    return 0;
}
