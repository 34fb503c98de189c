// The last frame drawn, kept in an offscreen framebuffer of the editor's GL context: a turn
// redraws into it only where the panel changed and then copies the whole frame, or only the
// changed regions where the window keeps what it showed, to the window, whose own buffers hold
// nothing reliable after a buffer swap.
//
// [editor] Every call with the owning GL context current. Allocates GL objects only.
#pragma once

#include "ui/Panel.hpp"

#include <vector>

namespace stui {

class KeptFrame {
public:
  KeptFrame() = default;
  KeptFrame(const KeptFrame&) = delete;
  KeptFrame& operator=(const KeptFrame&) = delete;

  // Makes the kept frame w x h (RGBA8 colour, 24-bit depth with 8-bit stencil, as NanoVG needs) and
  // binds it for drawing. kept: its pixels are the last frame's (same size, same objects); when
  // false they are undefined and the caller draws the whole frame. False when the context has no
  // framebuffer objects (below OpenGL 3.0 without GL_ARB_framebuffer_object) or the driver refuses
  // this one: then nothing is bound and the caller draws straight to the window.
  bool bind(int w, int h, bool& kept);
  // Copies the kept frame to the window's framebuffer with its bottom row at row y (GL counts from
  // the bottom) after clearing the window to the bars' colour, and leaves the window bound.
  void present(int y);
  // Copies only these rectangles of the kept frame (pixels, rows from the top) to the window's
  // framebuffer, placed as present places the whole frame, and leaves the window bound.
  void presentRegions(int y, const std::vector<PixelRect>& regions);
  // Frees the GL objects (the context is going, or drawing moves to the window).
  void release();
  // After a context is lost the names mean nothing: forget them without GL calls.
  void forget();

  bool valid() const { return fbo_ != 0; }

private:
  unsigned fbo_ = 0, color_ = 0, depthStencil_ = 0;
  int w_ = 0, h_ = 0;
};

} // namespace stui
