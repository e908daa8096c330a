// Group 15: FXSAVE and FXRSTOR of the x87 and SSE state, MXCSR, the fences
// and CLFLUSH, on the flat test machine.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/x87/fpu.h"
#include "tests/cpu/support/flat_machine.h"

namespace {

using cputest::FlatMachine;

constexpr uint64_t kCode = 0x1000;
constexpr uint64_t kImage = 0x8000;  // 16-aligned
constexpr uint64_t kCr0Em = 1ull << 2;
constexpr uint64_t kCr0Ts = 1ull << 3;
constexpr uint64_t kCr4Osfxsr = 1ull << 9;
constexpr uint8_t kOld = 0xA5;  // what memory held before FXSAVE

uint64_t Bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

// An x87 and SSE state worth saving: TOP 5, three empty registers, special
// values in the others.
void FillState(CpuContext* cpu) {
    cpu->cr[4] |= kCr4Osfxsr;
    cpu->fpuControl = 0x027F;
    cpu->fpuStatus = 0x2800 | 0x0081;  // TOP 5, IE and ES
    cpu->fpuOpcode = 0x05D9;
    cpu->fpuIp = 0x0000123456789ABC;
    cpu->fpuCs = 0x1B;
    cpu->fpuDp = 0x0000FEDCBA987654;
    cpu->fpuDs = 0x23;
    // -infinity and the all-ones pattern of an MMX mask must survive too.
    const uint64_t values[8] = {
        Bits(1.0), Bits(-0.0), 0x0000000000000001, 0xFFF0000000000000, 0x7FF8000000000000,
        Bits(3.5), ~0ull,      Bits(2.0)};
    for (int i = 0; i < 8; ++i) {
        cpu->fpuRegs[i][0] = values[i];
        cpu->fpuSourceKind[i] = 3;
    }
    // Physical registers 1, 4 and 6 are empty.
    cpu->fpuTag = 0;
    for (int i : {1, 4, 6})
        cpu->fpuTag = static_cast<uint16_t>(cpu->fpuTag | 3 << (2 * i));
    cpu->mxcsr = 0x1FA0;
    for (int i = 0; i < 16; ++i) {
        cpu->xmm[i][0] = 0x1111111111111111ull * (i + 1);
        cpu->xmm[i][1] = ~cpu->xmm[i][0];
    }
}

TEST(CpuGroup15, SaveImageAndRestoreRoundTrip) {
    struct Case {
        const char* name;
        uint8_t mode;
        bool wide;  // REX.W: 64-bit pointers
    };
    const Case cases[] = {
        {"32-bit mode", kCpuModeProtected32, false},
        {"64-bit mode", kCpuModeLong, false},
        {"64-bit mode with REX.W", kCpuModeLong, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(c.mode);
        FillState(&m.cpu);
        const CpuContext saved = m.cpu;
        std::vector<uint8_t> old(512, kOld);
        m.Poke(kImage, old.data(), old.size());
        m.cpu.gpr[kCpuRax] = kImage;
        if (c.wide) {
            m.PlaceCode(kCode, {0x48, 0x0F, 0xAE, 0x00});  // FXSAVE64 [rax]
        } else {
            m.PlaceCode(kCode, {0x0F, 0xAE, 0x00});  // FXSAVE [eax]
        }
        ASSERT_EQ(m.Step(), kCpuStatusDone);

        const uint8_t* image = m.Host(kImage, 512);
        auto u16 = [&](unsigned at) { return uint16_t(image[at] | image[at + 1] << 8); };
        auto u32 = [&](unsigned at) {
            uint32_t v;
            std::memcpy(&v, image + at, 4);
            return v;
        };
        auto u64 = [&](unsigned at) {
            uint64_t v;
            std::memcpy(&v, image + at, 8);
            return v;
        };
        EXPECT_EQ(u16(0), 0x027F);
        EXPECT_EQ(u16(2), 0x2881);
        EXPECT_EQ(image[4], 0xAD);  // not empty: physical 0, 2, 3, 5, 7
        EXPECT_EQ(image[5], 0);
        EXPECT_EQ(u16(6), 0x05D9);
        if (c.wide) {
            EXPECT_EQ(u64(8), 0x0000123456789ABCu);
            EXPECT_EQ(u64(16), 0x0000FEDCBA987654u);
        } else {
            EXPECT_EQ(u32(8), 0x56789ABCu);
            EXPECT_EQ(u16(12), 0x1B);
            EXPECT_EQ(u16(14), kOld | kOld << 8);  // not defined by the image
            EXPECT_EQ(u32(16), 0xBA987654u);
            EXPECT_EQ(u16(20), 0x23);
        }
        EXPECT_EQ(u32(24), 0x1FA0u);
        EXPECT_EQ(u32(28), 0xFFFFu);
        // Slot i holds ST(i), physical register (5 + i) mod 8.
        for (unsigned i = 0; i < 8; ++i) {
            uint8_t expected[10];
            FpuDoubleToExtended(saved.fpuRegs[(5 + i) % 8][0], expected);
            EXPECT_EQ(std::memcmp(image + 32 + 16 * i, expected, 10), 0) << i;
            EXPECT_EQ(image[32 + 16 * i + 10], kOld) << i;
        }
        unsigned xmmCount = c.mode == kCpuModeLong ? 16 : 8;
        EXPECT_EQ(std::memcmp(image + 160, saved.xmm, 16 * xmmCount), 0);
        EXPECT_EQ(image[160 + 16 * xmmCount], kOld);
        EXPECT_EQ(image[511], kOld);

        // Clobber everything, then restore.
        m.cpu.fpuControl = 0;
        m.cpu.fpuStatus = 0;
        m.cpu.fpuTag = 0x5555;
        m.cpu.fpuOpcode = 0;
        m.cpu.fpuIp = m.cpu.fpuDp = ~0ull;
        m.cpu.fpuCs = m.cpu.fpuDs = 0;
        std::memset(m.cpu.fpuRegs, 0, sizeof m.cpu.fpuRegs);
        std::memset(m.cpu.xmm, 0, sizeof m.cpu.xmm);
        m.cpu.mxcsr = 0x1F80;
        m.PlaceCode(kCode, {static_cast<uint8_t>(c.wide ? 0x48 : 0x3E), 0x0F, 0xAE, 0x08});
        ASSERT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(m.cpu.fpuControl, 0x027F);
        EXPECT_EQ(m.cpu.fpuStatus, 0x2881);
        EXPECT_EQ(m.cpu.fpuOpcode, 0x05D9);
        EXPECT_EQ(m.cpu.fpuIp, c.wide ? saved.fpuIp : saved.fpuIp & 0xFFFFFFFF);
        EXPECT_EQ(m.cpu.fpuDp, c.wide ? saved.fpuDp : saved.fpuDp & 0xFFFFFFFF);
        EXPECT_EQ(m.cpu.fpuCs, c.wide ? 0 : 0x1B);
        EXPECT_EQ(m.cpu.fpuDs, c.wide ? 0 : 0x23);
        EXPECT_EQ(m.cpu.mxcsr, 0x1FA0u);
        EXPECT_EQ(std::memcmp(m.cpu.xmm, saved.xmm, 16 * xmmCount), 0);
        // Every value comes back exactly, the infinity and the NaN too.
        for (int p = 0; p < 8; ++p) {
            EXPECT_EQ(m.cpu.fpuRegs[p][0], saved.fpuRegs[p][0]) << p;
            EXPECT_EQ(m.cpu.fpuSourceKind[p], 0) << p;
        }
        // Tags rebuilt: empty stays empty, the others from their values
        // (valid 0, zero 1, special 2).
        EXPECT_EQ(m.cpu.fpuTag,
                  0 | 3 << 2 | 2 << 4 | 2 << 6 | 3 << 8 | 0 << 10 | 3 << 12 | 0 << 14);
    }
}

TEST(CpuGroup15, SaveWithoutSseOrWithFastSave) {
    // OSFXSR clear: MXCSR and the XMM area keep what memory held.
    FlatMachine m(kCpuModeLong);
    FillState(&m.cpu);
    m.cpu.cr[4] &= ~kCr4Osfxsr;
    std::vector<uint8_t> old(512, kOld);
    m.Poke(kImage, old.data(), old.size());
    m.cpu.gpr[kCpuRax] = kImage;
    m.PlaceCode(kCode, {0x0F, 0xAE, 0x00});
    ASSERT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kImage + 24), 0xA5A5A5A5u);
    EXPECT_EQ(m.Load<uint32_t>(kImage + 28), 0xA5A5A5A5u);
    EXPECT_EQ(m.Load<uint64_t>(kImage + 160), 0xA5A5A5A5A5A5A5A5u);

    // EFER.FFXSR in 64-bit mode at CPL 0: MXCSR is saved, the XMM registers
    // are neither saved nor restored. At CPL 3 they are.
    for (bool privileged : {true, false}) {
        FlatMachine f(kCpuModeLong);
        FillState(&f.cpu);
        f.cpu.msrs[0].value |= 1ull << 14;
        f.SetPrivileged(privileged);
        f.Poke(kImage, old.data(), old.size());
        f.cpu.gpr[kCpuRax] = kImage;
        f.PlaceCode(kCode, {0x0F, 0xAE, 0x00});
        ASSERT_EQ(f.Step(), kCpuStatusDone);
        EXPECT_EQ(f.Load<uint32_t>(kImage + 24), 0x1FA0u);
        uint64_t slot = f.Load<uint64_t>(kImage + 160);
        EXPECT_EQ(slot, privileged ? 0xA5A5A5A5A5A5A5A5u : f.cpu.xmm[0][0]);
        f.cpu.xmm[0][0] = 7;
        f.PlaceCode(kCode, {0x0F, 0xAE, 0x08});
        ASSERT_EQ(f.Step(), kCpuStatusDone);
        EXPECT_EQ(f.cpu.xmm[0][0], privileged ? 7u : 0x1111111111111111u);
    }
}

// Refusals come before any access, and a refused FXRSTOR or LDMXCSR changes
// nothing.
TEST(CpuGroup15, Refusals) {
    struct Case {
        const char* name;
        std::vector<uint8_t> code;  // operands at [eax]
        uint64_t address;
        uint64_t cr0;  // bits set
        bool sse;
        uint32_t mxcsrImage;  // written at the MXCSR field and at the address
        CpuStatus status;
    };
    const Case cases[] = {
        {"FXSAVE with CR0.TS", {0x0F, 0xAE, 0x00}, kImage, kCr0Ts, true, 0x1F80, 23},
        {"FXSAVE with CR0.EM", {0x0F, 0xAE, 0x00}, kImage, kCr0Em, true, 0x1F80, 22},
        {"FXSAVE with CR0.EM and TS",
         {0x0F, 0xAE, 0x00},
         kImage,
         kCr0Em | kCr0Ts,
         true,
         0x1F80,
         22},
        {"FXSAVE unaligned", {0x0F, 0xAE, 0x00}, kImage + 8, 0, true, 0x1F80, 29},
        {"FXSAVE of a register", {0x0F, 0xAE, 0xC0}, kImage, 0, true, 0x1F80, 22},
        {"FXSAVE with 66", {0x66, 0x0F, 0xAE, 0x00}, kImage, 0, true, 0x1F80, 22},
        {"FXSAVE with F3", {0xF3, 0x0F, 0xAE, 0x00}, kImage, 0, true, 0x1F80, 22},
        {"FXRSTOR with CR0.TS", {0x0F, 0xAE, 0x08}, kImage, kCr0Ts, true, 0x1F80, 23},
        {"FXRSTOR unaligned", {0x0F, 0xAE, 0x08}, kImage + 4, 0, true, 0x1F80, 29},
        {"FXRSTOR of reserved MXCSR bits", {0x0F, 0xAE, 0x08}, kImage, 0, true, 0x10000, 29},
        {"LDMXCSR of reserved bits", {0x0F, 0xAE, 0x10}, kImage + 24, 0, true, 0x10000, 29},
        {"LDMXCSR without OSFXSR", {0x0F, 0xAE, 0x10}, kImage + 24, 0, false, 0x1F80, 22},
        {"LDMXCSR with CR0.TS", {0x0F, 0xAE, 0x10}, kImage + 24, kCr0Ts, true, 0x1F80, 23},
        {"STMXCSR with CR0.EM", {0x0F, 0xAE, 0x18}, kImage + 24, kCr0Em, true, 0x1F80, 22},
        {"STMXCSR of a register", {0x0F, 0xAE, 0xD8}, kImage, 0, true, 0x1F80, 22},
        {"/4", {0x0F, 0xAE, 0x20}, kImage, 0, true, 0x1F80, 22},
        {"/4 register", {0x0F, 0xAE, 0xE0}, kImage, 0, true, 0x1F80, 22},
        {"/5 memory", {0x0F, 0xAE, 0x28}, kImage, 0, true, 0x1F80, 22},
        {"/6 memory", {0x0F, 0xAE, 0x30}, kImage, 0, true, 0x1F80, 22},
        {"LFENCE with 66", {0x66, 0x0F, 0xAE, 0xE8}, kImage, 0, true, 0x1F80, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatMachine m(kCpuModeProtected32);
        FillState(&m.cpu);
        if (!c.sse)
            m.cpu.cr[4] &= ~kCr4Osfxsr;
        m.cpu.cr[0] |= c.cr0;
        std::vector<uint8_t> image(512, 0);
        std::memcpy(image.data() + 24, &c.mxcsrImage, 4);
        m.Poke(kImage, image.data(), image.size());
        m.Poke(c.address, &c.mxcsrImage, 4);
        m.Poke(kCode, c.code.data(), c.code.size());
        m.cpu.rip = kCode;
        m.cpu.gpr[kCpuRax] = c.address;
        m.cpu.errorCode = 7;
        const CpuContext before = m.cpu;
        uint32_t reads = m.reads, writes = m.writes;
        EXPECT_EQ(m.Step(), c.status);
        if (c.status == kCpuStatusGeneralProtection) {
            EXPECT_EQ(m.cpu.errorCode, 0u);
        }
        EXPECT_EQ(m.writes, writes);
        if (c.mxcsrImage == 0x1F80) {
            EXPECT_EQ(m.reads, reads);  // refused before the operand is touched
        }
        EXPECT_EQ(m.cpu.rip, kCode);
        EXPECT_EQ(m.cpu.mxcsr, before.mxcsr);
        EXPECT_EQ(m.cpu.fpuControl, before.fpuControl);
        EXPECT_EQ(m.cpu.fpuTag, before.fpuTag);
        EXPECT_EQ(std::memcmp(m.cpu.fpuRegs, before.fpuRegs, sizeof before.fpuRegs), 0);
        EXPECT_EQ(std::memcmp(m.cpu.xmm, before.xmm, sizeof before.xmm), 0);
    }
}

TEST(CpuGroup15, MxcsrFencesAndFlush) {
    FlatMachine m(kCpuModeLong);
    m.cpu.cr[4] |= kCr4Osfxsr;
    m.cpu.gpr[kCpuRax] = kImage;
    m.Store<uint32_t>(kImage, 0x0000FFFF);
    m.PlaceCode(kCode, {0x0F, 0xAE, 0x10});  // LDMXCSR [rax]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.cpu.mxcsr, 0xFFFFu);
    m.cpu.mxcsr = 0x1F80;
    m.PlaceCode(kCode, {0x0F, 0xAE, 0x18});  // STMXCSR [rax]
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.Load<uint32_t>(kImage), 0x1F80u);

    // LFENCE, MFENCE and SFENCE do nothing.
    for (uint8_t modrm : {0xE8, 0xF0, 0xF8, 0xEF}) {
        const CpuContext before = m.cpu;
        m.PlaceCode(kCode, {0x0F, 0xAE, modrm});
        EXPECT_EQ(m.Step(), kCpuStatusDone);
        EXPECT_EQ(std::memcmp(m.cpu.gpr, before.gpr, sizeof before.gpr), 0);
        EXPECT_EQ(m.cpu.rflags, before.rflags);
    }

    // CLFLUSH reads one byte: a mapped line is fine, an unmapped one gives
    // the read's page fault.
    uint32_t reads = m.reads;
    m.PlaceCode(kCode, {0x0F, 0xAE, 0x38});
    EXPECT_EQ(m.Step(), kCpuStatusDone);
    EXPECT_EQ(m.reads, reads + 1);
    EXPECT_EQ(m.cpu.readLength, 1);
    m.Unmap(kImage, 0x1000);
    m.PlaceCode(kCode, {0x0F, 0xAE, 0x38});
    EXPECT_EQ(m.Step(), kCpuStatusPageFault);
    EXPECT_EQ(m.cpu.errorCode, 1u);
    EXPECT_EQ(m.cpu.cr[2], kImage);
}

}  // namespace
