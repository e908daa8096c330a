// NtContinue through the dispatcher: alignment, the registers a CONTEXT
// makes final even for a system call, and what TestAlert asks of the thread.
#include <gtest/gtest.h>

#include <cstring>

#include "api/api_ids.h"
#include "machine/exceptions.h"
#include "tests/machine/support/dispatch_rig.h"

namespace {

using namespace machinetest;

constexpr uint64_t kRecord = kStack + 0x1000;
constexpr uint64_t kResume = kCode + 0x800;
constexpr uint32_t kContextFull = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;

struct Continue : ::testing::TestWithParam<bool> {
    Rig rig{GetParam()};
    bool wide = GetParam();

    // A CONTEXT of the current registers with RAX, RCX, RDX, RIP and RSP
    // changed, written at kRecord.
    void WriteRecord(uint32_t flags) {
        CpuContext copy = *rig.cpu;
        copy.gpr[kCpuRax] = 0xAAAA;
        copy.gpr[kCpuRcx] = 0xCCCC;
        copy.gpr[kCpuRdx] = 0xDDDD;
        copy.gpr[kCpuRsp] = kStack + 0x4000;
        copy.rip = kResume;
        alignas(16) uint8_t image[kContextSizeAmd64] = {};
        const uint32_t architecture = wide ? CONTEXT_AMD64 : CONTEXT_i386;
        flags |= architecture;
        std::memcpy(image + (wide ? 0x30 : 0), &flags, 4);
        const uint32_t size =
            wide ? EmuGetContextAmd64(&copy, image) : EmuGetContextI386(&copy, image);
        ASSERT_NE(size, 0u);
        Poke(rig.cpu, kRecord, Bytes(image, image + (wide ? kContextSizeAmd64 : 716)));
    }

    // NtContinue(kRecord + offset, testAlert) as the system call of the bitness.
    CpuStatus SystemCall(uint64_t offset, uint32_t testAlert) {
        CpuContext* cpu = rig.cpu;
        if (wide) {
            cpu->gpr[kCpuRax] = 0x40;
            cpu->gpr[10] = kRecord + offset;
            cpu->gpr[kCpuRdx] = testAlert;
            return rig.Step({0x0F, 0x05});
        }
        const auto record = static_cast<uint32_t>(kRecord + offset);
        Poke(cpu, kStack + 0x100,
             {static_cast<uint8_t>(record), static_cast<uint8_t>(record >> 8),
              static_cast<uint8_t>(record >> 16), static_cast<uint8_t>(record >> 24),
              static_cast<uint8_t>(testAlert), 0, 0, 0});
        cpu->gpr[kCpuRax] = 0x20;
        cpu->gpr[kCpuRdx] = kStack + 0x100;
        return rig.Step({0xCD, 0x2E});
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, Continue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(Continue, MisalignedRecordChangesNoRegister) {
    WriteRecord(kContextFull);
    const ApiSlot* slot = ApiSlotOf(kApiNtdll_NtContinue);
    ASSERT_TRUE(slot && slot->handler);
    const CpuContext before = *rig.cpu;
    const uint64_t args[kApiArgumentSlots] = {kRecord + (wide ? 8 : 2), 0};
    EXPECT_EQ(slot->handler(rig.cpu, args), 0);
    EXPECT_EQ(rig.cpu->gpr[kCpuRax], 0x80000002u);
    for (int r = 1; r < 16; ++r)
        EXPECT_EQ(rig.cpu->gpr[r], before.gpr[r]) << r;
    EXPECT_EQ(rig.cpu->rip, before.rip);
}

TEST_P(Continue, FullContextMakesRaxAndRcxFinalThroughASystemCall) {
    WriteRecord(kContextFull);
    EXPECT_EQ(SystemCall(0, 0), kCpuStatusRipSet);
    EXPECT_EQ(rig.cpu->rip, kResume);
    EXPECT_EQ(rig.cpu->gpr[kCpuRax], 0xAAAAu);
    EXPECT_EQ(rig.cpu->gpr[kCpuRcx], 0xCCCCu);
    EXPECT_EQ(rig.cpu->gpr[kCpuRdx], 0xDDDDu);
    EXPECT_EQ(rig.cpu->gpr[kCpuRsp], kStack + 0x4000);
    EXPECT_TRUE(rig.Events().empty());
}

TEST_P(Continue, UnreadableRecordAnswersAccessViolation) {
    EXPECT_EQ(SystemCall(0x100000, 0), 0);
    EXPECT_EQ(rig.cpu->gpr[kCpuRax], 0xC0000005u);
}

TEST_P(Continue, QueuedApcsAreDeliveredOverTheLoadedState) {
    WriteRecord(kContextFull);
    rig.thread->apcCount = 2;
    EXPECT_EQ(SystemCall(0, 1), 50);
    EXPECT_EQ(rig.thread->apcPending, 1);
    EXPECT_EQ(rig.cpu->rip, kResume);
}

TEST_P(Continue, FirstApcContextIsReportedOnce) {
    WriteRecord(kContextFull);
    rig.thread->firstApcContext = kRecord;
    EXPECT_EQ(SystemCall(0, 1), kCpuAnswerFirstStop);
    ASSERT_EQ(rig.Events(), std::vector<uint8_t>{kEmuEventEntry});
    EXPECT_EQ(rig.machine->firstEvent->payload.entry.subKind, 2u);
    EXPECT_EQ(rig.machine->firstEvent->thread, rig.thread);
    EXPECT_EQ(rig.cpu->rip, kResume);
    EmuRecycleEvents(rig.machine);
    EXPECT_EQ(SystemCall(0, 1), kCpuStatusRipSet);
    EXPECT_TRUE(rig.Events().empty());
}

TEST_P(Continue, AnAlertedThreadLosesItsMarkAndGoesOn) {
    WriteRecord(kContextFull);
    rig.thread->alerted = 1;
    rig.thread->apcCount = 1;
    EXPECT_EQ(SystemCall(0, 1), kCpuStatusRipSet);
    EXPECT_EQ(rig.thread->alerted, 0);
    EXPECT_EQ(rig.thread->apcPending, 0);
}

}  // namespace
