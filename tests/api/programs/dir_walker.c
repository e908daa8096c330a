// A directory walker and drive finder through kernel32 alone: a tree made,
// entered, walked recursively in both forms and compared with what was made;
// directories removed; a full path and a library searched for; then every
// drive of the drive list asked about. Each failed check sets one bit of the
// exit code.
#include <windows.h>

static unsigned failures;

static void check(int ok, unsigned bit) {
    if (!ok)
        failures |= 1u << bit;
}

static int length(const char* text) {
    int n = 0;
    while (text[n])
        ++n;
    return n;
}

static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c;
}

static int same(const char* a, const char* b) {
    while (*a && lower(*a) == lower(*b))
        ++a, ++b;
    return lower(*a) == lower(*b);
}

static int endsWith(const char* text, const char* tail) {
    const int n = length(text), m = length(tail);
    return n >= m && same(text + n - m, tail);
}

// `out` = `a` followed by `b`.
static void join(char* out, const char* a, const char* b) {
    while (*a)
        *out++ = *a++;
    while (*b)
        *out++ = *b++;
    *out = 0;
}

static int isDots(const char* name) {
    return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

static int makeFile(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    WriteFile(file, "walk", 4, &written, NULL);
    CloseHandle(file);
    return 1;
}

static char root[MAX_PATH];
static int seen;      // entries found below the tree, dots left out
static int seenLate;  // the file made during the walk

// Walks `directory` (ending in a backslash) and everything below it.
static void walk(const char* directory, int depth) {
    char pattern[MAX_PATH];
    join(pattern, directory, "*");
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE)
        return;
    if (depth == 0) {
        char late[MAX_PATH];
        join(late, directory, "late.txt");
        makeFile(late);
    }
    do {
        if (isDots(data.cFileName))
            continue;
        ++seen;
        if (same(data.cFileName, "late.txt"))
            ++seenLate;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && depth < 4) {
            char below[MAX_PATH], sub[MAX_PATH];
            join(below, directory, data.cFileName);
            join(sub, below, "\\");
            walk(sub, depth + 1);
        }
    } while (FindNextFileA(search, &data));
    check(GetLastError() == ERROR_NO_MORE_FILES, 3);
    check(FindClose(search), 4);
}

static void directories(void) {
    char temp[MAX_PATH], path[MAX_PATH];
    const DWORD tempLength = GetTempPathA(MAX_PATH, temp);
    check(tempLength > 0 && tempLength < MAX_PATH && temp[tempLength - 1] == '\\', 0);
    join(root, temp, "dwalk\\");
    CreateDirectoryA(root, NULL);
    join(path, root, "sub");
    CreateDirectoryA(path, NULL);
    join(path, root, "empty");
    CreateDirectoryA(path, NULL);
    int made = 1;
    const char* files[] = {"a.txt", "c.dat", "sub\\b.exe", "sub\\d.exe"};
    for (int i = 0; i < 4; ++i) {
        join(path, root, files[i]);
        made &= makeFile(path);
    }
    check(made, 1);
    check(SetCurrentDirectoryA(root), 2);

    walk(root, 0);
    // a.txt, c.dat, sub, empty, b.exe, d.exe; not late.txt.
    check(seen == 6 && seenLate == 0, 5);

    // The wide form lists what the narrow one does, the late file now too.
    WIN32_FIND_DATAW wide;
    WCHAR widePattern[MAX_PATH];
    int n = 0;
    for (; root[n]; ++n)
        widePattern[n] = (WCHAR)root[n];
    widePattern[n++] = L'*';
    widePattern[n] = 0;
    HANDLE search = FindFirstFileW(widePattern, &wide);
    int top = 0, wideLate = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (wide.cFileName[0] != L'.') {
                ++top;
                wideLate += wide.cFileName[0] == L'l' && wide.cFileName[4] == L'.';
            }
        } while (FindNextFileW(search, &wide));
        FindClose(search);
    }
    check(top == 5 && wideLate == 1, 6);

    join(path, root, "sub");
    check(!RemoveDirectoryA(path) && GetLastError() == ERROR_DIR_NOT_EMPTY, 7);
    join(path, root, "empty");
    WIN32_FIND_DATAA gone;
    check(RemoveDirectoryA(path) && FindFirstFileA(path, &gone) == INVALID_HANDLE_VALUE &&
              GetLastError() == ERROR_FILE_NOT_FOUND,
          8);

    // Relative to the tree: one level up, in the temporary folder.
    char full[MAX_PATH];
    char* part = NULL;
    const DWORD fullLength = GetFullPathNameA("..\\a.txt", MAX_PATH, full, &part);
    join(path, temp, "a.txt");
    check(fullLength == (DWORD)length(path) && same(full, path) && part == full + tempLength, 9);

    char found[MAX_PATH];
    char* foundPart = NULL;
    const DWORD foundLength = SearchPathA(NULL, "kernel32", ".dll", MAX_PATH, found, &foundPart);
    check(foundLength > 0 && endsWith(found, "\\kernel32.dll") && foundPart &&
              same(foundPart, "kernel32.dll"),
          10);
}

static void drives(void) {
    char list[64];
    for (int i = 0; i < 64; ++i)
        list[i] = 'X';
    const DWORD listLength = GetLogicalDriveStringsA(sizeof list, list);
    check(listLength > 0 && listLength < sizeof list, 11);
    int count = 0, fixed = 0, removable = 0, named = 0, sized = 0;
    for (const char* drive = list; drive < list + sizeof list && *drive; drive += length(drive) + 1) {
        ++count;
        const UINT type = GetDriveTypeA(drive);
        fixed += type == DRIVE_FIXED;
        removable += type == DRIVE_REMOVABLE;
        char name[32];
        DWORD serial = 0;
        if (GetVolumeInformationA(drive, name, sizeof name, &serial, NULL, NULL, NULL, 0))
            named += same(name, "System") && serial == 0x8477B570;
        ULARGE_INTEGER available, total;
        available.QuadPart = total.QuadPart = 0;
        if (GetDiskFreeSpaceExA(drive, &available, &total, NULL))
            sized += total.QuadPart == 0x8000000 && available.QuadPart <= total.QuadPart;
    }
#ifndef ON_WINDOWS
    check(listLength == 12 && list[12] == 0 && list[13] == 'X', 12);
    check(count == 3 && fixed == 1 && removable == 2, 13);
    check(named == 3 && sized == 2, 14);
#else
    check(count > 0, 12);
#endif
}

void start(void) {
    directories();
    drives();
    ExitProcess(failures);
}
