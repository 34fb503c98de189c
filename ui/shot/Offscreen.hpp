// An OpenGL 2.1 context with an 8-bit stencil buffer that draws into a GLX pbuffer on the
// X display ($DISPLAY; Xvfb in tests and CI), for rendering panels without a window.
// [main] One thread: the context is made current on the thread that opens it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stui::shot {

class OffscreenGL {
public:
  OffscreenGL() = default;
  OffscreenGL(const OffscreenGL&) = delete;
  OffscreenGL& operator=(const OffscreenGL&) = delete;
  ~OffscreenGL();

  // Opens the display and creates the context; false with a message when that fails or
  // the context is older than 2.1.
  bool open(std::string& error);
  // Makes a w x h drawing surface current (made again only when the size changes).
  bool setSize(int w, int h, std::string& error);
  // The current surface as RGB rows from the top. May allocate.
  std::vector<uint8_t> readRgb() const;

  int width() const { return w_; }
  int height() const { return h_; }
  std::string renderer() const; // GL_RENDERER and GL_VERSION

private:
  void* dpy_ = nullptr;    // Display*
  void* config_ = nullptr; // GLXFBConfig
  void* ctx_ = nullptr;    // GLXContext
  unsigned long pbuffer_ = 0;
  int w_ = 0, h_ = 0;
};

} // namespace stui::shot
