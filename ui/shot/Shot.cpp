/*
 * Renders panel states into the offscreen pbuffer. open sets up the GL context, NanoVG and the
 * fonts. render resizes the pbuffer, fits the list's row count to the image and draws one frame
 * with drawFrame, copying the state only when that count differs.
 */
#include "ui/shot/Shot.hpp"

#include "ui/NanoVGGL2.hpp"

namespace stui::shot {

ShotRenderer::~ShotRenderer() {
  // Runs before the member gl_ is destroyed, so NanoVG is deleted while its context still exists.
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
  // The list takes a taller image's extra height in rows, as the editor's window does.
  const int rows = listRowsFor(float(w), float(h));
  if (rows == state.visibleRows) {
    drawFrame(vg_, fonts_, state, float(w), float(h), 0, hits);
  } else {
    PanelState sized = state;
    sized.visibleRows = rows;
    drawFrame(vg_, fonts_, sized, float(w), float(h), 0, hits);
  }
  glFinish();
  return true;
}

} // namespace stui::shot
