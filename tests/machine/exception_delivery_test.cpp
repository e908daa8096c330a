// Exception delivery as guest code sees it: the frame on the stack, the
// CONTEXT of the fault, the user-mode segments and RIP at the dispatcher.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "machine/structures.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::Commit;
using machinetest::Peek;
using machinetest::PeekValue;
using machinetest::Poke;
using machinetest::TestMachine;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kCode = 0x401000;
constexpr uint64_t kStack = 0x200000;
constexpr uint64_t kDispatcher = 0x7C90E000;


struct Delivery : ::testing::TestWithParam<bool> {
    TestMachine test{512};
    bool wide = GetParam();
    EmuProcess* process = test.NewProcess(wide);
    EmuThread* thread;
    CpuContext* cpu;

    void SetUp() override {
        EmuSetUserModeState(process);
        process->exceptionDispatcher = kDispatcher;
        thread = test.NewThread(process);
        cpu = &thread->context;
        thread->tebAddress = wide ? kFirstTeb64 : kFirstTeb32;
        Commit(process, kCode, 0x1000, PAGE_EXECUTE_READWRITE);
        Commit(process, kStack, 0x10000, PAGE_READWRITE);
        cpu->event = [](CpuContext*, CpuStatus) -> CpuStatus { return kCpuAnswerFirstStop; };
        // Odd stack pointers show the rounding; selectors the switch.
        cpu->gpr[kCpuRsp] = kStack + 0x8007;
        cpu->gpr[kCpuRax] = 0xAAAA;
        cpu->rflags |= kCpuFlagTf;
        cpu->segments[kCpuSegDs].selector = 0;
        cpu->segments[kCpuSegFs].base = 0;
    }

    // An int3 at kCode, stopped as the trap dispatcher's fault path leaves it.
    void Breakpoint() {
        Poke(cpu, kCode, {0xCC});
        cpu->rip = kCode;
        CpuFlushCodePage(cpu);
        CpuRun(cpu);
        ASSERT_EQ(cpu->lastStatus, kCpuStatusBreakpoint);
        cpu->rflags |= kCpuFlagTf;
        cpu->rip += cpu->length;
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, Delivery, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(Delivery, BreakpointFrameAsTheDispatcherReadsIt) {
    Breakpoint();
    uint64_t before = cpu->gpr[kCpuRsp];
    ASSERT_EQ(EmuDeliverException(cpu, kCpuStatusBreakpoint, 1), kCpuStatusDone);
    uint64_t rsp = cpu->gpr[kCpuRsp];
    uint64_t record;
    uint64_t context;
    if (wide) {
        context = rsp;
        record = context + kContextSizeAmd64;
        EXPECT_EQ(context % 16, 0u);
        EXPECT_EQ(record % 16, 0u);
        EXPECT_LE(record + 40, before & ~15ull);
        EXPECT_EQ(PeekValue<uint32_t>(cpu, context + 0x30), CONTEXT_AMD64 | 0x1Fu);
        EXPECT_EQ(PeekValue<uint64_t>(cpu, context + offsetof(GuestContextAmd64, rip)), kCode);
        EXPECT_EQ(PeekValue<uint64_t>(cpu, context + offsetof(GuestContextAmd64, gpr)), 0xAAAAu);
        EXPECT_EQ(PeekValue<uint64_t>(cpu, record + offsetof(GuestExceptionRecord64, exceptionAddress)), kCode);
        EXPECT_EQ(PeekValue<uint32_t>(cpu, record + offsetof(GuestExceptionRecord64, numberParameters)), 1u);
        EXPECT_EQ(cpu->segments[kCpuSegCs].selector, 0x33);
        EXPECT_EQ(cpu->segments[kCpuSegDs].selector, 0x2B);
        EXPECT_EQ(cpu->segments[kCpuSegFs].selector, 0x53);
        EXPECT_EQ(cpu->segments[kCpuSegFs].base, 0xFFFE0000u);  // the FS-base register
        EXPECT_EQ(cpu->segments[kCpuSegGs].base, thread->tebAddress);
    } else {
        record = PeekValue<uint32_t>(cpu, rsp);
        context = PeekValue<uint32_t>(cpu, rsp + 4);
        EXPECT_EQ(record, rsp + 8);
        EXPECT_EQ(record + 20 + 3 * 4, context);  // just below the CONTEXT
        EXPECT_EQ(context + kContextSizeI386Extended, before & ~3ull);
        EXPECT_EQ(PeekValue<uint32_t>(cpu, context), CONTEXT_i386 | 0x3Fu);
        EXPECT_EQ(PeekValue<uint32_t>(cpu, context + offsetof(GuestContextI386, eip)), kCode);
        EXPECT_EQ(PeekValue<uint32_t>(cpu, context + offsetof(GuestContextI386, eax)), 0xAAAAu);
        EXPECT_EQ(PeekValue<uint32_t>(cpu, context + offsetof(GuestContextI386, segDs)), 0u);  // from before
        EXPECT_EQ(PeekValue<uint32_t>(cpu, record + offsetof(GuestExceptionRecord32, exceptionAddress)), kCode);
        EXPECT_EQ(cpu->segments[kCpuSegCs].selector, 0x1B);
        EXPECT_EQ(cpu->segments[kCpuSegDs].selector, 0x23);
        EXPECT_EQ(cpu->segments[kCpuSegFs].base, thread->tebAddress);
        EXPECT_EQ(cpu->segments[kCpuSegFs].limit, 0xFFFu);
    }
    EXPECT_EQ(PeekValue<uint32_t>(cpu, record), static_cast<uint32_t>(STATUS_BREAKPOINT));
    EXPECT_EQ(cpu->rip, kDispatcher);
    EXPECT_EQ(cpu->rflags & (kCpuFlagTf | 0x202), 0x202u);
}

TEST_P(Delivery, FailuresStopOrReturnTheFault) {
    Breakpoint();
    CpuContext saved = *cpu;
    cpu->gpr[kCpuRsp] = 0x70000000;  // nothing mapped below
    EXPECT_EQ(EmuDeliverException(cpu, kCpuStatusBreakpoint, 1), kCpuStatusPageFault);
    EXPECT_EQ(cpu->gpr[kCpuRsp], 0x70000000u);
    EXPECT_EQ(cpu->rip, saved.rip);

    *cpu = saved;
    EXPECT_EQ(EmuDeliverException(cpu, kCpuStatusDone, 1), kCpuAnswerFirstStop);  // no exception
    EXPECT_EQ(EmuDeliverException(cpu, kCpuStatusBreakpoint, 0), kCpuAnswerFirstStop);
    EXPECT_EQ(process->endReason, kEmuEndUnhandledException);
    process->endReason = 0;
    thread->state = kEmuThreadEnding;
    EXPECT_EQ(EmuDeliverException(cpu, kCpuStatusBreakpoint, 1), kCpuAnswerFirstStop);
    EXPECT_EQ(process->endReason, 0);
    EXPECT_EQ(std::memcmp(&saved, cpu, sizeof saved), 0);
}

// A raise handler's own record goes through the same frame.
TEST_P(Delivery, RaisedRecordsShareTheFrame) {
    uint8_t record[kExceptionRecordSize64] = {};
    uint32_t code = 0xE06D7363;
    std::memcpy(record, &code, 4);
    uint32_t length = wide ? 32 + 8 * 4 : 20 + 4 * 4;
    cpu->rip = 0x401234;
    ASSERT_EQ(EmuPushExceptionFrame(cpu, record, length, false), kCpuStatusDone);
    uint64_t at = wide ? cpu->gpr[kCpuRsp] + kContextSizeAmd64 : PeekValue<uint32_t>(cpu, cpu->gpr[kCpuRsp]);
    EXPECT_EQ(PeekValue<uint32_t>(cpu, at), code);
    uint64_t context = wide ? cpu->gpr[kCpuRsp] : PeekValue<uint32_t>(cpu, cpu->gpr[kCpuRsp] + 4);
    uint64_t ip = wide ? PeekValue<uint64_t>(cpu, context + offsetof(GuestContextAmd64, rip))
                       : PeekValue<uint32_t>(cpu, context + offsetof(GuestContextI386, eip));
    EXPECT_EQ(ip, 0x401234u);
}

}  // namespace
