// QueueUserAPC to the thread itself, then an alertable endless SleepEx: the
// routine runs once and the sleep returns WAIT_IO_COMPLETION.
#include <windows.h>

static volatile ULONG_PTR total;

static void CALLBACK Routine(ULONG_PTR data) { total += data; }

static UINT Check(void) {
    if (!QueueUserAPC(Routine, GetCurrentThread(), 5))
        return 1;
    if (total != 0)
        return 2;
    if (SleepEx(INFINITE, TRUE) != WAIT_IO_COMPLETION)
        return 3;
    return total == 5 ? 0 : 4;
}

void start(void) { ExitProcess(Check()); }
