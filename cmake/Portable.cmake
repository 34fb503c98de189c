# The shipping configuration of the Linux modules and tools (KELVORRA_PORTABLE, on by default in
# builds without a sanitizer): they load on glibc 2.31 and later (Debian 11, Ubuntu 20.04) and
# need nothing beyond libc, libm, libdl, libpthread, libX11 and libGL.
# - The C++ runtime and libgcc are linked in (a host built with another libstdc++ cannot clash).
# - Every glibc symbol that this glibc binds to a version newer than 2.31 goes to the version 2.31
#   has (cmake/portable/glibc_compat.c; programs also start through glibc_start.c).
# - OpenGL comes through a loader generated at build time (cmake/ThirdParty.cmake), Pugl without
#   Xrandr and Xcursor, PNGs without zlib, audio files through a libsndfile found at run time.
# - No build path is written into them (-ffile-prefix-map), so two builds of one commit agree.
# tests/release_tests.cmake audits the result (scripts/audit-binaries).
if(NOT WIN32 AND KELVORRA_SANITIZE STREQUAL "")
  set(_kelvorra_portable_default ON)
else()
  set(_kelvorra_portable_default OFF)
endif()
option(KELVORRA_PORTABLE "Link the Linux modules and tools for glibc 2.31 with the C++ runtime inside"
       ${_kelvorra_portable_default})
if(WIN32)
  set(KELVORRA_PORTABLE OFF)
endif()

# Source and build folders leave no trace in the files: __FILE__, assertions and debug paths
# name paths inside the project only.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")

if(NOT KELVORRA_PORTABLE)
  function(kelvorra_portable target)
  endfunction()
  return()
endif()

set(_kelvorra_wrapped
  pthread_once pthread_mutex_trylock pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_rwlock_unlock
  pthread_cond_clockwait pthread_create pthread_join pthread_detach pthread_key_create
  pthread_key_delete pthread_getspecific pthread_setspecific __pthread_key_create _dl_find_object arc4random
  dlopen dlsym dlclose dlerror
  stat stat64 fstat fstat64 lstat lstat64 fstatat fstatat64
  shm_open shm_unlink)
add_library(kelvorra_glibc_compat OBJECT ${CMAKE_CURRENT_LIST_DIR}/portable/glibc_compat.c)
target_compile_options(kelvorra_glibc_compat PRIVATE -w -fno-builtin)
add_library(kelvorra_glibc_start OBJECT ${CMAKE_CURRENT_LIST_DIR}/portable/glibc_start.c)
target_compile_options(kelvorra_glibc_start PRIVATE -w)

# kelvorra_portable(TARGET): links TARGET (a module or a program) the shipping way.
function(kelvorra_portable target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:kelvorra_glibc_compat>)
  set(_wraps)
  foreach(sym IN LISTS _kelvorra_wrapped)
    list(APPEND _wraps "LINKER:--wrap=${sym}")
  endforeach()
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:kelvorra_glibc_start>)
    list(APPEND _wraps "LINKER:--wrap=__libc_start_main")
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc ${_wraps} LINKER:--hash-style=both
    LINKER:-z,relro,-z,now)
  # libdl and libpthread by file name (this glibc's -ldl and -lpthread are empty archives): on glibc
  # 2.31 the old symbols above live there, not in libc.
  target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed -l:libdl.so.2 -l:libpthread.so.0
    -Wl,--pop-state)
endfunction()
