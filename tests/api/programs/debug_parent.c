// A debugger of its children. The program placed at C:\debug_child.exe is
// started with DEBUG_ONLY_THIS_PROCESS: the debugger sees its creation, its
// libraries, its breakpoint (continued), its division by zero (passed on to
// its own handler) and its end; a zero time-out before anything happened
// answers FALSE with 121. Then an idling machine program is attached while
// it runs and broken into.
// Exit code 100 when every check holds, else the number of the one that failed.
#include <windows.h>

static const char kChild[] = "C:\\debug_child.exe";

static BOOL Start(const char* path, DWORD flags, PROCESS_INFORMATION* info) {
    STARTUPINFOA startup;
    char* bytes = (char*)&startup;
    for (unsigned i = 0; i < sizeof startup; ++i)
        bytes[i] = 0;
    startup.cb = sizeof startup;
    return CreateProcessA(path, NULL, NULL, NULL, FALSE, flags, NULL, NULL, &startup, info);
}

static void CloseCreated(const DEBUG_EVENT* event) {
    if (event->dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
        CloseHandle(event->u.CreateProcessInfo.hProcess);
        CloseHandle(event->u.CreateProcessInfo.hThread);
    } else if (event->dwDebugEventCode == CREATE_THREAD_DEBUG_EVENT) {
        CloseHandle(event->u.CreateThread.hThread);
    }
}

// The child's next event, its handles closed; FALSE when the wait failed or
// another process spoke.
static BOOL Next(DEBUG_EVENT* event, const PROCESS_INFORMATION* info) {
    if (!WaitForDebugEvent(event, INFINITE) || event->dwProcessId != info->dwProcessId)
        return FALSE;
    CloseCreated(event);
    return TRUE;
}

// The child's last event continued: it must end with `code`, and its
// handles are closed. TRUE when it did.
static BOOL Ended(const DEBUG_EVENT* event, PROCESS_INFORMATION* info, DWORD code) {
    ContinueDebugEvent(event->dwProcessId, event->dwThreadId, DBG_CONTINUE);
    DWORD exitCode = 0;
    const BOOL ended = WaitForSingleObject(info->hProcess, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(info->hProcess, &exitCode) && exitCode == code;
    CloseHandle(info->hThread);
    CloseHandle(info->hProcess);
    return ended;
}

static UINT DebugChild(void) {
    PROCESS_INFORMATION info;
    if (!Start(kChild, DEBUG_ONLY_THIS_PROCESS, &info))
        return 1;
    DEBUG_EVENT event;
    event.dwDebugEventCode = 0xABCD;
    SetLastError(0);
    if (WaitForDebugEvent(&event, 0) || GetLastError() != ERROR_SEM_TIMEOUT ||
        event.dwDebugEventCode != 0xABCD)
        return 2;
    // 0 created, 1 libraries, 2 breakpoint seen, 3 division seen.
    int step = 0;
    int libraries = 0;
    for (;;) {
        if (!Next(&event, &info))
            return 3;
        DWORD answer = DBG_CONTINUE;
        const DWORD code = event.u.Exception.ExceptionRecord.ExceptionCode;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                if (step != 0 || event.dwThreadId != info.dwThreadId)
                    return 5;
                step = 1;
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (step != 1)
                    return 6;
                ++libraries;
                break;
            case EXCEPTION_DEBUG_EVENT:
                if (!event.u.Exception.dwFirstChance)
                    return 7;
                if (step == 1 && code == EXCEPTION_BREAKPOINT) {
                    step = 2;
                } else if (step == 2 && code == EXCEPTION_INT_DIVIDE_BY_ZERO) {
                    step = 3;
                    answer = DBG_EXCEPTION_NOT_HANDLED;
                } else {
                    return 8;
                }
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                if (step != 3 || event.u.ExitProcess.dwExitCode != 0x51)
                    return 9;
                if (!Ended(&event, &info, 0x51))
                    return 11;
                return libraries == 0 ? 10 : 0;
            default:
                return 12;
        }
        if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer))
            return 13;
    }
}

// An idling child, attached while it runs: the debugger hears of the
// process first, then of the break-in thread, whose breakpoint lies in
// DbgUiRemoteBreakin; once the child is killed, its end comes last.
static UINT AttachChild(void) {
    PROCESS_INFORMATION info;
    if (!Start("C:\\WINDOWS\\system32\\alg.exe", 0, &info))
        return 30;
    if (!DebugActiveProcess(info.dwProcessId))
        return 31;
    const char* breakIn =
        (const char*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "DbgUiRemoteBreakin");
    // 0 attached, 1 created, 2 break-in thread seen, 3 its breakpoint seen.
    int step = 0;
    DWORD breakInThread = 0;
    for (;;) {
        DEBUG_EVENT event;
        if (!Next(&event, &info))
            return 32;
        const EXCEPTION_RECORD* record = &event.u.Exception.ExceptionRecord;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                if (step != 0 || event.dwThreadId != info.dwThreadId)
                    return 34;
                step = 1;
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (step != 1)
                    return 35;
                break;
            case CREATE_THREAD_DEBUG_EVENT:
                if (step != 1)
                    return 36;
                breakInThread = event.dwThreadId;
                step = 2;
                break;
            case EXCEPTION_DEBUG_EVENT:
                if (step != 2 || event.dwThreadId != breakInThread ||
                    record->ExceptionCode != EXCEPTION_BREAKPOINT ||
                    (const char*)record->ExceptionAddress < breakIn ||
                    (const char*)record->ExceptionAddress >= breakIn + 16)
                    return 37;
                step = 3;
                if (!TerminateProcess(info.hProcess, 9))
                    return 38;
                break;
            case EXIT_THREAD_DEBUG_EVENT:
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                if (step != 3 || event.u.ExitProcess.dwExitCode != 9)
                    return 39;
                return Ended(&event, &info, 9) ? 0 : 40;
            default:
                return 41;
        }
        if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE))
            return 42;
    }
}

void start(void) {
    UINT failed = DebugChild();
    if (!failed)
        failed = AttachChild();
    ExitProcess(failed ? failed : 100);
}
