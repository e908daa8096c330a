// Ending, suspending and resuming threads in all three forms: which thread a
// handle names, the end of a process with its last thread, owned mutants,
// suspend counts and the waits of suspended threads.
#include <gtest/gtest.h>

#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kCurrentThread = ~1ull;
constexpr uint32_t kStillActive = 259;

struct ThreadControl : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Handle(EmuThread* thread, uint32_t access) {
        uint64_t handle = 0;
        ++thread->header.pointerCount;
        EXPECT_EQ(EmuHandleInsert(h.process, &thread->header, access, 0, thread->threadId, &handle),
                  0);
        return handle;
    }
    // The thread waits for one object (for ever, or `timeout` 100-ns units).
    void Wait(EmuThread* thread, EmuObject* object, uint64_t timeout = kEmuWaitForever,
              bool alertable = false) {
        thread->waitObjects[0] = object;
        thread->waitCount = 1;
        thread->alertable = alertable;
        EmuEnterWait(thread, timeout);
    }
    // A new thread waiting on a new unsignalled event.
    EmuThread* Waiter(EmuEventObject** event, uint64_t* eventHandle,
                      uint64_t timeout = kEmuWaitForever, bool alertable = false) {
        EmuThread* waiter = h.AddThread();
        EXPECT_EQ(EmuCreateEvent(h.process, 0, 1, nullptr, event, eventHandle), 0);
        Wait(waiter, &(*event)->header, timeout, alertable);
        return waiter;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, ThreadControl, ::testing::ValuesIn(kForms), FormNamer{});

TEST_P(ThreadControl, HandleZeroCannotEndTheOnlyThread) {
    ASSERT_EQ(h.process->threadCount, 1u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {0, 5}), 0);
    EXPECT_EQ(h.Rax(), 0xC00000DBu);
    EXPECT_EQ(h.State(), kEmuThreadRunning);
}

TEST_P(ThreadControl, HandleZeroOrMinusTwoEndsTheCallerWhichRunsNoFurther) {
    for (uint64_t handle : {uint64_t{0}, kCurrentThread}) {
        SCOPED_TRACE(handle);
        h.AddThread();
        EmuThread* caller = h.AddThread();
        h.ActAs(caller);
        EXPECT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {handle, 7}), 50);
        EXPECT_EQ(caller->state, kEmuThreadEnding);
        EXPECT_EQ(caller->exitStatus, 7u);
        ASSERT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventThreadEnded});
        EXPECT_EQ(h.Events()[0]->payload.ended.exitCode, 7u);
        h.ClearEvents();
        h.ActAs(h.mainThread);
    }
    EXPECT_EQ(h.process->reapState, 0) << "the process goes on";
}

TEST_P(ThreadControl, AnotherThreadEndsWithEvent62AndTheCallerGoesOn) {
    EmuThread* worker = h.AddThread();
    const uint64_t handle = Handle(worker, 0x41);
    EXPECT_EQ(h.Call("kernel32.dll", "TerminateThread", {handle, 3}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(worker->state, kEmuThreadEnding);
    EXPECT_EQ(worker->header.signalState, 1);
    EXPECT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventThreadEnded});
    h.ClearEvents();
    // Ended already: nothing more happens.
    EXPECT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {handle, 9}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(worker->exitStatus, 3u);
    EXPECT_TRUE(h.EventCodes().empty());
    ASSERT_EQ(h.Call("kernel32.dll", "GetExitCodeThread", {handle, kScratch}), 0);
    EXPECT_EQ(h.Peek32(kScratch), 3u);
}

TEST_P(ThreadControl, TheRightToTerminateIsNeeded) {
    const uint64_t handle = Handle(h.AddThread(), 0x1F03FF & ~0x1u);
    EXPECT_EQ(h.Call("kernel32.dll", "TerminateThread", {handle, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {handle, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000022u);
    // The fixed handle of an unstarted process's thread, and the null handle.
    EXPECT_EQ(h.Call("kernel32.dll", "TerminateThread", {0x7FFFFFF8, 0}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call("kernel32.dll", "TerminateThread", {0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 6u);
}

TEST_P(ThreadControl, TheLastThreadEndsTheProcessForTheTerminateReason) {
    EXPECT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {kCurrentThread, 0x2A}), 50);
    EXPECT_EQ(h.process->exitStatus, 0x2Au);
    EXPECT_EQ(h.process->endReason, kEmuEndTerminateThread);
    ASSERT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventProcessEnded});
    EXPECT_EQ(h.Events()[0]->payload.ended.exitCode, 0x2Au);
    EXPECT_EQ(h.Events()[0]->payload.ended.endReason, kEmuEndTerminateThread);
}

TEST_P(ThreadControl, AnEndReasonAlreadyNotedStands) {
    h.process->endReason = h.mainThread->endReason = kEmuEndShutdownThread;
    EXPECT_EQ(h.Call("ntdll.dll", "NtTerminateThread", {kCurrentThread, 0}), 50);
    ASSERT_EQ(h.EventCodes(), std::vector<uint8_t>{kEmuEventProcessEnded});
    EXPECT_EQ(h.Events()[0]->payload.ended.endReason, kEmuEndShutdownThread);
}

TEST_P(ThreadControl, AnOwnedMutantPassesToItsWaiterAbandoned) {
    EmuThread* owner = h.AddThread();
    EmuThread* waiter = h.AddThread();
    uint64_t mutantHandle = 0;
    ASSERT_EQ(EmuCreateMutant(owner, 1, nullptr, &mutantHandle), 0);
    EmuObject* mutant = EmuHandleLookup(h.process, mutantHandle)->object;
    Wait(waiter, mutant);
    ASSERT_EQ(waiter->state, kEmuThreadWaiting);
    EXPECT_EQ(h.Call("kernel32.dll", "TerminateThread", {Handle(owner, 0x1), 0}), 0);
    EXPECT_EQ(waiter->state, kEmuThreadReady);
    EXPECT_EQ(h.Rax(waiter), 0x80u);
    EXPECT_EQ(reinterpret_cast<EmuMutant*>(mutant)->owner, waiter);
}

TEST_P(ThreadControl, GetExitCodeThreadGivesStillActiveThenTheCode) {
    const uint64_t code = h.Room(4);
    EXPECT_EQ(h.Call("kernel32.dll", "GetExitCodeThread", {kCurrentThread, code}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(code), kStillActive);
    h.Poke32(code, 5);
    EXPECT_EQ(h.Call("kernel32.dll", "GetExitCodeThread", {0x7FFFFFF8, code}), 0);
    EXPECT_EQ(h.Peek32(code), 0u);
    const uint64_t noQuery = Handle(h.AddThread(), 0x1F03FF & ~0x40u);
    EXPECT_EQ(h.Call("kernel32.dll", "GetExitCodeThread", {noQuery, code}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(h.Call("kernel32.dll", "GetExitCodeThread", {kCurrentThread, kReadOnly}),
              kCpuStatusPageFault);
}

TEST_P(ThreadControl, SuspendCountsStopAt127) {
    EmuThread* worker = h.AddThread();
    const uint64_t handle = Handle(worker, 0x2);
    const uint64_t previous = h.Room(4);
    for (uint32_t expected : {0u, 1u}) {
        EXPECT_EQ(h.Call("ntdll.dll", "NtSuspendThread", {handle, previous}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.Peek32(previous), expected);
    }
    EXPECT_EQ(h.Call("kernel32.dll", "ResumeThread", {handle}), 0);
    EXPECT_EQ(h.Rax(), 2u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtResumeThread", {handle, previous}), 0);
    EXPECT_EQ(h.Peek32(previous), 1u);
    EXPECT_EQ(h.Call("kernel32.dll", "ResumeThread", {handle}), 0);
    EXPECT_EQ(h.Rax(), 0u) << "not suspended: nothing to drop";
    worker->suspendCount = 127;
    EXPECT_EQ(h.Call("kernel32.dll", "SuspendThread", {handle}), 0);
    EXPECT_EQ(h.Rax(), 0xFFFFFFFFu);
    EXPECT_EQ(h.LastError(), 156u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtSuspendThread", {handle, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC000004Au);
    EXPECT_EQ(worker->suspendCount, 127);
    EXPECT_EQ(h.Call("ntdll.dll", "NtSuspendThread", {handle, kReadOnly}), 0);
    EXPECT_EQ(h.Rax(), 0xC000004Au) << "the count is refused before the write";
    worker->suspendCount = 0;
    EXPECT_EQ(h.Call("ntdll.dll", "NtSuspendThread", {handle, kReadOnly}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000005u);
    EXPECT_EQ(worker->suspendCount, 1) << "suspended all the same";
}

TEST_P(ThreadControl, AnEndedThreadCannotBeSuspendedOrResumed) {
    EmuThread* worker = h.AddThread();
    const uint64_t handle = Handle(worker, 0x1F03FF);
    EmuTerminateThread(worker, 0, 0);
    for (const char* api : {"SuspendThread", "ResumeThread"}) {
        EXPECT_EQ(h.Call("kernel32.dll", api, {handle}), 0);
        EXPECT_EQ(h.Rax(), 0xFFFFFFFFu);
        EXPECT_EQ(h.LastError(), 5u);
    }
    EXPECT_EQ(h.Call("ntdll.dll", "NtResumeThread", {handle, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC000004Bu);
    const uint64_t noRight = Handle(h.AddThread(), 0x1F03FF & ~0x2u);
    EXPECT_EQ(h.Call("kernel32.dll", "SuspendThread", {noRight}), 0);
    EXPECT_EQ(h.LastError(), 5u);
}

TEST_P(ThreadControl, SuspendingItselfEndsTheCallersSlice) {
    h.AddThread();
    EXPECT_EQ(h.Call("kernel32.dll", "SuspendThread", {kCurrentThread}), 50);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.mainThread->suspendCount, 1);
    EXPECT_EQ(h.Call("ntdll.dll", "NtSuspendThread", {kCurrentThread, 0}), 50);
}

TEST_P(ThreadControl, ASuspendedWaiterLeavesTheQueueAndComesBack) {
    uint64_t eventHandle = 0;
    EmuEventObject* event = nullptr;
    EmuThread* waiter = Waiter(&event, &eventHandle);
    const uint64_t handle = Handle(waiter, 0x2);
    ASSERT_EQ(event->waiters.head, waiter);
    EXPECT_EQ(h.Call("kernel32.dll", "SuspendThread", {handle}), 0);
    EXPECT_EQ(event->waiters.head, nullptr);
    EXPECT_EQ(h.Call("kernel32.dll", "SuspendThread", {handle}), 0);
    EXPECT_EQ(h.Call("kernel32.dll", "ResumeThread", {handle}), 0);
    EXPECT_EQ(event->waiters.head, nullptr) << "still suspended";
    EXPECT_EQ(h.Call("kernel32.dll", "ResumeThread", {handle}), 0);
    EXPECT_EQ(event->waiters.head, waiter);
    EXPECT_EQ(waiter->state, kEmuThreadWaiting);
}

TEST_P(ThreadControl, AWaitWhoseObjectWasSignalledMeanwhileEndsOnResume) {
    uint64_t eventHandle = 0;
    EmuEventObject* event = nullptr;
    EmuThread* waiter = Waiter(&event, &eventHandle);
    const uint64_t handle = Handle(waiter, 0x2);
    ASSERT_EQ(h.Call("kernel32.dll", "SuspendThread", {handle}), 0);
    ASSERT_EQ(EmuEventObjectSet(h.process, eventHandle, 1), 0);
    EXPECT_EQ(waiter->state, kEmuThreadWaiting) << "a suspended waiter is not woken";
    ASSERT_EQ(h.Call("kernel32.dll", "ResumeThread", {handle}), 0);
    EXPECT_EQ(waiter->state, kEmuThreadReady);
    EXPECT_EQ(h.Rax(waiter), 0u);
}

TEST_P(ThreadControl, AWaitPastItsDeadlineIsLeftToTimeOut) {
    uint64_t eventHandle = 0;
    EmuEventObject* event = nullptr;
    EmuThread* waiter = Waiter(&event, &eventHandle, 10000);  // 1 ms
    const uint64_t handle = Handle(waiter, 0x2);
    ASSERT_EQ(h.Call("kernel32.dll", "SuspendThread", {handle}), 0);
    ASSERT_EQ(EmuEventObjectSet(h.process, eventHandle, 1), 0);
    h.AddTicks(2000000);
    ASSERT_EQ(h.Call("kernel32.dll", "ResumeThread", {handle}), 0);
    EXPECT_EQ(waiter->state, kEmuThreadWaiting);
    EXPECT_EQ(h.Rax(waiter), 0x103u);
    EXPECT_EQ(event->waiters.head, nullptr);
}

TEST_P(ThreadControl, AlertResumeEndsAnAlertableWaitThenResumes) {
    uint64_t eventHandle = 0;
    EmuEventObject* event = nullptr;
    EmuThread* waiter = Waiter(&event, &eventHandle, kEmuWaitForever, true);
    waiter->suspendCount = 1;
    const uint64_t previous = h.Room(4);
    const uint64_t resumeOnly = Handle(waiter, 0x2);
    EXPECT_EQ(h.Call("ntdll.dll", "NtAlertResumeThread", {resumeOnly, previous}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000022u) << "THREAD_ALERT is needed too";
    EXPECT_EQ(h.Call("ntdll.dll", "NtAlertResumeThread", {Handle(waiter, 0x6), previous}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Peek32(previous), 1u);
    EXPECT_EQ(waiter->suspendCount, 0);
    EXPECT_EQ(waiter->state, kEmuThreadReady);
    EXPECT_EQ(h.Rax(waiter), 0x101u);
    // A thread that is not in an alertable wait is only marked.
    EmuThread* other = h.AddThread();
    EXPECT_EQ(h.Call("ntdll.dll", "NtAlertResumeThread", {Handle(other, 0x6), 0}), 0);
    EXPECT_EQ(other->alerted, 1);
}

}  // namespace
