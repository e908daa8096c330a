// Waits, delays, yields, APCs, alerts and the stub program's idle wait, on
// the harness in its three forms.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/files.h"
#include "machine/objects.h"
#include "machine/processes.h"
#include "machine/sync.h"
#include "tests/api/support/harness.h"

namespace {

using namespace apitest;

constexpr uint64_t kInfinite = 0xFFFFFFFF;
constexpr uint64_t kWaitFailed = 0xFFFFFFFF;
constexpr uint64_t kMs = 1000000;  // ticks per emulated ms

struct Waits : ::testing::TestWithParam<Form> {
    Harness h{GetParam()};

    uint64_t Event(bool manual = false, bool signalled = false) {
        EXPECT_EQ(h.Call("kernel32.dll", "CreateEventA", {0, manual, signalled, 0}), 0);
        return h.Rax();
    }
    uint64_t Mutex(bool owned) {
        EXPECT_EQ(h.Call("kernel32.dll", "CreateMutexA", {0, owned, 0}), 0);
        return h.Rax();
    }
    EmuObject* Object(uint64_t handle) { return EmuHandleLookup(h.process, handle)->object; }
    // A thread handle with every right.
    uint64_t HandleOf(EmuThread* thread) { return h.Handle(&thread->header, 0x1F03FF); }
    // A 64-bit argument whose upper half a 32-bit parameter must ignore.
    uint64_t Dirty(uint64_t value) const { return value | 0xABCD000000000000ull; }
};

INSTANTIATE_TEST_SUITE_P(Forms, Waits, ::testing::ValuesIn(kForms), FormNamer());

TEST_P(Waits, SingleObjectOutcomesWithoutWaiting) {
    const uint64_t event = Event();
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {event, Dirty(0)}), 0);
    EXPECT_EQ(h.Rax(), 0x102u) << "a zero time-out returns at once";
    EXPECT_EQ(h.State(), kEmuThreadRunning);

    const uint64_t mutex = Mutex(true);
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {mutex, kInfinite}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    auto* mutant = reinterpret_cast<EmuMutant*>(Object(mutex));
    EXPECT_EQ(mutant->recursion, 2u);
    mutant->recursion = 0x80000001;
    h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 0);
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {mutex, kInfinite}), 0);
    EXPECT_EQ(h.Rax(), kWaitFailed);
    EXPECT_EQ(h.LastError(), 317u);
    mutant->recursion = 2;

    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {0x7FFFFFF8, kInfinite}), 0);
    EXPECT_EQ(h.Rax(), 0u);

    // No SYNCHRONIZE on the handle, and no handle at all.
    EXPECT_EQ(h.Call("kernel32.dll", "CreateEventA", {0, 0, 0, h.Text("Lacks")}), 0);
    EXPECT_EQ(h.Call("kernel32.dll", "OpenEventA", {0x2, 0, h.Text("Lacks")}), 0);
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {h.Rax(), 0}), 0);
    EXPECT_EQ(h.Rax(), kWaitFailed);
    EXPECT_EQ(h.LastError(), 5u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtWaitForSingleObject", {0x1234, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0xC0000008u);
}

TEST_P(Waits, ArgumentChecksOfTheMultipleWaits) {
    const uint64_t array = h.Room(8 * 65);
    const struct {
        const char* module;
        const char* api;
        Args args;
        ApiStatus status;
        uint64_t rax;
        uint32_t lastError;  // 0: left as it was
    } rows[] = {
        {"kernel32.dll", "WaitForMultipleObjects", {65, array, 0, 0}, 0, kWaitFailed, 87},
        {"kernel32.dll", "WaitForMultipleObjects", {0, array, 0, 0}, 0, kWaitFailed, 87},
        {"kernel32.dll", "WaitForMultipleObjects", {2, array, 2, 0}, 0, kWaitFailed, 87},
        {"kernel32.dll", "WaitForMultipleObjectsEx", {2, kUnmapped, 0, 0, 0}, 0, kWaitFailed, 998},
        {"ntdll.dll", "NtWaitForMultipleObjects", {65, array, 1, 0, 0}, 0, 0xC00000EF, 0},
        {"ntdll.dll", "NtWaitForMultipleObjects", {2, array, 2, 0, 0}, 0, 0xC00000F1, 0},
        {"ntdll.dll", "NtWaitForMultipleObjects", {2, kUnmapped, 1, 0, 0}, 0, 0xC0000005, 0},
        {"ntdll.dll", "NtWaitForSingleObject", {~0ull, 0, kUnmapped}, 0, 0xC0000005, 0},
        {"user32.dll", "MsgWaitForMultipleObjects", {0, array, 0, 0, 0}, 0, kWaitFailed, 0},
        {"user32.dll", "MsgWaitForMultipleObjectsEx", {2, kUnmapped, 0, 0, 0}, 30, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.api);
        h.Poke32(h.Acting()->tebAddress + (h.Wide() ? 0x68 : 0x34), 0);
        h.Cpu()->gpr[kCpuRax] = 0;
        EXPECT_EQ(h.Call(row.module, row.api, row.args), row.status);
        EXPECT_EQ(h.Rax(), row.rax);
        EXPECT_EQ(h.LastError(), row.lastError);
    }
}

TEST_P(Waits, WaitAnyTakesTheFirstSignalledAndWaitAllWaitsQueuedNowhere) {
    const uint64_t events[] = {Event(), Event(true, true)};
    const uint64_t array = h.Room(16);
    for (int i = 0; i < 2; ++i)
        h.PokePointer(array + i * (h.Wide() ? 8 : 4), events[i]);
    EXPECT_EQ(h.Call("ntdll.dll", "NtWaitForMultipleObjects", {2, array, 1, 0, 0}), 0);
    EXPECT_EQ(h.Rax(), 1u);

    EmuObject* first = Object(events[0]);
    const uint32_t references = first->pointerCount;
    EXPECT_EQ(h.Call("ntdll.dll", "NtWaitForMultipleObjects", {2, array, 0, 0, 0}), 50);
    EXPECT_EQ(h.State(), kEmuThreadWaiting);
    EXPECT_EQ(h.Rax(), 0x103u);
    EXPECT_EQ(first->pointerCount, references + 1);
    EXPECT_EQ(h.Acting()->waitingOn, nullptr);
    EXPECT_EQ(reinterpret_cast<EmuEventObject*>(first)->waiters.head, nullptr);
    // The scheduler finds it satisfied once both are signalled.
    first->signalState = 1;
    EXPECT_EQ(h.Pick(), h.mainThread);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(first->signalState, 0) << "the auto-reset event was taken";
    EXPECT_EQ(first->pointerCount, references);
}

TEST_P(Waits, NativeTimeoutsGiveTheseDeadlines) {
    const uint64_t event = Event();
    const uint64_t timeout = h.Room(8);
    const struct {
        bool null;
        int64_t value;
        uint32_t milliseconds;  // kEmuNever: no deadline
    } rows[] = {{true, 0, kEmuNever}, {false, -1, kEmuNever}, {false, -10000, 1}, {false, 5, 100}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        h.Poke64(timeout, static_cast<uint64_t>(row.value));
        const uint32_t now = h.machine->uptimeBase;
        EXPECT_EQ(h.Call("ntdll.dll", "NtWaitForSingleObject", {event, 0, row.null ? 0 : timeout}),
                  50);
        EXPECT_EQ(h.Acting()->wakeTime,
                  row.milliseconds == kEmuNever ? kEmuNever : now + row.milliseconds);
        EmuEndWait(h.Acting(), 0);
        h.ActAs(h.mainThread);
    }
}

TEST_P(Waits, OneThreadDelaysMoveTheUptime) {
    uint32_t before = EmuUptimeMs(h.machine);
    EXPECT_EQ(h.Call("kernel32.dll", "Sleep", {5000}), 0);
    EXPECT_EQ(EmuUptimeMs(h.machine), before + 5000);
    before = EmuUptimeMs(h.machine);
    EXPECT_EQ(h.Call("ntdll.dll", "NtDelayExecution", {0, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(EmuUptimeMs(h.machine), before + 10000);
    EXPECT_EQ(h.Call("kernel32.dll", "SleepEx", {kInfinite, 0}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.State(), kEmuThreadRunning);
}

TEST_P(Waits, TwoThreadsSleepUntilAPickAfterTheDeadline) {
    EmuThread* other = h.AddThread();
    EXPECT_EQ(h.Invoke("kernel32.dll", "Sleep", {Dirty(10)}), 50);
    EXPECT_EQ(h.State(h.mainThread), kEmuThreadWaiting);
    EXPECT_EQ(h.Pick(), other);
    h.AddTicks(2);  // 10 ms are 100,000 units: one tick of the tick deadline
    EXPECT_EQ(h.Pick(), h.mainThread);
    EXPECT_EQ(h.Rax(), 0x102u);

    // The yields give way when another thread may run.
    EXPECT_EQ(h.Call("kernel32.dll", "SwitchToThread"), 50);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(h.Call("ntdll.dll", "NtYieldExecution"), 50);
    EXPECT_EQ(h.Rax(), h.machine->totalTicks & 1 ? 0u : 0x40000024u);
}

TEST_P(Waits, ApcsAndAlertsEndAlertableWaits) {
    EmuThread* other = h.AddThread();
    const uint64_t main = HandleOf(h.mainThread);
    const uint64_t routine = h.ReturnAddress();
    EXPECT_EQ(h.Call("kernel32.dll", "SleepEx", {kInfinite, Dirty(1)}), 50);
    h.ActAs(other);
    EXPECT_EQ(h.Call("kernel32.dll", "QueueUserAPC", {routine, main, 7}), 0);
    EXPECT_EQ(h.Rax(), 1u);
    EmuThread* m = h.mainThread;
    EXPECT_EQ(m->state, kEmuThreadReady);
    EXPECT_EQ(h.Rax(m), 0xC0u);
    EXPECT_EQ(m->apcPending, 1);
    ASSERT_EQ(m->apcCount, 1);
    const EmuApc& apc = m->apcs[m->apcStart];
    EXPECT_EQ(apc.routine, h.process->apcDispatchRoutine);
    EXPECT_EQ(apc.arguments[0], routine);
    EXPECT_EQ(apc.arguments[1], 7u);

    // An alert ends an alertable wait on an object with STATUS_ALERTED.
    m->apcCount = 0;
    m->apcPending = 0;
    const uint64_t event = Event();
    h.ActAs(m);
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObjectEx", {event, kInfinite, 1}), 50);
    h.ActAs(other);
    EXPECT_EQ(h.Call("ntdll.dll", "NtAlertThread", {main}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.Rax(m), 0x101u);
    EXPECT_EQ(m->state, kEmuThreadReady);
    EXPECT_EQ(m->alerted, 0);

    // Without an alertable wait the mark stays, and the next alertable delay
    // consumes it at once.
    EXPECT_EQ(h.Call("ntdll.dll", "NtAlertThread", {main}), 0);
    EXPECT_EQ(m->alerted, 1);
    h.ActAs(m);
    EXPECT_EQ(h.Call("kernel32.dll", "SleepEx", {100, 1}), 0);
    EXPECT_EQ(h.Rax(), 0x101u);
    EXPECT_EQ(m->alerted, 0);
    EXPECT_EQ(h.State(), kEmuThreadRunning);
}

TEST_P(Waits, TestAlertHasThreeOutcomes) {
    EmuThread* thread = h.Acting();
    thread->alerted = 1;
    EXPECT_EQ(h.Call("ntdll.dll", "NtTestAlert"), 0);
    EXPECT_EQ(h.Rax(), 0x101u);
    EXPECT_EQ(thread->alerted, 0);
    EXPECT_EQ(h.Call("ntdll.dll", "NtQueueApcThread", {~1ull, h.ReturnAddress(), 1, 2, 3}), 0);
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(thread->apcPending, 0) << "a thread that does not wait alertably keeps it queued";
    EXPECT_EQ(h.Call("ntdll.dll", "NtTestAlert"), 50);
    EXPECT_EQ(thread->apcPending, 1);
    thread->apcCount = 0;
    thread->apcPending = 0;
    EXPECT_EQ(h.Call("ntdll.dll", "NtTestAlert"), 0);
    EXPECT_EQ(h.Rax(), 0u);
}

TEST_P(Waits, TheRingHoldsFourApcsTheStartCallIncluded) {
    for (const bool started : {true, false}) {
        SCOPED_TRACE(started);
        const uint64_t handle = HandleOf(h.AddThread(started));
        const int room = started ? 4 : 3;
        for (int i = 0; i <= room; ++i) {
            EXPECT_EQ(h.Call("ntdll.dll", "NtQueueApcThread", {handle, h.ReturnAddress(), 0, 0, 0}), 0);
            EXPECT_EQ(h.Rax(), i < room ? 0u : 0xC0000001u) << i;
        }
        EXPECT_EQ(h.Call("kernel32.dll", "QueueUserAPC", {h.ReturnAddress(), handle, 0}), 0);
        EXPECT_EQ(h.Rax(), 0u);
    }
}

TEST_P(Waits, TheIdleWaitsExits) {
    EmuThread* idler = h.Acting();
    h.Cpu()->gpr[kCpuRax] = 0x55;
    EXPECT_EQ(h.Call("ntdll.dll", "z0", {1}), 0);
    EXPECT_EQ(h.Rax(), 0x55u) << "a non-zero argument returns at once";

    idler->apcCount = 1;
    EXPECT_EQ(h.Call("ntdll.dll", "z0", {0}), 50);
    EXPECT_EQ(h.Rax(), 1u);
    EXPECT_EQ(idler->apcPending, 1);
    idler->apcCount = 0;

    EXPECT_EQ(h.Call("ntdll.dll", "z0", {0}), 0) << "the only thread";
    EXPECT_EQ(h.Rax(), 0u);
    EXPECT_EQ(h.process->endReason, kEmuEndNothingToRun);

    EmuThread* other = h.AddThread();
    EXPECT_EQ(h.Call("ntdll.dll", "z0", {0}), 50) << "another thread can run";
    EXPECT_EQ(idler->idleWait, 1);

    // The other thread waits until a deadline: the idler waits past it.
    h.ActAs(other);
    EXPECT_EQ(h.Call("kernel32.dll", "Sleep", {30}), 50);
    const uint32_t deadline = other->wakeTime;
    h.ActAs(idler);
    EXPECT_EQ(h.Call("ntdll.dll", "z0", {0}), 50);
    EXPECT_EQ(h.State(), kEmuThreadWaiting);
    EXPECT_EQ(idler->wakeTime, deadline + 1);
    EXPECT_NE(h.Rax(), 0u);
    EmuEndWait(idler, 0x102);
    EmuEndWait(other, 0x102);

    // Waiting without a deadline, or idle too: nothing else can ever run.
    for (const bool otherIdles : {false, true}) {
        SCOPED_TRACE(otherIdles);
        h.ActAs(other);
        other->idleWait = otherIdles;
        if (!otherIdles) {
            EXPECT_EQ(h.Call("kernel32.dll", "Sleep", {kInfinite}), 50);
        }
        h.ActAs(idler);
        h.process->endReason = 0;
        EXPECT_EQ(h.Call("ntdll.dll", "z0", {0}), 0);
        EXPECT_EQ(h.Rax(), 0u);
        EXPECT_EQ(h.process->endReason, kEmuEndNothingToRun);
        if (!otherIdles)
            EmuEndWait(other, 0);
    }
}

// A file keeps no waiter queue: a wait on it is entered unqueued and ends
// by its time-out, and suspending and resuming that waiter writes nothing
// into the file's record.
TEST_P(Waits, ATimedWaitOnAFileLeavesItsRecordAlone) {
    h.AddThread();
    uint64_t file = 0;
    ASSERT_EQ(EmuFileOpen(h.process, "C:\\wait.txt", GENERIC_READ | 0x100000, FILE_SHARE_READ,
                          kFileOpenAlways, 0x80, &file, nullptr, 0),
              STATUS_SUCCESS);
    EmuObject* object = Object(file);
    object->signalState = 0;  // as while its I/O is pending
    std::vector<uint8_t> before(object->size);
    std::memcpy(before.data(), object, object->size);
    auto unchanged = [&] {
        // Beyond the reference the wait holds, not a byte differs.
        EXPECT_EQ(std::memcmp(before.data() + sizeof(EmuObject),
                              reinterpret_cast<uint8_t*>(object) + sizeof(EmuObject),
                              object->size - sizeof(EmuObject)),
                  0);
    };
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {file, 10}), 50);
    EXPECT_EQ(h.Acting()->waitingOn, nullptr);
    unchanged();
    EmuUnlinkWaiter(h.Acting());
    EmuRelinkWaiter(h.Acting());
    unchanged();
    EXPECT_EQ(h.State(), kEmuThreadWaiting);
    h.AddTicks(2);
    h.Pick();
    EXPECT_EQ(h.Pick(), h.mainThread);
    EXPECT_EQ(h.Rax(h.mainThread), 0x102u);
    EXPECT_EQ(EmuHandleClose(h.process, file), STATUS_SUCCESS);
}

TEST_P(Waits, WaitsOnAThreadAndAProcessEndWhenTheyEnd) {
    EmuThread* worker = h.AddThread();
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject", {HandleOf(worker), kInfinite}), 50);
    EmuTerminateThread(worker, 3, 0);
    EXPECT_EQ(h.State(h.mainThread), kEmuThreadReady);
    EXPECT_EQ(h.Rax(h.mainThread), 0u);

    // A second process with a thread of its own.
    ProcessCreateRecord record{};
    record.imagePath = h.process->imagePath;
    EmuProcess* child = nullptr;
    ASSERT_EQ(EmuCreateProcess(h.machine, &record, &child, nullptr), STATUS_SUCCESS);
    ThreadCreateRecord start{};
    start.process = child;
    EmuThread* childThread = nullptr;
    ASSERT_EQ(EmuCreateThread(h.machine, &start, &childThread), STATUS_SUCCESS);
    h.ClearEvents();
    h.ActAs(h.mainThread);
    EXPECT_EQ(h.Call("kernel32.dll", "WaitForSingleObject",
                     {h.Handle(&child->header, 0x1F0FFF), kInfinite}),
              50);
    EXPECT_EQ(h.Acting()->waitingOn, &child->header);
    EmuTerminateProcess(child, 9, 0);
    EXPECT_EQ(h.State(h.mainThread), kEmuThreadReady);
    EXPECT_EQ(h.Rax(h.mainThread), 0u);
}

}  // namespace
