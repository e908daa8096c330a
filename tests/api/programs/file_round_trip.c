// Writes, reads back, resizes, duplicates and reopens a file through
// kernel32, then writes a second one through ntdll. Each failed check sets
// its bit of the exit code, so 0 means every check held.
#include <windows.h>
#include <winternl.h>

// winternl.h leaves it out.
NTSTATUS NTAPI NtWriteFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                           PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                           PLARGE_INTEGER byteOffset, PULONG key);

static const char kData[] = "scourex round trip";  // 18 bytes
static const char kNative[] = "native";

static int Same(const char* a, const char* b, DWORD n) {
    for (DWORD i = 0; i < n; ++i)
        if (a[i] != b[i])
            return 0;
    return 1;
}

static unsigned ThroughKernel32(void) {
    unsigned code = 0;
    char back[32];
    DWORD n = 0;
    HANDLE f = CreateFileA("C:\\trip.bin", GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE)
        return 1;
    if (!WriteFile(f, kData, 18, &n, NULL) || n != 18)
        code |= 1u << 1;
    if (SetFilePointer(f, 0, NULL, FILE_BEGIN) != 0)
        code |= 1u << 2;
    if (!ReadFile(f, back, sizeof back, &n, NULL) || n != 18 || !Same(back, kData, 18))
        code |= 1u << 3;
    OVERLAPPED at;
    at.Internal = at.InternalHigh = 0;
    at.Offset = 8;
    at.OffsetHigh = 0;
    at.hEvent = NULL;
    if (!ReadFile(f, back, 4, NULL, &at) || !GetOverlappedResult(f, &at, &n, TRUE) || n != 4 ||
        !Same(back, kData + 8, 4))
        code |= 1u << 4;
    DWORD high = 7;
    if (GetFileSize(f, &high) != 18 || high != 0)
        code |= 1u << 5;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f, &size) || size.QuadPart != 18)
        code |= 1u << 6;
    if (SetFilePointer(f, 12, NULL, FILE_BEGIN) != 12 || !SetEndOfFile(f) ||
        GetFileSize(f, NULL) != 12)
        code |= 1u << 7;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f, &info) || info.nFileSizeLow != 12 ||
        info.nFileSizeHigh != 0 || info.nNumberOfLinks != 1)
        code |= 1u << 8;
    HANDLE copy = NULL;
    if (!DuplicateHandle((HANDLE)-1, f, (HANDLE)-1, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        code |= 1u << 9;
    if (!CloseHandle(f) || !CloseHandle(copy))
        code |= 1u << 10;
    HANDLE again = CreateFileW(L"C:\\trip.bin", GENERIC_READ, FILE_SHARE_READ, NULL,
                               OPEN_EXISTING, 0, NULL);
    if (again == INVALID_HANDLE_VALUE || !ReadFile(again, back, sizeof back, &n, NULL) ||
        n != 12 || !Same(back, kData, 12) || !CloseHandle(again))
        code |= 1u << 11;
    return code;
}

static unsigned ThroughNtdll(void) {
    unsigned code = 0;
    UNICODE_STRING name;
    if (!RtlDosPathNameToNtPathName_U(L"C:\\native.bin", &name, NULL, NULL))
        return 1u << 12;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    IO_STATUS_BLOCK io;
    HANDLE file = NULL;
    NTSTATUS status = NtCreateFile(&file, GENERIC_WRITE | SYNCHRONIZE, &attributes, &io, NULL,
                                   FILE_ATTRIBUTE_NORMAL, 0, FILE_OVERWRITE_IF,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL, 0);
    if (status != 0 || io.Information != FILE_CREATED)
        return 1u << 13;
    status = NtWriteFile(file, NULL, NULL, NULL, &io, (PVOID)kNative, 6, NULL, NULL);
    if (status != 0 || io.Information != 6)
        code |= 1u << 14;
    if (NtClose(file) != 0)
        code |= 1u << 15;
    return code;
}

// A successful open sets the last error: 183 where CREATE_ALWAYS or
// OPEN_ALWAYS found the file, else 0; CREATE_NEW on it fails with 80. The
// names are new in a fresh machine or prefix.
static unsigned LastErrors(void) {
    static const struct {
        DWORD disposition;
        DWORD error;
    } kOpens[] = {{CREATE_ALWAYS, 0},   {CREATE_ALWAYS, 183}, {OPEN_ALWAYS, 183},
                  {OPEN_EXISTING, 0},   {CREATE_NEW, 80},     {TRUNCATE_EXISTING, 0}};
    unsigned code = 0;
    for (unsigned i = 0; i < sizeof kOpens / sizeof kOpens[0]; ++i) {
        SetLastError(0x1234);
        HANDLE f = CreateFileA("C:\\marks.bin", GENERIC_READ | GENERIC_WRITE, 0, NULL,
                               kOpens[i].disposition, FILE_ATTRIBUTE_NORMAL, NULL);
        if (GetLastError() != kOpens[i].error ||
            (f == INVALID_HANDLE_VALUE) != (kOpens[i].disposition == CREATE_NEW))
            code = 1u << 16;
        if (f != INVALID_HANDLE_VALUE)
            CloseHandle(f);
    }
    SetLastError(0x1234);
    HANDLE f = CreateFileA("C:\\fresh.bin", GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL);
    if (f == INVALID_HANDLE_VALUE || GetLastError() != 0)
        code = 1u << 16;
    CloseHandle(f);
    return code;
}

void start(void) {
    ExitProcess(ThroughKernel32() | ThroughNtdll() | LastErrors());
}
