// Wide names and text kept whole: registry data, value and key names, file
// and folder names written, enumerated and read back through the W forms
// exactly and through the A forms as code page 1252 gives them; names that
// differ only beyond a unit's low byte (U+0441 and 'A') or hold a unit whose
// low byte is zero (U+AC00) kept apart, and '?' matching a whole character;
// a child's Greek command line; wsprintfW's %c and %s; the seeded SystemRoot.
// The program runs itself as that child, which exits with 0x55 when its
// command line arrived whole.
// Each failed group of checks sets one of the exit code's eight low bits,
// which are all a Linux parent sees of a wine64 process's code.
#include <windows.h>

#define KEY_PATH L"Software\\ScourexWide\\\x03BA\x03BB-\x0436\xAC00"
#define GREEK_FILE L"\x03B1\x03B2\x03B3-\x03A9.txt"
#define CHILD_TAIL L" /U=\x03C9\x03BC\x03AD\x03B3\x03B1"

// Static, so that no memset is called for them.
static WCHAR base[MAX_PATH];
static WCHAR path[MAX_PATH];
static WCHAR command[MAX_PATH + 32];
static BYTE data[256];
static WIN32_FIND_DATAW found;
static WIN32_FIND_DATAA foundA;
static STARTUPINFOW startup;

static int Same(const void* a, const void* b, DWORD size) {
    for (DWORD i = 0; i < size; ++i)
        if (((const BYTE*)a)[i] != ((const BYTE*)b)[i])
            return 0;
    return 1;
}

static DWORD Length(const WCHAR* text) {
    DWORD n = 0;
    while (text[n])
        ++n;
    return n;
}

// base + name into path.
static const WCHAR* In(const WCHAR* name) {
    lstrcpyW(path, base);
    lstrcatW(path, name);
    return path;
}

static int EndsWith(const WCHAR* text, const WCHAR* tail) {
    const DWORD n = Length(text);
    const DWORD m = Length(tail);
    return n >= m && Same(text + n - m, tail, 2 * m);
}

static int WriteNew(const WCHAR* name, const char* text, DWORD size) {
    HANDLE file = CreateFileW(In(name), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text, size, &written, NULL) && written == size;
    CloseHandle(file);
    return ok;
}

static int ReadsAs(const WCHAR* name, const char* text, DWORD size) {
    HANDLE file = CreateFileW(In(name), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    char buffer[16];
    DWORD read = 0;
    const BOOL ok = ReadFile(file, buffer, sizeof buffer, &read, NULL) && read == size &&
                    Same(buffer, text, size);
    CloseHandle(file);
    return ok;
}

// The one entry of a folder whose name is not "." or "..".
static int OnlyEntry(const WCHAR* pattern, const WCHAR* expected) {
    HANDLE search = FindFirstFileW(In(pattern), &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    int seen = 0;
    int other = 0;
    do {
        if (found.cFileName[0] == '.')
            continue;
        if (lstrcmpW(found.cFileName, expected) == 0)
            ++seen;
        else
            ++other;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return seen == 1 && other == 0;
}

static unsigned Registry(void) {
    unsigned failed = 0;
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, KEY_PATH, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                        NULL) != ERROR_SUCCESS)
        return 1u << 0 | 1u << 1 | 1u << 2;
    // Latin-1, Greek, Chinese (U+4E2D's low byte is '-').
    static const WCHAR text[] = L"caf\x00E9 \x03B1\x03B2\x03B3 \x4E2D\x6587 \x00FC";
    static const WCHAR name[] = L"n\x00E4me-\x03C9";
    DWORD type = 0;
    DWORD size = sizeof data;
    if (RegSetValueExW(key, name, 0, REG_SZ, (const BYTE*)text, sizeof text) ||
        RegQueryValueExW(key, name, NULL, &type, data, &size) || type != REG_SZ ||
        size != sizeof text || !Same(data, text, sizeof text))
        failed |= 1u << 0;
    // A unit whose low byte is zero names a value of its own, not the default.
    static const WCHAR hangul[] = L"\xAC00x";
    size = sizeof data;
    if (RegSetValueExW(key, L"", 0, REG_SZ, (const BYTE*)L"default", 16) ||
        RegSetValueExW(key, hangul, 0, REG_SZ, (const BYTE*)L"hangul", 14) ||
        RegQueryValueExW(key, L"", NULL, NULL, data, &size) || size != 16 ||
        !Same(data, L"default", 16))
        failed |= 1u << 0;
    size = sizeof data;
    if (RegQueryValueExW(key, hangul, NULL, NULL, data, &size) || size != 14 ||
        !Same(data, L"hangul", 14))
        failed |= 1u << 0;
    // U+0441 is not 'A'.
    DWORD one = 1;
    DWORD two = 2;
    DWORD value = 0;
    size = 4;
    if (RegSetValueExW(key, L"\x0441", 0, REG_DWORD, (const BYTE*)&one, 4) ||
        RegSetValueExW(key, L"A", 0, REG_DWORD, (const BYTE*)&two, 4) ||
        RegQueryValueExW(key, L"\x0441", NULL, NULL, (BYTE*)&value, &size) || value != 1)
        failed |= 1u << 0;
    // The values enumerate by their whole names.
    int seen = 0;
    for (DWORD i = 0;; ++i) {
        WCHAR entry[64];
        DWORD count = 64;
        if (RegEnumValueW(key, i, entry, &count, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        if (count == Length(name) && lstrcmpW(entry, name) == 0)
            seen |= 1;
        if (count == 2 && lstrcmpW(entry, hangul) == 0)
            seen |= 2;
        if (count == 1 && entry[0] == 0x0441)
            seen |= 4;
    }
    if (seen != 7)
        failed |= 1u << 1;
    // The ANSI forms: 1252's byte, '?' where it has none, sizes of 1252 text.
    static const WCHAR mixed[] = L"caf\x00E9 \x4E2D";
    char ansi[16];
    size = sizeof ansi;
    if (RegSetValueExW(key, L"mixed", 0, REG_SZ, (const BYTE*)mixed, sizeof mixed) ||
        RegQueryValueExA(key, "mixed", NULL, NULL, (BYTE*)ansi, &size) || size != 7 ||
        !Same(ansi, "caf\xE9 ?", 7))
        failed |= 1u << 2;
    size = sizeof data;
    if (RegSetValueExA(key, "\xE9t\xE9", 0, REG_SZ, (const BYTE*)"\xE9t\xE9", 4) ||
        RegQueryValueExW(key, L"\x00E9t\x00E9", NULL, NULL, data, &size) || size != 8 ||
        !Same(data, L"\x00E9t\x00E9", 8))
        failed |= 1u << 2;
    RegCloseKey(key);
    // The key enumerates by its whole name under its parent.
    HKEY parent;
    seen = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ScourexWide", 0, KEY_ALL_ACCESS, &parent) ==
        ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            WCHAR entry[64];
            DWORD count = 64;
            if (RegEnumKeyExW(parent, i, entry, &count, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
                break;
            if (count == 5 && lstrcmpW(entry, L"\x03BA\x03BB-\x0436\xAC00") == 0)
                ++seen;
        }
        RegDeleteKeyW(parent, L"\x03BA\x03BB-\x0436\xAC00");
        RegCloseKey(parent);
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\ScourexWide");
    if (seen != 1)
        failed |= 1u << 1;
    return failed;
}

static unsigned Files(void) {
    unsigned failed = 0;
    const DWORD length = GetTempPathW(MAX_PATH - 40, base);
    if (length == 0 || length >= MAX_PATH - 40)
        return 1u << 3;
    lstrcatW(base, L"scx-wide\\");
    CreateDirectoryW(base, NULL);
    // A Greek file in a folder of its own, found by its whole name.
    if ((!CreateDirectoryW(In(L"uni"), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        !WriteNew(L"uni\\" GREEK_FILE, "g", 1) || !OnlyEntry(L"uni\\*", GREEK_FILE) ||
        !ReadsAs(L"uni\\" GREEK_FILE, "g", 1))
        failed |= 1u << 3;
    // '?' stands for a whole character, ASCII letters fold.
    if (!ReadsAs(L"UNI\\" GREEK_FILE, "g", 1) || !OnlyEntry(L"uni\\?\x03B2*", GREEK_FILE) ||
        !OnlyEntry(L"uni\\*-?.TXT", GREEK_FILE))
        failed |= 1u << 3;
    // A folder whose name holds U+AC00 is that folder, not "d".
    if ((!CreateDirectoryW(In(L"d\xAC00z"), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        !WriteNew(L"d\xAC00z\\f.txt", "f", 1) ||
        GetFileAttributesW(In(L"d")) != INVALID_FILE_ATTRIBUTES ||
        !OnlyEntry(L"d\xAC00z\\*", L"f.txt"))
        failed |= 1u << 3;
    // Two files whose names differ beyond the low byte.
    if ((!CreateDirectoryW(In(L"two"), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        !WriteNew(L"two\\\x0441.txt", "cyr", 3) || !WriteNew(L"two\\A.txt", "lat", 3) ||
        !ReadsAs(L"two\\\x0441.txt", "cyr", 3) || !ReadsAs(L"two\\A.txt", "lat", 3))
        failed |= 1u << 3;
    // The ANSI forms: a Latin-1 name as its 1252 byte, a Chinese one as '?'.
    if ((!CreateDirectoryW(In(L"ansi"), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        !WriteNew(L"ansi\\\x00E9-\x4E2D.txt", "a", 1))
        failed |= 1u << 4;
    char ansiPattern[MAX_PATH];
    if (!WideCharToMultiByte(CP_ACP, 0, In(L"ansi\\*"), -1, ansiPattern, MAX_PATH, NULL, NULL))
        failed |= 1u << 4;
    HANDLE search = FindFirstFileA(ansiPattern, &foundA);
    int seen = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (lstrcmpA(foundA.cFileName, "\xE9-?.txt") == 0)
                ++seen;
        } while (FindNextFileA(search, &foundA));
        FindClose(search);
    }
    if (seen != 1)
        failed |= 1u << 4;
    DeleteFileW(In(L"uni\\" GREEK_FILE));
    DeleteFileW(In(L"d\xAC00z\\f.txt"));
    DeleteFileW(In(L"two\\\x0441.txt"));
    DeleteFileW(In(L"two\\A.txt"));
    DeleteFileW(In(L"ansi\\\x00E9-\x4E2D.txt"));
    static const WCHAR* const folders[] = {L"uni", L"d\xAC00z", L"two", L"ansi", L""};
    for (int i = 0; i < 5; ++i)
        RemoveDirectoryW(In(folders[i]));
    return failed;
}

static unsigned Child(void) {
    command[0] = '"';
    const DWORD length = GetModuleFileNameW(NULL, command + 1, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return 1u << 5;
    lstrcatW(command, L"\"" CHILD_TAIL);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child;
    if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child))
        return 1u << 5;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return code == 0x55 ? 0 : 1u << 5;
}

static unsigned Format(void) {
    WCHAR out[32];
    char narrow[8];
    if (wsprintfW(out, L"%c|%c|%s", (WCHAR)0x03A9, (WCHAR)0xAC00, L"\x03B1\x0436") != 6 ||
        !Same(out, L"\x03A9|\xAC00|\x03B1\x0436", 14) ||
        wsprintfA(narrow, "%c%S", 0xE9, L"\x00FC\x4E2D") != 3 || !Same(narrow, "\xE9\xFC?", 4))
        return 1u << 6;
    return 0;
}

static unsigned SystemRoot(void) {
    HKEY key;
    WCHAR root[MAX_PATH];
    DWORD size = sizeof root;
    DWORD type = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ, &key))
        return 1u << 7;
    const LONG status = RegQueryValueExW(key, L"SystemRoot", NULL, &type, (BYTE*)root, &size);
    RegCloseKey(key);
    return status || type != REG_SZ || lstrcmpiW(root, L"C:\\WINDOWS") != 0 ? 1u << 7 : 0;
}

void start(void) {
    if (EndsWith(GetCommandLineW(), CHILD_TAIL))
        ExitProcess(0x55);
    unsigned failed = Registry();
    failed |= Files();
    failed |= Child();
    failed |= Format();
    failed |= SystemRoot();
    ExitProcess(failed);
}
