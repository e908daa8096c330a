// The run loop, the scheduler and the answers over threads made by hand:
// loops over a committed page, waits entered as the wait handlers enter
// them, the clock, the slice deadline and the host's answers.
#include <gtest/gtest.h>

#include <vector>

#include "machine/dispatch.h"
#include "machine/machine.h"
#include "machine/processes.h"
#include "machine/run.h"
#include "machine/structures.h"
#include "machine/sync.h"
#include "machine/threads.h"
#include "tests/machine/support/test_machine.h"

namespace {

using namespace machinetest;

constexpr uint64_t kCode = 0x401000;
constexpr uint64_t kStack = 0x200000;
constexpr uint64_t kDispatcher = 0x7C90E000;
constexpr uint32_t kForever = 0xFFFFFFFF;

// Threads of one process on the hand-built machine, in the run list, each
// looping at kCode (JMP $) or running what its own page holds.
struct Scheduler {
    TestMachine test{512};
    EmuMachine* machine = test.machine;
    EmuProcess* process;
    std::vector<EmuThread*> threads;

    explicit Scheduler(uint32_t count, bool wide = false) {
        process = test.NewProcess(wide);
        EmuSetUserModeState(process);
        process->exceptionDispatcher = kDispatcher;
        process->countedLive = 1;
        process->listed = 1;
        machine->firstProcess = machine->lastProcess = process;
        machine->liveProcesses = 1;
        process->started = 1;
        Commit(process, kCode, 0x1000, PAGE_EXECUTE_READWRITE);
        Poke(&process->templateContext, kCode, {0xEB, 0xFE});
        process->templateContext.event = EmuTrapDispatch;
        process->templateContext.portIo = EmuPortIoFault;
        for (uint32_t i = 0; i < count; ++i)
            Add();
    }

    EmuThread* Add() {
        EmuThread* thread = test.NewThread(process);
        // The test machine frees its threads itself: the run list's
        // dereference must not.
        ++thread->header.pointerCount;
        thread->tebAddress = process->flags & kEmuProcess64Bit
                                 ? kFirstTeb64 - 0x2000 * threads.size()
                                 : kFirstTeb32 - 0x1000 * threads.size();
        thread->firstSliceDone = 1;
        thread->state = kEmuThreadReady;
        thread->context.rip = kCode;
        thread->context.gpr[kCpuRsp] = kStack + 0x8000 + 0x1000 * threads.size();
        EmuThreadListAppend(machine, thread);
        threads.push_back(thread);
        return thread;
    }

    // The test machine frees its processes itself: a dead one is not reaped.
    EmuEvent Run(uint32_t budget, uint32_t* ticks = nullptr, uint32_t mode = 0) {
        machine->reapPending = 0;
        EmuEvent event{};
        const uint32_t spent = EmuRunUntilEvent(machine, &event, mode, budget);
        if (ticks)
            *ticks = spent;
        return event;
    }
};

TEST(RunLoop, AQueuedEventIsReturnedAtOnce) {
    Scheduler s(1);
    EmuQueueEvent(s.machine, kEmuEventAlert);
    uint32_t ticks = 99;
    EXPECT_EQ(s.Run(1000, &ticks).code, kEmuEventAlert);
    EXPECT_EQ(ticks, 0u);
    EXPECT_EQ(s.machine->totalTicks, 0u) << "nothing ran";
}

TEST(RunLoop, BudgetEndsAfterItsLastTick) {
    Scheduler s(1);
    uint32_t ticks = 0;
    const EmuEvent event = s.Run(100, &ticks);
    EXPECT_EQ(event.code, kEmuEventBudget);
    EXPECT_EQ(event.thread, s.threads[0]);
    EXPECT_EQ(event.process, s.process);
    EXPECT_EQ(ticks, 101u);
    EXPECT_EQ(s.machine->totalTicks, 101u);
}

TEST(RunLoop, OneThreadKeepsRunningPastItsDeadline) {
    Scheduler s(1);
    s.machine->settings.timeSlice = 10;
    EXPECT_EQ(s.Run(1000).code, kEmuEventBudget);
    EXPECT_EQ(s.threads[0]->sliceCount, 1u);
}

TEST(RunLoop, TwoThreadsTakeTurnsAndCarryTheCycles) {
    Scheduler s(2);
    s.machine->settings.timeSlice = 10;
    s.threads[0]->context.cycles = 5000;
    s.threads[1]->context.cycles = 0;
    EXPECT_EQ(s.Run(100).code, kEmuEventBudget);
    EXPECT_GE(s.threads[0]->sliceCount, 4u);
    EXPECT_GE(s.threads[1]->sliceCount, 4u);
    // Each thread took over the last one's counter: RDTSC never runs back.
    const uint64_t last = s.machine->currentThread->context.cycles;
    EXPECT_GT(last, 5000u);
    EXPECT_LE(s.threads[0]->context.cycles, last);
    EXPECT_LE(s.threads[1]->context.cycles, last);
}

// Plain instructions run unreported between the dispatcher's calls; each
// slice and the budget still end at the instruction that spends their last
// tick: a slice is the tick that reaches its deadline plus one.
TEST(RunLoop, SlicesAndTheBudgetEndAtTheirTickWhateverRanUnreported) {
    struct Case {
        uint32_t timeSlice;
        uint32_t budget;
        uint32_t mode;  // reporting every transfer makes every instruction report
    };
    for (const Case c : {Case{10, 100, 0}, Case{7, 1000, 0}, Case{10, 100, kRunReportTransfers}}) {
        SCOPED_TRACE(testing::Message() << c.timeSlice << " " << c.budget << " " << c.mode);
        Scheduler s(2);
        s.machine->settings.timeSlice = c.timeSlice;
        uint32_t ticks = 0;
        uint32_t spent = 0;
        for (EmuEvent event = s.Run(c.budget, &ticks, c.mode); event.code != kEmuEventBudget;
             event = s.Run(c.budget - spent, &ticks, c.mode)) {
            ASSERT_EQ(event.code, kEmuEventTransfer);
            spent += ticks;
        }
        const uint32_t ran = spent + ticks;
        ASSERT_EQ(ran, c.budget + 1);
        // Thread 0 starts; whole slices alternate, the last one is cut short.
        const uint32_t slice = c.timeSlice + 1;
        const uint32_t whole = ran / slice, rest = ran % slice;
        const uint32_t first = (whole + 1) / 2 * slice + (whole % 2 == 0 ? rest : 0);
        EXPECT_EQ(s.threads[0]->context.instructionCount, first);
        EXPECT_EQ(s.threads[1]->context.instructionCount, ran - first);
        EXPECT_EQ(s.machine->totalTicks, ran);
    }
}

// The clock a guest reads from the shared data page counts the instructions
// that ran unreported before the read.
TEST(RunLoop, TheSharedClockCountsUnreportedInstructions) {
    Scheduler s(1);
    Commit(s.process, 0x7FFE0000, 0x1000, PAGE_READONLY);
    EmuVmSetPageFlags(&s.process->pageMap, 0x7FFE0000, 1, 0, kVmPageSharedData);
    // nop x10; mov eax, [7FFE0000h]; jmp $
    const std::vector<uint8_t> code = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                       0x90, 0xA1, 0x00, 0x00, 0xFE, 0x7F, 0xEB, 0xFE};
    Poke(&s.process->templateContext, kCode, code);
    // The millisecond turns over between the first instruction and the read.
    s.machine->totalTicks = 1000000 - 5;
    const uint32_t base = s.machine->uptimeBase;
    EXPECT_EQ(s.Run(20).code, kEmuEventBudget);
    EXPECT_EQ(s.threads[0]->context.gpr[kCpuRax], base + 1);
}

TEST(RunLoop, TheEarlierSleeperWakesFirstAndTheClockJumps) {
    Scheduler s(2);
    s.threads[0]->waitCount = 0;
    EmuEnterWait(s.threads[0], 5000ull * 10000);  // 5 s
    s.threads[1]->waitCount = 0;
    EmuEnterWait(s.threads[1], 2000ull * 10000);  // 2 s
    const uint32_t base = s.machine->uptimeBase;
    EXPECT_EQ(s.Run(50).code, kEmuEventBudget);
    EXPECT_EQ(s.machine->currentThread, s.threads[1]);
    EXPECT_EQ(s.threads[1]->context.gpr[kCpuRax], 258u) << "STATUS_TIMEOUT";
    EXPECT_EQ(s.machine->uptimeBase, base + 2000);
    EXPECT_EQ(s.threads[0]->state, kEmuThreadWaiting);
    // A thread woken by its time-out counts from the clock.
    EXPECT_GE(s.threads[1]->context.cycles,
              (uint64_t(base + 2000) << 20) + s.machine->settings.tscBase);
}

TEST(RunLoop, EndlessWaitsEndTheProcessThenTheMachineStops) {
    Scheduler s(2);
    EmuObject* never = nullptr;
    uint64_t handle = 0;
    ASSERT_EQ(EmuCreateEvent(s.process, 0, 1, nullptr, reinterpret_cast<EmuEventObject**>(&never),
                             &handle),
              STATUS_SUCCESS);
    for (EmuThread* thread : s.threads) {
        thread->waitObjects[0] = never;
        thread->waitObjects[1] = never;
        thread->waitCount = 2;
        EmuEnterWait(thread, kEmuWaitForever);
    }
    EmuEvent event = s.Run(1000);
    ASSERT_EQ(event.code, kEmuEventProcessEnded);
    EXPECT_EQ(event.payload.ended.exitCode, 0u);
    EXPECT_EQ(event.payload.ended.endReason, kEmuEndNothingToRun);
    event = s.Run(1000);
    EXPECT_EQ(event.code, kEmuEventStop);
    EXPECT_FALSE(EmuAnswerEvent(s.machine, 59));
    EXPECT_EQ(s.Run(1000).code, kEmuEventStop);
}

TEST(RunLoop, AWaitOnSeveralObjectsEndsWhenOneIsSignalled) {
    Scheduler s(1);
    EmuEventObject* a = nullptr;
    uint64_t handle = 0;
    EmuEventObject* b = nullptr;
    ASSERT_EQ(EmuCreateEvent(s.process, 0, 1, nullptr, &a, &handle), STATUS_SUCCESS);
    ASSERT_EQ(EmuCreateEvent(s.process, 1, 1, nullptr, &b, &handle), STATUS_SUCCESS);
    EmuThread* t = s.threads[0];
    t->waitObjects[0] = &a->header;
    t->waitObjects[1] = &b->header;
    t->waitCount = 2;
    EmuEnterWait(t, kEmuWaitForever);
    EXPECT_EQ(s.Run(10).code, kEmuEventBudget);
    EXPECT_EQ(t->context.gpr[kCpuRax], 1u) << "the index of the signalled object";
}

struct Answers : ::testing::Test {
    Scheduler s{2};
    void SetUp() override { ASSERT_EQ(s.Run(5).code, kEmuEventBudget); }
};

TEST_F(Answers, TakeBackATickStopsAtZero) {
    EmuThread* t = s.machine->currentThread;
    const uint32_t ticks = s.machine->totalTicks;
    const uint64_t cycles = t->context.cycles;
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 72));
    EXPECT_EQ(s.machine->totalTicks, ticks - 1);
    EXPECT_EQ(t->context.cycles, cycles - 1);
    s.machine->totalTicks = 0;
    s.machine->runTicks = 0;
    t->context.cycles = 0;
    t->context.instructionCount = 0;
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 72));
    EXPECT_EQ(s.machine->totalTicks, 0u);
    EXPECT_EQ(s.machine->runTicks, 0u);
    EXPECT_EQ(t->context.cycles, 0u);
    EXPECT_EQ(t->context.instructionCount, 0u);
}

TEST_F(Answers, EndTheThreadThenTheProcess) {
    EmuThread* t = s.machine->currentThread;
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 61));
    EXPECT_EQ(t->exitStatus, kAnswerExitThreadCode);
    EXPECT_EQ(t->state, kEmuThreadEnding);
    EXPECT_EQ(s.Run(1).code, kEmuEventThreadEnded);
    EXPECT_EQ(s.Run(5).code, kEmuEventBudget);
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 59));
    const EmuEvent ended = s.Run(5);
    EXPECT_EQ(ended.code, kEmuEventProcessEnded);
    EXPECT_EQ(ended.payload.ended.exitCode, kAnswerExitProcessCode);
}

TEST_F(Answers, WaitForeverParksTheThread) {
    EmuThread* t = s.machine->currentThread;
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 74));
    EXPECT_EQ(t->state, kEmuThreadWaiting);
    EXPECT_EQ(t->wakeTick, kForever);
    EXPECT_EQ(s.Run(20).code, kEmuEventBudget);
    EXPECT_NE(s.machine->currentThread, t);
}

TEST(AnswersWithoutThread, DoNothingBeforeTheFirstRun) {
    Scheduler s(1);
    for (uint32_t action : {57u, 59u, 61u, 72u, 74u})
        EXPECT_TRUE(EmuAnswerEvent(s.machine, action)) << action;
    EXPECT_EQ(s.threads[0]->state, kEmuThreadReady);
    EXPECT_EQ(s.machine->firstEvent, nullptr);
    EXPECT_EQ(s.machine->totalTicks, 0u);
}

// A breakpoint reported as event 58; answer 72 takes its tick back and
// answer 57 delivers it, or ends the process when the stack is unmapped.
struct Breakpoint : ::testing::Test {
    Scheduler s{1};
    EmuThread* t;
    void SetUp() override {
        t = s.threads[0];
        Poke(&s.process->templateContext, kCode, {0xCC, 0xEB, 0xFE});
        ASSERT_EQ(s.Run(1000, nullptr, kRunReportFaults).code, kEmuEventFault);
    }
};

TEST_F(Breakpoint, TakingBackATickLowersTheCounters) {
    const uint32_t ticks = s.machine->totalTicks;
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 72));
    EXPECT_EQ(s.machine->totalTicks, ticks - 1);
}

TEST_F(Breakpoint, DeliveryToAnUnmappedStackEndsTheProcess) {
    t->context.gpr[kCpuRsp] = 0x10000;
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 57));
    const EmuEvent ended = s.Run(10);
    EXPECT_EQ(ended.code, kEmuEventProcessEnded);
    EXPECT_EQ(ended.payload.ended.exitCode, kUndeliverableExceptionCode);
    EXPECT_EQ(ended.payload.ended.endReason, kEmuEndUnhandledException);
}

TEST_F(Breakpoint, DeliveryEntersTheDispatcher) {
    Commit(s.process, kStack, 0x10000, PAGE_READWRITE);
    const uint32_t ticks = s.machine->totalTicks;
    EXPECT_TRUE(EmuAnswerEvent(s.machine, 57));
    EXPECT_EQ(t->context.rip, kDispatcher);
    EXPECT_EQ(s.machine->totalTicks, ticks + 500);
}

// The host's filters judge events 56 and 57.
bool Keep(CpuContext*, EmuEvent*, uint32_t*) {
    return true;
}
bool Drop(CpuContext*, EmuEvent*, uint32_t*) {
    return false;
}

TEST(Filters, KeptEventsStopDroppedOnesDoNot) {
    Scheduler s(1);
    s.machine->filters[1] = Keep;
    EXPECT_EQ(s.Run(10, nullptr, kRunReportTransfers | kRunFilterTransfers).code,
              kEmuEventTransfer);
    s.machine->filters[1] = Drop;
    EXPECT_EQ(s.Run(10, nullptr, kRunReportTransfers | kRunFilterTransfers).code, kEmuEventBudget);
}

}  // namespace
