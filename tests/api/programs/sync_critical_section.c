// A critical section read through the toolchain's own RTL_CRITICAL_SECTION
// after each call.
#include <windows.h>

static CRITICAL_SECTION section;

static BOOL Is(LONG lockCount, LONG recursion, DWORD owner) {
    return section.LockCount == lockCount && section.RecursionCount == recursion &&
           (DWORD)(ULONG_PTR)section.OwningThread == owner;
}

static UINT Check(void) {
    const DWORD me = GetCurrentThreadId();
    InitializeCriticalSection(&section);
    if (!Is(-1, 0, 0))
        return 1;
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    if (!Is(1, 2, me))
        return 2;
    LeaveCriticalSection(&section);
    if (!Is(0, 1, me))
        return 3;
    LeaveCriticalSection(&section);
    if (!Is(-1, 0, 0))
        return 4;
    if (!TryEnterCriticalSection(&section) || !Is(0, 1, me))
        return 5;
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
#ifndef ON_WINDOWS
    // The record is left all zeros.
    if (section.DebugInfo || section.LockSemaphore || !Is(0, 0, 0))
        return 6;
#endif
    return 0;
}

void start(void) { ExitProcess(Check()); }
