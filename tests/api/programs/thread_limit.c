// Threads are created and joined until CreateThread fails: the machine's
// limit counts every thread it ever made. Exit code: the workers made, or
// 200 + the last error when it is not ERROR_NO_SYSTEM_RESOURCES.
#include <windows.h>

__declspec(dllimport) LONG NTAPI NtTerminateThread(HANDLE thread, LONG status);

static DWORD WINAPI Worker(LPVOID parameter) {
    NtTerminateThread((HANDLE)(LONG_PTR)-2, (LONG)(ULONG_PTR)parameter);
    return 0;
}

void start(void) {
    UINT made = 0;
    for (;;) {
        HANDLE thread = CreateThread(NULL, 0, Worker, (LPVOID)(ULONG_PTR)made, 0, NULL);
        if (!thread)
            break;
        DWORD code = STILL_ACTIVE;
        while (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) {
        }
        if (code != made)
            ExitProcess(300 + made);
        ++made;
    }
    DWORD error = GetLastError();
    ExitProcess(error == ERROR_NO_SYSTEM_RESOURCES ? made : 200 + error);
}
