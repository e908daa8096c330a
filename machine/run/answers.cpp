// The host's answers to an event (EmuAnswerEvent).
#include "machine/exceptions.h"
#include "machine/machine.h"
#include "machine/processes.h"
#include "machine/run.h"
#include "machine/sync.h"

namespace {

constexpr uint32_t kActionStop = 48;
constexpr uint32_t kActionDeliver = 57;
constexpr uint32_t kActionEndProcess = 59;
constexpr uint32_t kActionEndThread = 61;
constexpr uint32_t kActionTakeBackTick = 72;
constexpr uint32_t kActionWaitForever = 74;

template <typename T>
void TakeOne(T* counter) {
    if (*counter)
        --*counter;
}

// The exception the thread stopped with (event 58) goes to the guest now.
void DeliverPending(EmuMachine* machine, EmuThread* thread) {
    CpuContext* context = &thread->context;
    context->cycles += 1000;
    machine->totalTicks += 500;
    machine->runTicks += 500;
    EmuProcess* process = thread->process;
    if (process->debugPort) {
        EmuDebugQueueEvent(thread, EXCEPTION_DEBUG_EVENT, 1);
        return;
    }
    const CpuStatus status = thread->state < kEmuThreadEnding
                                 ? EmuDeliverException(context, context->lastStatus, 1)
                                 : kCpuAnswerFirstStop;
    if (status == 0 || status == 50 || EmuProcessIsExiting(process))
        return;
    process->endReason = kEmuEndUnhandledException;
    EmuTerminateProcess(process, kUndeliverableExceptionCode, kEndQueueProcessEvent);
}

}  // namespace

bool EmuAnswerEvent(EmuMachine* machine, uint32_t action) {
    if (machine->stopped)
        return false;
    // Before the first run and after the end there is no thread to act on.
    EmuThread* thread = machine->currentThread;
    switch (action) {
        case kActionStop:
            EmuQueueStopEvent(machine);
            break;
        case kActionDeliver:
            if (thread)
                DeliverPending(machine, thread);
            break;
        case kActionEndProcess:
            if (thread && !EmuProcessIsExiting(thread->process))
                EmuTerminateProcess(thread->process, kAnswerExitProcessCode, kEndQueueProcessEvent);
            break;
        case kActionEndThread:
            if (thread && thread->state < kEmuThreadEnding)
                EmuTerminateThread(thread, kAnswerExitThreadCode,
                                   kEndQueueThreadEvent | kEndQueueProcessEvent);
            break;
        case kActionTakeBackTick:
            // Counters at 0 stay there rather than wrap.
            if (thread) {
                TakeOne(&thread->context.cycles);
                TakeOne(&thread->context.instructionCount);
                TakeOne(&machine->totalTicks);
                TakeOne(&machine->runTicks);
            }
            break;
        case kActionWaitForever:
            if (thread && thread->state < kEmuThreadEnding) {
                thread->waitCount = 0;
                EmuEnterWait(thread, kEmuWaitForever);
            }
            break;
        default:
            break;
    }
    return true;
}
