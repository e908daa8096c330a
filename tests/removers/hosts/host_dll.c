/* A clean DLL host for the removers' samples, with the C run-time's DLL
   start-up. */
#include <windows.h>

__declspec(dllexport) int HostValue(void) {
    return 7;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
