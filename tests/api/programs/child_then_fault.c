// A dropper's end: it starts a copy of itself, which ends at once with 1,
// waits for it, keeps both of its handles and then writes to address 0.
// The child is reaped while those handles keep it; the parent's end closes
// them. A failed step exits with its number instead.
#include <windows.h>

void start(void) {
    for (const char* c = GetCommandLineA(); *c; ++c)
        if (c[0] == '/' && c[1] == 'c')
            ExitProcess(1);
    char command[MAX_PATH + 8];
    command[0] = '"';
    const DWORD length = GetModuleFileNameA(NULL, command + 1, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        ExitProcess(2);
    char* tail = command + 1 + length;
    *tail++ = '"';
    *tail++ = ' ';
    *tail++ = '/';
    *tail++ = 'c';
    *tail = 0;
    STARTUPINFOA startup;
    char* bytes = (char*)&startup;
    for (unsigned i = 0; i < sizeof startup; ++i)
        bytes[i] = 0;
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
        ExitProcess(3);
    if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0)
        ExitProcess(4);
    *(volatile int*)0 = 1;
    ExitProcess(5);
}
