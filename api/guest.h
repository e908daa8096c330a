// What every handler reads of its caller: the thread, process and machine
// the dispatcher keeps in the context's user slots, and the caller's width.
#pragma once

#include <cstdint>

#include "api/tables.h"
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

// A 32-bit caller's handle, socket or signed value as the 64-bit value it
// stands for, so -1 and -2 stay what they are.
inline uint64_t ApiSignExtended(const CpuContext* context, uint64_t value) {
    return ApiLongMode(context) ? value : static_cast<uint64_t>(static_cast<int32_t>(value));
}

// A guest read or write that failed: the status goes into the context for
// the dispatcher to raise, and back to the handler to return.
inline ApiStatus ApiFault(CpuContext* context, CpuStatus status) {
    context->lastStatus = status;
    return status;
}

// A guest pointer or pointer-sized count (SIZE_T, ULONG_PTR) in the
// caller's width, zero-extended when read. The access's own status comes
// back: a handler that must raise it hands it to ApiFault.
inline CpuStatus ApiReadPointer(CpuContext* context, uint64_t address, uint64_t* value) {
    *value = 0;
    return context->read(context, address, ApiPointerWidth(context), value);
}
inline CpuStatus ApiWritePointer(CpuContext* context, uint64_t address, uint64_t value) {
    return context->write(context, address, ApiPointerWidth(context), &value);
}

// Moves the caller into image code: the image's base plus the stub RVA of the
// row for the caller's bitness, the caller's stack left as it is.
inline ApiStatus ApiContinueAt(CpuContext* context, uint64_t imageBase, ApiId id) {
    const ApiRow* row = ApiRowOf(id);
    context->rip = imageBase + (ApiLongMode(context) ? row->rva_x64 : row->rva_x86);
    return kCpuStatusRipSet;
}
