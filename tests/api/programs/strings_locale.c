// kernel32's code-page, locale and lstr functions, user32's Char functions
// and ntdll's counted strings over the program's own buffers. Each failed
// check sets one bit of the exit code.
#include <windows.h>

typedef struct {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} TEXT_STRING;

typedef struct {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} WIDE_STRING;

NTSYSAPI VOID NTAPI RtlInitAnsiString(TEXT_STRING*, PCSTR);
NTSYSAPI LONG NTAPI RtlAnsiStringToUnicodeString(WIDE_STRING*, const TEXT_STRING*, BOOLEAN);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(const WIDE_STRING*, const WIDE_STRING*, BOOLEAN);
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(WIDE_STRING*);

static int (WINAPI* volatile p_lstrlenA)(LPCSTR) = lstrlenA;

void start(void) {
    unsigned failed = 0;
    char text[32];
    WCHAR wide[32];

    if (p_lstrlenA("four") != 4 || lstrcpynA(text, "abcdef", 4) != text || lstrcmpA(text, "abc") != 0)
        failed |= 1 << 0;
    if (lstrcmpiA("ABC", "abc") != 0 || lstrcatA(text, "XY") != text || lstrcmpA(text, "abcXY") != 0)
        failed |= 1 << 1;
    if (MultiByteToWideChar(CP_ACP, 0, "hey", -1, wide, 32) != 4 || wide[1] != L'e' ||
        WideCharToMultiByte(CP_ACP, 0, L"yo", -1, text, 32, 0, 0) != 3 || text[1] != 'o')
        failed |= 1 << 2;
    if (CompareStringA(0, 0, "a", -1, "B", -1) != CSTR_LESS_THAN ||
        CompareStringA(0, NORM_IGNORECASE, "b", -1, "A", -1) != CSTR_GREATER_THAN ||
        CompareStringW(0, NORM_IGNORECASE, L"Same", -1, L"sAME", -1) != CSTR_EQUAL)
        failed |= 1 << 3;
    if (LCMapStringA(0, LCMAP_UPPERCASE, "mIx", -1, text, 32) != 4 || lstrcmpA(text, "MIX") != 0 ||
        LCMapStringA(0, LCMAP_UPPERCASE, "mIx", -1, text, 2) != 0 ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        failed |= 1 << 4;
    WORD types[2];
    if (!GetStringTypeW(CT_CTYPE1, L"\x00E9", 1, types) || types[0] != 0x302)
        failed |= 1 << 5;
    CPINFO info;
    if (!GetCPInfo(CP_ACP, &info) || info.MaxCharSize != 1 || info.DefaultChar[0] != '?' ||
        GetLocaleInfoA(0x409, LOCALE_SENGLANGUAGE, text, 5) != 5 || lstrcmpA(text, "Engl") != 0)
        failed |= 1 << 6;
    lstrcpyA(text, "mixed");
    if (CharUpperA(text) != text || lstrcmpA(text, "MIXED") != 0 || CharUpperA((LPSTR)'a') != (LPSTR)'A' ||
        CharNextA(text) != text + 1)
        failed |= 1 << 7;
    lstrcpyW(wide, L"ABC");
    if (CharLowerBuffW(wide, 2) != 2 || lstrcmpW(wide, L"abC") != 0)
        failed |= 1 << 8;
    if (wsprintfA(text, "%d-%s-%X", 12, "z", 255) != 7 || lstrcmpA(text, "12-z-FF") != 0)
        failed |= 1 << 9;

    TEXT_STRING ansi;
    WIDE_STRING one;
    WIDE_STRING two;
    RtlInitAnsiString(&ansi, "Counted");
    if (ansi.Length != 7 || ansi.MaximumLength != 8 ||
        RtlAnsiStringToUnicodeString(&one, &ansi, TRUE) != 0 || one.Length != 14)
        failed |= 1 << 10;
    RtlInitAnsiString(&ansi, "COUNTED");
    if (RtlAnsiStringToUnicodeString(&two, &ansi, TRUE) != 0 || !RtlEqualUnicodeString(&one, &two, TRUE) ||
        RtlEqualUnicodeString(&one, &two, FALSE))
        failed |= 1 << 11;
    RtlFreeUnicodeString(&one);
    RtlFreeUnicodeString(&two);
    ExitProcess(failed);
}
