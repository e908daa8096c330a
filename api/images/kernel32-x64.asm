; Routines of the x64 kernel32 image (see kernel32-x86.asm).

%define CTRL_HANDLERS 8

section .bss vstart=DATA_RVA
ctrl_count: resd 1
ctrl_ignore: resd 1
ctrl_list: resq CTRL_HANDLERS
unhandled_filter: resq 1
section .text

; RCX the start routine, RDX its parameter; the result goes to ExitThread.
%macro START_X64 0
    sub rsp, 0x28
    mov rax, rcx
    mov rcx, rdx
    call rax
    mov ecx, eax
    call RVA_X64_kernel32_ExitThread
%endmacro

%macro ROUTINE_ProcessStart 0
    START_X64
%endmacro

%macro ROUTINE_ThreadStart 0
    START_X64
%endmacro

; Ends the process or thread with the code in ECX: the loader's shutdown
; trap %1, then the system call %2 on handle %3.
%macro END_X64 3
    sub rsp, 0x28
    mov [rsp + 0x20], ecx
    FRAMELESS_CALL_X64 ntdll, %1
    mov edx, [rsp + 0x20]
    mov rcx, %3
    NTCALL_X64 %2
    add rsp, 0x28
    ret
%endmacro

%macro ROUTINE_ExitProcess 0
    jmp body_ExitProcess
%endmacro

%macro BODY_ExitProcess 0
    END_X64 LdrShutdownProcess, NtTerminateProcess, -1
%endmacro

%macro ROUTINE_ExitThread 0
    jmp body_ExitThread
%endmacro

%macro BODY_ExitThread 0
    END_X64 LdrShutdownThread, NtTerminateThread, -2
%endmacro

%macro ROUTINE_FatalExit 0
    jmp RVA_X64_kernel32_ExitProcess
%endmacro

%macro ROUTINE_FatalAppExitA 0
    xor ecx, ecx
    jmp RVA_X64_kernel32_ExitProcess
%endmacro

%macro ROUTINE_FatalAppExitW 0
    xor ecx, ecx
    jmp RVA_X64_kernel32_ExitProcess
%endmacro

; QueueUserAPC's trampoline: (pfnAPC, dwData, 0) calls pfnAPC(dwData).
%macro ROUTINE_ApcDispatch 0
    sub rsp, 0x28
    mov rax, rcx
    mov rcx, rdx
    call rax
    add rsp, 0x28
    ret
%endmacro

%macro ROUTINE_ConsoleControl 0
    push rbx
    push rsi
    push rdi
    sub rsp, 0x20
    mov edi, ecx
    mov esi, [ctrl_count]
    lea rbx, [ctrl_list]
%%next:
    dec esi
    js %%default
    mov ecx, edi
    call [rbx + rsi * 8]
    test eax, eax
    jz %%next
%%done:
    xor eax, eax
    add rsp, 0x20
    pop rdi
    pop rsi
    pop rbx
    ret
%%default:
    test edi, edi
    jnz %%end
    cmp dword [ctrl_ignore], 0
    jne %%done
%%end:
    mov ecx, 0xC000013A
    call RVA_X64_kernel32_ExitProcess
%endmacro

%macro ROUTINE_SetConsoleCtrlHandler 0
    jmp body_SetConsoleCtrlHandler
%endmacro

%macro BODY_SetConsoleCtrlHandler 0
    lea r8, [ctrl_list]
    test rcx, rcx
    jnz %%list
    neg edx
    sbb edx, edx
    mov [ctrl_ignore], edx
    jmp %%true
%%list:
    mov eax, [ctrl_count]
    test edx, edx
    jz %%remove
    cmp eax, CTRL_HANDLERS
    jae %%false
    mov [r8 + rax * 8], rcx
    inc dword [ctrl_count]
    jmp %%true
%%remove:
    dec eax
    js %%false
    cmp [r8 + rax * 8], rcx
    jne %%remove
    dec dword [ctrl_count]
%%down:
    cmp eax, [ctrl_count]
    jae %%true
    mov r9, [r8 + rax * 8 + 8]
    mov [r8 + rax * 8], r9
    inc eax
    jmp %%down
%%true:
    mov eax, 1
    ret
%%false:
    mov dword [gs:0x68], 87
    xor eax, eax
    ret
%endmacro

%macro ROUTINE_SetUnhandledExceptionFilter 0
    mov rax, rcx
    xchg rax, [unhandled_filter]
    ret
%endmacro

%macro ROUTINE_UnhandledExceptionFilter 0
    mov rax, [unhandled_filter]
    test rax, rax
    jz %%execute
    sub rsp, 0x28
    call rax
    add rsp, 0x28
    test eax, eax
    jnz %%done
%%execute:
    mov eax, 1
%%done:
    ret
%endmacro

; See LOADER_CALL_X86.
%macro LOADER_CALL_X64 1
    sub rsp, 0x28
    FRAMELESS_CALL_X64 ntdll, %1
    add rsp, 0x28
    test eax, eax
    setge al
    movzx eax, al
    ret
%endmacro

%macro ROUTINE_FreeLibrary 0
    LOADER_CALL_X64 LdrUnloadDll
%endmacro

%macro ROUTINE_DisableThreadLibraryCalls 0
    LOADER_CALL_X64 LdrDisableThreadCalloutsForDll
%endmacro

%macro ROUTINE_FreeLibraryAndExitThread 0
    sub rsp, 0x28
    mov [rsp + 0x20], edx
    call RVA_X64_kernel32_FreeLibrary
    mov ecx, [rsp + 0x20]
    call RVA_X64_kernel32_ExitThread
%endmacro

%macro ROUTINE_GetCurrentProcess 0
    or rax, -1
    ret
%endmacro

%macro ROUTINE_GetCurrentThread 0
    mov rax, -2
    ret
%endmacro

%macro ROUTINE_GetCurrentProcessId 0
    mov eax, [gs:0x40]
    ret
%endmacro

%macro ROUTINE_GetCurrentThreadId 0
    mov eax, [gs:0x48]
    ret
%endmacro

%macro ROUTINE_GetLastError 0
    mov eax, [gs:0x68]
    ret
%endmacro

%macro ROUTINE_GetProcessHeap 0
    mov rax, [gs:0x60]
    mov rax, [rax + 0x30]
    ret
%endmacro

%macro ROUTINE_IsDebuggerPresent 0
    mov rax, [gs:0x60]
    movzx eax, byte [rax + 2]
    ret
%endmacro

%macro ROUTINE_GetEnvironmentStringsW 0
    mov rax, [gs:0x60]
    mov rax, [rax + 0x20]
    mov rax, [rax + 0x80]
    ret
%endmacro

%macro ROUTINE_GetThreadLocale 0
    mov eax, [gs:0x108]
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
    CODE_POINTER_X64
%endmacro
%macro ROUTINE_DecodePointer 0
    CODE_POINTER_X64
%endmacro
%macro ROUTINE_EncodeSystemPointer 0
    CODE_POINTER_X64
%endmacro
%macro ROUTINE_DecodeSystemPointer 0
    CODE_POINTER_X64
%endmacro
