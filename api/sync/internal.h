// What the synchronisation handlers share: the caller's records, argument
// widths and the statuses they answer with.
#pragma once

#include <cstdint>

#include "api/guest.h"
#include "api/tables.h"
#include "cpu/cpu.h"
#include "machine/emu.h"
#include "nt/nt.h"

namespace apisync {

constexpr uint32_t kStatusPending = 0x103;
constexpr uint32_t kStatusTimeout = 0x102;
constexpr uint32_t kStatusAlerted = 0x101;
constexpr uint32_t kStatusUserApc = 0xC0;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr ApiStatus kEndSlice = 50;

// A native result: the NTSTATUS as a 32-bit value in RAX.
inline void SetStatus(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
}

// Time-outs as the waits carry them (100-ns units, kApiWaitInfinite): a
// native LARGE_INTEGER read from the guest (null: infinite) and Win32
// milliseconds (INFINITE: infinite).
CpuStatus ReadNativeTimeout(CpuContext* context, uint64_t address, int64_t* timeout);
int64_t Win32Timeout(uint64_t milliseconds);

// What an alertable wait or delay does before it waits: an alerted thread
// loses its mark and gets STATUS_ALERTED; one with queued APCs gets
// STATUS_PENDING with RAX = STATUS_USER_APC and the APC delivery asked for.
// False when neither applies.
bool EndsAlertably(EmuThread* thread, bool alertable, uint32_t* status);

}  // namespace apisync
