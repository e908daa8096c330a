#include "tests/cpu/difftest/reference32.h"

#include <unicorn/unicorn.h>

#include <cstdio>

#include "tests/cpu/difftest/layout.h"

namespace difftest {
namespace {

constexpr int kRegisters[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                               UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
constexpr int kSegments[6] = {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS,
                              UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS};
constexpr int kVectorPageFault = 14;
constexpr int kVectorInvalidOpcode = 6;
constexpr int kVectorBreakpoint = 3;
constexpr int kVectorOverflow = 4;
// Dropping translated code keeps a little memory each time; a fresh engine
// every so many runs bounds that. Every run writes the whole region first.
constexpr uint64_t kRunsPerEngine = 20000;
// More elements than any case repeats (the harness refuses longer counts).
constexpr size_t kMaxElements = 1024;

// What the hooks saw during one run.
struct Seen {
    int interrupt = -1;
    uint64_t badAddress = 0;
};

void OnInterrupt(uc_engine* engine, uint32_t number, void* user) {
    static_cast<Seen*>(user)->interrupt = static_cast<int>(number);
    uc_emu_stop(engine);
}

bool OnBadAccess(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
    auto* seen = static_cast<Seen*>(user);
    if (!seen->badAddress)
        seen->badAddress = address;
    return false;
}

uint32_t ProtectionOf(PageRights rights) {
    switch (rights) {
        case PageRights::None:
            return UC_PROT_NONE;
        case PageRights::Read:
            return UC_PROT_READ;
        case PageRights::ReadWrite:
            return UC_PROT_READ | UC_PROT_WRITE;
        case PageRights::ReadWriteExecute:
            return UC_PROT_ALL;
    }
    return UC_PROT_NONE;
}

Seen gSeen;

}  // namespace

bool Reference32::Open() {
    if (engine_)
        uc_close(engine_);
    runs_ = 0;
    if (uc_open(UC_ARCH_X86, UC_MODE_32, &engine_) != UC_ERR_OK) {
        std::fprintf(stderr, "difftest: cannot open the 32-bit reference\n");
        engine_ = nullptr;
        return false;
    }
    for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize)
        uc_mem_map(engine_, page, kPageSize, ProtectionOf(RightsOf(page)));
    uc_hook hook;
    uc_hook_add(engine_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), &gSeen, 1, 0);
    uc_hook_add(engine_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(OnBadAccess), &gSeen,
                1, 0);
    return true;
}

Reference32::~Reference32() {
    if (engine_)
        uc_close(engine_);
}

void Reference32::Load(const uint8_t* region) {
    if (runs_ >= kRunsPerEngine)
        Open();
    Write(kRegionBase, region, kRegionSize);
}

void Reference32::Write(uint64_t address, const void* bytes, size_t size) {
    uc_mem_write(engine_, address, bytes, size);
    if (address < kCodePage + kPageSize && address + size > kCodePage)
        uc_ctl_remove_cache(engine_, kCodePage, kCodePage + kPageSize);
}

void Reference32::Read(uint64_t address, void* bytes, size_t size) {
    uc_mem_read(engine_, address, bytes, size);
}

void Reference32::Selectors(uint16_t selectors[6]) {
    for (int i = 0; i < 6; ++i) {
        uint32_t value = 0;
        uc_reg_read(engine_, kSegments[i], &value);
        selectors[i] = static_cast<uint16_t>(value);
    }
}

Outcome Reference32::Run(const MachineState& state, uint8_t repeatedLength) {
    for (int i = 0; i < 8; ++i) {
        uint32_t value = static_cast<uint32_t>(state.gpr[i]);
        uc_reg_write(engine_, kRegisters[i], &value);
    }
    auto flags = static_cast<uint32_t>(state.rflags);
    auto eip = static_cast<uint32_t>(state.rip);
    uc_reg_write(engine_, UC_X86_REG_EFLAGS, &flags);
    uc_reg_write(engine_, UC_X86_REG_EIP, &eip);
    gSeen = Seen{};
    ++runs_;
    uc_err error = repeatedLength
                       ? uc_emu_start(engine_, eip, eip + repeatedLength, 0, kMaxElements + 1)
                       : uc_emu_start(engine_, eip, 0, 0, 1);

    Outcome out;
    for (int i = 0; i < 8; ++i) {
        uint32_t value = 0;
        uc_reg_read(engine_, kRegisters[i], &value);
        out.state.gpr[i] = value;
    }
    uc_reg_read(engine_, UC_X86_REG_EFLAGS, &flags);
    uc_reg_read(engine_, UC_X86_REG_EIP, &eip);
    out.state.rflags = flags;
    out.state.rip = eip;
    switch (error) {
        case UC_ERR_OK:
            out.vector = gSeen.interrupt;
            // #BP and #OF are traps: reported, as the emulator reports them,
            // on the one-byte instruction that raised them.
            if (out.vector == kVectorBreakpoint || out.vector == kVectorOverflow)
                out.state.rip = state.rip;
            break;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED:
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_READ_PROT:
        case UC_ERR_WRITE_PROT:
        case UC_ERR_FETCH_PROT:
            out.vector = kVectorPageFault;
            out.faultAddress = gSeen.badAddress;
            break;
        case UC_ERR_INSN_INVALID:
            out.vector = kVectorInvalidOpcode;
            break;
        default:
            out.vector = 2000 + error;  // never equal to an emulator outcome
            break;
    }
    // A jump to a page that is not mapped has completed; the fault belongs
    // to the next instruction's fetch.
    if (out.vector == kVectorPageFault && out.state.rip != state.rip &&
        out.faultAddress == out.state.rip) {
        out.vector = -1;
        out.faultAddress = 0;
    }
    return out;
}

}  // namespace difftest
