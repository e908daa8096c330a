// The machine's event queue: records are appended at the tail, handed to the
// host from the head, and recycled through a free list until the machine goes.
#include <cstring>

#include "machine/emu.h"
#include "native/crt.h"

EmuEvent* EmuQueueEvent(EmuMachine* machine, uint8_t code) {
    EmuEvent* event = machine->freeEvents;
    if (event)
        machine->freeEvents = event->link;
    else if (!(event = static_cast<EmuEvent*>(CrtHeapAlloc(sizeof(EmuEvent)))))
        return nullptr;
    std::memset(event, 0, sizeof(EmuEvent));
    event->code = code;
    if (machine->lastEvent)
        machine->lastEvent->link = event;
    else
        machine->firstEvent = event;
    machine->lastEvent = event;
    return event;
}

void EmuRecycleEvents(EmuMachine* machine) {
    while (EmuEvent* event = machine->firstEvent) {
        machine->firstEvent = event->link;
        event->link = machine->freeEvents;
        machine->freeEvents = event;
    }
    machine->lastEvent = nullptr;
}

EmuEvent* EmuQueueBehaviourAlert(CpuContext* context) {
    auto* machine = reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
    EmuEvent* event = EmuQueueEvent(machine, kEmuEventAlert);
    if (!event)
        return nullptr;
    event->process = reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
    event->thread = reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
    event->payload.alert.behaviour = machine->behaviourFlags[0] | machine->behaviourFlags[1];
    return event;
}

void EmuFreeEvents(EmuMachine* machine) {
    EmuRecycleEvents(machine);
    while (EmuEvent* event = machine->freeEvents) {
        machine->freeEvents = event->link;
        CrtHeapFree(event);
    }
}
