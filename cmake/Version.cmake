# The one place the product's identity is set: the project's version (CMakeLists.txt) with the
# product and vendor names, written into kelvorra/Version.h for the modules' factories, the tools'
# --version and the Windows version resources.
set(KELVORRA_PRODUCT "Kelvorra")
set(KELVORRA_VENDOR "RavoAudio")
set(KELVORRA_COPYRIGHT "Copyright (c) 2026 RavoAudio")
set(KELVORRA_GENERATED_INCLUDE "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/Version.h.in" "${KELVORRA_GENERATED_INCLUDE}/kelvorra/Version.h" @ONLY)
include_directories("${KELVORRA_GENERATED_INCLUDE}")

# kelvorra_version_resource(TARGET DESCRIPTION FILENAME): on Windows, a VERSIONINFO resource for
# the file TARGET makes (Explorer's "Details" tab); elsewhere nothing.
function(kelvorra_version_resource target description filename)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    set(KELVORRA_RC_FILETYPE VFT_APP)
  else()
    set(KELVORRA_RC_FILETYPE VFT_DLL)
  endif()
  set(KELVORRA_RC_DESCRIPTION "${description}")
  set(KELVORRA_RC_NAME "${filename}")
  set(_rc "${KELVORRA_GENERATED_INCLUDE}/rc/${target}.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in" "${_rc}" @ONLY)
  target_sources(${target} PRIVATE "${_rc}")
endfunction()
string(REPLACE "." "[.]" KELVORRA_VERSION_RE "${PROJECT_VERSION}")  # for tests matching output
