// LoadLibraryA of the loader DLL placed at C:\scenario\loader_dll.dll (on
// Windows: loader_dll-x64.dll beside the program). Its DllMain, the entry,
// counts attaches in an exported variable; each exported function reports
// its own address. Exit code 0, or one bit per failed check.
#include <windows.h>

#ifdef ON_WINDOWS
#define BASE_NAME "loader_dll-x64.dll"
#else
#define BASE_NAME "loader_dll.dll"
#endif

typedef void* (*Export)(void);

static char path[MAX_PATH];

static int SameText(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
        char y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
        if (x != y)
            return 0;
        if (!x)
            return 1;
    }
}

// The DLL's path: placed by the machine, or beside the program on Windows.
static void DllPath(void) {
#ifdef ON_WINDOWS
    DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    while (length && path[length - 1] != '\\')
        --length;
    lstrcpyA(path + length, BASE_NAME);
#else
    lstrcpyA(path, "C:\\scenario\\" BASE_NAME);
#endif
}

static unsigned Check(void) {
    unsigned failed = 0;
    HMODULE module = LoadLibraryA(path);
    if (!module)
        return 1;
    // The base is what the image reports of itself.
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)module;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        failed |= 2;
    volatile LONG* attaches = (volatile LONG*)GetProcAddress(module, "attaches");
    if (!attaches || *attaches != 1)
        failed |= 4;
    Export first = (Export)GetProcAddress(module, "first_export");
    Export second = (Export)GetProcAddress(module, MAKEINTRESOURCEA(7));
    Export hidden = (Export)GetProcAddress(module, MAKEINTRESOURCEA(9));
    if (!first || first() != (void*)first || !second || second() != (void*)second || !hidden ||
        hidden() != (void*)hidden || GetProcAddress(module, MAKEINTRESOURCEA(5)) != (FARPROC)first)
        failed |= 8;
    // The forwarder resolves to ntdll's own export.
    FARPROC forwarded = GetProcAddress(module, "heap_alloc");
    if (!forwarded || forwarded != GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlAllocateHeap"))
        failed |= 16;
    if (GetModuleHandleA(BASE_NAME) != module || GetModuleHandleA(path) != module)
        failed |= 32;
    char name[MAX_PATH];
    if (GetModuleFileNameA(module, name, sizeof name) != (DWORD)lstrlenA(path) ||
        !SameText(name, path))
        failed |= 64;
    HMODULE found = NULL;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)module, &found) ||
        found != module)
        failed |= 128;
    // A second load counts up and attaches no more.
    if (LoadLibraryA(path) != module || *attaches != 1 || !FreeLibrary(module))
        failed |= 256;
    return failed;
}

void start(void) {
    DllPath();
    ExitProcess(Check());
}
