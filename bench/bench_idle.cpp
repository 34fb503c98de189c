// What idle instances cost a process: n instances of the built VST3 (or CLAP) module (1, 64, 256)
// in this one process, no editor, no audio, for 10 s of wall time (--window_sec=S), with the
// host's side played by our own host's loader:
//   - host 0, "host timer": the host offers IRunLoop in the initialize context, so each instance's
//     tick runs from the host's main-thread turn, which this program makes every 20 ms;
//   - host 1, "no run loop": the host behaves as Ardour does without an open editor (no IRunLoop),
//     so the module's own timer thread drives the ticks;
//   - host 2, "CLAP host timer": the built CLAP module in a host that runs the timer each instance
//     registers (timer-support) from the same 20 ms main-thread turn; the module's timer thread
//     only watches those timers (it ticks in place of a host timer gone silent, which here never
//     happens).
// instances 0 is the host's turns alone (this program's 20 ms loop), the part of every figure
// that is not the instances'.
// Counters: cpu_pct (process CPU time, user + system, as % of one core over the wall time: the
// host's turns and every tick), threads (the process's threads while they idle), kb_per_instance
// (resident memory the instances added, per instance; pages freed by an earlier case may be
// reused, so it can read low) and heap_kb_per_instance (the C heap's bytes in use that the
// instances added, per instance: what they allocate, the stable figure).
//
// --before=DIR runs every case also with the modules built in DIR (another build tree, say of the
// commit before a change), just before the same case with this build's, so both are measured in
// the same run under the same conditions (build 1 is DIR's, build 0 this tree's). Goals: 256
// instances under 1 % of one core, 64 under 0.5 %, both hosts; memory no more than about 90 KB
// per instance. A benchmark only reports, it does not fail.
//
// BM_SilentCycle, below, is the other half of an idle session in a host that keeps running its
// plug-ins while stopped: the audio thread's cycle over n instances fed silence, with and without
// the host's silence flags.
//
// The instances run in a registry of this run's own (KELVORRA_REGISTRY), removed at the end.
#include "tests/clap_blocks.hpp"
#include "tests/vst3_blocks.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef KELVORRA_BUILD_DESCRIPTION
#define KELVORRA_BUILD_DESCRIPTION "unknown build"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double gWindowSec = 10.0;
std::string gBeforeDir; // --before: the other build tree
std::string gRegistry;  // this run's registry segment

double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A field of /proc/self/status ("VmRSS:" in kB, "Threads:").
long statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return -1;
}

// The C heap's bytes in use (small blocks and mapped large ones).
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_IdleInstances(benchmark::State& state) {
  const bool before = state.range(0) == 1;
  const bool noRunLoop = state.range(1) == 1;
  const int n = int(state.range(2));
  const std::string dir = before ? gBeforeDir : std::string(KELVORRA_BUILD_DIR);
  if (dir.empty()) {
    state.SkipWithError("no --before=DIR given");
    for (auto _ : state) {
    }
    return;
  }
  const bool clap = state.range(1) == 2;
  const std::string bundle = dir + (clap ? "/Kelvorra.clap" : "/Kelvorra.vst3");
  const host::HostLike like = noRunLoop ? host::HostLike::Ardour : host::HostLike::Ours;

  for (auto _ : state) {
    const long rssBefore = statusField("VmRSS:");
    const size_t heapBefore = heapInUse();
    std::vector<std::unique_ptr<host::HostedPlugin>> plugins;
    for (int i = 0; i < n; ++i) {
      std::string error;
      auto p = clap ? host::loadClap(bundle, error, like) : host::loadVst3(bundle, error, like);
      if (!p) {
        state.SkipWithError(("cannot load " + bundle + ": " + error).c_str());
        return;
      }
      plugins.push_back(std::move(p));
    }
    const long rssAfter = statusField("VmRSS:");
    const size_t heapAfter = heapInUse();
    // Every instance joins the registry and settles before the window opens.
    const auto turn = [&] {
      for (auto& p : plugins) p->idle();
    };
    Clock::time_point next = Clock::now();
    const auto runFor = [&](double seconds) {
      const Clock::time_point end =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      while (Clock::now() < end) {
        turn();
        next += std::chrono::milliseconds(20);
        if (next < Clock::now()) next = Clock::now();
        std::this_thread::sleep_until(std::min(next, end));
      }
    };
    runFor(1.0);
    const long threads = statusField("Threads:");
    const double wall0 = double(std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
    const double cpu0 = cpuSeconds();
    runFor(gWindowSec);
    const double cpu = cpuSeconds() - cpu0;
    const double wall =
        double(std::chrono::duration<double>(Clock::now().time_since_epoch()).count()) - wall0;
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100.0 * cpu / wall;
    state.counters["threads"] = double(threads);
    if (n > 0) {
      state.counters["kb_per_instance"] = double(rssAfter - rssBefore) / double(n);
      state.counters["heap_kb_per_instance"] = (double(heapAfter) - double(heapBefore)) / 1024.0 / double(n);
    }
    plugins.clear();
  }
  state.SetLabel(std::string(before ? "before" : "this build") + ", " +
                 (clap        ? "CLAP host timer"
                  : noRunLoop ? "no run loop"
                              : "host timer"));
}

// Both builds of each case next to each other: the build before first.
void idleArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"build", "host", "instances"});
  for (int host : {0, 1, 2}) {
    b->Args({0, host, 0}); // the host's turns alone: what the instances' figures include besides theirs
    for (int n : {1, 64, 256})
      for (int build : {1, 0}) b->Args({build, host, n});
  }
}
BENCHMARK(BM_IdleInstances)->Apply(idleArgs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// What a host's audio thread spends on idle tracks: a host that runs every plug-in on every cycle
// even with the transport stopped (Ardour does) hands each of n instances of the built module one
// block of 1024 frames of stereo silence per cycle (32-bit), through shared host buffers as a
// host's per-thread scratch does. Two kinds of host:
//   - flags 0: the host says nothing of the silence (no VST3 silence flags, no CLAP constant mask)
//     and calls every instance every cycle, whatever it returns;
//   - flags 1: the host passes its silence flags (VST3) or constant mask (CLAP), and a CLAP host
//     leaves an instance that returned CLAP_PROCESS_SLEEP alone until its input sounds again,
//     which here it never does.
// Counters: us_per_cycle (the audio thread's CPU time for one cycle over all n instances),
// cpu_pct (that at 48 kHz, 46.9 cycles a second, as % of one core) and calls_per_cycle. Both builds of a case
// run next to each other
// (--before=DIR); a build before the silent path takes the flags and ignores them.
void BM_SilentCycle(benchmark::State& state) {
  const bool before = state.range(0) == 1;
  const bool clap = state.range(1) == 1;
  const bool flags = state.range(2) == 1;
  const int n = int(state.range(3));
  constexpr int kFrames = 1024;
  constexpr double kRate = 48000;
  const std::string dir = before ? gBeforeDir : std::string(KELVORRA_BUILD_DIR);
  if (dir.empty()) {
    state.SkipWithError("no --before=DIR given");
    for (auto _ : state) {
    }
    return;
  }
  const std::string bundle = dir + (clap ? "/Kelvorra.clap" : "/Kelvorra.vst3");
  std::vector<std::unique_ptr<test::Vst3Blocks>> vst3;
  std::vector<std::unique_ptr<test::ClapBlocks>> claps;
  for (int i = 0; i < n; ++i) {
    std::string error;
    bool ok = false;
    if (clap) {
      claps.push_back(std::make_unique<test::ClapBlocks>());
      ok = claps.back()->open(bundle, 2, kFrames, kRate, error);
    } else {
      vst3.push_back(std::make_unique<test::Vst3Blocks>());
      ok = vst3.back()->open(bundle, 2, false, kFrames, kRate, error);
    }
    if (!ok) {
      state.SkipWithError(("cannot load or activate " + bundle + ": " + error).c_str());
      return;
    }
  }
  std::vector<float> in[2], out[2];
  float* inPtr[2];
  float* outPtr[2];
  for (int c = 0; c < 2; ++c) {
    in[c].assign(kFrames, 0.0f);
    out[c].assign(kFrames, 0.0f);
    inPtr[c] = in[c].data();
    outPtr[c] = out[c].data();
  }
  const uint64_t silent = flags ? 3 : 0;
  std::vector<char> asleep(size_t(n), 0);
  int64_t calls = 0;
  const auto cycle = [&] {
    if (clap) {
      for (int i = 0; i < n; ++i) {
        if (flags && asleep[size_t(i)]) continue; // silent input, no events: the host lets it sleep
        uint64_t constantOut = 0;
        asleep[size_t(i)] =
            claps[size_t(i)]->process(inPtr, outPtr, kFrames, silent, constantOut) == CLAP_PROCESS_SLEEP;
        ++calls;
      }
    } else {
      for (auto& p : vst3) {
        p->process(inPtr, outPtr, kFrames, silent);
        ++calls;
      }
    }
  };
  for (int i = 0; i < 50; ++i) cycle(); // settle: first blocks, the gain at its target
  calls = 0;
  // The audio thread's own time: the instances' idle ticks run meanwhile on the module's timer
  // thread and are BM_IdleInstances' business.
  const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  int64_t cycles = 0;
  for (auto _ : state) {
    cycle();
    ++cycles;
  }
  const double perCycle = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) / double(std::max<int64_t>(cycles, 1));
  state.counters["us_per_cycle"] = perCycle * 1e6;
  state.counters["cpu_pct"] = 100.0 * perCycle * kRate / kFrames;
  state.counters["calls_per_cycle"] = double(calls) / double(std::max<int64_t>(cycles, 1));
  state.SetLabel(std::string(before ? "before" : "this build") + (clap ? ", CLAP" : ", VST3") +
                 (flags ? (clap ? ", constant mask, sleep honoured" : ", silence flags") : ", no flags"));
  vst3.clear();
  claps.clear();
}

void silentArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"build", "clap", "flags", "instances"});
  for (int clap : {0, 1})
    for (int flags : {0, 1})
      for (int n : {64, 256})
        for (int build : {1, 0}) b->Args({build, clap, flags, n});
}
BENCHMARK(BM_SilentCycle)->Apply(silentArgs)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Takes --window_sec=S and --before=DIR out of argv (Google Benchmark rejects flags it does not know).
bool takeFlags(int& argc, char** argv) {
  const char* kWindow = "--window_sec=";
  const char* kBefore = "--before=";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kWindow, std::strlen(kWindow)) == 0) {
      char* end = nullptr;
      gWindowSec = std::strtod(argv[i] + std::strlen(kWindow), &end);
      if (!end || *end != '\0' || !(gWindowSec > 0)) return false;
      continue;
    }
    if (std::strncmp(argv[i], kBefore, std::strlen(kBefore)) == 0) {
      gBeforeDir = argv[i] + std::strlen(kBefore);
      if (gBeforeDir.empty()) return false;
      continue;
    }
    argv[out++] = argv[i];
  }
  argc = out;
  return true;
}

// Removes this run's registry segments (the first and any named after it) from /dev/shm.
void removeRegistry() {
  DIR* d = opendir("/dev/shm");
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, gRegistry.c_str(), gRegistry.size()) == 0) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) std::remove(("/dev/shm/" + name).c_str());
}

} // namespace

int main(int argc, char** argv) {
  if (!takeFlags(argc, argv)) {
    std::fprintf(stderr, "kelvorra_bench_idle: --window_sec takes a positive number of seconds, "
                         "--before a build directory\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  // A registry of this run's own, for the modules of both builds.
  gRegistry = "ra_kelvorra_bench_idle_" + std::to_string(getpid());
  setenv("KELVORRA_REGISTRY", gRegistry.c_str(), 1);
  benchmark::AddCustomContext("build", KELVORRA_BUILD_DESCRIPTION);
  benchmark::AddCustomContext("window_sec", std::to_string(gWindowSec));
  if (!gBeforeDir.empty()) benchmark::AddCustomContext("before", gBeforeDir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  removeRegistry();
  std::printf("goals: 256 idle instances under 1 %% of one core, 64 under 0.5 %%, both hosts; "
              "about 90 KB per instance or less\n");
  return 0;
}
