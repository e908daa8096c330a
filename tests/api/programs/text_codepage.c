// Conversions as Windows answers them: into a buffer too small they fail
// with ERROR_INSUFFICIENT_BUFFER (an installer reading ANSI text a byte at a
// time leans on it), and the ANSI code page is 1252 both ways, with the
// default character, or a best fit, for what it lacks. Each failed check
// sets one bit of the exit code.
#include <windows.h>

static int SameUnits(const WCHAR* a, const WCHAR* b, int count) {
    for (int i = 0; i < count; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

static int SameBytes(const char* a, const char* b, int count) {
    for (int i = 0; i < count; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

void start(void) {
    unsigned failed = 0;
    WCHAR wide[16];
    char text[16];
    BOOL used;

    SetLastError(0);
    if (MultiByteToWideChar(CP_ACP, 0, "hello", 5, wide, 2) != 0 ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        failed |= 1u << 0;
    SetLastError(0);
    if (WideCharToMultiByte(CP_ACP, 0, L"hello", -1, text, 5, 0, 0) != 0 ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        failed |= 1u << 1;
    // A line read one byte at a time: each byte converts on its own.
    const char line[] = "hi yo";
    int got = 0;
    for (int i = 0; i < 5; ++i)
        got += MultiByteToWideChar(CP_ACP, 0, line + i, 1, wide + i, 1);
    if (got != 5 || !SameUnits(wide, L"hi yo", 5) ||
        MultiByteToWideChar(CP_ACP, 0, "hello", -1, 0, 0) != 6)
        failed |= 1u << 2;

    static const WCHAR high[] = {0x20AC, 0x0081, 0x0160, 0x0178, 0x00E9};
    if (MultiByteToWideChar(1252, 0, "\x80\x81\x8A\x9F\xE9", 5, wide, 16) != 5 ||
        !SameUnits(wide, high, 5))
        failed |= 1u << 3;
    if (MultiByteToWideChar(CP_ACP, 0, "\x80\x81\x8A\x9F\xE9", 5, wide, 16) != 5 ||
        !SameUnits(wide, high, 5))
        failed |= 1u << 4;
    used = 7;
    if (WideCharToMultiByte(CP_ACP, 0, high, 5, text, 16, 0, &used) != 5 ||
        !SameBytes(text, "\x80\x81\x8A\x9F\xE9", 5) || used != FALSE)
        failed |= 1u << 5;
    static const WCHAR lacking[] = {0x0080, 0x4E2D, 0x0141, 0x20AC};
    used = FALSE;
    if (WideCharToMultiByte(1252, 0, lacking, 4, text, 16, 0, &used) != 4 ||
        !SameBytes(text, "??L\x80", 4) || used != TRUE)
        failed |= 1u << 6;
    if (WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, lacking, 4, text, 16, "#", 0) != 4 ||
        !SameBytes(text, "###\x80", 4))
        failed |= 1u << 7;
    if (GetACP() != 1252)
        failed |= 1u << 8;

    ExitProcess(failed);
}
