/* A clean host for the removers' samples: a console program with the C
   run-time's start-up. The calls in the branch no run takes give it the
   kernel32 imports that the families' stand-in code calls through. */
#include <windows.h>

int main(int argc, char** argv) {
    if (argc > 1000) {
        DWORD written = 0;
        HANDLE file = CreateFileA(argv[0], GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
        WriteFile(file, argv[0], 1, &written, NULL);
        VirtualAlloc(NULL, 4096, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
        LoadLibraryA(argv[1]);
        GetModuleFileNameA(NULL, argv[1], 1);
        CreateMutexA(NULL, FALSE, argv[1]);
        CreateEventA(NULL, FALSE, FALSE, argv[1]);
        CreateSemaphoreA(NULL, 0, 1, argv[1]);
        OpenEventA(EVENT_ALL_ACCESS, FALSE, argv[1]);
        WriteProcessMemory(GetCurrentProcess(), argv[1], argv[0], 1, NULL);
        SetProcessAffinityMask(GetCurrentProcess(), 1);
        GetWindowsDirectoryA(argv[1], 1);
        GetFileAttributesA(argv[1]);
        return (int)GetTickCount();
    }
    return 0;
}
