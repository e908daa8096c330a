// A write to address 0 that no handler takes ends the process with the access
// violation's code, as Windows' default handling ends it, in both bitnesses.
// Under Windows the program runs itself as a child that faults, and exits
// with 0 when the child's exit code is 0xC0000005 (1 when the child could not
// be started, 2 for any other code).
#include <windows.h>

#ifdef ON_WINDOWS
// Static, so that no memset is called for them.
static char command[MAX_PATH + 8];
static STARTUPINFOA startup;
#endif

static void Fault(void) {
    *(volatile int*)0 = 1;
    ExitProcess(9);
}

void start(void) {
#ifdef ON_WINDOWS
    const char* line = GetCommandLineA();
    for (const char* c = line; *c; ++c)
        if (*c == '!')
            Fault();
    command[0] = '"';
    const DWORD length = GetModuleFileNameA(NULL, command + 1, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        ExitProcess(1);
    lstrcatA(command, "\" !");
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
        ExitProcess(1);
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    ExitProcess(code == EXCEPTION_ACCESS_VIOLATION ? 0 : 2);
#else
    Fault();
#endif
}
