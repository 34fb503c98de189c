// Draws panel states offscreen through the editor's own drawFrame: the panel scaled by
// min(w / 720, h / 440), centred, with bars in the editor's clear colour on two sides.
// [main] One thread: the GL context belongs to the thread that opened it.
#pragma once

#include "ui/Panel.hpp"
#include "ui/shot/Offscreen.hpp"

namespace stui::shot {

class ShotRenderer {
public:
  ShotRenderer() = default;
  ShotRenderer(const ShotRenderer&) = delete;
  ShotRenderer& operator=(const ShotRenderer&) = delete;
  ~ShotRenderer();

  // Context, NanoVG with the editor's flags, and the fonts.
  bool open(std::string& error);
  // Draws a frame and waits for GL to finish; read it with gl().readRgb().
  bool render(const PanelState& state, int w, int h, HitMap* hits, std::string& error);

  OffscreenGL& gl() { return gl_; }
  NVGcontext* vg() const { return vg_; }
  plui::PanelFonts& fonts() { return fonts_; }

private:
  OffscreenGL gl_;
  NVGcontext* vg_ = nullptr;
  plui::PanelFonts fonts_;
};

} // namespace stui::shot
