// The C runtime's allocators and the heaps through msvcrt and kernel32
// imports, without the C start-up; each failed check sets one bit of the
// exit code.
#include <stdlib.h>
#include <windows.h>

static unsigned failures;

static void check(int ok, unsigned bit) {
    if (!ok)
        failures |= 1u << bit;
}

static void fill(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        p[i] = (unsigned char)(i * 13 + (i >> 8));
}

static int same(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != (unsigned char)(i * 13 + (i >> 8)))
            return 0;
    }
    return 1;
}

void start(void) {
    unsigned char* block = malloc(0x100);
    check(block != NULL, 0);
    unsigned char* neighbour = malloc(0x100);
    check(neighbour != NULL, 1);

    unsigned* zeroed = calloc(0x40, sizeof(unsigned));
    int clear = zeroed != NULL;
    for (int i = 0; clear && i < 0x40; ++i)
        clear = zeroed[i] == 0;
    check(clear, 2);
    SetLastError(0);
    volatile size_t count = 0x10000;
    // In 32 bits the product wraps to 0x10000: the block must be refused.
    void* wrapped = calloc(count, 0x10001);
    check(sizeof(size_t) == 8 || (wrapped == NULL && GetLastError() == ERROR_NOT_ENOUGH_MEMORY), 3);
    free(wrapped);

    fill(block, 0x100);
    unsigned char* grown = realloc(block, 0x20000);
    check(grown != NULL && same(grown, 0x100), 4);
    free(grown);
    free(neighbour);
    free(zeroed);

    HANDLE heap = HeapCreate(0, 0, 0);
    check(heap != NULL, 5);
    unsigned char* big = HeapAlloc(heap, 0, 0x30000);
    check(big != NULL && HeapSize(heap, 0, big) == 0x30000, 6);
    fill(big, 0x30000);
    check(HeapAlloc(heap, 0, 0x10) != NULL, 7);
    unsigned char* moved = HeapReAlloc(heap, 0, big, 0x40000);
    check(moved != NULL && same(moved, 0x30000), 8);
    check(HeapFree(heap, 0, moved), 9);
    check(!HeapFree(heap, 0, moved) && GetLastError() == ERROR_INVALID_PARAMETER, 10);
    check(HeapDestroy(heap), 11);

    HGLOBAL global = GlobalAlloc(GMEM_ZEROINIT, 0x30);
    check(global != NULL && GlobalSize(global) == 0x30 && ((unsigned char*)global)[0x2F] == 0,
          12);
    check(GlobalFree(global) == NULL, 13);
    ExitProcess(failures);
}
