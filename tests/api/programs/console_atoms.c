// A GUI program that opens a console of its own, leaves atoms, seeds rand
// and formats a message. Exit code 0 when every check holds, else one bit
// per failed check.
#include <windows.h>

int __cdecl rand(void);
void __cdecl srand(unsigned int seed);

static int Same(const char* a, const char* b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static UINT Console(void) {
    UINT failed = 0;
    DWORD written = 0;
    if (!AllocConsole())
        failed |= 0x1;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
#ifndef ON_WINDOWS
    if (output != (HANDLE)7)
        failed |= 0x2;
#endif
    if (!WriteConsoleA(output, "abc", 3, &written, 0) || written != 3)
        failed |= 0x4;
    if (AllocConsole() || GetLastError() != ERROR_ACCESS_DENIED)
        failed |= 0x8;
    if (!FreeConsole() || !AllocConsole())
        failed |= 0x10;
    return failed;
}

static UINT Atoms(void) {
    UINT failed = 0;
    char name[16];
    ATOM a = GlobalAddAtomA("console_atoms A");
    ATOM b = GlobalAddAtomA("console_atoms B");
    GlobalDeleteAtom(a);
    ATOM c = GlobalAddAtomA("console_atoms C");
    if (!a || !b || !c || c == b)
        failed |= 0x20;
    if (GlobalGetAtomNameA(b, name, sizeof name) != 15 || !Same(name, "console_atoms B"))
        failed |= 0x40;
    if (GlobalFindAtomA("console_atoms a") != 0 || GlobalFindAtomA("CONSOLE_ATOMS C") != c)
        failed |= 0x80;
    ATOM local = AddAtomA("console_atoms local");
    if (!local || GlobalFindAtomA("console_atoms local") != 0 || FindAtomA("console_atoms local") != local)
        failed |= 0x100;
    if (AddAtomA("#100") != 100 || GlobalFindAtomA(MAKEINTATOM(5)) != 5)
        failed |= 0x200;
#ifndef ON_WINDOWS
    if (b != 0xC002 || c != 0xC003 || local != 0xC001)
        failed |= 0x400;
#endif
    return failed;
}

static UINT Numbers(void) {
    UINT failed = 0;
    srand(1);
    if (rand() != 41 || rand() != 18467)
        failed |= 0x800;
    if (MulDiv(12, 3, 4) != 9 || MulDiv(1, 1, 0) != -1)
        failed |= 0x1000;
    if (MulDiv(10, 3, 4) != 8 || MulDiv(-12, 3, 4) != -9)
        failed |= 0x4000;
    return failed;
}

static UINT Message(void) {
    char text[100];
    DWORD stored = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, 0, ERROR_FILE_NOT_FOUND, 0, text, sizeof text, 0);
#ifdef ON_WINDOWS
    return stored != 0 ? 0 : 0x2000;
#else
    // No message tables: the machine's text names the language asked for.
    return stored == 12 && Same(text, "MID00000000") ? 0 : 0x2000;
#endif
}

void start(void) {
    ExitProcess(Console() | Atoms() | Numbers() | Message());
}
