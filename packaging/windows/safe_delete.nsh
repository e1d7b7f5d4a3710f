; Deleting without following links: NSIS's own "RMDir /r" walks into a link or junction and
; deletes what lies behind it (measured under Wine), so the uninstaller walks folders itself.
; Insert with the prefix of the functions: !insertmacro SafeDelete "un."
!include LogicLib.nsh
!define /ifndef FILE_ATTRIBUTE_REPARSE_POINT 0x400

!macro SafeDelete un
; Leaves $0 "1" when the file or folder named by $1 is a reparse point (a link or junction).
; Changes $0 and $2.
Function ${un}IsReparsePoint
  System::Call 'kernel32::GetFileAttributesW(w r1) i .r2'
  StrCpy $0 0
  ${If} $2 <> -1
    IntOp $2 $2 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ${If} $2 <> 0
      StrCpy $0 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; Removes the folder named by $R0 with everything in it, except links and junctions: they stay,
; with what lies behind them, and so do the folders that hold them. The caller checks that $R0
; itself is no link. Changes $0, $1 and $2.
Function ${un}RemoveTree
  Push $R1
  Push $R2
  ; At the end, and when the folder cannot be listed, the name comes back empty.
  FindFirst $R1 $R2 "$R0\*"
  ${DoWhile} $R2 != ""
    ${If} $R2 != "."
    ${AndIf} $R2 != ".."
      StrCpy $1 "$R0\$R2"
      Call ${un}IsReparsePoint
      ${If} $0 == 0
        ${If} ${FileExists} "$R0\$R2\*"
          Push $R0
          StrCpy $R0 "$R0\$R2"
          Call ${un}RemoveTree
          Pop $R0
        ${Else}
          Delete "$R0\$R2"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    FindNext $R1 $R2
  ${Loop}
  FindClose $R1
  RMDir "$R0"
  Pop $R2
  Pop $R1
FunctionEnd
!macroend
