// The event queue: order, recycling through the free list, and behaviour alerts.
#include <gtest/gtest.h>

#include "machine/emu.h"
#include "tests/machine/support/test_machine.h"

namespace {

using machinetest::TestMachine;

TEST(Events, QueueInOrderAndRecycleRecordsBeforeAllocating) {
    TestMachine test;
    EmuMachine* machine = test.machine;
    EmuEvent* first = EmuQueueEvent(machine, kEmuEventProcessCreated);
    EmuEvent* second = EmuQueueEvent(machine, kEmuEventFileWritten);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(machine->firstEvent, first);
    EXPECT_EQ(first->link, second);
    EXPECT_EQ(machine->lastEvent, second);
    EXPECT_EQ(second->code, kEmuEventFileWritten);
    second->payload.file.size = 77;
    second->process = reinterpret_cast<EmuProcess*>(machine);

    EmuRecycleEvents(machine);
    EXPECT_EQ(machine->firstEvent, nullptr);
    EXPECT_EQ(machine->lastEvent, nullptr);
    // Records come back from the free list, cleared.
    EmuEvent* again = EmuQueueEvent(machine, kEmuEventStop);
    EmuEvent* more = EmuQueueEvent(machine, kEmuEventStop);
    EXPECT_TRUE((again == first || again == second) && (more == first || more == second));
    EXPECT_NE(again, more);
    for (EmuEvent* event : {again, more}) {
        EXPECT_EQ(event->process, nullptr);
        EXPECT_EQ(event->payload.file.size, 0u);
    }
    EXPECT_EQ(more->link, nullptr);
    EXPECT_EQ(again->link, more);
    EmuFreeEvents(machine);
    EXPECT_EQ(machine->freeEvents, nullptr);
}

TEST(Events, BehaviourAlertCarriesBothWordsAndTheContextsProcessAndThread) {
    TestMachine test;
    EmuProcess* process = test.NewProcess();
    EmuThread* thread = test.NewThread(process);
    test.machine->behaviourFlags[0] = kEmuBehaviourFileTime;
    test.machine->behaviourFlags[1] = kEmuBehaviourEndedEarly | 0x4;
    EmuQueueBehaviourAlert(&thread->context);
    EmuEvent* event = test.machine->firstEvent;
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->code, kEmuEventAlert);
    EXPECT_EQ(event->process, process);
    EXPECT_EQ(event->thread, thread);
    EXPECT_EQ(event->payload.alert.behaviour,
              kEmuBehaviourFileTime | kEmuBehaviourEndedEarly | 0x4);
    EXPECT_EQ(event->payload.alert.apiId, 0u);
}

}  // namespace
