#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cpu/cpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

TEST(CpuReset, PowerOnState) {
    auto context = std::make_unique<CpuContext>();
    std::memset(context.get(), 0xA5, sizeof *context);
    EXPECT_EQ(CpuReset(context.get()), kCpuStatusDone);
    const CpuContext& c = *context;

    const CpuSegment& cs = c.segments[kCpuSegCs];
    EXPECT_EQ(cs.selector, 0xF000);
    EXPECT_EQ(cs.base, 0xFFFF0000u);
    EXPECT_EQ(cs.limit, 0xFFFFu);
    EXPECT_EQ(cs.access, 0x9B);
    EXPECT_EQ(c.rip, 0xFFF0u);
    EXPECT_EQ(cs.base + c.rip, 0xFFFFFFF0u);  // the first fetch
    for (uint8_t s : {kCpuSegEs, kCpuSegSs, kCpuSegDs, kCpuSegFs, kCpuSegGs}) {
        EXPECT_EQ(c.segments[s].base, 0u) << int(s);
        EXPECT_EQ(c.segments[s].limit, 0xFFFFu) << int(s);
        EXPECT_EQ(c.segments[s].access, 0x93) << int(s);
        EXPECT_EQ(c.segments[s].selector, 0) << int(s);
    }
    const CpuSegment& flat = c.segments[kCpuSegFlat];
    EXPECT_EQ(flat.limit, ~0ull);
    EXPECT_EQ(flat.access, 0xF3);
    EXPECT_EQ(flat.selector, 0xFFFF);

    EXPECT_EQ(c.mode, kCpuModeReal);
    EXPECT_EQ(c.stackWidth, 2);
    EXPECT_EQ(c.runFlags, 9);  // code-page cache, privileged host mode
    EXPECT_EQ(c.rflags, 2u);
    EXPECT_EQ(c.gpr[kCpuRdx], 0xFC0u);
    for (int r = 0; r < 16; ++r) {
        if (r != kCpuRdx) {
            EXPECT_EQ(c.gpr[r], 0u) << r;
        }
    }
    EXPECT_EQ(c.cr[0], 0x60000010u);
    for (int r = 1; r < 16; ++r)
        EXPECT_EQ(c.cr[r], 0u) << r;
    EXPECT_EQ(c.dr[6], 0xFFFF0FF0u);
    EXPECT_EQ(c.dr[7], 0x400u);
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(c.dr[r], 0u);
    EXPECT_EQ(c.idtr.limit, 0xFFFFu);
    EXPECT_EQ(c.gdtr.limit, 0xFFFFu);
    EXPECT_EQ(c.ldtr.access, 0x82);
    EXPECT_EQ(c.tr.access, 0x83);

    EXPECT_EQ(c.fpuControl, 0x0040);
    EXPECT_EQ(c.fpuStatus, 0);
    EXPECT_EQ(c.fpuTag, 0x5555);
    EXPECT_EQ(c.mxcsr, 0x1F80u);
    EXPECT_EQ(c.fpuErrorSignals, 0x10);

    EXPECT_EQ(c.codePageBase, 0u);
    EXPECT_EQ(c.codePage, nullptr);
    EXPECT_EQ(c.lastReadHost, nullptr);
    EXPECT_EQ(c.lastReadPageFlags, nullptr);
    EXPECT_EQ(c.fetch, nullptr);
    EXPECT_EQ(c.event, nullptr);
    EXPECT_EQ(c.userSlots[7], reinterpret_cast<uintptr_t>(&CpuNullHook));
    for (int slot = 0; slot < 7; ++slot)
        EXPECT_EQ(c.userSlots[slot], 0u);
    EXPECT_EQ(c.cpuid, &kCpuBuiltInCpuid);
    EXPECT_EQ(c.cycles, 0u);
    EXPECT_EQ(c.instructionCount, 0u);
    EXPECT_EQ(c.trapMarker[0], 0);
    EXPECT_EQ(CpuNullHook(context.get(), 1, 2, 3), kCpuStatusDone);
}

TEST(CpuReset, MsrBankReadsBackItsResetValues) {
    auto context = std::make_unique<CpuContext>();
    CpuReset(context.get());
    struct Case {
        uint32_t number;
        uint64_t value;
    };
    const Case cases[] = {
        {0xC0000080, 0}, {0xC0000081, 0},
        {0xC0000082, 0}, {0xC0000084, 0},
        {0xC0000102, 0}, {0x174, 0},
        {0x176, 0},      {0xC0000103, 0},
        {0xFE, 0x508},   {0x179, 0x104},
        {0x17B, 0},      {0x1D9, 0},
        {0x1DE, 0},      {0x200, 0},
        {0x20F, 0},      {0x259, 0},
        {0x26F, 0},      {0x277, 0x0007040600070406},
        {0x2FF, 0},      {0x413, 0},
        {0xC0010007, 0}, {0xC0010010, 0x20601},
        {0xC0010019, 0}, {0xC001001A, 0x4000000},
        {0xC001001D, 0},
    };
    for (const Case& c : cases) {
        CpuMsrEntry* entry = CpuFindMsr(context.get(), c.number);
        ASSERT_NE(entry, nullptr) << std::hex << c.number;
        EXPECT_EQ(entry->value, c.value) << std::hex << c.number;
    }
    // The bank order puts EFER first and CSTAR before LSTAR.
    EXPECT_EQ(context->msrs[0].number, 0xC0000080u);
    EXPECT_EQ(context->msrs[2].number, 0xC0000083u);
    EXPECT_EQ(context->msrs[3].number, 0xC0000082u);
    EXPECT_EQ(context->msrs[kCpuMsrCount - 1].number, 0xC001001Du);
    // Numbers the bank lacks, including the time-stamp counter, which is `cycles`.
    for (uint32_t missing : {0x10u, 0x1DAu, 0x201u + 0x10u, 0x414u, 0xC0000085u, 0xC001001Bu}) {
        EXPECT_EQ(CpuFindMsr(context.get(), missing), nullptr) << std::hex << missing;
    }
    int distinct = 0;
    for (int i = 0; i < kCpuMsrCount; ++i) {
        distinct += CpuFindMsr(context.get(), context->msrs[i].number) == &context->msrs[i];
    }
    EXPECT_EQ(distinct, kCpuMsrCount);

    context->msrs[10].value = 77;
    context->cycles = 1234;
    CpuInitMsrBank(context.get());
    EXPECT_EQ(context->msrs[10].value, 0u);
    EXPECT_EQ(context->cycles, 0u);
}

std::string Text(std::initializer_list<uint32_t> words) {
    std::string text;
    for (uint32_t word : words) {
        for (int i = 0; i < 4; ++i)
            text += static_cast<char>(word >> (8 * i));
    }
    return text;
}

TEST(CpuidTable, IdentifiesTheProcessor) {
    const CpuidTable& t = kCpuBuiltInCpuid;
    EXPECT_EQ(t.maxStandardLeaf, 1u);
    EXPECT_EQ(t.maxExtendedLeaf, 0x80000018u);
    // Vendor in EBX, EDX, ECX order; rows hold EAX, ECX, EDX, EBX.
    EXPECT_EQ(Text({t.rows[0][3], t.rows[0][2], t.rows[0][1]}), "AuthenticAMD");
    EXPECT_EQ(Text({t.rows[3][3], t.rows[3][2], t.rows[3][1]}), "AuthenticAMD");
    std::string brand;
    for (int row = 5; row <= 7; ++row) {
        brand += Text({t.rows[row][0], t.rows[row][3], t.rows[row][1], t.rows[row][2]});
    }
    EXPECT_STREQ(brand.c_str(), "AMD Athlon(tm) 64 Processor 3000+");
    EXPECT_EQ(t.rows[1][0], 0xFC0u);  // the signature RDX holds after reset
    for (int row = 12; row < 28; ++row) {
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(t.rows[row][r], 0u);
    }
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(t.rows[2][r], 0u);
}

// A byte-for-byte copy of a context, run over the same memory, does exactly
// what the original did.
TEST(CpuContext, ByteCopyRunsLikeTheOriginal) {
    cputest::FlatMachine machine(kCpuModeProtected32);
    // Hint NOPs with memory operands of every shape.
    machine.PlaceCode(0x1000, {0x0F, 0x1F, 0x44, 0x00, 0x00, 0x0F, 0x1F, 0x80, 0, 0,    0,   0,
                               0x66, 0x0F, 0x1F, 0x84, 0x00, 0,    0,    0,    0, 0x0F, 0x0B});
    auto saved = std::make_unique<CpuContext>();
    std::memcpy(saved.get(), &machine.cpu, sizeof *saved);

    machine.Run();
    auto first = std::make_unique<CpuContext>();
    std::memcpy(first.get(), &machine.cpu, sizeof *first);
    std::vector<CpuStatus> firstStatuses = machine.statuses;

    std::memcpy(&machine.cpu, saved.get(), sizeof *saved);
    machine.Run();
    EXPECT_EQ(machine.statuses, firstStatuses);
    EXPECT_EQ(std::memcmp(first.get(), &machine.cpu, sizeof *first), 0);
    EXPECT_EQ(machine.cpu.rip, 0x1015u);
    EXPECT_EQ(machine.statuses.back(), kCpuStatusInvalidOpcode);
}

}  // namespace
