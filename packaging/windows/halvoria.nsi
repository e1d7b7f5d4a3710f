; The player's installer of the Halvoria launcher: per user, no administrator rights, into
; %LOCALAPPDATA%\Programs\Halvoria by default, a folder the launcher's self-update can write.
; Built by make-installer beside this file, which passes:
;   VERSION   the launcher's four-part version          LAUNCHER  LauncherApp.exe
;   LOADER    WebView2Loader.dll                        ICON      the launcher's icon
;   OUTFILE   the installer to write
;   SITE      (optional) site.txt to install beside the launcher
;   SIGN      (optional) a command that signs the file named by its last argument in place
Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh

!define PRODUCT "Halvoria"
!define PUBLISHER "Tarnvik"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Halvoria"
; The documented client id of the Evergreen WebView2 Runtime under EdgeUpdate's "Clients" key.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; Installing again goes to the folder of the installed launcher unless /D= says otherwise.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN
  ; %1 is the file makensis has just written; the uninstaller is signed before it is packed in.
  !finalize `${SIGN} "%1"`
  !uninstfinalize `${SIGN} "%1"`
!endif

; The launcher needs a game folder, and a shortcut cannot name one that depends on the player:
; the shortcuts give the default one, in the player's local application data.
!define LAUNCH_ARGUMENTS '--install "$LOCALAPPDATA\${PRODUCT}\game"'

!define MUI_ICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartLauncher
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Leaves $0 "1" when the launcher in $INSTDIR is running: Windows refuses to open a running
; executable for writing. The file is opened for appending and closed again, never changed.
!macro LauncherRunning un
Function ${un}LauncherRunning
  StrCpy $0 0
  ${If} ${FileExists} "$INSTDIR\LauncherApp.exe"
    ClearErrors
    FileOpen $1 "$INSTDIR\LauncherApp.exe" a
    ${If} ${Errors}
      StrCpy $0 1
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
FunctionEnd

; Waits for the player to close the launcher (Retry) or gives up (Cancel). Silent: gives up at
; once, with exit code 2 and nothing changed.
Function ${un}WaitUntilLauncherClosed
  ${Do}
    Call ${un}LauncherRunning
    ${If} $0 == 0
      Return
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is running from $INSTDIR: close it, then choose Retry." /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
    retry:
  ${Loop}
FunctionEnd
!macroend
!insertmacro LauncherRunning ""
!insertmacro LauncherRunning "un."

!include "${__FILEDIR__}/safe_delete.nsh"
!insertmacro SafeDelete "un."

Section "${PRODUCT}" SecLauncher
  SectionIn RO
  Call WaitUntilLauncherClosed

  SetOutPath "$INSTDIR"
  File "/oname=LauncherApp.exe" "${LAUNCHER}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
!ifdef SITE
  File "/oname=site.txt" "${SITE}"
!endif
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\LauncherApp.exe" '${LAUNCH_ARGUMENTS}' \
    "$INSTDIR\LauncherApp.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\LauncherApp.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  ; In KiB, as Windows reads it: the files this section carries (never a game folder inside).
  SectionGetSize ${SecLauncher} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; The launcher's window needs the WebView2 Runtime; it is found through its documented
  ; entries, per machine (the 32-bit view on 64-bit Windows) and per user. Without it the
  ; launcher is installed all the same, and the player learns where to get the runtime.
  ReadRegStr $1 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $1 == ""
  ${OrIf} $1 == "0.0.0.0"
    ReadRegStr $1 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $1 == ""
  ${OrIf} $1 == "0.0.0.0"
    MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which this computer does not have yet: get it from https://developer.microsoft.com/microsoft-edge/webview2/ and install it before you start ${PRODUCT}." /SD IDOK
  ${EndIf}
SectionEnd

Section "Desktop shortcut" SecDesktop
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\LauncherApp.exe" '${LAUNCH_ARGUMENTS}' \
    "$INSTDIR\LauncherApp.exe" 0
SectionEnd

Function StartLauncher
  Exec '"$INSTDIR\LauncherApp.exe" ${LAUNCH_ARGUMENTS}'
FunctionEnd

Function .onInit
  ; The desktop shortcut is the interactive installer's offer; a silent install makes none.
  ${If} ${Silent}
    !insertmacro UnselectSection ${SecDesktop}
  ${EndIf}
FunctionEnd

Section "un.${PRODUCT}" UnSecLauncher
  SectionIn RO
  Call un.WaitUntilLauncherClosed

  Delete "$INSTDIR\LauncherApp.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\site.txt"
  ; What the launcher's self-update leaves: the replaced and the refused launchers, and its
  ; staging folder, whose known files only are removed, and never through a link.
  Delete "$INSTDIR\LauncherApp.exe.old"
  Delete "$INSTDIR\LauncherApp.exe.old-*"
  Delete "$INSTDIR\LauncherApp.exe.rejected"
  Delete "$INSTDIR\LauncherApp.exe.rejected-*"
  StrCpy $1 "$INSTDIR\.update"
  Call un.IsReparsePoint
  ${If} $0 == 0
    Delete "$INSTDIR\.update\update.lock"
    Delete "$INSTDIR\.update\LauncherApp.exe.new"
    Delete "$INSTDIR\.update\rejected.txt"
    RMDir "$INSTDIR\.update"
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  Delete "$INSTDIR\Uninstall.exe"
  ; Only when nothing else is in it: a game folder or the player's files keep the folder.
  RMDir "$INSTDIR"
SectionEnd

; Only when the player asks: the launcher's logs and its web view's profile.
Section /o "un.Launcher data (logs, settings)" UnSecData
  StrCpy $1 "$LOCALAPPDATA\HalvoriaLauncher"
  Call un.IsReparsePoint
  ${If} $0 == 0
    StrCpy $R0 "$LOCALAPPDATA\HalvoriaLauncher"
    Call un.RemoveTree
  ${EndIf}
SectionEnd
