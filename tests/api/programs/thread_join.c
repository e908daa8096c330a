// Workers started suspended run only once resumed; main joins them by
// polling GetExitCodeThread (259 while they run). One worker ends with
// NtTerminateThread(-2), the other with TerminateThread on itself.
// A third suspends itself until main resumes it.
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

static volatile LONG ran[2];

static DWORD WINAPI NativeEnd(LPVOID parameter) {
    ran[0] = (LONG)(ULONG_PTR)parameter;
    NtTerminateThread((HANDLE)(LONG_PTR)-2, 0x55);
    return 1;
}

static DWORD WINAPI Win32End(LPVOID parameter) {
    ran[1] = (LONG)(ULONG_PTR)parameter;
    TerminateThread(GetCurrentThread(), 0x66);
    return 1;
}

static volatile LONG stage;

static DWORD WINAPI SuspendsItself(LPVOID parameter) {
    stage = 1;
    if (SuspendThread(GetCurrentThread()) != 0)
        stage = 99;
    else
        ++stage;
    NtTerminateThread((HANDLE)(LONG_PTR)-2, (LONG)(ULONG_PTR)parameter);
    return 1;
}

// Spins until the thread has ended; its exit code.
static DWORD Join(HANDLE thread) {
    DWORD code = STILL_ACTIVE;
    while (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) {
    }
    return code;
}

static UINT Check(LPTHREAD_START_ROUTINE routine, int slot, DWORD expected) {
    DWORD id = 0;
    HANDLE thread = CreateThread(NULL, 0, routine, (LPVOID)7, CREATE_SUSPENDED, &id);
    if (!thread || !id)
        return 1;
    DWORD code = 0;
    if (!GetExitCodeThread(thread, &code) || code != STILL_ACTIVE)
        return 2;
    for (volatile int i = 0; i < 200000; ++i) {
    }
    if (ran[slot])
        return 3;  // a suspended thread ran
    if (ResumeThread(thread) != 1)
        return 4;
    if (Join(thread) != expected)
        return 5;
    if (ran[slot] != 7)
        return 6;
    return 0;
}

// A thread that suspended itself runs on only once resumed.
static UINT SelfSuspension(void) {
    HANDLE thread = CreateThread(NULL, 0, SuspendsItself, (LPVOID)0x77, 0, NULL);
    if (!thread)
        return 8;
    while (stage == 0) {
    }
    for (volatile int i = 0; i < 200000; ++i) {
    }
    if (stage != 1)
        return 9;
    if (ResumeThread(thread) != 1 || Join(thread) != 0x77 || stage != 2)
        return 10;
    return 0;
}

void start(void) {
    UINT failed = Check(NativeEnd, 0, 0x55);
    if (!failed)
        failed = Check(Win32End, 1, 0x66);
    if (!failed)
        failed = SelfSuspension();
    if (!failed && ResumeThread(GetCurrentThread()) != 0)
        failed = 7;
    ExitProcess(failed ? failed : PASSED);
}
