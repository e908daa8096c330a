; The stub program (the content of the machine's own programs and of every
; download) and the driver stub (the content of its drivers).
;
; The program: when the byte at offset 0x7F of its image is set it returns 1
; at once; a process whose start kind (PEB byte 0x140) is 2 to 8 calls
; ExitProcess(1); otherwise it idles in ntdll's z0 (through a trap stub of its
; own, argument 0 in ECX) until nothing else can run, then calls
; ExitProcess(1). The import address table opens the code; the generator fills
; it.

%macro PROGRAM_X86 0
iat_urlmon:
    times 8 db 0
iat_kernel32:
    times 8 db 0
    times 0x20 - ($ - $$) db 0xCC
entry:
    push ebx
    call %%here
%%here:
    pop ebx
    sub ebx, %%here
    cmp byte [ebx + 0x7F], 0
    jne %%one
    mov eax, [fs:0x30]
    movzx eax, byte [eax + 0x140]
    sub eax, 2
    cmp eax, 6
    jbe %%exit
%%idle:
    xor ecx, ecx
    call %%z0
    test eax, eax
    jnz %%idle
%%exit:
    push 1
    call [ebx + iat_kernel32]
%%one:
    mov eax, 1
    pop ebx
    ret
align 4, db 0xCC
%%z0:
    TRAP_STUB_X86 Z0_ID, 0
%endmacro

%macro PROGRAM_X64 0
iat_urlmon:
    times 16 db 0
iat_kernel32:
    times 16 db 0
entry:
    push rbx
    sub rsp, 0x20
    lea rbx, [rel %%here]
%%here:
    sub rbx, %%here
    cmp byte [rbx + 0x7F], 0
    jne %%one
    mov rax, [gs:0x60]
    movzx eax, byte [rax + 0x140]
    sub eax, 2
    cmp eax, 6
    jbe %%exit
%%idle:
    xor ecx, ecx
    call %%z0
    test eax, eax
    jnz %%idle
%%exit:
    mov ecx, 1
    call [rel iat_kernel32]
%%one:
    mov eax, 1
    add rsp, 0x20
    pop rbx
    ret
align 8, db 0xCC
%%z0:
    TRAP_STUB_X64 Z0_ID
%endmacro

; DriverEntry(DriverObject, RegistryPath): STATUS_SUCCESS.
%macro DRIVER_X86 0
entry:
    xor eax, eax
    ret 8
%endmacro

%macro DRIVER_X64 0
entry:
    xor eax, eax
    ret
entry_end:
%endmacro
