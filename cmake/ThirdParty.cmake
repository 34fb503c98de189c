# NanoVG, Pugl and an OpenGL loader, built from the sources Debian ships in dpf-source and the
# system's libraries: Pugl's X11 back end on Linux, its Win32 back end on Windows, and a glad loader
# generated at build time on both. Nothing third-party is copied into the repository;
# kelvorra_glloader names the loader either way.
set(KELVORRA_DPF_DIR "/usr/share/dpf" CACHE PATH "Where Debian's dpf-source package puts its sources")

set(KELVORRA_NANOVG_DIR "${KELVORRA_DPF_DIR}/dgl/src/nanovg")
set(KELVORRA_PUGL_DIR "${KELVORRA_DPF_DIR}/dgl/src/pugl-upstream")
if(NOT EXISTS "${KELVORRA_NANOVG_DIR}/nanovg.c" OR NOT EXISTS "${KELVORRA_PUGL_DIR}/src/x11_gl.c"
   OR NOT EXISTS "${KELVORRA_PUGL_DIR}/src/win_gl.c")
  message(FATAL_ERROR
    "NanoVG and Pugl sources not found under ${KELVORRA_DPF_DIR} (Debian package dpf-source). "
    "Run scripts/setup to install every package the build needs.")
endif()

# --- NanoVG ---------------------------------------------------------------------------
# This copy of nanovg.c is written to be compiled as C++; nanovg.h wraps its declarations
# in extern "C", so the symbols keep C names either way.
set(_kelvorra_nanovg_src "${KELVORRA_NANOVG_DIR}/nanovg.c")
set_source_files_properties("${_kelvorra_nanovg_src}" PROPERTIES LANGUAGE CXX)
add_library(kelvorra_nanovg STATIC "${_kelvorra_nanovg_src}")
target_include_directories(kelvorra_nanovg SYSTEM PUBLIC "${KELVORRA_NANOVG_DIR}")
target_compile_options(kelvorra_nanovg PRIVATE -w)
target_link_libraries(kelvorra_nanovg PUBLIC m)

# --- glad: OpenGL 2.1 compatibility entry points and framebuffer objects (the editor's kept frame),
# and on Linux GLX 1.4 with the extensions the editor and the offscreen renderer use; generated into
# the build tree. opengl32.dll exports only OpenGL 1.1 and libGL only GLX's core: the rest is looked
# up once a context is current (ui/GLLoader.cpp). --reproducible: the generator's own copy of the
# Khronos registry, no download.
find_program(KELVORRA_GLAD glad)
if(NOT KELVORRA_GLAD)
  message(FATAL_ERROR "glad's generator not found (Debian package python3-glad): run scripts/setup")
endif()
set(_kelvorra_glad_dir "${CMAKE_BINARY_DIR}/glad")
if(WIN32)
  set(_kelvorra_glad_api gl:compatibility=2.1)
  set(_kelvorra_glad_ext GL_ARB_framebuffer_object)
  set(_kelvorra_glad_src "${_kelvorra_glad_dir}/src/gl.c")
else()
  set(_kelvorra_glad_api gl:compatibility=2.1,glx=1.4)
  set(_kelvorra_glad_ext GL_ARB_framebuffer_object,GLX_ARB_create_context,GLX_MESA_copy_sub_buffer)
  set(_kelvorra_glad_src "${_kelvorra_glad_dir}/src/gl.c" "${_kelvorra_glad_dir}/src/glx.c")
endif()
add_custom_command(
  OUTPUT ${_kelvorra_glad_src} "${_kelvorra_glad_dir}/include/glad/gl.h"
  COMMAND "${KELVORRA_GLAD}" --api ${_kelvorra_glad_api} --extensions=${_kelvorra_glad_ext}
          --out-path "${_kelvorra_glad_dir}" --reproducible --quiet c
  COMMENT "Generating the OpenGL loader with glad"
  VERBATIM)
add_library(kelvorra_glloader STATIC ${_kelvorra_glad_src})
target_include_directories(kelvorra_glloader SYSTEM PUBLIC "${_kelvorra_glad_dir}/include")
target_compile_options(kelvorra_glloader PRIVATE -w)

if(WIN32)
  target_link_libraries(kelvorra_glloader PUBLIC opengl32)

  # --- Pugl (Win32 + OpenGL) ------------------------------------------------------------
  add_library(kelvorra_pugl STATIC
    "${KELVORRA_PUGL_DIR}/src/common.c"
    "${KELVORRA_PUGL_DIR}/src/internal.c"
    "${KELVORRA_PUGL_DIR}/src/win.c"
    "${KELVORRA_PUGL_DIR}/src/win_gl.c")
  set_target_properties(kelvorra_pugl PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
  target_include_directories(kelvorra_pugl SYSTEM PUBLIC "${KELVORRA_PUGL_DIR}/include")
  # As on Linux: nothing of Pugl's exported, no GL headers through pugl/gl.h (GL comes from glad).
  target_compile_definitions(kelvorra_pugl
    PUBLIC PUGL_STATIC "PUGL_API=" PUGL_NO_INCLUDE_GL_H PUGL_NO_INCLUDE_GLU_H)
  target_compile_options(kelvorra_pugl PRIVATE -w)
  target_link_libraries(kelvorra_pugl PUBLIC user32 gdi32 opengl32)
  return()
endif()

find_package(X11 REQUIRED)
# libGL itself (libgl1), which every Linux system with OpenGL has, rather than GLVND's libGLX alone.
find_library(KELVORRA_LIBGL NAMES GL REQUIRED)
target_link_libraries(kelvorra_glloader PUBLIC X11::X11 "${KELVORRA_LIBGL}")

# --- Pugl (X11 + OpenGL) ---------------------------------------------------------------
add_library(kelvorra_pugl STATIC
  "${KELVORRA_PUGL_DIR}/src/common.c"
  "${KELVORRA_PUGL_DIR}/src/internal.c"
  "${KELVORRA_PUGL_DIR}/src/x11.c"
  "${KELVORRA_PUGL_DIR}/src/x11_gl.c")
set_target_properties(kelvorra_pugl PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_include_directories(kelvorra_pugl SYSTEM PUBLIC "${KELVORRA_PUGL_DIR}/include")
# PUGL_API would otherwise mark every Pugl function visibility("default") and export it
# from our modules, where another plug-in's Pugl could bind to it; empty, they stay hidden.
# pugl/gl.h must not pull in <GL/gl.h> (we take GL from glad) nor <GL/glu.h> (not installed, not
# used). The shipping build leaves Xrandr (the refresh rate: Pugl then assumes 60 Hz) and Xcursor
# (themed cursors: the editor sets none) out, so the modules need nothing of X beyond libX11.
target_compile_definitions(kelvorra_pugl
  PUBLIC PUGL_STATIC "PUGL_API=" PUGL_NO_INCLUDE_GL_H PUGL_NO_INCLUDE_GLU_H)
target_compile_options(kelvorra_pugl PRIVATE -w)
target_link_libraries(kelvorra_pugl PUBLIC X11::X11 "${KELVORRA_LIBGL}" m)
if(NOT KELVORRA_PORTABLE)
  find_package(X11 REQUIRED COMPONENTS Xrandr Xcursor)
  target_compile_definitions(kelvorra_pugl PRIVATE HAVE_XRANDR HAVE_XCURSOR)
  target_link_libraries(kelvorra_pugl PUBLIC X11::Xrandr X11::Xcursor)
endif()

# --- link check: both libraries and the GL2 back end resolve against the system --------
add_executable(kelvorra_thirdparty_check "${CMAKE_CURRENT_LIST_DIR}/thirdparty_check.cpp")
target_link_libraries(kelvorra_thirdparty_check PRIVATE kelvorra_nanovg kelvorra_pugl kelvorra_glloader)
# The GL2 back end is a header implementation; its own warnings are not ours.
target_compile_options(kelvorra_thirdparty_check PRIVATE -w)
if(KELVORRA_BUILD_TESTS)
  enable_testing()
  add_test(NAME thirdparty.link COMMAND kelvorra_thirdparty_check --link-only)
  # One real frame through Pugl, NanoVG's GL2 back end and Mesa on a virtual display.
  find_program(KELVORRA_XVFB_RUN xvfb-run)
  if(KELVORRA_XVFB_RUN)
    add_test(NAME thirdparty.draw
      COMMAND "${KELVORRA_XVFB_RUN}" -a -s "-screen 0 320x240x24" $<TARGET_FILE:kelvorra_thirdparty_check>)
    # xvfb-run -a can hand two servers started at once the same display number.
    set_tests_properties(thirdparty.draw PROPERTIES RESOURCE_LOCK xvfb)
    # Mesa's software driver leaves a few allocations behind and is unloaded before the
    # leak check runs, so its reports cannot even be attributed; leaks are not what this
    # test is about.
    if(KELVORRA_SANITIZE STREQUAL "address")
      set_tests_properties(thirdparty.draw PROPERTIES ENVIRONMENT "LSAN_OPTIONS=detect_leaks=0")
    endif()
  endif()
endif()
