// Exceptions a program raises and catches itself: RaiseException caught by a
// vectored handler registered through kernel32 that checks the record and
// continues after the call, DebugBreak's breakpoint in ntdll, a removed
// handler that is no longer called, (x86) a fault caught by the C runtime's
// scope-table handler under a nested SEH frame, and SetThreadContext on the
// calling thread jumping to a new instruction pointer.
// Exit code 0 when every check holds, else the number of the one that failed.
#include <windows.h>

__declspec(dllimport) void WINAPI DbgBreakPoint(void);

#define CODE_RAISED 0xE0000001u

static volatile LONG raisedCalls;
static volatile LONG removedCalls;
static volatile ULONG_PTR seen[4];
static volatile DWORD seenCount;
static volatile DWORD seenFlags;
static volatile PVOID breakAddress;

static LONG WINAPI Vectored(EXCEPTION_POINTERS* pointers) {
    EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    CONTEXT* context = pointers->ContextRecord;
    if (record->ExceptionCode == CODE_RAISED) {
        ++raisedCalls;
        seenCount = record->NumberParameters;
        seenFlags = record->ExceptionFlags;
        for (DWORD i = 0; i < record->NumberParameters && i < 4; ++i)
            seen[i] = record->ExceptionInformation[i];
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == EXCEPTION_BREAKPOINT) {
        breakAddress = record->ExceptionAddress;
        // Past the INT 3 when the context still points at it.
#ifdef _WIN64
        if (context->Rip == (DWORD64)record->ExceptionAddress)
            ++context->Rip;
#else
        if (context->Eip == (DWORD)record->ExceptionAddress)
            ++context->Eip;
#endif
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

static LONG WINAPI Removed(EXCEPTION_POINTERS* pointers) {
    (void)pointers;
    ++removedCalls;
    return EXCEPTION_CONTINUE_SEARCH;
}

// RaiseException with `count` arguments comes back after the call once the
// handler has seen them.
static UINT RaiseAndContinue(DWORD count, UINT failure) {
    const ULONG_PTR args[2] = {0x1234, (ULONG_PTR)-7};
    const LONG before = raisedCalls;
    seenCount = 99;
    RaiseException(CODE_RAISED, 0, count, args);
    if (raisedCalls != before + 1)
        return failure;
    if (seenCount != count || seenFlags != 0)
        return failure + 1;
    for (DWORD i = 0; i < count; ++i) {
        if (seen[i] != args[i])
            return failure + 2;
    }
    return 0;
}

static UINT Vectoring(void) {
    PVOID handler = AddVectoredExceptionHandler(1, Vectored);
    if (handler == NULL)
        return 1;
    UINT failed = RaiseAndContinue(2, 2);
#ifdef _WIN64
    if (!failed)
        failed = RaiseAndContinue(1, 5);
#endif
    if (failed)
        return failed;

    DebugBreak();
    if (breakAddress == NULL)
        return 10;
#ifndef ON_WINDOWS
    if (breakAddress != (PVOID)DbgBreakPoint)
        return 11;
#endif

    PVOID removed = AddVectoredExceptionHandler(1, Removed);
    if (removed == NULL || !RemoveVectoredExceptionHandler(removed))
        return 20;
    failed = RaiseAndContinue(2, 21);
    if (failed)
        return failed;
    if (removedCalls != 0)
        return 24;
    if (!RemoveVectoredExceptionHandler(handler))
        return 25;
    return 0;
}

#ifdef __i386__
// A function with a frame of the C runtime's scope-table handler (saved ESP,
// exception pointers, the registration {next, handler, scope table, try
// level}, the caller's EBP) whose try level holds a nested registration with
// its own handler, then faults. The filter accepts access violations; the
// __except block reloads ESP from its frame and answers 1 when fs:[0] is its
// own registration again.
static volatile LONG nestedSearches;
static volatile LONG nestedUnwinds;

// Reached from the assembly below by its symbol.
EXCEPTION_DISPOSITION __cdecl Nested(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                     void* dispatcher);
EXCEPTION_DISPOSITION __cdecl Nested(EXCEPTION_RECORD* record, void* frame, CONTEXT* context,
                                     void* dispatcher) {
    (void)frame;
    (void)context;
    (void)dispatcher;
    if (record->ExceptionFlags & 2)  // EXCEPTION_UNWINDING
        ++nestedUnwinds;
    else
        ++nestedSearches;
    return ExceptionContinueSearch;
}

int Guarded(void);
__asm__(".intel_syntax noprefix\n"
        "    .section .rdata\n"
        "    .align 4\n"
        "scope_table:\n"
        "    .long -1, guarded_filter, guarded_block\n"
        "    .text\n"
        "    .globl _Guarded\n"
        "_Guarded:\n"
        "    push ebp\n"
        "    mov ebp, esp\n"
        "    push -1\n"
        "    push offset scope_table\n"
        "    push dword ptr [__imp___except_handler3]\n"
        "    push dword ptr fs:[0]\n"
        "    mov dword ptr fs:[0], esp\n"
        "    sub esp, 8\n"
        "    push ebx\n"
        "    push esi\n"
        "    push edi\n"
        "    mov dword ptr [ebp - 0x18], esp\n"
        "    mov dword ptr [ebp - 4], 0\n"
        "    push offset _Nested\n"
        "    push dword ptr fs:[0]\n"
        "    mov dword ptr fs:[0], esp\n"
        "    xor eax, eax\n"
        "    mov dword ptr [eax], eax\n"
        "    mov eax, 2\n"  // the fault went on: no block ran
        "    pop dword ptr fs:[0]\n"
        "    add esp, 4\n"
        "    jmp guarded_done\n"
        "guarded_filter:\n"
        "    mov eax, dword ptr [ebp - 0x14]\n"
        "    mov eax, dword ptr [eax]\n"
        "    cmp dword ptr [eax], 0xC0000005\n"
        "    sete al\n"
        "    movzx eax, al\n"
        "    ret\n"
        "guarded_block:\n"
        "    mov esp, dword ptr [ebp - 0x18]\n"
        "    lea ecx, [ebp - 0x10]\n"
        "    xor eax, eax\n"
        "    cmp dword ptr fs:[0], ecx\n"
        "    sete al\n"
        "guarded_done:\n"
        "    mov dword ptr [ebp - 4], -1\n"
        "    mov ecx, dword ptr [ebp - 0x10]\n"
        "    mov dword ptr fs:[0], ecx\n"
        "    pop edi\n"
        "    pop esi\n"
        "    pop ebx\n"
        "    leave\n"
        "    ret\n"
        ".att_syntax\n");

static UINT ScopeTable(void) {
    void* outer;
    __asm__ volatile("mov %%fs:0, %0" : "=r"(outer));
    if (Guarded() != 1)
        return 30;
    if (nestedSearches != 1 || nestedUnwinds != 1)
        return 31;
    void* after;
    __asm__ volatile("mov %%fs:0, %0" : "=r"(after));
    if (after != outer)
        return 32;
    return 0;
}
#endif

// SetThreadContext on the calling thread goes on at the new instruction
// pointer, on the stack the CONTEXT names.
static CONTEXT jump __attribute__((aligned(16)));

static void __attribute__((noreturn)) Landed(void) {
    ExitProcess(0);
}

static UINT Jump(void) {
    jump.ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(GetCurrentThread(), &jump))
        return 40;
#ifdef _WIN64
    jump.Rip = (DWORD64)Landed;
    jump.Rsp = ((jump.Rsp - 0x200) & ~(DWORD64)15) - 8;
#else
    jump.Eip = (DWORD)Landed;
    jump.Esp = ((jump.Esp - 0x200) & ~(DWORD)15) - 4;
#endif
    SetThreadContext(GetCurrentThread(), &jump);
    return 41;
}

void start(void) {
    UINT failed = Vectoring();
#ifdef __i386__
    if (!failed)
        failed = ScopeTable();
#endif
    if (!failed)
        failed = Jump();
    ExitProcess(failed);
}
