// Rows after 0F for what the differential harness cannot show: CPUID's
// answers, bit offsets that move far from the operand or wrap, CMPXCHG and
// its kin against page rights and the direct write-back, group 9, and the
// stated behaviour outside 64-bit mode.
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>
#include <vector>

#include "cpu/integer/alu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCf = kCpuFlagCf, kPf = kCpuFlagPf, kZf = kCpuFlagZf, kSf = kCpuFlagSf,
                   kOf = kCpuFlagOf;
constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kData = 0x8000;

TEST(CpuTwoByte, CpuidAnswers) {
    struct Case {
        uint64_t rax;
        uint32_t eax, ebx, ecx, edx;
    };
    const Case cases[] = {
        {0, 1, 0x68747541, 0x444D4163, 0x69746E65},  // the vendor registers
        {1, 0xFC0, 0x800, 0x2001, 0x178BFBFF},
        {2, 0, 0, 0, 0},  // above the standard maximum
        {0x80000000, 0x80000018, 0x68747541, 0x444D4163, 0x69746E65},
        {0x80000004, 0x2B, 0, 0, 0},
        {0x80000008, 0x3028, 0, 0, 0},
        {0x80000018, 0, 0, 0, 0},  // within the maximum, a zero row
        {0x80000019, 0, 0, 0, 0},
        {0xFFFFFFFF, 0, 0, 0, 0},
        {0x8FFFFFFF, 0x53275449, 0x4D414820, 0x2052454D, 0x454D4954},
        {0xABCDEF0000000001, 0xFC0, 0x800, 0x2001, 0x178BFBFF},  // only EAX counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rax);
        for (uint8_t mode : {kCpuModeProtected32, kCpuModeLong}) {
            FlatMachine m(mode);
            m.PlaceCode(kCode, {0x0F, 0xA2});
            m.cpu.gpr[kCpuRax] = c.rax;
            for (int r : {kCpuRbx, kCpuRcx, kCpuRdx})
                m.cpu.gpr[r] = 0xFFFFFFFFFFFFFFFF;
            m.cpu.rflags = 0x202 | kCf | kZf;
            EXPECT_EQ(m.Step(), kCpuStatusDone);
            EXPECT_EQ(m.cpu.gpr[kCpuRax], c.eax);
            EXPECT_EQ(m.cpu.gpr[kCpuRbx], c.ebx);
            EXPECT_EQ(m.cpu.gpr[kCpuRcx], c.ecx);
            EXPECT_EQ(m.cpu.gpr[kCpuRdx], c.edx);
            EXPECT_EQ(m.cpu.rflags, 0x202 | kCf | kZf);
            EXPECT_EQ(m.cpu.rip, kCode + 2);
        }
    }

    // Another table: row n answers standard leaf n, and maxima that reach
    // past the rows answer zeros there.
    CpuidTable table = {};
    table.maxStandardLeaf = 100;
    table.maxExtendedLeaf = 0x80000100;
    table.rows[2][0] = 0x22;
    table.rows[27][3] = 0x27;
    for (auto [leaf, eax, ebx] : {std::tuple{2u, 0x22u, 0u}, std::tuple{0x80000018u, 0u, 0x27u},
                                  std::tuple{50u, 0u, 0u}, std::tuple{0x80000019u, 0u, 0u}}) {
        FlatMachine m(kCpuModeProtected32);
        m.cpu.cpuid = &table;
        m.PlaceCode(kCode, {0x0F, 0xA2});
        m.cpu.gpr[kCpuRax] = leaf;
        m.cpu.gpr[kCpuRbx] = 5;
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.gpr[kCpuRax], eax) << leaf;
        EXPECT_EQ(m.cpu.gpr[kCpuRbx], ebx) << leaf;
    }
}

// BT and BTS with a register bit offset: the operand moves by whole operands,
// floor(offset / bits) of them, and wraps at the address size.
TEST(CpuTwoByte, BitOffsetsMoveTheOperand) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<uint8_t> bt;  // BT [base], offset; BTS is the same with 0F AB
        uint64_t base;
        uint64_t offset;
        uint64_t tested;  // address of the operand that is tested, or of the fault
        unsigned width;
        unsigned bit;
        bool faults;
    };
    const Case cases[] = {
        {"-1: bit 31 of the dword below",
         3,
         {0x0F, 0xA3, 0x08},
         kData + 4,
         0xFFFFFFFF,
         kData,
         4,
         31,
         false},
        {"-32: bit 0 of the dword below",
         3,
         {0x0F, 0xA3, 0x08},
         kData + 4,
         0xFFFFFFE0,
         kData,
         4,
         0,
         false},
        {"-33: bit 31 two dwords below",
         3,
         {0x0F, 0xA3, 0x08},
         kData + 8,
         0xFFFFFFDF,
         kData,
         4,
         31,
         false},
        {"40: bit 8 of the next dword", 3, {0x0F, 0xA3, 0x08}, kData, 40, kData + 4, 4, 8, false},
        {"-1 word: bit 15 of the word below",
         3,
         {0x66, 0x0F, 0xA3, 0x08},
         kData + 2,
         0xFFFF,
         kData,
         2,
         15,
         false},
        {"-1 qword: bit 63 of the qword below",
         4,
         {0x48, 0x0F, 0xA3, 0x08},
         kData + 8,
         ~0ull,
         kData,
         8,
         63,
         false},
        {"65 qword: bit 1 of the next qword",
         4,
         {0x48, 0x0F, 0xA3, 0x08},
         kData,
         65,
         kData + 8,
         8,
         1,
         false},
        {"a 32-bit offset reaches 256 MB up",
         3,
         {0x0F, 0xA3, 0x08},
         kData,
         0x7FFFFFFF,
         kData + 0x0FFFFFFC,
         4,
         31,
         true},
        {"a negative one wraps at 4 GB",
         3,
         {0x0F, 0xA3, 0x08},
         kData,
         0x80000000,
         0xF0000000 + kData,
         4,
         0,
         true},
        {"the 32-bit address size wraps in 64-bit mode",
         4,
         {0x67, 0x0F, 0xA3, 0x08},
         2,
         0xFFFFFFFF,
         0xFFFFFFFE,
         4,
         31,
         true},
        {"16-bit addressing wraps at the low word",
         0,
         {0x0F, 0xA3, 0x0F},
         0x0002,
         0xFFEF,
         0xFFFE,
         2,
         15,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool set : {false, true}) {
            FlatMachine m(c.mode);
            std::vector<uint8_t> code = c.bt;
            code[code.size() - 2] = set ? 0xAB : 0xA3;
            m.Poke(kCode, code.data(), code.size());
            m.cpu.rip = kCode;
            // 16-bit: BX holds the base, CX the offset; otherwise rAX and rCX.
            m.cpu.gpr[c.mode == kCpuModeReal ? kCpuRbx : kCpuRax] = c.base;
            m.cpu.gpr[kCpuRcx] = c.offset;
            m.cpu.rflags = 0x202;
            if (c.faults) {
                EXPECT_EQ(m.Step(), kCpuStatusPageFault);
                EXPECT_EQ(m.cpu.cr[2], c.tested);
                EXPECT_EQ(m.cpu.rip, kCode);
                continue;
            }
            // BT finds the bit set; BTS finds it clear and sets it.
            uint64_t bit = uint64_t{1} << c.bit;
            uint64_t pattern = set ? 0x0101010101010101 & ~bit : bit;
            m.Poke(c.tested, &pattern, c.width);
            EXPECT_EQ(m.Step(), kCpuStatusDone);
            EXPECT_EQ(m.cpu.rflags & kCf, set ? 0 : kCf);
            uint64_t after = 0;
            std::memcpy(&after, m.Host(c.tested, c.width), c.width);
            EXPECT_EQ(after, (pattern | bit) & (~0ull >> (64 - 8 * c.width)));
        }
    }

    // The immediate form tests inside the operand; BTS ax, 17 sets bit 1.
    FlatMachine m(kCpuModeProtected32);
    m.Store<uint32_t>(kData, 0x100);
    m.cpu.gpr[kCpuRax] = kData;
    m.PlaceCode(kCode, {0x0F, 0xBA, 0x20, 40});  // BT dword [eax], 40
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rflags & kCf, kCf);
    m.cpu.gpr[kCpuRax] = 0xFFFF0000;
    m.PlaceCode(kCode, {0x66, 0x0F, 0xBA, 0xE8, 17});  // BTS ax, 17
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xFFFF0002u);
    EXPECT_EQ(m.cpu.rflags & kCf, 0u);
    m.PlaceCode(kCode, {0x0F, 0xBA, 0xE0, 0x00});  // group 8 /4-/7 only
    for (uint8_t digit = 0; digit < 4; ++digit) {
        m.Poke(kCode + 2, {static_cast<uint8_t>(0xC0 | digit << 3)});
        m.cpu.rip = kCode;
        EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
    }
}

// Read-modify-write rows on a page without the write right: the write-back
// reports the fault and nothing else changes, flags included.
TEST(CpuTwoByte, ModifyingRowsOnAReadOnlyPage) {
    struct Case {
        const char* name;
        std::vector<uint8_t> code;  // on [eax]
        uint64_t rax;               // the accumulator's low part when RAX is not the base
    };
    const Case cases[] = {
        {"BTS", {0x0F, 0xAB, 0x08}, 0},
        {"BTR by immediate", {0x0F, 0xBA, 0x30, 0x03}, 0},
        {"SHLD by CL", {0x0F, 0xA5, 0x08}, 0},
        {"XADD", {0x0F, 0xC1, 0x08}, 0},
        {"CMPXCHG byte, equal", {0x0F, 0xB0, 0x0B}, 0x44},
        {"CMPXCHG byte, unequal", {0x0F, 0xB0, 0x0B}, 0x45},
        {"CMPXCHG dword, equal", {0x0F, 0xB1, 0x0B}, 0x11223344},
        {"CMPXCHG dword, unequal", {0x0F, 0xB1, 0x0B}, 0x11223345},
        {"CMPXCHG8B, equal", {0x0F, 0xC7, 0x0B}, 0x11223344},
        {"CMPXCHG8B, unequal", {0x0F, 0xC7, 0x0B}, 0x11223345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        m.Store<uint64_t>(kData, 0x5566778811223344);
        m.Map(kData, 0x1000, cputest::kPageRead);
        m.Poke(kCode, c.code.data(), c.code.size());
        m.cpu.rip = kCode;
        // [eax] for the bit tests, SHLD and XADD; [ebx] for the exchanges.
        m.cpu.gpr[kCpuRax] = c.rax ? c.rax : kData;
        m.cpu.gpr[kCpuRbx] = kData;
        m.cpu.gpr[kCpuRcx] = 0x03;
        m.cpu.gpr[kCpuRdx] = 0x55667788;
        m.cpu.rflags = 0x202 | kOf;
        CpuContext before = m.cpu;
        EXPECT_EQ(m.Step(), kCpuStatusPageFault);
        EXPECT_EQ(m.cpu.errorCode, 2u);
        EXPECT_EQ(m.Load<uint64_t>(kData), 0x5566778811223344u);
        EXPECT_EQ(m.cpu.rflags, before.rflags);
        EXPECT_EQ(std::memcmp(m.cpu.gpr, before.gpr, sizeof before.gpr), 0);
        EXPECT_EQ(m.cpu.rip, kCode);
    }
}

// CMPXCHG, XADD and group 9: results, flags and which registers lose their
// upper halves, in 32-bit mode (the harness covers 64-bit mode).
TEST(CpuTwoByte, ExchangesOutsideLongMode) {
    constexpr uint64_t kHigh = 0xAAAAAAAA00000000;
    struct Case {
        const char* name;
        std::vector<uint8_t> code;
        uint64_t rax, rbx, rcx, rdx;
        uint64_t memory;
        uint64_t flagsMask;  // flags compared
        uint64_t flags;
        uint64_t outRax, outRbx, outRcx, outRdx;
        uint64_t outMemory;
    };
    const uint64_t arith = kCf | kPf | kZf | kSf | kOf;
    const Case cases[] = {
        // EAX 1, destination 2: 1 - 2 borrows.
        {"CMPXCHG ecx, ebx unequal",
         {0x0F, 0xB1, 0xD9},
         kHigh | 1,
         kHigh | 5,
         kHigh | 2,
         kHigh,
         0,
         arith,
         kCf | kPf | kSf,
         2,
         kHigh | 5,
         kHigh | 2,
         kHigh,
         0},
        {"CMPXCHG ecx, ebx equal",
         {0x0F, 0xB1, 0xD9},
         kHigh | 2,
         kHigh | 5,
         kHigh | 2,
         kHigh,
         0,
         arith,
         kZf | kPf,
         kHigh | 2,
         kHigh | 5,
         5,
         kHigh,
         0},
        {"CMPXCHG [ebx], cl equal",
         {0x0F, 0xB0, 0x0B},
         0x44,
         kData,
         0x99,
         0,
         0x1122334455667744,
         arith,
         kZf | kPf,
         0x44,
         kData,
         0x99,
         0,
         0x1122334455667799},
        {"CMPXCHG [ebx], cl unequal",
         {0x0F, 0xB0, 0x0B},
         kHigh | 0x4500,
         kData,
         0x99,
         0,
         0x1122334455667744,
         kZf,
         0,
         kHigh | 0x4544,
         kData,
         0x99,
         0,
         0x1122334455667744},
        {"XADD eax, eax", {0x0F, 0xC1, 0xC0}, 3, 0, 0, 0, 0, arith, kPf, 3, 0, 0, 0, 0},
        {"XADD [ebx], ecx",
         {0x0F, 0xC1, 0x0B},
         0,
         kData,
         kHigh | 0xFFFFFFFF,
         0,
         0x0000000100000001,
         arith,
         kCf | kPf | kZf,
         0,
         kData,
         1,
         0,
         0x0000000100000000},
        {"CMPXCHG8B equal",
         {0x0F, 0xC7, 0x0B},
         kHigh | 0x11223344,
         kData,
         kHigh | 0xCCCC,
         kHigh | 7,
         0x0000000711223344,
         arith,
         kZf,
         kHigh | 0x11223344,
         kData,
         kHigh | 0xCCCC,
         kHigh | 7,
         0x0000CCCC00008000},
        {"CMPXCHG8B unequal",
         {0x0F, 0xC7, 0x0B},
         kHigh | 0x11223344,
         kData,
         0,
         kHigh | 8,
         0x0000000711223344,
         arith,
         0,
         0x11223344,
         kData,
         0,
         7,
         0x0000000711223344},
        {"CMPXCHG8B with 66",
         {0x66, 0x0F, 0xC7, 0x0B},
         1,
         kData,
         0,
         0,
         0x0000000000000001,
         kZf,
         kZf,
         1,
         kData,
         0,
         0,
         0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        m.Store<uint64_t>(kData, c.memory);
        m.Poke(kCode, c.code.data(), c.code.size());
        m.cpu.rip = kCode;
        m.cpu.gpr[kCpuRax] = c.rax;
        m.cpu.gpr[kCpuRbx] = c.rbx;
        m.cpu.gpr[kCpuRcx] = c.rcx;
        m.cpu.gpr[kCpuRdx] = c.rdx;
        m.cpu.rflags = 0x202 | kZf;
        uint32_t writes = m.writes;
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.rflags & c.flagsMask, c.flags);
        EXPECT_EQ(m.cpu.gpr[kCpuRax], c.outRax);
        EXPECT_EQ(m.cpu.gpr[kCpuRbx], c.outRbx);
        EXPECT_EQ(m.cpu.gpr[kCpuRcx], c.outRcx);
        EXPECT_EQ(m.cpu.gpr[kCpuRdx], c.outRdx);
        EXPECT_EQ(m.Load<uint64_t>(kData), c.outMemory);
        EXPECT_EQ(m.writes, writes);  // a private page takes the direct write-back
    }
}

TEST(CpuTwoByte, Group9Forms) {
    FlatMachine m(kCpuModeLong);
    const uint64_t old[2] = {0x1111111111111111, 0x2222222222222222};
    m.Poke(kData + 0x10, old, sizeof old);
    auto run = [&](std::initializer_list<uint8_t> code, uint64_t address) {
        m.PlaceCode(kCode, code);
        m.cpu.gpr[kCpuRsi] = address;
        return m.Step();
    };
    // CMPXCHG16B: equal, then unequal (the registers receive the operand).
    m.cpu.gpr[kCpuRax] = old[0];
    m.cpu.gpr[kCpuRdx] = old[1];
    m.cpu.gpr[kCpuRbx] = 0xB;
    m.cpu.gpr[kCpuRcx] = 0xC;
    m.cpu.rflags = 0x202 | kCf;
    EXPECT_EQ(run({0x48, 0x0F, 0xC7, 0x0E}, kData + 0x10), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rflags, 0x202 | kCf | kZf);
    EXPECT_EQ(m.Load<uint64_t>(kData + 0x10), 0xBu);
    EXPECT_EQ(m.Load<uint64_t>(kData + 0x18), 0xCu);
    EXPECT_EQ(run({0x48, 0x0F, 0xC7, 0x0E}, kData + 0x10), kCpuStatusDone);
    EXPECT_EQ(m.cpu.rflags, 0x202 | kCf);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0xBu);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 0xCu);

    // CMPXCHG16B needs 16-byte alignment and reads nothing without it;
    // CMPXCHG8B needs none.
    uint32_t reads = m.reads;
    m.cpu.errorCode = 5;
    EXPECT_EQ(run({0x48, 0x0F, 0xC7, 0x0E}, kData + 0x18), kCpuStatusGeneralProtection);
    EXPECT_EQ(m.cpu.errorCode, 0u);
    EXPECT_EQ(m.reads, reads);
    EXPECT_EQ(m.cpu.rip, kCode);
    m.cpu.gpr[kCpuRax] = 0xC;
    m.cpu.gpr[kCpuRdx] = 0;
    EXPECT_EQ(run({0x0F, 0xC7, 0x0E}, kData + 0x18), kCpuStatusDone);
    EXPECT_TRUE(m.cpu.rflags & kZf);

    // Only /1 with a memory operand exists.
    EXPECT_EQ(run({0x0F, 0xC7, 0x06}, kData), kCpuStatusInvalidOpcode);  // /0
    EXPECT_EQ(run({0x0F, 0xC7, 0xCE}, kData), kCpuStatusInvalidOpcode);  // register
    EXPECT_EQ(run({0x4C, 0x0F, 0xC7, 0x0E}, kData), kCpuStatusDone);     // REX.R dropped

    // An operand from a read-only into a writable page passes the rights
    // check (the read ended on the writable page) and the write-back faults:
    // ZF, RAX and RDX change only once the write has succeeded.
    m.Map(kData + 0x1000, 0x1000, cputest::kPageRead);
    m.cpu.gpr[kCpuRax] = 1;
    m.cpu.gpr[kCpuRdx] = 2;
    m.cpu.rflags = 0x202 | kZf;
    EXPECT_EQ(run({0x0F, 0xC7, 0x0E}, kData + 0x2000 - 4), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.cr[2], kData + 0x2000 - 4);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 1u);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 2u);
    EXPECT_EQ(m.cpu.rflags, 0x202 | kZf);
}

// Stated results the harness masks or cannot reach: BSF/BSR of zero, the
// widening moves and PUSH FS/GS outside 64-bit mode.
TEST(CpuTwoByte, StatedResults) {
    struct Case {
        const char* name;
        uint8_t mode;
        std::vector<uint8_t> code;  // memory operands at [ebx]
        uint64_t rax, memory;
        uint64_t outRax;
        uint64_t zf;  // ZF afterwards, or ~0 when not compared
    };
    const Case cases[] = {
        {"BSF of zero keeps the destination",
         4,
         {0x0F, 0xBC, 0xC1},
         0xFEDCBA9876543210,
         0,
         0xFEDCBA9876543210,
         kZf},
        {"BSR of zero keeps the destination",
         3,
         {0x0F, 0xBD, 0x03},
         0xFEDCBA9876543210,
         0,
         0xFEDCBA9876543210,
         kZf},
        {"BSR finds the top bit", 3, {0x0F, 0xBD, 0x03}, 0xFEDCBA9876543210, 0x00F0, 7, 0},
        {"BSF of a word",
         3,
         {0x66, 0x0F, 0xBC, 0x03},
         0xFFFFFFFFFFFFFFFF,
         0x8000,
         0xFFFFFFFFFFFF000F,
         0},
        {"MOVZX eax, byte [m] clears bits 8-63", 3, {0x0F, 0xB6, 0x03}, ~0ull, 0x80, 0x80, ~0ull},
        {"MOVZX ax, byte [m] changes only AX",
         3,
         {0x66, 0x0F, 0xB6, 0x03},
         ~0ull,
         0x80,
         0xFFFFFFFFFFFF0080,
         ~0ull},
        {"MOVSX eax, word [m] clears bits 32-63",
         3,
         {0x0F, 0xBF, 0x03},
         ~0ull,
         0x8000,
         0xFFFF8000,
         ~0ull},
        {"MOVSX rax, word [m]", 4, {0x48, 0x0F, 0xBF, 0x03}, 0, 0x8000, 0xFFFFFFFFFFFF8000, ~0ull},
        {"MOVSX ax, word [m] is a word move",
         3,
         {0x66, 0x0F, 0xBF, 0x03},
         ~0ull,
         0x1234,
         0xFFFFFFFFFFFF1234,
         ~0ull},
        {"MOVSX ax, byte [m]", 3, {0x66, 0x0F, 0xBE, 0x03}, 0, 0x80, 0xFF80, ~0ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        m.Store<uint64_t>(kData, c.memory);
        m.Poke(kCode, c.code.data(), c.code.size());
        m.cpu.rip = kCode;
        m.cpu.gpr[kCpuRax] = c.rax;
        m.cpu.gpr[kCpuRbx] = kData;
        m.cpu.gpr[kCpuRcx] = c.memory;
        m.cpu.rflags = 0x202 | (c.zf == 0 ? kZf : 0);
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.gpr[kCpuRax], c.outRax);
        if (c.zf != ~0ull) {
            EXPECT_EQ(m.cpu.rflags & kZf, c.zf);
            EXPECT_EQ(m.cpu.rflags & (kCf | kSf), 0u);
        }
    }

    // PUSH FS and PUSH GS push the selector zero-extended at the push width.
    for (auto [mode, code, width] :
         {std::tuple{kCpuModeProtected32, std::vector<uint8_t>{0x0F, 0xA0}, 4},
          std::tuple{kCpuModeProtected32, std::vector<uint8_t>{0x66, 0x0F, 0xA8}, 2},
          std::tuple{kCpuModeLong, std::vector<uint8_t>{0x0F, 0xA8}, 8},
          std::tuple{kCpuModeLong, std::vector<uint8_t>{0x66, 0x0F, 0xA0}, 2}}) {
        FlatMachine m(mode);
        m.cpu.segments[kCpuSegFs].selector = 0x3B;
        m.cpu.segments[kCpuSegGs].selector = 0x2B;
        m.Store<uint64_t>(kData - 8, ~0ull);
        m.Poke(kCode, code.data(), code.size());
        m.cpu.rip = kCode;
        m.cpu.gpr[kCpuRsp] = kData;
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.gpr[kCpuRsp], kData - width);
        uint64_t selector = code.back() == 0xA0 ? 0x3B : 0x2B;
        // The slot holds the selector zero-extended; the bytes below it stay.
        uint64_t expected =
            width == 8 ? selector : selector << (64 - 8 * width) | ~0ull >> (8 * width);
        EXPECT_EQ(m.Load<uint64_t>(kData - 8), expected);
    }
}

}  // namespace
