# The shipped files' identity and portability. Included from tests/CMakeLists.txt.
#
# Every tool answers --version with the project's version (the modules' factories are checked
# against the same version in their own tests).
foreach(tool kelvorra-host kelvorra-stage kelvorra-registry kelvorra-shot)
  if(TARGET ${tool})
    add_test(NAME version.${tool} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${tool}> --version)
    set_tests_properties(version.${tool} PROPERTIES
      PASS_REGULAR_EXPRESSION "^${tool} [(]Kelvorra[)] ${KELVORRA_VERSION_RE}\r?\n$")
  endif()
endforeach()

# No file built to ship names the source or the build folder (a default path compiled in, a
# __FILE__ without the prefix map): scripts/audit-paths, which the package tests run on every
# shipped file too. And the audit itself finds such a path, also spelt in UTF-16.
set(_shipped_files $<TARGET_FILE:kelvorra_vst3> $<TARGET_FILE:kelvorra_clap> $<TARGET_FILE:kelvorra-host>)
foreach(tool kelvorra-stage kelvorra-registry)
  if(TARGET ${tool})
    list(APPEND _shipped_files $<TARGET_FILE:${tool}>)
  endif()
endforeach()
set(_shipped_dirs ${CMAKE_BINARY_DIR}/Kelvorra.vst3)
if(TARGET kelvorra_lv2)
  list(APPEND _shipped_dirs ${KELVORRA_LV2_BUNDLE})
endif()
find_program(KELVORRA_PYTHON3 python3)
if(KELVORRA_PYTHON3 AND TARGET kelvorra_vst3 AND TARGET kelvorra_clap AND TARGET kelvorra-host)
  # Only the shipping builds: a sanitizer's runtime and reports keep the build's paths on purpose.
  if(KELVORRA_SANITIZE STREQUAL "")
    add_test(NAME portable.build_paths
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/audit-paths --forbid ${PROJECT_SOURCE_DIR} --forbid ${CMAKE_BINARY_DIR}
        ${_shipped_files} ${_shipped_dirs})
  endif()
  add_test(NAME portable.build_paths_refused
    COMMAND sh -c [[mkdir -p "$2" && printf 'x%sy' "$1/tools" > "$2/utf8.bin" &&
      printf '%s' "$1" | iconv -t UTF-16LE > "$2/utf16.bin" && printf clean > "$2/clean.bin" &&
      out=$("$0" --forbid "$1" "$2"); rc=$?; echo "$out"; [ $rc -eq 1 ] &&
      echo "$out" | grep -q "utf8.bin holds" && echo "$out" | grep -q "utf16.bin holds .*(UTF-16)" &&
      ! echo "$out" | grep -q "clean.bin"]]
      ${PROJECT_SOURCE_DIR}/scripts/audit-paths ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/audit_paths)
endif()

# Where the shipped kelvorra-host looks for installed modules on this platform (the folders hosts
# search, in order), for a table of environments.
if(TARGET kelvorra_host_search)
  kelvorra_gtest(kelvorra_module_search_tests SOURCES test_module_search.cpp LIBS kelvorra_host_search)
endif()

if(WIN32)
  # The version resource of each shipped Windows file, read back as Explorer reads it.
  add_executable(kelvorra_version_resource_check version_resource_check.cpp)
  target_link_libraries(kelvorra_version_resource_check PRIVATE version)
  target_compile_options(kelvorra_version_resource_check PRIVATE ${KELVORRA_WARNINGS})
  if(TARGET kelvorra_vst3 AND TARGET kelvorra_clap AND TARGET kelvorra-host)
    add_test(NAME version.resources
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:kelvorra_version_resource_check>
        $<TARGET_FILE:kelvorra_vst3> $<TARGET_FILE:kelvorra_clap> $<TARGET_FILE:kelvorra-host>)
  endif()
  return()
endif()

# The shipping build (release tree, no sanitizer): the modules and tools load on glibc 2.31 with
# nothing beyond libc, libm, libdl, libpthread, libX11 and libGL, carry the C++ runtime, and export
# only their entry symbols.
if(KELVORRA_PORTABLE)
  set(_audit_files $<TARGET_FILE:kelvorra_vst3> $<TARGET_FILE:kelvorra_clap> $<TARGET_FILE:kelvorra-host>)
  if(TARGET kelvorra_lv2)
    list(APPEND _audit_files $<TARGET_FILE:kelvorra_lv2>)
  endif()
  foreach(tool kelvorra-stage kelvorra-registry)
    if(TARGET ${tool})
      list(APPEND _audit_files $<TARGET_FILE:${tool}>)
    endif()
  endforeach()
  add_test(NAME portable.symbols
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/audit-binaries ${_audit_files})

  # The audit itself: a module linked without the shipping flags fails it for the runtime it needs,
  # the newer glibc and the library it names.
  add_library(kelvorra_audit_unportable MODULE audit_unportable.cpp)
  target_link_libraries(kelvorra_audit_unportable PRIVATE Threads::Threads)
  set_target_properties(kelvorra_audit_unportable PROPERTIES PREFIX "" SUFFIX ".so")
  add_test(NAME portable.audit_refuses
    COMMAND sh -c [[out=$("$0" "$1"); rc=$?; echo "$out"; [ $rc -ne 0 ] &&
      echo "$out" | grep -q "needs GLIBCXX_" && echo "$out" | grep -q "needs GLIBC_2[.]3[2-9]" &&
      echo "$out" | grep -q "needs library libstdc[+][+][.]so[.]6"]]
      ${PROJECT_SOURCE_DIR}/scripts/audit-binaries $<TARGET_FILE:kelvorra_audit_unportable>)
endif()
