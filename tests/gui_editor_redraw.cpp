// The editor redraws only the regions of its kept frame that a state change touches. Over a
// scripted session (captures progressing on several rows, hovering, a rename, a scroll, a resize)
// the window's pixels after each such partial redraw must equal, exactly, what the same state drawn
// whole shows: after each step the X server exposes the window, which redraws it whole, and the
// two images read back from the server are compared. A region that misses anything a changed
// field paints leaves stale pixels there, which the whole redraw does not.
// Run under a virtual X display (ctest starts one with xvfb-run).
#include "core/Kelvorra.hpp"
#include "core/SavedState.hpp"
#include "plug_fixture.hpp"
#include "ui/KelvorraUI.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui_editor_x11.hpp" // last: Xlib's macros

namespace {

using namespace guitest;

struct Counts {
  uint64_t frames = 0, whole = 0, states = 0;
  uint64_t partial() const { return frames - whole; }
};

Counts countsOf(const KelvorraUI& ui) {
  return Counts{ui.framesDrawn.load(), ui.wholeFrames.load(), ui.statesShown.load()};
}

// The first pixels that differ at all, for the failure message.
std::string whereDiffering(const Image& a, const Image& b) {
  std::string where;
  int shown = 0;
  for (int y = 0; y < a.h && a.w == b.w && a.h == b.h && shown < 6; ++y)
    for (int x = 0; x < a.w && shown < 6; ++x) {
      const uint8_t *p = a.at(x, y), *q = b.at(x, y);
      if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) {
        where += " (" + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p[0]) + " " +
                 std::to_string(p[1]) + " " + std::to_string(p[2]) + " vs " + std::to_string(q[0]) + " " +
                 std::to_string(q[1]) + " " + std::to_string(q[2]) + ")";
        ++shown;
      }
    }
  return where;
}

class EditorRedraw : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    XSetErrorHandler(recordXError);
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE); // see gui_editor.cpp
  }

  void SetUp() override {
    ASSERT_NE(x.d, nullptr) << "no X display";
    xErrors = 0;
  }
  void TearDown() override {
    stopIdle();
    if (ui) {
      ui->Close();
      EXPECT_EQ(ui->xErrors.load(), 0) << "X errors on the editor's connection";
    }
    ui.reset();
    hosts.clear();
    EXPECT_EQ(xErrors.load(), 0) << "X errors";
  }

  // n instances publishing in the registry, the first with its editor open at w x h.
  void openWith(int n, int w, int h) {
    for (int i = 0; i < n; ++i) {
      hosts.push_back(std::make_unique<test::PlugHost>());
      Kelvorra& k = hosts.back()->k;
      k.GetParam(kelvorra::kCaptureLength)->Set(10); // captures outlast the test
    }
    idleThread = std::thread([this] { runIdle(); });
    parent = x.makeParent(w, h);
    ui = std::make_unique<KelvorraUI>();
    // A blinking caret changes the state between the two images of a comparison; the field's
    // regions are checked by typing and selecting instead.
    ui->blinkFrames = 1 << 30;
    ui->Open(parent, w, h, &hosts.front()->k);
    ASSERT_TRUE(waitFor([&] { return ui->framesDrawn.load() > 0; })) << "no frame drawn";
    ASSERT_TRUE(waitFor([&] { return (view = x.childOf(parent)) != 0; }));
  }

  // The instances' idle ticks (publishing in the registry, applying what the editor asked for),
  // every 20 ms as a host's timer would, except while a comparison holds idleLock: a tick that
  // came late (a starved thread under a sanitizer) must not change the state between the two
  // images of a comparison.
  void runIdle() {
    while (idleRunning.load()) {
      {
        std::lock_guard<std::mutex> lock(idleLock);
        for (auto& h : hosts) h->k.OnIdle();
        idleTicks.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void stopIdle() {
    idleRunning.store(false);
    if (idleThread.joinable()) idleThread.join();
  }
  // Waits for n whole ticks after this call.
  bool waitIdleTicks(uint64_t n) {
    const uint64_t from = idleTicks.load();
    return waitFor([&] { return idleTicks.load() >= from + n + 1; });
  }

  // Feeds every listening instance `seconds` of a loud sine, as their audio threads would.
  void play(double seconds) {
    const int blocks = int(std::lround(seconds * 48000 / 512));
    for (int b = 0; b < blocks; ++b)
      for (auto& h : hosts)
        if (h->k.captureActive.load() != 0)
          h->block(512,
                   [](long n, int) { return 0.35 * std::sin(2 * test::kPi * 220.0 * double(n) / 48000); });
  }

  // Waits until no frame has been drawn for a while.
  bool settle() {
    uint64_t last = ui->framesDrawn.load();
    int quietTurns = 0;
    return waitFor([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const uint64_t now = ui->framesDrawn.load();
      quietTurns = now == last ? quietTurns + 1 : 0;
      last = now;
      return quietTurns >= 3;
    });
  }

  // Reads the window once nothing has been drawn for a while and nothing is drawn while it is read.
  bool readStill(Image& img, Counts& c) {
    for (int i = 0; i < 10; ++i) {
      if (!settle()) return false;
      c = countsOf(*ui);
      img = x.grab(view);
      const Counts after = countsOf(*ui);
      if (after.frames == c.frames) return img.w > 0;
    }
    return false;
  }

  // After a step's change: waits for the editor to redraw it in part, then compares the window
  // with the whole redraw the X server's expose brings. `since`: the counts before the step.
  void expectPartialRedrawIsExact(const std::string& what, Counts since) {
    std::string retries; // why earlier pairs of images were not compared
    for (int attempt = 0; attempt < 8; ++attempt) {
      ASSERT_TRUE(waitFor([&] {
        const Counts c = countsOf(*ui);
        return c.whole == since.whole && c.partial() > since.partial();
      })) << what
          << ": no partial redraw (frames " << since.frames << " then " << countsOf(*ui).frames << ", whole "
          << since.whole << " then " << countsOf(*ui).whole << ")" << retries;
      Image partial, whole;
      Counts a, b;
      ASSERT_TRUE(readStill(partial, a)) << what << ": the window never held still";
      if (a.whole != since.whole) { // drawn whole meanwhile: wait for the next partial redraw
        retries += "; drawn whole before the first image";
        since = a;
        continue;
      }
      XClearArea(x.d, view, 0, 0, 0, 0, True); // an expose: the editor draws the whole frame
      XFlush(x.d);
      ASSERT_TRUE(waitFor([&] { return countsOf(*ui).whole > a.whole; })) << what << ": no whole redraw";
      ASSERT_TRUE(readStill(whole, b)) << what << ": the window never held still";
      if (b.states != a.states) { // the state moved on (a caret blink): compare its next partial redraw
        retries += "; the state changed";
        since = b;
        continue;
      }
      EXPECT_EQ(differing(partial, whole, 0), 0)
          << what << ": pixels after the partial redraw differ from the whole redraw at " << partial.w
          << " x " << partial.h << ":" << whereDiffering(partial, whole);
      return;
    }
    ADD_FAILURE() << what << ": the panel never held still long enough to compare" << retries;
  }

  // Runs act, then checks the partial redraw it causes, with the instances' ticks held once they
  // have published the step's change.
  void step(const std::string& what, const std::function<void()>& act) {
    const Counts before = countsOf(*ui);
    act();
    ASSERT_TRUE(waitIdleTicks(2)) << what << ": the idle ticks stopped";
    std::lock_guard<std::mutex> held(idleLock);
    expectPartialRedrawIsExact(what, before);
  }

  XHost x;
  std::vector<std::unique_ptr<test::PlugHost>> hosts;
  std::thread idleThread;
  std::atomic<bool> idleRunning{true};
  std::atomic<uint64_t> idleTicks{0};
  std::mutex idleLock;
  std::unique_ptr<KelvorraUI> ui;
  Window parent = 0, view = 0;
};

TEST_F(EditorRedraw, PartialRedrawsShowExactlyWhatAWholeRedrawShows) {
  openWith(8, 720, 440); // eight rows: the list scrolls
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(settle());
  float s = 1; // window pixels per panel unit
  const auto at = [&](float px, float py) { return std::pair<float, float>{px * s, py * s}; };
  const auto hover = [&](float px, float py) {
    const auto [wx, wy] = at(px, py);
    x.motion(view, wx, wy, 0, CurrentTime);
  };
  const auto click = [&](float px, float py, Time t) {
    const auto [wx, wy] = at(px, py);
    x.click(view, wx, wy, t);
  };

  step("three captures waiting for sound", [&] {
    for (int i : {0, 2, 3}) hosts[size_t(i)]->k.requestCapture();
    play(0.05); // the audio threads take the requests
  });
  step("three captures progressing", [&] { play(0.5); });
  step("three captures progressing further", [&] { play(0.8); });
  step("hovering a knob", [&] { hover(482, 107); });
  step("hovering a row's mode letter", [&] { hover(313, 302); });
  step("hovering the Capture block", [&] { hover(114, 103); });
  step("hovering the grip", [&] { hover(712, 432); });
  step("the pointer leaves the controls", [&] { hover(400, 200); });
  step("renaming the first row", [&] {
    click(174, 278, 1000);
    click(174, 278, 1150); // a double-click opens the field
  });
  step("typing into the field", [&] {
    for (KeySym k : {XK_m, XK_i, XK_x, XK_space, XK_b, XK_u, XK_s}) x.key(view, k);
  });
  step("selecting in the field", [&] {
    x.key(view, XK_Left, ShiftMask);
    x.key(view, XK_Left, ShiftMask);
  });
  step("the new name applied", [&] { x.key(view, XK_Return); });
  step("scrolled by one row", [&] {
    const auto [wx, wy] = at(400, 300);
    x.button(view, true, wx, wy, Button5, 2000);
    x.button(view, false, wx, wy, Button5, 2000);
  });
  step("progress on the scrolled list", [&] { play(0.4); });
  step("one capture cancelled", [&] { click(114, 103, 3000); });
  step("hovering the scroll bar's thumb", [&] { hover(714, 350); });
  step("the thumb dragged to the top", [&] {
    const auto [wx, wy] = at(714, 350);
    x.button(view, true, wx, wy, Button1, 3500);
    x.motion(view, wx, wy - 60, Button1Mask, 3510);
    x.button(view, false, wx, wy - 60, Button1, 3520);
  });
  step("the find field opened", [&] { click(120, 256, 5000); });
  step("a find typed: one row shown, the buttons renamed", [&] { x.key(view, XK_3); });
  step("only rows needing attention", [&] { click(420, 256, 6000); });
  step("the find cleared", [&] {
    click(120, 256, 7000);
    x.key(view, XK_Escape);
  });
  step("every row again", [&] { click(420, 256, 8000); });

  // A larger window: drawn whole at its new size, then partial redraws at a scale of 1.5.
  const uint64_t wholeBefore = ui->wholeFrames.load();
  XResizeWindow(x.d, parent, 1080, 660);
  XSync(x.d, False);
  ASSERT_TRUE(waitFor([&] {
    int w = 0, h = 0;
    return x.size(view, w, h) && w == 1080 && h == 660 && ui->wholeFrames.load() > wholeBefore;
  })) << "the new size is drawn whole";
  // The editor follows its host's frame for half a second after a change of size.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(settle());
  s = 1.5f;
  step("progress at a scale of 1.5", [&] { play(0.6); });
  step("hovering a button at a scale of 1.5", [&] { hover(462, 235); });
  step("hovering a row's Capture at a scale of 1.5", [&] { hover(671, 302); });
  step("scrolled back at a scale of 1.5", [&] {
    const auto [wx, wy] = at(400, 300);
    x.button(view, true, wx, wy, Button4, 4000);
    x.button(view, false, wx, wy, Button4, 4000);
  });

  // A taller window: the list shows every row, the footer below it.
  const uint64_t wholeTall = ui->wholeFrames.load();
  XResizeWindow(x.d, parent, 720, 728);
  XSync(x.d, False);
  ASSERT_TRUE(waitFor([&] {
    int w = 0, h = 0;
    return x.size(view, w, h) && w == 720 && h == 728 && ui->wholeFrames.load() > wholeTall;
  })) << "the taller size is drawn whole";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(settle());
  s = 1;
  step("progress in a taller window", [&] { play(0.6); });
  step("hovering the last row in a taller window", [&] { hover(313, 446); });
  step("hovering the grip below the longer list", [&] { hover(712, 720); });
}

} // namespace
