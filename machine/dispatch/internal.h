// What the trap and API dispatchers share.
#pragma once

#include "machine/emu.h"

inline EmuMachine* MachineOf(const CpuContext* context) {
    return reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
}
inline EmuProcess* ProcessOf(const CpuContext* context) {
    return reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
}
inline EmuThread* ThreadOf(const CpuContext* context) {
    return reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
}

// A queued event for the context's process and thread; null without memory.
inline EmuEvent* EmuQueueContextEvent(CpuContext* context, uint8_t code) {
    EmuEvent* event = EmuQueueEvent(MachineOf(context), code);
    if (event) {
        event->process = ProcessOf(context);
        event->thread = ThreadOf(context);
    }
    return event;
}
