// What a dropper does: asks the shell for Application Data, builds its
// paths with shlwapi, copies itself there, hides, renames and deletes
// files. One exit-code bit per failed check. It writes the bytes of one
// file only: its temporary file.
#include <shlobj.h>
#include <shlwapi.h>
#include <windows.h>

#define CHECK(bit, condition) \
    if (!(condition))         \
    failed |= 1u << (bit)

typedef HRESULT(WINAPI* FolderPathA)(HWND, int, HANDLE, DWORD, LPSTR);

static int same(const char* a, const char* b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static void copy(char* to, const char* from) {
    while ((*to++ = *from++)) {
    }
}

static DWORD size_of(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data))
        return 0;
    return data.nFileSizeLow;
}

void start(void) {
    unsigned failed = 0;
    char folder[MAX_PATH];
    char again[MAX_PATH];
    char self[MAX_PATH];
    char copied[MAX_PATH];
    char moved[MAX_PATH];
    char temp[MAX_PATH];
    char name[MAX_PATH];

    // The layout the handlers write WIN32_FILE_ATTRIBUTE_DATA in.
    CHECK(0, sizeof(WIN32_FILE_ATTRIBUTE_DATA) == 36 &&
                 __builtin_offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftCreationTime) == 4 &&
                 __builtin_offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastAccessTime) == 12 &&
                 __builtin_offsetof(WIN32_FILE_ATTRIBUTE_DATA, ftLastWriteTime) == 20 &&
                 __builtin_offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeHigh) == 28 &&
                 __builtin_offsetof(WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow) == 32);

    // Imported from shfolder.dll, and the same export found in shell32.
    CHECK(1, SHGetFolderPathA(0, CSIDL_APPDATA | CSIDL_FLAG_CREATE, 0, 0, folder) == S_OK);
    FolderPathA found =
        (FolderPathA)GetProcAddress(LoadLibraryA("shell32.dll"), "SHGetFolderPathA");
    CHECK(2, found && found(0, CSIDL_APPDATA, 0, 0, again) == S_OK && same(folder, again));
#ifndef ON_WINDOWS
    CHECK(2, same(folder, "C:\\Documents and Settings\\Administrator\\Application Data"));
#endif

    CHECK(3, PathAppendA(folder, "scxdrop"));
    CHECK(4, (CreateDirectoryA(folder, 0) || GetLastError() == ERROR_ALREADY_EXISTS) &&
                 PathFileExistsA(folder));
    CHECK(5, GetModuleFileNameA(0, self, MAX_PATH) > 0);
    copy(copied, folder);
    copy(moved, folder);
    CHECK(6, PathAppendA(copied, "copy.exe") && PathAppendA(moved, "svchost.exe"));
    CHECK(6, CopyFileA(self, copied, FALSE));
    SetLastError(0);
    CHECK(7, !CopyFileA(self, copied, TRUE) && GetLastError() == ERROR_FILE_EXISTS);
    WCHAR wideSelf[MAX_PATH];
    WCHAR wideCopied[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, self, -1, wideSelf, MAX_PATH);
    MultiByteToWideChar(CP_ACP, 0, copied, -1, wideCopied, MAX_PATH);
    SetLastError(0);
    CHECK(7, !CopyFileExW(wideSelf, wideCopied, 0, 0, 0, COPY_FILE_FAIL_IF_EXISTS) &&
                 GetLastError() == ERROR_FILE_EXISTS);
    CHECK(8, SetFileAttributesA(copied, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    DWORD attributes = GetFileAttributesA(copied);
    CHECK(8, attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) ==
                     (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    CHECK(9, size_of(copied) != 0 && size_of(copied) == size_of(self));

    // Renamed over an older copy.
    CHECK(10, CopyFileA(self, moved, FALSE));
    CHECK(10, MoveFileExA(copied, moved, MOVEFILE_REPLACE_EXISTING));
    CHECK(11, !PathFileExistsA(copied) && PathFileExistsA(moved));
#ifndef ON_WINDOWS
    // A move scheduled for the next boot succeeds and moves nothing.
    CHECK(11, MoveFileExA(moved, 0, MOVEFILE_DELAY_UNTIL_REBOOT) && PathFileExistsA(moved));
#endif

    // A temporary file, the only one written.
    char directory[MAX_PATH];
    CHECK(12, GetTempPathA(MAX_PATH, directory) > 0);
    CHECK(12, GetTempFileNameA(directory, "scx", 0, temp) != 0);
    copy(name, PathFindFileNameA(temp));
    CHECK(13, name[0] == 's' && name[1] == 'c' && name[2] == 'x' &&
                  same(PathFindExtensionA(temp), ".tmp"));
    // Only the last component has an extension.
    const char* dotted = "C:\\dir.x\\file";
    const char* typed = "C:\\dir.x\\file.txt";
    const char* slashed = "C:\\dir.x/file";
    const WCHAR* wideDotted = L"C:\\dir.x\\file";
    CHECK(21, PathFindExtensionA(dotted) == dotted + 13 &&
                  PathFindExtensionA(typed) == typed + 13 &&
                  PathFindExtensionA(slashed) == slashed + 6 &&
                  PathFindExtensionW(wideDotted) == wideDotted + 13);
    HANDLE file = CreateFileA(temp, GENERIC_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
    DWORD written = 0;
    CHECK(14, file != INVALID_HANDLE_VALUE && WriteFile(file, "dropped", 7, &written, 0) &&
                  written == 7);
    CloseHandle(file);
    file = CreateFileA(temp, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
    SetLastError(0);
    CHECK(15, !DeleteFileA(temp) && GetLastError() == ERROR_SHARING_VIOLATION);
    CloseHandle(file);
    file = CreateFileA(temp, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, 0, OPEN_EXISTING, 0,
                       0);
    CHECK(16, file != INVALID_HANDLE_VALUE && DeleteFileA(temp));
    CloseHandle(file);
    CHECK(16, !PathFileExistsA(temp));
    CHECK(17, DeleteFileA(moved) && !PathFileExistsA(moved));

    // The item list of the system folder.
    LPITEMIDLIST list = 0;
    WCHAR wide[MAX_PATH];
    CHECK(18, SHGetSpecialFolderLocation(0, CSIDL_SYSTEM, &list) == S_OK && list);
    CHECK(19, SHGetPathFromIDListW(list, wide) && wide[0] && wide[1] == ':');
#ifndef ON_WINDOWS
    CHECK(19, wide[2] == '\\' && wide[3] == 'W' && wide[10] == '\\' && wide[11] == 's' &&
                  wide[19] == 0);
    // The export's stub answers 0.
    CHECK(20, !SHGetPathFromIDListA(list, name));
#endif
    CoTaskMemFree(list);

    ExitProcess(failed);
}
