// What a vectored handler sees and changes: the exception address and the
// context's instruction pointer of an INT 3 (both at the instruction, as
// Windows reports a breakpoint), registers the handler sets and restores
// through NtContinue, and a runaway recursion's stack overflow, from which
// the handler moves the thread to a landing function on a saved stack.
// Exit code 0 when every check holds, else the number of the one that failed.
#include <windows.h>

__declspec(dllimport) LONG NTAPI NtContinue(CONTEXT* context, BOOLEAN alert);

#define SET_BX 0x13572468u
#define SET_SI 0x24681357u
#define SET_DI 0x11223344u

// The INT 3 instructions below, by their assembler labels.
extern char break_plain[] __asm__("break_plain");
extern char break_registers[] __asm__("break_registers");

static volatile PVOID reportedAddress;
static volatile ULONG_PTR reportedIp;
static volatile LONG overflows;
static volatile ULONG_PTR savedSp;
static volatile UINT landedResult = 99;

static UINT Finish(void);

static void __attribute__((noreturn)) Landed(void) {
    ExitProcess(overflows == 1 ? Finish() : 60);
}

#ifdef _WIN64
#define IP(c) ((c)->Rip)
#define SP(c) ((c)->Rsp)
#else
#define IP(c) ((c)->Eip)
#define SP(c) ((c)->Esp)
#endif

static LONG WINAPI Vectored(EXCEPTION_POINTERS* pointers) {
    EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    CONTEXT* context = pointers->ContextRecord;
    if (record->ExceptionCode == EXCEPTION_BREAKPOINT) {
        reportedAddress = record->ExceptionAddress;
        reportedIp = IP(context);
        IP(context) = (ULONG_PTR)record->ExceptionAddress + 1;
        if (record->ExceptionAddress == (PVOID)break_registers) {
#ifdef _WIN64
            context->Rbx = SET_BX;
            context->Rsi = SET_SI;
            context->Rdi = SET_DI;
#else
            context->Ebx = SET_BX;
            context->Esi = SET_SI;
            context->Edi = SET_DI;
#endif
            NtContinue(context, FALSE);
            return 0;  // NtContinue does not come back
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == EXCEPTION_STACK_OVERFLOW) {
        ++overflows;
        IP(context) = (ULONG_PTR)Landed;
        SP(context) = savedSp;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

static UINT Breakpoint(void) {
    reportedAddress = NULL;
    __asm__ volatile("break_plain: int3" ::: "memory");
    if (reportedAddress != (PVOID)break_plain)
        return 10;
    if (reportedIp != (ULONG_PTR)break_plain)
        return 11;
    return 0;
}

static UINT Registers(void) {
    ULONG_PTR bx, si, di;
    __asm__ volatile(
        "xor %%ebx, %%ebx\n"
        "xor %%esi, %%esi\n"
        "xor %%edi, %%edi\n"
        "break_registers: int3\n"
        : "=b"(bx), "=S"(si), "=D"(di)
        :
        : "memory");
    if (reportedAddress != (PVOID)break_registers)
        return 20;
    if (bx != SET_BX || si != SET_SI || di != SET_DI)
        return 21;
    return 0;
}

// Deep enough to pass any stack reserve; the bound only keeps the compiler
// from calling the recursion endless.
static ULONG_PTR __attribute__((noinline)) Recurse(ULONG_PTR depth) {
    volatile char pad[512];
    pad[depth & 511] = (char)depth;
    if (depth == (ULONG_PTR)-1)
        return 0;
    return Recurse(depth + 1) + pad[depth & 511];
}

// On a thread of a small stack reservation, so the overflow comes soon.
static DWORD WINAPI Overflow(void* unused) {
    (void)unused;
    ULONG_PTR sp;
#ifdef _WIN64
    __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#else
    __asm__ volatile("mov %%esp, %0" : "=r"(sp));
#endif
    // The landing function starts as after a call, well below this frame.
    savedSp = ((sp - 0x400) & ~(ULONG_PTR)15) - sizeof(ULONG_PTR);
    Recurse(1);
    ExitProcess(61);
}

static PVOID handler;

static UINT Finish(void) {
    if (!RemoveVectoredExceptionHandler(handler))
        return 70;
    return landedResult;
}

void start(void) {
    handler = AddVectoredExceptionHandler(1, Vectored);
    if (handler == NULL)
        ExitProcess(1);
    UINT failed = Breakpoint();
    if (!failed)
        failed = Registers();
    if (failed)
        ExitProcess(failed);
    landedResult = 0;
    HANDLE thread =
        CreateThread(NULL, 0x10000, Overflow, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (thread == NULL)
        ExitProcess(62);
    WaitForSingleObject(thread, INFINITE);
    ExitProcess(63);
}
