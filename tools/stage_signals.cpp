#include "tools/stage_signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace stagesig {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Small deterministic noise source, so the demo and the test files are the same on every run.
struct Noise {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  double next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return double(state >> 11) * (2.0 / 9007199254740992.0) - 1.0; // -1 .. 1
  }
};

Signal makeSignal(double fs, int channels, double seconds) {
  Signal s;
  s.sampleRate = fs;
  s.channels = channels;
  const long long frames = std::max(0LL, std::llround(seconds * fs));
  s.samples.assign(size_t(frames) * size_t(channels), 0.0);
  return s;
}

void normalisePeak(Signal& s, double peakDb) {
  double peak = 0;
  for (double v : s.samples) peak = std::max(peak, std::fabs(v));
  if (peak <= 0) return;
  const double k = std::pow(10.0, peakDb / 20.0) / peak;
  for (double& v : s.samples) v *= k;
}

// Hits render until they have decayed far below the audibility gate.
constexpr double kHitSeconds = 1.2;

void addKick(Signal& s, long long start, double amp) {
  const double fs = s.sampleRate;
  const long long end = std::min(s.frames(), start + std::llround(kHitSeconds * fs));
  // Envelopes decay by a constant factor per sample: exp(-t/tau) without a call per sample.
  const double sweepStep = std::exp(-1.0 / (0.03 * fs)), ampStep = std::exp(-1.0 / (0.15 * fs));
  double phase = 0, sweep = 1, env = amp;
  for (long long i = start; i < end; ++i) {
    phase += 2 * kPi * (45.0 + 75.0 * sweep) / fs;
    const double v = env * std::sin(phase);
    sweep *= sweepStep;
    env *= ampStep;
    for (int c = 0; c < s.channels; ++c) s.samples[size_t(i) * s.channels + c] += v;
  }
}

void addSnare(Signal& s, long long start, double amp, Noise& noise) {
  const double fs = s.sampleRate;
  const long long end = std::min(s.frames(), start + std::llround(kHitSeconds * fs));
  const double noiseStep = std::exp(-1.0 / (0.06 * fs)), toneStep = std::exp(-1.0 / (0.08 * fs));
  double noiseEnv = 0.6 * amp, toneEnv = 0.5 * amp;
  for (long long i = start; i < end; ++i) {
    const double t = double(i - start) / fs;
    const double v = noiseEnv * noise.next() + toneEnv * std::sin(2 * kPi * 185.0 * t);
    noiseEnv *= noiseStep;
    toneEnv *= toneStep;
    for (int c = 0; c < s.channels; ++c) s.samples[size_t(i) * s.channels + c] += v;
  }
}

void addHat(Signal& s, long long start, double amp, double pan, Noise& noise) {
  const double fs = s.sampleRate;
  const long long end = std::min(s.frames(), start + std::llround(0.4 * fs));
  const double envStep = std::exp(-1.0 / (0.025 * fs));
  double prev = 0, env = 0.5 * amp;
  for (long long i = start; i < end; ++i) {
    const double n = noise.next();
    const double v = env * (n - prev); // first difference: bright
    prev = n;
    env *= envStep;
    if (s.channels == 1) {
      s.samples[size_t(i)] += v;
    } else {
      s.samples[size_t(i) * s.channels] += v * (1.0 - pan);
      s.samples[size_t(i) * s.channels + 1] += v * (1.0 + pan);
    }
  }
}

// One period of a saw-like wave holding only the harmonics below limitHz.
std::vector<double> sawTable(double freqHz, double limitHz, int size) {
  std::vector<double> t(size_t(size) + 1, 0.0);
  for (int k = 1; k * freqHz < limitHz && k <= 40; ++k)
    for (int i = 0; i <= size; ++i) t[size_t(i)] += std::sin(2 * kPi * k * i / size) / k;
  return t;
}

} // namespace

Signal drumPattern(double fs, int channels, double seconds) {
  Signal s = makeSignal(fs, channels, seconds);
  Noise noise;
  // Eighth notes at 120 bpm; a bar of eight: kick on 1, the "and" of 2 and 3, snare on 2 and 4,
  // a hat on every eighth with the off-beats accented.
  const double eighth = 0.25;
  const int steps = int(seconds / eighth) + 1;
  for (int k = 0; k < steps; ++k) {
    const long long at = std::llround(k * eighth * fs);
    if (at >= s.frames()) break;
    const int step = k % 8;
    if (step == 0 || step == 3 || step == 4) addKick(s, at, 1.0);
    if (step == 2 || step == 6) addSnare(s, at, 0.8, noise);
    addHat(s, at, (step % 2) ? 0.35 : 0.2, (step % 2) ? 0.3 : -0.3, noise);
  }
  normalisePeak(s, -3.0);
  return s;
}

Signal sustainedPad(double fs, int channels, double seconds) {
  Signal s = makeSignal(fs, channels, seconds);
  const double limit = std::min(0.45 * fs, 4000.0);
  const double notes[] = {110.0, 164.81, 220.0, 277.18};
  const double cents[] = {-5.0, 4.0};
  constexpr int kTable = 4096;
  const long long frames = s.frames();
  const double fade = 0.2 * fs;
  for (int c = 0; c < channels; ++c) {
    for (double note : notes) {
      const std::vector<double> table = sawTable(note, limit, kTable);
      for (int d = 0; d < 2; ++d) {
        // The channels detune the other way round, which widens a stereo pad.
        const double f = note * std::pow(2.0, (c ? -cents[d] : cents[d]) / 1200.0);
        const double step = f * kTable / fs;
        double pos = (d * 0.37 + c * 0.21 + note / 1000.0) * kTable;
        pos -= std::floor(pos / kTable) * kTable;
        for (long long i = 0; i < frames; ++i) {
          const int j = int(pos);
          const double frac = pos - j;
          s.samples[size_t(i) * channels + c] +=
              table[size_t(j)] + frac * (table[size_t(j) + 1] - table[size_t(j)]);
          pos += step;
          if (pos >= kTable) pos -= kTable;
        }
      }
    }
    // A slow swell of a few dB, with short fades at both ends.
    for (long long i = 0; i < frames; ++i) {
      const double t = double(i) / fs;
      double env = 1.0 + 0.2 * std::sin(2 * kPi * 0.25 * t) + 0.1 * std::sin(2 * kPi * 0.07 * t + 1.0);
      if (i < fade) env *= 0.5 - 0.5 * std::cos(kPi * double(i) / fade);
      if (frames - i < fade) env *= 0.5 - 0.5 * std::cos(kPi * double(frames - i) / fade);
      s.samples[size_t(i) * channels + c] *= env;
    }
  }
  normalisePeak(s, -8.0);
  return s;
}

Signal sine(double fs, int channels, double seconds, double freqHz, double peakDb) {
  Signal s = makeSignal(fs, channels, seconds);
  const double amp = std::pow(10.0, peakDb / 20.0);
  for (long long i = 0; i < s.frames(); ++i) {
    const double v = amp * std::sin(2 * kPi * freqHz * double(i) / fs);
    for (int c = 0; c < channels; ++c) s.samples[size_t(i) * channels + c] = v;
  }
  return s;
}

} // namespace stagesig
