// The format engine's size prefixes and string widths as Windows prints
// them: wsprintf's %Id, %I64d and %S (an installer's path is built with
// them), msvcrt's %hd and %lld, and a null string of either width. Each
// failed check sets one bit of the exit code.
#include <stdio.h>
#include <windows.h>

// Through pointers, so that the compiler neither checks the formats against
// its own printf nor replaces the calls.
static int (*volatile p_sprintf)(char*, const char*, ...) = sprintf;
static int (*volatile p_snwprintf)(wchar_t*, size_t, const wchar_t*, ...) = _snwprintf;
static int (WINAPIV* volatile p_wsprintfA)(LPSTR, LPCSTR, ...) = wsprintfA;
static int (WINAPIV* volatile p_wsprintfW)(LPWSTR, LPCWSTR, ...) = wsprintfW;
static const char* volatile nullText;

static int Same(const char* a, const char* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static int SameWide(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

void start(void) {
    unsigned failed = 0;
    wchar_t wide[128];
    char text[128];
    const INT_PTR minusFive = -5;
    const INT_PTR allOnes = -1;
    const LONGLONG big = 0x100000001LL;

    if (p_wsprintfW(wide, L"%Id|%Iu", minusFive, (INT_PTR)7) != 4 || !SameWide(wide, L"-5|7"))
        failed |= 1u << 0;
    const wchar_t* ones = sizeof(void*) == 8 ? L"ffffffffffffffff" : L"ffffffff";
    if (p_wsprintfW(wide, L"%Ix", allOnes) != (int)(2 * sizeof(void*)) || !SameWide(wide, ones))
        failed |= 1u << 1;
    // A 64-bit value takes two slots of a 32-bit caller's list.
    if (p_wsprintfW(wide, L"%I64d|%d|%I64x", big, 9, big) != 22 ||
        !SameWide(wide, L"4294967297|9|100000001"))
        failed |= 1u << 2;
    if (p_wsprintfW(wide, L"%s%S.dll", L"C:\\dir\\", "SHFOLDER") != 19 ||
        !SameWide(wide, L"C:\\dir\\SHFOLDER.dll"))
        failed |= 1u << 3;
    if (p_wsprintfW(wide, L"%hs|%ls|%S", "n", L"w", nullText) != 10 ||
        !SameWide(wide, L"n|w|(null)"))
        failed |= 1u << 4;
    if (p_wsprintfA(text, "%S|%hs|%ls|%I32d", L"wide", "narrow", L"w", -7) != 16 ||
        !Same(text, "wide|narrow|w|-7"))
        failed |= 1u << 5;
    if (p_sprintf(text, "%hd|%hu|%lld|%I64u|%S", 70000, 0x18000, big, big, L"x") != 34 ||
        !Same(text, "4464|32768|4294967297|4294967297|x"))
        failed |= 1u << 6;
    if (p_snwprintf(wide, 64, L"%S|%hs|%Id|%I64X", "a", "b", minusFive, big) != 16 ||
        !SameWide(wide, L"a|b|-5|100000001"))
        failed |= 1u << 7;

    ExitProcess(failed);
}
