// What a thread learns of itself: NtQueryInformationThread(-2, 0) against
// the TEB, GetCurrentThreadId and GetCurrentProcessId; TLS values seen in
// the TEB's TlsSlots; priorities read back.
// Exit code 100 (0 under Windows) when every check holds, else the number
// of the one that failed.
#include <windows.h>
#include <winternl.h>

// The Windows stage expects 0 of a program that passed.
#ifdef ON_WINDOWS
#define PASSED 0
#else
#define PASSED 100
#endif

typedef struct {
    LONG ExitStatus;
    PVOID TebBaseAddress;
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
} BasicInformation;

#define ThreadBasic ((THREADINFOCLASS)0)

static UINT Identity(void) {
    BasicInformation info;
    ULONG returned = 0;
    if (NtQueryInformationThread((HANDLE)(LONG_PTR)-2, ThreadBasic, &info, sizeof info, &returned) != 0)
        return 1;
    if (returned != sizeof info || info.ExitStatus != STILL_ACTIVE)
        return 2;
    if (info.TebBaseAddress != (PVOID)NtCurrentTeb())
        return 3;
    if ((ULONG_PTR)info.UniqueThread != GetCurrentThreadId() ||
        (ULONG_PTR)info.UniqueProcess != GetCurrentProcessId())
        return 4;
#ifndef ON_WINDOWS
    // Wine accepts other lengths.
    if (NtQueryInformationThread((HANDLE)(LONG_PTR)-2, ThreadBasic, &info, sizeof info - 1, &returned) !=
        (LONG)0xC0000004)
        return 5;
#endif
    return 0;
}

static UINT Tls(void) {
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        return 11;
    if (!TlsSetValue(index, (LPVOID)0x1234))
        return 12;
    if (NtCurrentTeb()->TlsSlots[index] != (PVOID)0x1234)
        return 13;
    NtCurrentTeb()->TlsSlots[index] = (PVOID)0x4321;
    if (TlsGetValue(index) != (LPVOID)0x4321 || GetLastError() != 0)
        return 14;
    if (!TlsFree(index) || TlsAlloc() != index)
        return 15;
    return 0;
}

static UINT Priorities(void) {
    HANDLE self = GetCurrentThread();
    if (!SetThreadPriority(self, THREAD_PRIORITY_IDLE) ||
        GetThreadPriority(self) != THREAD_PRIORITY_IDLE)
        return 21;
    if (!SetThreadPriority(self, 2) || GetThreadPriority(self) != 2)
        return 22;
    return 0;
}

void start(void) {
    UINT failed = Identity();
    if (!failed)
        failed = Tls();
    if (!failed)
        failed = Priorities();
    ExitProcess(failed ? failed : PASSED);
}
