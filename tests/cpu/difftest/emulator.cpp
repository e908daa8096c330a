#include "tests/cpu/difftest/emulator.h"

#include "tests/cpu/difftest/layout.h"

namespace difftest {

EmulatorCpu::EmulatorCpu(uint8_t mode) : machine_(mode, kRegionBase, kRegionSize) {
    for (uint64_t page = kRegionBase; page < kRegionBase + kRegionSize; page += kPageSize) {
        switch (RightsOf(page)) {
            case PageRights::None:
                machine_.Unmap(page, kPageSize);
                break;
            case PageRights::Read:
                machine_.Map(page, kPageSize, cputest::kPageRead);
                break;
            case PageRights::ReadWrite:
                machine_.Map(page, kPageSize, cputest::kPageRead | cputest::kPageWrite);
                break;
            case PageRights::ReadWriteExecute:
                machine_.Map(page, kPageSize, cputest::kPageRwx);
                break;
        }
    }
    pristine_ = machine_.cpu;
}

void EmulatorCpu::SetSelectors(const uint16_t selectors[6]) {
    for (int i = 0; i < 6; ++i)
        pristine_.segments[i].selector = selectors[i];
}

Outcome EmulatorCpu::Run(const MachineState& state, uint32_t limit) {
    machine_.cpu = pristine_;
    CpuContext& cpu = machine_.cpu;
    for (int i = 0; i < 16; ++i)
        cpu.gpr[i] = state.gpr[i];
    cpu.rip = state.rip;
    cpu.rflags = state.rflags;
    status_ = machine_.Run(limit);
    Outcome out;
    for (int i = 0; i < 16; ++i)
        out.state.gpr[i] = cpu.gpr[i];
    out.state.rip = cpu.rip;
    out.state.rflags = cpu.rflags;
    if (status_ <= kCpuStatusRipSet) {
        out.vector = -1;
    } else if (status_ >= kCpuStatusException && status_ < kCpuStatusSpecialPage) {
        out.vector = status_ - kCpuStatusException;
        if (status_ == kCpuStatusPageFault)
            out.faultAddress = cpu.cr[2];
    } else {
        // Not an exception at all (a REP stop, HLT, INT n...): never equal
        // to what the reference reports.
        out.vector = 1000 + status_;
    }
    return out;
}

}  // namespace difftest
