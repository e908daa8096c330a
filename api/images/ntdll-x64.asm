; Routines of the x64 ntdll image (see ntdll-x86.asm). No unwind tables: the
; exception dispatcher runs the vectored handlers only.

section .bss vstart=DATA_RVA
veh_count: resd 2
veh_list: resq 4
section .text

; RSP is the CONTEXT, whose home slots hold a1, a2, a3 and the routine:
; routine(a1, a2, a3, CONTEXT), then NtContinue(CONTEXT, TRUE).
%macro ROUTINE_KiUserApcDispatcher 0
    mov rcx, [rsp]
    mov rdx, [rsp + 8]
    mov r8, [rsp + 16]
    mov r9, rsp
    call [rsp + 24]
    mov rcx, rsp
    mov dl, 1
    call RVA_X64_ntdll_NtContinue
%endmacro

%macro ROUTINE_KiUserExceptionDispatcher 0
    jmp body_KiUserExceptionDispatcher
%endmacro

; RSP is the CONTEXT, the EXCEPTION_RECORD lies right above it.
%macro BODY_KiUserExceptionDispatcher 0
    lea rsi, [rsp + 1232]
    mov rdi, rsp
    and rsp, -16
    sub rsp, 0x30
    mov [rsp + 0x20], rsi
    mov [rsp + 0x28], rdi
    xor ebx, ebx
%%vectored:
    cmp ebx, [veh_count]
    jae %%unhandled
    lea rcx, [rsp + 0x20]
    lea rax, [veh_list]
    call [rax + rbx * 8]
    cmp eax, -1
    je %%continue
    inc ebx
    jmp %%vectored
%%continue:
    mov rcx, rdi
    xor edx, edx
    call RVA_X64_ntdll_NtContinue
%%unhandled:
    mov rcx, rsi
    mov rdx, rdi
    xor r8d, r8d
    call RVA_X64_ntdll_NtRaiseException
    jmp %%unhandled
%endmacro

%macro ROUTINE_UserStartRoutine 0
    xor eax, eax
    ret
%endmacro

%macro ROUTINE_RtlExitUserThread 0
    jmp body_RtlExitUserThread
%endmacro

%macro BODY_RtlExitUserThread 0
    sub rsp, 0x28
    mov [rsp + 0x20], ecx
    call RVA_X64_ntdll_LdrShutdownThread
    mov edx, [rsp + 0x20]
    mov rcx, -2
    call RVA_X64_ntdll_NtTerminateThread
    add rsp, 0x28
    ret
%endmacro

%macro ROUTINE_z1 0
    ret
%endmacro

%macro ROUTINE_z2 0
    ret
%endmacro

%macro ROUTINE_LdrUnloadDll 0
    xor eax, eax
    ret
%endmacro

%macro ROUTINE_LdrDisableThreadCalloutsForDll 0
    xor eax, eax
    ret
%endmacro

; RCX the DLL's base (0: nothing to call): entry(base, DLL_PROCESS_ATTACH, 0)
; on an aligned stack, RAX kept, back to the address the loader pushed.
%macro ROUTINE_FourthRoutine 0
    test rcx, rcx
    jz %%done
    push rax
    push rbx
    mov rbx, rsp
    and rsp, -16
    sub rsp, 0x20
    mov eax, [rcx + 0x3C]
    mov eax, [rcx + rax + 0x28]
    test eax, eax
    jz %%skip
    add rax, rcx
    mov edx, 1
    xor r8d, r8d
    call rax
%%skip:
    mov rsp, rbx
    pop rbx
    pop rax
%%done:
    ret
%endmacro

%macro ROUTINE_DbgBreakPoint 0
    int3
    ret
%endmacro

; Where a debugger's break-in thread starts: the breakpoint, then the
; thread's end with status 0.
%macro ROUTINE_DbgUiRemoteBreakin 0
    int3
    sub rsp, 0x28
    xor ecx, ecx
    call RVA_X64_ntdll_RtlExitUserThread
%endmacro

%macro ROUTINE_RtlGetLastWin32Error 0
    mov eax, [gs:0x68]
    ret
%endmacro

%macro ROUTINE_RtlGetLastNtStatus 0
    mov eax, [gs:0x1250]
    ret
%endmacro

%macro ROUTINE_RtlEncodePointer 0
    CODE_POINTER_X64
%endmacro
%macro ROUTINE_RtlDecodePointer 0
    CODE_POINTER_X64
%endmacro
%macro ROUTINE_RtlEncodeSystemPointer 0
    CODE_POINTER_X64
%endmacro
%macro ROUTINE_RtlDecodeSystemPointer 0
    CODE_POINTER_X64
%endmacro

%macro ROUTINE_abs 0
    mov eax, ecx
    cdq
    xor eax, edx
    sub eax, edx
    ret
%endmacro

; RAX bytes the caller will take: probes each page from the stack limit down;
; RSP stays.
%macro ROUTINE___chkstk 0
    jmp body___chkstk
%endmacro

%macro BODY___chkstk 0
    sub rsp, 0x10
    mov [rsp], r10
    mov [rsp + 8], r11
    xor r11, r11
    lea r10, [rsp + 0x18]
    sub r10, rax
    cmovb r10, r11
    mov r11, [gs:0x10]
    cmp r10, r11
    jae %%done
    and r10w, 0xF000
%%probe:
    lea r11, [r11 - 0x1000]
    mov byte [r11], 0
    cmp r10, r11
    jne %%probe
%%done:
    mov r10, [rsp]
    mov r11, [rsp + 8]
    add rsp, 0x10
    ret
%endmacro

%macro ROUTINE_RtlAddVectoredExceptionHandler 0
    jmp body_RtlAddVectoredExceptionHandler
%endmacro

%macro BODY_RtlAddVectoredExceptionHandler 0
    lea r8, [veh_list]
    mov eax, [veh_count]
    cmp eax, 4
    jae %%full
    test ecx, ecx
    jz %%put
%%shift:
    test eax, eax
    jz %%put
    mov r9, [r8 + rax * 8 - 8]
    mov [r8 + rax * 8], r9
    dec eax
    jmp %%shift
%%put:
    mov [r8 + rax * 8], rdx
    inc dword [veh_count]
    mov rax, rdx
    ret
%%full:
    xor eax, eax
    ret
%endmacro

%macro ROUTINE_RtlRemoveVectoredExceptionHandler 0
    jmp body_RtlRemoveVectoredExceptionHandler
%endmacro

%macro BODY_RtlRemoveVectoredExceptionHandler 0
    lea r8, [veh_list]
    mov edx, [veh_count]
    xor eax, eax
%%find:
    cmp eax, edx
    jae %%missing
    cmp [r8 + rax * 8], rcx
    je %%found
    inc eax
    jmp %%find
%%found:
    dec edx
    mov [veh_count], edx
%%down:
    cmp eax, edx
    jae %%removed
    mov r9, [r8 + rax * 8 + 8]
    mov [r8 + rax * 8], r9
    inc eax
    jmp %%down
%%removed:
    mov eax, 1
    ret
%%missing:
    xor eax, eax
    ret
%endmacro

%macro ROUTINE_RtlImageNtHeader 0
    xor eax, eax
    lea rdx, [rcx + 1]
    cmp rdx, 1
    jbe %%done
    cmp word [rcx], 'MZ'
    jne %%done
    mov edx, [rcx + 0x3C]
    add rdx, rcx
    cmp dword [rdx], 'PE'
    jne %%done
    mov rax, rdx
%%done:
    ret
%endmacro

%macro ROUTINE_RtlAddressInSectionTable 0
    jmp body_RtlAddressInSectionTable
%endmacro

; (NtHeaders in RCX, Base in RDX, Rva in R8D)
%macro BODY_RtlAddressInSectionTable 0
    movzx r9d, word [rcx + 6]
    movzx eax, word [rcx + 0x14]
    lea rcx, [rcx + rax + 0x18]
%%next:
    xor eax, eax
    test r9d, r9d
    jz %%done
    mov eax, r8d
    sub eax, [rcx + 12]
    jb %%skip
    cmp eax, [rcx + 16]
    jb %%found
%%skip:
    add rcx, 40
    dec r9d
    jmp %%next
%%found:
    add eax, [rcx + 20]
    add rax, rdx
    ret
%%done:
    xor eax, eax
    ret
%endmacro

%macro ROUTINE_RtlImageDirectoryEntryToData 0
    jmp body_RtlImageDirectoryEntryToData
%endmacro

; (Base RCX, MappedAsImage DL, Entry R8W, Size* R9)
%macro BODY_RtlImageDirectoryEntryToData 0
    push rbx
    push rsi
    and rcx, -2
    mov rsi, rcx
    call RVA_X64_ntdll_RtlImageNtHeader
    test rax, rax
    jz %%done
    mov rbx, rax
    lea r10, [rbx + 0x84]        ; PE32+: NumberOfRvaAndSizes
    cmp word [rbx + 0x18], 0x20B
    je %%count
    sub r10, 0x10
%%count:
    movzx r8d, r8w
    xor eax, eax
    cmp r8d, [r10]
    jae %%done
    mov eax, [r10 + 4 + r8 * 8]
    test eax, eax
    jz %%done
    mov r11d, [r10 + 8 + r8 * 8]
    mov [r9], r11d
    test dl, dl
    jnz %%mapped
    cmp eax, [rbx + 0x54]
    jb %%mapped
    mov rcx, rbx
    mov rdx, rsi
    mov r8d, eax
    call RVA_X64_ntdll_RtlAddressInSectionTable
    jmp %%done
%%mapped:
    add rax, rsi
%%done:
    pop rsi
    pop rbx
    ret
%endmacro

; RaiseException(code, flags, count, arguments): a record of at most 15
; arguments raised through RtlRaiseException.
%macro ROUTINE_z4 0
    jmp body_z4
%endmacro

%macro BODY_z4 0
    push rsi
    push rdi
    sub rsp, 0xA8                ; record (152 bytes) and home space, aligned
    mov [rsp + 0x20], ecx
    and edx, 1
    mov [rsp + 0x24], edx
    mov qword [rsp + 0x28], 0
    mov rax, [rsp + 0xB8]
    mov [rsp + 0x30], rax
    test r9, r9
    jnz %%count
    xor r8d, r8d
%%count:
    cmp r8d, 15
    jbe %%copy
    mov r8d, 15
%%copy:
    mov [rsp + 0x38], r8d
    mov ecx, r8d
    mov rsi, r9
    lea rdi, [rsp + 0x40]
    rep movsq
    lea rcx, [rsp + 0x20]
    call RVA_X64_ntdll_RtlRaiseException
    add rsp, 0xA8
    pop rdi
    pop rsi
    ret
%endmacro

; Scope tables are x86 frames: a 64-bit caller finds no handler here.
%macro ROUTINE_z5 0
    mov eax, 1
    ret
%endmacro
