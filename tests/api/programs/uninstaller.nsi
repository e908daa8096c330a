; A silent installer that writes what installers write (a registry tree with
; subkeys and values, files in a folder of their own) and its uninstaller,
; starts the uninstaller as installers' own uninstall entries do, and checks
; that nothing of it is left. The uninstaller removes the files, the folder
; and the registry tree, each check that fails setting one bit of its exit
; code and of the verdict it leaves in the registry; the installer passes the
; verdict on as its exit code, with bits of its own above it.
; makensis is given TARGET (x86-unicode or amd64-unicode), COMPRESSOR and
; OUTPUT.
Unicode true
Target ${TARGET}
SetCompressor /FINAL ${COMPRESSOR}
Name "Uninstaller check"
OutFile "${OUTPUT}"
SilentInstall silent
SilentUnInstall silent
RequestExecutionLevel user
InstallDir "$TEMP\uninstaller check"

!define TREE "Software\Uninstaller check"
!define VERDICT "Software\Uninstaller check verdict"

Var failed

Section
    StrCpy $failed 0
    SetOutPath "$INSTDIR\data"
    FileOpen $0 "$INSTDIR\data\settings.ini" w
    FileWrite $0 "[check]$\r$\nkept=yes$\r$\n"
    FileClose $0
    FileOpen $0 "$INSTDIR\readme.txt" w
    FileWrite $0 "installed$\r$\n"
    FileClose $0
    WriteRegStr HKCU "${TREE}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${TREE}\Components\Main" "Version" "1.0"
    WriteRegStr HKCU "${TREE}\Components\Extra" "Version" "1.0"
    WriteRegDWORD HKCU "${TREE}\Settings" "Level" 3
    WriteUninstaller "$TEMP\uninstaller check.exe"

    ; Started as an uninstall entry starts it, then waited for through the
    ; verdict it leaves: ExecWait's wait pumps messages, which the machine
    ; does not answer.
    DeleteRegKey HKCU "${VERDICT}"
    ; A folder that is a process's current one cannot be removed.
    SetOutPath "$TEMP"
    ClearErrors
    Exec '"$TEMP\uninstaller check.exe" /S _?=$INSTDIR'
    IfErrors 0 +3
    StrCpy $failed 2048
    Goto checks
    StrCpy $2 0
wait:
    ClearErrors
    ReadRegDWORD $0 HKCU "${VERDICT}" "Failed"
    IfErrors 0 verdict
    IntOp $2 $2 + 1
    IntCmp $2 400 0 +3 0
    StrCpy $failed 4096
    Goto checks
    Sleep 50
    Goto wait
verdict:
    IntOp $failed $0 + 0
    DeleteRegKey HKCU "${VERDICT}"
checks:

    IfFileExists "$INSTDIR\*.*" 0 +2
    IntOp $failed $failed | 256
    ClearErrors
    EnumRegKey $1 HKCU "${TREE}" 0
    IfErrors +2
    IntOp $failed $failed | 512
    ClearErrors
    ReadRegStr $1 HKCU "${TREE}" "InstallLocation"
    IfErrors +2
    IntOp $failed $failed | 1024

    SetErrorLevel $failed
SectionEnd

Section "Uninstall"
    StrCpy $failed 0
    SetOutPath "$TEMP"
    Delete "$INSTDIR\data\settings.ini"
    IfFileExists "$INSTDIR\data\settings.ini" 0 +2
    IntOp $failed $failed | 1
    Delete "$INSTDIR\readme.txt"
    RMDir "$INSTDIR\data"
    IfFileExists "$INSTDIR\data\*.*" 0 +2
    IntOp $failed $failed | 2
    RMDir "$INSTDIR"
    IfFileExists "$INSTDIR\*.*" 0 +2
    IntOp $failed $failed | 4

    ; Enumerated while it is whole: the first subkey, sorted.
    ClearErrors
    EnumRegKey $0 HKCU "${TREE}" 0
    StrCmp $0 "Components" +2
    IntOp $failed $failed | 8
    EnumRegKey $0 HKCU "${TREE}\Components" 1
    StrCmp $0 "Main" +2
    IntOp $failed $failed | 16
    DeleteRegKey HKCU "${TREE}"
    ClearErrors
    ReadRegDWORD $0 HKCU "${TREE}\Settings" "Level"
    IfErrors +2
    IntOp $failed $failed | 32
    ClearErrors
    EnumRegKey $0 HKCU "${TREE}" 0
    IfErrors +2
    IntOp $failed $failed | 64

    WriteRegDWORD HKCU "${VERDICT}" "Failed" $failed
    SetErrorLevel $failed
SectionEnd
