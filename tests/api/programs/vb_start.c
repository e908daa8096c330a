// A host built on the MSVBVM60 run-time: its entry hands the project header
// to ThunRTMain, which never returns; the exit after it must never run. A
// helper thread outlives the entry's thread, so its end is a thread's end
// (not the process's), and then ends the process with a code of its own.
#include <windows.h>

__declspec(dllimport) void WINAPI ThunRTMain(void* header);

static char header[0x80] = "VB5!";

static DWORD WINAPI OutliveTheEntry(LPVOID entryThread) {
    if (WaitForSingleObject((HANDLE)entryThread, INFINITE) != WAIT_OBJECT_0)
        ExitProcess(1);
    ExitProcess(62);
    return 0;
}

void start(void) {
    HANDLE self = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    if (!self || !CreateThread(NULL, 0, OutliveTheEntry, self, 0, NULL))
        ExitProcess(2);
    ThunRTMain(header);
    ExitProcess(7);
}
