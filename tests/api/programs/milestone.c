// A C program of the kind a sample's host is: it takes its arguments from
// the C run-time, formats them into a heap block and writes them to
// C:\out.txt, makes a worker wait on a critical section it holds, joins the
// worker, and survives a load from address 0 through a vectored handler.
// Built at -O2 without the C run-time's start-up; the exit code has one bit
// per check that held (0x3F when all did).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** envp, int wildcard,
                                                void* startInfo);

// Where the faulting load resumes; defined in the assembly below.
extern char resumeAfterLoad[] __asm__("milestone_resume");

static CRITICAL_SECTION section;
static volatile LONG workerEntered;
static volatile LONG violations;

static DWORD WINAPI Worker(LPVOID parameter) {
    (void)parameter;
    EnterCriticalSection(&section);
    workerEntered = 1;
    LeaveCriticalSection(&section);
    return 42;
}

static LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
        return EXCEPTION_CONTINUE_SEARCH;
#ifdef _WIN64
    exception->ContextRecord->Rip = (DWORD64)resumeAfterLoad;
#else
    exception->ContextRecord->Eip = (DWORD)resumeAfterLoad;
#endif
    ++violations;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The load never completes, so the value stays as it was.
__attribute__((noinline, noclone)) static int LoadFromZero(void) {
    int value = 1;
    __asm__ volatile(
        "mov (%1), %0\n"
        "milestone_resume:\n"
        : "+r"(value)
        : "r"((void*)0)
        : "memory");
    return value;
}

void start(void) {
    unsigned passed = 0;
    int argc = 0;
    char** argv = NULL;
    char** envp = NULL;
    int startInfo = 0;
    if (__getmainargs(&argc, &argv, &envp, 0, &startInfo) == 0 && argc >= 1 && argv[0])
        passed |= 1u << 0;

    char* block = malloc(512);
    const char* name = argv && argv[0] ? argv[0] : "";
    if (block && sprintf(block, "%s|%d", name, argc) > 0) {
        passed |= 1u << 1;
        FILE* out = fopen("C:\\out.txt", "w");
        if (out && fprintf(out, "%s\n", block) > 0 && fclose(out) == 0)
            passed |= 1u << 2;
    }

    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    DWORD id = 0;
    HANDLE worker = CreateThread(NULL, 0, Worker, NULL, 0, &id);
    Sleep(50);
    if (worker && !workerEntered)
        passed |= 1u << 3;
    LeaveCriticalSection(&section);
    DWORD code = 0;
    if (worker && WaitForSingleObject(worker, INFINITE) == WAIT_OBJECT_0 &&
        GetExitCodeThread(worker, &code) && code == 42 && workerEntered)
        passed |= 1u << 4;
    if (worker)
        CloseHandle(worker);
    DeleteCriticalSection(&section);

    if (AddVectoredExceptionHandler(1, OnException) && LoadFromZero() == 1 && violations == 1)
        passed |= 1u << 5;

    free(block);
    exit(passed);
}
