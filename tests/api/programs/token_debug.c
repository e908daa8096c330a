// Enables SeDebugPrivilege the way samples do before they open a system
// process, reads the token's list back (its size first), asks for a
// privilege the token lacks, disables the one it enabled, looks for a thread
// token and checks the administrators' SID.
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
    // The size first: no buffer is ERROR_INSUFFICIENT_BUFFER with the length.
    DWORD length = 0;
    DWORD needed = 0;
    SetLastError(0);
    if (GetTokenInformation(token, TokenPrivileges, NULL, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed < sizeof(DWORD) || needed > sizeof u)
        failed |= 0x2000;
    if (!GetTokenInformation(token, TokenPrivileges, &u, sizeof u, &length) || length != needed ||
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

    // A privilege the token lacks: TRUE with ERROR_NOT_ALL_ASSIGNED.
    TOKEN_PRIVILEGES lacking;
    lacking.PrivilegeCount = 1;
    lacking.Privileges[0].Luid.LowPart = 2;  // SeCreateTokenPrivilege
    lacking.Privileges[0].Luid.HighPart = 0;
    lacking.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    SetLastError(0);
    if (!AdjustTokenPrivileges(token, FALSE, &lacking, 0, NULL, NULL) ||
        GetLastError() != ERROR_NOT_ALL_ASSIGNED)
        failed |= 0x800;
    // Attributes 0 disable SeDebugPrivilege again.
    wanted.Privileges[0].Attributes = 0;
    SetLastError(ERROR_NOT_ALL_ASSIGNED);
    if (!AdjustTokenPrivileges(token, FALSE, &wanted, 0, NULL, NULL) || GetLastError() != 0 ||
        !GetTokenInformation(token, TokenPrivileges, &u, sizeof u, &length))
        failed |= 0x1000;
    for (DWORD i = 0; i < u.list.PrivilegeCount; ++i)
        if (u.list.Privileges[i].Luid.LowPart == 20 &&
            (u.list.Privileges[i].Attributes & SE_PRIVILEGE_ENABLED))
            failed |= 0x1000;

    // The current thread impersonates no one: no token, whether the check is
    // made as the thread or as the process.
    for (BOOL asSelf = FALSE; asSelf <= TRUE; ++asSelf) {
        HANDLE threadToken = NULL;
        SetLastError(0);
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, asSelf, &threadToken) ||
            GetLastError() != ERROR_NO_TOKEN)
            failed |= 0x400;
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
