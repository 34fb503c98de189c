; The Windows installer (Debian's NSIS, makensis): Kelvorra.vst3 into Common Files\VST3,
; Kelvorra.clap into Common Files\CLAP, kelvorra-host.exe, the license files and the uninstaller
; into Program Files\Kelvorra, and the uninstaller registered under "Apps and features". /S runs it
; silently, the uninstaller too. The uninstaller removes exactly the files the installer wrote and
; the folders that are empty afterwards.
;
; makensis -DVERSION=1.2.3 -DSTAGE=<folder of the zip's contents> -DOUTFILE=<setup.exe> kelvorra.nsi
; A 64-bit installer (the modules are 64-bit anyway): it sees the 64-bit Program Files and registry.
Target amd64-unicode
SetCompressor /SOLID lzma
; No file times in the installer: two builds of one commit give the same bytes.
SetDateSave off
RequestExecutionLevel admin
ManifestSupportedOS all


!define PRODUCT "Kelvorra"
!define VENDOR "RavoAudio"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvorra"
!define VST3_DIR "$COMMONFILES64\VST3"
!define CLAP_DIR "$COMMONFILES64\CLAP"
!define BUNDLE "${VST3_DIR}\Kelvorra.vst3"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kelvorra"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${VENDOR}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 ${VENDOR}"

Page license
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles
LicenseData "${STAGE}\LICENSE.txt"

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Kelvorra"
  SetOutPath "${BUNDLE}\Contents\x86_64-win"
  File "${STAGE}\Kelvorra.vst3\Contents\x86_64-win\Kelvorra.vst3"
  SetOutPath "${BUNDLE}\Contents\Resources"
  File "${STAGE}\Kelvorra.vst3\Contents\Resources\moduleinfo.json"
  SetOutPath "${CLAP_DIR}"
  File "${STAGE}\Kelvorra.clap"
  SetOutPath "$INSTDIR"
  File "${STAGE}\kelvorra-host.exe"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  File "${STAGE}\INSTALL.txt"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${VENDOR}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  Delete "${BUNDLE}\Contents\x86_64-win\Kelvorra.vst3"
  Delete "${BUNDLE}\Contents\Resources\moduleinfo.json"
  RMDir "${BUNDLE}\Contents\x86_64-win"
  RMDir "${BUNDLE}\Contents\Resources"
  RMDir "${BUNDLE}\Contents"
  RMDir "${BUNDLE}"
  RMDir "${VST3_DIR}"
  Delete "${CLAP_DIR}\Kelvorra.clap"
  RMDir "${CLAP_DIR}"
  Delete "$INSTDIR\kelvorra-host.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\INSTALL.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
