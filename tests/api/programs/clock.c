// Reads every clock a program has, with work between the reads, and ends
// with a hash of what it read (1 when two clocks disagree): two runs of the
// same program must end with the same code.
#include <windows.h>
#include <winternl.h>

static unsigned hash = 2166136261u;

static void Mix(const void* data, unsigned size) {
    const unsigned char* bytes = data;
    for (unsigned i = 0; i < size; ++i)
        hash = (hash ^ bytes[i]) * 16777619u;
}

static volatile unsigned sink;

void start(void) {
    for (int round = 0; round < 4; ++round) {
        DWORD ticks = GetTickCount();
        FILETIME fileTime;
        GetSystemTimeAsFileTime(&fileTime);
        LARGE_INTEGER native;
        NtQuerySystemTime(&native);
        SYSTEMTIME system;
        SYSTEMTIME local;
        GetSystemTime(&system);
        GetLocalTime(&local);
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        Mix(&ticks, sizeof ticks);
        Mix(&fileTime, sizeof fileTime);
        Mix(&native, sizeof native);
        Mix(&system, sizeof system);
        Mix(&local, sizeof local);
        Mix(&counter, sizeof counter);
        // The calendar and the FILETIME agree to the millisecond.
        FILETIME back;
        if (!SystemTimeToFileTime(&system, &back) ||
            ((ULONGLONG)fileTime.dwHighDateTime << 32 | fileTime.dwLowDateTime) / 10000 !=
                ((ULONGLONG)back.dwHighDateTime << 32 | back.dwLowDateTime) / 10000 ||
            native.QuadPart < (LONGLONG)((ULONGLONG)fileTime.dwHighDateTime << 32 | fileTime.dwLowDateTime))
            ExitProcess(1);
        for (unsigned i = 0; i < 200000; ++i)
            sink += i;
    }
    ExitProcess(hash | 2);
}
