// The C runtime's string, memory and formatting functions over the program's
// own buffers, called through volatile pointers so the compiler folds none of
// them. Each failed check sets one bit of the exit code.
#include <windows.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static size_t (*volatile p_strlen)(const char*) = strlen;
static char* (*volatile p_strcpy)(char*, const char*) = strcpy;
static char* (*volatile p_strcat)(char*, const char*) = strcat;
static int (*volatile p_strcmp)(const char*, const char*) = strcmp;
static int (*volatile p_stricmp)(const char*, const char*) = _stricmp;
static char* (*volatile p_strchr)(const char*, int) = strchr;
static char* (*volatile p_strrchr)(const char*, int) = strrchr;
static char* (*volatile p_strstr)(const char*, const char*) = strstr;
static long (*volatile p_strtol)(const char*, char**, int) = strtol;
static unsigned long (*volatile p_strtoul)(const char*, char**, int) = strtoul;
static void* (*volatile p_memmove)(void*, const void*, size_t) = memmove;
static void* (*volatile p_memset)(void*, int, size_t) = memset;
static int (*volatile p_memcmp)(const void*, const void*, size_t) = memcmp;
static void* (*volatile p_memchr)(const void*, int, size_t) = memchr;
static int (*volatile p_sprintf)(char*, const char*, ...) = sprintf;
static size_t (*volatile p_wcslen)(const wchar_t*) = wcslen;
static wchar_t* (*volatile p_wcscpy)(wchar_t*, const wchar_t*) = wcscpy;
static int (*volatile p_wcsicmp)(const wchar_t*, const wchar_t*) = _wcsicmp;
static char* (*volatile p_strdup)(const char*) = _strdup;
static int (*volatile p_toupper)(int) = toupper;

static unsigned char big[0x20000];
static unsigned char other[0x20000];

static unsigned char Pattern(unsigned i) {
    return (unsigned char)(i * 7 + (i >> 8));
}

void start(void) {
    unsigned failed = 0;
    char text[64];
    char* end;

    p_strcpy(text, "abc");
    p_strcat(text, "DEF");
    if (p_strlen(text) != 6 || text[5] != 'F')
        failed |= 1 << 0;
    if (p_strcmp("a", "b") >= 0 || p_strcmp("b", "a") <= 0 || p_stricmp(text, "ABCdef") != 0)
        failed |= 1 << 1;
    if (p_strchr(text, 'D') != text + 3 || p_strrchr("xax", 'x') == 0 || p_strstr(text, "cD") != text + 2 ||
        p_strchr(text, 0) != 0)
        failed |= 1 << 2;
    if (p_strtol("  -123z", &end, 10) != -123 || *end != 'z' || p_strtoul("ff", 0, 16) != 255 ||
        p_strtol("99999999999", 0, 10) != 0x7FFFFFFF)
        failed |= 1 << 3;

    // A move of more than one chunk up over itself.
    for (unsigned i = 0; i < sizeof big; ++i) big[i] = Pattern(i);
    if (p_memmove(big + 0x100, big, 0x18000) != big + 0x100)
        failed |= 1 << 4;
    for (unsigned i = 0; i < 0x18000; ++i) {
        if (big[0x100 + i] != Pattern(i)) {
            failed |= 1 << 4;
            break;
        }
    }
    if (p_memset(other, 0x5A, 0x1F000) != other || other[0x1EFFF] != 0x5A || other[0x1F000] != 0)
        failed |= 1 << 5;
    p_memset(big, 0x5A, 0x1F000);
    big[0x1E000] = 0x5B;
    if (p_memcmp(big, other, 0x1F000) <= 0 || p_memcmp(big, other, 0x1E000) != 0)
        failed |= 1 << 6;
    if (p_memchr(big, 0x5B, 0x1F000) != big + 0x1E000 || p_memchr(big, 0x11, 0x1F000) != 0)
        failed |= 1 << 7;

    if (p_sprintf(text, "%d %x %s %c %05d %X", -5, 255, "s", 'c', 42, 0xABCu) != 19 ||
        p_strcmp(text, "-5 ff s c 00042 ABC") != 0)
        failed |= 1 << 8;

    wchar_t wide[16];
    p_wcscpy(wide, L"Wide");
    if (p_wcslen(wide) != 4 || p_wcsicmp(wide, L"wIDE") != 0)
        failed |= 1 << 9;
    char* copy = p_strdup("dup");
    if (!copy || p_strcmp(copy, "dup") != 0)
        failed |= 1 << 10;
    if (p_toupper('q') != 'Q' || p_toupper(0x141) != 0x41)
        failed |= 1 << 11;
    ExitProcess(failed);
}
