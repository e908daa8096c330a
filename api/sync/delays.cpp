// Delays, yields and the idle wait of the built-in stub program.
#include "api/sync.h"
#include "api/sync/internal.h"
#include "machine/sync.h"

using namespace apisync;

namespace {

constexpr uint32_t kStatusNoYieldPerformed = 0x40000024;
constexpr uint32_t kEndlessDelayMs = 10000;  // what an endless delay costs one thread

// An alertable delay that an alert or a queued APC ends at once; true with
// the handler's status in `result`.
bool DelayEnds(CpuContext* context, bool alertable, ApiStatus* result) {
    EmuThread* thread = ApiCallerThread(context);
    uint32_t status = 0;
    if (!EndsAlertably(thread, alertable, &status)) {
        thread->alertable = alertable;
        return false;
    }
    if (status == kStatusPending) {
        *result = kEndSlice;
    } else {
        context->gpr[kCpuRax] = status;
        *result = 0;
    }
    return true;
}

// Yields end the slice when another thread may run.
ApiStatus Yield(CpuContext* context, uint64_t result) {
    context->gpr[kCpuRax] = result;
    return ApiCallerMachine(context)->liveThreads > 1 ? kEndSlice : 0;
}

}  // namespace

// One live thread does not wait: the uptime moves on by the delay. Otherwise
// the thread waits on no object until its deadline, an APC or an alert.
ApiStatus ApiDelay(CpuContext* context, int64_t timeout) {
    EmuMachine* machine = ApiCallerMachine(context);
    context->gpr[kCpuRax] = 0;
    if (machine->liveThreads <= 1) {
        machine->uptimeBase +=
            timeout < 0 ? kEndlessDelayMs : static_cast<uint32_t>(timeout / 10000);
        return 0;
    }
    EmuThread* thread = ApiCallerThread(context);
    thread->waitCount = 0;
    EmuEnterWait(thread, static_cast<uint64_t>(timeout));
    return kEndSlice;
}

ApiStatus ApiNtDelayExecution(CpuContext* context, const uint64_t* args) {
    ApiStatus result = 0;
    if (DelayEnds(context, static_cast<uint8_t>(args[0]) != 0, &result))
        return result;
    int64_t timeout = 0;
    if (ReadNativeTimeout(context, args[1], &timeout)) {
        context->gpr[kCpuRax] = kStatusAccessViolation;
        return 0;
    }
    return ApiDelay(context, timeout);
}

ApiStatus ApiSleep(CpuContext* context, const uint64_t* args) {
    ApiCallerThread(context)->alertable = 0;
    return ApiDelay(context, Win32Timeout(args[0]));
}

ApiStatus ApiSleepEx(CpuContext* context, const uint64_t* args) {
    ApiStatus result = 0;
    if (DelayEnds(context, static_cast<uint32_t>(args[1]) != 0, &result))
        return result;
    return ApiDelay(context, Win32Timeout(args[0]));
}

ApiStatus ApiNtYieldExecution(CpuContext* context, const uint64_t* /*args*/) {
    return Yield(context, ApiCallerMachine(context)->totalTicks & 1 ? STATUS_SUCCESS
                                                                    : kStatusNoYieldPerformed);
}

ApiStatus ApiSwitchToThread(CpuContext* context, const uint64_t* /*args*/) {
    return Yield(context, 1);
}

// The stub program calls this with 0 until it answers 0 (nothing else can
// ever run), then exits with code 1.
ApiStatus ApiThreadIdleWait(CpuContext* context, const uint64_t* args) {
    if (static_cast<uint32_t>(args[0]) != 0)
        return 0;
    EmuThread* thread = ApiCallerThread(context);
    EmuMachine* machine = ApiCallerMachine(context);
    context->gpr[kCpuRax] = 1;
    if (thread->apcCount) {
        thread->apcPending = 1;
        return kEndSlice;
    }
    if (machine->liveThreads > 1) {
        thread->idleWait = 1;
        uint32_t idle = 0;
        uint32_t waiting = 0;
        uint32_t deadline = kEmuNever;
        for (EmuThread* t = machine->firstThread; t; t = t->machineNext) {
            if (t->state >= kEmuThreadEnding)
                continue;
            if (t->idleWait || t->suspendCount) {
                ++idle;
            } else if (t->state == kEmuThreadWaiting) {
                ++waiting;
                if (t->wakeTime < deadline)
                    deadline = t->wakeTime;
            }
        }
        const uint32_t live = machine->liveThreads;
        if (idle != live && idle + waiting < live)
            return kEndSlice;
        if (idle != live && deadline != kEmuNever) {
            const uint32_t now = EmuUptimeMs(machine);
            thread->waitCount = 0;
            EmuEnterWait(thread, deadline > now ? uint64_t(deadline - now) * 10000 : 0);
            thread->wakeTime = deadline + 1;
            return kEndSlice;
        }
    }
    ApiCallerProcess(context)->endReason = kEmuEndNothingToRun;
    context->gpr[kCpuRax] = 0;
    return 0;
}
