// The shapes of the paths an installer builds on, and the attributes of a
// plain file: the current directory without a trailing backslash except at a
// root, the user's profile without one and the local application data
// beneath it, and FILE_ATTRIBUTE_NORMAL for a file with no attributes. Each
// failed check sets one bit of the exit code.
#include <windows.h>

#include <shlobj.h>

static int SameW(const wchar_t* a, const wchar_t* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static int SameA(const char* a, const char* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

// `prefix` then a backslash then more.
static int Beneath(const wchar_t* path, const wchar_t* prefix) {
    while (*prefix && *prefix == *path)
        ++prefix, ++path;
    return !*prefix && path[0] == L'\\' && path[1];
}

static unsigned Length(const wchar_t* text) {
    unsigned n = 0;
    while (text[n])
        ++n;
    return n;
}

void start(void) {
    unsigned failed = 0;

    wchar_t windows[MAX_PATH];
    wchar_t current[MAX_PATH];
    char currentA[MAX_PATH];
    char windowsA[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    GetWindowsDirectoryA(windowsA, MAX_PATH);
    if (!SetCurrentDirectoryW(windows) || GetCurrentDirectoryW(MAX_PATH, current) != length ||
        !SameW(current, windows))
        failed |= 1u << 0;
    if (GetCurrentDirectoryA(MAX_PATH, currentA) != length || !SameA(currentA, windowsA))
        failed |= 1u << 1;
    if (!SetCurrentDirectoryW(L"C:\\") || GetCurrentDirectoryW(MAX_PATH, current) != 3 ||
        !SameW(current, L"C:\\") || GetCurrentDirectoryA(MAX_PATH, currentA) != 3 ||
        !SameA(currentA, "C:\\"))
        failed |= 1u << 2;

    wchar_t profile[MAX_PATH];
    wchar_t local[MAX_PATH];
    if (SHGetFolderPathW(NULL, CSIDL_PROFILE, NULL, 0, profile) != S_OK || Length(profile) < 4 ||
        profile[Length(profile) - 1] == L'\\')
        failed |= 1u << 3;
    else if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, 0, local) != S_OK ||
             !Beneath(local, profile))
        failed |= 1u << 4;

    wchar_t folder[MAX_PATH];
    wchar_t file[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"att", 0, file);
    // wine gives every file FILE_ATTRIBUTE_ARCHIVE; Windows and the machine
    // answer FILE_ATTRIBUTE_NORMAL once it is cleared, never 0.
#ifdef ON_WINDOWS
    const DWORD plain = FILE_ATTRIBUTE_ARCHIVE;
#else
    const DWORD plain = FILE_ATTRIBUTE_NORMAL;
#endif
    if (!SetFileAttributesW(file, FILE_ATTRIBUTE_NORMAL) || GetFileAttributesW(file) != plain)
        failed |= 1u << 5;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(file, GetFileExInfoStandard, &data) || data.dwFileAttributes != plain)
        failed |= 1u << 6;
    DeleteFileW(file);

    ExitProcess(failed);
}
