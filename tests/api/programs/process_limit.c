// nsExec's way of running a tool, once too often for the machine: copies of
// itself that wait are started until one is refused. The exit code is the
// number started, or 100 + the last error when the refusal is not
// ERROR_NO_SYSTEM_RESOURCES.
#include <windows.h>

void start(void) {
    for (const char* c = GetCommandLineA(); *c; ++c)
        if (c[0] == '/' && c[1] == 'w')
            Sleep(INFINITE);
    char command[MAX_PATH + 8];
    command[0] = '"';
    const DWORD length = GetModuleFileNameA(NULL, command + 1, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        ExitProcess(99);
    char* tail = command + 1 + length;
    *tail++ = '"';
    *tail++ = ' ';
    *tail++ = '/';
    *tail++ = 'w';
    *tail = 0;
    PROCESS_INFORMATION children[4];
    UINT started = 0;
    DWORD error = ERROR_NO_SYSTEM_RESOURCES;
    for (; started < 4; ++started) {
        STARTUPINFOA startup;
        char* bytes = (char*)&startup;
        for (unsigned i = 0; i < sizeof startup; ++i)
            bytes[i] = 0;
        startup.cb = sizeof startup;
        if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                            &children[started])) {
            error = GetLastError();
            break;
        }
    }
    for (UINT i = 0; i < started; ++i)
        TerminateProcess(children[i].hProcess, 0);
    ExitProcess(error == ERROR_NO_SYSTEM_RESOURCES ? started : 100 + error);
}
