// Synchronisation of the emulated machine: events, mutants and semaphores,
// the acquisition rules, the wait block of a thread with the operations that
// enter, end, suspend and resume a wait, thread message queues and the
// machine's thread timers. Nothing here runs the processor: the wait handlers
// fill the wait block and the scheduler ends waits with these operations.
#pragma once

#include <cstdint>

#include "machine/emu.h"
#include "nt/nt.h"

constexpr NTSTATUS STATUS_ABANDONED_WAIT_0 = NtStatus(0x80);
constexpr NTSTATUS STATUS_QUOTA_EXCEEDED = NtStatus(0xC0000044);
constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = NtStatus(0xC0000046);
constexpr NTSTATUS STATUS_MUTANT_LIMIT_EXCEEDED = NtStatus(0xC0000191);

// Access rights a new object's handle gets, and the one SetEvent needs.
constexpr uint32_t kEventAllAccess = 0x1F0003;
constexpr uint32_t kMutantAllAccess = 0x1F0001;
constexpr uint32_t kSemaphoreAllAccess = 0x1F0003;
constexpr uint32_t kEventModifyState = 0x2;

constexpr uint64_t kEmuWaitForever = ~0ull;  // a time-out of -1
constexpr uint32_t kEmuMessageLimit = 100;   // per thread
constexpr uint32_t kEmuTimerLimit = 100;     // per machine
constexpr uint32_t kWmTimer = 275;

struct EmuEventObject {
    EmuObject header;  // signal state: the event's state
    EmuWaiterQueue waiters;
    uint8_t manualReset;
};

struct EmuMutant {
    EmuObject header;  // signal state 1 while free
    EmuWaiterQueue waiters;
    EmuThread* owner;
    EmuMutant* prevOwned;  // the owner's list
    EmuMutant* nextOwned;
    uint32_t recursion;
    uint8_t abandoned;
};

struct EmuSemaphore {
    EmuObject header;  // signal state 1 while the count is above 0
    EmuWaiterQueue waiters;
    uint32_t count;
    uint32_t maximum;
};

struct EmuThreadMessage {
    EmuThreadMessage* next;
    EmuThreadMessage* prev;
    uint64_t window;
    uint64_t wParam;
    uint64_t lParam;
    uint32_t message;
    uint32_t time;  // emulated ms when it was posted
};

struct EmuTimer {
    EmuTimer* next;
    EmuTimer* prev;
    EmuThread* owner;
    uint64_t procedure;
    uint64_t window;
    uint64_t timerId;
    uint64_t idEvent;     // the guest's nIDEvent, kept only
    uint32_t period;      // emulated ms, at least 1
    uint32_t lastFiring;  // emulated ms
};

// Objects. Names are 8-bit text of which only the last path component counts;
// an empty component names nothing. A create that finds an object of the same
// type and name opens it, ignores the initial values and answers
// STATUS_OBJECT_NAME_EXISTS. Handles are 0 on failure.
NTSTATUS EmuCreateEvent(EmuProcess* process, uint8_t initialState, uint8_t manualReset,
                        const char* name, EmuEventObject** event, uint64_t* handle);
NTSTATUS EmuOpenEvent(EmuProcess* process, uint32_t access, const char* name, uint64_t* handle);
NTSTATUS EmuCreateMutant(EmuThread* thread, uint8_t initialOwner, const char* name,
                         uint64_t* handle);
NTSTATUS EmuOpenMutant(EmuThread* thread, uint32_t access, const char* name, uint64_t* handle);
NTSTATUS EmuCreateSemaphore(EmuProcess* process, uint32_t initialCount, uint32_t maximum,
                            const char* name, uint64_t* handle);
NTSTATUS EmuOpenSemaphore(EmuProcess* process, uint32_t access, const char* name, uint64_t* handle);
// Needs EVENT_MODIFY_STATE. Only a change to signalled wakes waiters.
NTSTATUS EmuEventObjectSet(EmuProcess* process, uint64_t handle, uint8_t state);
// No access right is needed; the caller must own the mutant.
NTSTATUS EmuMutantRelease(EmuThread* thread, uint64_t handle);
// At thread end: every owned mutant becomes free and abandoned, or passes to
// its first waiter, whose wait ends with STATUS_ABANDONED_WAIT_0.
void EmuAbandonMutants(EmuThread* thread);
void EmuMutantDestroy(EmuMachine* machine, EmuObject* object);

// The queue of an object whose type keeps one (event, mutant, semaphore,
// thread, process, socket), else null: a wait on any other object is not
// queued and never writes into it.
EmuWaiterQueue* EmuObjectWaiters(EmuObject* object);

// Waits. A failed acquisition (STATUS_UNSUCCESSFUL) changes nothing.
NTSTATUS EmuSatisfyWait(EmuThread* thread, EmuObject* object);
// What a completed wait gets: the object at `index` of a wait-any, every
// object of a wait-all (without statuses).
void EmuAcquireWaitObjects(EmuThread* thread, uint32_t index);
// The wait block is filled; the time-out is in 100-ns units or kEmuWaitForever.
void EmuEnterWait(EmuThread* thread, uint64_t timeout);
void EmuEndWait(EmuThread* thread, NTSTATUS status);
// The first waiter, taken out of the queue, or null.
EmuThread* EmuDequeueWaiter(EmuObject* object);
// Suspend and resume of a thread that waits on one object.
void EmuUnlinkWaiter(EmuThread* thread);
void EmuRelinkWaiter(EmuThread* thread);

// Messages and timers.
NTSTATUS EmuPostThreadMessage(EmuThread* thread, uint64_t window, uint32_t message, uint64_t wParam,
                              uint64_t lParam);
// Unlinks and frees one message of the thread's queue.
void EmuRemoveThreadMessage(EmuThread* thread, EmuThreadMessage* message);
void EmuFreeThreadMessages(EmuThread* thread);
// Appended to the machine's list, last fired now; null at the limit or
// without memory.
EmuTimer* EmuAddTimer(EmuThread* owner, uint64_t window, uint64_t timerId, uint64_t procedure,
                      uint64_t idEvent, uint32_t period);
void EmuRemoveTimer(EmuMachine* machine, EmuTimer* timer);
void EmuRemoveThreadTimers(EmuMachine* machine, EmuThread* thread);
// Posts WM_TIMER for every period that has passed, as far as the owners'
// queues have room.
void EmuFireDueTimers(EmuMachine* machine);
