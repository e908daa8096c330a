// Queued guest calls run through the dispatcher: event 63 when one starts,
// the planted return address's page fault, event 64 with RAX, the thread's
// registers back, and the next queued call after it.
#include <gtest/gtest.h>

#include "machine/dispatch.h"
#include "tests/machine/support/dispatch_rig.h"

namespace {

using namespace machinetest;

constexpr uint64_t kFirstTarget = kCode + 0x100;
constexpr uint64_t kSecondTarget = kCode + 0x200;

struct Completion {
    uint32_t calls = 0;
    uint32_t argumentCount = 0;
    uint64_t rax = 0;
};

void Done(CpuContext* context, void* argument, uint32_t argumentCount) {
    auto* completion = static_cast<Completion*>(argument);
    ++completion->calls;
    completion->argumentCount = argumentCount;
    completion->rax = context->gpr[kCpuRax];
}

struct GuestCalls : ::testing::TestWithParam<bool> {
    Rig rig{GetParam()};
    Completion completion;

    void SetUp() override {
        CpuContext* cpu = rig.cpu;
        Poke(cpu, kFirstTarget, {0xB8, 0x77, 0x00, 0x00, 0x00, 0xC3});   // mov eax, 0x77; ret
        Poke(cpu, kSecondTarget, {0xB8, 0x99, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 0x99; ret
        cpu->event = EmuTrapDispatch;
        cpu->rip = kCode;
        cpu->gpr[kCpuRax] = 0x1111;
        cpu->gpr[kCpuRbx] = 0x2222;
        const uint64_t args[2] = {1, 2};
        ASSERT_TRUE(EmuQueueGuestCall(rig.thread, 5, kFirstTarget, args, 2, Done, &completion));
        ASSERT_TRUE(EmuQueueGuestCall(rig.thread, kGuestCallThreadStart, kSecondTarget, nullptr, 0,
                                      nullptr, nullptr));
    }

    const EmuEvent* Event(size_t index) {
        EmuEvent* event = rig.machine->firstEvent;
        for (size_t i = 0; event && i < index; ++i)
            event = event->link;
        return event;
    }
};

INSTANTIATE_TEST_SUITE_P(Bitness, GuestCalls, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(GuestCalls, RunReturnAndGiveWayToTheNext) {
    CpuContext* cpu = rig.cpu;
    const uint64_t planted = GetParam() ? kGuestCallReturn64 : kGuestCallReturn32;

    ASSERT_EQ(EmuBeginGuestCall(rig.machine, rig.thread), kCpuAnswerFirstStop);
    EXPECT_EQ(cpu->rip, kFirstTarget);
    EXPECT_EQ(PeekValue<uint64_t>(cpu, cpu->gpr[kCpuRsp]) & (GetParam() ? ~0ull : 0xFFFFFFFFull),
              planted & (GetParam() ? ~0ull : 0xFFFFFFFFull));
    EXPECT_EQ(EmuBeginGuestCall(rig.machine, rig.thread), 0) << "a started call is not restarted";

    EXPECT_EQ(CpuRun(cpu), kCpuAnswerFirstStop);
    ASSERT_EQ(rig.Events(), (std::vector<uint8_t>{kEmuEventEntry, kEmuEventCallReturned}));
    EXPECT_EQ(Event(0)->payload.entry.subKind, 5u);
    EXPECT_EQ(Event(0)->payload.entry.call.target, kFirstTarget);
    EXPECT_EQ(Event(1)->payload.entry.subKind, 5u);
    EXPECT_EQ(Event(1)->payload.entry.call.rax, 0x77u);
    EXPECT_EQ(Event(1)->payload.entry.call.target, kFirstTarget);
    EXPECT_EQ(Event(1)->thread, rig.thread);
    EXPECT_EQ(completion.calls, 1u);
    EXPECT_EQ(completion.argumentCount, 2u);
    EXPECT_EQ(completion.rax, 0x77u);
    EXPECT_EQ(cpu->rip, kCode);
    EXPECT_EQ(cpu->gpr[kCpuRax], 0x1111u);
    EXPECT_EQ(cpu->gpr[kCpuRbx], 0x2222u);
    EXPECT_EQ(cpu->gpr[kCpuRsp], kStackTop);

    EmuRecycleEvents(rig.machine);
    ASSERT_EQ(EmuBeginGuestCall(rig.machine, rig.thread), kCpuAnswerFirstStop);
    EXPECT_EQ(CpuRun(cpu), kCpuAnswerFirstStop);
    ASSERT_EQ(rig.Events(), (std::vector<uint8_t>{kEmuEventEntry, kEmuEventCallReturned}));
    EXPECT_EQ(Event(1)->payload.entry.call.rax, 0x99u);
    EXPECT_EQ(rig.thread->exitStatus, 0x99u) << "a thread start keeps its result";
    EXPECT_EQ(cpu->gpr[kCpuRax], 0x1111u);
    EXPECT_EQ(rig.thread->firstCall, nullptr);
    EXPECT_EQ(EmuBeginGuestCall(rig.machine, rig.thread), 0);
}

TEST_P(GuestCalls, AFaultAtAnotherAddressIsAnOrdinaryFault) {
    rig.machine->runMode = kRunReportFaults;
    ASSERT_EQ(EmuBeginGuestCall(rig.machine, rig.thread), kCpuAnswerFirstStop);
    EmuRecycleEvents(rig.machine);
    rig.cpu->rip = 0x10000;  // unmapped, not the planted address
    EXPECT_EQ(CpuRun(rig.cpu), kCpuAnswerFirstStop);
    EXPECT_EQ(rig.Events(), std::vector<uint8_t>{kEmuEventFault});
    EXPECT_NE(rig.thread->currentCall, nullptr);
}

TEST(GuestCallQueue, RefusesMoreThanFifteenArguments) {
    Rig rig(false);
    const uint64_t args[16] = {};
    EXPECT_EQ(EmuQueueGuestCall(rig.thread, 5, kCode, args, 16, nullptr, nullptr), nullptr);
    EXPECT_EQ(rig.thread->firstCall, nullptr);
}

}  // namespace
