// An infector's use of mappings through kernel32 alone: a victim file grown
// by its mapping and marked through the view, one page flushed; a named
// page-file mapping opened again by name; and a library mapped as an image.
// Each failed check sets one bit of the exit code.
#include <windows.h>

static unsigned failures;

static void check(int ok, unsigned bit) {
    if (!ok)
        failures |= 1u << bit;
}

static void join(char* out, const char* a, const char* b) {
    while (*a)
        *out++ = *a++;
    while (*b)
        *out++ = *b++;
    *out = 0;
}

static void victim(void) {
    char temp[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    join(path, temp, "victim.bin");
    HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    check(file != INVALID_HANDLE_VALUE, 0);
    static char body[0x3000];
    for (int i = 0; i < 0x3000; ++i)
        body[i] = (char)(i * 7);
    DWORD written = 0;
    check(WriteFile(file, body, sizeof body, &written, NULL) && written == sizeof body, 1);
    // The mapping is larger than the file: the file grows to it.
    HANDLE mapping = CreateFileMappingA(file, NULL, PAGE_READWRITE, 0, 0x5000, NULL);
    check(mapping != NULL, 2);
    check(GetFileSize(file, NULL) == 0x5000, 3);
    unsigned char* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    check(view != NULL, 4);
    if (view) {
        check(view[0x1001] == (unsigned char)(0x1001 * 7) && view[0x3000] == 0, 5);
        view[0] = 'P';
        view[1] = '0';
        view[0x4000] = 'P';
        view[0x4001] = '4';
        check(FlushViewOfFile(view + 0x4000, 0x1000), 6);
#ifndef ON_WINDOWS
        // The machine refuses a range that leaves the view.
        check(!FlushViewOfFile(view + 0x4000, 0x1001) && GetLastError() == ERROR_INVALID_ADDRESS,
              7);
#endif
        check(UnmapViewOfFile(view + 0x2345), 8);
        check(!UnmapViewOfFile(view), 9);
    }
    CloseHandle(mapping);
    CloseHandle(file);
}

static void shared(void) {
    HANDLE first = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 0x1000,
                                      "Local\\mapping_infector");
    check(first != NULL && GetLastError() == 0, 10);
    char* mine = MapViewOfFile(first, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, "Local\\mapping_infector");
    check(again != NULL, 11);
    const char* theirs = MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0);
    check(mine && theirs && mine != theirs, 12);
    if (mine && theirs) {
        mine[0x123] = 'S';
        check(theirs[0x123] == 'S', 13);
        UnmapViewOfFile(theirs);
        UnmapViewOfFile(mine);
    }
    CloseHandle(again);
    CloseHandle(first);
}

#ifndef ON_WINDOWS
// The library placed by the test, mapped as an image and unmapped.
static void image(void) {
    HANDLE file = CreateFileA("C:\\scenario\\loader_dll.dll", GENERIC_READ, FILE_SHARE_READ, NULL,
                              OPEN_EXISTING, 0, NULL);
    check(file != INVALID_HANDLE_VALUE, 14);
    HANDLE mapping = CreateFileMappingA(file, NULL, PAGE_READONLY | SEC_IMAGE, 0, 0, NULL);
    check(mapping != NULL, 15);
    const unsigned char* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    check(view && view[0] == 'M' && view[1] == 'Z', 16);
    check(UnmapViewOfFile(view), 17);
    CloseHandle(mapping);
    CloseHandle(file);
}
#endif

void start(void) {
    victim();
    shared();
#ifndef ON_WINDOWS
    image();
#endif
    ExitProcess(failures);
}
