// lstrcmp and CompareString in Windows' word order: -1, 0 or 1, letters
// before case ("a" < "B"), lower case before upper, punctuation and digits
// before letters, a hyphen weighing only last, and case folded over Latin-1
// and Latin Extended-A, Greek and Cyrillic. Each failed check sets one bit
// of the exit code.
#include <windows.h>

void start(void) {
    unsigned failed = 0;

    if (lstrcmpW(L"a", L"B") != -1 || lstrcmpW(L"B", L"a") != 1 || lstrcmpW(L"abc", L"abc") != 0)
        failed |= 1u << 0;
    if (lstrcmpW(L"a", L"A") != -1 || lstrcmpW(L"Ab", L"aC") != -1 || lstrcmpiW(L"b", L"A") != 1)
        failed |= 1u << 1;
    if (lstrcmpiW(L"\u00C4bc", L"\u00E4BC") != 0 || lstrcmpW(L"\u00C4bc", L"\u00E4BC") != 1)
        failed |= 1u << 2;
    if (lstrcmpiW(L"\u0141\u00F3d\u017A", L"\u0142\u00D3D\u0179") != 0 ||
        lstrcmpiW(L"\u0178", L"\u00FF") != 0)
        failed |= 1u << 3;
    if (lstrcmpW(L"\u00E4", L"b") != -1 || lstrcmpiW(L"a", L"\u00E4") != -1 ||
        lstrcmpW(L"\u0142", L"m") != -1)
        failed |= 1u << 4;
    if (lstrcmpW(L"_", L"A") != -1 || lstrcmpW(L"9", L"a") != -1 || lstrcmpW(L"~", L"0") != -1)
        failed |= 1u << 5;
    if (lstrcmpW(L"co-op", L"coop") != 1 || lstrcmpW(L"coop", L"co-op") != -1 ||
        lstrcmpW(L"coop", L"cop") != -1)
        failed |= 1u << 6;
    if (CompareStringW(LOCALE_USER_DEFAULT, 0, L"\u00DF", -1, L"ss", -1) != CSTR_EQUAL ||
        CompareStringW(LOCALE_USER_DEFAULT, 0, L"a", -1, L"B", -1) != CSTR_LESS_THAN ||
        CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, L"\u00C6", -1, L"ae", -1) !=
            CSTR_EQUAL)
        failed |= 1u << 7;
    // ANSI text compares as its 1252 characters.
    if (lstrcmpA("\xC4", "\xE4") != 1 || lstrcmpiA("\xC4\x8A", "\xE4\x9A") != 0 ||
        lstrcmpA("a", "B") != -1)
        failed |= 1u << 8;
    // Greek and Cyrillic fold their case and order after Latin, Greek first.
    if (lstrcmpiW(L"\u0391\u0392\u0393\u0394", L"\u03B1\u03B2\u03B3\u03B4") != 0 ||
        lstrcmpiW(L"\u0416\u0417\u0418\u0419", L"\u0436\u0437\u0438\u0439") != 0 ||
        lstrcmpiW(L"\u03A3", L"\u03C2") != 0 || lstrcmpiW(L"\u0401", L"\u0451") != 0)
        failed |= 1u << 9;
    if (lstrcmpW(L"\u03B2", L"\u03A9") != -1 || lstrcmpW(L"\u03B1", L"\u0391") != -1 ||
        lstrcmpW(L"\u0435", L"\u0451") != -1 || lstrcmpW(L"\u0436", L"\u0417") != -1 ||
        lstrcmpW(L"z", L"\u03B1") != -1 || lstrcmpW(L"\u03C9", L"\u0430") != -1)
        failed |= 1u << 10;
    if (CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, L"\u03A9\u039C\u0395\u0393\u0391",
                       -1, L"\u03C9\u03BC\u03B5\u03B3\u03B1", -1) != CSTR_EQUAL ||
        CompareStringW(LOCALE_USER_DEFAULT, 0, L"\u0416", -1, L"\u0436", -1) != CSTR_GREATER_THAN)
        failed |= 1u << 11;

    ExitProcess(failed);
}
