// Starts the seeded cmd.exe, finds itself, the child and the predefined
// processes in the toolhelp lists, ends the child with code 7, then opens
// services.exe and lsass.exe by id: one stand-in process, now lsass.exe's.
// Each failed check sets its bit of the exit code.
// psapi's own exports, not kernel32's K32 forms.
#define PSAPI_VERSION 1
#include <windows.h>
#include <tlhelp32.h>
#include <psapi.h>
#include <winternl.h>

extern IMAGE_DOS_HEADER __ImageBase;

static int Same(const char* a, const char* b) {
    for (; *a || *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y)
            return 0;
    }
    return 1;
}

// Bit 0: the list's first entry; 1: explorer.exe at 500; 2: this program;
// 3: the child.
static unsigned CheckProcesses(DWORD child) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0xF;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    unsigned missing = 0xE;
    if (!Process32First(snapshot, &entry) || entry.th32ProcessID != 0 ||
        !Same(entry.szExeFile, "[System Process]"))
        return 0xF;
    while (Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == 500 && Same(entry.szExeFile, "explorer.exe"))
            missing &= ~2u;
        if (entry.th32ProcessID == GetCurrentProcessId())
            missing &= ~4u;
        if (entry.th32ProcessID == child && entry.cntThreads == 1)
            missing &= ~8u;
    }
    if (GetLastError() != ERROR_NO_MORE_FILES)
        missing |= 1;
    CloseHandle(snapshot);
    return missing;
}

// The first module of the process the id names.
static int FirstModule(DWORD id, MODULEENTRY32* module) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, id);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    module->dwSize = sizeof *module;
    const int found = Module32First(snapshot, module);
    CloseHandle(snapshot);
    return found;
}

static unsigned CheckPredefined(void) {
    unsigned code = 0;
    HANDLE services = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 36);
    HANDLE lsass = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 44);
    if (!services || !lsass)
        return 1u << 8;
    MODULEENTRY32 module;
    if (!FirstModule(44, &module) || !Same(module.szModule, "avsys.exe"))
        code |= 1u << 9;
    // 36 is again a predefined process no one opened.
    if (!FirstModule(36, &module) || !Same(module.szModule, "services.exe") ||
        module.modBaseAddr != (BYTE*)0x400000)
        code |= 1u << 10;
    DWORD ids[128];
    DWORD bytes = 0;
    int seen = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes))
        return code | 1u << 11;
    for (DWORD i = 0; i < bytes / 4; ++i)
        seen += ids[i] == 44;
    if (seen != 1)
        code |= 1u << 11;
    CloseHandle(services);
    CloseHandle(lsass);
    return code;
}

void start(void) {
    STARTUPINFOA startup;
    PROCESS_INFORMATION child;
    char commandLine[] = "C:\\WINDOWS\\system32\\cmd.exe";
    for (unsigned i = 0; i < sizeof startup; ++i)
        ((char*)&startup)[i] = 0;
    startup.cb = sizeof startup;
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
        ExitProcess(1u << 12);
    unsigned code = CheckProcesses(child.dwProcessId);
    MODULEENTRY32 module;
    if (!FirstModule(0, &module) || module.modBaseAddr != (BYTE*)&__ImageBase ||
        module.th32ProcessID != GetCurrentProcessId())
        code |= 1u << 4;
    DWORD childExit = 0;
    if (!TerminateProcess(child.hProcess, 7) ||
        WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(child.hProcess, &childExit) || childExit != 7)
        code |= 1u << 5;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    code |= CheckPredefined();
    ExitProcess(code);
}
