// Our host in its Linux-host modes, with the editor open in our host's window on a virtual X
// display: like Ardour (VST3: IRunLoop only through the editor's IPlugFrame) and like qtractor
// (CLAP: a request_callback that does nothing). While the user works in the editor the host's main
// thread does only what those hosts do: its run loop's or timer's turn and its window's events,
// and no other call into the plug-in. What the editor asks for must still reach the host, on that
// thread: the grip's new size, the parameter gestures, and the project-modified notice.
// Run under a virtual X display (ctest starts one with xvfb-run).
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/EditorWindow.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <set>
#include <string>

#include "gui_editor_x11.hpp" // last: Xlib's macros

namespace {

using namespace guitest;

// Panel points at scale 1 (the editor opens at 720 x 440): the Trim knob, the grip.
constexpr int kTrimX = 482, kTrimY = 107;
constexpr int kGripX = 712, kGripY = 432;

struct Mode {
  const char* name;
  bool vst3;
  host::HostLike like;
};
void PrintTo(const Mode& m, std::ostream* os) {
  *os << m.name;
}

class HostModes : public ::testing::TestWithParam<Mode> {
protected:
  static void SetUpTestSuite() { XSetErrorHandler(recordXError); }

  // The host's main-thread turn in these hosts: timers (the run loop's, CLAP timer-support, and
  // for CLAP the flushes the editor asked for), then the window's events.
  void turn() {
    plugin->idle();
    window.pump();
  }
  // Turns about every 5 ms until pred holds or the deadline passes.
  bool turnUntil(const std::function<bool()>& pred, double seconds = 20) {
    return waitFor(
        [&] {
          turn();
          return pred();
        },
        seconds);
  }

  XHost x;
  test::ShippedSegment shipped;
  std::unique_ptr<host::HostedPlugin> plugin;
  host::EditorWindow window;
};

TEST_P(HostModes, TheGripGesturesAndChangesReachTheHostOnItsMainThread) {
  const Mode mode = GetParam();
  ASSERT_NE(x.d, nullptr) << "no X display";
  ASSERT_TRUE(shipped.mapped);
  const std::set<uint64_t> before = shipped.owners();
  std::string error;
  plugin = mode.vst3 ? host::loadVst3(KELVORRA_VST3_BUNDLE, error, mode.like)
                     : host::loadClap(KELVORRA_CLAP_MODULE, error, mode.like);
  ASSERT_TRUE(plugin) << error;
  ASSERT_TRUE(window.open(*plugin, "Kelvorra", error)) << error;
  const Window frame = Window(window.window());
  Window view = 0;
  ASSERT_TRUE(turnUntil([&] { return (view = x.childOf(frame)) != 0; })) << "no editor in the host's window";
  // The panel's track area is drawn: the editor handles input from now on.
  ASSERT_TRUE(turnUntil([&] {
    const Image img = x.grab(view);
    if (img.w < 200) return false;
    const uint8_t* p = img.at(180, 210);
    return std::abs(p[0] - 22) <= 4 && std::abs(p[1] - 29) <= 4 && std::abs(p[2] - 35) <= 4;
  })) << "the panel is not drawn";

  // A drag on the Trim knob: a whole gesture with its values.
  Time t = 1000;
  x.button(view, true, kTrimX, kTrimY, Button1, t);
  x.motion(view, kTrimX, kTrimY - 20, Button1Mask, t + 10);
  x.motion(view, kTrimX, kTrimY - 40, Button1Mask, t + 20);
  x.button(view, false, kTrimX, kTrimY - 40, Button1, t + 30, Button1Mask);
  host::EditorActivity a;
  EXPECT_TRUE(turnUntil([&] {
    a = plugin->editorActivity();
    return a.gesturesEnded >= 1 && a.gesturesEnded == a.gesturesBegun && a.values >= 1;
  })) << a.gesturesBegun
      << " begun, " << a.values << " values, " << a.gesturesEnded << " ended";
  EXPECT_FALSE(a.offMainThread) << "a gesture or resize call reached the host off its main thread";

  // The grip: the host's window takes the new size within a second.
  t += 1000;
  x.button(view, true, kGripX, kGripY, Button1, t);
  x.motion(view, kGripX + 72, kGripY, Button1Mask, t + 10);
  x.button(view, false, kGripX + 72, kGripY, Button1, t + 20, Button1Mask);
  const auto released = Clock::now();
  int w = 0, h = 0;
  EXPECT_TRUE(turnUntil([&] { return x.size(frame, w, h) && w == 792 && h == 484; }, 1.0))
      << "after a second the host's window is " << w << " x " << h;
  EXPECT_TRUE(turnUntil([&] { return x.size(frame, w, h) && w == 792 && h == 484; }))
      << "the host's window never followed the grip: " << w << " x " << h << " after "
      << std::chrono::duration<double>(Clock::now() - released).count() << " s";
  EXPECT_FALSE(plugin->editorActivity().offMainThread) << "the resize reached the host off its main thread";

  // Another process changes the mode: the project is told, once, on the host's main thread.
  stage::shm::LiveSlot row{};
  ASSERT_TRUE(turnUntil([&] {
    for (const auto& r : shipped.rows())
      if (!before.count(r.owner)) {
        row = r;
        return true;
      }
    return false;
  })) << "the instance never joined the registry";
  const int dirty = plugin->dirtyCount();
  ASSERT_TRUE(postCommand(shipped.client, row.slot, row.owner, stage::shm::Cmd::SetMode, 2));
  EXPECT_TRUE(turnUntil([&] { return plugin->dirtyCount() > dirty; })) << "the project never heard of it";
  for (int i = 0; i < 20; ++i) {
    turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(plugin->dirtyCount(), dirty + 1);
  EXPECT_EQ(plugin->dirtyOffMainThread(), 0);

  window.close();
  EXPECT_EQ(xErrors.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(LinuxHosts, HostModes,
                         ::testing::Values(Mode{"vst3_like_ardour", true, host::HostLike::Ardour},
                                           Mode{"clap_like_qtractor", false, host::HostLike::Qtractor}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
