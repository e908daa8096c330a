// Reads every clock a program has, with work between the reads, and writes
// each value it read to C:\clock.bin (four rounds of 60 bytes: the tick
// count, the system time as FILETIME and native time, the system and local
// calendars, the performance counter). Exit code 1 when two clocks
// disagree, 2 when the file cannot be written, else 0.
#include <windows.h>
#include <winternl.h>

#define ROUNDS 4
#define RECORD 60

static unsigned char values[ROUNDS * RECORD];
static unsigned used;

static void Keep(const void* data, unsigned size) {
    const unsigned char* bytes = data;
    for (unsigned i = 0; i < size; ++i)
        values[used++] = bytes[i];
}

static volatile unsigned sink;

void start(void) {
    for (int round = 0; round < ROUNDS; ++round) {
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
        Keep(&ticks, sizeof ticks);
        Keep(&fileTime, sizeof fileTime);
        Keep(&native, sizeof native);
        Keep(&system, sizeof system);
        Keep(&local, sizeof local);
        Keep(&counter, sizeof counter);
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
    HANDLE file = CreateFileA("C:\\clock.bin", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE || !WriteFile(file, values, used, &written, NULL) ||
        written != used || !CloseHandle(file))
        ExitProcess(2);
    ExitProcess(0);
}
