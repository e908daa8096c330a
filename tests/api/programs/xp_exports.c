// Five kernel32 exports that Windows XP had and real programs import are bound
// and answer: IsValidLocale takes the English locale, and GetThreadTimes,
// SetThreadPriorityBoost, VerSetConditionMask and VerifyVersionInfoW answer as
// Windows does, or in the machine as their canned rows do (0). Each failed
// check sets one bit of the exit code.
#include <windows.h>

// Static, so that no memset is called for it.
static OSVERSIONINFOEXW version;

void start(void) {
    unsigned failed = 0;
    if (IsValidLocale(0x409, LCID_SUPPORTED) != TRUE)
        failed |= 1u << 0;
    FILETIME times[4];
    const HANDLE self = GetCurrentThread();
    const BOOL timed = GetThreadTimes(self, &times[0], &times[1], &times[2], &times[3]);
    const BOOL boosted = SetThreadPriorityBoost(self, TRUE);
    const ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 5;
    const BOOL verified = VerifyVersionInfoW(&version, VER_MAJORVERSION, mask);
#ifdef ON_WINDOWS
    if (!timed)
        failed |= 1u << 1;
    if (!boosted)
        failed |= 1u << 2;
    // The condition of the second type bit sits in bits 3-5.
    if (mask != (ULONGLONG)VER_GREATER_EQUAL << 3)
        failed |= 1u << 3;
    if (!verified)
        failed |= 1u << 4;
#else
    // A 32-bit caller's high half of the mask is whatever EDX held.
    if (timed || boosted || (DWORD)mask != 0 || verified)
        failed |= 1u << 5;
#endif
    ExitProcess(failed);
}
