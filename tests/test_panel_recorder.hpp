// A NanoVG context without OpenGL: a render back end that records every fill, stroke and
// text draw with its paint colour and geometry, so the panel's drawing can be checked
// without a display. Text measurement works as with the GL back end (same fontstash).
#pragma once

#include "ui/Panel.hpp"

#include "nanovg.h"

#include <algorithm>
#include <cfloat>
#include <map>
#include <vector>

namespace paneltest {

struct Call {
  enum Kind { Fill, Stroke, Text } kind = Fill;
  NVGcolor inner{};  // paint inner colour (the colour of a plain fill, stroke or text)
  NVGcolor outer{};  // paint outer colour (differs for gradients)
  float box[4] = {}; // bounding box of the geometry: x0, y0, x1, y1
  float strokeWidth = 0;
  float scissor[4] = {}; // scissor centre x, y and half extents (-1 extent: none)
  int npaths = 0;
  std::vector<NVGvertex> verts; // text only: the glyph quads
};

class Recorder {
public:
  Recorder() {
    NVGparams p{};
    p.userPtr = this;
    p.edgeAntiAlias = 1;
    p.renderCreate = [](void*, void*) { return 1; };
    p.renderCreateTexture = [](void* u, int, int w, int h, int, const unsigned char*) {
      auto* self = static_cast<Recorder*>(u);
      self->textures_[++self->nextTexture_] = {w, h};
      return self->nextTexture_;
    };
    p.renderDeleteTexture = [](void* u, int image) {
      static_cast<Recorder*>(u)->textures_.erase(image);
      return 1;
    };
    p.renderUpdateTexture = [](void*, int, int, int, int, int, const unsigned char*) { return 1; };
    p.renderGetTextureSize = [](void* u, int image, int* w, int* h) {
      auto& t = static_cast<Recorder*>(u)->textures_;
      const auto it = t.find(image);
      if (it == t.end()) return 0;
      *w = it->second.first;
      *h = it->second.second;
      return 1;
    };
    p.renderViewport = [](void*, float, float, float) {};
    p.renderCancel = [](void*) {};
    p.renderFlush = [](void*) {};
    p.renderFill = [](void* u, NVGpaint* paint, NVGcompositeOperationState, NVGscissor* sc, float,
                      const float*, const NVGpath* paths, int npaths) {
      Call c = start(Call::Fill, paint, sc, npaths);
      for (int i = 0; i < npaths; ++i) grow(c, paths[i].fill, paths[i].nfill);
      static_cast<Recorder*>(u)->calls.push_back(c);
    };
    p.renderStroke = [](void* u, NVGpaint* paint, NVGcompositeOperationState, NVGscissor* sc, float,
                        float width, const NVGpath* paths, int npaths) {
      Call c = start(Call::Stroke, paint, sc, npaths);
      c.strokeWidth = width;
      for (int i = 0; i < npaths; ++i) grow(c, paths[i].stroke, paths[i].nstroke);
      static_cast<Recorder*>(u)->calls.push_back(c);
    };
    p.renderTriangles = [](void* u, NVGpaint* paint, NVGcompositeOperationState, NVGscissor* sc,
                           const NVGvertex* verts, int nverts, float) {
      Call c = start(Call::Text, paint, sc, 0);
      grow(c, verts, nverts);
      c.verts.assign(verts, verts + nverts);
      static_cast<Recorder*>(u)->calls.push_back(c);
    };
    p.renderDelete = [](void*) {};
    vg = nvgCreateInternal(&p, nullptr);
    fonts = stui::loadFonts(vg);
  }
  ~Recorder() { nvgDeleteInternal(vg); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts a 720 x 440 frame at scale 1 and forgets earlier calls.
  void begin(float w = 720, float h = 440) {
    calls.clear();
    nvgBeginFrame(vg, w, h, 1);
  }
  void end() { nvgEndFrame(vg); }

  std::vector<Call> texts() const {
    std::vector<Call> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                 [](const Call& c) { return c.kind == Call::Text; });
    return out;
  }

  NVGcontext* vg = nullptr;
  plui::PanelFonts fonts;
  std::vector<Call> calls;

private:
  static Call start(Call::Kind kind, const NVGpaint* paint, const NVGscissor* sc, int npaths) {
    Call c;
    c.kind = kind;
    c.inner = paint->innerColor;
    c.outer = paint->outerColor;
    c.npaths = npaths;
    c.box[0] = c.box[1] = FLT_MAX;
    c.box[2] = c.box[3] = -FLT_MAX;
    c.scissor[0] = sc->xform[4];
    c.scissor[1] = sc->xform[5];
    c.scissor[2] = sc->extent[0];
    c.scissor[3] = sc->extent[1];
    return c;
  }
  static void grow(Call& c, const NVGvertex* v, int n) {
    for (int i = 0; i < n; ++i) {
      c.box[0] = std::min(c.box[0], v[i].x);
      c.box[1] = std::min(c.box[1], v[i].y);
      c.box[2] = std::max(c.box[2], v[i].x);
      c.box[3] = std::max(c.box[3], v[i].y);
    }
  }

  std::map<int, std::pair<int, int>> textures_;
  int nextTexture_ = 0;
};

inline bool sameVerts(const Call& a, const Call& b) {
  if (a.verts.size() != b.verts.size()) return false;
  for (size_t i = 0; i < a.verts.size(); ++i) {
    if (a.verts[i].x != b.verts[i].x || a.verts[i].y != b.verts[i].y || a.verts[i].u != b.verts[i].u ||
        a.verts[i].v != b.verts[i].v)
      return false;
  }
  return true;
}

} // namespace paneltest
