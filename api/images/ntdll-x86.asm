; Routines of the x86 ntdll image. Each ROUTINE_<name> lands at the RVA the
; layout gives the row or code block <name>; BODY_<name> is placed after the
; last stub, where a routine that outgrows its place continues.

section .bss vstart=DATA_RVA
veh_count: resd 1
veh_list: resd 4                 ; vectored handlers, first called first
section .text

; mov edx, esp; sysenter. The trap dispatcher knows this SYSENTER's address.
%macro ROUTINE_FastSystemCall 0
    mov edx, esp
label_FastSystemCallSysenter:
    sysenter
%endmacro

%macro ROUTINE_FastSystemCallReturn 0
    ret
%endmacro

; [esp] routine, three arguments, then the CONTEXT: routine(a1, a2, a3), then
; NtContinue(CONTEXT, TRUE). EDI survives the stdcall routine.
%macro ROUTINE_ApcDispatcher 0
    lea edi, [esp + 16]
    pop eax
    call eax
    push 1
    push edi
    call RVA_X86_ntdll_NtContinue
%endmacro

%macro ROUTINE_ExceptionDispatcher 0
    jmp body_ExceptionDispatcher
%endmacro

; [esp] the EXCEPTION_RECORD, [esp+4] the CONTEXT. Vectored handlers first,
; then the SEH chain at fs:[0]; NtContinue when one continues execution,
; NtRaiseException (second chance) when none handles.
%macro BODY_ExceptionDispatcher 0
    mov ebx, [esp]
    mov edi, [esp + 4]
    push edi
    push ebx
    mov ebp, esp                 ; EXCEPTION_POINTERS
    IMAGE_BASE_X86 esi
    xor ecx, ecx
%%vectored:
    cmp ecx, [esi + veh_count]
    jae %%chain
    push ecx
    push ebp
    call [esi + veh_list + ecx * 4]
    pop ecx
    cmp eax, -1
    je %%continue
    inc ecx
    jmp %%vectored
%%chain:
    mov esi, [fs:0]
%%frame:
    cmp esi, -1
    je %%unhandled
    test esi, esi
    jz %%unhandled
    push 0
    push edi
    push esi
    push ebx
    call [esi + 4]
    add esp, 16
    test eax, eax                ; ExceptionContinueExecution
    jz %%continue
    mov esi, [esi]
    jmp %%frame
%%continue:
    push 0
    push edi
    call RVA_X86_ntdll_NtContinue
%%unhandled:
    push 0
    push edi
    push ebx
    call RVA_X86_ntdll_NtRaiseException
    jmp %%unhandled
%endmacro

; The start APC's routine: nothing to do before the thread's own start.
%macro ROUTINE_UserStartRoutine 0
    xor eax, eax
    ret 12
%endmacro

; RtlExitUserThread(status): the thread's loader shutdown, then
; NtTerminateThread(current thread, status).
%macro ROUTINE_RtlExitUserThread 0
    jmp body_RtlExitUserThread
%endmacro

%macro BODY_RtlExitUserThread 0
    call RVA_X86_ntdll_LdrShutdownThread
    push dword [esp + 4]
    push -2
    call RVA_X86_ntdll_NtTerminateThread
    ret 4
%endmacro

; Where LdrShutdownProcess and LdrShutdownThread continue once their handlers
; have marked the ending: back to their callers (no arguments).
%macro ROUTINE_z1 0
    ret
%endmacro

%macro ROUTINE_z2 0
    ret
%endmacro

; The loader's own part of unloading and of thread callouts: nothing is left
; to do in the image; both succeed.
%macro ROUTINE_LdrUnloadDll 0
    xor eax, eax
    ret 4
%endmacro

%macro ROUTINE_LdrDisableThreadCalloutsForDll 0
    xor eax, eax
    ret 4
%endmacro

; ECX the DLL's base (0: nothing to call): entry(base, DLL_PROCESS_ATTACH, 0),
; EAX kept, back to the address the loader pushed.
%macro ROUTINE_FourthRoutine 0
    test ecx, ecx
    jz %%done
    push eax
    push ebx
    push esi
    mov ebx, ecx
    mov esi, [ebx + 0x3C]
    mov esi, [ebx + esi + 0x28]
    test esi, esi
    jz %%skip
    add esi, ebx
    push 0
    push 1
    push ebx
    call esi
%%skip:
    pop esi
    pop ebx
    pop eax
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
    push 0
    call RVA_X86_ntdll_RtlExitUserThread
%endmacro

; RtlUnwind(TargetFrame, TargetIp, ExceptionRecord, ReturnValue): every SEH
; registration above the target is called with EXCEPTION_UNWINDING (with
; EXCEPTION_EXIT_UNWIND too when the target is null, which unwinds the whole
; chain) and unlinked; without a record one of STATUS_UNWIND is made. Back to
; the caller with EAX = ReturnValue.
%macro ROUTINE_RtlUnwind 0
    jmp body_RtlUnwind
%endmacro

%macro BODY_RtlUnwind 0
    push ebp
    mov ebp, esp
    sub esp, 20
    push ebx
    push esi
    push edi
    mov ebx, [ebp + 16]
    test ebx, ebx
    jnz %%flags
    lea ebx, [ebp - 20]
    mov dword [ebx], 0xC0000027  ; STATUS_UNWIND
    xor eax, eax
    mov [ebx + 4], eax
    mov [ebx + 8], eax
    mov [ebx + 16], eax
    mov eax, [ebp + 4]
    mov [ebx + 12], eax
%%flags:
    mov edi, [ebp + 8]
    mov eax, 2
    test edi, edi
    jnz %%mark
    or eax, 4
%%mark:
    or [ebx + 4], eax
%%next:
    mov esi, [fs:0]
    cmp esi, edi
    je %%done
    cmp esi, -1
    je %%done
    test esi, esi
    jz %%done
    push 0
    push 0
    push esi
    push ebx
    call [esi + 4]
    add esp, 16
    mov eax, [esi]
    mov [fs:0], eax
    jmp %%next
%%done:
    mov eax, [ebp + 20]
    pop edi
    pop esi
    pop ebx
    leave
    ret 16
%endmacro

%macro ROUTINE_NtCurrentTeb 0
    mov eax, [fs:0x18]
    ret
%endmacro

%macro ROUTINE_RtlGetLastWin32Error 0
    mov eax, [fs:0x34]
    ret
%endmacro

%macro ROUTINE_RtlGetLastNtStatus 0
    mov eax, [fs:0xBF4]
    ret
%endmacro

%macro ROUTINE_RtlEncodePointer 0
    CODE_POINTER_X86
%endmacro
%macro ROUTINE_RtlDecodePointer 0
    CODE_POINTER_X86
%endmacro
%macro ROUTINE_RtlEncodeSystemPointer 0
    CODE_POINTER_X86
%endmacro
%macro ROUTINE_RtlDecodeSystemPointer 0
    CODE_POINTER_X86
%endmacro

; abs(n): a C-runtime row of kind 0 with no counted argument, so it pops none.
%macro ROUTINE_abs 0
    mov eax, [esp + 4]
    cdq
    xor eax, edx
    sub eax, edx
    ret
%endmacro

; EAX bytes to allocate: probes each page down to the new top, then moves ESP
; there, keeping the return address on top.
%macro ROUTINE__chkstk 0
    push ecx
    lea ecx, [esp + 4]
    sub ecx, eax
    sbb eax, eax
    not eax
    and ecx, eax
    mov eax, esp
    and eax, -0x1000
%%check:
    cmp ecx, eax
    jb %%probe
    mov eax, ecx
    pop ecx
    xchg esp, eax
    mov eax, [eax]
    mov [esp], eax
    ret
%%probe:
    sub eax, 0x1000
    test [eax], eax
    jmp %%check
%endmacro

; RtlAddVectoredExceptionHandler(First, Handler): the handler itself is the
; handle; 0 when four are kept already.
%macro ROUTINE_RtlAddVectoredExceptionHandler 0
    jmp body_RtlAddVectoredExceptionHandler
%endmacro

%macro BODY_RtlAddVectoredExceptionHandler 0
    push ebx
    IMAGE_BASE_X86 ebx
    mov ecx, [ebx + veh_count]
    xor eax, eax
    cmp ecx, 4
    jae %%done
    mov eax, [esp + 12]
    cmp dword [esp + 8], 0
    je %%put
%%shift:
    jecxz %%put
    mov edx, [ebx + veh_list + ecx * 4 - 4]
    mov [ebx + veh_list + ecx * 4], edx
    dec ecx
    jmp %%shift
%%put:
    mov [ebx + veh_list + ecx * 4], eax
    inc dword [ebx + veh_count]
%%done:
    pop ebx
    ret 8
%endmacro

; RtlRemoveVectoredExceptionHandler(Handle): 1 when it was kept, else 0.
%macro ROUTINE_RtlRemoveVectoredExceptionHandler 0
    jmp body_RtlRemoveVectoredExceptionHandler
%endmacro

%macro BODY_RtlRemoveVectoredExceptionHandler 0
    push ebx
    IMAGE_BASE_X86 ebx
    mov ecx, [ebx + veh_count]
    mov edx, [esp + 8]
    xor eax, eax
%%find:
    cmp eax, ecx
    jae %%missing
    cmp [ebx + veh_list + eax * 4], edx
    je %%found
    inc eax
    jmp %%find
%%found:
    dec ecx
    mov [ebx + veh_count], ecx
%%down:
    cmp eax, ecx
    jae %%removed
    mov edx, [ebx + veh_list + eax * 4 + 4]
    mov [ebx + veh_list + eax * 4], edx
    inc eax
    jmp %%down
%%removed:
    mov eax, 1
    pop ebx
    ret 4
%%missing:
    xor eax, eax
    pop ebx
    ret 4
%endmacro

; RtlImageNtHeader(Base): the NT headers of a mapped image, 0 when the base
; holds none.
%macro ROUTINE_RtlImageNtHeader 0
    mov ecx, [esp + 4]
    xor eax, eax
    lea edx, [ecx + 1]
    cmp edx, 1
    jbe %%done                   ; 0 and -1
    cmp word [ecx], 'MZ'
    jne %%done
    mov edx, [ecx + 0x3C]
    add edx, ecx
    cmp dword [edx], 'PE'
    jne %%done
    mov eax, edx
%%done:
    ret 4
%endmacro

; RtlAddressInSectionTable(NtHeaders, Base, Rva): where the RVA's byte lies in
; an image mapped as a file, 0 when no section holds it.
%macro ROUTINE_RtlAddressInSectionTable 0
    jmp body_RtlAddressInSectionTable
%endmacro

%macro BODY_RtlAddressInSectionTable 0
    push esi
    mov esi, [esp + 8]
    movzx ecx, word [esi + 6]
    movzx eax, word [esi + 0x14]
    lea esi, [esi + eax + 0x18]
    mov edx, [esp + 16]
%%next:
    xor eax, eax
    jecxz %%done
    mov eax, edx
    sub eax, [esi + 12]
    jb %%skip
    cmp eax, [esi + 16]
    jb %%found
%%skip:
    add esi, 40
    dec ecx
    jmp %%next
%%found:
    add eax, [esi + 20]
    add eax, [esp + 12]
%%done:
    pop esi
    ret 12
%endmacro

; RtlImageDirectoryEntryToData(Base, MappedAsImage, Entry, Size*): the
; directory's address and size, or 0.
%macro ROUTINE_RtlImageDirectoryEntryToData 0
    jmp body_RtlImageDirectoryEntryToData
%endmacro

%macro BODY_RtlImageDirectoryEntryToData 0
    push ebx
    mov eax, [esp + 8]
    and eax, -2                  ; a data-file mapping's base has bit 0 set
    push eax
    call RVA_X86_ntdll_RtlImageNtHeader
    test eax, eax
    jz %%done
    mov ebx, eax
    mov ecx, [esp + 16]          ; entry
    lea edx, [ebx + 0x74]        ; PE32: NumberOfRvaAndSizes
    cmp word [ebx + 0x18], 0x20B
    jne %%count
    add edx, 0x10
%%count:
    xor eax, eax
    cmp ecx, [edx]
    jae %%done
    mov eax, [edx + 4 + ecx * 8]
    test eax, eax
    jz %%done
    mov ecx, [edx + 8 + ecx * 8]
    mov edx, [esp + 20]
    mov [edx], ecx
    cmp byte [esp + 12], 0
    jne %%mapped
    cmp eax, [ebx + 0x54]        ; SizeOfHeaders
    jb %%mapped
    push eax
    mov eax, [esp + 12]
    and eax, -2
    push eax
    push ebx
    call RVA_X86_ntdll_RtlAddressInSectionTable
    jmp %%done
%%mapped:
    mov ecx, [esp + 8]
    and ecx, -2
    add eax, ecx
%%done:
    pop ebx
    ret 16
%endmacro

; RaiseException(code, flags, count, arguments) with the caller's stack: the
; record (at most 15 arguments) is raised through RtlRaiseException, so a
; handler that continues comes back here and returns to the caller.
%macro ROUTINE_z4 0
    jmp body_z4
%endmacro

%macro BODY_z4 0
    push ebp
    mov ebp, esp
    sub esp, 80
    push esi
    push edi
    mov eax, [ebp + 8]
    mov [ebp - 80], eax
    mov eax, [ebp + 12]
    and eax, 1                   ; EXCEPTION_NONCONTINUABLE
    mov [ebp - 76], eax
    mov dword [ebp - 72], 0
    mov eax, [ebp + 4]
    mov [ebp - 68], eax
    mov ecx, [ebp + 16]
    mov esi, [ebp + 20]
    test esi, esi
    jnz %%count
    xor ecx, ecx
%%count:
    cmp ecx, 15
    jbe %%copy
    mov ecx, 15
%%copy:
    mov [ebp - 64], ecx
    lea edi, [ebp - 60]
    rep movsd
    lea eax, [ebp - 80]
    push eax
    call RVA_X86_ntdll_RtlRaiseException
    pop edi
    pop esi
    leave
    ret 16
%endmacro

; _except_handler3(record, frame, context, dispatcher context), reached with
; the caller's stack: walks the frame's scope table from its try level; a
; filter that answers 1 runs its handler (the frame's function goes on in its
; __except block), -1 continues execution, 0 searches on.
%macro ROUTINE_z5 0
    jmp body_z5
%endmacro

%macro BODY_z5 0
    push ebp
    mov ebp, esp
    push ebx
    push esi
    push edi
    mov eax, [ebp + 8]
    test dword [eax + 4], 6      ; unwinding: nothing to run
    jnz %%search
    mov ebx, [ebp + 12]
    push dword [ebp + 16]
    push eax
    mov [ebx - 4], esp           ; the frame's exception pointers
    mov esi, [ebx + 12]          ; try level
    mov edi, [ebx + 8]           ; scope table
%%level:
    cmp esi, -1
    je %%none
    lea ecx, [esi + esi * 2]
    mov eax, [edi + ecx * 4 + 4]
    test eax, eax                ; a __finally entry has no filter
    jz %%outer
    push ebp
    lea ebp, [ebx + 16]
    call eax
    pop ebp
    test eax, eax
    js %%resume
    jnz %%execute
%%outer:
    lea ecx, [esi + esi * 2]
    mov esi, [edi + ecx * 4]
    jmp %%level
%%execute:
    push 0                       ; frames above this one are unwound
    push 0
    push 0
    push ebx
    call RVA_X86_ntdll_RtlUnwind
    lea ecx, [esi + esi * 2]
    mov eax, [edi + ecx * 4]
    mov [ebx + 12], eax
    mov eax, [edi + ecx * 4 + 8]
    lea ebp, [ebx + 16]
    jmp eax                      ; the block reloads ESP from its frame
%%resume:
    add esp, 8
    xor eax, eax
    jmp %%done
%%none:
    add esp, 8
%%search:
    mov eax, 1
%%done:
    pop edi
    pop esi
    pop ebx
    pop ebp
    ret
%endmacro
