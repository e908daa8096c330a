// A DLL whose entry only answers TRUE: the stub program that hosts it idles
// until nothing else can run, then exits with code 1.
#include <windows.h>

BOOL WINAPI start(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
