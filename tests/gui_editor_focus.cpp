// The editor among a host's windows on a bare X server (Xvfb, no window manager): where the
// keyboard focus goes as a host opens, uses, closes and reopens the editor in windows it keeps,
// whether the keys the editor has no use for reach the host, and whether hover ends when the
// pointer leaves. Keys come from a real keyboard (XTEST, through xdotool) and the pointer is
// moved by warping it, so the server routes both as it would a user's.
#include "core/Kelvorra.hpp"
#include "ui/KelvorraUI.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui_editor_x11.hpp" // last: Xlib's macros

namespace {

using namespace guitest;

// Panel points at scale 1: row 0's name, the grip, the Capture block, the Trim knob, and a spot
// of the header that does nothing.
constexpr float kRowNameX = 174, kRowNameY = 278;
constexpr float kGripX = 712, kGripY = 432;
constexpr float kCaptureX = 114, kCaptureY = 103;
constexpr float kTrimX = 482, kTrimY = 107;
constexpr int kIdleX = 360, kIdleY = 12;

// XEmbed opcodes.
constexpr long kEmbeddedNotify = 0, kRequestFocus = 3, kFocusIn = 4, kFocusOut = 5;

// A host that keeps its windows, as Ardour does with GTK: a main window and a plug-in window,
// each a top-level with a focus window of its own (an input-only child), the plug-in window
// transient for the main one; the editor sits in a socket inside the plug-in window. Closing
// hides the plug-in window and removes the editor; reopening shows the same window again and sets
// no focus. The socket is an XEmbed embedder with GTK's idea of focus: once its client asked for
// the focus, it is the plug-in window's focus widget for good, and whenever the plug-in window
// gains or loses the focus as GDK counts it (the X focus in it, or PointerRoot with the pointer in
// it), the client is told focus-in or focus-out. Key presses on any of the host's windows are
// recorded.
struct ReusingHost {
  struct Key {
    Window window;
    unsigned keycode, state;
  };
  XHost& x;
  Display* d = x.d;
  Atom xembed = XInternAtom(d, "_XEMBED", False);
  Window main = 0, mainFocus = 0, top = 0, topFocus = 0, socket = 0;
  Window client = 0;           // the editor's window in the socket
  bool socketFocused = false;  // the socket is the plug-in window's focus widget
  bool hasFocusWindow = false; // GDK's two halves of "the window has the focus"
  bool hasPointerFocus = false;
  std::vector<Key> keys;

  explicit ReusingHost(XHost& host) : x(host) {
    const Window root = DefaultRootWindow(d);
    main = XCreateSimpleWindow(d, root, 1500, 0, 300, 200, 0, 0, 0);
    top = XCreateSimpleWindow(d, root, 0, 0, 740, 480, 0, 0, 0);
    x.windows.push_back(main);
    x.windows.push_back(top);
    mainFocus = inputOnlyChild(main);
    topFocus = inputOnlyChild(top);
    socket = XCreateSimpleWindow(d, top, 10, 30, 720, 440, 0, 0, 0);
    XSetTransientForHint(d, top, main);
    for (Window w : {main, mainFocus, topFocus}) XSelectInput(d, w, KeyPressMask);
    XSelectInput(d, top, KeyPressMask | FocusChangeMask);
    XSelectInput(d, socket, SubstructureNotifyMask);
    XMapWindow(d, socket);
    XMapWindow(d, main);
    XMapWindow(d, top);
    XSync(d, False);
  }
  Window inputOnlyChild(Window w) {
    XSetWindowAttributes none{};
    const Window f = XCreateWindow(d, w, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &none);
    XMapWindow(d, f);
    return f;
  }
  bool hasFocus() const { return hasFocusWindow || hasPointerFocus; }
  void tell(long opcode, long data1 = 0) {
    if (!client) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = xembed;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = opcode;
    e.xclient.data.l[3] = data1;
    XSendEvent(d, client, False, NoEventMask, &e);
    XFlush(d);
  }
  // GDK's reading of focus events on a top-level.
  void focusEvent(const XFocusChangeEvent& f) {
    if (f.mode == NotifyGrab || f.mode == NotifyUngrab) return;
    const bool had = hasFocus(), in = f.type == FocusIn;
    switch (f.detail) {
    case NotifyAncestor:
    case NotifyVirtual:
    case NotifyNonlinear:
    case NotifyNonlinearVirtual:
      hasFocusWindow = in;
      break;
    case NotifyPointer:
      hasPointerFocus = in;
      break;
    default:
      break;
    }
    if (socketFocused && hasFocus() != had) tell(hasFocus() ? kFocusIn : kFocusOut);
  }
  // Answers and records what arrived; called while the test waits.
  void pump() {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      switch (e.type) {
      case KeyPress:
        keys.push_back({e.xkey.window, e.xkey.keycode, e.xkey.state});
        break;
      case CreateNotify:
        if (e.xcreatewindow.parent == socket) {
          client = e.xcreatewindow.window;
          tell(kEmbeddedNotify, long(socket));
          if (socketFocused && hasFocus()) tell(kFocusIn);
        }
        break;
      case DestroyNotify:
        if (e.xdestroywindow.window == client) client = 0;
        break;
      case ClientMessage:
        if (e.xclient.window == socket && e.xclient.message_type == xembed &&
            e.xclient.data.l[1] == kRequestFocus) {
          socketFocused = true;
          if (hasFocus()) tell(kFocusIn);
        }
        break;
      case FocusIn:
      case FocusOut:
        if (e.xfocus.window == top) focusEvent(e.xfocus);
        break;
      default:
        break;
      }
    }
  }
  bool wait(const std::function<bool()>& pred) {
    return waitFor([&] {
      pump();
      return pred();
    });
  }
  Window focused() const {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    return f;
  }
  bool viewable(Window w) const {
    XWindowAttributes a;
    return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
  }
  // The keyboard works: the focus is PointerRoot or a window that can be seen (never None, never
  // a hidden window, where no key reaches anybody).
  bool keyboardAlive() const {
    const Window f = focused();
    return f == PointerRoot || (f != None && viewable(f));
  }
  bool isHosts(Window w) const { return w == main || w == mainFocus || w == top || w == topFocus; }
  // Types keys on the real keyboard and waits until a press of sym with at least the modifiers
  // in state reached one of the host's windows.
  bool hostGets(const std::string& typed, KeySym sym, unsigned state = 0) {
    pump();
    keys.clear();
    if (std::system(("xdotool key --delay 20 " + typed).c_str()) != 0) return false;
    const unsigned code = XKeysymToKeycode(d, sym);
    return wait([&] {
      return std::any_of(keys.begin(), keys.end(), [&](const Key& k) {
        return isHosts(k.window) && k.keycode == code && (k.state & state) == state;
      });
    });
  }
  void warp(Window w, int px, int py) {
    XWarpPointer(d, None, w, 0, 0, 0, 0, px, py);
    XSync(d, False);
  }
};

class EditorFocus : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    XSetErrorHandler(recordXError);
    // Mesa's software driver, kept loaded: the leak checker can then name what it keeps.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
  }
  void SetUp() override {
    ASSERT_NE(x.d, nullptr) << "no X display";
    xErrors = 0;
  }
  void TearDown() override {
    if (ui) ui->Close();
    ui.reset();
    plug.reset(); // after its editor
    EXPECT_EQ(xErrors.load(), 0) << "X errors";
  }
  // The editor in parent, its first frame drawn; its view.
  Window open(Kelvorra& k, Window parent) {
    ui = std::make_unique<KelvorraUI>();
    ui->Open(parent, 720, 440, &k);
    EXPECT_TRUE(waitFor([&] { return ui->framesDrawn.load() > 0; })) << "no frame drawn";
    return x.childOf(parent);
  }
  void close() {
    ui->Close();
    EXPECT_EQ(ui->xErrors.load(), 0) << "X errors on the editor's connection";
    ui.reset();
  }
  bool turnsPass(int n) {
    const uint64_t t = ui->turns.load();
    return waitFor([&] { return ui->turns.load() > t + uint64_t(n); });
  }
  // A few turns of the editor while the host answers what it sends.
  bool turnsPass(ReusingHost& host, int n) {
    const uint64_t t = ui->turns.load();
    return host.wait([&] { return ui->turns.load() > t + uint64_t(n); });
  }

  Kelvorra& make() {
    plug = std::make_unique<Kelvorra>(iplug::InstanceInfo{});
    return *plug;
  }

  XHost x;
  std::unique_ptr<Kelvorra> plug;
  std::unique_ptr<KelvorraUI> ui;
};

// Opened, renamed, closed and opened again in the same windows, three times over, on a server
// without a window manager: after every step the keyboard works, the field gives the focus back
// to where it took it from, and keys the editor does not use (space, F5, Ctrl+Q) reach the host,
// from under the pointer as from the field. This is how Ardour uses its windows: it presents the
// plug-in window with the focus the first time and sets none when it shows it again.
TEST_F(EditorFocus, ReopenedInTheHostsOwnWindowsTheKeyboardAlwaysWorksAndUnusedKeysReachTheHost) {
  Kelvorra& k = make();
  k.runRemote(int64_t(std::time(nullptr)));
  ReusingHost host(x);
  enum class First { PlugInWindow, MainWindow, UnderPointer }; // the last: PointerRoot
  enum class Order { HideThenRemove, RemoveThenHide };
  struct Case {
    const char* what;
    First first;         // the focus when the editor first opens
    const char* closers; // each opening's renames, in order: R (Return) or E (Escape)
    Order order;         // how the host closes the plug-in window
  };
  const Case cases[] = {
      {"focus on the plug-in window at first (as Ardour presents it), hidden then removed",
       First::PlugInWindow, "RE", Order::HideThenRemove},
      {"focus on the plug-in window at first, closed right after a Return", First::PlugInWindow, "R",
       Order::RemoveThenHide},
      {"focus in the main window", First::MainWindow, "E", Order::HideThenRemove},
      {"PointerRoot", First::UnderPointer, "ER", Order::RemoveThenHide},
  };
  Time t = 1000;
  int renames = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.socketFocused = false; // a fresh plug-in window for each case
    switch (c.first) {
    case First::PlugInWindow: // GDK's present without a window manager
      XSetInputFocus(x.d, host.top, RevertToParent, CurrentTime);
      break;
    case First::MainWindow:
      XSetInputFocus(x.d, host.mainFocus, RevertToParent, CurrentTime);
      break;
    case First::UnderPointer:
      XSetInputFocus(x.d, PointerRoot, RevertToNone, CurrentTime);
      break;
    }
    XSync(x.d, False);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "opening " << round + 1);
      if (round > 0) { // shown again, no focus set
        XMapWindow(x.d, host.top);
        XSync(x.d, False);
      }
      const Window view = open(k, host.socket);
      ASSERT_NE(view, 0u);
      host.warp(view, kIdleX, kIdleY); // the user's pointer is over the editor
      ASSERT_TRUE(host.wait([&] { return host.client != 0; }));
      ASSERT_TRUE(turnsPass(host, 3));
      EXPECT_TRUE(host.keyboardAlive()) << "focus " << host.focused();
      EXPECT_TRUE(host.hostGets("space", XK_space)) << "a key over the editor reaches the host";

      for (const char* closer = c.closers; *closer; ++closer) {
        const bool apply = *closer == 'R';
        SCOPED_TRACE(apply ? "Return" : "Escape");
        const Window had = host.focused();
        x.click(view, kRowNameX, kRowNameY, t);
        x.click(view, kRowNameX, kRowNameY, t + 150); // the field opens on the own row
        t += 5000;
        ASSERT_TRUE(host.wait([&] { return host.focused() == view; })) << "the field took the keyboard";
        ASSERT_TRUE(turnsPass(host, 3)); // and heard from its embedder
        const std::string name = std::string(1, char('a' + renames++ % 26));
        ASSERT_EQ(std::system(("xdotool key --delay 20 " + name).c_str()), 0);
        EXPECT_TRUE(host.hostGets("F5", XK_F5)) << "a key the field has no use for reaches the host";
        EXPECT_TRUE(host.hostGets("ctrl+q", XK_q, ControlMask)) << "so does a shortcut";
        const std::string before = k.displayName();
        ASSERT_EQ(std::system(apply ? "xdotool key Return" : "xdotool key Escape"), 0);
        EXPECT_TRUE(host.wait([&] { return host.focused() == had; }))
            << "focus on " << host.focused() << ", want " << had << " (view " << view << ")";
        EXPECT_TRUE(host.wait([&] { return k.displayName() == (apply ? name : before); })) << k.displayName();
        EXPECT_TRUE(host.keyboardAlive());
        EXPECT_TRUE(host.hostGets("space", XK_space)) << "after the field, keys reach the host";
      }

      if (c.order == Order::HideThenRemove) {
        XUnmapWindow(x.d, host.top);
        XSync(x.d, False);
        ASSERT_TRUE(turnsPass(host, 3));
        close();
      } else {
        close();
        XUnmapWindow(x.d, host.top);
        XSync(x.d, False);
      }
      host.pump();
      EXPECT_TRUE(host.keyboardAlive()) << "closed: focus " << host.focused();
    }
    XMapWindow(x.d, host.top);
    XSync(x.d, False);
  }
}

// What the window passes on is what the input layer says it did not use: an open field uses every
// key that types into it and its editing keys; without a field, and for shortcuts, function keys
// and Tab, the key is the host's.
TEST(EditorKeys, TheFieldUsesKeysThatTypeAndLeavesTheOthersToTheHost) {
  constexpr uint32_t S = KelvorraUI::kModShift, C = KelvorraUI::kModCtrl;
  struct Case {
    const char* what;
    bool renaming;
    uint32_t key, mods;
    bool used;
  };
  const Case cases[] = {
      {"a letter types", true, 'a', 0, true},
      {"so does a shifted one", true, 'a', S, true},
      {"and space", true, ' ', 0, true},
      {"Ctrl+A selects all", true, 'a', C, true},
      {"Left moves the caret", true, KelvorraUI::kKeyLeft, S, true},
      {"Backspace", true, KelvorraUI::kKeyBackspace, 0, true},
      {"Delete", true, KelvorraUI::kKeyDelete, 0, true},
      {"End", true, KelvorraUI::kKeyEnd, 0, true},
      {"Ctrl+Q is a shortcut", true, 'q', C, false},
      {"Ctrl+Shift+S too", true, 's', C | S, false},
      {"Tab", true, KelvorraUI::kKeyTab, 0, false},
      {"F5", true, KelvorraUI::kKeyFirstSpecial + 4, 0, false},
      {"Up", true, KelvorraUI::kKeyUp, 0, false},
      {"without a field, space", false, ' ', 0, false},
      {"without a field, a letter", false, 'a', 0, false},
      {"without a field, Left", false, KelvorraUI::kKeyLeft, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KelvorraUI ui; // no window, no instance: only the answer counts
    ui.renaming = c.renaming;
    ui.editText = "Bass";
    ui.caret = ui.anchor = 4;
    EXPECT_EQ(ui.onKey(c.key, c.mods), c.used);
  }
  KelvorraUI ui;
  ui.renaming = true;
  EXPECT_TRUE(ui.onKey(KelvorraUI::kKeyReturn, 0)) << "Return closes the field";
  EXPECT_FALSE(ui.renaming);
  ui.renaming = true;
  EXPECT_TRUE(ui.onKey(KelvorraUI::kKeyEscape, 0)) << "Escape closes the field";
  EXPECT_FALSE(ui.renaming);
}

// The hover highlight and its hint end when the pointer leaves the window, and the panel shows
// what it showed before the pointer came; the grip is lit no more.
TEST_F(EditorFocus, HoverEndsWhenThePointerLeavesTheWindow) {
  Kelvorra& k = make();
  const Window parent = x.makeParent(720, 440);
  XWarpPointer(x.d, None, DefaultRootWindow(x.d), 0, 0, 0, 0, 1600, 1200);
  XSync(x.d, False);
  const Window view = open(k, parent);
  ASSERT_TRUE(turnsPass(3));
  const Image before = x.grab(view);
  ASSERT_GT(before.w, 0);
  struct Case {
    const char* what;
    float px, py;
    int outX, outY; // where the pointer goes, on the root window
  };
  const Case cases[] = {
      {"the grip, left to the right", kGripX, kGripY, 900, 430},
      {"Capture (a hint), left downwards", kCaptureX, kCaptureY, 100, 900},
      {"a knob, left far away", kTrimX, kTrimY, 1600, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XWarpPointer(x.d, None, view, 0, 0, 0, 0, int(c.px), int(c.py));
    XSync(x.d, False);
    EXPECT_TRUE(waitFor([&] { return differing(x.grab(view), before) > 0; })) << "hovered, it shows";
    XWarpPointer(x.d, None, DefaultRootWindow(x.d), 0, 0, 0, 0, c.outX, c.outY);
    XSync(x.d, False);
    int diff = -1;
    EXPECT_TRUE(waitFor([&] { return (diff = differing(x.grab(view), before)) == 0; }))
        << diff << " pixels still differ after the pointer left";
  }
}

} // namespace
