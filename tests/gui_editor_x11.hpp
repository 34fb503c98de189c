// The host's side of the editor's GUI tests on an X display: parent windows, pixels read back from
// the X server, synthetic input sent to the editor's window, and an X error counter. The editor runs
// with an X connection of its own, so everything here goes through the server as a host's would.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) clash with other headers; include this one last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace guitest {

using Clock = std::chrono::steady_clock;

inline std::atomic<int> xErrors{0};

// Installed for the whole process (Xlib has one handler): counts errors of every connection.
inline int recordXError(Display* d, XErrorEvent* e) {
  char text[128] = {};
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X error: %s (request %d)\n", text, e->request_code);
  xErrors.fetch_add(1);
  return 0;
}

// Polls until pred holds or a generous deadline passes (software GL can be slow under load).
inline bool waitFor(const std::function<bool()>& pred, double seconds = 20) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

// Pixels that differ by more than tol in some channel. The window's visual and the offscreen pbuffer
// round a few anti-aliased edge pixels differently, by up to 3.
inline int differing(const Image& a, const Image& b, int tol = 4) {
  if (a.w != b.w || a.h != b.h) return a.w * a.h + 1;
  int n = 0;
  for (size_t i = 0; i < a.rgb.size(); i += 3)
    for (size_t c = 0; c < 3; ++c)
      if (std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])) > tol) {
        ++n;
        break;
      }
  return n;
}

inline int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

inline int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The test's own X connection: the "host" side.
struct XHost {
  Display* d = connect();
  std::vector<Window> windows;

  // Xvfb refuses a connection now and then when many come and go (EAGAIN): try a few times.
  static Display* connect() {
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (Display* d = XOpenDisplay(nullptr)) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }
  ~XHost() {
    for (Window w : windows) XDestroyWindow(d, w);
    if (d) XCloseDisplay(d);
  }
  // Parents are stacked down the screen so that none hides another (pixels are read from the server).
  Window makeParent(int w, int h) {
    const int y = 460 * int(windows.size() % 3);
    const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, y, unsigned(w), unsigned(h), 0, 0, 0);
    XMapWindow(d, win);
    XSync(d, False);
    windows.push_back(win);
    return win;
  }
  // The window the host's window holds (the editor's own, carrying its XEmbed info), 0 none.
  Window directChildOf(Window parent) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned n = 0;
    Window child = 0;
    if (XQueryTree(d, parent, &root, &up, &children, &n) && n > 0) child = children[0];
    if (children) XFree(children);
    return child;
  }
  // The editor's view in the host's window: it sits in a window of the editor's own, the one the
  // host's window holds; 0 until both are there. Events for the editor go to the view.
  Window childOf(Window parent) {
    const Window own = directChildOf(parent);
    return own ? directChildOf(own) : 0;
  }
  bool size(Window w, int& width, int& height) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return false;
    width = a.width;
    height = a.height;
    return true;
  }
  // Empty until the window is viewable (the server cannot read an unmapped window's pixels).
  Image grab(Window w) {
    Image img;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return img;
    img.w = a.width;
    img.h = a.height;
    XImage* x = XGetImage(d, w, 0, 0, unsigned(img.w), unsigned(img.h), AllPlanes, ZPixmap);
    if (!x) return Image{};
    img.rgb.resize(size_t(img.w) * size_t(img.h) * 3);
    for (int y = 0; y < img.h; ++y)
      for (int xx = 0; xx < img.w; ++xx) {
        const unsigned long p = XGetPixel(x, xx, y);
        uint8_t* o = &img.rgb[(size_t(y) * size_t(img.w) + size_t(xx)) * 3];
        o[0] = uint8_t((p & x->red_mask) >> 16);
        o[1] = uint8_t((p & x->green_mask) >> 8);
        o[2] = uint8_t(p & x->blue_mask);
      }
    XDestroyImage(x);
    return img;
  }
  // Synthetic input, delivered to the client that made the window (the editor's connection).
  void send(Window w, XEvent& e, long mask) {
    XSendEvent(d, w, False, mask, &e);
    XFlush(d);
  }
  void button(Window w, bool press, float x, float y, unsigned button, Time t, unsigned state = 0) {
    XEvent e{};
    e.xbutton.type = press ? ButtonPress : ButtonRelease;
    e.xbutton.display = d;
    e.xbutton.window = w;
    e.xbutton.root = DefaultRootWindow(d);
    e.xbutton.time = t;
    e.xbutton.x = int(x);
    e.xbutton.y = int(y);
    e.xbutton.state = state;
    e.xbutton.button = button;
    e.xbutton.same_screen = True;
    send(w, e, press ? ButtonPressMask : ButtonReleaseMask);
  }
  void click(Window w, float x, float y, Time t) {
    button(w, true, x, y, Button1, t);
    button(w, false, x, y, Button1, t + 20, Button1Mask);
  }
  void motion(Window w, float x, float y, unsigned state, Time t) {
    XEvent e{};
    e.xmotion.type = MotionNotify;
    e.xmotion.display = d;
    e.xmotion.window = w;
    e.xmotion.root = DefaultRootWindow(d);
    e.xmotion.time = t;
    e.xmotion.x = int(x);
    e.xmotion.y = int(y);
    e.xmotion.state = state;
    e.xmotion.same_screen = True;
    send(w, e, PointerMotionMask);
  }
  void key(Window w, KeySym sym, unsigned state = 0) {
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.display = d;
    e.xkey.window = w;
    e.xkey.root = DefaultRootWindow(d);
    e.xkey.time = CurrentTime;
    e.xkey.state = state;
    e.xkey.keycode = XKeysymToKeycode(d, sym);
    e.xkey.same_screen = True;
    send(w, e, KeyPressMask);
    e.xkey.type = KeyRelease;
    send(w, e, KeyReleaseMask);
  }
};

} // namespace guitest
