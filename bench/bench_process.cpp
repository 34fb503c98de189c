// ProcessBlock in nanoseconds per stereo sample frame, with two baselines measured in the same run:
// a plain out = g * in loop over both channels, and a bare loop of the smoothing recurrence.
// Every figure is also printed as a ratio to the plain loop (and ramping to the recurrence).
#include "bench/private_registry.hpp"
#include "core/Kelvorra.hpp"
#include "framework/ProcessBuffers.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef KELVORRA_BUILD_DESCRIPTION
#define KELVORRA_BUILD_DESCRIPTION "unknown build"
#endif

namespace {

constexpr int kMaxBlock = 4096;

struct Buffers {
  std::vector<double> in[2], out[2];
  double* inPtr[2];
  double* outPtr[2];
  // scale 1: noise at -6 dBFS; a scale of 1e-310 makes every input sample subnormal.
  explicit Buffers(double scale = 1.0) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> d(-0.5, 0.5);
    for (int c = 0; c < 2; ++c) {
      in[c].resize(kMaxBlock);
      out[c].resize(kMaxBlock);
      for (double& x : in[c]) x = d(rng) * scale;
      inPtr[c] = in[c].data();
      outPtr[c] = out[c].data();
    }
  }
};

__attribute__((noinline)) void plainGain(const double* in0, const double* in1, double* out0, double* out1,
                                         int n, double g) {
  for (int i = 0; i < n; ++i) {
    out0[i] = g * in0[i];
    out1[i] = g * in1[i];
  }
}

__attribute__((noinline)) double bareRecurrence(int n, double g, double target, double coeff) {
  for (int i = 0; i < n; ++i) g = g + (target - g) * coeff;
  return g;
}

void setFrames(benchmark::State& state, int n) {
  state.counters["frames"] = n;
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_Plain(benchmark::State& state) {
  Buffers b;
  const int n = int(state.range(0));
  for (auto _ : state) {
    plainGain(b.inPtr[0], b.inPtr[1], b.outPtr[0], b.outPtr[1], n, 0.7);
    benchmark::ClobberMemory();
  }
  setFrames(state, n);
}

void BM_Recurrence(benchmark::State& state) {
  const int n = int(state.range(0));
  const double coeff = 1.0 - std::exp(-1.0 / 960.0);
  double g = 0.1, target = 4.0;
  for (auto _ : state) {
    g = bareRecurrence(n, g, target, coeff);
    target = 4.1 - target; // keep it far from its fixed point
    benchmark::DoNotOptimize(g);
  }
  setFrames(state, n);
}

std::unique_ptr<Kelvorra> makePlug() {
  auto k = std::make_unique<Kelvorra>(iplug::InstanceInfo{});
  k->SetSampleRate(48000);
  k->SetChannelConnections(iplug::kInput, 2);
  k->SetChannelConnections(iplug::kOutput, 2);
  k->OnReset();
  return k;
}

// The gain settled at its target. Subnormal input stands for a tail fading below the smallest
// normal number, which a host hands on from the plug-ins ahead of us.
void settled(benchmark::State& state, double scale) {
  Buffers b(scale);
  auto k = makePlug();
  const int n = int(state.range(0));
  k->GetParam(kelvorra::kTrim)->Set(-3);
  for (int i = 0; i < 200; ++i) k->ProcessBlock(b.inPtr, b.outPtr, kMaxBlock); // settle
  for (auto _ : state) {
    k->ProcessBlock(b.inPtr, b.outPtr, n);
    benchmark::ClobberMemory();
  }
  setFrames(state, n);
}

void BM_Settled(benchmark::State& state) {
  settled(state, 1.0);
}
void BM_SubnormalInput(benchmark::State& state) {
  settled(state, 1e-310);
}

void BM_Ramping(benchmark::State& state) {
  Buffers b;
  auto k = makePlug();
  const int n = int(state.range(0));
  k->GetParam(kelvorra::kTrim)->Set(12);
  bool low = false;
  for (auto _ : state) {
    // The target stays put; the gain restarts far below or above it, so every sample ramps.
    k->gainNow = low ? 0.01 : 100.0;
    low = !low;
    k->ProcessBlock(b.inPtr, b.outPtr, n);
    benchmark::ClobberMemory();
  }
  setFrames(state, n);
}

void BM_Capturing(benchmark::State& state) {
  Buffers b;
  auto k = makePlug();
  const int n = int(state.range(0));
  k->GetParam(kelvorra::kCaptureLength)->Set(10);
  for (int i = 0; i < 200; ++i) k->ProcessBlock(b.inPtr, b.outPtr, kMaxBlock); // settle
  for (auto _ : state) {
    if (k->captureState != 1) { // keep a capture running; the rare analysis is part of the cost
      state.PauseTiming();
      k->commitPending();
      k->startCapture(0);
      state.ResumeTiming();
    }
    k->ProcessBlock(b.inPtr, b.outPtr, n);
    benchmark::ClobberMemory();
  }
  setFrames(state, n);
}

// The gain settled, the block run as a host's wrapper runs it (the framework's block runner):
// on sound (the look for silence stops at the first sample), on silence the host flags, and on
// silence the runner finds by looking.
void throughRunner(benchmark::State& state, double scale, uint64_t flags) {
  Buffers b(scale);
  auto k = makePlug();
  const int n = int(state.range(0));
  iplug::ProcessBuffers runner;
  runner.prepare(kMaxBlock);
  k->GetParam(kelvorra::kTrim)->Set(-3);
  for (int i = 0; i < 200; ++i) runner.processDouble(*k, b.inPtr, 2, b.outPtr, 2, kMaxBlock, flags); // settle
  for (auto _ : state) {
    benchmark::DoNotOptimize(runner.processDouble(*k, b.inPtr, 2, b.outPtr, 2, n, flags));
    benchmark::ClobberMemory();
  }
  setFrames(state, n);
}

void BM_SettledViaRunner(benchmark::State& state) {
  throughRunner(state, 1.0, 0);
}
void BM_SilenceFlagged(benchmark::State& state) {
  throughRunner(state, 0.0, 3);
}
void BM_SilenceFound(benchmark::State& state) {
  throughRunner(state, 0.0, 0);
}

BENCHMARK(BM_Plain)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Recurrence)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Settled)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_SubnormalInput)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Ramping)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_Capturing)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_SettledViaRunner)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_SilenceFlagged)->Arg(64)->Arg(512)->Arg(4096);
BENCHMARK(BM_SilenceFound)->Arg(64)->Arg(512)->Arg(4096);

// Collects ns per frame from every run, then prints the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      const auto it = r.counters.find("frames");
      if (it == r.counters.end()) continue;
      const double nsPerIteration = r.GetAdjustedCPUTime() * timeUnitToNs(r.time_unit);
      const std::string name = r.benchmark_name();
      const auto slash = name.find('/');
      nsPerFrame[name.substr(3, slash - 3)][int(it->second.value)] = nsPerIteration / it->second.value;
    }
  }
  void printTable() const {
    std::printf("\nProcessBlock, ns per stereo frame (%s)\n", KELVORRA_BUILD_DESCRIPTION);
    std::printf("%-12s %8s %10s %14s\n", "case", "frames", "ns/frame", "x plain loop");
    const char* order[] = {"Plain",     "Recurrence",       "Settled",        "Ramping",
                           "Capturing", "SettledViaRunner", "SilenceFlagged", "SilenceFound"};
    for (const char* c : order) {
      const auto rows = nsPerFrame.find(c);
      if (rows == nsPerFrame.end()) continue;
      for (const auto& [frames, ns] : rows->second) {
        const double plain = at("Plain", frames), rec = at("Recurrence", frames);
        std::printf("%-12s %8d %10.3f %14.2f", c, frames, ns, plain > 0 ? ns / plain : 0.0);
        if (std::string(c) == "Ramping" && rec > 0) std::printf("   %.2fx recurrence", ns / rec);
        std::printf("\n");
      }
    }
    std::printf("goals: settled <= 1.5x plain, ramping <= 1.15x recurrence, capturing <= 6x plain\n");
  }

private:
  static double timeUnitToNs(benchmark::TimeUnit u) {
    switch (u) {
    case benchmark::kNanosecond:
      return 1;
    case benchmark::kMicrosecond:
      return 1e3;
    case benchmark::kMillisecond:
      return 1e6;
    case benchmark::kSecond:
      return 1e9;
    }
    return 1;
  }
  double at(const char* c, int frames) const {
    const auto rows = nsPerFrame.find(c);
    if (rows == nsPerFrame.end()) return 0;
    const auto f = rows->second.find(frames);
    return f == rows->second.end() ? 0 : f->second;
  }
  std::map<std::string, std::map<int, double>> nsPerFrame;
};

} // namespace

int main(int argc, char** argv) {
  const bench::PrivateRegistry registry; // before any instance exists
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("build", KELVORRA_BUILD_DESCRIPTION);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printTable();
  benchmark::Shutdown();
  return 0;
}
