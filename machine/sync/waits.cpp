// Waiter queues, the acquisition rules and the wait block of a thread: enter,
// end, suspend and resume.
#include "machine/objects.h"
#include "machine/sync.h"
#include "machine/sync/list.h"
#include "machine/sync/mutants.h"

namespace {

constexpr uint32_t kMutantRecursionLimit = 0x80000000;

void AppendWaiter(EmuWaiterQueue* queue, EmuObject* object, EmuThread* thread) {
    thread->waitingOn = object;
    EmuListAppend<EmuThread, &EmuThread::prevWaiter, &EmuThread::nextWaiter>(&queue->head,
                                                                             &queue->tail, thread);
}

void UnlinkWaiter(EmuWaiterQueue* queue, EmuThread* thread) {
    thread->waitingOn = nullptr;
    EmuListUnlink<EmuThread, &EmuThread::prevWaiter, &EmuThread::nextWaiter>(&queue->head,
                                                                             &queue->tail, thread);
}

// The wait block's count as far as it can hold objects.
uint32_t WaitObjectCount(const EmuThread* thread) {
    return thread->waitCount < kEmuMaxWaitObjects ? thread->waitCount : kEmuMaxWaitObjects;
}

// Wait-all takes every object by the usual rules, silently.
void AcquireSilently(EmuThread* thread, EmuObject* object) {
    if (object->type == kEmuTypeMutant) {
        auto* mutant = reinterpret_cast<EmuMutant*>(object);
        if (mutant->owner == thread) {
            if (mutant->recursion <= kMutantRecursionLimit)
                ++mutant->recursion;
            return;
        }
    }
    EmuSatisfyWait(thread, object);
}

}  // namespace

void EmuMutantTake(EmuMutant* mutant, EmuThread* thread) {
    mutant->header.signalState = 0;
    mutant->owner = thread;
    mutant->recursion = 1;
    mutant->abandoned = 0;
    EmuListAppend<EmuMutant, &EmuMutant::prevOwned, &EmuMutant::nextOwned>(
        &thread->firstOwnedMutant, &thread->lastOwnedMutant, mutant);
    ++thread->ownedMutantCount;
}

void EmuMutantDisown(EmuMutant* mutant) {
    EmuThread* owner = mutant->owner;
    EmuListUnlink<EmuMutant, &EmuMutant::prevOwned, &EmuMutant::nextOwned>(
        &owner->firstOwnedMutant, &owner->lastOwnedMutant, mutant);
    --owner->ownedMutantCount;
    mutant->owner = nullptr;
    mutant->header.signalState = 1;
}

EmuWaiterQueue* EmuObjectWaiters(EmuObject* object) {
    switch (object->type) {
        case kEmuTypeEvent:
        case kEmuTypeSocket:  // keeps its queue where an event does
            return &reinterpret_cast<EmuEventObject*>(object)->waiters;
        case kEmuTypeMutant:
            return &reinterpret_cast<EmuMutant*>(object)->waiters;
        case kEmuTypeSemaphore:
            return &reinterpret_cast<EmuSemaphore*>(object)->waiters;
        case kEmuTypeThread:
            return &reinterpret_cast<EmuThread*>(object)->waiters;
        case kEmuTypeProcess:
            return &reinterpret_cast<EmuProcess*>(object)->waiters;
        default:
            return nullptr;
    }
}

NTSTATUS EmuSatisfyWait(EmuThread* thread, EmuObject* object) {
    switch (object->type) {
        case kEmuTypeEvent:
            if (!object->signalState)
                return STATUS_UNSUCCESSFUL;
            if (!reinterpret_cast<EmuEventObject*>(object)->manualReset)
                object->signalState = 0;
            return STATUS_SUCCESS;
        case kEmuTypeMutant: {
            auto* mutant = reinterpret_cast<EmuMutant*>(object);
            if (mutant->owner == thread) {
                if (mutant->recursion > kMutantRecursionLimit)
                    return STATUS_MUTANT_LIMIT_EXCEEDED;
                ++mutant->recursion;
                return STATUS_SUCCESS;
            }
            if (mutant->owner)
                return STATUS_UNSUCCESSFUL;
            const bool abandoned = mutant->abandoned;
            EmuMutantTake(mutant, thread);
            return abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_SUCCESS;
        }
        case kEmuTypeSemaphore: {
            auto* semaphore = reinterpret_cast<EmuSemaphore*>(object);
            if (!object->signalState)
                return STATUS_UNSUCCESSFUL;
            if (semaphore->count != 0)
                --semaphore->count;
            object->signalState = semaphore->count != 0;
            return STATUS_SUCCESS;
        }
        default:
            return object->signalState ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

void EmuAcquireWaitObjects(EmuThread* thread, uint32_t index) {
    const uint32_t count = WaitObjectCount(thread);
    if (count == 1) {
        EmuSatisfyWait(thread, thread->waitObjects[0]);
    } else if (!thread->waitAll) {
        if (index < count)
            EmuSatisfyWait(thread, thread->waitObjects[index]);
    } else {
        for (uint32_t i = 0; i < count; ++i)
            AcquireSilently(thread, thread->waitObjects[i]);
    }
}

void EmuEnterWait(EmuThread* thread, uint64_t timeout) {
    EmuMachine* machine = thread->header.machine;
    const uint32_t count = WaitObjectCount(thread);
    for (uint32_t i = 0; i < count; ++i)
        ++thread->waitObjects[i]->pointerCount;
    if (count == 1) {
        EmuObject* object = thread->waitObjects[0];
        if (EmuWaiterQueue* queue = EmuObjectWaiters(object))
            AppendWaiter(queue, object, thread);
    }
    if (timeout == kEmuWaitForever) {
        thread->wakeTick = kEmuNever;
        thread->wakeTime = kEmuNever;
    } else {
        // 64-bit sums: a long time-out saturates instead of wrapping.
        const uint64_t tick = uint64_t(machine->totalTicks) + (timeout >> 16);
        thread->wakeTick = tick >= kEmuNever ? kEmuNever : static_cast<uint32_t>(tick);
        // From the uptime base on purpose: the scheduler moves the base to the
        // wake time and the ticks count on top of it.
        const uint64_t time = uint64_t(machine->uptimeBase) + timeout / 10000;
        thread->wakeTime = time > kEmuNever ? kEmuNever : static_cast<uint32_t>(time);
    }
    thread->context.gpr[0] = static_cast<uint32_t>(STATUS_PENDING);
    thread->state = kEmuThreadWaiting;
}

void EmuEndWait(EmuThread* thread, NTSTATUS status) {
    EmuMachine* machine = thread->header.machine;
    if (thread->waitingOn)
        UnlinkWaiter(EmuObjectWaiters(thread->waitingOn), thread);
    const uint32_t count = WaitObjectCount(thread);
    thread->waitCount = 0;
    thread->state = kEmuThreadReady;
    thread->context.gpr[0] = static_cast<uint32_t>(status);
    for (uint32_t i = 0; i < count; ++i)
        EmuObjectDereference(machine, thread->waitObjects[i]);
}

EmuThread* EmuDequeueWaiter(EmuObject* object) {
    EmuWaiterQueue* queue = EmuObjectWaiters(object);
    EmuThread* thread = queue ? queue->head : nullptr;
    if (thread)
        UnlinkWaiter(queue, thread);
    return thread;
}

void EmuUnlinkWaiter(EmuThread* thread) {
    if (thread->waitingOn)
        UnlinkWaiter(EmuObjectWaiters(thread->waitingOn), thread);
}

void EmuRelinkWaiter(EmuThread* thread) {
    if (thread->state != kEmuThreadWaiting || thread->waitCount != 1 || thread->waitingOn)
        return;
    EmuObject* object = thread->waitObjects[0];
    if (!object->signalState) {
        if (EmuWaiterQueue* queue = EmuObjectWaiters(object))
            AppendWaiter(queue, object, thread);
    } else if (thread->header.machine->totalTicks < thread->wakeTick) {
        EmuEndWait(thread, EmuSatisfyWait(thread, object));
    }
}
