// Reserve, commit, protect, query, probe, decommit and release through
// kernel32 alone; each failed check sets one bit of the exit code.
#include <windows.h>

static unsigned failures;

static void check(int ok, unsigned bit) {
    if (!ok)
        failures |= 1u << bit;
}

void start(void) {
    char* base = VirtualAlloc(NULL, 0x10000, MEM_RESERVE, PAGE_READWRITE);
    check(base != NULL && ((ULONG_PTR)base & 0xFFFF) == 0, 0);
    check(VirtualAlloc(base, 0x2000, MEM_COMMIT, PAGE_READWRITE) == base, 1);
    base[0x1FFF] = 7;

    DWORD old = 0;
    check(VirtualProtect(base + 0x1000, 1, PAGE_READONLY, &old) && old == PAGE_READWRITE, 2);

    MEMORY_BASIC_INFORMATION info;
    check(VirtualQuery(base + 0x1800, &info, sizeof info) != 0 &&
              info.BaseAddress == base + 0x1000 && info.AllocationBase == base &&
              info.RegionSize == 0x1000 && info.State == MEM_COMMIT &&
              info.Protect == PAGE_READONLY && info.Type == MEM_PRIVATE,
          3);
    check(VirtualQuery(base + 0x2000, &info, sizeof info) != 0 && info.State == MEM_RESERVE &&
              info.RegionSize == 0xE000,
          4);

    check(!IsBadReadPtr(base, 0x2000) && IsBadWritePtr(base + 0x1000, 1) &&
              IsBadReadPtr(base + 0x1FFF, 2) && !IsBadStringPtrA("abc", 10),
          5);

    check(VirtualFree(base, 0x1000, MEM_DECOMMIT), 6);
    check(VirtualQuery(base, &info, sizeof info) != 0 && info.State == MEM_RESERVE, 7);
    check(!VirtualFree(base + 0x1000, 0, MEM_RELEASE) &&
              GetLastError() == ERROR_INVALID_ADDRESS,
          8);
    check(VirtualFree(base, 0, MEM_RELEASE), 9);
    check(VirtualQuery(base, &info, sizeof info) != 0 && info.State == MEM_FREE, 10);

    // A release takes a whole reservation by its base, or nothing.
    char* pair = VirtualAlloc(NULL, 0x20000, MEM_RESERVE, PAGE_READWRITE);
    check(pair != NULL && !VirtualFree(pair, 0x1000, MEM_RELEASE) &&
              GetLastError() == ERROR_INVALID_PARAMETER &&
              !VirtualFree(pair + 0x10000, 0, MEM_RELEASE) &&
              GetLastError() == ERROR_INVALID_ADDRESS &&
              VirtualQuery(pair + 0x10000, &info, sizeof info) != 0 &&
              info.State == MEM_RESERVE && info.AllocationBase == pair &&
              VirtualFree(pair, 0, MEM_RELEASE),
          13);
    // The record's whole size, padding included, is what a query answers and needs.
    check(VirtualQuery(base, &info, sizeof info) == sizeof info &&
              VirtualQuery(base, &info, sizeof info - 1) == 0 && GetLastError() == ERROR_BAD_LENGTH,
          14);

    SYSTEM_INFO system;
    GetSystemInfo(&system);
    check(system.dwPageSize == 0x1000 && system.dwAllocationGranularity == 0x10000 &&
              system.lpMinimumApplicationAddress == (void*)0x10000,
          11);
    check(VirtualAlloc((void*)0x5000, 0x1000, MEM_COMMIT, PAGE_READWRITE) == NULL &&
              GetLastError() == ERROR_INVALID_PARAMETER,
          12);
    ExitProcess(failures);
}
