// Thread message queues and the machine's thread timers.
#include "machine/sync.h"
#include "machine/sync/list.h"
#include "native/crt.h"

NTSTATUS EmuPostThreadMessage(EmuThread* thread, uint64_t window, uint32_t message, uint64_t wParam,
                              uint64_t lParam) {
    if (thread->messageCount >= kEmuMessageLimit)
        return STATUS_QUOTA_EXCEEDED;
    auto* node = static_cast<EmuThreadMessage*>(CrtHeapAlloc(sizeof(EmuThreadMessage)));
    if (!node)
        return STATUS_INSUFFICIENT_RESOURCES;
    *node = EmuThreadMessage{};
    node->window = window;
    node->wParam = wParam;
    node->lParam = lParam;
    node->message = message;
    node->time = EmuUptimeMs(thread->header.machine);
    EmuListAppend<EmuThreadMessage, &EmuThreadMessage::prev, &EmuThreadMessage::next>(
        &thread->firstMessage, &thread->lastMessage, node);
    ++thread->messageCount;
    return STATUS_SUCCESS;
}

void EmuRemoveThreadMessage(EmuThread* thread, EmuThreadMessage* message) {
    EmuListUnlink<EmuThreadMessage, &EmuThreadMessage::prev, &EmuThreadMessage::next>(
        &thread->firstMessage, &thread->lastMessage, message);
    --thread->messageCount;
    CrtHeapFree(message);
}

void EmuFreeThreadMessages(EmuThread* thread) {
    while (thread->firstMessage)
        EmuRemoveThreadMessage(thread, thread->firstMessage);
}

EmuTimer* EmuAddTimer(EmuThread* owner, uint64_t window, uint64_t timerId, uint64_t procedure,
                      uint64_t idEvent, uint32_t period) {
    EmuMachine* machine = owner->header.machine;
    if (machine->timerCount >= kEmuTimerLimit)
        return nullptr;
    auto* timer = static_cast<EmuTimer*>(CrtHeapAlloc(sizeof(EmuTimer)));
    if (!timer)
        return nullptr;
    *timer = EmuTimer{};
    timer->owner = owner;
    timer->procedure = procedure;
    timer->window = window;
    timer->timerId = timerId;
    timer->idEvent = idEvent;
    timer->period = period ? period : 1;
    timer->lastFiring = EmuUptimeMs(machine);
    EmuListAppend<EmuTimer, &EmuTimer::prev, &EmuTimer::next>(&machine->firstTimer,
                                                              &machine->lastTimer, timer);
    ++machine->timerCount;
    return timer;
}

void EmuRemoveTimer(EmuMachine* machine, EmuTimer* timer) {
    EmuListUnlink<EmuTimer, &EmuTimer::prev, &EmuTimer::next>(&machine->firstTimer,
                                                              &machine->lastTimer, timer);
    --machine->timerCount;
    CrtHeapFree(timer);
}

void EmuRemoveThreadTimers(EmuMachine* machine, EmuThread* thread) {
    for (EmuTimer* timer = machine->firstTimer; timer;) {
        EmuTimer* next = timer->next;
        if (timer->owner == thread)
            EmuRemoveTimer(machine, timer);
        timer = next;
    }
}

void EmuFireDueTimers(EmuMachine* machine) {
    const uint32_t now = EmuUptimeMs(machine);
    for (EmuTimer* timer = machine->firstTimer; timer; timer = timer->next) {
        // A clock taken back fires nothing.
        if (now <= timer->lastFiring)
            continue;
        // Every period with last + period < now is due. The clock can jump by
        // weeks while all threads wait: the count is computed, the messages
        // are bounded by the queue's room, and the sums stay in 64 bits.
        const uint64_t due = (uint64_t(now) - timer->lastFiring - 1) / timer->period;
        EmuThread* owner = timer->owner;
        const uint32_t room =
            owner->messageCount < kEmuMessageLimit ? kEmuMessageLimit - owner->messageCount : 0;
        const uint64_t posts = due < room ? due : room;
        for (uint64_t i = 0; i < posts; ++i)
            EmuPostThreadMessage(owner, timer->window, kWmTimer, timer->timerId, timer->procedure);
        timer->lastFiring = static_cast<uint32_t>(timer->lastFiring + due * timer->period);
    }
}
