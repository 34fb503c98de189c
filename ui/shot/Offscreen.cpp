/*
 * Creates an OpenGL 2.1 context on a GLX pbuffer for drawing without a window. open connects to
 * the display, picks a frame-buffer configuration and creates the context, then binds it to a 1 x
 * 1 pbuffer so GL functions can be loaded. setSize later replaces that pbuffer with one of the
 * wanted size, and readRgb reads back what was drawn into it. The X handles are held as void
 * pointers and cast back here, and the destructor releases them in reverse order.
 */
#include "ui/shot/Offscreen.hpp"

#include "ui/GLX.hpp"

#include <cstring>

namespace stui::shot {

namespace {
Display* display(void* p) {
  return static_cast<Display*>(p);
}

// Context creation errors arrive as X errors; catch them instead of exiting.
bool gXError = false;
// While installed, X errors set the flag instead of reaching Xlib's default handler, which would
// end the process.
int onXError(Display*, XErrorEvent*) {
  gXError = true;
  return 0;
}
} // namespace

// dpy_ is null only when open never reached the display, so nothing else was created; the context
// is unbound first so neither the pbuffer nor the context is current when destroyed.
OffscreenGL::~OffscreenGL() {
  if (!dpy_) return;
  Display* d = display(dpy_);
  glXMakeContextCurrent(d, None, None, nullptr);
  if (pbuffer_) glXDestroyPbuffer(d, pbuffer_);
  if (ctx_) glXDestroyContext(d, static_cast<GLXContext>(ctx_));
  XCloseDisplay(d);
}

bool OffscreenGL::open(std::string& error) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    error = "cannot open the X display (is DISPLAY set? run under xvfb-run)";
    return false;
  }
  // Stored at once so the destructor closes the display even when a later step fails.
  dpy_ = d;
  const int screen = DefaultScreen(d);
  if (!loadGLX(d, screen)) {
    error = "the X display offers no GLX 1.3";
    return false;
  }
  const int attribs[] = {GLX_DRAWABLE_TYPE,
                         GLX_PBUFFER_BIT,
                         GLX_RENDER_TYPE,
                         GLX_RGBA_BIT,
                         GLX_RED_SIZE,
                         8,
                         GLX_GREEN_SIZE,
                         8,
                         GLX_BLUE_SIZE,
                         8,
                         GLX_STENCIL_SIZE,
                         8,
                         None};
  int n = 0;
  GLXFBConfig* configs = glXChooseFBConfig(d, screen, attribs, &n);
  if (!configs || n == 0) {
    if (configs) XFree(configs);
    error = "no GLX frame-buffer configuration with RGBA8, 8 stencil bits and pbuffers";
    return false;
  }
  config_ = configs[0];
  XFree(configs);
  auto cfg = static_cast<GLXFBConfig>(config_);

  // A 2.1 context is a compatibility context by definition.
  auto* old = XSetErrorHandler(onXError);
  gXError = false;
  GLXContext ctx = nullptr;
  if (GLAD_GLX_ARB_create_context) {
    const int ctxAttribs[] = {GLX_CONTEXT_MAJOR_VERSION_ARB, 2, GLX_CONTEXT_MINOR_VERSION_ARB, 1, None};
    ctx = glXCreateContextAttribsARB(d, cfg, nullptr, True, ctxAttribs);
  }
  if (!ctx) ctx = glXCreateNewContext(d, cfg, GLX_RGBA_TYPE, nullptr, True);
  // XSync waits for the server, so any error from the creation requests reaches onXError before
  // the previous handler is put back.
  XSync(d, False);
  XSetErrorHandler(old);
  if (!ctx || gXError) {
    error = "cannot create an OpenGL context";
    return false;
  }
  ctx_ = ctx;
  // The 1 x 1 pbuffer makes the context current, which loadGL and renderer need in order to query
  // GL.
  if (!setSize(1, 1, error)) return false;
  if (!loadGL()) {
    error = "OpenGL older than 2.1: " + renderer();
    return false;
  }
  return true;
}

bool OffscreenGL::setSize(int w, int h, std::string& error) {
  if (w == w_ && h == h_ && pbuffer_) return true;
  Display* d = display(dpy_);
  // The context is released before its drawable is destroyed; on failure w_ and h_ keep the
  // previous size.
  glXMakeContextCurrent(d, None, None, nullptr);
  if (pbuffer_) glXDestroyPbuffer(d, pbuffer_);
  pbuffer_ = 0;
  const int attribs[] = {GLX_PBUFFER_WIDTH, w, GLX_PBUFFER_HEIGHT, h, GLX_PRESERVED_CONTENTS, True, None};
  pbuffer_ = glXCreatePbuffer(d, static_cast<GLXFBConfig>(config_), attribs);
  if (!pbuffer_ || !glXMakeContextCurrent(d, pbuffer_, pbuffer_, static_cast<GLXContext>(ctx_))) {
    error = "cannot make a " + std::to_string(w) + " x " + std::to_string(h) + " pbuffer current";
    return false;
  }
  w_ = w;
  h_ = h;
  return true;
}

std::vector<uint8_t> OffscreenGL::readRgb() const {
  std::vector<uint8_t> flipped(static_cast<size_t>(w_) * h_ * 3);
  // Rows are w * 3 bytes, and the default 4-byte alignment would pad them, e.g. w = 5 gives 15
  // bytes padded to 16; alignment 1 keeps the buffer exactly w * h * 3.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w_, h_, GL_RGB, GL_UNSIGNED_BYTE, flipped.data());
  // GL's rows run bottom to top.
  std::vector<uint8_t> rgb(flipped.size());
  const size_t row = static_cast<size_t>(w_) * 3;
  for (int y = 0; y < h_; ++y)
    std::memcpy(&rgb[static_cast<size_t>(y) * row], &flipped[static_cast<size_t>(h_ - 1 - y) * row], row);
  return rgb;
}

std::string OffscreenGL::renderer() const {
  const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  const auto* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  return std::string(r ? r : "?") + ", OpenGL " + (v ? v : "?");
}

} // namespace stui::shot
