; Routines of the x86 kernel32 image (see ntdll-x86.asm). With no imports,
; kernel32 reaches ntdll through system calls and private trap stubs.

%define CTRL_HANDLERS 8

section .bss vstart=DATA_RVA
ctrl_count: resd 1
ctrl_ignore: resd 1              ; SetConsoleCtrlHandler(NULL, TRUE)
ctrl_list: resd CTRL_HANDLERS
unhandled_filter: resd 1
section .text

; EAX the start routine, EBX its parameter. An SEH frame whose handler is the
; unhandled-exception end; the routine's result goes to ExitThread. No loop
; and no string instruction: this runs before the program's entry point.
%macro START_X86 0
    call %%here
%%here:
    pop ecx
    add ecx, RVA_X86_kernel32_UnhandledExceptionWindow - %%here
    push ecx
    push dword [fs:0]
    mov [fs:0], esp
    push ebx
    call eax
    push eax
    call RVA_X86_kernel32_ExitThread
%endmacro

%macro ROUTINE_BaseProcessStart 0
    START_X86
%endmacro

%macro ROUTINE_ThreadStart 0
    START_X86
%endmacro

; The start routines' frame handler: UnhandledExceptionFilter decides; when it
; answers EXCEPTION_EXECUTE_HANDLER the process ends with the exception code,
; called from inside this window.
%macro ROUTINE_UnhandledExceptionWindow 0
    mov eax, [esp + 4]
    test dword [eax + 4], 6
    jnz %%search
    push dword [esp + 12]
    push eax
    push esp
    call RVA_X86_kernel32_UnhandledExceptionFilter
    add esp, 8
    cmp eax, 1
    je %%end
    test eax, eax
    js %%resume
%%search:
    mov eax, 1                   ; ExceptionContinueSearch
    ret
%%resume:
    xor eax, eax                 ; ExceptionContinueExecution
    ret
%%end:
    mov eax, [esp + 4]
    push dword [eax]
    call RVA_X86_kernel32_ExitProcess
%endmacro

; FatalExitWindow(code): ExitProcess called from inside the window.
%macro ROUTINE_FatalExitWindow 0
    push dword [esp + 4]
    call RVA_X86_kernel32_ExitProcess
%endmacro

%macro ROUTINE_FatalExit 0
    jmp RVA_X86_kernel32_FatalExitWindow
%endmacro

%macro ROUTINE_FatalAppExitA 0
    push 0
    call RVA_X86_kernel32_FatalExitWindow
%endmacro

%macro ROUTINE_FatalAppExitW 0
    push 0
    call RVA_X86_kernel32_FatalExitWindow
%endmacro

%macro ROUTINE_ExitProcess 0
    jmp body_ExitProcess
%endmacro

; The LdrShutdownProcess trap finds the caller's return address at ESP+8 and
; the exit code at ESP+4; its handler continues at ntdll's z1, which returns
; here; then NtTerminateProcess(current process, code).
%macro BODY_ExitProcess 0
    mov eax, [esp + 4]
    push dword [esp]
    push eax
    FRAMELESS_CALL_X86 ntdll, LdrShutdownProcess, 0
    pop eax
    pop ecx
    push eax
    push -1
    NTCALL_X86 NtTerminateProcess, 8
    ret 4
%endmacro

%macro ROUTINE_ExitThread 0
    jmp body_ExitThread
%endmacro

%macro BODY_ExitThread 0
    FRAMELESS_CALL_X86 ntdll, LdrShutdownThread, 0
    push dword [esp + 4]
    push -2
    NTCALL_X86 NtTerminateThread, 8
    ret 4
%endmacro

; QueueUserAPC's trampoline, run as an APC routine (pfnAPC, dwData, 0).
%macro ROUTINE_ApcDispatch 0
    push dword [esp + 8]
    call [esp + 8]
    ret 12
%endmacro

; The thread GenerateConsoleCtrlEvent starts (parameter: the event): the
; handlers SetConsoleCtrlHandler keeps, newest first; when none takes the
; event the process ends with STATUS_CONTROL_C_EXIT.
%macro ROUTINE_ConsoleControl 0
    push ebx
    push esi
    IMAGE_BASE_X86 ebx
    mov esi, [ebx + ctrl_count]
%%next:
    dec esi
    js %%default
    push dword [esp + 12]
    call [ebx + ctrl_list + esi * 4]
    test eax, eax
    jz %%next
%%done:
    xor eax, eax
    pop esi
    pop ebx
    ret 4
%%default:
    cmp dword [esp + 12], 0      ; CTRL_C_EVENT
    jne %%end
    cmp dword [ebx + ctrl_ignore], 0
    jne %%done
%%end:
    push 0xC000013A
    call RVA_X86_kernel32_ExitProcess
%endmacro

%macro ROUTINE_SetConsoleCtrlHandler 0
    jmp body_SetConsoleCtrlHandler
%endmacro

%macro BODY_SetConsoleCtrlHandler 0
    push ebx
    IMAGE_BASE_X86 ebx
    mov eax, [esp + 8]
    mov ecx, [esp + 12]
    test eax, eax
    jnz %%list
    neg ecx
    sbb ecx, ecx
    mov [ebx + ctrl_ignore], ecx
    jmp %%true
%%list:
    mov edx, [ebx + ctrl_count]
    test ecx, ecx
    jz %%remove
    cmp edx, CTRL_HANDLERS
    jae %%false
    mov [ebx + ctrl_list + edx * 4], eax
    inc dword [ebx + ctrl_count]
    jmp %%true
%%remove:
    dec edx
    js %%false
    cmp [ebx + ctrl_list + edx * 4], eax
    jne %%remove
    dec dword [ebx + ctrl_count]
%%down:
    cmp edx, [ebx + ctrl_count]
    jae %%true
    mov ecx, [ebx + ctrl_list + edx * 4 + 4]
    mov [ebx + ctrl_list + edx * 4], ecx
    inc edx
    jmp %%down
%%true:
    mov eax, 1
    pop ebx
    ret 8
%%false:
    mov dword [fs:0x34], 87      ; ERROR_INVALID_PARAMETER
    xor eax, eax
    pop ebx
    ret 8
%endmacro

%macro ROUTINE_SetUnhandledExceptionFilter 0
    IMAGE_BASE_X86 ecx
    mov eax, [esp + 4]
    xchg eax, [ecx + unhandled_filter]
    ret 4
%endmacro

; The filter SetUnhandledExceptionFilter set answers; without one, or when it
; searches on, EXCEPTION_EXECUTE_HANDLER.
%macro ROUTINE_UnhandledExceptionFilter 0
    IMAGE_BASE_X86 ecx
    mov ecx, [ecx + unhandled_filter]
    jecxz %%execute
    push dword [esp + 4]
    call ecx
    test eax, eax
    jnz %%done
%%execute:
    mov eax, 1
%%done:
    ret 4
%endmacro

; A loader call whose handler continues in ntdll's own code (FreeLibrary:
; LdrUnloadDll; DisableThreadLibraryCalls: LdrDisableThreadCalloutsForDll);
; TRUE when it succeeded.
%macro LOADER_CALL_X86 1
    push dword [esp + 4]
    FRAMELESS_CALL_X86 ntdll, %1, 4
    test eax, eax
    setge al
    movzx eax, al
    ret 4
%endmacro

%macro ROUTINE_FreeLibrary 0
    LOADER_CALL_X86 LdrUnloadDll
%endmacro

%macro ROUTINE_DisableThreadLibraryCalls 0
    LOADER_CALL_X86 LdrDisableThreadCalloutsForDll
%endmacro

%macro ROUTINE_FreeLibraryAndExitThread 0
    push dword [esp + 4]
    call RVA_X86_kernel32_FreeLibrary
    push dword [esp + 8]
    call RVA_X86_kernel32_ExitThread
%endmacro

%macro ROUTINE_GetCurrentProcess 0
    or eax, -1
    ret
%endmacro

%macro ROUTINE_GetCurrentThread 0
    mov eax, -2
    ret
%endmacro

%macro ROUTINE_GetCurrentProcessId 0
    mov eax, [fs:0x20]
    ret
%endmacro

%macro ROUTINE_GetCurrentThreadId 0
    mov eax, [fs:0x24]
    ret
%endmacro

%macro ROUTINE_GetLastError 0
    mov eax, [fs:0x34]
    ret
%endmacro

%macro ROUTINE_GetProcessHeap 0
    mov eax, [fs:0x30]
    mov eax, [eax + 0x18]
    ret
%endmacro

%macro ROUTINE_IsDebuggerPresent 0
    mov eax, [fs:0x30]
    movzx eax, byte [eax + 2]
    ret
%endmacro

%macro ROUTINE_GetEnvironmentStringsW 0
    mov eax, [fs:0x30]
    mov eax, [eax + 0x10]
    mov eax, [eax + 0x48]
    ret
%endmacro

%macro ROUTINE_FreeEnvironmentStringsW 0
    mov eax, 1
    ret 4
%endmacro

%macro ROUTINE_GetThreadLocale 0
    mov eax, [fs:0xC4]
    ret
%endmacro

%macro ROUTINE_GetACP 0
    mov eax, 1252
    ret
%endmacro

%macro ROUTINE_GetOEMCP 0
    mov eax, 437
    ret
%endmacro

%macro ROUTINE_WTSGetActiveConsoleSessionId 0
    xor eax, eax
    ret
%endmacro

%macro ROUTINE_EncodePointer 0
    CODE_POINTER_X86
%endmacro
%macro ROUTINE_DecodePointer 0
    CODE_POINTER_X86
%endmacro
%macro ROUTINE_EncodeSystemPointer 0
    CODE_POINTER_X86
%endmacro
%macro ROUTINE_DecodeSystemPointer 0
    CODE_POINTER_X86
%endmacro

%macro ROUTINE_InterlockedCompareExchange 0
    mov ecx, [esp + 4]
    mov edx, [esp + 8]
    mov eax, [esp + 12]
    lock cmpxchg [ecx], edx
    ret 12
%endmacro

%macro ROUTINE_InterlockedExchange 0
    mov ecx, [esp + 4]
    mov eax, [esp + 8]
    xchg [ecx], eax
    ret 8
%endmacro

%macro ROUTINE_InterlockedExchangeAdd 0
    mov ecx, [esp + 4]
    mov eax, [esp + 8]
    lock xadd [ecx], eax
    ret 8
%endmacro

%macro ROUTINE_InterlockedIncrement 0
    mov ecx, [esp + 4]
    mov eax, 1
    lock xadd [ecx], eax
    inc eax
    ret 4
%endmacro

%macro ROUTINE_InterlockedDecrement 0
    mov ecx, [esp + 4]
    mov eax, -1
    lock xadd [ecx], eax
    dec eax
    ret 4
%endmacro
