; Code of the universal image UNIDLL.dll, which stands in for any library the
; machine does not hold. Its named functions answer fixed values: the COM
; registration entries S_OK, DllCanUnloadNow S_FALSE, DllGetClassObject
; CLASS_E_CLASSNOTAVAILABLE, DllGetVersion and DllInstall E_NOTIMPL, the rest 0.

%macro UNIVERSAL_X86 0
dll_main:
    mov eax, 1
    ret 12
ordinal_1:
export_DllFunctionCall:
    xor eax, eax
    ret 4
export_SfcGetFiles:
    xor eax, eax
    ret 12
export_DllRegisterServer:
export_DllUnregisterServer:
export_IsAppThemed:
export_IsThemeActive:
    xor eax, eax
    ret
export_DllCanUnloadNow:
    mov eax, 1
    ret
export_DllGetClassObject:
    mov eax, 0x80040111
    ret 12
export_DllGetVersion:
    mov eax, 0x80004001
    ret 4
export_DllInstall:
    mov eax, 0x80004001
    ret 8
align 4, db 0xCC
; The image's own address of its entry, fixed up when the image is relocated.
self_pointer:
    dd 0x73DD0000 + dll_main
%endmacro

%macro UNIVERSAL_X64 0
dll_main:
    mov eax, 1
    ret
ordinal_1:
export_DllFunctionCall:
export_SfcGetFiles:
export_DllRegisterServer:
export_DllUnregisterServer:
export_IsAppThemed:
export_IsThemeActive:
    xor eax, eax
    ret
export_DllCanUnloadNow:
    mov eax, 1
    ret
export_DllGetClassObject:
    mov eax, 0x80040111
    ret
export_DllGetVersion:
export_DllInstall:
    mov eax, 0x80004001
    ret
%endmacro
