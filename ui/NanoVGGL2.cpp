// The one translation unit that compiles NanoVG's OpenGL 2 back end (a header
// implementation). GL comes from the platform's loader (GL.hpp), which resolves entry points
// once a context is current.
#include "ui/GL.hpp"

// The back end turns the GL scissor test off at every flush. The editor's partial redraws limit
// a whole panel's drawing to the changed regions with that test, so the back end leaves it as
// the caller set it; a caller that never enables it sees no difference.
namespace {
void disableButScissor(GLenum cap) {
  if (cap != GL_SCISSOR_TEST) glDisable(cap); // still the loader's: the macro below comes after
}
} // namespace
#undef glDisable
#define glDisable disableButScissor

#include "nanovg.h"
#define NANOVG_GL2_IMPLEMENTATION
#include "nanovg_gl.h"

// ui/NanoVGGL2.hpp declares what follows; it cannot be included here, where nanovg_gl.h has been
// read with its implementation.

namespace {

// The limit of cullOutside on this thread (each editor draws on a thread of its own).
struct Cull {
  bool on = false;
  float left = 0, top = 0, right = 0, bottom = 0;
};
thread_local Cull tCull;

// Anti-aliasing puts fragments up to a fringe beyond the vertices' box, and a pixel is drawn when
// its centre is covered: a box this far clear of the limit draws nothing inside it.
constexpr float kSlack = 2;

struct Box {
  float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
  void add(const NVGvertex* v, int n) {
    for (int i = 0; i < n; ++i) {
      x0 = v[i].x < x0 ? v[i].x : x0;
      y0 = v[i].y < y0 ? v[i].y : y0;
      x1 = v[i].x > x1 ? v[i].x : x1;
      y1 = v[i].y > y1 ? v[i].y : y1;
    }
  }
  bool outside(const Cull& c) const {
    return x1 < c.left - kSlack || x0 > c.right + kSlack || y1 < c.top - kSlack || y0 > c.bottom + kSlack;
  }
};

Box pathsBox(const NVGpath* paths, int npaths) {
  Box b;
  for (int i = 0; i < npaths; ++i) {
    b.add(paths[i].fill, paths[i].nfill);
    b.add(paths[i].stroke, paths[i].nstroke);
  }
  return b;
}

void cullFill(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, float fringe,
              const float* bounds, const NVGpath* paths, int npaths) {
  if (tCull.on) {
    Box b = pathsBox(paths, npaths);
    b.x0 = bounds[0] < b.x0 ? bounds[0] : b.x0; // the cover quad of a stencilled fill
    b.y0 = bounds[1] < b.y0 ? bounds[1] : b.y0;
    b.x1 = bounds[2] > b.x1 ? bounds[2] : b.x1;
    b.y1 = bounds[3] > b.y1 ? bounds[3] : b.y1;
    if (b.outside(tCull)) return;
  }
  glnvg__renderFill(uptr, paint, op, scissor, fringe, bounds, paths, npaths);
}

void cullStroke(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor, float fringe,
                float strokeWidth, const NVGpath* paths, int npaths) {
  if (tCull.on && pathsBox(paths, npaths).outside(tCull)) return;
  glnvg__renderStroke(uptr, paint, op, scissor, fringe, strokeWidth, paths, npaths);
}

void cullTriangles(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                   const NVGvertex* verts, int nverts, float fringe) {
  if (tCull.on) {
    Box b;
    b.add(verts, nverts);
    if (b.outside(tCull)) return;
  }
  glnvg__renderTriangles(uptr, paint, op, scissor, verts, nverts, fringe);
}

// Routes vg's drawing through the culling calls; the same back end, so this is idempotent.
void route(NVGcontext* vg) {
  NVGparams* p = nvgInternalParams(vg);
  p->renderFill = cullFill;
  p->renderStroke = cullStroke;
  p->renderTriangles = cullTriangles;
}

} // namespace

namespace stui {

void cullOutside(NVGcontext* vg, float left, float top, float right, float bottom);
void cullNothing();

void cullOutside(NVGcontext* vg, float left, float top, float right, float bottom) {
  route(vg);
  tCull = Cull{true, left, top, right, bottom};
}

void cullNothing() {
  tCull.on = false;
}

} // namespace stui
