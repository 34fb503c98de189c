// The editor in a real X11 window (Xvfb, Mesa): a parent window stands in for the host's, the
// editor opens in it on its own thread, its pixels are read back from the X server and compared
// with the same state drawn offscreen, and synthetic X events drive it as a user would.
// Run under a virtual X display (ctest starts one with xvfb-run).
#include "core/Kelvorra.hpp"
#include "ui/KelvorraUI.hpp"
#include "ui/shot/Shot.hpp"

#include "plug_fixture.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui_editor_x11.hpp" // last: Xlib's macros

namespace {

using stui::PanelState;
using namespace guitest;

struct GtkLikeHost;

class EditorWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    XSetErrorHandler(recordXError);
    // Mesa's software driver is loaded and unloaded with each GL connection; kept loaded, the
    // leak checker can name (and its suppressions skip) what the driver keeps for itself.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    reference_ = std::make_unique<stui::shot::ShotRenderer>();
    if (!reference_->open(referenceError_)) reference_.reset();
  }
  static void TearDownTestSuite() { reference_.reset(); }

  void SetUp() override {
    ASSERT_NE(x.d, nullptr) << "no X display";
    ASSERT_TRUE(reference_) << "no offscreen GL: " << referenceError_;
    xErrors = 0;
  }
  void TearDown() override {
    for (auto& ui : editors) ui->Close();
    for (auto& ui : editors) EXPECT_EQ(ui->xErrors.load(), 0) << "X errors on an editor's connection";
    editors.clear(); // joined before their plug-ins go
    plugs.clear();
    EXPECT_EQ(xErrors.load(), 0) << "X errors";
  }

  Kelvorra& make() {
    plugs.push_back(std::make_unique<Kelvorra>(iplug::InstanceInfo{}));
    return *plugs.back();
  }
  // Opens an editor of k in a new parent window of w x h and waits for its first frame.
  KelvorraUI& open(Kelvorra& k, int w = 720, int h = 440) { return openIn(k, x.makeParent(w, h), w, h); }
  KelvorraUI& openIn(Kelvorra& k, Window parent, int w = 720, int h = 440) {
    editors.push_back(std::make_unique<KelvorraUI>());
    KelvorraUI& ui = *editors.back();
    ui.Open(parent, w, h, &k);
    EXPECT_TRUE(waitFor([&] { return ui.framesDrawn.load() > 0; })) << "no frame drawn";
    return ui;
  }
  Window viewOf(const KelvorraUI& ui) { return x.childOf(Window(ui.parent)); }
  void openField(Kelvorra& k, const GtkLikeHost& host, Window view, Time t);

  // What the window should show: a fresh build of k's state (nothing hovered) drawn offscreen.
  Image expected(Kelvorra& k, int w, int h, const std::function<void(KelvorraUI&)>& prepare = {}) {
    KelvorraUI probe;
    probe.plugin = &k;
    if (prepare) prepare(probe);
    PanelState s;
    probe.buildState(s);
    probe.plugin = nullptr;
    std::string error;
    Image img;
    EXPECT_TRUE(reference_->render(s, w, h, nullptr, error)) << error;
    img.w = w;
    img.h = h;
    img.rgb = reference_->gl().readRgb();
    return img;
  }
  // Waits until the editor's window shows what a fresh build of k draws.
  void expectShows(KelvorraUI& ui, Kelvorra& k, const std::string& what,
                   const std::function<void(KelvorraUI&)>& prepare = {}) {
    const Window view = viewOf(ui);
    int w = 0, h = 0;
    int diff = -1;
    const bool ok = waitFor([&] {
      if (!x.size(view, w, h)) return false;
      diff = differing(x.grab(view), expected(k, w, h, prepare));
      return diff == 0;
    });
    if (!ok) {
      const Image got = x.grab(view), want = expected(k, w, h, prepare);
      std::string where;
      for (int yy = 0, shown = 0; yy < got.h && got.w == want.w && got.h == want.h && shown < 8; ++yy)
        for (int xx = 0; xx < got.w && shown < 8; ++xx) {
          const uint8_t *g = got.at(xx, yy), *e = want.at(xx, yy);
          if (std::abs(g[0] - e[0]) > 4 || std::abs(g[1] - e[1]) > 4 || std::abs(g[2] - e[2]) > 4) {
            where += " (" + std::to_string(xx) + "," + std::to_string(yy) + ": " + std::to_string(g[0]) +
                     " " + std::to_string(g[1]) + " " + std::to_string(g[2]) + " vs " + std::to_string(e[0]) +
                     " " + std::to_string(e[1]) + " " + std::to_string(e[2]) + ")";
            ++shown;
          }
        }
      ADD_FAILURE() << what << ": " << diff << " pixels differ at " << w << " x " << h << ":" << where;
    }
  }

  XHost x;
  std::vector<std::unique_ptr<Kelvorra>> plugs;
  std::vector<std::unique_ptr<KelvorraUI>> editors;
  static std::unique_ptr<stui::shot::ShotRenderer> reference_;
  static std::string referenceError_;
};

std::unique_ptr<stui::shot::ShotRenderer> EditorWindow::reference_;
std::string EditorWindow::referenceError_;

// Panel points at scale 1 (the window fits the panel): Capture block, Trim knob, row 0's name,
// the list, the grip.
constexpr float kCaptureX = 114, kCaptureY = 103;
constexpr float kTrimX = 482, kTrimY = 107;
constexpr float kRowNameX = 174, kRowNameY = 278;
constexpr float kListX = 400, kListY = 300;
constexpr float kGripX = 712, kGripY = 432;

TEST_F(EditorWindow, OpensAsAChildOfTheHostsWindowAndShowsThePanel) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  ASSERT_NE(view, 0u) << "no child window in the host's window";
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(x.d, view, &hint));
  EXPECT_STREQ(hint.res_class, "Kelvorra");
  XFree(hint.res_name);
  XFree(hint.res_class);
  expectShows(ui, k, "the first frame");
}

TEST_F(EditorWindow, ClicksActAndTheNextFrameShowsTheirEffect) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  expectShows(ui, k, "before");
  x.click(view, kCaptureX, kCaptureY, 1000);
  ASSERT_TRUE(waitFor([&] { return k.captureActive.load() == 1; })) << "Capture: the instance listens";
  expectShows(ui, k, "listening");
  x.click(view, kCaptureX, kCaptureY, 3000);
  ASSERT_TRUE(waitFor([&] { return k.captureActive.load() == 0; })) << "Capture again cancels";
  expectShows(ui, k, "cancelled");
}

TEST_F(EditorWindow, AKnobDraggedEightyPixelsUpRisesByHalfItsRangeAndADoubleClickResetsIt) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  iplug::IParam* trim = k.GetParam(kelvorra::kTrim);
  struct Case {
    unsigned state; // X modifier state during the drag
    double want;
  };
  Time t = 1000;
  for (const Case& c : {Case{0, 1.0}, Case{ShiftMask, 0.6}}) {
    trim->SetNormalized(0.5);
    x.button(view, true, kTrimX, kTrimY, Button1, t);
    x.motion(view, kTrimX, kTrimY - 40, Button1Mask | c.state, t + 10);
    x.motion(view, kTrimX, kTrimY - 80, Button1Mask | c.state, t + 20);
    x.button(view, false, kTrimX, kTrimY - 80, Button1, t + 30, Button1Mask);
    EXPECT_TRUE(waitFor([&] { return std::abs(trim->GetNormalized() - c.want) < 1e-6; }))
        << "got " << trim->GetNormalized() << ", want " << c.want;
    t += 5000;
  }
  expectShows(ui, k, "the knob's new value");
  x.click(view, kTrimX, kTrimY, t);
  x.click(view, kTrimX, kTrimY, t + 200);
  EXPECT_TRUE(waitFor([&] { return trim->Value() == trim->GetDefault(); })) << "a double-click resets";
}

TEST_F(EditorWindow, TheWheelScrollsTheListThreeRowsPerNotch) {
  for (int i = 0; i < 11; ++i) make().StartIdleTimer(); // the tick publishes and beats
  Kelvorra& k = *plugs.front();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  for (int i = 0; i < 2; ++i) {
    x.button(view, true, kListX, kListY, Button5, 1000 + Time(i)); // wheel down
    x.button(view, false, kListX, kListY, Button5, 1000 + Time(i));
  }
  x.button(view, true, kTrimX, kTrimY, Button5, 2000); // over a knob: nothing
  expectShows(ui, k, "scrolled six rows", [](KelvorraUI& probe) { probe.firstRow = 6; });
}

TEST_F(EditorWindow, WithThePointerOverTheListEndAndPageUpMoveThroughIt) {
  for (int i = 0; i < 15; ++i) make().StartIdleTimer();
  Kelvorra& k = *plugs.front();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  x.motion(view, kListX, kListY, 0, 1000);
  x.key(view, XK_End);
  expectShows(ui, k, "the last page", [](KelvorraUI& probe) { probe.firstRow = 9; });
  x.key(view, XK_Page_Up);
  expectShows(ui, k, "a page up", [](KelvorraUI& probe) { probe.firstRow = 3; });
  x.motion(view, kTrimX, kTrimY, 0, 2000); // over a knob the keys are not the list's
  x.key(view, XK_Home);
  expectShows(ui, k, "unmoved", [](KelvorraUI& probe) {
    probe.firstRow = 3;
    probe.hoverCtrl = KelvorraUI::Ctrl::Knob;
    probe.hoverIndex = 0;
  });
}

TEST_F(EditorWindow, RenamingTakesKeysAndTextAndEnterApplies) {
  Kelvorra& k = make();
  k.StartIdleTimer();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  x.click(view, kRowNameX, kRowNameY, 1000);
  x.click(view, kRowNameX, kRowNameY, 1150); // a double-click opens the field
  for (KeySym s : {XK_k, XK_i, XK_c, XK_k}) x.key(view, s);
  x.key(view, XK_BackSpace);
  x.key(view, XK_Left);
  x.key(view, XK_Left, ShiftMask);
  x.key(view, XK_t);
  x.key(view, XK_Return);
  // "kick", Backspace: "kic"; Left, Shift+Left selects the "i"; "t" replaces it.
  ASSERT_TRUE(waitFor([&] { return k.displayName() == "ktc"; })) << k.displayName();
  expectShows(ui, k, "the new name");
}

// VST3's "X11EmbedWindowID" hosts expect an XEmbed client: the info property (version 0, no flags)
// on the editor's window, the embedder taken from the embedded notice, and the focus
// asked of the embedder when the rename field wants the keyboard.
TEST_F(EditorWindow, TheWindowIsAnXEmbedClientThatAsksItsEmbedderForTheFocus) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window parent = Window(ui.parent), view = viewOf(ui);
  const Window client = x.directChildOf(parent); // the editor's window in the host's: the XEmbed client
  const Atom info = XInternAtom(x.d, "_XEMBED_INFO", False), xembed = XInternAtom(x.d, "_XEMBED", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(x.d, client, info, 0, 2, False, AnyPropertyType, &type, &format, &items,
                               &after, &data),
            Success);
  ASSERT_TRUE(data) << "no _XEMBED_INFO on the editor's window";
  EXPECT_EQ(type, info);
  EXPECT_EQ(format, 32);
  ASSERT_EQ(items, 2u);
  const long* values = reinterpret_cast<const long*>(data); // Xlib hands 32-bit items as longs
  EXPECT_EQ(values[0], 0) << "protocol version";
  EXPECT_EQ(values[1], 0)
      << "flags: none (the view maps itself; an embedder refuses one already marked mapped)";
  XFree(data);

  const auto send = [&](long opcode, long data1) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = xembed;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = opcode;
    e.xclient.data.l[3] = data1;
    XSendEvent(x.d, client, False, NoEventMask, &e);
    XFlush(x.d);
  };
  // A window that does not hold the editor's is no embedder of it.
  send(0 /* XEMBED_EMBEDDED_NOTIFY */, long(x.makeParent(50, 50)));
  const uint64_t turns = ui.turns.load();
  ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turns + 3; }));
  EXPECT_EQ(ui.embedder.load(), 0u);
  send(0 /* XEMBED_EMBEDDED_NOTIFY */, long(parent));
  ASSERT_TRUE(waitFor([&] { return ui.embedder.load() == parent; })) << "the embedder is known";

  x.click(view, kRowNameX, kRowNameY, 1000);
  x.click(view, kRowNameX, kRowNameY, 1150); // the rename field opens and wants the keyboard
  XEvent got{};
  const bool asked = waitFor([&] {
    while (XCheckTypedWindowEvent(x.d, parent, ClientMessage, &got))
      if (got.xclient.message_type == xembed && got.xclient.data.l[1] == 3 /* XEMBED_REQUEST_FOCUS */)
        return true;
    return false;
  });
  EXPECT_TRUE(asked) << "the embedder is asked for the focus";
  send(4 /* XEMBED_FOCUS_IN */, 0);
  // An embedder holding the keyboard forwards keys to its client's window (GTK's socket does).
  for (KeySym s : {XK_o, XK_k}) x.key(client, s);
  x.key(view, XK_Return);
  EXPECT_TRUE(waitFor([&] { return k.displayName() == "ok"; })) << k.displayName();
}

TEST_F(EditorWindow, AnIdleEditorDrawsNothingNewUntilTheStateTheSizeOrAnExposureAsks) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  expectShows(ui, k, "settled");
  const uint64_t opened = ui.turns.load(); // the first size is drawn twice: let that pass
  ASSERT_TRUE(waitFor([&] { return ui.turns.load() >= opened + 3; }));
  const uint64_t frames = ui.framesDrawn.load(), turns = ui.turns.load();
  ASSERT_TRUE(waitFor([&] { return ui.turns.load() >= turns + 40; }));
  EXPECT_EQ(ui.framesDrawn.load(), frames) << "forty turns with nothing new drew nothing";

  XClearArea(x.d, view, 0, 0, 0, 0, True); // the X server asks for an exposure
  XFlush(x.d);
  EXPECT_TRUE(waitFor([&] { return ui.framesDrawn.load() > frames; })) << "an exposure redraws";
  expectShows(ui, k, "after the exposure");

  const uint64_t before = ui.framesDrawn.load();
  k.GetParam(kelvorra::kCaptureLength)->Set(7); // the host automates a parameter
  EXPECT_TRUE(waitFor([&] { return ui.framesDrawn.load() > before; })) << "a changed state redraws";
  expectShows(ui, k, "the new value");
}

TEST_F(EditorWindow, TheWindowFollowsTheHostsFrameAndTheStoredSizeKeepsTheProportion) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window parent = Window(ui.parent), view = viewOf(ui);
  expectShows(ui, k, "720 x 440");
  const uint64_t turns = ui.turns.load(); // let the first settle at the opening size pass
  ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turns + 45; }));
  XResizeWindow(x.d, parent, 1440, 440);
  XFlush(x.d);
  int w = 0, h = 0;
  ASSERT_TRUE(waitFor([&] { return x.size(view, w, h) && w == 1440 && h == 440; })) << w << " x " << h;
  expectShows(ui, k, "centred with bars left and right");
  // Held for half a second, the new width is followed with the height that keeps 720:440.
  EXPECT_TRUE(waitFor([&] { return k.editorWidth.load() == 1440 && k.editorHeight.load() == 880; }))
      << k.editorWidth.load() << " x " << k.editorHeight.load();
}

// Shrinking exposes nothing, so no exposure asks for another frame. Where the GL drawable takes
// the window's new size only after a frame (Mesa's software renderer under some hosts), the first
// frame at a new size lands in the old buffer: the editor draws once more on the next turn.
TEST_F(EditorWindow, AfterTheHostResizesTheFrameTheWindowShowsThePanelAtTheNewSize) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k, 1080, 660);
  const Window parent = Window(ui.parent), view = viewOf(ui);
  expectShows(ui, k, "1080 x 660");
  const struct { int w, h; } sizes[] = {{900, 550}, {720, 440}, {700, 600}};
  for (const auto& size : sizes) {
    const uint64_t before = ui.framesDrawn.load();
    XResizeWindow(x.d, parent, unsigned(size.w), unsigned(size.h));
    XFlush(x.d);
    int w = 0, h = 0;
    ASSERT_TRUE(waitFor([&] { return x.size(view, w, h) && w == size.w && h == size.h; })) << w << " x " << h;
    expectShows(ui, k, "resized to " + std::to_string(size.w) + " x " + std::to_string(size.h));
    const uint64_t turns = ui.turns.load();
    ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turns + 5; }));
    EXPECT_GE(ui.framesDrawn.load(), before + 2) << "the new size is drawn again on the following turn";
  }
}

TEST_F(EditorWindow, TheGripResizesTheWindowWhileItIsDragged) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  expectShows(ui, k, "before");
  x.button(view, true, kGripX, kGripY, Button1, 1000);
  x.motion(view, kGripX + 72, kGripY, Button1Mask, 1010);
  int w = 0, h = 0;
  EXPECT_TRUE(waitFor([&] { return x.size(view, w, h) && w == 792 && h == 484; })) << w << " x " << h;
  EXPECT_TRUE(waitFor([&] { return k.editorWidth.load() == 792 && k.editorHeight.load() == 484; }));
  x.button(view, false, kGripX + 72, kGripY, Button1, 1020, Button1Mask);
}

TEST_F(EditorWindow, ClosingDuringAKnobDragEndsItAndDuringARenameDropsIt) {
  Kelvorra& k = make();
  k.runRemote(int64_t(std::time(nullptr)));
  KelvorraUI& ui = open(k);
  const Window view = viewOf(ui);
  x.button(view, true, kTrimX, kTrimY, Button1, 1000);
  x.motion(view, kTrimX, kTrimY - 20, Button1Mask, 1010);
  ASSERT_TRUE(waitFor([&] { return k.GetParam(kelvorra::kTrim)->GetNormalized() > 0.55; }));
  ui.Close();
  EXPECT_FALSE(ui.knobDrag) << "the gesture ended before the window went";
  EXPECT_EQ(ui.dragParam, -1);

  KelvorraUI& again = open(k);
  const Window view2 = viewOf(again);
  x.click(view2, kRowNameX, kRowNameY, 5000);
  x.click(view2, kRowNameX, kRowNameY, 5100);
  x.key(view2, XK_z);
  ASSERT_TRUE(waitFor([&] {
    // Only the editor thread touches the field; its next frame shows it in the own row.
    const Image img = x.grab(view2);
    return img.w > 0 && differing(img, expected(k, img.w, img.h)) > 0;
  }));
  again.Close();
  EXPECT_FALSE(again.renaming);
  EXPECT_EQ(k.displayName(), "Instance 1") << "the rename is dropped, not applied";
}

TEST_F(EditorWindow, TwoEditorsOfTwoInstancesRunAtOnceEachOnItsOwnInstance) {
  Kelvorra& a = make();
  Kelvorra& b = make();
  KelvorraUI& ua = open(a);
  KelvorraUI& ub = open(b);
  expectShows(ua, a, "editor a");
  expectShows(ub, b, "editor b");
  x.click(viewOf(ub), kCaptureX, kCaptureY, 1000);
  ASSERT_TRUE(waitFor([&] { return b.captureActive.load() == 1; }));
  EXPECT_EQ(a.captureActive.load(), 0u);
  expectShows(ub, b, "b listens");
  expectShows(ua, a, "a unchanged");
}

TEST_F(EditorWindow, OpeningAndClosingAHundredTimesLeavesNothingBehind) {
  Kelvorra& k = make();
  const Window parent = x.makeParent(720, 440);
  // The first opening loads the GL driver for good; count from after it.
  int fds = -1, threads = -1;
  for (int i = 0; i < 101; ++i) {
    KelvorraUI ui;
    ui.Open(parent, 720, 440, &k);
    ASSERT_TRUE(waitFor([&] { return ui.framesDrawn.load() > 0; })) << "opening " << i;
    ui.Close();
    EXPECT_EQ(ui.xErrors.load(), 0) << "opening " << i;
    EXPECT_TRUE(waitFor([&] { return x.directChildOf(parent) == 0; })) << "the child window is gone";
    if (i == 0) {
      fds = openFds();
      threads = threadCount();
    }
  }
  EXPECT_EQ(openFds(), fds) << "file descriptors (X connections) left open";
  EXPECT_EQ(threadCount(), threads) << "threads left running";
}

TEST_F(EditorWindow, AHostThatDestroysItsWindowBeforeClosingTheEditorLivesOn) {
  Kelvorra& k = make();
  KelvorraUI& ui = open(k);
  const Window parent = Window(ui.parent);
  XDestroyWindow(x.d, parent); // the editor's child window goes with it
  XSync(x.d, False);
  const uint64_t turn = ui.turns.load();
  // The editor's next turns ask the server about windows that are gone: the errors stay on its
  // own connection, and the host's handler (this test's, which TearDown checks) sees none.
  ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turn + 10; }));
  ui.Close();
  EXPECT_GT(ui.xErrors.load(), 0) << "the editor did meet the missing window";
  editors.clear();
  // The process and its X connections go on: another editor opens as usual.
  KelvorraUI& again = open(k);
  expectShows(again, k, "an editor after the lost one");
}

// An embedder that redirects what happens to its window's children, as GTK's socket (Ardour's
// plug-in window) does: it learns of the editor's window from its CreateNotify, finds XEmbed info
// that does not say "mapped", and maps the window when the editor asks for it (a MapRequest).
TEST_F(EditorWindow, InAnEmbedderThatRedirectsItsChildrenTheEditorAsksToBeMappedAndShows) {
  Kelvorra& k = make();
  const Window parent = x.makeParent(720, 440);
  XSelectInput(x.d, parent, SubstructureNotifyMask | SubstructureRedirectMask);
  XSync(x.d, False);
  editors.push_back(std::make_unique<KelvorraUI>());
  KelvorraUI& ui = *editors.back(); // nothing is drawn until the embedder maps the window
  ui.Open(parent, 720, 440, &k);
  const Atom info = XInternAtom(x.d, "_XEMBED_INFO", False);
  long flags = -1;
  bool asked = false;
  ASSERT_TRUE(waitFor([&] {
    while (XPending(x.d)) {
      XEvent e;
      XNextEvent(x.d, &e);
      if (e.type == CreateNotify && e.xcreatewindow.parent == parent) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x.d, e.xcreatewindow.window, info, 0, 2, False, info, &type, &format, &items,
                               &after, &data) == Success &&
            data && items == 2)
          flags = reinterpret_cast<const long*>(data)[1];
        if (data) XFree(data);
      } else if (e.type == MapRequest && e.xmaprequest.parent == parent) {
        asked = true;
        XMapWindow(x.d, e.xmaprequest.window);
      } else if (e.type == ConfigureRequest && e.xconfigurerequest.parent == parent) {
        XWindowChanges c{};
        c.width = e.xconfigurerequest.width;
        c.height = e.xconfigurerequest.height;
        XConfigureWindow(x.d, e.xconfigurerequest.window, CWWidth | CWHeight, &c);
      }
    }
    XFlush(x.d);
    return asked;
  })) << "the editor never asked to be mapped";
  EXPECT_EQ(flags, 0) << "XEmbed info at creation: present, not saying mapped";
  expectShows(ui, k, "mapped by its embedder");
}

// ---- in a GTK host's windows: keyboard focus and hiding ------------------------------------------

// A host laid out as GTK lays out Ardour: a main window and a plug-in window, both top-level, each
// with a focus window of its own (GTK keeps the X focus on an input-only child of the top-level,
// which is no ancestor of the view), and the editor's view in a container inside the plug-in
// window, which is transient for the main window. No window manager.
struct GtkLikeHost {
  XHost& x;
  Window main = 0, mainFocus = 0;           // the host's main window and its focus window
  Window top = 0, topFocus = 0, holder = 0; // the plug-in window, its focus window, the view's parent

  explicit GtkLikeHost(XHost& host) : x(host) {
    Display* d = x.d;
    const Window root = DefaultRootWindow(d);
    main = XCreateSimpleWindow(d, root, 1500, 0, 300, 200, 0, 0, 0);
    top = XCreateSimpleWindow(d, root, 0, 0, 740, 480, 0, 0, 0);
    x.windows.push_back(main);
    x.windows.push_back(top);
    mainFocus = focusWindowOf(main);
    topFocus = focusWindowOf(top);
    holder = XCreateSimpleWindow(d, top, 10, 30, 720, 440, 0, 0, 0);
    XSetTransientForHint(d, top, main);
    XSelectInput(d, main, KeyPressMask);
    XSelectInput(d, mainFocus, KeyPressMask);
    XMapWindow(d, holder);
    XMapWindow(d, main);
    XMapWindow(d, top);
    XSync(d, False);
  }
  Window focusWindowOf(Window w) {
    XSetWindowAttributes none{};
    const Window f = XCreateWindow(x.d, w, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &none);
    XMapWindow(x.d, f);
    return f;
  }
  Window focused() const {
    Window f = 0;
    int revert = 0;
    XGetInputFocus(x.d, &f, &revert);
    return f;
  }
  void focus(Window w, int revertTo = RevertToParent) {
    XSetInputFocus(x.d, w, revertTo, CurrentTime);
    XSync(x.d, False);
  }
  bool viewable(Window w) const {
    XWindowAttributes a;
    return XGetWindowAttributes(x.d, w, &a) && a.map_state == IsViewable;
  }
  // Key presses the host's main window (or its focus window) received since the last call.
  int keysAtMain() {
    int n = 0;
    XEvent e;
    while (XCheckTypedEvent(x.d, KeyPress, &e))
      if (e.xkey.window == main || e.xkey.window == mainFocus) ++n;
    return n;
  }
};

// Opens the rename field on the own row with a double-click and waits for it to take the focus
// and to be drawn (the next press meets the frame's regions).
void EditorWindow::openField(Kelvorra& k, const GtkLikeHost& host, Window view, Time t) {
  x.click(view, kRowNameX, kRowNameY, t);
  x.click(view, kRowNameX, kRowNameY, t + 150);
  ASSERT_TRUE(waitFor([&] { return host.focused() == view; })) << "the field took the keyboard";
  ASSERT_TRUE(waitFor([&] {
    const Image img = x.grab(view);
    return img.w > 0 && differing(img, expected(k, img.w, img.h)) > 0;
  })) << "the field is drawn";
}

// Whoever had the X focus when the field opened has it again once the field closes, whether it
// is one of the view's ancestors or not; a window that has gone meanwhile leaves it to the
// host's window the view sits in.
TEST_F(EditorWindow, ClosingTheFieldGivesTheFocusBackToTheWindowThatHadIt) {
  Kelvorra& k = make();
  k.runRemote(int64_t(std::time(nullptr)));
  GtkLikeHost host(x);
  KelvorraUI& ui = openIn(k, host.holder);
  const Window view = viewOf(ui);
  enum class Closer { Return, Escape, PressElsewhere };
  enum class Had { TopFocus, MainFocus, GoneWindow };
  struct Case {
    Closer closer;
    Had had;
    KeySym typed;
    const char* wantName; // after the field closed
  };
  const Case cases[] = {
      {Closer::Return, Had::TopFocus, XK_a, "a"},         {Closer::Escape, Had::TopFocus, XK_b, "a"},
      {Closer::PressElsewhere, Had::TopFocus, XK_c, "c"}, {Closer::Return, Had::MainFocus, XK_d, "d"},
      {Closer::Escape, Had::GoneWindow, XK_e, "d"},
  };
  Time t = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "closer " << int(c.closer) << ", focus had by " << int(c.had));
    Window had = c.had == Had::MainFocus ? host.mainFocus : host.topFocus;
    if (c.had == Had::GoneWindow) had = host.focusWindowOf(host.top);
    host.focus(had);
    openField(k, host, view, t);
    if (c.had == Had::GoneWindow) {
      XDestroyWindow(x.d, had);
      XSync(x.d, False);
    }
    x.key(view, c.typed); // replaces the whole name
    switch (c.closer) {
    case Closer::Return:
      x.key(view, XK_Return);
      break;
    case Closer::Escape:
      x.key(view, XK_Escape);
      break;
    case Closer::PressElsewhere:
      x.click(view, kListX, kListY, t + 1000);
      break;
    }
    const Window want = c.had == Had::GoneWindow ? host.holder : had;
    EXPECT_TRUE(waitFor([&] { return host.focused() == want; }))
        << "focus on " << host.focused() << ", want " << want << " (view " << view << ")";
    EXPECT_TRUE(waitFor([&] { return k.displayName() == c.wantName; })) << k.displayName();
    expectShows(ui, k, "the field closed"); // and the next presses meet that frame's regions
    t += 5000;
  }
}

// The user clicks into the host while the field is open (the host takes the focus), then into the
// field again: the field has the keyboard back, real keys reach it, and closing it gives the focus
// back to the host's window it was last taken from.
TEST_F(EditorWindow, AFieldWhoseKeyboardTheHostTookTakesItBackWhenPressed) {
  Kelvorra& k = make();
  k.runRemote(int64_t(std::time(nullptr)));
  GtkLikeHost host(x);
  KelvorraUI& ui = openIn(k, host.holder);
  const Window view = viewOf(ui);
  host.focus(host.topFocus);
  openField(k, host, view, 1000);
  host.focus(host.mainFocus);                // the user is in the host's main window
  x.click(view, kRowNameX, kRowNameY, 3000); // and back in the field: the caret goes to the end
  ASSERT_TRUE(waitFor([&] { return host.focused() == view; })) << "focus on " << host.focused();
  // A real keyboard (XTEST): the keys go wherever the X focus is.
  ASSERT_EQ(std::system("xdotool key --delay 20 x Return"), 0);
  EXPECT_TRUE(waitFor([&] { return k.displayName() == "Instance 1x"; })) << k.displayName();
  EXPECT_TRUE(waitFor([&] { return host.focused() == host.mainFocus; }))
      << "focus on " << host.focused() << ", want the main window's " << host.mainFocus;
  expectShows(ui, k, "the field closed");
}

// Hosts hide a plug-in window by unmapping their top-level window; the view stays mapped in it.
// With the field open, hiding drops the field as closing does and hands the keyboard to a window
// that can take it: the one that had it while viewable, else the window the hidden one is
// transient for. Shown again, the editor shows no field and typed keys go to the host.
TEST_F(EditorWindow, HidingTheHostsWindowWithTheFieldOpenDropsItAndLeavesTheFocusWithTheHost) {
  Kelvorra& k = make();
  k.runRemote(int64_t(std::time(nullptr)));
  GtkLikeHost host(x);
  KelvorraUI& ui = openIn(k, host.holder);
  const Window view = viewOf(ui);
  struct Case {
    Window had, want; // focus when the field opened, focus once hidden
  };
  const Case cases[] = {{host.mainFocus, host.mainFocus}, {host.topFocus, host.main}};
  Time t = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "focus had by " << c.had);
    host.focus(c.had);
    openField(k, host, view, t);
    x.key(view, XK_z);
    ASSERT_TRUE(waitFor([&] { // the field, holding "z", is on screen
      const Image img = x.grab(view);
      return img.w > 0 && differing(img, expected(k, img.w, img.h)) > 0;
    }));
    XUnmapWindow(x.d, host.top);
    XSync(x.d, False);
    EXPECT_TRUE(waitFor([&] { return host.focused() == c.want; }))
        << "focus on " << host.focused() << ", want " << c.want;
    EXPECT_TRUE(host.viewable(host.focused()));

    XMapWindow(x.d, host.top);
    XSync(x.d, False);
    expectShows(ui, k, "shown again without the field");
    EXPECT_EQ(host.focused(), c.want) << "showing again gives the editor no keyboard";
    host.keysAtMain();
    // A real keyboard (XTEST): Return and Escape would close a field still listening.
    ASSERT_EQ(std::system("xdotool key --delay 20 y Return space Escape"), 0);
    int keys = 0;
    EXPECT_TRUE(waitFor([&] { return (keys += host.keysAtMain()) == 4; }))
        << keys << " of 4 keys reached the host";
    const uint64_t turns = ui.turns.load();
    ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turns + 5; }));
    EXPECT_EQ(k.displayName(), "Instance 1") << "nothing was applied";
    expectShows(ui, k, "still no field");
    t += 5000;
  }
}

// On a bare X server (no window manager: kiosks, minimal sessions) the focus is often PointerRoot,
// keys going to the window under the pointer. The field gives the focus back as it was, PointerRoot
// included; when the window that had it is gone or hidden and no host window that can be seen can
// take it, the focus goes to PointerRoot. It never ends on None, where no key reaches anybody.
TEST_F(EditorWindow, OnABareServerTheFocusGoesBackAsItWasAndNeverToNone) {
  Kelvorra& k = make();
  k.runRemote(int64_t(std::time(nullptr)));
  GtkLikeHost host(x);
  KelvorraUI& ui = openIn(k, host.holder);
  const Window view = viewOf(ui);
  enum class Closer { Return, Escape, Hide };
  struct Case {
    const char* what;
    Window had;      // the focus when the field opens
    Closer closer;   // how the field closes
    bool mainHidden; // the host's main window is hidden too (nothing of the host can be seen)
    Window want;     // the focus afterwards
  };
  const Case cases[] = {
      {"PointerRoot, Return", PointerRoot, Closer::Return, false, PointerRoot},
      {"PointerRoot, Escape", PointerRoot, Closer::Escape, false, PointerRoot},
      {"PointerRoot, the host hides the plug-in window", PointerRoot, Closer::Hide, false, PointerRoot},
      {"PointerRoot, everything hidden", PointerRoot, Closer::Hide, true, PointerRoot},
      {"the plug-in window's own, everything hidden", host.topFocus, Closer::Hide, true, PointerRoot},
      {"the main window's, hidden with everything", host.mainFocus, Closer::Hide, true, PointerRoot},
      {"the main window's, Return", host.mainFocus, Closer::Return, false, host.mainFocus},
  };
  Time t = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.focus(c.had);
    openField(k, host, view, t);
    x.key(view, XK_q);
    switch (c.closer) {
    case Closer::Return:
      x.key(view, XK_Return);
      break;
    case Closer::Escape:
      x.key(view, XK_Escape);
      break;
    case Closer::Hide:
      if (c.mainHidden) XUnmapWindow(x.d, host.main);
      XUnmapWindow(x.d, host.top);
      XSync(x.d, False);
      break;
    }
    EXPECT_TRUE(waitFor([&] { return host.focused() == c.want; }))
        << "focus on " << host.focused() << ", want " << c.want << " (view " << view << ")";
    const uint64_t turns = ui.turns.load();
    ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turns + 5; }));
    EXPECT_EQ(host.focused(), c.want) << "the focus stays where it was given";
    EXPECT_NE(host.focused(), Window(None));
    if (c.closer == Closer::Hide) {
      XMapWindow(x.d, host.main);
      XMapWindow(x.d, host.top);
      XSync(x.d, False);
      expectShows(ui, k, "shown again without the field");
      EXPECT_EQ(host.focused(), c.want) << "showing again gives the editor no keyboard";
    } else {
      expectShows(ui, k, "the field closed");
    }
    t += 5000;
  }
}

// Some hosts take the editor away when they hide its window (VST3 removed, CLAP hide and destroy)
// and only then unmap the window. Closing with the field open gives the focus back before the
// window goes; the host's window that had it must not take the keyboard down to None with it when
// it is hidden a moment later, even when the host had given it the focus reverting to None.
TEST_F(EditorWindow, AHostThatClosesTheEditorAndThenHidesItsWindowKeepsAKeyboard) {
  Kelvorra& k = make();
  k.runRemote(int64_t(std::time(nullptr)));
  GtkLikeHost host(x);
  struct Case {
    const char* what;
    Window had;
    int revertTo;
    Window want; // the focus once the window is hidden
  };
  const Case cases[] = {
      {"PointerRoot", PointerRoot, RevertToParent, PointerRoot},
      {"the plug-in window's, reverting to its parent", host.topFocus, RevertToParent, PointerRoot},
      {"the plug-in window's, reverting to none", host.topFocus, RevertToNone, PointerRoot},
      {"the main window's, reverting to none", host.mainFocus, RevertToNone, host.mainFocus},
  };
  Time t = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KelvorraUI& ui = openIn(k, host.holder);
    const Window view = viewOf(ui);
    host.focus(c.had, c.revertTo);
    openField(k, host, view, t);
    x.key(view, XK_q);
    ui.Close();
    XUnmapWindow(x.d, host.top);
    XSync(x.d, False);
    EXPECT_EQ(host.focused(), c.want);
    EXPECT_NE(host.focused(), Window(None));
    EXPECT_EQ(k.displayName(), "Instance 1") << "closing drops the field";
    XMapWindow(x.d, host.top);
    XSync(x.d, False);
    editors.clear();
    t += 5000;
  }
}

// The host hides its window during a capture: the progress changes every block, but nothing is
// drawn until the window is shown again, and then the current state is.
TEST_F(EditorWindow, WhileTheHostsWindowIsHiddenTheEditorDrawsNothingAndOnShowingTheCurrentFrame) {
  test::PlugHost audio;
  Kelvorra& k = audio.k;
  k.GetParam(kelvorra::kCaptureLength)->Set(10); // the longest: the capture outlasts the test
  GtkLikeHost host(x);
  KelvorraUI& ui = openIn(k, host.holder);
  const auto sine = [](long n, int) { return 0.5 * std::sin(2 * test::kPi * 220.0 * double(n) / 48000.0); };
  k.requestCapture();
  // One 10 ms frame of audio per turn of the editor: the progress moves every turn, and the
  // capture stays far from its end however slowly the turns come.
  const auto feedFor = [&](uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t turn = ui.turns.load();
      audio.block(480, sine);
      ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turn; }));
    }
  };
  uint64_t frames = ui.framesDrawn.load();
  feedFor(20);
  EXPECT_GT(ui.framesDrawn.load(), frames + 5) << "visible, the progress is drawn";

  XUnmapWindow(x.d, host.top);
  XSync(x.d, False);
  const uint64_t turns = ui.turns.load();
  ASSERT_TRUE(waitFor([&] { return ui.turns.load() > turns + 2; })); // the editor has read the unmap
  frames = ui.framesDrawn.load();
  const float progress = k.captureProgress.load();
  feedFor(40);
  EXPECT_GT(k.captureProgress.load(), progress) << "the capture went on";
  EXPECT_EQ(ui.framesDrawn.load(), frames) << "hidden, nothing was drawn";

  XMapWindow(x.d, host.top);
  XSync(x.d, False);
  EXPECT_TRUE(waitFor([&] { return ui.framesDrawn.load() > frames; })) << "shown, a frame is drawn";
  expectShows(ui, k, "the capture's progress when shown");
  ui.Close(); // before the instance goes with this scope
}

// ---- the plug-in's OpenWindow and CloseWindow ----------------------------------------------------

TEST_F(EditorWindow, OpenWindowOpensAtTheStoredSizeWhenItIsOneAndReplacesAnEditorLeftOpen) {
  struct Case {
    int storedW, storedH, wantW, wantH;
  };
  for (const Case& c : {Case{99, 500, 720, 440}, Case{1080, 660, 1080, 660}, Case{720, 99, 720, 440}}) {
    SCOPED_TRACE(testing::Message() << c.storedW << " x " << c.storedH);
    plugs.clear();
    Kelvorra& k = make();
    k.editorWidth = c.storedW;
    k.editorHeight = c.storedH;
    const Window parent = x.makeParent(c.wantW, c.wantH);
    EXPECT_EQ(k.OpenWindow(reinterpret_cast<void*>(parent)), reinterpret_cast<void*>(parent));
    ASSERT_NE(k.editor, nullptr);
    EXPECT_EQ(k.GetEditorWidth(), c.wantW);
    EXPECT_EQ(k.GetEditorHeight(), c.wantH);
    ASSERT_TRUE(waitFor([&] { return k.editor->framesDrawn.load() > 0; }));
    expectShows(*k.editor, k, "opened");

    k.OpenWindow(reinterpret_cast<void*>(parent)); // the host opens again without closing
    ASSERT_NE(k.editor, nullptr);
    ASSERT_TRUE(waitFor([&] { return k.editor->framesDrawn.load() > 0; }));
    Window root = 0, up = 0, *children = nullptr;
    unsigned n = 0;
    EXPECT_TRUE(waitFor([&] {
      if (children) XFree(children);
      children = nullptr;
      return XQueryTree(x.d, parent, &root, &up, &children, &n) && n == 1;
    })) << "one child window: the first editor is gone";
    if (children) XFree(children);
    k.CloseWindow();
    EXPECT_EQ(k.editor, nullptr);
    EXPECT_TRUE(waitFor([&] { return x.directChildOf(parent) == 0; }));
  }
}

TEST_F(EditorWindow, WithoutAnXServerOpenWindowSaysSoAndThePlugInRunsOn) {
  Kelvorra& k = make();
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":64999", 1); // no server there
  void* const opened = k.OpenWindow(reinterpret_cast<void*>(uintptr_t(x.makeParent(720, 440))));
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(opened, nullptr) << "the host is told that no editor opened";
  k.CloseWindow(); // a host may still close it
  k.OnIdle();
}

TEST_F(EditorWindow, DestroyingThePlugInClosesItsEditorBeforeItsSlotIsReleased) {
  Kelvorra& other = make();
  Kelvorra& k = make();
  const int slot = k.client.slotIndex();
  ASSERT_GE(slot, 0);
  const Window parent = x.makeParent(720, 440);
  k.OpenWindow(reinterpret_cast<void*>(parent));
  ASSERT_TRUE(waitFor([&] { return k.editor->framesDrawn.load() > 0; }));
  plugs.pop_back(); // the host deletes the instance with its editor open
  EXPECT_TRUE(waitFor([&] { return x.directChildOf(parent) == 0; }));
  EXPECT_EQ(stage::shm::load(other.client.slotAt(slot)->owner), 0u) << "the slot was released";
}

} // namespace
