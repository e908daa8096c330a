// Power-on state of the processor and its model-specific register bank.
#include "cpu/cpu.h"

#include <cstring>

namespace {

// Runs of consecutive MSR numbers in bank order, with their reset value.
struct MsrRun {
    uint32_t first;
    uint8_t count;
    uint64_t value;
};

constexpr MsrRun kMsrRuns[] = {
    {0xC0000080, 2, 0},  // EFER, STAR
    {0xC0000083, 1, 0},  // CSTAR comes before LSTAR in the bank
    {0xC0000082, 1, 0}, {0xC0000084, 1, 0},
    {0xC0000100, 3, 0},  // FS base, GS base, kernel GS base
    {0x174, 3, 0},       // SYSENTER CS, ESP, EIP
    {0xC0000103, 1, 0},  // TSC_AUX
    {0xFE, 1, 0x508},    // MTRR capabilities
    {0x179, 1, 0x104},   // machine-check capabilities
    {0x17A, 2, 0},      {0x1D9, 1, 0},
    {0x1DB, 4, 0},      {0x200, 16, 0},  // variable MTRRs
    {0x250, 1, 0},      {0x258, 2, 0},
    {0x268, 8, 0},      {0x277, 1, 0x0007040600070406},  // PAT
    {0x2FF, 1, 0},      {0x400, 20, 0},                  // machine-check banks 0-4
    {0xC0010000, 8, 0}, {0xC0010010, 1, 0x20601},
    {0xC0010016, 4, 0}, {0xC001001A, 1, 0x4000000},  // top of memory
    {0xC001001D, 1, 0},
};

constexpr int CountMsrs() {
    int count = 0;
    for (const MsrRun& run : kMsrRuns)
        count += run.count;
    return count;
}
static_assert(CountMsrs() == kCpuMsrCount);

CpuSegment DataSegment() {
    return CpuSegment{0, 0xFFFF, 0x93, 0, 0};
}

}  // namespace

void CpuInitMsrBank(CpuContext* context) {
    int slot = 0;
    for (const MsrRun& run : kMsrRuns) {
        for (uint32_t i = 0; i < run.count; ++i, ++slot) {
            context->msrs[slot].number = run.first + i;
            context->msrs[slot].value = run.value;
        }
    }
    context->cycles = 0;
}

CpuMsrEntry* CpuFindMsr(CpuContext* context, uint32_t number) {
    for (CpuMsrEntry& entry : context->msrs) {
        if (entry.number == number)
            return &entry;
    }
    return nullptr;
}

CpuStatus CpuNullHook(CpuContext*, uintptr_t, uintptr_t, uintptr_t) {
    return kCpuStatusDone;
}

CpuStatus CpuReset(CpuContext* context) {
    std::memset(context, 0, sizeof *context);
    context->runFlags = kCpuRunCodeCache | kCpuRunPrivileged;
    context->fpuErrorSignals = 0x10;
    context->mode = kCpuModeReal;
    context->stackWidth = 2;
    context->userSlots[7] = reinterpret_cast<uintptr_t>(&CpuNullHook);
    context->gpr[kCpuRdx] = 0xFC0;  // processor signature: family 15, model 12
    context->rip = 0xFFF0;
    context->rflags = 2;
    for (CpuSegment& segment : context->segments)
        segment = DataSegment();
    context->segments[kCpuSegCs] = CpuSegment{0xFFFF0000, 0xFFFF, 0x9B, 0, 0xF000};
    context->segments[kCpuSegFlat] = CpuSegment{0, ~0ull, 0xF3, 0, 0xFFFF};
    context->cr[0] = 0x60000010;
    context->dr[6] = 0xFFFF0FF0;
    context->dr[7] = 0x400;
    context->idtr = CpuSegment{0, 0xFFFF, 0, 0, 0};
    context->gdtr = CpuSegment{0, 0xFFFF, 0, 0, 0};
    context->ldtr = CpuSegment{0, 0xFFFF, 0x82, 0, 0};
    context->tr = CpuSegment{0, 0xFFFF, 0x83, 0, 0};
    context->fpuControl = 0x0040;
    context->fpuTag = 0x5555;
    context->mxcsr = 0x1F80;
    context->cpuid = &kCpuBuiltInCpuid;
    CpuInitMsrBank(context);
    return kCpuStatusDone;
}
