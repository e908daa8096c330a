; A silent installer that does what real ones do: it extracts a file and
; reads it back, asks for the user's application data and desktop folders,
; deletes a registry key and overwrites a file only by a newer one. Each
; check that fails sets one bit of the exit code. makensis is given TARGET
; (x86-unicode or amd64-unicode), COMPRESSOR, PAYLOAD (the folder
; installer_payload.py wrote) and OUTPUT.
Unicode true
Target ${TARGET}
SetCompressor /FINAL ${COMPRESSOR}
Name "Installer check"
OutFile "${OUTPUT}"
SilentInstall silent
RequestExecutionLevel user
InstallDir "$TEMP\installer check"

Var failed

; Reads the first line of a file into $R0 (empty when it cannot be opened).
Function ReadFirstLine
    Exch $R1
    Push $R2
    StrCpy $R0 ""
    ClearErrors
    FileOpen $R2 $R1 r
    IfErrors done
    FileRead $R2 $R0
    FileClose $R2
done:
    Pop $R2
    Pop $R1
FunctionEnd

Section
    StrCpy $failed 0
    SetOutPath $INSTDIR

    File "${PAYLOAD}\text.txt"
    Push "$INSTDIR\text.txt"
    Call ReadFirstLine
    StrCmp $R0 "hello from the payload" +2
    IntOp $failed $failed | 1

    SetShellVarContext current
    StrCmp $APPDATA "" +2
    IfFileExists "$APPDATA\*.*" +2
    IntOp $failed $failed | 2
    StrCmp $DESKTOP "" +2
    IfFileExists "$DESKTOP\*.*" +2
    IntOp $failed $failed | 4

    WriteRegStr HKCU "Software\Installer check\Inner" "Value" "present"
    ClearErrors
    ReadRegStr $0 HKCU "Software\Installer check\Inner" "Value"
    IfErrors +2
    StrCmp $0 "present" +2
    IntOp $failed $failed | 8
    DeleteRegKey HKCU "Software\Installer check"
    ClearErrors
    ReadRegStr $0 HKCU "Software\Installer check\Inner" "Value"
    IfErrors +2
    IntOp $failed $failed | 16

    SetOverwrite on
    File "/oname=stamped.txt" "${PAYLOAD}\middle.txt"
    SetOverwrite ifnewer
    File "/oname=stamped.txt" "${PAYLOAD}\older.txt"
    Push "$INSTDIR\stamped.txt"
    Call ReadFirstLine
    StrCmp $R0 "middle" +2
    IntOp $failed $failed | 32
    File "/oname=stamped.txt" "${PAYLOAD}\newer.txt"
    Push "$INSTDIR\stamped.txt"
    Call ReadFirstLine
    StrCmp $R0 "newer" +2
    IntOp $failed $failed | 64

    SetErrorLevel $failed
SectionEnd
