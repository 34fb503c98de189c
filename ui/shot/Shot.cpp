#include "ui/shot/Shot.hpp"

#include "ui/NanoVGGL2.hpp"

#include <algorithm>

namespace stui::shot {

Placement placePanel(float w, float h) {
  Placement p;
  p.scale = std::min(w / kPanelW, h / kPanelH);
  if (!(p.scale > 0)) p.scale = 1;
  p.offsetX = (w - kPanelW * p.scale) * 0.5f;
  p.offsetY = (h - kPanelH * p.scale) * 0.5f;
  return p;
}

void drawFrame(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, int w, int h,
               HitMap* hits) {
  const Placement p = placePanel(static_cast<float>(w), static_cast<float>(h));
  glViewport(0, 0, w, h);
  glClearColor(0.039f, 0.047f, 0.059f, 1);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  nvgBeginFrame(vg, static_cast<float>(w), static_cast<float>(h), 1);
  nvgTranslate(vg, p.offsetX, p.offsetY);
  nvgScale(vg, p.scale, p.scale);
  drawPanel(vg, fonts, state, hits);
  nvgEndFrame(vg);
}

ShotRenderer::~ShotRenderer() {
  if (vg_) nvgDeleteGL2(vg_);
}

bool ShotRenderer::open(std::string& error) {
  if (!gl_.open(error)) return false;
  vg_ = nvgCreateGL2(kNanoVGFlags);
  if (!vg_) {
    error = "cannot create the NanoVG GL2 context on " + gl_.renderer();
    return false;
  }
  fonts_ = loadFonts(vg_);
  return true;
}

bool ShotRenderer::render(const PanelState& state, int w, int h, HitMap* hits, std::string& error) {
  if (w < 2 || h < 2) {
    error = "the image must be at least 2 x 2";
    return false;
  }
  if (!gl_.setSize(w, h, error)) return false;
  drawFrame(vg_, fonts_, state, w, h, hits);
  glFinish();
  return true;
}

} // namespace stui::shot
