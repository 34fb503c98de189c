/*
 * Keeps the last drawn frame in an offscreen framebuffer object with a colour renderbuffer and a
 * packed depth-stencil renderbuffer. bind makes it current at a given size, building it anew when
 * the size changed. present and presentRegions then copy it, whole or in parts, to the window's
 * framebuffer at vertical offset y. release frees the GL objects.
 */
#include "ui/KeptFrame.hpp"

#include "ui/GL.hpp"

namespace stui {

// kept tells the caller whether the bound framebuffer still holds the earlier frame's pixels (same
// size, say 720x440 twice). After a rebuild it is false, so the whole frame must be drawn.
bool KeptFrame::bind(int w, int h, bool& kept) {
  kept = false;
  if (w < 1 || h < 1) return false;
  if (fbo_ && w == w_ && h == h_) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    kept = true;
    return true;
  }
  release();
  if (!haveFramebufferObjects()) return false;
  GLint previous = 0;
  // The earlier renderbuffer binding is restored once storage is allocated; the new framebuffer is
  // left bound for drawing.
  glGetIntegerv(GL_RENDERBUFFER_BINDING, &previous);
  glGenFramebuffers(1, &fbo_);
  glGenRenderbuffers(1, &color_);
  glGenRenderbuffers(1, &depthStencil_);
  glBindRenderbuffer(GL_RENDERBUFFER, color_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, depthStencil_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
  glBindRenderbuffer(GL_RENDERBUFFER, GLuint(previous));
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depthStencil_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depthStencil_);
  // An incomplete framebuffer is freed and reported as false, leaving no object behind.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    release();
    return false;
  }
  w_ = w;
  h_ = h;
  return true;
}

void KeptFrame::present(int y) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // Clearing first fills the parts of the window outside the blitted w_ x h_ area, such as those
  // that y shifts it away from.
  clearColourToBars();
  glClear(GL_COLOR_BUFFER_BIT);
  glBlitFramebuffer(0, 0, w_, h_, 0, y, w_, y + h_, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void KeptFrame::presentRegions(int y, const std::vector<PixelRect>& regions) {
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  // Unlike present, nothing is cleared, so pixels outside the regions stay as last shown. Regions
  // that map to zero width or height are skipped.
  for (const PixelRect& r : regions) {
    const GLRows g = glRowsOf(r, w_, h_);
    if (g.w > 0 && g.h > 0)
      glBlitFramebuffer(g.x, g.y, g.x + g.w, g.y + g.h, g.x, y + g.y, g.x + g.w, y + g.y + g.h,
                        GL_COLOR_BUFFER_BIT, GL_NEAREST);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void KeptFrame::release() {
  if (fbo_) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteRenderbuffers(1, &color_);
    glDeleteRenderbuffers(1, &depthStencil_);
  }
  forget();
}

// Zeroes the handles and size without deleting any GL object.
void KeptFrame::forget() {
  fbo_ = color_ = depthStencil_ = 0;
  w_ = h_ = 0;
}

} // namespace stui
