// The run loop's code blocks: a kept decode gives the handler exactly what
// decoding again would, the effective address worked out from the registers
// of now, a decode made under one mode or run flag is never used under
// another, and code larger than the blocks' pools runs as it would without
// them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/cpu/support/descriptor_tables.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;
namespace sel = cputest::sel;

constexpr uint64_t kCode = 0x1000;

// The decode fields a handler reads, and the registers and status the
// instruction left (flags may differ: memory operands change between runs).
struct Outcome {
    uint64_t effectiveAddress, immediate, rip;
    uint16_t prefixes, savedRow;
    uint8_t prefixCount, immediateLength, length, addressSize, reg, rm, segment, operandSize;
    uint8_t instructionBytes[16];
    uint64_t gpr[16];
    CpuStatus status;

    explicit Outcome(const FlatMachine& m, CpuStatus s)
        : effectiveAddress(m.cpu.effectiveAddress),
          immediate(m.cpu.immediate),
          rip(m.cpu.rip),
          prefixes(m.cpu.prefixes),
          savedRow(m.cpu.savedRow),
          prefixCount(m.cpu.prefixCount),
          immediateLength(m.cpu.immediateLength),
          length(m.cpu.length),
          addressSize(m.cpu.addressSize),
          reg(m.cpu.reg),
          rm(m.cpu.rm),
          segment(m.cpu.segment),
          operandSize(m.cpu.operandSize),
          status(s) {
        // Bytes past the instruction depend on how it was fetched.
        std::memset(instructionBytes, 0, sizeof instructionBytes);
        std::memcpy(instructionBytes, m.cpu.instructionBytes, length);
        std::memcpy(gpr, m.cpu.gpr, sizeof gpr);
    }
    bool operator==(const Outcome&) const = default;
};

struct Form {
    const char* name;
    uint8_t mode;
    std::vector<uint8_t> bytes;
};

// Address forms and the decode fields that only some rows set.
const Form kForms[] = {
    {"SibWithDisplacementAndImmediate", kCpuModeProtected32,
     {0x81, 0x84, 0x8B, 0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}},
    {"PopIntoStackTop", kCpuModeProtected32, {0x8F, 0x44, 0x24, 0x08}},
    {"PopIntoStackTopWith66", kCpuModeProtected32, {0x66, 0x8F, 0x04, 0x24}},
    {"RipRelativePastTheImmediate", kCpuModeLong,
     {0xC7, 0x05, 0x00, 0x10, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11}},
    {"Rex64WithIndex", kCpuModeLong, {0x4A, 0x8B, 0x44, 0xC5, 0x10}},
    {"AddressSize32In64", kCpuModeLong, {0x67, 0x8B, 0x44, 0x8D, 0xF0}},
    {"SixteenBitBasePointer", kCpuModeReal, {0x8B, 0x42, 0x05}},
    {"SixteenBitWrap", kCpuModeReal, {0x8B, 0x87, 0xFF, 0xFF}},
    {"OverrideAndLock", kCpuModeProtected32, {0xF0, 0x64, 0x01, 0x03}},
    {"GroupF6WithImmediate", kCpuModeProtected32, {0xF6, 0x03, 0x7F}},
    {"GroupF7WithoutImmediate", kCpuModeProtected32, {0xF7, 0x13}},
    {"RowWithoutModRm", kCpuModeProtected32, {0x40}},
    {"MandatoryPrefixRow", kCpuModeProtected32, {0x66, 0xF3, 0x0F, 0x7F, 0x03}},
    {"ThreeByteRow", kCpuModeProtected32, {0x66, 0x0F, 0x38, 0x00, 0xC1}},
};

// Registers that put every address inside the arena, and decode fields that
// rows without ModRM or operand size must leave as they are.
void Prepare(FlatMachine& m, uint64_t rip) {
    for (int r = 0; r < 16; ++r)
        m.cpu.gpr[r] = 0x2000 + 0x100 * r;
    m.cpu.rip = rip;
    m.cpu.rflags = 2;
    m.cpu.reg = 0xA5;
    m.cpu.operandSize = 0x5A;
    m.cpu.effectiveAddress = 0xDEADBEEF;
    m.cpu.cr[4] |= 1ull << 9;  // OSFXSR, for the SIMD rows
}

TEST(CpuDecodeCache, KeptDecodesMatchFreshOnes) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.name);
        FlatMachine m(form.mode);
        m.Poke(kCode, form.bytes.data(), form.bytes.size());
        // Runs the instruction with the registers moved by `shift`, decoded
        // afresh or taken from the cache that the previous run filled.
        auto run = [&m](uint64_t shift, bool fresh) {
            Prepare(m, kCode);
            for (uint64_t& value : m.cpu.gpr)
                value += shift;
            m.emptyCaches = fresh;
            CpuStatus status = m.Step();
            return Outcome(m, status);
        };
        for (uint64_t shift : {0, 0x40}) {
            Outcome fresh = run(shift, true);
            run(shift, false);  // keeps the decode
            EXPECT_TRUE(run(shift, false) == fresh) << shift;
        }
    }
}

// The same linear bytes as 32-bit code, then after a far jump as 16-bit
// code: B8 34 12 90 90 is mov eax, 90901234h in one and mov ax, 1234h; nop;
// nop in the other.
TEST(CpuDecodeCache, ModeChangeDecodesAgain) {
    cputest::TableMachine m;
    m.Poke(kCode, {0xB8, 0x34, 0x12, 0x90, 0x90, 0xEB, 0x10});
    m.Poke(kCode + 0x17, {0xEA, 0x00, 0x10, 0x00, 0x00, sel::kUserCode16 | 3, 0x00});
    m.cpu.rip = kCode;
    m.cpu.gpr[kCpuRax] = 0;
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x90901234u);
    EXPECT_EQ(m.cpu.rip, kCode + 5);
    ASSERT_EQ(m.Step(), kCpuStatusRipSet);  // jmp short to the far jump
    ASSERT_EQ(m.Step(), kCpuStatusRipSet);
    ASSERT_EQ(m.cpu.mode, kCpuModeProtected16);
    ASSERT_EQ(m.cpu.rip, kCode);
    m.cpu.gpr[kCpuRax] = 0;
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.gpr[kCpuRax], 0x1234u);
    EXPECT_EQ(m.cpu.rip, kCode + 3);
    EXPECT_EQ(m.cpu.length, 3);
}

// A REP string decode kept while the REP stop is off is not used once it is
// on, nor a LOCK decode kept while LOCK is ignored once it is not.
TEST(CpuDecodeCache, RunFlagsThatChangeDecodingDecodeAgain) {
    FlatMachine m(kCpuModeProtected32);
    m.Poke(kCode, {0xF3, 0xAA});  // rep stosb
    m.cpu.rip = kCode;
    m.cpu.gpr[kCpuRcx] = 0;
    m.cpu.gpr[kCpuRdi] = 0x3000;
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    m.cpu.rip = kCode;
    m.cpu.runFlags |= kCpuRunRepStop;
    EXPECT_EQ(m.Step(), kCpuStatusRepStop);
    EXPECT_EQ(m.cpu.rip, kCode);

    m.Poke(kCode + 0x10, {0xF0, 0x90});  // lock nop
    m.cpu.rip = kCode + 0x10;
    m.cpu.runFlags |= kCpuRunIgnoreLock;
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.prefixes & kCpuPrefixLock, 0);
    m.cpu.rip = kCode + 0x10;
    m.cpu.runFlags &= ~kCpuRunIgnoreLock;
    EXPECT_EQ(m.Step(), kCpuStatusInvalidOpcode);
}

// Forty pages of inc edx, run twice: the pools fill and are emptied several
// times a pass, and every page ends in instructions that no block holds.
TEST(CpuDecodeCache, CodeLargerThanThePoolsRunsAsWithout) {
    constexpr uint32_t kIncs = 40 * 0x1000;
    FlatMachine m(kCpuModeProtected32, 0, 0x100000);
    std::vector<uint8_t> code(kIncs, 0x42);
    // dec ecx; jnz top (rel32); int3
    const uint32_t back = ~(kIncs + 7) + 1;
    code.insert(code.end(), {0x49, 0x0F, 0x85});
    for (int i = 0; i < 4; ++i)
        code.push_back(static_cast<uint8_t>(back >> (8 * i)));
    code.push_back(0xCC);
    m.Poke(kCode, code.data(), code.size());
    m.cpu.rip = kCode;
    m.cpu.gpr[kCpuRcx] = 2;
    m.cpu.gpr[kCpuRdx] = 0;
    EXPECT_EQ(m.Run(1000000), kCpuStatusBreakpoint);
    EXPECT_EQ(m.cpu.gpr[kCpuRdx], 2u * kIncs);
    EXPECT_EQ(m.cpu.rip, kCode + code.size() - 1);
    EXPECT_EQ(m.cpu.instructionCount, 2u * (kIncs + 2) + 1);
}

}  // namespace
