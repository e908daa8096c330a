// Workers that wait on what main holds: two block in EnterCriticalSection
// until main leaves and are served in the order they entered; one ends
// holding a mutex, so main's wait on it gives WAIT_ABANDONED, and a mutex
// left by a worker that ended before anyone waited is abandoned as well.
// Workers end with NtTerminateThread(-2) or TerminateThread on themselves.
// Exit code 100 (0 under Windows) when every check holds, else the number
// of the one that failed.
#include <windows.h>

// The Windows stage expects 0 of a program that passed.
#ifdef ON_WINDOWS
#define PASSED 0
#else
#define PASSED 100
#endif

__declspec(dllimport) LONG NTAPI NtTerminateThread(HANDLE thread, LONG status);

static CRITICAL_SECTION section;
static volatile LONG arrived[2];
static volatile LONG served[2];
static volatile LONG order;

static DWORD WINAPI Enters(LPVOID parameter) {
    const int slot = (int)(ULONG_PTR)parameter;
    arrived[slot] = 1;
    EnterCriticalSection(&section);
    served[slot] = ++order;
    LeaveCriticalSection(&section);
    NtTerminateThread((HANDLE)(LONG_PTR)-2, slot);
    return 1;
}

// Spins until the thread has ended; its exit code.
static DWORD Join(HANDLE thread) {
    DWORD code = STILL_ACTIVE;
    while (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) {
    }
    return code;
}

// Starts a worker that enters the section main holds and waits until it
// has blocked there.
static HANDLE Blocked(int slot, LONG waiters) {
    HANDLE thread = CreateThread(NULL, 0, Enters, (LPVOID)(ULONG_PTR)slot, 0, NULL);
    if (!thread)
        return NULL;
    while (!arrived[slot]) {
    }
    Sleep(50);
#ifndef ON_WINDOWS
    // The record counts each waiter.
    while (section.LockCount != waiters) {
    }
#else
    (void)waiters;
#endif
    return thread;
}

static UINT CriticalSection(void) {
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    HANDLE first = Blocked(0, 1);
    if (!first)
        return 1;
    HANDLE second = Blocked(1, 2);
    if (!second)
        return 2;
    if (served[0] || served[1])
        return 3;  // a worker entered a held section
    LeaveCriticalSection(&section);
    if (Join(first) != 0 || Join(second) != 1)
        return 4;
#ifndef ON_WINDOWS
    // Windows makes no promise of the order.
    if (served[0] != 1 || served[1] != 2)
        return 5;
#endif
    if (!served[0] || !served[1])
        return 5;
    DeleteCriticalSection(&section);
    return 0;
}

static HANDLE mutex;
static volatile LONG owns;

static DWORD WINAPI HoldsAndEnds(LPVOID parameter) {
    if (WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
        return 2;
    owns = 1;
    // Long enough for main to be waiting on the mutex.
    Sleep(100);
    if (parameter)
        TerminateThread(GetCurrentThread(), 0x33);
    NtTerminateThread((HANDLE)(LONG_PTR)-2, 0x44);
    return 1;
}

static UINT AbandonedMutex(LPVOID endWith32, DWORD code, BOOL waitFirst) {
    owns = 0;
    mutex = CreateMutexA(NULL, FALSE, NULL);
    if (!mutex)
        return 11;
    HANDLE thread = CreateThread(NULL, 0, HoldsAndEnds, endWith32, 0, NULL);
    if (!thread)
        return 12;
    while (!owns) {
    }
    if (!waitFirst && Join(thread) != code)
        return 13;
    // Passed on to main as its owner ends, or found abandoned afterwards.
    if (WaitForSingleObject(mutex, INFINITE) != WAIT_ABANDONED)
        return 14;
    if (waitFirst && Join(thread) != code)
        return 15;
    // Main owns it now: released once, then it is free again.
    if (!ReleaseMutex(mutex) || ReleaseMutex(mutex))
        return 16;
    if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0 || !ReleaseMutex(mutex))
        return 17;
    CloseHandle(thread);
    CloseHandle(mutex);
    return 0;
}

void start(void) {
    UINT failed = CriticalSection();
    if (!failed)
        failed = AbandonedMutex((LPVOID)1, 0x33, TRUE);
    if (!failed)
        failed = AbandonedMutex(NULL, 0x44, FALSE);
    ExitProcess(failed ? failed : PASSED);
}
