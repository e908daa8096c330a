// Named objects and waits: 183 for a second create, 288 for a release by a
// thread that does not own the mutex, 298 over a semaphore's maximum, the
// index of a wait-any, 87 for a count of 65. Exits with the failed case.
#include <windows.h>

static HANDLE many[65];

static UINT Check(void) {
    HANDLE first = CreateMutexA(NULL, TRUE, "ScenarioMarker");
    if (!first || GetLastError() != 0)
        return 1;
    HANDLE second = CreateMutexA(NULL, FALSE, "ScenarioMarker");
    if (!second || second == first || GetLastError() != ERROR_ALREADY_EXISTS)
        return 2;
    HANDLE unowned = CreateMutexA(NULL, FALSE, NULL);
    if (ReleaseMutex(unowned) || GetLastError() != ERROR_NOT_OWNER)
        return 3;
    HANDLE semaphore = CreateSemaphoreA(NULL, 1, 1, NULL);
    if (ReleaseSemaphore(semaphore, 1, NULL) || GetLastError() != ERROR_TOO_MANY_POSTS)
        return 4;
    HANDLE events[2] = {CreateEventA(NULL, FALSE, FALSE, NULL), CreateEventA(NULL, TRUE, TRUE, NULL)};
    if (WaitForMultipleObjects(2, events, FALSE, 0) != WAIT_OBJECT_0 + 1)
        return 5;
    if (WaitForSingleObject(events[0], 0) != WAIT_TIMEOUT)
        return 6;
    if (WaitForMultipleObjects(65, many, FALSE, 0) != WAIT_FAILED ||
        GetLastError() != ERROR_INVALID_PARAMETER)
        return 7;
    return 0;
}

void start(void) { ExitProcess(Check()); }
