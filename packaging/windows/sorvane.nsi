; The Windows installer of Sorvane, for one user and without administrator
; rights. Built by scripts/build-windows.sh:
;   makensis -DVERSION=1.0 -DSTAGE=<folder of the zip> -DICON=sorvane.ico
;            -DFILES=<generated list> -DOUTFILE=sorvane-1.0-win64-setup.exe sorvane.nsi
; FILES defines the macros InstallFiles and RemoveFiles: one File and one
; Delete line for each file of the zip, so that the uninstaller removes the
; files it installed and nothing that the user put beside them.
; A 64-bit installer, like the programs it installs: it runs where they run,
; and where wine has no 32-bit half.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "${FILES}"

!define APP "Sorvane"
!define APP_TITLE "Sorvane转换器"
!define PROGID "Sorvane.MidiFile"
!define CLASSES "Software\Classes"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define COMPANY "The Sorvane authors"

Name "${APP_TITLE}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "Software\${APP}" "InstallDir"
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=0 "ProductName" "${APP}"
VIAddVersionKey /LANG=0 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (C) 2026 ${COMPANY}. MIT License."
VIAddVersionKey /LANG=0 "FileDescription" "${APP_TITLE} ${VERSION} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\sorvane.exe"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The first language is the one for systems in neither.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

; "Open with" for each kind of file the programs take. The program is offered,
; never made the default: the extension's own default stays as it is.
!macro OfferFor EXT
  WriteRegStr HKCU "${CLASSES}\Applications\sorvane.exe\SupportedTypes" "${EXT}" ""
  WriteRegStr HKCU "${CLASSES}\${EXT}\OpenWithProgids" "${PROGID}" ""
!macroend
!macro StopOfferingFor EXT
  DeleteRegValue HKCU "${CLASSES}\${EXT}\OpenWithProgids" "${PROGID}"
  Push "${CLASSES}\${EXT}\OpenWithProgids"
  Call un.RemoveKeyIfEmpty
  Push "${CLASSES}\${EXT}"
  Call un.RemoveKeyIfEmpty
!macroend

Section
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  !insertmacro InstallFiles
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${APP_TITLE}.lnk" "$INSTDIR\sorvane.exe" "" "$INSTDIR\sorvane.exe" 0

  WriteRegStr HKCU "${CLASSES}\Applications\sorvane.exe" "FriendlyAppName" "${APP_TITLE}"
  WriteRegStr HKCU "${CLASSES}\Applications\sorvane.exe\shell\open\command" "" '"$INSTDIR\sorvane.exe" "%1"'
  WriteRegStr HKCU "${CLASSES}\${PROGID}" "" "MIDI"
  WriteRegStr HKCU "${CLASSES}\${PROGID}\DefaultIcon" "" "$INSTDIR\sorvane.exe,0"
  WriteRegStr HKCU "${CLASSES}\${PROGID}\shell\open" "FriendlyAppName" "${APP_TITLE}"
  WriteRegStr HKCU "${CLASSES}\${PROGID}\shell\open\command" "" '"$INSTDIR\sorvane.exe" "%1"'
  !insertmacro OfferFor ".mid"
  !insertmacro OfferFor ".midi"
  !insertmacro OfferFor ".kar"
  !insertmacro OfferFor ".rmi"

  WriteRegStr HKCU "Software\${APP}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_TITLE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\sorvane.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; Tell Explorer that the associations changed (SHCNE_ASSOCCHANGED).
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

; Removes HKCU\<key on the stack> when it holds no subkey, no value and no
; default value: a key that another program also uses is left as it is.
Function un.RemoveKeyIfEmpty
  Exch $0
  Push $1
  EnumRegKey $1 HKCU $0 0
  StrCmp $1 "" 0 keep
  EnumRegValue $1 HKCU $0 0
  StrCmp $1 "" 0 keep
  ClearErrors
  ReadRegStr $1 HKCU $0 ""
  IfErrors 0 keep
  DeleteRegKey HKCU $0
keep:
  Pop $1
  Pop $0
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro StopOfferingFor ".mid"
  !insertmacro StopOfferingFor ".midi"
  !insertmacro StopOfferingFor ".kar"
  !insertmacro StopOfferingFor ".rmi"
  DeleteRegKey HKCU "${CLASSES}\${PROGID}"
  DeleteRegKey HKCU "${CLASSES}\Applications\sorvane.exe"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${APP}"
  ; The shared parents, when the installer was the first to make them.
  Push "${CLASSES}\Applications"
  Call un.RemoveKeyIfEmpty
  Push "Software\Microsoft\Windows\CurrentVersion\Uninstall"
  Call un.RemoveKeyIfEmpty
  Delete "$SMPROGRAMS\${APP_TITLE}.lnk"
  !insertmacro RemoveFiles
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: files the user put there stay, and so does the folder.
  RMDir "$INSTDIR"
  RMDir "$LOCALAPPDATA\Programs"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd
