// The OpenGL entry points, per platform. See GL.hpp.
#ifdef _WIN32
#include <windows.h>
#endif

#include "ui/GL.hpp"

namespace stui {

#ifdef _WIN32

namespace {

// wglGetProcAddress knows only what lies beyond OpenGL 1.1 (and answers some failures with the
// small numbers 1 to 3, or -1); the 1.1 functions are opengl32.dll's own exports.
GLADapiproc glEntry(const char* name) {
  PROC p = wglGetProcAddress(name);
  const auto bits = reinterpret_cast<intptr_t>(p);
  if (bits == 0 || bits == 1 || bits == 2 || bits == 3 || bits == -1) {
    // Loaded: the current context lives in it.
    HMODULE gl = GetModuleHandleA("opengl32.dll");
    p = gl ? GetProcAddress(gl, name) : nullptr;
  }
  return reinterpret_cast<GLADapiproc>(reinterpret_cast<void (*)()>(p));
}

} // namespace

bool loadGL() {
  return gladLoadGL(glEntry) >= GLAD_MAKE_VERSION(2, 1);
}

bool haveFramebufferObjects() {
  return GLAD_GL_ARB_framebuffer_object != 0;
}

#else

bool loadGL() {
  return epoxy_gl_version() >= 21;
}

bool haveFramebufferObjects() {
  return epoxy_gl_version() >= 30 || epoxy_has_gl_extension("GL_ARB_framebuffer_object");
}

#endif

} // namespace stui
