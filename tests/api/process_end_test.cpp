// The two calls ExitProcess makes: LdrShutdownProcess notes the end reason
// and goes on in ntdll's own code; NtTerminateProcess ends the process by
// request with its exit code.
#include <gtest/gtest.h>

#include "api/api_ids.h"
#include "machine/processes.h"
#include "tests/machine/support/dispatch_rig.h"

namespace {

using namespace machinetest;

constexpr uint64_t kNtdllBase = 0x7C900000;

struct ProcessEnd : ::testing::TestWithParam<bool> {
    Rig rig{GetParam()};
    void SetUp() override { rig.process->ntdllBase = kNtdllBase; }
};

INSTANTIATE_TEST_SUITE_P(Bitness, ProcessEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(ProcessEnd, ShutdownNotesReasonFourAndContinuesInNtdll) {
    const ApiRow* z1 = ApiRowOf(kApiNtdll_z1);
    ASSERT_NE(z1, nullptr);
    EXPECT_EQ(rig.Step(Stub(kApiNtdll_LdrShutdownProcess)), kCpuStatusRipSet);
    EXPECT_EQ(rig.cpu->rip, kNtdllBase + (GetParam() ? z1->rva_x64 : z1->rva_x86));
    EXPECT_EQ(rig.process->endReason, kEmuEndShutdownProcess);
    EXPECT_EQ(rig.thread->endReason, kEmuEndShutdownProcess);
}

TEST_P(ProcessEnd, TerminateEndsTheCallerWithItsCode) {
    rig.process->endReason = kEmuEndShutdownProcess;
    rig.cpu->gpr[kCpuRcx] = ~0ull;  // x64: the current process
    rig.cpu->gpr[kCpuRdx] = 42;
    // x86: the arguments on the stack above the stub's frame.
    Poke(rig.cpu, kStackTop + 8, {0xFF, 0xFF, 0xFF, 0xFF, 42, 0, 0, 0});
    EXPECT_EQ(rig.Step(Stub(kApiNtdll_NtTerminateProcess)), kCpuAnswerFirstStop);
    ASSERT_EQ(rig.Events(), std::vector<uint8_t>{kEmuEventProcessEnded});
    const EmuEventEnded& ended = rig.machine->firstEvent->payload.ended;
    EXPECT_EQ(ended.exitCode, 42u);
    EXPECT_EQ(ended.endReason, kEmuEndShutdownProcess) << "the reason only rises to 2";
    EXPECT_EQ(rig.thread->state, kEmuThreadEnding);
    EXPECT_TRUE(EmuProcessIsExiting(rig.process));
    EXPECT_EQ(rig.cpu->gpr[kCpuRax], 0u);
}

TEST_P(ProcessEnd, ASecondTerminateFindsTheProcessEnding) {
    rig.process->reapState = kEmuProcessDead;
    rig.cpu->gpr[kCpuRcx] = ~0ull;
    Poke(rig.cpu, kStackTop + 8, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0});
    EXPECT_EQ(rig.Step(Stub(kApiNtdll_NtTerminateProcess)), 0);
    EXPECT_EQ(rig.cpu->gpr[kCpuRax], 0xC000010Au);
}

}  // namespace
