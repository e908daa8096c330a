// Events, waits, delays, the system time and critical sections.
#pragma once

#include "nt/nt.h"

extern "C" {

enum EVENT_TYPE : ULONG {
    NotificationEvent = 0,     // stays signalled until reset
    SynchronizationEvent = 1,  // a satisfied wait resets it
};

enum WAIT_TYPE : ULONG {
    WaitAll = 0,
    WaitAny = 1,
};

constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

// `attributes` may be null (an unnamed event).
NTSTATUS NTAPI NtCreateEvent(HANDLE* event, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                             EVENT_TYPE type, BOOLEAN initial_state);
// `previous_state` (optional) receives 1 when the event was signalled.
NTSTATUS NTAPI NtSetEvent(HANDLE event, LONG* previous_state);
NTSTATUS NTAPI NtResetEvent(HANDLE event, LONG* previous_state);
NTSTATUS NTAPI NtClearEvent(HANDLE event);

// Time-outs and intervals are 100-nanosecond units: negative relative,
// positive an absolute system time, a null time-out waits for ever. Events and
// file objects can be waited for (handles need SYNCHRONIZE). A wait answers
// STATUS_WAIT_0 + index (WaitAny: the lowest signalled index) or
// STATUS_TIMEOUT; no APCs or alerts are delivered.
NTSTATUS NTAPI NtWaitForSingleObject(HANDLE object, BOOLEAN alertable, LARGE_INTEGER* timeout);
NTSTATUS NTAPI NtWaitForMultipleObjects(ULONG count, const HANDLE* handles, WAIT_TYPE wait_type,
                                        BOOLEAN alertable, LARGE_INTEGER* timeout);
NTSTATUS NTAPI NtDelayExecution(BOOLEAN alertable, LARGE_INTEGER* interval);

// 100-nanosecond units since 1601-01-01 UTC.
NTSTATUS NTAPI NtQuerySystemTime(LARGE_INTEGER* time);
// A counter that only goes forward, and its ticks per second (optional).
NTSTATUS NTAPI NtQueryPerformanceCounter(LARGE_INTEGER* counter, LARGE_INTEGER* frequency);

// The documented layout; the implementation keeps its lock behind DebugInfo.
struct RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
};
#if UINTPTR_MAX > 0xFFFFFFFFu
static_assert(sizeof(RTL_CRITICAL_SECTION) == 40);
#endif

NTSTATUS NTAPI RtlInitializeCriticalSection(RTL_CRITICAL_SECTION* section);
// Enters may nest on one thread; each needs its leave.
NTSTATUS NTAPI RtlEnterCriticalSection(RTL_CRITICAL_SECTION* section);
NTSTATUS NTAPI RtlLeaveCriticalSection(RTL_CRITICAL_SECTION* section);
NTSTATUS NTAPI RtlDeleteCriticalSection(RTL_CRITICAL_SECTION* section);

}  // extern "C"
