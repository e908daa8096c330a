// exit(9) from the C run-time ends the process through ExitProcess; a DLL
// never loaded is no module (exit code 1 when either check fails).
#include <stdlib.h>
#include <windows.h>

void start(void) {
    SetLastError(0);
    if (GetModuleHandleA("neverloaded.dll") != NULL || GetLastError() != ERROR_MOD_NOT_FOUND)
        ExitProcess(1);
    exit(9);
}
