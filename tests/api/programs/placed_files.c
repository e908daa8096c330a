// Reads the files run-pe placed before the start: one in a folder it made,
// whose name holds '=', and an empty one in a folder the machine has. Each
// failed check sets its bit of the exit code.
#include <windows.h>

static const char kData[] = "placed by the host";  // 18 bytes

static unsigned Check(const char* path, const char* want, DWORD size, unsigned bit) {
    char back[64];
    DWORD n = 0;
    HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return 1u << bit;
    unsigned code = 0;
    if (GetFileSize(f, NULL) != size || !ReadFile(f, back, sizeof back, &n, NULL) || n != size)
        code = 1u << (bit + 1);
    for (DWORD i = 0; !code && i < size; ++i)
        if (back[i] != want[i])
            code = 1u << (bit + 2);
    CloseHandle(f);
    return code;
}

void start(void) {
    unsigned code = Check("C:\\placed dir\\data=1.bin", kData, 18, 0);
    code |= Check("c:\\windows\\temp\\EMPTY.TXT", "", 0, 3);
    ExitProcess(code);
}
