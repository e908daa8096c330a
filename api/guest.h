// What every handler reads of its caller: the thread, process and machine
// the dispatcher keeps in the context's user slots, and the caller's width.
#pragma once

#include <cstdint>

#include "cpu/cpu.h"
#include "machine/emu.h"

inline EmuThread* ApiCallerThread(const CpuContext* context) {
    return reinterpret_cast<EmuThread*>(context->userSlots[kEmuSlotThread]);
}

inline EmuProcess* ApiCallerProcess(const CpuContext* context) {
    return reinterpret_cast<EmuProcess*>(context->userSlots[kEmuSlotProcess]);
}

inline EmuMachine* ApiCallerMachine(const CpuContext* context) {
    return reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine]);
}

inline bool ApiLongMode(const CpuContext* context) {
    return context->mode == kCpuModeLong;
}

// Bytes of a guest pointer in the caller's layout.
inline uint32_t ApiPointerWidth(const CpuContext* context) {
    return ApiLongMode(context) ? 8 : 4;
}
