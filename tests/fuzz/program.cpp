// Whole programs: the input is a PE image, placed in a fresh machine and run
// by the emulation pass as a scan runs every sample, with the pass's own
// limits (ticks per event, unrelated events, frame pool, thread limit) and a
// step budget that keeps every input short. The pass ends at the first event
// its remover does not follow (a spent budget, a process made), so the image
// then runs again in a machine of its own as run-pe runs it: every event answered without a change, children started,
// ended and reaped, to the machine's stop or a bound of ticks and events.
// Under libFuzzer a mutator that knows the PE layout rewrites header fields,
// moves, copies and clears directory entries, rewrites section rows and the
// code at the entry, besides libFuzzer's own byte mutations.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>

#include "machine/emu.h"
#include "machine/machine.h"
#include "nt/posix/standin.h"
#include "remover/engine.h"
#include "tests/remover/memory_file.h"

namespace {

// Events of the remover's phase, each of at most this many ticks.
constexpr uint32_t kStepBudget = 512;
// The run to the end: enough for the scenario programs that start children
// to see them end, short enough for a program that loops.
constexpr uint32_t kRunTicks = 200000;
constexpr uint32_t kRunEvents = 2000;

// The machine keeps the guest's files in temporary files of the stand-in;
// the target has a machine folder of its own, removed at exit.
void UseOwnMachineFolder() {
    static std::string folder;
    if (!folder.empty()) {
        return;
    }
    char name[] = "/tmp/scourex-fuzz-program-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        std::abort();
    }
    folder = name;
    setenv("SCOUREX_ROOT", name, 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

RemoverDescriptor EmulateEverything() {
    RemoverDescriptor descriptor{};
    descriptor.size = sizeof descriptor;
    descriptor.flags = RemoverFlagNoAllowList;
    descriptor.stepBudget = kStepBudget;
    descriptor.OnFileClassified = [](TRemover*, RemoverDescriptor* scanned) {
        scanned->action = RemoverActionEmulate;
    };
    // The guest keeps running at each end of its ticks, to the step budget.
    descriptor.OnGuestStopped = [](TRemover*) { return true; };
    return descriptor;
}

void RunToTheEnd(const uint8_t* data, size_t size) {
    RunConfig config;
    if (size > UINT32_MAX || !EmuInitRunConfig(&config, nullptr)) {
        return;
    }
    config.sample.memory = data;
    config.sample.memoryLength = static_cast<uint32_t>(size);
    EmuMachine* machine = nullptr;
    if (EmuCreateMachine(&machine, &config) != 0) {
        return;
    }
    uint32_t ticks = 0;
    for (uint32_t events = 0; events < kRunEvents && ticks < kRunTicks; ++events) {
        EmuEvent event;
        ticks += EmuRunUntilEvent(machine, &event, 0, kRunTicks - ticks);
        if (event.code == kEmuEventStop || event.code == kEmuEventBudget) {
            break;
        }
        EmuAnswerEvent(machine, 0);
    }
    EmuDestroyMachine(machine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UseOwnMachineFolder();
    RemoverDescriptor descriptor = EmulateEverything();
    TRemover engine;
    if (engine.InstallDescriptor(&descriptor) != kResultSuccess) {
        std::abort();
    }
    engine.Descriptor()->status = TaskStatusOk;
    auto file = scx_test::MemoryFile(scx_test::Bytes(data, data + size));
    engine.ScanStream(file.get());
    if (engine.machine != nullptr || engine.process != nullptr) {
        std::abort();  // every pass takes its machine down
    }
    RunToTheEnd(data, size);
    // The stand-in holds what the machines' grown file stores set up in it.
    StandInRestart();
    return 0;
}

#ifdef SCOUREX_LIBFUZZER

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

class PeView {
public:
    PeView(uint8_t* data, size_t size) : data_(data), size_(size) {
        if (Fits(0x3C, 4)) {
            nt_ = Read32(0x3C);
        }
        valid_ = Fits(0, 2) && Read16(0) == 0x5A4D && nt_ < size_ && Fits(nt_, 0x18 + 2) &&
                 Read32(nt_) == 0x4550;
        if (valid_) {
            wide_ = Read16(nt_ + 0x18) == 0x20B;
        }
    }
    bool valid() const { return valid_; }
    bool wide() const { return wide_; }
    size_t Optional() const { return nt_ + 0x18; }
    size_t Directories() const { return Optional() + (wide_ ? 112 : 96); }
    size_t Sections() const { return Optional() + Read16(nt_ + 0x14); }
    uint32_t SectionCount() const { return Read16(nt_ + 6); }
    bool Fits(size_t at, size_t length) const { return at <= size_ && length <= size_ - at; }
    uint16_t Read16(size_t at) const {
        uint16_t value = 0;
        if (Fits(at, 2)) {
            std::memcpy(&value, data_ + at, 2);
        }
        return value;
    }
    uint32_t Read32(size_t at) const {
        uint32_t value = 0;
        if (Fits(at, 4)) {
            std::memcpy(&value, data_ + at, 4);
        }
        return value;
    }
    void Write(size_t at, uint32_t value, size_t width) {
        if (Fits(at, width)) {
            std::memcpy(data_ + at, &value, width);
        }
    }
    void WriteBytes(size_t at, const uint8_t* bytes, size_t length) {
        if (Fits(at, length)) {
            std::memcpy(data_ + at, bytes, length);
        }
    }
    // The file offset of an RVA through the section table; 0 when none holds it.
    size_t FileOffset(uint32_t rva) const {
        for (uint32_t i = 0; i < SectionCount() && i < 96; ++i) {
            const size_t row = Sections() + 40 * i;
            const uint32_t address = Read32(row + 12);
            const uint32_t raw = Read32(row + 16);
            if (rva >= address && rva - address < raw) {
                return Read32(row + 20) + (rva - address);
            }
        }
        return 0;
    }

private:
    uint8_t* data_;
    size_t size_;
    size_t nt_ = 0;
    bool valid_ = false;
    bool wide_ = false;
};

uint32_t Interesting(std::minstd_rand& random, uint32_t current) {
    const uint32_t values[] = {0,          1,           2,           0x10,         0x200,
                               0x1000,     0x10000,     0x7FFFFFFF,  0x80000000,   0xFFFFFFFF,
                               0xFFFFF000, current + 1, current - 1, current << 1, current >> 1};
    if (random() % 4 == 0) {
        return static_cast<uint32_t>(random());
    }
    return values[random() % std::size(values)];
}

// Offsets in the optional header of the fields worth rewriting, and their
// widths: entry, image base, alignments, sizes, subsystem, DLL flags, the
// stack and heap sizes, the number of directories.
struct Field {
    uint16_t narrow;
    uint16_t wide;
    uint8_t width;
};
constexpr Field kFields[] = {{16, 16, 4}, {28, 24, 4}, {32, 32, 4}, {36, 36, 4},
                             {56, 56, 4}, {60, 60, 4}, {68, 68, 2}, {70, 70, 2},
                             {72, 72, 4}, {76, 80, 4}, {92, 108, 4}};

// Code that stresses the machine when it lands at the entry: traps and
// system calls with what the registers hold, far transfers, privileged and
// undefined instructions, a store into the code itself, a tight loop.
const uint8_t kEntryCode[][8] = {
    {0xCC},                                // int3
    {0x0F, 0x05},                          // syscall
    {0xCD, 0x2E},                          // int 2e
    {0x0F, 0x34},                          // sysenter
    {0xEA, 0, 0, 0, 0, 0x1B, 0},           // jmp far
    {0xF4},                                // hlt
    {0x0F, 0x0B},                          // ud2
    {0xEB, 0xFE},                          // jmp $
    {0xE8, 0, 0, 0, 0, 0xC6, 0x00, 0x90},  // call $+5; mov byte [eax], 0x90
    {0xFA, 0xFB},                          // cli; sti
    {0x0F, 0x01, 0xD0},                    // xgetbv
    {0x64, 0x8F, 0x05, 0, 0, 0, 0},        // pop dword fs:[0]
};

// A directory entry (RVA and size) gets an interesting field, another
// entry's place (swapped or copied), a section's whole extent, or nothing.
void MutateDirectory(PeView& pe, std::minstd_rand& random) {
    const size_t entry = pe.Directories() + 8 * (random() % 16);
    const size_t other = pe.Directories() + 8 * (random() % 16);
    const uint32_t rva = pe.Read32(entry);
    const uint32_t size = pe.Read32(entry + 4);
    switch (random() % 5) {
        case 0: {
            const size_t at = entry + 4 * (random() % 2);
            pe.Write(at, Interesting(random, pe.Read32(at)), 4);
            break;
        }
        case 1:
            pe.Write(entry, pe.Read32(other), 4);
            pe.Write(entry + 4, pe.Read32(other + 4), 4);
            pe.Write(other, rva, 4);
            pe.Write(other + 4, size, 4);
            break;
        case 2:
            pe.Write(entry, pe.Read32(other), 4);
            pe.Write(entry + 4, pe.Read32(other + 4), 4);
            break;
        case 3:
            if (pe.SectionCount() != 0) {
                const size_t row = pe.Sections() + 40 * (random() % pe.SectionCount());
                pe.Write(entry, pe.Read32(row + 12), 4);
                pe.Write(entry + 4, pe.Read32(row + 8), 4);
            }
            break;
        default:
            pe.Write(entry, 0, 4);
            pe.Write(entry + 4, 0, 4);
            break;
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
    std::minstd_rand random(seed);
    PeView pe(data, size);
    if (random() % 3 == 0 || !pe.valid()) {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    switch (random() % 4) {
        case 0: {
            const Field& field = kFields[random() % std::size(kFields)];
            const size_t at = pe.Optional() + (pe.wide() ? field.wide : field.narrow);
            pe.Write(at, Interesting(random, pe.Read32(at)), field.width);
            break;
        }
        case 1:
            MutateDirectory(pe, random);
            break;
        case 2: {
            if (pe.SectionCount() == 0) {
                break;
            }
            // Virtual size and address, raw size and offset, characteristics.
            const uint8_t columns[] = {8, 12, 16, 20, 36};
            const size_t at = pe.Sections() + 40 * (random() % pe.SectionCount()) +
                              columns[random() % std::size(columns)];
            pe.Write(at, Interesting(random, pe.Read32(at)), 4);
            break;
        }
        default: {
            const size_t entry = pe.FileOffset(pe.Read32(pe.Optional() + 16));
            if (entry == 0) {
                break;
            }
            if (random() % 2 == 0) {
                const uint8_t* code = kEntryCode[random() % std::size(kEntryCode)];
                pe.WriteBytes(entry, code, sizeof kEntryCode[0]);
            } else {
                uint8_t bytes[16];
                for (uint8_t& byte : bytes) {
                    byte = static_cast<uint8_t>(random());
                }
                pe.WriteBytes(entry, bytes, 1 + random() % sizeof bytes);
            }
            break;
        }
    }
    return size;
}

#endif
