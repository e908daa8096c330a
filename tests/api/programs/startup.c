// What a program finds about itself before main, checked against the
// headers' own layouts. Run with the command line
//     "C:\dir one\startup.exe" "two words" a\"b c\\"d e" x
// it ends with 0, or with one bit per failed check.
#include <windows.h>
#include <stdlib.h>
#include <winternl.h>

__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** envp, int wildcard,
                                                void* startInfo);
// The runtime's command-line variables, which its headers do not declare.
__declspec(dllimport) extern char* _acmdln;
__declspec(dllimport) extern WCHAR* _wcmdln;

static unsigned char list[0x40000];

static int Same(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static const char* BaseName(const char* path) {
    const char* name = path;
    for (; *path; ++path) {
        if (*path == '\\')
            name = path + 1;
    }
    return name;
}

static int SameWide(const WCHAR* a, const char* b) {
    while (*a && *a == (unsigned char)*b) {
        ++a;
        ++b;
    }
    return *a == (unsigned char)*b;
}

static unsigned CheckArguments(void) {
    static const char* const expected[] = {"C:\\dir one\\startup.exe", "two words", "a\"b", "c\\d e", "x"};
    int argc = 0;
    char** argv = 0;
    char** envp = 0;
    int info = 0;
    if (!SetEnvironmentVariableA("=C:", "C:\\dir one"))
        return 1;
    if (__getmainargs(&argc, &argv, &envp, 0, &info) != 0 || argc != 5 || __argc != 5 ||
        _environ != envp)
        return 1;
    for (int i = 0; i < 5; ++i) {
        if (!Same(argv[i], expected[i]))
            return 1;
    }
    if (argv[5] || _acmdln != GetCommandLineA() || _wcmdln != GetCommandLineW())
        return 1;
    // envp holds every entry but those that start with "=".
    int entries = 0;
    int equals = 0;
    for (const char* s = GetEnvironmentStringsA(); *s; ++entries) {
        equals += *s == '=';
        while (*s++) {
        }
    }
    int listed = 0;
    while (envp[listed]) {
        if (envp[listed][0] == '=')
            return 1;
        ++listed;
    }
    return equals == 1 && listed == entries - 1 ? 0 : 1;
}

static unsigned CheckVersionVariables(void) {
    const unsigned minor = sizeof(void*) == 8 ? 2 : 1;
    return _osver == 2600 && _winmajor == 5 && _winminor == minor && _winver == (0x500 | minor) &&
                   _osplatform == 2
               ? 0
               : 2;
}

static unsigned CheckComputerName(void) {
    char fromEnvironment[32];
    char fromApi[32];
    DWORD size = sizeof fromApi;
    if (GetEnvironmentVariableA("COMPUTERNAME", fromEnvironment, sizeof fromEnvironment) == 0 ||
        !GetComputerNameA(fromApi, &size))
        return 4;
    return Same(fromEnvironment, fromApi) ? 0 : 4;
}

static unsigned CheckVersion(void) {
    OSVERSIONINFOEXA a;
    OSVERSIONINFOEXW w;
    OSVERSIONINFOA shortA;
    a.dwOSVersionInfoSize = sizeof a;
    w.dwOSVersionInfoSize = sizeof w;
    shortA.dwOSVersionInfoSize = sizeof shortA;
    if (!GetVersionExA((OSVERSIONINFOA*)&a) || !GetVersionExW((OSVERSIONINFOW*)&w) || !GetVersionExA(&shortA))
        return 8;
    if (a.dwMajorVersion != 5 || a.dwMinorVersion != 1 || a.dwBuildNumber != 2600 || a.dwPlatformId != 2 ||
        !Same(a.szCSDVersion, "Service Pack 2") || a.wServicePackMajor != 2 || a.wServicePackMinor != 0 ||
        a.wSuiteMask != 0x100 || a.wProductType != 1 || shortA.dwBuildNumber != 2600)
        return 8;
    if (w.dwMajorVersion != 5 || w.dwBuildNumber != 2600 || !SameWide(w.szCSDVersion, "Service Pack 2") ||
        w.wServicePackMajor != 2 || w.wSuiteMask != 0x100 || w.wProductType != 1)
        return 8;
    // The other form's size is refused.
    w.dwOSVersionInfoSize = sizeof a;
    return GetVersionExW((OSVERSIONINFOW*)&w) || GetLastError() != 122 ? 8 : 0;
}

static unsigned CheckProcessList(void) {
    ULONG needed = 0;
    if (NtQuerySystemInformation(SystemProcessInformation, 0, 0, &needed) != (NTSTATUS)0xC0000004 || needed > sizeof list ||
        NtQuerySystemInformation(SystemProcessInformation, list, needed, &needed) != 0)
        return 16;
    const SYSTEM_PROCESS_INFORMATION* entry = (const SYSTEM_PROCESS_INFORMATION*)list;
    if (entry->NumberOfThreads != 1 || entry->UniqueProcessId != 0 || entry->NextEntryOffset == 0)
        return 16;
    int found = 0;
    while (entry->NextEntryOffset) {
        entry = (const SYSTEM_PROCESS_INFORMATION*)((const unsigned char*)entry + entry->NextEntryOffset);
        if ((DWORD_PTR)entry->UniqueProcessId != GetCurrentProcessId())
            continue;
        // The thread records follow the published fixed part.
        const SYSTEM_THREAD_INFORMATION* thread = (const SYSTEM_THREAD_INFORMATION*)(entry + 1);
        found = entry->NumberOfThreads == 1 &&
                (DWORD_PTR)thread->ClientId.UniqueThread == GetCurrentThreadId() &&
                (DWORD_PTR)thread->ClientId.UniqueProcess == GetCurrentProcessId() &&
                entry->ImageName.Buffer == (PWSTR)(thread + 1) &&
                SameWide(entry->ImageName.Buffer, BaseName(_pgmptr));
    }
    return found ? 0 : 16;
}

// Started by the machine, not by a creator that passed a start-up record:
// the record is empty but for its size, in both forms.
static unsigned CheckStartupInfo(void) {
    STARTUPINFOA a;
    STARTUPINFOW w;
    volatile unsigned char* bytes = (volatile unsigned char*)&a;
    volatile unsigned char* wide = (volatile unsigned char*)&w;
    for (unsigned i = 0; i < sizeof a; ++i)
        bytes[i] = wide[i] = 0xEE;
    GetStartupInfoA(&a);
    GetStartupInfoW(&w);
    if (a.cb != sizeof a || w.cb != sizeof w)
        return 32;
    for (unsigned i = sizeof a.cb; i < sizeof a; ++i) {
        if (bytes[i] || wide[i])
            return 32;
    }
    return 0;
}

void start(void) {
    ExitProcess(CheckArguments() | CheckVersionVariables() | CheckComputerName() | CheckVersion() |
                CheckProcessList() | CheckStartupInfo());
}
