// Installs itself as a service and starts it. As the service, ServiceMain
// registers a HandlerEx, reports START_PENDING then RUNNING and writes what
// the handler saw under HKLM; the installer waits for that report, then
// queries, lists, stops and deletes the service. One exit-code bit per
// failed check, in each of the two processes.
#include <windows.h>

#define REPORT_KEY "Software\\ScxSelf"
#define SERVICE_NAME "ScxSelf"

static SERVICE_STATUS_HANDLE statusHandle;
static DWORD seen[4];
static DWORD seenCount;
static DWORD contextMark;
static DWORD wrongContext;

static int Same(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static DWORD WINAPI Handler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    if (seenCount < 4)
        seen[seenCount++] = control;
    if (context != &contextMark || eventType != 0 || eventData != NULL)
        wrongContext = 1;
    return NO_ERROR;
}

static BOOL Report(DWORD state) {
    SERVICE_STATUS status;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    status.dwWin32ExitCode = 0;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = 0;
    return SetServiceStatus(statusHandle, &status);
}

// The service's checks go to the registry as one word of failure bits.
static void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
    DWORD failed = 0;
    (void)argc;
    (void)argv;
    statusHandle = RegisterServiceCtrlHandlerExA(SERVICE_NAME, Handler, &contextMark);
    if (!statusHandle)
        failed |= 0x1;
    if (!Report(SERVICE_START_PENDING))
        failed |= 0x2;
    if (!Report(SERVICE_RUNNING))
        failed |= 0x4;
    if (seenCount != 2 || seen[0] != SERVICE_START_PENDING || seen[1] != SERVICE_RUNNING)
        failed |= 0x8;
    if (wrongContext)
        failed |= 0x10;
    HKEY key;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, REPORT_KEY, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                        NULL) == ERROR_SUCCESS) {
        RegSetValueExA(key, "report", 0, REG_DWORD, (const BYTE*)&failed, sizeof failed);
        RegCloseKey(key);
    }
}

// Waits for the service's word; 0x80000000 when it never comes.
static DWORD AwaitReport(void) {
    for (int i = 0; i < 100; ++i) {
        DWORD value = 0;
        DWORD size = sizeof value;
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, REPORT_KEY, 0, KEY_ALL_ACCESS, &key) ==
            ERROR_SUCCESS) {
            LONG read = RegQueryValueExA(key, "report", NULL, NULL, (BYTE*)&value, &size);
            RegCloseKey(key);
            if (read == ERROR_SUCCESS)
                return value;
        }
        Sleep(10);
    }
    return 0x80000000;
}

static UINT Install(void) {
    UINT failed = 0;
    char path[MAX_PATH];
    if (!GetModuleFileNameA(NULL, path, MAX_PATH))
        return 0x1;
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service =
        CreateServiceA(manager, SERVICE_NAME, "Scx self", SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path,
                       NULL, NULL, NULL, NULL, NULL);
    if (!manager || !service)
        return 0x2;
    if (!StartServiceA(service, 0, NULL))
        failed |= 0x4;
    const DWORD report = AwaitReport();
    if (report != 0)
        failed |= 0x8 | (report & 0xFF) << 16;

    union {
        QUERY_SERVICE_CONFIGA config;
        char room[512];
    } u;
    DWORD needed = 0;
    if (!QueryServiceConfigA(service, &u.config, sizeof u, &needed) ||
        u.config.dwServiceType != SERVICE_WIN32_OWN_PROCESS ||
        u.config.dwStartType != SERVICE_DEMAND_START || !Same(u.config.lpDisplayName, "Scx self"))
        failed |= 0x10;

    // The machine lists the seeded services too: resume until the end.
    union {
        ENUM_SERVICE_STATUSA entries[8];
        char room[2048];
    } list;
    DWORD resume = 0;
    DWORD listed = 0;
    for (int round = 0; round < 64; ++round) {
        DWORD count = 0;
        const BOOL done = EnumServicesStatusA(manager, SERVICE_WIN32, SERVICE_STATE_ALL,
                                              list.entries, sizeof list, &needed, &count, &resume);
        for (DWORD i = 0; i < count; ++i)
            if (Same(list.entries[i].lpServiceName, SERVICE_NAME) &&
                list.entries[i].ServiceStatus.dwCurrentState == SERVICE_RUNNING)
                ++listed;
        if (done || GetLastError() != ERROR_MORE_DATA)
            break;
    }
    if (listed != 1)
        failed |= 0x20;

    SERVICE_STATUS status;
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status) ||
        status.dwCurrentState != SERVICE_STOPPED)
        failed |= 0x40;
    if (!DeleteService(service) || !CloseServiceHandle(service))
        failed |= 0x80;
    if (OpenServiceA(manager, SERVICE_NAME, SERVICE_ALL_ACCESS) != NULL ||
        GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
        failed |= 0x100;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" SERVICE_NAME, 0,
                      KEY_READ, &key) != ERROR_FILE_NOT_FOUND)
        failed |= 0x200;
    if (!CloseServiceHandle(manager))
        failed |= 0x400;
    if (RegDeleteKeyA(HKEY_LOCAL_MACHINE, REPORT_KEY) != ERROR_SUCCESS)
        failed |= 0x1000;
    return failed;
}

void start(void) {
    static SERVICE_TABLE_ENTRYA table[] = {{SERVICE_NAME, ServiceMain}, {NULL, NULL}};
    if (StartServiceCtrlDispatcherA(table))
        ExitProcess(0);  // the service, once ServiceMain has returned
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        ExitProcess(0x800);
    ExitProcess(Install());
}
