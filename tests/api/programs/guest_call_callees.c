// Callees of one to eight pointer-sized arguments for calls the host pushes
// onto a thread's stack (stdcall in 32-bit). Each answers a mask with bit
// n - 1 set when argument n holds EXPECTED(n), so a test sees which
// argument went astray rather than only that one did.
#include <windows.h>

// Every byte differs between two arguments and between the two halves of
// one, so a neighbour's value or a cut one never passes.
#define EXPECTED(n) ((ULONG_PTR)(0x0101010101010101ull * (n) ^ 0xA5A5A5A5C3C3C3C3ull))
#define MATCH(n, value) ((DWORD)((value) == EXPECTED(n)) << ((n) - 1))

__declspec(dllexport) DWORD WINAPI Check1(ULONG_PTR a1) {
    return MATCH(1, a1);
}

__declspec(dllexport) DWORD WINAPI Check2(ULONG_PTR a1, ULONG_PTR a2) {
    return MATCH(1, a1) | MATCH(2, a2);
}

__declspec(dllexport) DWORD WINAPI Check3(ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3) {
    return MATCH(1, a1) | MATCH(2, a2) | MATCH(3, a3);
}

__declspec(dllexport) DWORD WINAPI Check4(ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4) {
    return MATCH(1, a1) | MATCH(2, a2) | MATCH(3, a3) | MATCH(4, a4);
}

__declspec(dllexport) DWORD WINAPI Check5(ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                          ULONG_PTR a5) {
    return MATCH(1, a1) | MATCH(2, a2) | MATCH(3, a3) | MATCH(4, a4) | MATCH(5, a5);
}

__declspec(dllexport) DWORD WINAPI Check6(ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                          ULONG_PTR a5, ULONG_PTR a6) {
    return MATCH(1, a1) | MATCH(2, a2) | MATCH(3, a3) | MATCH(4, a4) | MATCH(5, a5) | MATCH(6, a6);
}

__declspec(dllexport) DWORD WINAPI Check7(ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                          ULONG_PTR a5, ULONG_PTR a6, ULONG_PTR a7) {
    return MATCH(1, a1) | MATCH(2, a2) | MATCH(3, a3) | MATCH(4, a4) | MATCH(5, a5) | MATCH(6, a6) |
           MATCH(7, a7);
}

__declspec(dllexport) DWORD WINAPI Check8(ULONG_PTR a1, ULONG_PTR a2, ULONG_PTR a3, ULONG_PTR a4,
                                          ULONG_PTR a5, ULONG_PTR a6, ULONG_PTR a7, ULONG_PTR a8) {
    return MATCH(1, a1) | MATCH(2, a2) | MATCH(3, a3) | MATCH(4, a4) | MATCH(5, a5) | MATCH(6, a6) |
           MATCH(7, a7) | MATCH(8, a8);
}

BOOL WINAPI start(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
