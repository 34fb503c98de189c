// Proves that the third-party pieces the editor stands on build and link on this machine:
// NanoVG (compiled as C++), its GL2 back end, Pugl's X11/OpenGL back end and the generated glad
// loader.
//
//   kelvorra_thirdparty_check --link-only   resolve the entry points, open no display
//   kelvorra_thirdparty_check               open a small window on $DISPLAY, draw one
//                                           frame with NanoVG and read a pixel back
//
// [main] Everything here runs on the program's one thread.
#include <glad/gl.h>

#define NANOVG_GL2_IMPLEMENTATION
#include "nanovg.h"
#include "nanovg_gl.h"

// This Pugl declares its API without C linkage for C++; we built it as C.
extern "C" {
#include "pugl/gl.h"
#include "pugl/pugl.h"
}

#include <cstdio>
#include <cstring>

extern "C" void (*glXGetProcAddressARB(const unsigned char* name))();

namespace {

constexpr int kSize = 64;

GLADapiproc glEntry(const char* name) {
  return reinterpret_cast<GLADapiproc>(glXGetProcAddressARB(reinterpret_cast<const unsigned char*>(name)));
}

struct DrawState {
  NVGcontext* vg = nullptr;
  bool drawn = false;
  bool glTooOld = false;
  int glVersion = 0;
  char glVersionText[128] = {};
  unsigned char centre[4] = {};
  unsigned char corner[4] = {};
};

// [main] Called from puglUpdate with the view's GL context current during PUGL_EXPOSE.
PuglStatus onEvent(PuglView* view, const PuglEvent* event) {
  auto* st = static_cast<DrawState*>(puglGetHandle(view));
  switch (event->type) {
  case PUGL_EXPOSE: {
    // Fewer than GL 2.1 cannot run the GL2 back end.
    const int loaded = gladLoadGL(glEntry);
    st->glVersion = GLAD_VERSION_MAJOR(loaded) * 10 + GLAD_VERSION_MINOR(loaded);
    if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_VERSION)))
      std::snprintf(st->glVersionText, sizeof st->glVersionText, "%s", text);
    if (st->glVersion < 21) {
      st->glTooOld = true;
      return PUGL_SUCCESS;
    }
    if (!st->vg) st->vg = nvgCreateGL2(NVG_ANTIALIAS | NVG_STENCIL_STROKES);
    if (!st->vg) return PUGL_FAILURE;
    glViewport(0, 0, kSize, kSize);
    glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    nvgBeginFrame(st->vg, kSize, kSize, 1.0f);
    nvgBeginPath(st->vg);
    nvgRect(st->vg, 16, 16, 32, 32);
    nvgFillColor(st->vg, nvgRGB(255, 0, 0));
    nvgFill(st->vg);
    nvgEndFrame(st->vg);
    glFinish();
    glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, st->centre);
    glReadPixels(2, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, st->corner);
    st->drawn = true;
    return PUGL_SUCCESS;
  }
  case PUGL_DESTROY:
    // The context is current here; the NanoVG context must go before it does.
    if (st->vg) nvgDeleteGL2(st->vg);
    st->vg = nullptr;
    return PUGL_SUCCESS;
  default:
    return PUGL_SUCCESS;
  }
}

int linkOnly() {
  // Taking the addresses makes the linker resolve every library we depend on.
  const void* entries[] = {
      reinterpret_cast<const void*>(&nvgBeginFrame), reinterpret_cast<const void*>(&nvgCreateGL2),
      reinterpret_cast<const void*>(&nvgDeleteGL2),  reinterpret_cast<const void*>(&puglNewWorld),
      reinterpret_cast<const void*>(&puglGlBackend), reinterpret_cast<const void*>(&puglFreeWorld),
      reinterpret_cast<const void*>(&gladLoadGL),    reinterpret_cast<const void*>(&glXGetProcAddressARB),
  };
  for (const void* p : entries) {
    if (!p) {
      std::fprintf(stderr, "thirdparty: an entry point did not resolve\n");
      return 1;
    }
  }
  std::printf("thirdparty: NanoVG, NanoVG GL2, Pugl and the glad loader linked\n");
  return 0;
}

int drawOneFrame() {
  PuglWorld* world = puglNewWorld(PUGL_PROGRAM, 0);
  if (!world) {
    std::fprintf(stderr, "thirdparty: no X display\n");
    return 1;
  }
  puglSetClassName(world, "KelvorraCheck");
  DrawState st;
  PuglView* view = puglNewView(world);
  puglSetHandle(view, &st);
  puglSetBackend(view, puglGlBackend());
  puglSetViewHint(view, PUGL_USE_COMPAT_PROFILE, PUGL_TRUE);
  puglSetViewHint(view, PUGL_CONTEXT_VERSION_MAJOR, 2);
  puglSetViewHint(view, PUGL_CONTEXT_VERSION_MINOR, 1);
  puglSetViewHint(view, PUGL_STENCIL_BITS, 8);
  puglSetViewHint(view, PUGL_DOUBLE_BUFFER, PUGL_TRUE);
  puglSetEventFunc(view, onEvent);
  puglSetSizeHint(view, PUGL_DEFAULT_SIZE, kSize, kSize);
  puglSetWindowTitle(view, "Kelvorra third-party check");

  int rc = 1;
  const PuglStatus status = puglRealize(view);
  if (status != PUGL_SUCCESS) {
    std::fprintf(stderr, "thirdparty: cannot realise a GL view: %s\n", puglStrerror(status));
  } else {
    puglShow(view);
    for (int i = 0; i < 200 && !st.drawn && !st.glTooOld; ++i) puglUpdate(world, 0.01);
    if (st.glTooOld) {
      std::fprintf(stderr, "thirdparty: OpenGL %d.%d is older than 2.1\n", st.glVersion / 10,
                   st.glVersion % 10);
    } else if (!st.drawn) {
      std::fprintf(stderr, "thirdparty: the window was never exposed\n");
    } else {
      const bool red = st.centre[0] > 200 && st.centre[1] < 50 && st.centre[2] < 50;
      const bool blue = st.corner[0] < 50 && st.corner[1] < 50 && st.corner[2] > 200;
      std::printf("thirdparty: GL %s, centre %u,%u,%u corner %u,%u,%u\n", st.glVersionText, st.centre[0],
                  st.centre[1], st.centre[2], st.corner[0], st.corner[1], st.corner[2]);
      rc = (red && blue) ? 0 : 1;
      if (rc) std::fprintf(stderr, "thirdparty: NanoVG did not draw the expected pixels\n");
    }
  }
  puglFreeView(view);
  puglFreeWorld(world);
  return rc;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--link-only") == 0) return linkOnly();
  return drawOneFrame();
}
