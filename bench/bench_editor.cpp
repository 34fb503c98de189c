// The open editor's cost to the process: Kelvorra instances (plain framework base, with their
// idle timers running as a host would), the first with its editor open in a parent window on the
// X display, measured over a window of wall time (10 s unless --window_sec=S says otherwise):
//   - Baseline: the same instance without an editor (its idle timer and registry tick), measured
//     first so the idle case can report the editor's own share (editor_cpu_pct).
//   - Idle (720 x 440): nothing changes. Goal: under 2 % of one core, since the loop draws only
//     when the panel state differs from what is on screen.
//   - Listening/instances/width/editor: 1 or 6 instances capture for the whole window while one
//     audio thread feeds each a loud sine at the real-time rate, so the progress of one row or of
//     six rows (and the own Capture block and header) changes every frame; the editor open at
//     720 x 440 or 1440 x 880 (width 720 or 1440), or not open (editor 0: the baseline of that
//     many listening instances, measured first). Goal at 720 x 440: editor_cpu_pct under 15 with
//     fps at least 20.
//   - A big session (instances 256): 256 instances listed, the editor at 720 x 440; listen 0: none
//     listens and no audio runs (goal: editor_cpu_pct under 2, as Idle), listen 1: all listen
//     (goal: editor_cpu_pct under 15 at fps 20 or more), each against the same without an editor.
//   - Listening with the host's window hidden (hidden 1): one instance, its host's window unmapped
//     (how hosts hide a plug-in window; the view stays mapped in it). Goal: editor_cpu_pct at the
//     Idle figure, since nothing is drawn while the view is not viewable.
// Counters: cpu_pct (process CPU time, user + system, as % of one core over the wall time: the
// editor thread, Mesa's rasteriser threads, the idle timers and the audio feed together), fps,
// frames (of which whole_frames were drawn whole, the rest only where the panel changed) and turns
// of the editor's loop in the window; feed_cpu_pct is the audio thread's own share of cpu_pct, and
// editor_cpu_pct is cpu_pct less that of the same instances doing the same without an editor.
// Google Benchmark runs each case once (Iterations(1)) with the wall time set by hand, so the
// figures print like the other benchmarks'; a benchmark only reports, it does not fail.
//
// Needs an X display; on a machine without one:
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench/kelvorra_bench_editor
// Under Xvfb, OpenGL is Mesa's software renderer (llvmpipe), so every drawn frame costs real CPU,
// and the X server's own work (copying the frames) is in the Xvfb process, not counted here.
#include "core/Kelvorra.hpp"
#include "stage/shm/Client.hpp"
#include "stage/shm/Layout.hpp"
#include "ui/KelvorraUI.hpp"
#include "ui/Panel.hpp"

#include <benchmark/benchmark.h>
#include <boost/interprocess/shared_memory_object.hpp>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xlib.h> // last: Xlib's macros clash with other headers

#ifndef KELVORRA_BUILD_DESCRIPTION
#define KELVORRA_BUILD_DESCRIPTION "unknown build"
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 720, kHeight = 440;
constexpr double kListeningGoalPct = 15.0, kListeningGoalFps = 20.0;
constexpr double kSampleRate = 48000;
constexpr int kBlock = 512;
constexpr double kSettleSec = 1.0; // after the first frame: the size follower settles in ~0.5 s
constexpr double kIdleGoalPct = 2.0;

double gWindowSec = 10.0;
double gBaselinePct = -1;                                     // the instance without an editor, once measured
std::map<std::pair<int, bool>, double> gListeningBaselinePct; // by instance count and listening, no editor
Display* gDisplay = nullptr;                                  // the "host's" X connection, [main]

double secondsOf(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

bool waitFor(const std::atomic<bool>& flag, double seconds) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!flag.load()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Where the process and the editor stand at one moment.
struct Mark {
  double wall = 0, cpu = 0;
  uint64_t frames = 0, whole = 0, turns = 0;
};

Mark markNow(const KelvorraUI* ui) {
  Mark m;
  m.wall = wallSeconds();
  m.cpu = secondsOf(CLOCK_PROCESS_CPUTIME_ID);
  if (ui) {
    m.frames = ui->framesDrawn.load();
    m.whole = ui->wholeFrames.load();
    m.turns = ui->turns.load();
  }
  return m;
}

// One instance, with its editor open in a parent window of its own unless withEditor is false:
// the host's side. [main]
struct OpenEditor {
  std::unique_ptr<Kelvorra> plug = std::make_unique<Kelvorra>(iplug::InstanceInfo{});
  Window parent = 0;
  std::string error;
  int width, height;

  explicit OpenEditor(bool withEditor = true, int w = kWidth, int h = kHeight) : width(w), height(h) {
    Kelvorra& k = *plug;
    k.SetSampleRate(kSampleRate);
    k.SetBlockSize(kBlock);
    k.SetChannelConnections(iplug::kInput, 2);
    k.SetChannelConnections(iplug::kOutput, 2);
    k.OnReset();
    k.StartIdleTimer();
    if (withEditor && !openEditor()) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSec));
  }
  // Opens the editor and waits for its first frame.
  bool openEditor() {
    Kelvorra& k = *plug;
    parent = XCreateSimpleWindow(gDisplay, DefaultRootWindow(gDisplay), 0, 0, unsigned(width),
                                 unsigned(height), 0, 0, 0);
    XMapWindow(gDisplay, parent);
    XSync(gDisplay, False);
    k.OpenWindow(reinterpret_cast<void*>(uintptr_t(parent)));
    KelvorraUI* e = k.editor;
    const auto end = Clock::now() + std::chrono::seconds(30); // software GL can be slow under load
    while (e && e->framesDrawn.load() == 0 && e->running.load() && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!e || e->framesDrawn.load() == 0) {
      error = "the editor drew no frame (no window or no OpenGL 2.1 on this display?)";
      return false;
    }
    return true;
  }
  ~OpenEditor() {
    plug->CloseWindow(); // joins the editor thread
    plug.reset();
    if (parent) XDestroyWindow(gDisplay, parent);
    XSync(gDisplay, False);
  }
  const KelvorraUI* ui() const { return plug->editor; }
};

// Returns cpu_pct. feedPct: the audio feed's share, 0 when there is none. baselinePct: the same
// without an editor, below 0 when not measured.
double report(benchmark::State& state, const Mark& a, const Mark& b, double feedPct, double baselinePct) {
  const double wall = b.wall - a.wall;
  const double cpuPct = 100.0 * (b.cpu - a.cpu) / wall;
  state.SetIterationTime(wall);
  state.counters["cpu_pct"] = cpuPct;
  if (b.turns > 0) { // an editor was open
    state.counters["frames"] = double(b.frames - a.frames);
    state.counters["whole_frames"] = double(b.whole - a.whole);
    state.counters["turns"] = double(b.turns - a.turns);
    state.counters["fps"] = double(b.frames - a.frames) / wall;
  }
  if (b.turns > 0 && baselinePct >= 0) state.counters["editor_cpu_pct"] = cpuPct - baselinePct;
  if (feedPct > 0) state.counters["feed_cpu_pct"] = feedPct;
  return cpuPct;
}

// [main] The instance without an editor: what the others are compared with.
void BM_InstanceWithoutEditor(benchmark::State& state) {
  OpenEditor alone(false);
  for (auto _ : state) {
    const Mark a = markNow(nullptr);
    std::this_thread::sleep_for(std::chrono::duration<double>(gWindowSec));
    const Mark b = markNow(nullptr);
    gBaselinePct = report(state, a, b, 0, -1);
  }
}

// [main] The editor open and nothing changing.
void BM_EditorIdle(benchmark::State& state) {
  OpenEditor open;
  if (!open.error.empty()) return state.SkipWithError(open.error.c_str());
  for (auto _ : state) {
    const Mark a = markNow(open.ui());
    std::this_thread::sleep_for(std::chrono::duration<double>(gWindowSec));
    const Mark b = markNow(open.ui());
    report(state, a, b, 0, gBaselinePct);
  }
  char label[64];
  std::snprintf(label, sizeof label, "goal: cpu_pct under %.0f", kIdleGoalPct);
  state.SetLabel(label);
}

// The host's audio thread: a -12 dB RMS sine on both channels in blocks of kBlock at the real-time
// rate, until stopped. Allocates only before the loop.
struct AudioFeed {
  std::vector<Kelvorra*> plugs;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<int64_t> cpuNs{0}; // the thread's CPU time so far
  std::thread thread;

  explicit AudioFeed(std::vector<Kelvorra*> all) : plugs(std::move(all)) {
    thread = std::thread([this] { run(); });
  }
  ~AudioFeed() {
    stop.store(true);
    thread.join();
  }

  void run() { // [audio]
    std::vector<double> in[2], out[2];
    double* inPtr[2];
    double* outPtr[2];
    for (int c = 0; c < 2; ++c) {
      in[c].assign(kBlock, 0.0);
      out[c].assign(kBlock, 0.0);
      inPtr[c] = in[c].data();
      outPtr[c] = out[c].data();
    }
    const double amp = std::pow(10.0, -12.0 / 20.0) * std::sqrt(2.0);
    const double step = 2 * 3.14159265358979323846 * 220.0 / kSampleRate;
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBlock / kSampleRate));
    long n = 0;
    auto next = Clock::now();
    while (!stop.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kBlock; ++i, ++n)
        in[0][size_t(i)] = in[1][size_t(i)] = amp * std::sin(step * double(n));
      for (Kelvorra* k : plugs) k->ProcessBlock(inPtr, outPtr, kBlock);
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpuNs.store(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, std::memory_order_relaxed);
      started.store(true);
      next += period;
      const auto now = Clock::now();
      if (next < now - std::chrono::milliseconds(100)) next = now; // fell far behind: no burst
      std::this_thread::sleep_until(next);
    }
  }
};

// An instance set up as a host would, with its idle timer running. [main]
std::unique_ptr<Kelvorra> listedInstance() {
  auto k = std::make_unique<Kelvorra>(iplug::InstanceInfo{});
  k->SetSampleRate(kSampleRate);
  k->SetBlockSize(kBlock);
  k->SetChannelConnections(iplug::kInput, 2);
  k->SetChannelConnections(iplug::kOutput, 2);
  k->OnReset();
  k->StartIdleTimer();
  return k;
}

// [main] range(0) instances listening for the whole window, the first with its editor open at
// range(1) x 440 / 720 * range(1) when range(2) is 1, showing their progress; range(3) 1: with
// the host's window hidden; range(4) 0: nobody listens and no audio runs (a big session's idle
// editor, its list full of rows that do not change).
void BM_Listening(benchmark::State& state) {
  const int count = int(state.range(0));
  const int w = int(state.range(1)), h = w * kHeight / kWidth;
  const bool withEditor = state.range(2) != 0;
  const bool hostHidden = state.range(3) != 0;
  const bool listen = state.range(4) != 0;
  OpenEditor open(withEditor, w, h);
  if (!open.error.empty()) return state.SkipWithError(open.error.c_str());
  if (hostHidden && open.parent) {
    XUnmapWindow(gDisplay, open.parent);
    XSync(gDisplay, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a few turns: the editor saw it
  }
  std::vector<std::unique_ptr<Kelvorra>> others;
  std::vector<Kelvorra*> all{open.plug.get()};
  for (int i = 1; i < count; ++i) {
    others.push_back(listedInstance());
    all.push_back(others.back().get());
  }
  for (Kelvorra* k : all) k->GetParam(kelvorra::kCaptureLength)->Set(10); // the longest: fewest restarts
  if (!listen) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSec)); // every row published
    for (auto _ : state) {
      const Mark a = markNow(open.ui());
      std::this_thread::sleep_for(std::chrono::duration<double>(gWindowSec));
      const Mark b = markNow(open.ui());
      const auto base = gListeningBaselinePct.find({count, false});
      const double cpuPct = report(state, a, b, 0, base != gListeningBaselinePct.end() ? base->second : -1);
      if (!withEditor) gListeningBaselinePct[{count, false}] = cpuPct;
    }
    if (withEditor) state.SetLabel("nothing listens; goal: editor_cpu_pct under 2");
    return;
  }
  AudioFeed feed(all);
  if (!waitFor(feed.started, 10)) return state.SkipWithError("the audio feed did not start");
  for (Kelvorra* k : all) k->requestCapture();
  const auto until = Clock::now() + std::chrono::seconds(10);
  const auto progressing = [&] {
    for (Kelvorra* k : all)
      if (!(k->captureProgress.load() > 0)) return false;
    return true;
  };
  while (!progressing() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!progressing()) return state.SkipWithError("a capture made no progress");
  std::this_thread::sleep_for(
      std::chrono::duration<double>(kSettleSec)); // the rows show the others' progress

  int restarts = 0;
  for (auto _ : state) {
    const int64_t feed0 = feed.cpuNs.load();
    const Mark a = markNow(open.ui());
    const auto end = Clock::now() + std::chrono::duration<double>(gWindowSec);
    while (Clock::now() < end) {
      // A capture that finished starts again, so every instance listens throughout.
      for (Kelvorra* k : all)
        if (k->captureActive.load() == 0) {
          k->requestCapture();
          ++restarts;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Mark b = markNow(open.ui());
    const int64_t feed1 = feed.cpuNs.load();
    const double feedPct = 100.0 * double(feed1 - feed0) * 1e-9 / (b.wall - a.wall);
    const auto base = gListeningBaselinePct.find({count, true});
    const double cpuPct =
        report(state, a, b, feedPct, withEditor && base != gListeningBaselinePct.end() ? base->second : -1);
    if (!withEditor) gListeningBaselinePct[{count, true}] = cpuPct;
  }
  state.counters["restarts"] = restarts;
  if (hostHidden) {
    state.SetLabel("host window hidden while an instance listens; goal: editor_cpu_pct at Idle's");
  } else if (withEditor && w == kWidth) {
    char label[96];
    std::snprintf(label, sizeof label, "goal: editor_cpu_pct under %.0f at fps %.0f or more",
                  kListeningGoalPct, kListeningGoalFps);
    state.SetLabel(label);
  }
}

// The editor's turn short of drawing, with n instances of this process listed (6, 64, 256; a
// registry with room for fewer lists fewer: the rows counter says how many): the state built over
// the last turn's rows, compared with the one shown, and when it differs its changed regions found
// and the state kept as shown, as every turn of an open editor does. listening 1: every instance
// listens and its progress moves each turn (a Capture all across the whole session), so every
// visible row changes. The list is scrolled to its end. Time: the editor thread's CPU time per
// turn, without the instances' own publishing. Goal: the idle editor's 2 % of a core at about 60
// turns a second leaves 330 us a turn; the list's share should be a small part of it. reuse 0
// builds every turn's state from nothing, as the editor did before it built over the last turn's
// rows (reuse 1, what it does), for the comparison in the same run. filter 1: the find field holds
// "7" (about one row in five of "Instance n" shown); filter 2: only rows needing attention (all of
// them while listening, the own row alone otherwise); 0: no filter.
void BM_ListTurn(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool listening = state.range(1) == 1;
  const bool reuse = state.range(2) == 1;
  const int filter = int(state.range(3));
  std::vector<std::unique_ptr<Kelvorra>> all;
  const int64_t now = int64_t(std::time(nullptr));
  for (int i = 0; i < n; ++i) {
    all.push_back(std::make_unique<Kelvorra>(iplug::InstanceInfo{}));
    all.back()->runRemote(now);
  }
  KelvorraUI ui;
  ui.plugin = all.front().get();
  ui.firstRow = 1 << 20;
  if (filter == 1) ui.filterText = "7";
  ui.attentionOnly = filter == 2;
  stui::PanelState frame, shown;
  std::vector<stui::Rect> damage;
  float progress = 0;
  size_t changed = 0;
  for (auto _ : state) {
    if (listening) {
      progress = std::fmod(progress + 0.0037f, 1.0f);
      for (auto& k : all) {
        k->captureActive.store(1);
        k->captureProgress.store(progress);
        k->runRemote(now);
      }
    }
    const double t0 = secondsOf(CLOCK_THREAD_CPUTIME_ID);
    if (reuse) {
      std::vector<stui::PanelState::Row> rows = std::move(frame.rows);
      frame = stui::PanelState{};
      frame.rows = std::move(rows);
    } else {
      frame = stui::PanelState{};
    }
    ui.buildState(frame, now);
    if (!stui::samePanel(frame, shown)) {
      damage.clear();
      stui::changedRegions(shown, frame, damage);
      shown = frame;
      ++changed;
    }
    state.SetIterationTime(secondsOf(CLOCK_THREAD_CPUTIME_ID) - t0);
  }
  ui.plugin = nullptr;
  state.counters["rows"] = double(shown.rows.size());
  state.counters["listed"] = double(shown.totalRows);
  state.counters["changed_turns"] = double(changed);
  state.counters["damage_regions"] = double(damage.size());
}

// The part of the turn that depends on how many rows are listed, with as many rows as a machine
// holds (kMaxInstances) whatever this registry lists: a state of that many rows, all listening,
// their progress moving every turn, written over the last turn's rows, compared with the one
// shown, its changed regions found, and kept as shown. Editor-thread CPU per turn.
void BM_ListDiffFullMachine(benchmark::State& state) {
  const size_t n = size_t(stage::shm::kMaxInstances);
  stui::PanelState frame, shown;
  for (size_t r = 0; r < n; ++r) {
    stui::PanelState::Row row;
    row.name = "Track " + std::to_string(r + 1) + " (strings, divisi a)"; // long: on the heap
    row.self = r == 0;
    row.listening = 1;
    frame.rows.push_back(row);
  }
  frame.firstRow = int32_t(n) - 6;
  shown = frame;
  std::vector<stui::Rect> damage;
  float progress = 0;
  for (auto _ : state) {
    progress = std::fmod(progress + 0.0037f, 1.0f);
    const double t0 = secondsOf(CLOCK_THREAD_CPUTIME_ID);
    for (size_t r = 0; r < n; ++r) {
      frame.rows[r].name = shown.rows[r].name; // as buildState writes each row's name again
      frame.rows[r].progress = progress;
    }
    frame.progress = progress;
    if (!stui::samePanel(frame, shown)) {
      damage.clear();
      stui::changedRegions(shown, frame, damage);
      shown = frame;
    }
    state.SetIterationTime(secondsOf(CLOCK_THREAD_CPUTIME_ID) - t0);
  }
  state.counters["rows"] = double(n);
  state.counters["damage_regions"] = double(damage.size());
}
BENCHMARK(BM_ListDiffFullMachine)->Iterations(600)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ListTurn)
    ->ArgNames({"instances", "listening", "reuse", "filter"})
    ->ArgsProduct({{6, 64, 256}, {0, 1}, {0, 1}, {0, 1, 2}})
    ->Iterations(600)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Process CPU in the CPU column too: the editor draws on threads other than this one. The
// baseline runs first.
BENCHMARK(BM_InstanceWithoutEditor)
    ->Iterations(1)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_EditorIdle)->Iterations(1)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kSecond);
// Each instance count's baseline (editor 0) runs before the cases with an editor.
BENCHMARK(BM_Listening)
    ->ArgNames({"instances", "width", "editor", "hidden", "listen"})
    ->Args({1, 720, 0, 0, 1})
    ->Args({1, 720, 1, 0, 1})
    ->Args({1, 1440, 1, 0, 1})
    ->Args({1, 720, 1, 1, 1})
    ->Args({6, 720, 0, 0, 1})
    ->Args({6, 720, 1, 0, 1})
    ->Args({6, 1440, 1, 0, 1})
    ->Args({256, 720, 0, 0, 0})
    ->Args({256, 720, 1, 0, 0})
    ->Args({256, 720, 0, 0, 1})
    ->Args({256, 720, 1, 0, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kSecond);

// Takes --window_sec=S out of argv (Google Benchmark rejects flags it does not know).
bool takeWindowFlag(int& argc, char** argv) {
  const char* kFlag = "--window_sec=";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, std::strlen(kFlag)) == 0) {
      char* end = nullptr;
      gWindowSec = std::strtod(argv[i] + std::strlen(kFlag), &end);
      if (!end || *end != '\0' || !(gWindowSec > 0)) return false;
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (!takeWindowFlag(argc, argv)) {
    std::fprintf(stderr, "kelvorra_bench_editor: --window_sec takes a positive number of seconds\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  gDisplay = XOpenDisplay(nullptr);
  if (!gDisplay) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr,
                 "kelvorra_bench_editor: cannot open the X display %s%s%s; run it on a virtual one:\n"
                 "  xvfb-run -a -s \"-screen 0 1920x1080x24\" %s\n",
                 name ? "\"" : "", name ? name : "(DISPLAY is not set)", name ? "\"" : "", argv[0]);
    return 1;
  }
  // A segment of this run's own: instances of other processes (tests, hosts) stay out of the list.
  const std::string segment = "ra_kelvorra_bench_" + std::to_string(getpid());
  stage::shm::Client::setSegmentNameForTests(segment);

  benchmark::AddCustomContext("build", KELVORRA_BUILD_DESCRIPTION);
  benchmark::AddCustomContext("window_sec", std::to_string(gWindowSec));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  boost::interprocess::shared_memory_object::remove(segment.c_str());
  XCloseDisplay(gDisplay);
  return 0;
}
