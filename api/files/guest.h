// What every handle and file handler uses: the caller's records,
// its layout, and guest values read and written in the caller's width.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "api/guest.h"
#include "api/text.h"
#include "machine/dispatch.h"
#include "machine/emu.h"
#include "machine/files.h"
#include "machine/host.h"

namespace apifiles {

// An unsigned little-endian value of 1 to 8 bytes; 0 after a fault.
inline CpuStatus ReadValue(CpuContext* context, uint64_t address, uint32_t width, uint64_t* value) {
    *value = 0;
    const CpuStatus status = context->read(context, address, width, value);
    if (status)
        *value = 0;
    return status;
}

// Optional outputs: a fault is ignored.
inline void WriteValue(CpuContext* context, uint64_t address, uint32_t width, uint64_t value) {
    context->write(context, address, width, &value);
}

// The behaviour trace is kept only under run mode 0x1000.
inline bool Tracing(CpuContext* context) {
    return reinterpret_cast<EmuMachine*>(context->userSlots[kEmuSlotMachine])->runMode & kRunTrace;
}

inline void Trace(CpuContext* context, uint16_t word) {
    if (Tracing(context))
        EmuTraceWord(context, word);
}

// An open's first words: the API's code, the name's hash and an argument.
inline void TraceOpen(CpuContext* context, uint16_t code, const char* name, uint32_t argument) {
    if (!Tracing(context))
        return;
    EmuTraceWord(context, code);
    EmuTraceHashString(context, name);
    EmuTraceWord(context, static_cast<uint16_t>(argument));
}

// A read or a write between a file and guest memory; a position of ~0 is
// the file object's own.
using Transfer = NTSTATUS (*)(CpuContext* context, uint64_t handle, uint64_t position,
                              uint64_t guestAddress, uint32_t length, uint32_t* count);

inline NTSTATUS Read(CpuContext* context, uint64_t handle, uint64_t position, uint64_t guestAddress,
                     uint32_t length, uint32_t* count) {
    return EmuFileRead(context, handle, position, nullptr, guestAddress, length, count);
}

inline NTSTATUS Write(CpuContext* context, uint64_t handle, uint64_t position,
                      uint64_t guestAddress, uint32_t length, uint32_t* count) {
    return EmuFileWrite(context, handle, position, nullptr, guestAddress, length, count);
}

// A path-sized kept text and its terminator in one write, as the form
// gives it (api/text.h).
inline CpuStatus WriteText(CpuContext* context, uint64_t address, std::string_view text,
                           bool wide) {
    uint8_t out[2 * (kVfsPathCapacity + 1)] = {};
    const std::string given = ApiGuestText(text, wide);
    const uint32_t unit = wide ? 2 : 1;
    const size_t length =
        given.size() / unit < kVfsPathCapacity ? given.size() / unit : kVfsPathCapacity;
    std::memcpy(out, given.data(), unit * length);
    return context->write(context, address, static_cast<uint32_t>(unit * (length + 1)), out);
}

}  // namespace apifiles
