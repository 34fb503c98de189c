# Settings for the Windows x64 build (cmake/mingw-w64-x86_64.cmake): Boost's headers from the
# build machine, without the rest of its include folder (whose C library headers would shadow
# MinGW's).
set(KELVORRA_BOOST_ROOT /usr/include/boost CACHE PATH "Boost's header folder (Debian libboost-dev)")
if(NOT EXISTS "${KELVORRA_BOOST_ROOT}/interprocess/shared_memory_object.hpp")
  message(FATAL_ERROR "Boost headers not found at ${KELVORRA_BOOST_ROOT}: run scripts/setup")
endif()
set(_kelvorra_boost_include "${CMAKE_BINARY_DIR}/boost-include")
file(MAKE_DIRECTORY "${_kelvorra_boost_include}")
file(CREATE_LINK "${KELVORRA_BOOST_ROOT}" "${_kelvorra_boost_include}/boost" SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
target_include_directories(Boost::headers SYSTEM INTERFACE "${_kelvorra_boost_include}")
# Windows 7 and later; no min/max macros from <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# GoogleTest, built from Debian's sources (googletest) with the cross compiler.
set(KELVORRA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources (Debian googletest)")
function(kelvorra_windows_gtest)
  if(TARGET GTest::gtest)
    return()
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KELVORRA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  if(NOT TARGET GTest::gtest) # older sources make no namespaced names
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endfunction()
# No link time in the PE headers: two builds of one commit give the same files.
add_link_options(LINKER:--no-insert-timestamp)
