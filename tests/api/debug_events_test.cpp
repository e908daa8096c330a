// The debugger's calls in all three forms: WaitForDebugEvent with and
// without events, time-outs that answer FALSE with error 121, the
// debuggee's freeze and thaw through ContinueDebugEvent, exceptions it
// delivers only when an exception event was taken (a raised record as it
// was raised), undeliverable exceptions, DebugActiveProcess and a debugger
// thread that ends.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/exceptions.h"
#include "machine/loader.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kDbgContinue = 0x00010002;
constexpr uint32_t kDbgExceptionNotHandled = 0x80010001;

struct DebugEvents : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};
    EmuProcess* debuggee = nullptr;
    EmuThread* debuggeeThread = nullptr;
    uint64_t event = 0;  // room for one DEBUG_EVENT and what follows it

    DebugEvents() {
        debuggee = h.AddProcess(&debuggeeThread);
        event = h.Room(256);
    }

    // The debuggee's thread waits for ever on a new manual-reset event.
    EmuEventObject* WaitOnAnEvent() {
        uint64_t handle = 0;
        EmuEventObject* object = nullptr;
        if (EmuCreateEvent(debuggee, 0, 1, "", &object, &handle) != 0)
            std::abort();
        debuggeeThread->waitObjects[0] = &object->header;
        debuggeeThread->waitCount = 1;
        EmuEnterWait(debuggeeThread, kEmuWaitForever);
        return object;
    }

    uint32_t EventSize() const { return h.Wide() ? 176 : 96; }
    // The debuggee's layout of EXCEPTION_RECORD.
    bool DebuggeeWide() const { return debuggee->flags & kEmuProcess64Bit; }

    void Attach() { ASSERT_EQ(EmuDebugAttach(debuggee, h.mainThread, false), STATUS_SUCCESS); }
    // WaitForDebugEvent into `event`, filled with 0xCC first.
    ApiStatus Wait(uint32_t timeout) {
        h.Poke(event, Bytes(256, 0xCC));
        return h.Call("kernel32.dll", "WaitForDebugEvent", {event, timeout});
    }
    uint64_t Continue(uint64_t processId, uint64_t threadId, uint32_t status) {
        EXPECT_EQ(h.Call("kernel32.dll", "ContinueDebugEvent", {processId, threadId, status}), 0);
        return h.Rax();
    }
    uint64_t ContinueDebuggee(uint32_t status) {
        return Continue(debuggee->processId, debuggeeThread->threadId, status);
    }
    // The code of the exception record a delivery pushed for the debuggee.
    uint32_t PushedCode() {
        CpuContext* cpu = &debuggeeThread->context;
        const uint64_t rsp = cpu->gpr[kCpuRsp];
        uint64_t record = rsp + kContextSizeAmd64;
        if (!DebuggeeWide()) {
            uint32_t pointer = 0;
            cpu->read(cpu, rsp, 4, &pointer);
            record = pointer;
        }
        uint32_t code = 0;
        cpu->read(cpu, record, 4, &code);
        return code;
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, DebugEvents, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(DebugEvents, AThreadThatDebugsNothingFailsAtOnce) {
    for (uint32_t timeout : {0u, 10u, kInfinite}) {
        SCOPED_TRACE(timeout);
        h.Call("kernel32.dll", "SetLastError", {0});
        EXPECT_EQ(Wait(timeout), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.LastError(), 6u);
        EXPECT_EQ(h.State(), kEmuThreadRunning);
    }
}

// A zero time-out on an empty queue answers FALSE with 121 at once, leaves
// the event alone and lets the debuggee run.
TEST_P(DebugEvents, ATimeOutOfZeroAnswersFalse) {
    Attach();
    EXPECT_EQ(Wait(0), 50);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 121u);
    EXPECT_EQ(h.Peek(event, 256), Bytes(256, 0xCC));
    EXPECT_NE(h.State(), kEmuThreadWaiting);
    EXPECT_FALSE(h.mainThread->debugWaitPending);
    const uint64_t after = h.Cpu()->rip;
    EXPECT_EQ(Wait(10), 50);
    EXPECT_EQ(h.Cpu()->rip + h.Cpu()->length, after) << "only the finite wait is put back";
}

// A finite wait repeats the call when it ends: without an event by then the
// answer is FALSE with 121; with one, the event.
TEST_P(DebugEvents, AFiniteWaitThatEndsWithoutAnEventTimesOut) {
    Attach();
    EXPECT_EQ(Wait(10), 50);
    const uint64_t putBack = h.Cpu()->rip;
    EXPECT_EQ(h.State(), kEmuThreadWaiting);
    EXPECT_EQ(h.mainThread->wakeTime, h.machine->uptimeBase + 10);
    EmuEndWait(h.mainThread, STATUS_TIMEOUT);
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Wait(10), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 121u);
    EXPECT_EQ(h.Peek(event, 256), Bytes(256, 0xCC));
    EXPECT_EQ(putBack + h.Cpu()->length, h.Cpu()->rip) << "the first call was put back on its trap";

    // The next wait is a fresh one; an event ends it and the repeat takes it.
    EXPECT_EQ(Wait(10), 50);
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, CREATE_THREAD_DEBUG_EVENT, 0), STATUS_SUCCESS);
    EXPECT_EQ(h.State(), kEmuThreadReady);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(Wait(10), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(event), CREATE_THREAD_DEBUG_EVENT);
}

TEST_P(DebugEvents, AnEndlessWaitWaitsAgainUntilAnEventComes) {
    Attach();
    EXPECT_EQ(Wait(kInfinite), 50);
    EXPECT_EQ(h.mainThread->wakeTime, kEmuNever);
    EmuEndWait(h.mainThread, STATUS_SUCCESS);
    EXPECT_EQ(Wait(kInfinite), 50) << "nothing came: it waits again";
    EXPECT_EQ(h.State(), kEmuThreadWaiting);
}

// Events come out oldest first in the debugger's layout, written whole and
// no further; the debuggee stays frozen until each is continued.
TEST_P(DebugEvents, EventsInOrderAndTheFreezeTheyHold) {
    Attach();
    debuggee->exitStatus = 0x103;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, LOAD_DLL_DEBUG_EVENT, 0x7C800000), STATUS_SUCCESS);
    debuggeeThread->context.lastStatus = kCpuStatusBreakpoint;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, EXCEPTION_DEBUG_EVENT, 1), STATUS_SUCCESS);
    EXPECT_EQ(debuggeeThread->freezeCount, 2);

    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Peek32(event), LOAD_DLL_DEBUG_EVENT);
    EXPECT_EQ(h.Peek32(event + 4), debuggee->processId);
    EXPECT_EQ(h.Peek32(event + 8), debuggeeThread->threadId);
    EXPECT_EQ(h.Peek(event + EventSize(), 256 - EventSize()), Bytes(256 - EventSize(), 0xCC));
    EXPECT_EQ(h.mainThread->heldDebugException, nullptr);

    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(h.Peek32(event), EXCEPTION_DEBUG_EVENT);
    EXPECT_EQ(h.Peek32(event + (h.Wide() ? 16 : 12)), 0x80000003u);
    EXPECT_EQ(h.Peek32(event + (h.Wide() ? 168 : 92)), 1u) << "first chance";
    EXPECT_NE(h.mainThread->heldDebugException, nullptr);

    // A thread id the process does not have: 0, and nothing thaws.
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Continue(debuggee->processId, h.mainThread->threadId, kDbgContinue), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(Continue(0x7777, debuggeeThread->threadId, kDbgContinue), 0u);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(debuggeeThread->freezeCount, 2);
    EXPECT_EQ(ContinueDebuggee(kDbgContinue), 1u);
    EXPECT_EQ(debuggeeThread->freezeCount, 1);
    EXPECT_EQ(h.mainThread->heldDebugException, nullptr);
    EXPECT_EQ(ContinueDebuggee(kDbgContinue), 1u);
    EXPECT_EQ(debuggeeThread->freezeCount, 0);
    EXPECT_EQ(ContinueDebuggee(kDbgContinue), 1u);
    EXPECT_EQ(debuggeeThread->freezeCount, 0) << "a count of 0 stays";
}

// Another thread of the debugger's process, which debugs nothing, can
// neither thaw the debuggee nor pass on the exception its debugger holds.
TEST_P(DebugEvents, OnlyTheDebuggerContinues) {
    Attach();
    debuggeeThread->context.lastStatus = kCpuStatusDivideError;
    const uint64_t rip = debuggeeThread->context.rip;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, EXCEPTION_DEBUG_EVENT, 1), STATUS_SUCCESS);
    ASSERT_EQ(Wait(0), 0);
    EmuDebugRecord* held = h.mainThread->heldDebugException;
    ASSERT_NE(held, nullptr);

    h.ActAs(h.AddThread());
    for (const uint32_t status : {kDbgContinue, kDbgExceptionNotHandled}) {
        SCOPED_TRACE(status);
        h.Call("kernel32.dll", "SetLastError", {0});
        EXPECT_EQ(ContinueDebuggee(status), 0u);
        EXPECT_EQ(h.LastError(), 87u);
    }
    EXPECT_EQ(debuggeeThread->freezeCount, 1);
    EXPECT_EQ(debuggeeThread->context.rip, rip);
    EXPECT_EQ(h.mainThread->heldDebugException, held);

    h.ActAs(h.mainThread);
    EXPECT_EQ(ContinueDebuggee(kDbgExceptionNotHandled), 1u);
    EXPECT_EQ(debuggeeThread->freezeCount, 0);
    EXPECT_EQ(debuggeeThread->context.rip, debuggee->exceptionDispatcher);
}

// A frozen waiter left its object's queue; the last continue puts it back.
TEST_P(DebugEvents, AThawedWaiterRejoinsItsQueue) {
    Attach();
    EmuEventObject* object = WaitOnAnEvent();
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, CREATE_THREAD_DEBUG_EVENT, 0), STATUS_SUCCESS);
    EXPECT_EQ(debuggeeThread->waitingOn, nullptr);
    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(ContinueDebuggee(kDbgContinue), 1u);
    EXPECT_EQ(debuggeeThread->waitingOn, &object->header);
    EXPECT_EQ(debuggeeThread->state, kEmuThreadWaiting);
}

// A resume while a debugger holds the thread leaves it off its queue, so a
// signal cannot wake a frozen thread.
TEST_P(DebugEvents, AResumedWaiterStaysOffItsQueueWhileFrozen) {
    Attach();
    EmuEventObject* object = WaitOnAnEvent();
    ASSERT_EQ(h.Call("kernel32.dll", "OpenThread", {0x1F03FF, 0, debuggeeThread->threadId}), 0);
    const uint64_t thread = h.Rax();
    ASSERT_EQ(h.Call("kernel32.dll", "SuspendThread", {thread}), 0);
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, CREATE_THREAD_DEBUG_EVENT, 0), STATUS_SUCCESS);
    ASSERT_EQ(h.Call("kernel32.dll", "ResumeThread", {thread}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(debuggeeThread->waitingOn, nullptr);
    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(ContinueDebuggee(kDbgContinue), 1u);
    EXPECT_EQ(debuggeeThread->waitingOn, &object->header);
}

// NOT_HANDLED after any other event has nothing to deliver: the debuggee
// goes on as it was.
TEST_P(DebugEvents, NotHandledAfterAnotherEventDeliversNothing) {
    Attach();
    debuggeeThread->context.lastStatus = kCpuStatusDivideError;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, CREATE_PROCESS_DEBUG_EVENT, 0), STATUS_SUCCESS);
    ASSERT_EQ(Wait(0), 0);
    const uint64_t rip = debuggeeThread->context.rip;
    EXPECT_EQ(ContinueDebuggee(kDbgExceptionNotHandled), 1u);
    EXPECT_FALSE(EmuProcessIsExiting(debuggee));
    EXPECT_EQ(debuggeeThread->context.rip, rip);
}

TEST_P(DebugEvents, NotHandledDeliversTheStopAndContinueDoesNot) {
    Attach();
    debuggeeThread->context.lastStatus = kCpuStatusDivideError;
    const uint64_t rip = debuggeeThread->context.rip;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, EXCEPTION_DEBUG_EVENT, 1), STATUS_SUCCESS);
    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(ContinueDebuggee(kDbgContinue), 1u);
    EXPECT_EQ(debuggeeThread->context.rip, rip);

    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, EXCEPTION_DEBUG_EVENT, 1), STATUS_SUCCESS);
    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(ContinueDebuggee(kDbgExceptionNotHandled), 1u);
    EXPECT_EQ(debuggeeThread->context.rip, debuggee->exceptionDispatcher);
    EXPECT_EQ(PushedCode(), 0xC0000094u);
    EXPECT_FALSE(EmuProcessIsExiting(debuggee));
}

// A raise keeps its own record: the debugger sees it, and NOT_HANDLED
// delivers it, whatever the thread's last processor stop was.
TEST_P(DebugEvents, ARaisedRecordIsWhatTheDebuggerSeesAndWhatIsDelivered) {
    Attach();
    debuggeeThread->context.lastStatus = kCpuStatusPageFault;
    uint8_t record[kExceptionRecordSize64] = {};
    const uint32_t code = 0xE0000001;
    std::memcpy(record, &code, 4);
    const bool wide = DebuggeeWide();
    const uint32_t head = wide ? 32 : 20;
    const uint32_t count = 2;
    std::memcpy(record + (wide ? 24 : 16), &count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t value = 0x1111 * (i + 1);
        std::memcpy(record + head + i * (wide ? 8 : 4), &value, wide ? 8 : 4);
    }
    const uint32_t length = head + count * (wide ? 8 : 4);
    EXPECT_EQ(EmuDebugQueueException(debuggeeThread, record, length + 1, 1),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EmuDebugQueueException(debuggeeThread, record, head + 16 * (wide ? 8 : 4), 1),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(EmuDebugQueueException(debuggeeThread, record, length, 1), STATUS_SUCCESS);
    ASSERT_EQ(Wait(0), 0);
    const uint64_t exception = event + (h.Wide() ? 16 : 12);
    EXPECT_EQ(h.Peek32(exception), code);
    EXPECT_EQ(h.Peek32(exception + (h.Wide() ? 24 : 16)), count);
    const uint64_t parameters = exception + (h.Wide() ? 32 : 20);
    EXPECT_EQ(h.Peek32(parameters), 0x1111u);
    EXPECT_EQ(h.Peek32(parameters + (h.Wide() ? 8 : 4)), 0x2222u);
    EXPECT_EQ(ContinueDebuggee(kDbgExceptionNotHandled), 1u);
    EXPECT_EQ(debuggeeThread->context.rip, debuggee->exceptionDispatcher);
    EXPECT_EQ(PushedCode(), code);
}

// What cannot be delivered ends the debuggee: a second chance with the
// exception's code, a stack that cannot take the frame with 0x89ABCDEF; both
// end reason 5.
TEST_P(DebugEvents, UndeliverableExceptionsEndTheDebuggee) {
    Attach();
    debuggeeThread->context.lastStatus = kCpuStatusDivideError;
    debuggeeThread->context.gpr[kCpuRsp] = kUnmapped;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, EXCEPTION_DEBUG_EVENT, 1), STATUS_SUCCESS);
    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(ContinueDebuggee(kDbgExceptionNotHandled), 1u);
    EXPECT_TRUE(EmuProcessIsExiting(debuggee));
    EXPECT_EQ(debuggee->exitStatus, 0x89ABCDEFu);
    EXPECT_EQ(debuggee->endReason, kEmuEndUnhandledException);
    EXPECT_EQ(debuggeeThread->endReason, kEmuEndUnhandledException);
}

TEST_P(DebugEvents, ASecondChanceEndsTheDebuggeeWithTheExceptionsCode) {
    Attach();
    debuggeeThread->context.lastStatus = kCpuStatusDivideError;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, EXCEPTION_DEBUG_EVENT, 0), STATUS_SUCCESS);
    ASSERT_EQ(Wait(0), 0);
    EXPECT_EQ(h.Peek32(event + (h.Wide() ? 168 : 92)), 0u);
    EXPECT_EQ(ContinueDebuggee(kDbgExceptionNotHandled), 1u);
    EXPECT_TRUE(EmuProcessIsExiting(debuggee));
    EXPECT_EQ(debuggee->exitStatus, 0xC0000094u);  // STATUS_INTEGER_DIVIDE_BY_ZERO
    EXPECT_EQ(debuggee->endReason, kEmuEndUnhandledException);
}

// The process's end detaches it: the debugger hears of it and then debugs
// nothing.
TEST_P(DebugEvents, TheDebuggeesEndIsItsLastEvent) {
    Attach();
    EmuTerminateProcess(debuggee, 7, 0);
    EXPECT_EQ(debuggee->debugPort, nullptr);
    EXPECT_EQ(h.mainThread->debuggeeCount, 0);
    ASSERT_EQ(Wait(kInfinite), 0);
    EXPECT_EQ(h.Peek32(event), EXIT_PROCESS_DEBUG_EVENT);
    EXPECT_EQ(h.Peek32(event + (h.Wide() ? 16 : 12)), 7u);
    EXPECT_EQ(Wait(kInfinite), 0);
    EXPECT_EQ(h.LastError(), 6u);
}

// A debugger thread that ends lets its debuggees go: detached and thawed.
TEST_P(DebugEvents, ADebuggerThatEndsReleasesItsDebuggees) {
    EmuThread* debugger = h.AddThread();
    ASSERT_EQ(EmuDebugAttach(debuggee, debugger, false), STATUS_SUCCESS);
    debuggeeThread->context.lastStatus = kCpuStatusBreakpoint;
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, EXCEPTION_DEBUG_EVENT, 1), STATUS_SUCCESS);
    ASSERT_EQ(EmuDebugQueueEvent(debuggeeThread, LOAD_DLL_DEBUG_EVENT, 0x10000000), STATUS_SUCCESS);
    h.ActAs(debugger);
    ASSERT_EQ(Wait(0), 0);
    EXPECT_NE(debugger->heldDebugException, nullptr);
    EmuTerminateThread(debugger, 0, 0);
    EXPECT_EQ(debuggee->debugPort, nullptr);
    EXPECT_EQ(debuggeeThread->freezeCount, 0);
    EXPECT_EQ(debugger->heldDebugException, nullptr);
    EXPECT_EQ(debugger->firstDebugEvent, nullptr);
}

TEST_P(DebugEvents, AttachLimits) {
    h.machine->settings.processLimit = 8;
    EXPECT_EQ(EmuDebugAttach(h.process, h.mainThread, false), STATUS_ACCESS_DENIED);
    Attach();
    EXPECT_EQ(debuggee->beingDebugged, 1);
    uint8_t flag = 0;
    debuggee->templateContext.read(&debuggee->templateContext, debuggee->peb + 2, 1, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(EmuDebugAttach(debuggee, h.AddThread(), false), STATUS_PORT_ALREADY_SET);
    EmuProcess* second = nullptr;
    EmuProcess* third = nullptr;
    ProcessCreateRecord record{};
    record.imagePath = "C:\\WINDOWS\\explorer.exe";
    ASSERT_EQ(EmuCreateProcess(h.machine, &record, &second, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(EmuCreateProcess(h.machine, &record, &third, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(EmuDebugAttach(second, h.mainThread, true), STATUS_SUCCESS);
    EXPECT_EQ(second->debugChildren, 1);
    EXPECT_EQ(EmuDebugAttach(third, h.mainThread, false), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(third->debugPort, nullptr);
}

// DebugActiveProcess: the debugger hears of the process, its threads and
// modules, and a new thread breaks in at ntdll's DbgUiRemoteBreakin.
TEST_P(DebugEvents, DebugActiveProcessAttachesAndBreaksIn) {
    EmuThread* second = nullptr;
    ThreadCreateRecord thread{};
    thread.process = debuggee;
    ASSERT_EQ(EmuCreateThread(h.machine, &thread, &second), STATUS_SUCCESS);
    debuggee->started = 1;
    h.ClearEvents();
    EXPECT_EQ(h.Call("kernel32.dll", "DebugActiveProcess", {debuggee->processId}), 50);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(debuggee->debugPort, h.mainThread);
    EXPECT_EQ(debuggee->beingDebugged, 1);

    std::vector<uint32_t> codes;
    for (EmuDebugRecord* r = h.mainThread->firstDebugEvent; r; r = r->next) {
        uint32_t code;
        std::memcpy(&code, r->event, 4);
        codes.push_back(code);
    }
    std::vector<uint32_t> expected = {CREATE_PROCESS_DEBUG_EVENT, CREATE_THREAD_DEBUG_EVENT};
    for (uint32_t slot = 1; slot < debuggee->modules->count; ++slot) {
        if (debuggee->modules->slots[slot].loadCount)
            expected.push_back(LOAD_DLL_DEBUG_EVENT);
    }
    EXPECT_EQ(codes, expected);
    EXPECT_GE(expected.size(), 3u) << "ntdll at least";
    EXPECT_TRUE(debuggee->debugCreateSent);
    EXPECT_TRUE(second->debugCreateSent);

    // The break-in thread: created after the others, at the routine.
    EmuThread* breakIn = second->processNext;
    ASSERT_NE(breakIn, nullptr);
    EmuModule* ntdll = EmuLdrFindModule(debuggee, "ntdll.dll", true);
    ASSERT_NE(ntdll, nullptr);
    uint8_t kind = 0;
    EXPECT_EQ(breakIn->startRoutine,
              EmuLdrGetProcByName(debuggee, ntdll, "DbgUiRemoteBreakin", &kind));
    EXPECT_EQ(breakIn->freezeCount, 0) << "it runs to report itself";

    h.Call("kernel32.dll", "SetLastError", {0});
    EXPECT_EQ(h.Call("kernel32.dll", "DebugActiveProcess", {debuggee->processId}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.LastError(), 87u) << "already debugged";
    EXPECT_EQ(h.Call("kernel32.dll", "DebugActiveProcess", {0x7777}), 0);
    EXPECT_EQ(h.LastError(), 87u);
    EXPECT_EQ(h.Call("kernel32.dll", "DebugActiveProcess", {h.process->processId}), 0);
    EXPECT_EQ(h.LastError(), 5u) << "its own process";
}

// A target that has not started yet is attached once it has.
TEST_P(DebugEvents, DebugActiveProcessWaitsForTheTargetToStart) {
    EXPECT_EQ(h.Call("kernel32.dll", "DebugActiveProcess", {debuggee->processId}), 50);
    const uint64_t putBack = h.Cpu()->rip;
    EXPECT_EQ(debuggee->debugPort, nullptr);
    debuggee->started = 1;
    EXPECT_EQ(h.Call("kernel32.dll", "DebugActiveProcess", {debuggee->processId}), 50);
    EXPECT_EQ(putBack + h.Cpu()->length, h.Cpu()->rip);
    EXPECT_EQ(debuggee->debugPort, h.mainThread);
}

}  // namespace
