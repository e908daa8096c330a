// The loader DLL's resources (resources.rc), placed at
// C:\scenario\loader_dll.dll (on Windows: loader_dll-x64.dll beside the
// program), read through FindResource, SizeofResource, LoadResource and
// LockResource: first from the file mapped as data, then from the DLL
// loaded as an image. Exit code 0, or one bit per failed check.
#include <windows.h>

// The machine answers every miss with ERROR_RESOURCE_DATA_NOT_FOUND.
#ifdef ON_WINDOWS
#define MISSING_NAME ERROR_RESOURCE_NAME_NOT_FOUND
#else
#define MISSING_NAME ERROR_RESOURCE_DATA_NOT_FOUND
#endif

static char path[MAX_PATH];

static void DllPath(void) {
#ifdef ON_WINDOWS
    DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    while (length && path[length - 1] != '\\')
        --length;
    lstrcpyA(path + length, "loader_dll-x64.dll");
#else
    lstrcpyA(path, "C:\\scenario\\loader_dll.dll");
#endif
}

// The resource's bytes equal `text` (without its terminator).
static int Holds(HMODULE module, HRSRC resource, const char* text) {
    if (!resource)
        return 0;
    const DWORD size = SizeofResource(module, resource);
    HGLOBAL loaded = LoadResource(module, resource);
    const char* bytes = loaded ? LockResource(loaded) : NULL;
    if (!bytes || size != (DWORD)lstrlenA(text))
        return 0;
    for (DWORD i = 0; i < size; ++i) {
        if (bytes[i] != text[i])
            return 0;
    }
    return 1;
}

static unsigned Read(HMODULE module, unsigned bit) {
    unsigned failed = 0;
    if (!Holds(module, FindResourceA(module, "X", (LPCSTR)RT_RCDATA), "payload of X"))
        failed |= bit;
    if (!Holds(module, FindResourceA(module, "#10", (LPCSTR)RT_RCDATA), "ten"))
        failed |= bit << 1;
    // The Ex form takes the type before the name, and a language.
    if (!Holds(module,
               FindResourceExA(module, (LPCSTR)RT_RCDATA, MAKEINTRESOURCEA(20),
                               MAKELANGID(7, 1)),
               "deutsch") ||
        !Holds(module, FindResourceExA(module, "MYTYPE", "Mixed", MAKELANGID(9, 1)), "typed"))
        failed |= bit << 2;
    SetLastError(0);
    if (FindResourceA(module, "Y", (LPCSTR)RT_RCDATA) ||
        GetLastError() != MISSING_NAME)
        failed |= bit << 3;
    return failed;
}

void start(void) {
    DllPath();
    unsigned failed = 0;
    HMODULE data = LoadLibraryExA(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
    if (!data || !((ULONG_PTR)data & 1))
        failed |= 1;
    else
        failed |= Read(data, 2);
    HMODULE image = LoadLibraryA(path);
    if (!image || ((ULONG_PTR)image & 3))
        failed |= 32;
    else
        failed |= Read(image, 64);
    ExitProcess(failed);
}
