// Writes where the C runtime's FILE record keeps each field, as the
// headers of this compiler lay it out, one byte each, to C:\layout.bin.
#include <windows.h>
#include <stddef.h>
#include <stdio.h>

static const unsigned char kLayout[] = {
    offsetof(FILE, _ptr),     offsetof(FILE, _cnt),     offsetof(FILE, _base),
    offsetof(FILE, _flag),    offsetof(FILE, _file),    offsetof(FILE, _charbuf),
    offsetof(FILE, _bufsiz),  offsetof(FILE, _tmpfname), sizeof(FILE),
    _IOREAD,                  _IOWRT,                   _IOEOF,
    _IORW,
};

void start(void) {
    DWORD written = 0;
    HANDLE file = CreateFileA("C:\\layout.bin", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE || !WriteFile(file, kLayout, sizeof kLayout, &written, NULL) ||
        !CloseHandle(file))
        ExitProcess(1);
    ExitProcess(0);
}
