// kelvorra-host's editor, driven across processes: a kelvorra-host process runs the demo with its
// first instance's editor open in a window of its own, and this test clicks and types into that
// editor with synthetic X events. The instance the clicks must reach lives in THIS process (loaded
// through the built CLAP module), so every effect has to travel through the registry segment the
// modules share: the one KELVORRA_REGISTRY names for this test process, which the host joins with
// --shared; the test reads it there. The host's own window is checked too: it follows the
// editor's resize requests and closing it ends the host.
// Run under a virtual X display (ctest starts one with xvfb-run).
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/HostedPlugin.hpp"
#include "tools/stage_signals.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gui_editor_x11.hpp" // last: Xlib's macros

#include <X11/Xatom.h>

extern char** environ;

namespace {

using namespace guitest;
namespace fs = std::filesystem;

// Panel points at scale 1 (the editor opens at 720 x 440).
constexpr int kLockAllX = 362, kCaptureAllX = 462, kRevertAllX = 562, kCancelAllX = 662, kAllY = 235;
constexpr int kRowsTop = 266, kRowPitch = 24, kVisibleRows = 6;
constexpr int kRowLockX = 47, kRowNameX = 174, kRowCaptureX = 671;
constexpr int modeX(int m) {
  return 274 + 26 * m + 13;
}
constexpr int rowY(int row) {
  return kRowsTop + kRowPitch * row + 12;
}
constexpr int kGripX = 712, kGripY = 432;

using Segment = test::ShippedSegment;

// One kelvorra-host process; its output goes to files the test reads when it has ended.
class HostProcess {
public:
  HostProcess(const std::vector<std::string>& args, const fs::path& dir)
      : mOut(dir / "stdout"), mErr(dir / "stderr") {
    std::vector<std::string> all{KELVORRA_HOST_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, mOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, mErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&mPid, argv[0], &files, nullptr, argv.data(), environ) != 0) mPid = 0;
    posix_spawn_file_actions_destroy(&files);
  }
  ~HostProcess() {
    if (!running()) return;
    ::kill(mPid, SIGTERM); // the host closes its editor and instances and leaves
    if (!waitExit(20)) {
      ::kill(mPid, SIGKILL);
      waitExit(20);
    }
  }
  pid_t pid() const { return mPid; }
  bool running() const { return mPid > 0 && !mStatus; }
  // True once the process has ended (its status is then kept); false at the deadline.
  bool waitExit(double seconds) {
    return waitFor(
        [&] {
          if (mStatus) return true;
          int status = 0;
          if (waitpid(mPid, &status, WNOHANG) == mPid) mStatus = status;
          return bool(mStatus);
        },
        seconds);
  }
  int exitCode() const { return mStatus && WIFEXITED(*mStatus) ? WEXITSTATUS(*mStatus) : -1; }
  std::string out() const { return read(mOut); }
  std::string err() const { return read(mErr); }

private:
  static std::string read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  fs::path mOut, mErr;
  pid_t mPid = 0;
  std::optional<int> mStatus;
};

// The top-level window a process made, found by its _NET_WM_PID.
Window windowOfProcess(XHost& x, pid_t pid) {
  const Atom pidAtom = XInternAtom(x.d, "_NET_WM_PID", True);
  if (pidAtom == 0) return 0;
  Window root = 0, up = 0, *children = nullptr, found = 0;
  unsigned n = 0;
  if (!XQueryTree(x.d, DefaultRootWindow(x.d), &root, &up, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.d, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1 && format == 32 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid)
      found = children[i];
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

struct Rgb {
  int r, g, b;
};
constexpr Rgb kTrackArea{22, 29, 35}; // the panel's track area: the editor has drawn
constexpr Rgb kSelected{35, 51, 49};  // the selected segment of a row's mode selector
constexpr Rgb kTeal{63, 184, 160};    // "staged"; the selected mode's letter of an unlocked row
constexpr Rgb kAmber{232, 163, 61};   // "waiting for sound", "listening"

bool shows(const Image& img, int x, int y, Rgb want, int tol = 4) {
  if (x < 0 || y < 0 || x >= img.w || y >= img.h) return false;
  const uint8_t* p = img.at(x, y);
  return std::abs(p[0] - want.r) <= tol && std::abs(p[1] - want.g) <= tol && std::abs(p[2] - want.b) <= tol;
}

// Some pixel of the box [x0, x1) x [y0, y1) is drawn in the colour (text: its glyphs' cores).
bool showsAnywhere(const Image& img, int x0, int y0, int x1, int y1, Rgb want) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (shows(img, x, y, want, 24)) return true;
  return false;
}

// A kelvorra-host process whose run has ended with its editor still open, the panel drawn.
class HostEditor : public ::testing::Test {
protected:
  static void SetUpTestSuite() { XSetErrorHandler(recordXError); }

  void SetUp() override {
    ASSERT_NE(x.d, nullptr) << "no X display";
    dir = fs::temp_directory_path() / ("kelvorra_gui_host_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    before = segment.owners();
  }
  void TearDown() override {
    other.reset(); // this process's instance leaves the segment
    host.reset();
    fs::remove_all(dir);
  }

  // Starts the host with its editor open and waits until its run has staged both demo sounds and
  // the editor has drawn.
  void startHost(const std::vector<std::string>& args) {
    std::vector<std::string> shared = args;
    shared.insert(shared.begin() + 1, "--shared"); // after "run": the registry of this test process
    host = std::make_unique<HostProcess>(shared, dir);
    ASSERT_GT(host->pid(), 0) << "cannot start " << KELVORRA_HOST_TOOL;
    ASSERT_TRUE(waitFor([&] { return (frame = windowOfProcess(x, host->pid())) != 0 || !running(); }, 60) &&
                frame)
        << "the host made no window\n"
        << host->err();
    ASSERT_TRUE(waitFor([&] { return (view = x.childOf(frame)) != 0; })) << "no editor in the host's window";
    ASSERT_TRUE(waitFor(
        [&] {
          size_t staged = 0;
          for (const auto& r : segment.rows())
            staged += !before.count(r.owner) && r.status.hasResult && !r.status.listening;
          return staged >= 2 || !running();
        },
        60));
    ASSERT_TRUE(running()) << host->err();
    ASSERT_TRUE(waitFor([&] { return shows(x.grab(view), 180, 210, kTrackArea); }))
        << "the panel is not drawn";
  }
  bool running() {
    host->waitExit(0);
    return host->running();
  }

  // An instance of the CLAP module in this process, listed in the host's editor, playing a sine.
  void startOther() {
    std::string error;
    other = host::loadClap(KELVORRA_CLAP_MODULE, error);
    ASSERT_TRUE(other) << error;
    ASSERT_TRUE(other->activate(kRate, kBlock, 2, false));
    const std::set<uint64_t> known = segment.owners();
    ASSERT_TRUE(pumpUntil([&] {
      for (const auto& r : segment.rows())
        if (!known.count(r.owner)) otherOwner = r.owner;
      return otherOwner != 0;
    })) << "the instance never joined the segment";
    const int row = otherRow();
    ASSERT_GE(row, 0);
    ASSERT_LT(row, kVisibleRows) << "the row must be visible without scrolling";
    EXPECT_TRUE(pumpUntil([&] { return modeShown(row, 0); })) << "the host's editor never listed it";
  }

  // Ticks this process's instance (its main-thread turn) until pred holds.
  bool pumpUntil(const std::function<bool()>& pred, double seconds = 20) {
    return waitFor(
        [&] {
          if (other) other->idle();
          return pred();
        },
        seconds);
  }
  // Plays the sine into this process's instance until pred holds.
  bool playUntil(const std::function<bool()>& pred) {
    const stagesig::Signal sine = stagesig::sine(kRate, 2, 1, 440, -12);
    std::vector<float> buf[4];
    for (auto& b : buf) b.assign(kBlock, 0.0f);
    float* in[2] = {buf[0].data(), buf[1].data()};
    float* out[2] = {buf[2].data(), buf[3].data()};
    long long frame = 0;
    return pumpUntil([&] {
      for (int i = 0; i < kBlock; ++i, frame = (frame + 1) % sine.frames())
        for (int c = 0; c < 2; ++c) buf[c][size_t(i)] = float(sine.samples[size_t(frame * 2 + c)]);
      other->process(in, out, nullptr, nullptr, kBlock);
      return pred();
    });
  }

  // This process's instance as the segment lists it, and its row in every editor's list.
  bool otherStatus(kelvorra::SlotStatus& out) {
    for (const auto& r : segment.rows())
      if (r.owner == otherOwner) {
        out = r.status;
        return true;
      }
    return false;
  }
  int otherRow() {
    const auto rows = segment.rows();
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].owner == otherOwner) return int(i);
    return -1;
  }
  // Waits until this process's instance publishes a status that satisfies pred.
  bool otherBecomes(const std::function<bool(const kelvorra::SlotStatus&)>& pred) {
    kelvorra::SlotStatus st{};
    return pumpUntil([&] { return otherStatus(st) && pred(st); });
  }
  // What the host's editor shows in a row. Its clicks act on what it drew last (a row's Cancel
  // or Unlock on a row it drew listening or locked), so the test waits for the drawing before
  // clicking such a toggle.
  bool modeShown(int row, int m) { return shows(x.grab(view), modeX(m) - 7, rowY(row) - 4, kSelected); }
  bool statusShows(int row, Rgb c) {
    return showsAnywhere(x.grab(view), 368, rowY(row) - 10, 470, rowY(row) + 10, c);
  }
  bool lockShown(int row, int mode = 0) {
    return !showsAnywhere(x.grab(view), modeX(mode) - 12, rowY(row) - 8, modeX(mode) + 12, rowY(row) + 8,
                          kTeal);
  }
  bool allLockShown() {
    for (size_t r = 0; r < segment.rows().size(); ++r)
      if (!lockShown(int(r))) return false;
    return true;
  }

  // Input into the host's editor. Clicks are 1 s apart in event time: never a double-click.
  void click(int px, int py) {
    x.click(view, float(px), float(py), t);
    t += 1000;
  }
  void doubleClick(int px, int py) {
    x.click(view, float(px), float(py), t);
    x.click(view, float(px), float(py), t + 150);
    t += 1000;
  }

  static constexpr double kRate = 48000;
  static constexpr int kBlock = 512;

  XHost x;
  Segment segment;
  std::set<uint64_t> before;
  fs::path dir;
  std::unique_ptr<HostProcess> host;
  Window frame = 0, view = 0;
  std::unique_ptr<host::HostedPlugin> other;
  uint64_t otherOwner = 0;
  Time t = 1000;
};

TEST_F(HostEditor, TheAllInstancesButtonsReachAnInstanceInAnotherProcess) {
  startHost({"run", "--clap", KELVORRA_CLAP_MODULE, "--editor-seconds", "600"});
  startOther();
  using St = kelvorra::SlotStatus;
  const int row = otherRow();

  click(kCaptureAllX, kAllY);
  ASSERT_TRUE(otherBecomes([](const St& s) { return s.listening == 1; })) << "Capture all";
  ASSERT_TRUE(pumpUntil([&] { return statusShows(row, kAmber); }));
  click(kCancelAllX, kAllY);
  ASSERT_TRUE(otherBecomes([](const St& s) { return s.listening == 0; })) << "Cancel all";

  // A capture of this Capture all staged here: Revert all takes it back, Redo all restores it.
  click(kCaptureAllX, kAllY);
  ASSERT_TRUE(otherBecomes([](const St& s) { return s.listening == 1; }));
  kelvorra::SlotStatus st{};
  ASSERT_TRUE(playUntil([&] { return otherStatus(st) && st.hasResult && !st.listening; })) << "never staged";
  EXPECT_EQ(st.inLastAll, 1u);
  EXPECT_EQ(st.onLastAllResult, 1u);
  ASSERT_TRUE(pumpUntil([&] { return statusShows(row, kTeal); }));
  click(kRevertAllX, kAllY);
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.onLastAllResult == 0 && !s.hasResult; }))
      << "Revert all";
  ASSERT_TRUE(pumpUntil([&] { return !statusShows(row, kTeal); }));
  click(kRevertAllX, kAllY); // the same button now reads "Redo all"
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.onLastAllResult == 1 && s.hasResult; })) << "Redo all";

  click(kLockAllX, kAllY);
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.locked == 1; })) << "Lock all";
  ASSERT_TRUE(pumpUntil([&] { return allLockShown(); }));
  click(kLockAllX, kAllY); // now "Unlock all"
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.locked == 0; })) << "Unlock all";
}

TEST_F(HostEditor, ARowsButtonsAndItsRenameCommandTheInstanceInAnotherProcess) {
  startHost({"run", "--clap", KELVORRA_CLAP_MODULE, "--editor-seconds", "600"});
  startOther();
  using St = kelvorra::SlotStatus;
  const int row = otherRow();

  for (int mode : {1, 2, 0}) {
    click(modeX(mode), rowY(row));
    EXPECT_TRUE(otherBecomes([&](const St& s) { return s.mode == uint32_t(mode); })) << "mode " << mode;
    EXPECT_TRUE(pumpUntil([&] { return modeShown(row, mode); })) << "the editor shows mode " << mode;
  }

  click(kRowCaptureX, rowY(row));
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.listening == 1; })) << "the row's Capture";
  ASSERT_TRUE(pumpUntil([&] { return statusShows(row, kAmber); }));
  click(kRowCaptureX, rowY(row)); // now "Cancel"
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.listening == 0; })) << "the row's Cancel";

  doubleClick(kRowNameX, rowY(row));
  for (KeySym k : {XK_b, XK_a, XK_s, XK_s}) x.key(view, k); // replaces the selected name
  x.key(view, XK_Return);
  EXPECT_TRUE(otherBecomes([](const St& s) { return std::string(s.name) == "bass"; })) << "renamed";

  click(kRowLockX, rowY(row));
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.locked == 1; })) << "the row's Lock";
  ASSERT_TRUE(pumpUntil([&] { return lockShown(row); }));
  click(kRowLockX, rowY(row)); // now "Locked": unlocks
  EXPECT_TRUE(otherBecomes([](const St& s) { return s.locked == 0; })) << "the row's Unlock";
}

// The host's window follows what its editor asks for, and closing it ends the host cleanly: both
// formats, since each reaches the host's frame its own way (VST3 IPlugFrame::resizeView, CLAP
// request_resize from the editor's thread).
class HostEditorFrame : public HostEditor, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostEditorFrame, TheWindowFollowsTheGripAndClosingItEndsTheHost) {
  const std::string format = GetParam();
  startHost(
      {"run", "--" + format, format == "vst3" ? KELVORRA_VST3_BUNDLE : KELVORRA_CLAP_MODULE, "--editor"});
  x.button(view, true, kGripX, kGripY, Button1, t);
  x.motion(view, kGripX + 72, kGripY, Button1Mask, t + 10);
  x.button(view, false, kGripX + 72, kGripY, Button1, t + 20, Button1Mask);
  int w = 0, h = 0;
  EXPECT_TRUE(waitFor([&] { return x.size(frame, w, h) && w == 792 && h == 484; }))
      << "the host's window is " << w << " x " << h;
  EXPECT_TRUE(waitFor([&] { return x.size(view, w, h) && w == 792 && h == 484; }))
      << "the editor fills it: " << w << " x " << h;

  // The window manager's close button.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = frame;
  e.xclient.message_type = XInternAtom(x.d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(x.d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  x.send(frame, e, NoEventMask);
  ASSERT_TRUE(host->waitExit(30)) << "the host did not end when its window was closed";
  EXPECT_EQ(host->exitCode(), 0) << host->err();
  EXPECT_NE(host->out().find("close its window to finish"), std::string::npos) << host->out();
  // "... and N resize requests)": the grip's request, and maybe the editor confirming the
  // proportion it settled on.
  const std::string out = host->out();
  const size_t at = out.find(" resize request");
  const int requests = at == std::string::npos ? 0 : std::atoi(out.c_str() + out.rfind(' ', at - 1) + 1);
  EXPECT_GE(requests, 1) << out;
  for (const auto& r : segment.rows()) EXPECT_TRUE(before.count(r.owner)) << "a slot of the host's was left";
}

INSTANTIATE_TEST_SUITE_P(Formats, HostEditorFrame, ::testing::Values("vst3", "clap"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
