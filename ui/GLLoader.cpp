// The OpenGL entry points, per platform. See GL.hpp.
#ifdef _WIN32
#include <windows.h>
#endif

#include "ui/GL.hpp"

#ifndef _WIN32
#include "ui/GLX.hpp"

#include <cstdio>
#include <mutex>
#endif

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

} // namespace stui

// libGL's own export (every libGL since GLX 1.4 has it); it answers for any name, whatever context
// is current, so one load serves every context of the process.
extern "C" void (*glXGetProcAddressARB(const unsigned char* name))();

namespace stui {

namespace {

GLADapiproc glEntry(const char* name) {
  return reinterpret_cast<GLADapiproc>(glXGetProcAddressARB(reinterpret_cast<const unsigned char*>(name)));
}

// The pointers are the same for every context on GLX, so they are filled once, before any editor
// thread reads them; the version is the current context's own.
std::once_flag gLoadOnce;
std::once_flag gLoadGLXOnce;

int contextVersion() {
  if (!glad_glGetString) return 0;
  const auto* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  int major = 0, minor = 0;
  if (!text || std::sscanf(text, "%d.%d", &major, &minor) != 2) return 0;
  return major * 10 + minor;
}

} // namespace

bool loadGL() {
  std::call_once(gLoadOnce, [] { gladLoadGL(glEntry); });
  return contextVersion() >= 21;
}

bool haveFramebufferObjects() {
  return contextVersion() >= 30 || GLAD_GL_ARB_framebuffer_object != 0;
}

bool loadGLX(Display* display, int screen) {
  static int version = 0;
  std::call_once(gLoadGLXOnce, [&] { version = gladLoadGLX(display, screen, glEntry); });
  return version >= GLAD_MAKE_VERSION(1, 3);
}

#endif

} // namespace stui
