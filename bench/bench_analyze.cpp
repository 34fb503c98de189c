// stage::analyze on a full-length capture (1001 frames, the most the audio path hands over), for
// a percussive and a sustained pattern. It runs once per capture inside the audio callback, so
// it must stay well below one block's time: the goal is under 20 microseconds per call.
#include "stage/analysis.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#ifndef KELVORRA_BUILD_DESCRIPTION
#define KELVORRA_BUILD_DESCRIPTION "unknown build"
#endif

namespace {

constexpr int kFrames = 1001;

float power(double db) {
  return float(std::pow(10.0, db / 10));
}

// Hits of 3 frames near 0 dB, each followed by a 15-frame gap near -60 dB: gaps are kept and
// floored, so every frame takes part in the selections.
std::vector<float> percussive() {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> jitter(-2, 2);
  std::vector<float> f;
  while (int(f.size()) < kFrames) {
    for (int i = 0; i < 3; ++i) f.push_back(power(-3 * i + jitter(rng)));
    for (int i = 0; i < 15; ++i) f.push_back(power(-60 + jitter(rng)));
  }
  f.resize(kFrames);
  return f;
}

// A held sound around -20 dB with a slow swell: nothing is gated.
std::vector<float> sustained() {
  std::mt19937 rng(23);
  std::uniform_real_distribution<double> jitter(-1.5, 1.5);
  std::vector<float> f(kFrames);
  for (int i = 0; i < kFrames; ++i) f[size_t(i)] = power(-20 + 3 * std::sin(i * 0.01) + jitter(rng));
  return f;
}

void run(benchmark::State& state, const std::vector<float>& frames, stage::Mode expected) {
  std::vector<double> scratch(frames.size());
  const stage::Settings settings;
  stage::Analysis a;
  for (auto _ : state) {
    a = stage::analyze(frames.data(), int(frames.size()), 1.0, settings, scratch.data());
    benchmark::DoNotOptimize(a);
    benchmark::ClobberMemory();
  }
  if (!a.ok || a.soundClass != expected) state.SkipWithError("the pattern was not classified as intended");
  state.counters["frames/s"] =
      benchmark::Counter(double(frames.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AnalyzePercussive(benchmark::State& state) {
  static const std::vector<float> frames = percussive();
  run(state, frames, stage::Mode::Percussive);
}
BENCHMARK(BM_AnalyzePercussive)->Unit(benchmark::kMicrosecond);

void BM_AnalyzeSustained(benchmark::State& state) {
  static const std::vector<float> frames = sustained();
  run(state, frames, stage::Mode::Sustained);
}
BENCHMARK(BM_AnalyzeSustained)->Unit(benchmark::kMicrosecond);

// Registered before main runs, so the context appears in the report header.
const bool kContextAdded = [] {
  benchmark::AddCustomContext("kelvorra_build", KELVORRA_BUILD_DESCRIPTION);
  return true;
}();

} // namespace

BENCHMARK_MAIN();
