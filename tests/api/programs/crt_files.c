// Files created, appended, sought, read back and removed through the C
// runtime's streams and descriptors, both the narrow and the wide forms, and
// one sector of the first disk read through a descriptor. The FILE records
// are read with the header's own layout. Each failed check sets its bit of
// the exit code, so 0 means every check held.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <sys/stat.h>
#include <wchar.h>

#define CHECK(bit, condition) \
    if (!(condition))         \
    failed |= 1u << (bit)

static const char kStream[] = "alpha=42;line|!0123456789tail";  // 29 bytes

static int Same(const void* a, const void* b, unsigned n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (unsigned i = 0; i < n; ++i)
        if (x[i] != y[i])
            return 0;
    return 1;
}

static unsigned Streams(void) {
    unsigned failed = 0;
    char back[64];
    FILE* f = fopen("C:\\crt_stream.txt", "w");
    if (!f)
        return 1u << 0;
    CHECK(1, f->_flag == _IOWRT);
    CHECK(2, fprintf(f, "%s=%d;", "alpha", 42) == 9);
    CHECK(3, fputs("line|", f) == 5 && fputc('!', f) == '!');
    CHECK(4, fwrite("0123456789", 2, 5, f) == 5);
    CHECK(5, fclose(f) == 0);

    f = fopen("C:\\crt_stream.txt", "a");
    CHECK(6, f && ftell(f) == 25);
    if (f) {
        fputs("tail", f);
        fclose(f);
    }

    f = fopen("C:\\crt_stream.txt", "rb");
    if (!f)
        return failed | 1u << 7;
    CHECK(8, fread(back, 1, sizeof back, f) == 29 && Same(back, kStream, 29));
    CHECK(9, f->_flag & _IOEOF);
    CHECK(10, fseek(f, 9, SEEK_SET) == 0 && !(f->_flag & _IOEOF) && ftell(f) == 9);
    CHECK(11, _filbuf(f) == 'l' && ftell(f) == 10);
    CHECK(12, fseek(f, -4, SEEK_END) == 0 && fread(back, 4, 1, f) == 1 && Same(back, "tail", 4));
    CHECK(13, _filbuf(f) == 0 && (f->_flag & _IOEOF));
    fclose(f);

    FILE* w = _wfopen(L"C:\\crt_wide.txt", L"w+");
    if (!w)
        return failed | 1u << 14;
    CHECK(15, w->_flag == _IORW);
    CHECK(16, fwprintf(w, L"%d", 7) == 1 && fputws(L"ab", w) == 2 && fputwc(L'c', w) == L'c');
    CHECK(17, fseek(w, 0, SEEK_SET) == 0 && fread(back, 1, 8, w) == 5 &&
                  Same(back, "7\0abc", 5));
    fclose(w);
    CHECK(18, _wunlink(L"C:\\crt_wide.txt") == 0 && fopen("C:\\crt_wide.txt", "r") == NULL);
    return failed;
}

static unsigned Descriptors(void) {
    unsigned failed = 0;
    char back[64];
    int fd = _open("C:\\crt_fd.bin", _O_CREAT | _O_TRUNC | _O_RDWR | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
    if (fd == -1)
        return 1u << 19;
    CHECK(20, _write(fd, "descriptor", 10) == 10 && _lseek(fd, 0, SEEK_END) == 10);
    CHECK(21, _write(fd, "+end", 4) == 4 && _lseek(fd, 4, SEEK_SET) == 4);
    CHECK(22, _read(fd, back, 6) == 6 && Same(back, "riptor", 6));
    CHECK(23, _close(fd) == 0 && _close(fd) == -1);
    fd = _wopen(L"C:\\crt_fd.bin", _O_RDONLY | _O_BINARY);
    CHECK(24, fd != -1 && _read(fd, back, sizeof back) == 14 && Same(back, "descriptor+end", 14));
    _close(fd);

    fd = _open("C:\\crt_gone.tmp", _O_CREAT | _O_RDWR | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
    CHECK(25, fd != -1 && _write(fd, "tmp", 3) == 3 && _close(fd) == 0);
    CHECK(26, _open("C:\\crt_gone.tmp", _O_RDONLY) == -1);

    fd = _open("C:\\crt_unlink.bin", _O_CREAT | _O_WRONLY, _S_IWRITE);
    CHECK(27, fd != -1 && _write(fd, "x", 1) == 1 && _close(fd) == 0);
    CHECK(28, _unlink("C:\\crt_unlink.bin") == 0 && _unlink("C:\\crt_unlink.bin") == -1);

    unsigned char sector[512];
    fd = _open("\\\\.\\PhysicalDrive0", _O_RDONLY | _O_BINARY);
    CHECK(29, fd != -1 && _read(fd, sector, 512) == 512 && sector[510] == 0x55 &&
                  sector[511] == 0xAA);
    CHECK(30, _read(fd, sector, 100) == -1 && _close(fd) == 0);
    return failed;
}

void start(void) {
    ExitProcess(Streams() | Descriptors());
}
