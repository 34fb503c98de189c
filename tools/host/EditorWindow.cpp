// The host's top-level window for an embedded editor, on Xlib. See EditorWindow.hpp.
#include "tools/host/EditorWindow.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace host {

namespace {

Display* dpy(void* d) {
  return static_cast<Display*>(d);
}

// The bit position and width of a colour mask, to take 8 bits of each channel from any visual.
struct Channel {
  int shift = 0, bits = 0;
  explicit Channel(unsigned long mask) {
    if (!mask) return;
    while (!(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    while (mask & 1) {
      mask >>= 1;
      ++bits;
    }
  }
  uint8_t of(unsigned long pixel) const {
    if (bits == 0) return 0;
    const unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
    return uint8_t(bits >= 8 ? v >> (bits - 8) : (v * 255) / ((1ul << bits) - 1));
  }
};

void setUtf8Property(Display* d, Window w, const char* name, const std::string& value) {
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, name, False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
}

} // namespace

bool EditorWindow::displayAvailable(std::string& error) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    error = "no X display (DISPLAY is not set)";
    return false;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    error = std::string("cannot open the X display \"") + name + "\"";
    return false;
  }
  XCloseDisplay(d);
  return true;
}

bool EditorWindow::open(HostedPlugin& plugin, const std::string& title, std::string& error) {
  close();
  mClosedByUser = false;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    error = "cannot open the X display";
    return false;
  }
  mDisplay = d;
  mPlugin = &plugin;
  plugin.onEditorResize = [this](int w, int h) { return resizeFrame(w, h); };
  int w = 0, h = 0;
  if (!plugin.createEditor(error) || !plugin.editorSize(w, h)) {
    if (error.empty()) error = "the editor did not tell its size";
    close();
    return false;
  }

  const int screen = DefaultScreen(d);
  const Window win = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, unsigned(w), unsigned(h), 0,
                                         BlackPixel(d, screen), BlackPixel(d, screen));
  mWindow = win;
  mW = w;
  mH = h;
  setUtf8Property(d, win, "WM_NAME", title);
  setUtf8Property(d, win, "_NET_WM_NAME", title);
  XClassHint cls{const_cast<char*>("kelvorra-host"), const_cast<char*>("Kelvorra-host")};
  XSetClassHint(d, win, &cls);
  const long pid = long(getpid());
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  mDeleteAtom = del;
  XSetWMProtocols(d, win, &del, 1);
  XSelectInput(d, win, StructureNotifyMask);
  XMapWindow(d, win);
  XSync(d, False);

  // The editor goes into a window that is on screen, as hosts show their plug-in window first.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (bool mapped = false; !mapped && std::chrono::steady_clock::now() < end;) {
    XEvent e;
    if (XCheckTypedWindowEvent(d, win, MapNotify, &e))
      mapped = true;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!plugin.attachEditor(win, error)) {
    close();
    return false;
  }
  XFlush(d);
  return true;
}

// [main] The plug-in asked for another size (VST3 resizeView; CLAP request_resize, handed over
// by the loader).
bool EditorWindow::resizeFrame(int w, int h) {
  if (!mWindow || w < 1 || h < 1) return false;
  XResizeWindow(dpy(mDisplay), mWindow, unsigned(w), unsigned(h));
  XFlush(dpy(mDisplay));
  mW = w;
  mH = h;
  return true;
}

void EditorWindow::pump() {
  if (!mWindow) return;
  Display* d = dpy(mDisplay);
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == ClientMessage && e.xclient.window == mWindow && Atom(e.xclient.data.l[0]) == mDeleteAtom) {
      mClosedByUser = true;
    } else if (e.type == ConfigureNotify && e.xconfigure.window == mWindow) {
      const int w = e.xconfigure.width, h = e.xconfigure.height;
      if (w != mW || h != mH) { // not the size we set: the user or the window manager
        mW = w;
        mH = h;
        mPlugin->editorFrameResized(w, h);
      }
    }
  }
  // A host closes the editor as soon as its window is closed.
  if (mClosedByUser) close();
}

bool EditorWindow::grab(RgbImage& out, std::string& error) {
  out = RgbImage{};
  if (!mWindow) {
    error = "the editor window is not open";
    return false;
  }
  Display* d = dpy(mDisplay);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, mWindow, &a) || a.map_state != IsViewable) {
    error = "the editor window is not on screen";
    return false;
  }
  XImage* x = XGetImage(d, mWindow, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!x) {
    error = "the X server did not hand over the window's pixels";
    return false;
  }
  const Channel r(x->red_mask), g(x->green_mask), b(x->blue_mask);
  out.w = a.width;
  out.h = a.height;
  out.rgb.resize(size_t(out.w) * size_t(out.h) * 3);
  for (int y = 0; y < out.h; ++y)
    for (int xx = 0; xx < out.w; ++xx) {
      const unsigned long p = XGetPixel(x, xx, y);
      uint8_t* o = &out.rgb[(size_t(y) * size_t(out.w) + size_t(xx)) * 3];
      o[0] = r.of(p);
      o[1] = g.of(p);
      o[2] = b.of(p);
    }
  XDestroyImage(x);
  return true;
}

void EditorWindow::close() {
  closeEditor();
  if (mDisplay) {
    if (mWindow) XDestroyWindow(dpy(mDisplay), mWindow);
    XCloseDisplay(dpy(mDisplay));
  }
  mWindow = 0;
  mDisplay = nullptr;
}

} // namespace host
