// What the start-up, time, version and identity handlers share: the calling
// context's records and guest reads and writes that end a handler on a fault.
#pragma once

#include <cstdint>

#include "api/guest.h"
#include "cpu/cpu.h"
#include "machine/emu.h"

namespace startup {

inline CpuStatus Read(CpuContext* context, uint64_t address, uint32_t length, void* buffer) {
    const CpuStatus status = context->read(context, address, length, buffer);
    return status ? ApiFault(context, status) : 0;
}
inline CpuStatus Write(CpuContext* context, uint64_t address, uint32_t length, const void* buffer) {
    const CpuStatus status = context->write(context, address, length, const_cast<void*>(buffer));
    return status ? ApiFault(context, status) : 0;
}
inline CpuStatus Write32(CpuContext* context, uint64_t address, uint32_t value) {
    return Write(context, address, 4, &value);
}
// A pointer-sized value in the caller's width.
inline CpuStatus WritePointer(CpuContext* context, uint64_t address, uint64_t value) {
    const CpuStatus status = ApiWritePointer(context, address, value);
    return status ? ApiFault(context, status) : 0;
}

}  // namespace startup
