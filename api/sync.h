// Waits, delays, APCs, events, mutants, semaphores and critical sections.
// The three create handlers are public: the removers' overrides call them
// with the same context and arguments and rely on RAX, the last error and
// the returned status.
#pragma once

#include <cstdint>

#include "api/tables.h"

struct CpuContext;
struct EmuThread;

ApiStatus ApiCreateEventA(CpuContext* context, const uint64_t* args);
ApiStatus ApiCreateMutexA(CpuContext* context, const uint64_t* args);
ApiStatus ApiCreateSemaphoreA(CpuContext* context, const uint64_t* args);

// Time-outs in 100-ns units: -1 waits without limit, 0 does not wait.
constexpr int64_t kApiWaitInfinite = -1;

// The wait workers: the wait's status, or 0x103 (STATUS_PENDING) when the
// thread now waits (RAX holds 0x103, or 0xC0 when an APC will end the call).
// Handles of 32-bit callers are sign-extended here.
uint32_t ApiWaitSingle(CpuContext* context, uint64_t handle, bool alertable, int64_t timeout);
uint32_t ApiWaitMultiple(CpuContext* context, uint32_t count, const uint64_t* handles, bool waitAll,
                         bool alertable, int64_t timeout);

// The delay worker: RAX 0; with one live thread the uptime moves on by the
// time-out (10,000 ms for an endless one) and 0 comes back, otherwise the
// thread waits on no object until its deadline and 50 ends its slice.
ApiStatus ApiDelay(CpuContext* context, int64_t timeout);

// An alert: ends the thread's alertable wait with STATUS_ALERTED, or marks
// the thread alerted; a thread already marked keeps its mark.
void ApiAlertThread(EmuThread* thread);
