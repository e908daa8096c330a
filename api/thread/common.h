// Helpers of the thread handlers: the caller's records, handle arguments,
// thread handles and guest writes of results.
#pragma once

#include <cstdint>

#include "api/guest.h"
#include "api/tables.h"
#include "cpu/cpu.h"
#include "machine/emu.h"
#include "nt/nt.h"

namespace apithread {

constexpr NTSTATUS STATUS_SUSPEND_COUNT_EXCEEDED = NtStatus(0xC000004A);
constexpr NTSTATUS STATUS_THREAD_IS_TERMINATING = NtStatus(0xC000004B);
constexpr NTSTATUS STATUS_CANT_TERMINATE_SELF = NtStatus(0xC00000DB);

// Thread access rights.
constexpr uint32_t kThreadTerminate = 0x1;
constexpr uint32_t kThreadSuspendResume = 0x2;
constexpr uint32_t kThreadAlert = 0x4;
constexpr uint32_t kThreadSetInformation = 0x20;
constexpr uint32_t kThreadQueryInformation = 0x40;
constexpr uint32_t kThreadAllAccess = 0x1F03FF;

constexpr uint64_t kCurrentProcess = ~0ull;
constexpr uint64_t kCurrentThread = ~1ull;
// The thread of a process that was never started.
constexpr uint64_t kUnstartedThreadHandle = 0x7FFFFFF8;

// Handler statuses: end the calling thread's slice; stop with event 53.
constexpr ApiStatus kEndSlice = 50;
constexpr ApiStatus kStopRequested = 53;

inline void SetRax(CpuContext* context, NTSTATUS status) {
    context->gpr[kCpuRax] = static_cast<uint32_t>(status);
}

// -2 is the calling thread; any other handle must name a thread with every
// bit of `access`.
NTSTATUS ResolveThread(CpuContext* context, uint64_t handle, uint32_t access, EmuThread** thread);

// The same for the Win32 forms: a failure sets the last error from the
// status and RAX to `failure`, and gives null.
EmuThread* ResolveThreadOrFail(CpuContext* context, uint64_t handle, uint32_t access,
                               uint64_t failure);

// Writes the low `width` bytes of the value; the fault is stored as the
// context's last status and returned.
CpuStatus WriteValue(CpuContext* context, uint64_t address, uint32_t width, uint64_t value);

bool Ended(const EmuThread* thread);

}  // namespace apithread
