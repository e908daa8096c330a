// The Windows and system folders, read once: they do not change while the
// program runs.
#include <windows.h>

#include "win32/system.h"

namespace {

struct CachedFolder {
    wchar_t path[MAX_PATH];
    bool read;
};

CachedFolder g_windows;
CachedFolder g_system;

const char16_t* Read(CachedFolder* folder, UINT(WINAPI* getter)(LPWSTR, UINT)) {
    if (!folder->read) {
        // A folder longer than the buffer is left empty rather than cut.
        if (getter(folder->path, MAX_PATH) >= MAX_PATH) {
            folder->path[0] = 0;
        }
        folder->read = true;
    }
    return reinterpret_cast<const char16_t*>(folder->path);
}

}  // namespace

const char16_t* W32GetWindowsDir() {
    return Read(&g_windows, GetWindowsDirectoryW);
}

const char16_t* W32GetSystemDir() {
    return Read(&g_system, GetSystemDirectoryW);
}
