// The user-mode state of a process's template context and the built-in
// global descriptor tables its selectors load from.
#include <cstring>

#include "machine/structures.h"
#include "machine/structures/guest_write.h"

namespace {

constexpr uint32_t kMsrSysenterCs = 0x174;
constexpr uint32_t kMsrFsBase = 0xC0000100;
constexpr uint64_t kEferNxe = 1ull << 11;
constexpr uint64_t kFlat64 = ~0ull;
constexpr uint64_t kFlat32 = 0xFFFFFFFF;

// Descriptor flags: granularity, default size, long mode.
constexpr uint8_t kG = 0x8;
constexpr uint8_t kD = 0x4;
constexpr uint8_t kL = 0x2;

struct Descriptor {
    uint8_t access;  // 0 for a null entry
    uint8_t flags;
    uint32_t limit;  // 20 bits, before granularity
    uint32_t base;
};

constexpr Descriptor kGdt32[] = {
    {},
    {0x9B, kG | kD, 0xFFFFF, 0},  // kernel code
    {0x93, kG | kD, 0xFFFFF, 0},  // kernel data
    {0xFB, kG | kD, 0xFFFFF, 0},  // user code
    {0xF3, kG | kD, 0xFFFFF, 0},  // user data
    {},
    {},
    {0xF3, kD, 0xFFF, 0x7FFDE000},  // TEB; rewritten for the thread that runs
    {0xF3, 0, 0xFFFF, 0x4000},
    {0x82, 0, 0xFFFF, 0xF711AD60},  // local descriptor table
};

constexpr Descriptor kGdt64[] = {
    {},
    {},
    {0x9B, kL, 0, 0},             // kernel code, 64-bit
    {0x93, kG | kD, 0xFFFFF, 0},  // kernel data
    {0xFB, kG | kD, 0xFFFFF, 0},  // user code, 32-bit
    {0xF3, kG | kD, 0xFFFFF, 0},  // user data
    {0xFB, kL, 0, 0},             // user code, 64-bit
    {},
    {0x8B, 0, 0x67, 0x03D75070},  // task state, with its upper half next
    {},
    {0xF3, kD, 0x3C00, 0xFFFDE000},  // 32-bit TEB
    {0x9B, kG | kD, 0xFFFFF, 0},     // kernel code, 32-bit
    {},
};
constexpr uint32_t kTaskStateHigh = 0xFFFFF800;
constexpr uint32_t kGdtBytes32 = sizeof kGdt32 / sizeof kGdt32[0] * 8;
constexpr uint32_t kGdtBytes64 = sizeof kGdt64 / sizeof kGdt64[0] * 8;
static_assert(kGdtBytes32 == 0x50 && kGdtBytes64 == 0x68);

void Encode(const Descriptor& descriptor, uint8_t* out) {
    std::memset(out, 0, 8);
    if (!descriptor.access)
        return;
    out[0] = static_cast<uint8_t>(descriptor.limit);
    out[1] = static_cast<uint8_t>(descriptor.limit >> 8);
    out[2] = static_cast<uint8_t>(descriptor.base);
    out[3] = static_cast<uint8_t>(descriptor.base >> 8);
    out[4] = static_cast<uint8_t>(descriptor.base >> 16);
    out[5] = descriptor.access;
    out[6] = static_cast<uint8_t>(descriptor.flags << 4 | ((descriptor.limit >> 16) & 0xF));
    out[7] = static_cast<uint8_t>(descriptor.base >> 24);
}

void SetMsr(CpuContext* context, uint32_t number, uint64_t value) {
    if (CpuMsrEntry* entry = CpuFindMsr(context, number))
        entry->value = value;
}

// Under a 3 GB layout the 32-bit tables lie in user space: their page becomes
// a region of its own that no allocation can take and the guest cannot free.
void KeepFromGuest(EmuProcess* process, uint64_t page) {
    if (page >= process->regions.top)
        return;
    if (VmRegion* region = EmuVmFindRegion(process, page)) {
        if (!EmuVmTrimRegion(process, region, page, kVmPageSize))
            return;
    }
    EmuVmInsertRegion(process, page, kVmPageSize, MEM_PRIVATE | kVmRegionSystem, PAGE_NOACCESS);
}

void WriteTables(EmuProcess* process, bool wide) {
    uint64_t base = wide ? kGdtBase64 : kGdtBase32;
    uint64_t page = base & ~kVmPageMask;
    uint64_t pages = wide ? 2 : 1;
    if (!wide)
        KeepFromGuest(process, page);
    if (EmuVmReserveTables(&process->pageMap, page, pages) == 0)
        EmuVmSetPageFlags(&process->pageMap, page, pages, kVmPageRightsGroup, kVmPageZeroFill | kVmPageSystem);
    uint8_t table[kGdtBytes64];
    const Descriptor* rows = wide ? kGdt64 : kGdt32;
    uint32_t bytes = wide ? kGdtBytes64 : kGdtBytes32;
    for (uint32_t i = 0; i < bytes / 8; ++i)
        Encode(rows[i], table + 8 * i);
    if (wide)
        std::memcpy(table + 0x48, &kTaskStateHigh, 4);
    StructWrite(process, base, table, bytes);
}

}  // namespace

void EmuSetUserModeState(EmuProcess* process) {
    CpuContext* context = &process->templateContext;
    bool wide = StructWide(process);
    const EmuMachine* machine = process->header.machine;
    uint32_t machineFlags = machine ? machine->settings.machineFlags : 0;
    CpuSegment* segments = context->segments;
    if (wide) {
        context->mode = kCpuModeLong;
        context->stackWidth = 8;
        segments[kCpuSegCs] = CpuSegment{0, kFlat64, 0xFB, 0xCF, 0x33};
        CpuSegment data{0, kFlat64, 0xF3, 0xCF, 0x2B};
        segments[kCpuSegSs] = segments[kCpuSegDs] = segments[kCpuSegEs] = data;
        segments[kCpuSegFs] = CpuSegment{0xFFFE0000, kFlat64, 0xF3, 0xCF, 0x53};
        segments[kCpuSegGs] = data;  // based at each thread's TEB
        context->cr[0] = 0x80050033;
        context->cr[4] = 0x6F8;
        context->idtr = CpuSegment{0xFFFFFADFC8A73B70, 0xFFF, 0, 0, 0};
        context->gdtr = CpuSegment{kGdtBase64, 0x6F, 0, 0, 0};
        context->tr.selector = 0x40;
        context->msrs[0].value = 0x4D01;  // EFER: SCE, LME, LMA, NXE, FFXSR
        SetMsr(context, kMsrFsBase, 0xFFFE0000);
    } else {
        context->mode = kCpuModeProtected32;
        context->stackWidth = 4;
        segments[kCpuSegCs] = CpuSegment{0, kFlat32, 0xFA, 0xCF, 0x1B};
        CpuSegment data{0, kFlat32, 0xF3, 0xCF, 0x23};
        segments[kCpuSegSs] = segments[kCpuSegDs] = segments[kCpuSegEs] = data;
        // Based at each thread's TEB.
        segments[kCpuSegFs].selector = 0x3B;
        segments[kCpuSegFs].access = 0xF3;
        segments[kCpuSegFs].limit = 0xFFF;
        segments[kCpuSegGs] = CpuSegment{0, 0, 0, 0, 0};
        context->cr[0] = 0x8001003B;
        context->cr[4] = 0x6D9;
        context->idtr = CpuSegment{0x8003F400, 0x7FF, 0, 0, 0};
        context->gdtr = CpuSegment{kGdtBase32, 0x3FF, 0, 0, 0};
        context->ldtr.base = 0xF711AD60;
        context->ldtr.limit = 0xFFFF;
        context->tr.selector = 0x28;
        if (machineFlags & kMachineNoExecute32)
            context->msrs[0].value |= kEferNxe;
        SetMsr(context, kMsrSysenterCs, 8);
    }
    context->gpr[kCpuRdx] = 0;
    context->fpuControl = 0x27F;
    context->fpuTag = 0xFFFF;
    context->runFlags = static_cast<uint8_t>((context->runFlags & ~kCpuRunPrivileged) | kCpuRunRepPause);
    context->cycles = machine ? machine->settings.tscBase : 0;
    context->trapMarker[0] = 0xF0;
    context->trapMarker[1] = 0xBB;
    WriteTables(process, wide);
    if (!wide)
        process->fsDescriptorTeb = kFirstTeb32;
}
