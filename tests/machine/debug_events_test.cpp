// Debug events as a debugger receives them: each code in both layouts, the
// limit of pending events, the freeze of the debuggee and the debugger's wake.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/exceptions.h"
#include "machine/exceptions/layouts.h"
#include "machine/objects.h"
#include "machine/sync.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::TestMachine;

struct DebugEvents : ::testing::TestWithParam<bool> {
    TestMachine test{256};
    bool wideDebugger = GetParam();
    EmuProcess* debuggee = test.NewProcess(false);
    EmuThread* thread = test.NewThread(debuggee);
    EmuThread* second = test.NewThread(debuggee);
    EmuProcess* debuggerProcess = test.NewProcess(wideDebugger);
    EmuThread* debugger = test.NewThread(debuggerProcess);

    void SetUp() override {
        debuggee->debugPort = debugger;
        debuggee->imageBase = 0x400000;
        debuggee->exitStatus = 0x103;
        thread->tebAddress = 0x7FFDE000;
        thread->exitStatus = 0x42;
        thread->context.rip = 0x401000;
        thread->context.mode = kCpuModeProtected32;
        thread->context.lastStatus = kCpuStatusBreakpoint;
        thread->context.rip = 0x401001;  // past the int3
        thread->context.gpr[kCpuRax] = 7;
    }

    template <typename Event>
    Event Take(uint32_t index) {
        EmuDebugRecord* record = debugger->firstDebugEvent;
        for (uint32_t i = 0; i < index && record; ++i)
            record = record->next;
        Event event{};
        EXPECT_NE(record, nullptr);
        if (record) {
            EXPECT_EQ(record->eventSize, sizeof(Event));
            std::memcpy(&event, record->event, sizeof event);
        }
        return event;
    }

    template <typename Event>
    void CheckAll() {
        for (uint32_t code = 1; code <= 7; ++code)
            ASSERT_EQ(EmuDebugQueueEvent(thread, code, code == 1 ? 1 : 0x77000000), STATUS_SUCCESS) << code;
        for (uint32_t code = 1; code <= 7; ++code) {
            auto event = Take<Event>(code - 1);
            EXPECT_EQ(event.debugEventCode, code);
            EXPECT_EQ(event.processId, debuggee->processId);
            EXPECT_EQ(event.threadId, thread->threadId);
        }
        auto exception = Take<Event>(0).u.exception;
        EXPECT_EQ(exception.exceptionRecord.exceptionCode, static_cast<uint32_t>(STATUS_BREAKPOINT));
        EXPECT_EQ(exception.exceptionRecord.exceptionAddress, 0x401000u);
        EXPECT_EQ(exception.exceptionRecord.numberParameters, 3u);
        EXPECT_EQ(exception.exceptionRecord.exceptionInformation[0], 7u);
        EXPECT_EQ(exception.firstChance, 1u);

        auto created = Take<Event>(1).u.createThread;
        EXPECT_EQ(created.threadLocalBase, 0x7FFDE000u);
        EXPECT_EQ(created.startAddress, 0x401001u);
        HandleEntry* entry = EmuHandleLookup(debuggerProcess, created.thread);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->object, &thread->header);
        EXPECT_EQ(entry->access, kDebugThreadAccess);

        auto process = Take<Event>(2).u.createProcess;
        entry = EmuHandleLookup(debuggerProcess, process.process);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->object, &debuggee->header);
        EXPECT_EQ(entry->access, kDebugProcessAccess);
        EXPECT_NE(EmuHandleLookup(debuggerProcess, process.thread), nullptr);
        EXPECT_EQ(process.baseOfImage, 0x400000u);
        EXPECT_EQ(process.threadLocalBase, 0x7FFDE000u);

        EXPECT_EQ(Take<Event>(3).u.exitThread.exitCode, 0x42u);
        EXPECT_EQ(Take<Event>(4).u.exitProcess.exitCode, 0x103u);
        EXPECT_EQ(Take<Event>(5).u.loadDll.baseOfDll, 0x77000000u);
        EXPECT_EQ(Take<Event>(6).u.unloadDll.baseOfDll, 0x77000000u);
    }
};

INSTANTIATE_TEST_SUITE_P(Debugger, DebugEvents, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "X64" : "X86"; });

TEST_P(DebugEvents, EachCodeInTheDebuggersLayout) {
    uint32_t threadReferences = thread->header.pointerCount;
    if (wideDebugger) {
        CheckAll<GuestDebugEvent64>();
    } else {
        CheckAll<GuestDebugEvent32>();
    }
    EXPECT_EQ(thread->header.pointerCount, threadReferences + 2);  // two new handles
    EXPECT_EQ(debugger->firstDebugEvent->lastStatus, kCpuStatusBreakpoint);
}

TEST_P(DebugEvents, SeventeenthPendingEventIsRefused) {
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(EmuDebugQueueEvent(thread, LOAD_DLL_DEBUG_EVENT, 0x10000 * i), STATUS_SUCCESS);
    EXPECT_EQ(thread->freezeCount, 16);
    EXPECT_EQ(EmuDebugQueueEvent(thread, LOAD_DLL_DEBUG_EVENT, 0x7000000), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(debugger->debugEventCount, 16u);
    EXPECT_EQ(thread->freezeCount, 16);
    uint32_t count = 0;
    for (EmuDebugRecord* record = debugger->firstDebugEvent; record; record = record->next)
        ++count;
    EXPECT_EQ(count, 16u);

    debuggee->debugPort = nullptr;
    EXPECT_EQ(EmuDebugQueueEvent(thread, LOAD_DLL_DEBUG_EVENT, 0), STATUS_PORT_NOT_SET);
}

TEST_P(DebugEvents, FreezeSparesEndingThreadsAndUnlinksSingleWaiters) {
    EmuEventObject* object = nullptr;
    uint64_t handle = 0;
    ASSERT_EQ(EmuCreateEvent(debuggee, 0, 0, "frozen", &object, &handle), STATUS_SUCCESS);
    second->waitObjects[0] = &object->header;
    second->waitCount = 1;
    EmuEnterWait(second, kEmuWaitForever);
    ASSERT_EQ(object->waiters.head, second);
    EmuThread* ending = test.NewThread(debuggee);
    ending->state = kEmuThreadEnding;

    ASSERT_EQ(EmuDebugQueueEvent(thread, UNLOAD_DLL_DEBUG_EVENT, 0x1000), STATUS_SUCCESS);
    EXPECT_EQ(thread->freezeCount, 1);
    EXPECT_EQ(second->freezeCount, 1);
    EXPECT_EQ(ending->freezeCount, 0);
    EXPECT_EQ(object->waiters.head, nullptr);  // a signal cannot wake it now
    EXPECT_EQ(second->state, kEmuThreadWaiting);

    ASSERT_EQ(EmuDebugFreezeProcess(debuggee), STATUS_SUCCESS);
    EXPECT_EQ(second->freezeCount, 2);
    EXPECT_EQ(debuggerProcess->firstThread->freezeCount, 0);
}

TEST_P(DebugEvents, WaitingDebuggerWakesWithOne) {
    EmuEnterWait(debugger, kEmuWaitForever);
    ASSERT_EQ(debugger->state, kEmuThreadWaiting);
    ASSERT_EQ(EmuDebugQueueEvent(thread, EXCEPTION_DEBUG_EVENT, 0), STATUS_SUCCESS);
    EXPECT_NE(debugger->state, kEmuThreadWaiting);
    EXPECT_EQ(debugger->context.gpr[kCpuRax], 1u);
}

TEST_P(DebugEvents, ModuleEventsGoToTheCurrentOrFirstLiveThread) {
    test.machine->currentThread = second;
    ASSERT_EQ(EmuDebugQueueModuleEvent(test.machine, debuggee, kEmuEventModuleLoaded, 0x10000000),
              STATUS_SUCCESS);
    EmuProcess* other = test.NewProcess(false);
    test.machine->currentThread = test.NewThread(other);
    thread->state = kEmuThreadEnded;
    ASSERT_EQ(EmuDebugQueueModuleEvent(test.machine, debuggee, kEmuEventModuleUnloaded, 0x10000000),
              STATUS_SUCCESS);
    ASSERT_EQ(debugger->debugEventCount, 2u);
    uint8_t* first = debugger->firstDebugEvent->event;
    uint8_t* last = debugger->lastDebugEvent->event;
    uint32_t code, threadId;
    std::memcpy(&code, first, 4);
    std::memcpy(&threadId, first + 8, 4);
    EXPECT_EQ(code, LOAD_DLL_DEBUG_EVENT);
    EXPECT_EQ(threadId, second->threadId);
    std::memcpy(&code, last, 4);
    std::memcpy(&threadId, last + 8, 4);
    EXPECT_EQ(code, UNLOAD_DLL_DEBUG_EVENT);
    EXPECT_EQ(threadId, second->threadId);

    // Without a debugger nothing is queued.
    EXPECT_EQ(EmuDebugQueueModuleEvent(test.machine, other, kEmuEventModuleLoaded, 0x10000000), STATUS_SUCCESS);
    EXPECT_EQ(debugger->debugEventCount, 2u);
}

}  // namespace
