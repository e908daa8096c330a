// Enables SeDebugPrivilege the way samples do before they open a system
// process, reads the token's list back and checks the administrators' SID.
#include <windows.h>

#ifndef ON_WINDOWS
static HANDLE OpenSystemProcess(void) {
    return OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, 20);
}
#endif

void start(void) {
    UINT failed = 0;
#ifndef ON_WINDOWS
    // The seeded process with id 20 needs the privilege.
    if (OpenSystemProcess() || GetLastError() != ERROR_ACCESS_DENIED)
        failed |= 0x1;
#endif
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        ExitProcess(0x80);
    LUID luid = {0, 0};
    if (!LookupPrivilegeValueA(NULL, "sedebugprivilege", &luid) || luid.LowPart != 20 ||
        luid.HighPart != 0)
        failed |= 0x2;
    TOKEN_PRIVILEGES wanted;
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = luid;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    SetLastError(0);
    if (!AdjustTokenPrivileges(token, FALSE, &wanted, 0, NULL, NULL) || GetLastError() != 0)
        failed |= 0x4;
#ifndef ON_WINDOWS
    HANDLE process = OpenSystemProcess();
    if (!process)
        failed |= 0x8;
    else
        CloseHandle(process);
#endif
    union {
        TOKEN_PRIVILEGES list;
        char room[1024];
    } u;
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenPrivileges, &u, sizeof u, &length) ||
        length != sizeof(DWORD) + u.list.PrivilegeCount * sizeof(LUID_AND_ATTRIBUTES)) {
        failed |= 0x10;
    } else {
        DWORD enabled = 0;
        for (DWORD i = 0; i < u.list.PrivilegeCount; ++i)
            if (u.list.Privileges[i].Luid.LowPart == 20)
                enabled = u.list.Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
        if (!enabled)
            failed |= 0x20;
    }
    SID_IDENTIFIER_AUTHORITY nt = {SECURITY_NT_AUTHORITY};
    PSID administrators = NULL;
    BOOL member = FALSE;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators))
        failed |= 0x40;
    else if (!CheckTokenMembership(NULL, administrators, &member) || !member)
        failed |= 0x100;
    if (administrators && FreeSid(administrators) != NULL)
        failed |= 0x200;
    CloseHandle(token);
    ExitProcess(failed);
}
