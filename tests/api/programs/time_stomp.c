// Copies the times of the system's kernel32.dll onto a file it wrote, as a
// file infector hides its work. Each failed check sets its bit of the exit
// code.
#include <windows.h>

void start(void) {
    unsigned code = 0;
    FILETIME created, accessed, written;
    HANDLE system = CreateFileA("C:\\WINDOWS\\system32\\kernel32.dll", GENERIC_READ,
                                FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (system == INVALID_HANDLE_VALUE ||
        !GetFileTime(system, &created, &accessed, &written) || !CloseHandle(system))
        code |= 1u << 0;
    HANDLE file = CreateFileA("C:\\stomp.exe", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD n = 0;
    if (file == INVALID_HANDLE_VALUE || !WriteFile(file, "MZ", 2, &n, NULL) || n != 2)
        code |= 1u << 1;
    if (!SetFileTime(file, &created, &accessed, &written))
        code |= 1u << 2;
    if (!CloseHandle(file))
        code |= 1u << 3;
    ExitProcess(code);
}
