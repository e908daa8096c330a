// Rows an installer acts on: CompareFileTime compares, RegDeleteKeyExW
// deletes as RegDeleteKeyW does, and SHFileOperationW and the version rows
// answer the failure they meet rather than a success they did not earn, in
// their A forms as in their W forms.
// Each failed check sets one bit of the exit code.
#include <windows.h>

#include <shellapi.h>

static const wchar_t kKey[] = L"Software\\AnsweredRows";

void start(void) {
    unsigned failed = 0;

    const FILETIME early = {0xFFFFFFFFu, 0x7FFFFFFFu};
    const FILETIME late = {0, 0x80000000u};
    const FILETIME lateToo = {0, 0x80000000u};
    if (CompareFileTime(&early, &late) != -1 || CompareFileTime(&late, &early) != 1 ||
        CompareFileTime(&late, &lateToo) != 0)
        failed |= 1u << 0;

    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) !=
        ERROR_SUCCESS)
        failed |= 1u << 1;
    else
        RegCloseKey(key);
    if (RegDeleteKeyExW(HKEY_CURRENT_USER, kKey, KEY_WOW64_64KEY, 0) != ERROR_SUCCESS ||
        RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_FILE_NOT_FOUND)
        failed |= 1u << 2;

    // A copy of a file that is not there.
    SHFILEOPSTRUCTW operation = {0};
    operation.wFunc = FO_COPY;
    operation.pFrom = L"C:\\no such folder\\no such file.txt\0";
    operation.pTo = L"C:\\copied.txt\0";
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_NOCONFIRMMKDIR;
    if (SHFileOperationW(&operation) == 0 ||
        GetFileAttributesW(L"C:\\copied.txt") != INVALID_FILE_ATTRIBUTES)
        failed |= 1u << 3;

    // This program carries no version resource.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(NULL, self, MAX_PATH);
    DWORD handle = 0x5A5A5A5A;
    BYTE block[256] = {0};
    if (GetFileVersionInfoSizeW(self, &handle) != 0 ||
        GetFileVersionInfoW(self, 0, sizeof block, block))
        failed |= 1u << 4;
    void* value = &failed;
    UINT valueLength = 77;
    if (VerQueryValueW(block, L"\\StringFileInfo\\040904b0\\FileVersion", &value, &valueLength))
        failed |= 1u << 5;
#ifndef ON_WINDOWS
    // Nothing is written where nothing was found.
    if (handle != 0x5A5A5A5A || block[0] || value != &failed || valueLength != 77)
        failed |= 1u << 6;
#endif
    // The A forms answer as the W forms do.
    char selfA[MAX_PATH];
    GetModuleFileNameA(NULL, selfA, MAX_PATH);
    if (GetFileVersionInfoSizeA(selfA, &handle) != 0 ||
        GetFileVersionInfoA(selfA, 0, sizeof block, block))
        failed |= 1u << 7;
    if (VerQueryValueA(block, "\\StringFileInfo\\040904b0\\FileVersion", &value, &valueLength))
        failed |= 1u << 8;
#ifndef ON_WINDOWS
    if (handle != 0x5A5A5A5A || block[0] || value != &failed || valueLength != 77)
        failed |= 1u << 9;
#endif

    ExitProcess(failed);
}
