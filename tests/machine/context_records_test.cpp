// CONTEXT records to and from the processor: round trips of every group,
// the rules Set applies, and the FXSAVE area against the processor's own
// FXSAVE of the same state.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cpu/x87/fpu.h"
#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "machine/structures.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAllAmd64 = CONTEXT_AMD64 | 0x1F;
constexpr uint32_t kAllI386 = CONTEXT_i386 | 0x3F;

uint64_t Double(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    return bits;
}

struct Contexts : ::testing::TestWithParam<bool> {
    TestMachine test{256};
    bool wide = GetParam();
    EmuProcess* process = test.NewProcess(wide);
    EmuThread* thread = test.NewThread(process);
    CpuContext* cpu = &thread->context;

    void SetUp() override {
        EmuSetUserModeState(process);
        *cpu = process->templateContext;
        cpu->userSlots[kEmuSlotThread] = reinterpret_cast<uintptr_t>(thread);
    }

    // Values each group carries in the form Set stores them.
    void Randomize(uint32_t seed) {
        std::mt19937_64 random(seed);
        for (unsigned r = 0; r < 16; ++r)
            cpu->gpr[r] = wide ? random() : r < 8 ? random() & 0xFFFFFFFF : 0;
        cpu->rip = wide ? random() : random() & 0xFFFFFFFF;
        cpu->rflags = (random() & 0x3E0DD5) | 0x202;
        uint16_t selectors[6] = {0x2B, 0x33, 0x2B, 0x2B, 0x53, 0x2B};
        if (!wide) {
            uint16_t narrow[6] = {0x23, 0x1B, 0x23, 0x23, 0x3B, 0};
            std::memcpy(selectors, narrow, sizeof narrow);
        }
        for (int s = 0; s < 6; ++s)
            cpu->segments[s].selector = selectors[s];
        for (int i = 0; i < 4; ++i)
            cpu->dr[i] = 0x10000 + 0x1000 * i;
        cpu->dr[6] = 0xFFFF0FF1;
        cpu->dr[7] = 0x00F10455;  // L0-L3, breakpoint 0 on writes
        // TOP = 5; ST(0)-ST(2) in use, the rest empty.
        cpu->fpuStatus = (5 << 11) | 0x0021;
        cpu->fpuControl = 0x037F;
        cpu->fpuTag = 0xFFFF;
        const double values[] = {1.5, -0.0, 6.02e23, 3.0, 4.0, 5.0, 6.0, 7.0};
        for (unsigned i = 0; i < 8; ++i) {
            unsigned p = (5 + i) & 7;
            cpu->fpuRegs[p][0] = Double(values[i]);
            unsigned tag = i < 3 ? FpuTagForDouble(Double(values[i])) : kFpuTagEmpty;
            cpu->fpuTag = static_cast<uint16_t>((cpu->fpuTag & ~(3u << 2 * p)) | tag << 2 * p);
        }
        cpu->fpuOpcode = 0x5D9;
        cpu->fpuIp = wide ? 0x140001234 : 0x401234;
        cpu->fpuDp = wide ? 0x140005678 : 0x405678;
        cpu->fpuCs = wide ? 0 : 0x1B;
        cpu->fpuDs = wide ? 0 : 0x23;
        cpu->mxcsr = 0x1F80 | 0x21;
        for (auto& x : cpu->xmm) {
            x[0] = random();
            x[1] = random();
        }
        if (!wide)
            std::memset(cpu->xmm + 8, 0, sizeof cpu->xmm[0] * 8);
    }

    std::vector<uint8_t> Get(const CpuContext* from, uint32_t flags, uint32_t* size) {
        std::vector<uint8_t> image(kContextSizeAmd64, 0);
        std::memcpy(image.data() + (wide ? 0x30 : 0), &flags, 4);
        *size = wide ? EmuGetContextAmd64(from, image.data()) : EmuGetContextI386(from, image.data());
        return image;
    }

    uint32_t Set(CpuContext* into, const std::vector<uint8_t>& image) {
        return wide ? EmuSetContextAmd64(into, image.data()) : EmuSetContextI386(into, image.data());
    }
};

INSTANTIATE_TEST_SUITE_P(Layout, Contexts, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Amd64" : "I386"; });

TEST_P(Contexts, GetThenSetGivesBackEveryGroup) {
    Randomize(7);
    uint32_t size = 0;
    auto image = Get(cpu, wide ? kAllAmd64 : kAllI386, &size);
    EXPECT_EQ(size, wide ? kContextSizeAmd64 : kContextSizeI386Extended);

    CpuContext copy = process->templateContext;
    copy.userSlots[kEmuSlotThread] = cpu->userSlots[kEmuSlotThread];
    EXPECT_EQ(Set(&copy, image), size);
    EXPECT_EQ(std::memcmp(copy.gpr, cpu->gpr, sizeof cpu->gpr), 0);
    EXPECT_EQ(copy.rip, cpu->rip);
    EXPECT_EQ(copy.rflags, cpu->rflags & ~kCpuFlagTf);
    for (int s = 0; s < 6; ++s)
        EXPECT_EQ(copy.segments[s].selector, cpu->segments[s].selector) << s;
    EXPECT_EQ(std::memcmp(copy.dr, cpu->dr, 4 * sizeof cpu->dr[0]), 0);
    EXPECT_EQ(copy.dr[6], cpu->dr[6]);
    EXPECT_EQ(copy.dr[7], cpu->dr[7]);
    EXPECT_TRUE(copy.accessFlags & kCpuAccessWriteWatched);
    EXPECT_EQ(copy.fpuStatus, cpu->fpuStatus);
    EXPECT_EQ(copy.fpuControl, cpu->fpuControl);
    EXPECT_EQ(copy.fpuTag, cpu->fpuTag);
    for (unsigned p = 0; p < 8; ++p)
        EXPECT_EQ(copy.fpuRegs[p][0], cpu->fpuRegs[p][0]) << p;
    EXPECT_EQ(copy.fpuOpcode, cpu->fpuOpcode);
    EXPECT_EQ(copy.fpuIp, cpu->fpuIp);
    EXPECT_EQ(copy.fpuDp, cpu->fpuDp);
    EXPECT_EQ(copy.fpuCs, cpu->fpuCs);
    EXPECT_EQ(copy.fpuDs, cpu->fpuDs);
    EXPECT_EQ(copy.mxcsr, cpu->mxcsr);
    EXPECT_EQ(std::memcmp(copy.xmm, cpu->xmm, sizeof cpu->xmm), 0);

    // The same state gives the same record.
    uint32_t again = 0;
    EXPECT_EQ(Get(&copy, wide ? kAllAmd64 : kAllI386, &again), image);
}

TEST_P(Contexts, SetAppliesTheKernelsRules) {
    uint32_t size = 0;
    auto image = Get(cpu, wide ? kAllAmd64 : kAllI386, &size);
    uint32_t eFlags = 0xFFFFFFFF;
    uint64_t farAway = wide ? 0x7FFFFFF0000 : 0x80000000;
    uint64_t near = 0x401000;
    uint32_t dr7 = 0x000D03FF;  // every enable, breakpoint 0 on writes
    if (wide) {
        GuestContextAmd64 c;
        std::memcpy(&c, image.data(), sizeof c);
        c.eFlags = eFlags;
        c.dr0 = farAway;
        c.dr1 = near;
        c.dr7 = dr7;
        c.segCs = 0x30;
        std::memcpy(image.data(), &c, sizeof c);
    } else {
        GuestContextI386 c;
        std::memcpy(&c, image.data(), sizeof c);
        c.eFlags = eFlags;
        c.dr0 = static_cast<uint32_t>(farAway);
        c.dr1 = static_cast<uint32_t>(near);
        c.dr7 = dr7;
        c.segCs = 0x08;
        std::memcpy(image.data(), &c, sizeof c);
    }
    Set(cpu, image);
    EXPECT_EQ(cpu->rflags, 0x3E0FD7u);
    EXPECT_EQ(cpu->dr[0], 0u);
    EXPECT_EQ(cpu->dr[1], near);
    EXPECT_EQ(cpu->dr[7], 0x000D0555u);  // global enables gone
    EXPECT_EQ(cpu->segments[kCpuSegCs].selector, wide ? 0x33 : 0x1B);
    EXPECT_TRUE(cpu->accessFlags & kCpuAccessWriteWatched);

    // A write condition under a global enable only: the switch goes off.
    image[wide ? offsetof(GuestContextAmd64, dr7) : offsetof(GuestContextI386, dr7)] = 0x02;
    Set(cpu, image);
    EXPECT_FALSE(cpu->accessFlags & kCpuAccessWriteWatched);
}

TEST_P(Contexts, WithoutTheArchitectureBitNothingMoves) {
    Randomize(11);
    std::vector<uint8_t> image(kContextSizeAmd64, 0xA5);
    uint32_t flags = wide ? CONTEXT_i386 | 0x1F : CONTEXT_AMD64 | 0x1F;  // the other layout's bit
    std::memcpy(image.data() + (wide ? 0x30 : 0), &flags, 4);
    auto before = image;
    EXPECT_EQ(wide ? EmuGetContextAmd64(cpu, image.data()) : EmuGetContextI386(cpu, image.data()), 0u);
    EXPECT_EQ(image, before);
    CpuContext saved = *cpu;
    EXPECT_EQ(Set(cpu, image), 0u);
    EXPECT_EQ(std::memcmp(&saved, cpu, sizeof saved), 0);
}

TEST_P(Contexts, FloatingPointAreaReadsAsTheProcessorsFxsave) {
    Randomize(3);
    constexpr uint64_t kCode = 0x401000;
    constexpr uint64_t kArea = 0x402000;
    Commit(process, kCode, 0x2000, PAGE_EXECUTE_READWRITE);
    CpuContext run = *cpu;
    run.event = [](CpuContext*, CpuStatus) -> CpuStatus { return kCpuAnswerFirstStop; };
    run.cr[0] &= ~0x8ull;
    run.gpr[kCpuRax] = kArea;
    run.rip = kCode;
    // fxsave64 [rax] in long mode, fxsave [eax] otherwise.
    Poke(&run, kCode, wide ? Bytes{0x48, 0x0F, 0xAE, 0x00} : Bytes{0x0F, 0xAE, 0x00});
    ASSERT_EQ(CpuRun(&run), kCpuAnswerFirstStop);
    ASSERT_EQ(run.lastStatus, kCpuStatusDone);
    Bytes processor = Peek(&run, kArea, 512);

    uint32_t size = 0;
    auto image = Get(cpu, wide ? CONTEXT_AMD64 | CONTEXT_FLOATING_POINT : CONTEXT_i386 | CONTEXT_EXTENDED_REGISTERS,
                     &size);
    size_t area = wide ? offsetof(GuestContextAmd64, fltSave) : offsetof(GuestContextI386, extendedRegisters);
    Bytes ours(image.begin() + area, image.begin() + area + 512);
    // The mask is the one field the two may tell differently.
    std::memset(processor.data() + 28, 0, 4);
    std::memset(ours.data() + 28, 0, 4);
    EXPECT_EQ(ours, processor);
}

TEST(ContextRecords, I386WithoutExtendedRegistersWrites204Bytes) {
    TestMachine test{64};
    EmuProcess* process = test.NewProcess(false);
    CpuContext* cpu = &test.NewThread(process)->context;
    std::vector<uint8_t> image(kContextSizeI386Extended, 0xA5);
    uint32_t flags = CONTEXT_i386 | 0x1F;
    std::memcpy(image.data(), &flags, 4);
    EXPECT_EQ(EmuGetContextI386(cpu, image.data()), kContextSizeI386);
    EXPECT_EQ(image[kContextSizeI386 - 1], 0);
    EXPECT_EQ(image[kContextSizeI386], 0xA5);
}

}  // namespace
