// The handler harness itself, on rows whose outcome is known: a canned row
// and SetLastError through Call and Invoke, an unbound row, threads and the
// scheduler pick, the scratch pages, and a scenario program's exit code.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "api/api_ids.h"
#include "api/errors.h"
#include "machine/dispatch.h"
#include "machine/loader.h"
#include "machine/machine.h"
#include "tests/api/support/harness.h"
#include "tests/api/support/scenario.h"

namespace {

using namespace apitest;

struct HarnessForms : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Forms, HarnessForms, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(HarnessForms, TheProcessHasStartedWithoutGuestCode) {
    EXPECT_EQ(h.process->started, 1);
    EXPECT_NE(h.process->defaultHeap, nullptr);
    EXPECT_NE(h.process->modules->slots[kApiModuleKernel32].loadCount, 0);
    EXPECT_EQ(h.mainThread->apcCount, 0);
    EXPECT_EQ(h.State(), kEmuThreadRunning);
    EXPECT_TRUE(h.EventCodes().empty());
    EXPECT_EQ(h.process->wow64, GetParam() == Form::X86OnX64);
}

TEST_P(HarnessForms, CallLeavesTheContextAsTheDispatcherDoes) {
    h.Cpu()->gpr[kCpuRax] = 0x1234;
    EXPECT_EQ(h.Call("kernel32.dll", "ActivateActCtx", {1, h.Room(8)}), 0);
    EXPECT_EQ(h.Rax(), 0u) << "the canned outcome 0";
    const ApiRow* row = ApiRowOf(h.Id("kernel32.dll", "ActivateActCtx"));
    const uint64_t stub = h.process->modules->slots[kApiModuleKernel32].imageBase +
                          (h.Wide() ? row->rva_x64 : row->rva_x86);
    CpuContext* cpu = h.Cpu();
    EXPECT_EQ(cpu->rip - cpu->length, stub + kApiTrapMarkerOffset);
    EXPECT_EQ(h.Peek(cpu->rip - cpu->length, 2), (Bytes{kApiTrapMarker0, kApiTrapMarker1}));
    EXPECT_EQ(cpu->userSlots[kEmuSlotApiReturn], h.ReturnAddress());
    // The frame as the stub's prologue leaves it.
    const uint64_t rsp = cpu->gpr[kCpuRsp];
    if (h.Wide())
        EXPECT_EQ(h.Peek64(rsp + 0x78), h.ReturnAddress());
    else
        EXPECT_EQ(h.Peek32(rsp + 4), h.ReturnAddress());
}

TEST_P(HarnessForms, CallAndInvokeReachTheHandler) {
    EXPECT_EQ(h.Call("kernel32.dll", "SetLastError", {5}), 0);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_TRUE(h.Carry());

    h.Cpu()->gpr[kCpuRax] = 0x1234;
    EXPECT_EQ(h.Invoke("kernel32.dll", "SetLastError", {87}), 0);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Cpu()->rip, h.ReturnAddress()) << "the stub returned to its caller";
    EXPECT_TRUE(h.EventCodes().empty());
}

TEST_P(HarnessForms, InvokeLeavesTheCallersStackBalanced) {
    CpuContext* cpu = h.Cpu();
    EXPECT_EQ(h.Invoke("kernel32.dll", "ActivateActCtx", {1, h.Room(8)}), 0);
    const uint64_t top = h.Acting()->stackBase + h.Acting()->stackReserve;
    // The caller's RSP before its CALL: stdcall pops the two arguments.
    const uint64_t entry = h.Wide() ? ((top - 0x1000) & ~0xFull) - 8 : (top - 0x1000) & ~0xFull;
    EXPECT_EQ(cpu->gpr[kCpuRsp], entry + (h.Wide() ? 8 : 12));
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(HarnessForms, AnUnboundRowFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        EXPECT_EQ(h.Call("kernel32.dll", "BaseCheckAppcompatCache", {}), 0xFF), "bound to nothing");
    EXPECT_NONFATAL_FAILURE(h.Id("kernel32.dll", "NoSuchExport"), "has no row");
}

TEST_P(HarnessForms, MoreThreadsActingAndOnePick) {
    EmuThread* second = h.AddThread();
    EmuThread* unstarted = h.AddThread(false);
    EXPECT_TRUE(h.EventCodes().empty());
    EXPECT_EQ(second->apcCount, 0);
    EXPECT_EQ(unstarted->apcCount, 1) << "its start APC is still queued";

    EXPECT_EQ(h.Call("kernel32.dll", "SetLastError", {7}), 0);
    h.ActAs(second);
    EXPECT_EQ(h.State(h.mainThread), kEmuThreadReady);
    EXPECT_EQ(h.Call("kernel32.dll", "SetLastError", {9}), 0);
    EXPECT_EQ(h.LastError(h.mainThread), 7u);
    EXPECT_EQ(h.LastError(), 9u);

    EmuThread* picked = h.Pick();
    EXPECT_EQ(picked, unstarted) << "the run list's next thread";
    EXPECT_EQ(h.Acting(), unstarted);
    EXPECT_EQ(h.State(), kEmuThreadRunning);
    EXPECT_EQ(h.State(second), kEmuThreadReady);
    const uint64_t ticks = h.machine->totalTicks;
    h.AddTicks(2000000);
    EXPECT_EQ(h.machine->totalTicks, ticks + 2000000);
}

TEST_P(HarnessForms, ScratchPagesByRights) {
    const uint64_t text = h.Text("abc");
    EXPECT_EQ(h.Peek(text, 4), (Bytes{'a', 'b', 'c', 0}));
    uint32_t value = 1;
    CpuContext* cpu = h.Cpu();
    EXPECT_EQ(cpu->write(cpu, kScratch + 0x100, 4, &value), 0);
    EXPECT_EQ(cpu->write(cpu, kReadOnly, 4, &value), kCpuStatusPageFault);
    EXPECT_EQ(cpu->read(cpu, kReadOnly, 4, &value), 0);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(cpu->read(cpu, kUnmapped, 4, &value), kCpuStatusPageFault);
    uint32_t count = 0;
    EXPECT_FALSE(EmuHostReadGuest(h.process, kUnmapped, &value, 4, &count, kHostReadSystem));
}

TEST_P(HarnessForms, AScenarioProgramEndsWithItsCode) {
    const ScenarioRun run = RunScenario("exit_code", GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.exitCode, 42) << run.output;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().rfind("48 stopped ", 0), 0u) << run.output;
}

}  // namespace
