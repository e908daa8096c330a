// msvcrt's _errno in two threads: each thread has a cell of its own, 0 at
// first, that the other's writes never reach. Each failed check sets one bit
// of the exit code.
#include <errno.h>
#include <windows.h>

static int* volatile mainCell;

static DWORD WINAPI Second(void* unused) {
    (void)unused;
    int* cell = _errno();
    DWORD failed = 0;
    if (!cell || cell == mainCell)
        return 1u << 2;
    if (*cell != 0)
        failed |= 1u << 3;
    errno = ERANGE;
    if (*_errno() != ERANGE || *mainCell != EDOM)
        failed |= 1u << 4;
    return failed;
}

void start(void) {
    unsigned failed = 0;
    mainCell = _errno();
    if (!mainCell || *mainCell != 0)
        ExitProcess(1u << 0);
    errno = EDOM;
    if (*mainCell != EDOM || _errno() != mainCell)
        failed |= 1u << 1;
    HANDLE thread = CreateThread(NULL, 0, Second, NULL, 0, NULL);
    DWORD code = 1u << 5;
    if (!thread || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeThread(thread, &code))
        code = 1u << 5;
    failed |= code;
    if (errno != EDOM)
        failed |= 1u << 6;
    ExitProcess(failed);
}
