// Synchronisation: acquisition rules, events, mutants and semaphores through
// handles, the wait block (enter, end, suspend and resume), message queues
// and thread timers, on threads of the test machine.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "machine/objects.h"
#include "machine/sync.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::TestMachine;

struct Sync : ::testing::Test {
    TestMachine test;
    EmuMachine* machine = test.machine;
    EmuProcess* process = test.NewProcess();
    EmuThread* a = test.NewThread(process);
    EmuThread* b = test.NewThread(process);
    EmuThread* c = test.NewThread(process);

    Sync() { machine->currentThread = a; }

    EmuObject* Object(uint64_t handle) {
        const HandleEntry* entry = EmuHandleLookup(process, handle);
        return entry ? entry->object : nullptr;
    }
    EmuEventObject* Event(bool signalled, bool manual, const char* name = nullptr) {
        uint64_t handle = 0;
        EmuEventObject* event = nullptr;
        EXPECT_EQ(EmuCreateEvent(process, signalled, manual, name, &event, &handle), 0);
        return event;
    }
    EmuMutant* Mutant(EmuThread* owner, uint64_t* handle = nullptr) {
        uint64_t local = 0;
        uint64_t* slot = handle ? handle : &local;
        EXPECT_EQ(EmuCreateMutant(owner ? owner : a, owner != nullptr, nullptr, slot), 0);
        return reinterpret_cast<EmuMutant*>(Object(*slot));
    }
    EmuSemaphore* Semaphore(uint32_t count) {
        uint64_t handle = 0;
        EXPECT_EQ(EmuCreateSemaphore(process, count, 10, nullptr, &handle), 0);
        return reinterpret_cast<EmuSemaphore*>(Object(handle));
    }
    uint64_t HandleOf(EmuObject* object) {
        uint64_t handle = 0;
        ++object->pointerCount;
        EXPECT_EQ(EmuHandleInsert(process, object, 0x1F0003, 0, 0, &handle), 0);
        return handle;
    }
    static void Wait(EmuThread* thread, EmuObject* object, uint64_t timeout = kEmuWaitForever) {
        thread->waitObjects[0] = object;
        thread->waitCount = 1;
        EmuEnterWait(thread, timeout);
    }
    static uint32_t Result(const EmuThread* thread) {
        return static_cast<uint32_t>(thread->context.gpr[0]);
    }
};

// Owner in the table: 0 none, 1 the acquiring thread a, 2 another thread b.
struct Acquisition {
    const char* what;
    std::function<EmuObject*(Sync&)> make;
    NTSTATUS status;
    uint8_t signalAfter;
    int ownerAfter;
    uint32_t countAfter;  // mutant recursion or semaphore count
};

TEST_F(Sync, AcquisitionFollowsEachTypesRule) {
    auto ownedBy = [](Sync& s, EmuThread* owner, uint32_t recursion) {
        EmuMutant* mutant = s.Mutant(owner);
        mutant->recursion = recursion;
        return &mutant->header;
    };
    const Acquisition rows[] = {
        {"auto event, set", [](Sync& s) { return &s.Event(true, false)->header; }, 0, 0, 0, 0},
        {"auto event, clear", [](Sync& s) { return &s.Event(false, false)->header; },
         STATUS_UNSUCCESSFUL, 0, 0, 0},
        {"manual event, set", [](Sync& s) { return &s.Event(true, true)->header; }, 0, 1, 0, 0},
        {"free mutant", [](Sync& s) { return &s.Mutant(nullptr)->header; }, 0, 0, 1, 1},
        {"own mutant", [&](Sync& s) { return ownedBy(s, s.a, 1); }, 0, 0, 1, 2},
        {"own mutant at 0x80000000", [&](Sync& s) { return ownedBy(s, s.a, 0x80000000); }, 0, 0, 1,
         0x80000001},
        {"own mutant at 0x80000001", [&](Sync& s) { return ownedBy(s, s.a, 0x80000001); },
         STATUS_MUTANT_LIMIT_EXCEEDED, 0, 1, 0x80000001},
        {"foreign mutant", [&](Sync& s) { return ownedBy(s, s.b, 1); }, STATUS_UNSUCCESSFUL, 0, 2,
         1},
        {"abandoned mutant",
         [](Sync& s) {
             EmuMutant* mutant = s.Mutant(nullptr);
             mutant->abandoned = 1;
             return &mutant->header;
         },
         STATUS_ABANDONED_WAIT_0, 0, 1, 1},
        {"semaphore of 2", [](Sync& s) { return &s.Semaphore(2)->header; }, 0, 1, 0, 1},
        {"semaphore of 1", [](Sync& s) { return &s.Semaphore(1)->header; }, 0, 0, 0, 0},
        {"semaphore of 0", [](Sync& s) { return &s.Semaphore(0)->header; }, STATUS_UNSUCCESSFUL, 0,
         0, 0},
        {"ended thread",
         [](Sync& s) {
             s.c->header.signalState = 1;
             return &s.c->header;
         },
         0, 1, 0, 0},
        {"running thread", [](Sync& s) { return &s.c->header; }, STATUS_UNSUCCESSFUL, 0, 0, 0},
    };
    for (const Acquisition& row : rows) {
        SCOPED_TRACE(row.what);
        c->header.signalState = 0;
        EmuObject* object = row.make(*this);
        EXPECT_EQ(EmuSatisfyWait(a, object), row.status);
        EXPECT_EQ(object->signalState, row.signalAfter);
        if (object->type == kEmuTypeMutant) {
            auto* mutant = reinterpret_cast<EmuMutant*>(object);
            EmuThread* owners[] = {nullptr, a, b};
            EXPECT_EQ(mutant->owner, owners[row.ownerAfter]);
            EXPECT_EQ(mutant->recursion, row.countAfter);
            EXPECT_EQ(mutant->abandoned, 0);
        } else if (object->type == kEmuTypeSemaphore) {
            EXPECT_EQ(reinterpret_cast<EmuSemaphore*>(object)->count, row.countAfter);
        }
    }
    // Every mutant a took is on its list once, in order.
    uint32_t listed = 0;
    for (EmuMutant* mutant = a->firstOwnedMutant; mutant; mutant = mutant->nextOwned)
        ++listed;
    EXPECT_EQ(listed, a->ownedMutantCount);
    EXPECT_EQ(listed, 5u);
}

TEST_F(Sync, AnAutoResetEventWakesOneWaiterAndAManualResetEventWakesAll) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        EmuEventObject* event = Event(false, manual);
        const uint64_t handle = HandleOf(&event->header);
        Wait(b, &event->header);
        Wait(c, &event->header);
        EXPECT_EQ(Result(b), STATUS_PENDING);
        EXPECT_EQ(b->state, kEmuThreadWaiting);
        EXPECT_EQ(EmuEventObjectSet(process, handle, 1), 0);
        EXPECT_EQ(b->state, kEmuThreadReady);
        EXPECT_EQ(Result(b), 0u);
        EXPECT_EQ(c->state, manual ? kEmuThreadReady : kEmuThreadWaiting);
        EXPECT_EQ(event->header.signalState, manual ? 1 : 0);
        EXPECT_EQ(event->waiters.head, manual ? nullptr : c);
        if (!manual) {
            // Resetting and setting a set event wake nobody; the next change does.
            EXPECT_EQ(EmuEventObjectSet(process, handle, 0), 0);
            EXPECT_EQ(c->state, kEmuThreadWaiting);
            event->header.signalState = 1;
            EXPECT_EQ(EmuEventObjectSet(process, handle, 1), 0);
            EXPECT_EQ(c->state, kEmuThreadWaiting);
            event->header.signalState = 0;
            EXPECT_EQ(EmuEventObjectSet(process, handle, 1), 0);
            EXPECT_EQ(c->state, kEmuThreadReady);
        }
        EXPECT_EQ(event->waiters.head, nullptr);
        EXPECT_EQ(event->waiters.tail, nullptr);
    }
}

TEST_F(Sync, SettingAnEventChecksTheHandle) {
    EmuEventObject* event = Event(false, false);
    uint64_t weak = 0;
    ++event->header.pointerCount;
    ASSERT_EQ(EmuHandleInsert(process, &event->header, 0x1, 0, 0, &weak), 0);
    uint64_t mutant = 0;
    Mutant(nullptr, &mutant);
    EXPECT_EQ(EmuEventObjectSet(process, 0x1234, 1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(EmuEventObjectSet(process, mutant, 1), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(EmuEventObjectSet(process, weak, 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(event->header.signalState, 0);
}

TEST_F(Sync, AMutantTakenTwiceNeedsTwoReleasesAndPassesToItsWaiter) {
    uint64_t handle = 0;
    EmuMutant* mutant = Mutant(a, &handle);
    EXPECT_EQ(EmuSatisfyWait(a, &mutant->header), 0);
    Wait(b, &mutant->header);
    EXPECT_EQ(EmuMutantRelease(b, handle), STATUS_MUTANT_NOT_OWNED);
    EXPECT_EQ(EmuMutantRelease(a, handle), 0);
    EXPECT_EQ(b->state, kEmuThreadWaiting);
    EXPECT_EQ(EmuMutantRelease(a, handle), 0);
    EXPECT_EQ(EmuMutantRelease(a, handle), STATUS_MUTANT_NOT_OWNED);
    EXPECT_EQ(a->ownedMutantCount, 0u);
    EXPECT_EQ(a->firstOwnedMutant, nullptr);
    // The waiter owns it at once.
    EXPECT_EQ(b->state, kEmuThreadReady);
    EXPECT_EQ(Result(b), 0u);
    EXPECT_EQ(mutant->owner, b);
    EXPECT_EQ(mutant->recursion, 1u);
    EXPECT_EQ(mutant->header.signalState, 0);
    EXPECT_EQ(b->firstOwnedMutant, mutant);
    EXPECT_EQ(EmuMutantRelease(b, handle), 0);
    EXPECT_EQ(mutant->header.signalState, 1);
    EXPECT_EQ(mutant->owner, nullptr);
    EXPECT_EQ(EmuMutantRelease(a, 0x1234), STATUS_INVALID_HANDLE);
}

TEST_F(Sync, AnAbandonedMutantPassesToItsWaiterOrReportsItOnce) {
    // With a waiter: the waiter owns it and its wait ends with 128.
    EmuMutant* first = Mutant(a);
    EmuMutant* second = Mutant(a);
    Wait(b, &first->header);
    EmuAbandonMutants(a);
    EXPECT_EQ(a->ownedMutantCount, 0u);
    EXPECT_EQ(a->firstOwnedMutant, nullptr);
    EXPECT_EQ(a->lastOwnedMutant, nullptr);
    EXPECT_EQ(Result(b), uint32_t(STATUS_ABANDONED_WAIT_0));
    EXPECT_EQ(first->owner, b);
    EXPECT_EQ(first->abandoned, 0);
    // Without one: free and abandoned; 128 once, then 0.
    EXPECT_EQ(second->owner, nullptr);
    EXPECT_EQ(second->header.signalState, 1);
    EXPECT_EQ(EmuSatisfyWait(c, &second->header), STATUS_ABANDONED_WAIT_0);
    EmuAbandonMutants(c);
    EXPECT_EQ(EmuSatisfyWait(b, &second->header), STATUS_ABANDONED_WAIT_0);
    EXPECT_EQ(EmuSatisfyWait(b, &second->header), 0);
    EXPECT_EQ(b->ownedMutantCount, 2u);
}

TEST_F(Sync, DestroyingAnOwnedMutantTakesItOffTheOwnersList) {
    uint64_t handle = 0;
    EmuMutant* kept = Mutant(a);
    Mutant(a, &handle);
    EXPECT_EQ(a->ownedMutantCount, 2u);
    EXPECT_EQ(EmuHandleClose(process, handle), 0);
    EXPECT_EQ(a->ownedMutantCount, 1u);
    EXPECT_EQ(a->firstOwnedMutant, kept);
    EXPECT_EQ(a->lastOwnedMutant, kept);
}

TEST_F(Sync, ASemaphoreOfTwoSatisfiesTwoWaitsAndBlocksTheThird) {
    EmuSemaphore* semaphore = Semaphore(2);
    EXPECT_EQ(EmuSatisfyWait(a, &semaphore->header), 0);
    EXPECT_EQ(EmuSatisfyWait(b, &semaphore->header), 0);
    EXPECT_EQ(EmuSatisfyWait(c, &semaphore->header), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(semaphore->count, 0u);
    EXPECT_EQ(semaphore->header.signalState, 0);
    Wait(c, &semaphore->header);
    EXPECT_EQ(semaphore->waiters.head, c);
    // Neither the create nor the acquisition checks the count against the maximum.
    uint64_t handle = 0;
    EXPECT_EQ(EmuCreateSemaphore(process, 7, 3, nullptr, &handle), 0);
    EXPECT_EQ(reinterpret_cast<EmuSemaphore*>(Object(handle))->count, 7u);
}

TEST_F(Sync, NamedObjectsAreFoundByTheirLastComponentWithinTheirType) {
    uint64_t first = 0;
    uint64_t second = 0;
    EmuEventObject* made = nullptr;
    EmuEventObject* again = nullptr;
    EXPECT_EQ(EmuCreateEvent(process, 0, 1, "Global\\Marker", &made, &first), 0);
    EXPECT_EQ(EmuCreateEvent(process, 1, 0, "\\BaseNamedObjects\\MARKER", &again, &second),
              STATUS_OBJECT_NAME_EXISTS);
    EXPECT_NE(first, second);
    EXPECT_EQ(again, made);
    EXPECT_EQ(Object(second), &made->header);
    EXPECT_EQ(made->header.signalState, 0);  // the second call's state is ignored
    EXPECT_EQ(made->manualReset, 1);
    EXPECT_EQ(EmuHandleLookup(process, second)->access, kEventAllAccess);

    // A mutant of the same name is an object of its own; opening stays in type.
    uint64_t mutant = 0;
    EXPECT_EQ(EmuCreateMutant(b, 1, "Marker", &mutant), 0);
    EXPECT_NE(Object(mutant), &made->header);
    EXPECT_EQ(EmuHandleLookup(process, mutant)->access, kMutantAllAccess);
    uint64_t opened = 0;
    EXPECT_EQ(EmuOpenMutant(a, 0x100000, "Local\\marker", &opened), 0);
    EXPECT_EQ(Object(opened), Object(mutant));
    EXPECT_EQ(EmuHandleLookup(process, opened)->access, 0x100000u);
    EXPECT_EQ(EmuOpenEvent(process, kAccessMaximumAllowed, "marker", &opened), 0);
    EXPECT_EQ(Object(opened), &made->header);
    // An existing mutant is only opened: its owner stays.
    EXPECT_EQ(EmuCreateMutant(a, 1, "Marker", &opened), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(reinterpret_cast<EmuMutant*>(Object(mutant))->owner, b);
    EXPECT_EQ(a->ownedMutantCount, 0u);

    EXPECT_EQ(EmuOpenSemaphore(process, 0x1, "Marker", &opened), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(opened, 0u);
    EXPECT_EQ(EmuOpenEvent(process, 0x4, "Marker", &opened), STATUS_ACCESS_DENIED);
    // An empty last component names nothing: each create makes a new object.
    uint64_t empty1 = 0;
    uint64_t empty2 = 0;
    EXPECT_EQ(EmuCreateSemaphore(process, 1, 1, "Local\\", &empty1), 0);
    EXPECT_EQ(EmuCreateSemaphore(process, 1, 1, "Local\\", &empty2), 0);
    EXPECT_NE(Object(empty1), Object(empty2));
    EXPECT_EQ(EmuOpenSemaphore(process, 0x1, "Local\\", &opened), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Sync, CreationFailsCleanlyAtTheLimits) {
    const uint32_t objects = machine->objectCount;
    process->handles.limit = process->handles.inUse;
    uint64_t handle = 7;
    EXPECT_EQ(EmuCreateEvent(process, 0, 0, "full", nullptr, &handle),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(handle, 0u);
    process->handles.limit = 64;
    machine->settings.poolQuota = machine->poolBytesInUse;
    EXPECT_EQ(EmuCreateMutant(a, 1, nullptr, &handle), STATUS_NO_MEMORY);
    EXPECT_EQ(a->ownedMutantCount, 0u);
    EXPECT_EQ(machine->objectCount, objects);
}

TEST_F(Sync, AWaitAnyAcquiresOnlyTheFirstSignalledObject) {
    EmuObject* objects[] = {&Event(false, false)->header, &Event(true, false)->header,
                            &Event(true, false)->header};
    for (int i = 0; i < 3; ++i)
        b->waitObjects[i] = objects[i];
    b->waitCount = 3;
    EmuEnterWait(b, kEmuWaitForever);
    EXPECT_EQ(objects[1]->pointerCount, 2u);
    EXPECT_EQ(objects[1]->handleCount, 1u);
    EXPECT_EQ(reinterpret_cast<EmuEventObject*>(objects[1])->waiters.head, nullptr);
    EmuAcquireWaitObjects(b, 1);
    EmuEndWait(b, 1);
    EXPECT_EQ(Result(b), 1u);
    EXPECT_EQ(objects[1]->signalState, 0);
    EXPECT_EQ(objects[2]->signalState, 1);
    for (EmuObject* object : objects)
        EXPECT_EQ(object->pointerCount, 1u);
}

TEST_F(Sync, AWaitAllAcquiresEveryObjectWithoutStatuses) {
    EmuMutant* abandoned = Mutant(nullptr);
    abandoned->abandoned = 1;
    EmuMutant* full = Mutant(b);
    full->recursion = 0x80000001;
    EmuMutant* own = Mutant(b);
    EmuSemaphore* semaphore = Semaphore(3);
    EmuEventObject* manual = Event(true, true);
    EmuEventObject* automatic = Event(true, false);
    EmuObject* objects[] = {&abandoned->header, &full->header,   &own->header,
                            &semaphore->header, &manual->header, &automatic->header};
    for (int i = 0; i < 6; ++i)
        b->waitObjects[i] = objects[i];
    b->waitCount = 6;
    b->waitAll = 1;
    EmuEnterWait(b, 10000);
    EmuAcquireWaitObjects(b, 0);
    EmuEndWait(b, 0);
    EXPECT_EQ(abandoned->owner, b);
    EXPECT_EQ(abandoned->abandoned, 0);
    EXPECT_EQ(full->recursion, 0x80000001u);
    EXPECT_EQ(own->recursion, 2u);
    EXPECT_EQ(semaphore->count, 2u);
    EXPECT_EQ(manual->header.signalState, 1);
    EXPECT_EQ(automatic->header.signalState, 0);
    EXPECT_EQ(b->waitCount, 0u);
}

TEST_F(Sync, APureDelayHoldsNoObjectAndEndsOnlyByItsTimeOut) {
    EmuEventObject* event = Event(false, true);
    const uint64_t handle = HandleOf(&event->header);
    b->waitCount = 0;
    EmuEnterWait(b, 50000000);
    EXPECT_EQ(b->state, kEmuThreadWaiting);
    EXPECT_EQ(b->wakeTime, machine->uptimeBase + 5000);
    EXPECT_EQ(EmuEventObjectSet(process, handle, 1), 0);
    EXPECT_EQ(EmuDequeueWaiter(&event->header), nullptr);
    EmuRelinkWaiter(b);
    EXPECT_EQ(b->state, kEmuThreadWaiting);
    EXPECT_EQ(event->header.pointerCount, 2u);
    EmuEndWait(b, STATUS_TIMEOUT);
    EXPECT_EQ(Result(b), uint32_t(STATUS_TIMEOUT));
    EXPECT_EQ(b->state, kEmuThreadReady);
}

struct TimeOut {
    const char* what;
    uint32_t totalTicks;
    uint32_t uptimeBase;
    uint64_t timeout;
    uint32_t wakeTick;
    uint32_t wakeTime;
};

TEST_F(Sync, EnteringAWaitSetsBothDeadlines) {
    const TimeOut rows[] = {
        {"endless", 1000, 5000, kEmuWaitForever, kEmuNever, kEmuNever},
        {"none", 1000, 5000, 0, 1000, 5000},
        {"1 ms", 1000, 5000, 10000, 1000, 5001},
        {"1 s", 1000, 5000, 10000000, 1000 + 152, 6000},
        // The wake time counts from the base, not from the base plus the ticks.
        {"ticks past the base", 3000000000u, 5000, 10000000, 3000000152u, 6000},
        {"ticks reach 0xFFFFFFFF", 0xFFFF0000u, 5000, 0xFFFFull << 16, kEmuNever, 5000 + 429490},
        {"ticks beyond", 0xFFFF0000u, 5000, 0x10000ull << 16, kEmuNever, 5000 + 429496},
        {"wake time wraps", 1000, 0xFFFFFF00u, 0x100ull * 10000, 1000 + 39, kEmuNever},
        {"wake time just fits", 1000, 0xFFFFFF00u, 0xFEull * 10000, 1000 + 38, 0xFFFFFFFEu},
        {"huge", 1000, 5000, 0x7FFFFFFFFFFFFFFFull, kEmuNever, kEmuNever},
    };
    EmuEventObject* event = Event(false, false);
    for (const TimeOut& row : rows) {
        SCOPED_TRACE(row.what);
        machine->totalTicks = row.totalTicks;
        machine->uptimeBase = row.uptimeBase;
        Wait(b, &event->header, row.timeout);
        EXPECT_EQ(b->wakeTick, row.wakeTick);
        EXPECT_EQ(b->wakeTime, row.wakeTime);
        EXPECT_EQ(Result(b), uint32_t(STATUS_PENDING));
        EXPECT_EQ(b->state, kEmuThreadWaiting);
        EXPECT_EQ(b->waitingOn, &event->header);
        EmuEndWait(b, STATUS_TIMEOUT);
        EXPECT_EQ(b->waitingOn, nullptr);
    }
    EXPECT_EQ(event->header.pointerCount, 1u);
    EXPECT_EQ(event->waiters.head, nullptr);
}

TEST_F(Sync, AWaitKeepsItsObjectAliveAfterTheLastHandleCloses) {
    uint64_t handle = 0;
    EmuMutant* mutant = Mutant(a, &handle);
    Wait(b, &mutant->header);
    const uint32_t objects = machine->objectCount;
    EXPECT_EQ(EmuHandleClose(process, handle), 0);
    EXPECT_EQ(machine->objectCount, objects);
    EXPECT_EQ(mutant->header.handleCount, 0u);
    EXPECT_EQ(mutant->waiters.head, b);
    // The wait ends by time-out: its reference was the last, and the mutant
    // leaves its owner's list as it goes.
    EmuEndWait(b, STATUS_TIMEOUT);
    EXPECT_EQ(machine->objectCount, objects - 1);
    EXPECT_EQ(a->ownedMutantCount, 0u);
    EXPECT_EQ(a->firstOwnedMutant, nullptr);
}

TEST_F(Sync, AbandoningHandsOverAMutantOnlyTheWaitHeld) {
    uint64_t handle = 0;
    EmuMutant* mutant = Mutant(a, &handle);
    Wait(b, &mutant->header);
    EXPECT_EQ(EmuHandleClose(process, handle), 0);
    const uint32_t objects = machine->objectCount;
    EmuAbandonMutants(a);
    EXPECT_EQ(machine->objectCount, objects - 1);
    EXPECT_EQ(Result(b), uint32_t(STATUS_ABANDONED_WAIT_0));
    EXPECT_EQ(b->ownedMutantCount, 0u);
    EXPECT_EQ(b->firstOwnedMutant, nullptr);
}

struct Relink {
    const char* what;
    bool signalled;
    uint32_t ticks;  // the machine's when the thread resumes
    uint8_t state;
    bool queued;
};

TEST_F(Sync, ResumingAWaiterRequeuesItOrEndsTheWait) {
    const Relink rows[] = {
        {"unsignalled", false, 0, kEmuThreadWaiting, true},
        {"signalled before the wake tick", true, 100, kEmuThreadReady, false},
        {"signalled at the wake tick", true, 152, kEmuThreadWaiting, false},
    };
    for (const Relink& row : rows) {
        SCOPED_TRACE(row.what);
        EmuEventObject* event = Event(false, false);
        machine->totalTicks = 0;
        Wait(b, &event->header, 10000000);  // wake tick 152
        Wait(c, &event->header);
        EmuUnlinkWaiter(b);
        EXPECT_EQ(event->waiters.head, c);
        EXPECT_EQ(b->state, kEmuThreadWaiting);
        event->header.signalState = row.signalled;
        machine->totalTicks = row.ticks;
        EmuRelinkWaiter(b);
        EXPECT_EQ(b->state, row.state);
        EXPECT_EQ(event->waiters.tail, row.queued ? b : c);
        if (row.state == kEmuThreadReady) {
            EXPECT_EQ(Result(b), 0u);
            EXPECT_EQ(event->header.signalState, 0);  // acquired
        } else {
            EmuEndWait(b, STATUS_TIMEOUT);
        }
        EmuEndWait(c, STATUS_TIMEOUT);
        EXPECT_EQ(event->waiters.head, nullptr);
        EXPECT_EQ(event->header.pointerCount, 1u);
    }
}

TEST_F(Sync, AThreadQueueHoldsAHundredMessages) {
    machine->totalTicks = 7000000;
    for (uint32_t i = 0; i < kEmuMessageLimit; ++i)
        ASSERT_EQ(EmuPostThreadMessage(b, 0x10, 0x400 + i, i, ~uint64_t(i)), 0);
    EXPECT_EQ(EmuPostThreadMessage(b, 0x10, 0x999, 0, 0), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(b->messageCount, kEmuMessageLimit);
    const EmuThreadMessage* first = b->firstMessage;
    EXPECT_EQ(first->message, 0x400u);
    EXPECT_EQ(first->window, 0x10u);
    EXPECT_EQ(first->lParam, ~uint64_t(0));
    EXPECT_EQ(first->time, machine->uptimeBase + 7);
    EXPECT_EQ(b->lastMessage->message, 0x400u + kEmuMessageLimit - 1);
    EmuRemoveThreadMessage(b, first->next);
    EXPECT_EQ(b->firstMessage->next->message, 0x402u);
    EXPECT_EQ(EmuPostThreadMessage(b, 0, 0x999, 0, 0), 0);
    EXPECT_EQ(b->lastMessage->message, 0x999u);
    EXPECT_EQ(c->messageCount, 0u);
}

struct TimerCase {
    const char* what;
    uint32_t elapsed;  // ms since the last firing, in periods of 50 ms plus a rest
    uint32_t posted;
    uint32_t lastFiringAdvance;
};

TEST_F(Sync, ATimerPostsOneMessagePerPeriodStrictlyPassed) {
    const TimerCase rows[] = {
        {"one period", 50, 0, 0},
        {"just past one period", 51, 1, 50},
        {"3p", 150, 2, 100},
        {"3p + 1", 151, 3, 150},
    };
    for (const TimerCase& row : rows) {
        SCOPED_TRACE(row.what);
        machine->uptimeBase = 1000;
        machine->totalTicks = 0;
        EmuTimer* timer = EmuAddTimer(b, 0x20, 0x1234, 0x401000, 7, 50);
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(timer->lastFiring, 1000u);
        machine->uptimeBase += row.elapsed;
        EmuFireDueTimers(machine);
        EXPECT_EQ(b->messageCount, row.posted);
        EXPECT_EQ(timer->lastFiring, 1000 + row.lastFiringAdvance);
        for (const EmuThreadMessage* m = b->firstMessage; m; m = m->next) {
            EXPECT_EQ(m->message, kWmTimer);
            EXPECT_EQ(m->window, 0x20u);
            EXPECT_EQ(m->wParam, 0x1234u);
            EXPECT_EQ(m->lParam, 0x401000u);
            EXPECT_EQ(m->time, 1000 + row.elapsed);
        }
        EmuFreeThreadMessages(b);
        EmuRemoveTimer(machine, timer);
    }
    EXPECT_EQ(machine->timerCount, 0u);
}

TEST_F(Sync, AClockJumpPostsNoMoreThanTheQueueHolds) {
    machine->uptimeBase = 1000;
    EmuTimer* timer = EmuAddTimer(b, 0, 1, 2, 3, 50);
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(EmuPostThreadMessage(b, 0, 0x400, 0, 0), 0);
    machine->uptimeBase += 0x80000000u;
    EmuFireDueTimers(machine);
    EXPECT_EQ(b->messageCount, kEmuMessageLimit);
    // Every due period counts as fired, posted or not.
    const uint32_t due = (0x80000000u - 1) / 50;
    EXPECT_EQ(timer->lastFiring, 1000 + due * 50);
    EmuFreeThreadMessages(b);
    EmuFireDueTimers(machine);
    EXPECT_EQ(b->messageCount, 0u);
    machine->uptimeBase = timer->lastFiring + 50;
    EmuFireDueTimers(machine);
    EXPECT_EQ(b->messageCount, 0u);
    machine->uptimeBase += 1;
    EmuFireDueTimers(machine);
    EXPECT_EQ(b->messageCount, 1u);
    // A clock taken back fires nothing.
    machine->uptimeBase = 500;
    EmuFireDueTimers(machine);
    EXPECT_EQ(b->messageCount, 1u);
}

TEST_F(Sync, TimersAreBoundedAndGoWithTheirThread) {
    for (uint32_t i = 0; i < kEmuTimerLimit; ++i)
        ASSERT_NE(EmuAddTimer(i % 2 ? b : c, 0, i, 0, 0, 0), nullptr);
    EXPECT_EQ(EmuAddTimer(b, 0, 100, 0, 0, 50), nullptr);
    EXPECT_EQ(machine->firstTimer->period, 1u);  // at least 1 ms
    EmuRemoveThreadTimers(machine, b);
    EXPECT_EQ(machine->timerCount, kEmuTimerLimit / 2);
    for (EmuTimer* timer = machine->firstTimer; timer; timer = timer->next)
        EXPECT_EQ(timer->owner, c);
    EXPECT_EQ(machine->lastTimer->timerId, kEmuTimerLimit - 2);
}

}  // namespace
