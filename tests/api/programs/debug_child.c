// Run under a debugger: a breakpoint the debugger continues, then a division
// by zero it passes on, which the program's own vectored handler steps over.
// Exit code 0x51 when the handler saw the division once and nothing else.
#include <windows.h>

static volatile LONG divisions;
static volatile LONG others;

static LONG WINAPI StepOver(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_INT_DIVIDE_BY_ZERO) {
        ++others;
        return EXCEPTION_CONTINUE_SEARCH;
    }
    ++divisions;
    // The division below is two bytes long.
#ifdef _WIN64
    pointers->ContextRecord->Rip += 2;
#else
    pointers->ContextRecord->Eip += 2;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

void start(void) {
    if (!AddVectoredExceptionHandler(1, StepOver))
        ExitProcess(1);
    __debugbreak();
    unsigned value = 7;
    unsigned zero = 0;
    __asm__ volatile("xorl %%edx, %%edx\n\tdivl %%ecx" : "+a"(value) : "c"(zero) : "edx");
    ExitProcess(divisions == 1 && others == 0 && value == 7 ? 0x51 : 0x50);
}
