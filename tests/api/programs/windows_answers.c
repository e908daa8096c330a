// Answers a program can see and act on, checked where the machine once
// departed from Windows: FileTimeToSystemTime of a time at or above 2^63,
// and the C run-time's printf of a null string. Each failed check sets one
// bit of the exit code.
#include <stdio.h>
#include <windows.h>

static int (*volatile p_sprintf)(char*, const char*, ...) = sprintf;
static int (*volatile p_snwprintf)(wchar_t*, size_t, const wchar_t*, ...) = _snwprintf;
static const char* volatile nullText;

static int Same(const char* a, const char* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

void start(void) {
    unsigned failed = 0;

    FILETIME time = {0, 0x80000000u};
    SYSTEMTIME system;
    system.wYear = 7;
    SetLastError(0);
    if (FileTimeToSystemTime(&time, &system) || GetLastError() != ERROR_INVALID_PARAMETER ||
        system.wYear != 7)
        failed |= 1u << 0;
    time.dwHighDateTime = 0x01000000u;
    if (!FileTimeToSystemTime(&time, &system) || system.wYear < 1601)
        failed |= 1u << 1;

    char text[64];
    if (p_sprintf(text, "<%s|%ls|%ws>", nullText, nullText, nullText) != 22 ||
        !Same(text, "<(null)|(null)|(null)>"))
        failed |= 1u << 2;
    wchar_t wide[16];
    if (p_snwprintf(wide, 16, L"%s.", nullText) != 7 || wide[0] != L'(' || wide[5] != L')' ||
        wide[6] != L'.' || wide[7] != 0)
        failed |= 1u << 3;

    ExitProcess(failed);
}
