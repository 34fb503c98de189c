#include "stage/analysis.hpp"

#include <algorithm>
#include <cmath>

// Everything in this file runs on the audio thread at the end of a capture: no allocation, no
// lock, no system call. The only memory written is the caller's scratch array.
namespace stage {

namespace {

constexpr double kSilentDb = -200;
constexpr double kSilentPower = 1e-20;
constexpr double kSilentPeak = 1e-10;

// Sorted position of the q-th percentile of n values: halves round away from zero (std::round);
// a NaN or out-of-range q lands on an end.
int percentileIndex(int n, double q) noexcept {
  const double pos = std::round(q * double(n - 1));
  if (pos >= double(n - 1)) return n - 1;
  if (pos > 0) return int(pos);
  return 0;
}

// Selects sorted position k among values[0, end) in place.
double selectAt(double* values, int end, int k) noexcept {
  std::nth_element(values, values + k, values + end);
  return values[k];
}

} // namespace

double frameLevelDb(float power) noexcept {
  const double v = power;
  return v < kSilentPower ? kSilentDb : 10.0 * std::log10(v);
}

double percentile(double* values, int n, double q) noexcept {
  if (!values || n < 1) return 0;
  return selectAt(values, n, percentileIndex(n, q));
}

Analysis analyze(const float* frames, int count, double peak, const Settings& settings,
                 double* scratch) noexcept {
  Analysis r{};
  if (!frames || !scratch || count < kMinFrames) return r;

  // One logarithm per frame: the levels go into scratch first and are then compacted in place
  // (the write position never passes the read position).
  double loudest = -1e9;
  for (int i = 0; i < count; ++i) {
    scratch[i] = frameLevelDb(frames[i]);
    if (scratch[i] > loudest) loudest = scratch[i];
  }
  const double quietBelow = loudest - kQuietBelowDb;
  const double floorDb = loudest - kQuietFloorDb;

  // Short gaps between hits count (floored, so a near-silent gap does not drag the low
  // percentiles down without limit); long silences and fade-outs do not count at all.
  int n = 0;
  double sum = 0;
  int i = 0;
  while (i < count) {
    if (!(scratch[i] < quietBelow)) {
      scratch[n++] = scratch[i];
      sum += frames[i];
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < count && scratch[end] < quietBelow) ++end;
    if (end - i <= kMaxQuietRun) {
      for (int j = i; j < end; ++j) {
        scratch[n++] = std::max(scratch[j], floorDb);
        sum += frames[j];
      }
    }
    i = end;
  }
  if (n < kMinFrames) return r;

  // Three selections, highest first: after each one everything below its position is no larger
  // than the value selected, so the next, lower position is selected within that part only.
  const int k95 = percentileIndex(n, 0.95);
  const int k90 = percentileIndex(n, 0.9);
  const int k30 = percentileIndex(n, 0.3);
  const double p95 = selectAt(scratch, n, k95);
  const double p90 = k90 < k95 ? selectAt(scratch, k95, k90) : p95;
  const double p30 = k30 < k90 ? selectAt(scratch, k90, k30) : p90;

  const double fillLine = p95 - 6;
  int near = 0;
  for (int j = 0; j < n; ++j)
    if (scratch[j] > fillLine) ++near;

  const double meanPower = sum / n;
  r.fill = double(near) / n;
  r.spread = p90 - p30;
  r.rmsDb = meanPower < kSilentPower ? kSilentDb : 10.0 * std::log10(meanPower);
  r.peakDb = peak < kSilentPeak ? kSilentDb : 20.0 * std::log10(peak);
  r.crestDb = r.peakDb - r.rmsDb;
  r.soundClass = (r.fill < 0.5 && r.spread > 10) ? Mode::Percussive : Mode::Sustained;
  applyGainRule(r, settings);
  r.ok = true;
  return r;
}

void applyGainRule(Analysis& a, const Settings& settings) noexcept {
  switch (settings.mode) {
  case Mode::Percussive:
    a.targetKind = Mode::Percussive;
    break;
  case Mode::Sustained:
    a.targetKind = Mode::Sustained;
    break;
  default:
    // Anything but Percussive counts as Sustained, so an untrusted class cannot pick no target.
    a.targetKind = a.soundClass == Mode::Percussive ? Mode::Percussive : Mode::Sustained;
    break;
  }
  a.targetDb = a.targetKind == Mode::Percussive ? settings.percussiveDb : settings.sustainedDb;

  double gain = a.targetDb - a.rmsDb;
  const double room = settings.ceilingDb - a.peakDb;
  a.peakHeld = false;
  if (gain > room) {
    gain = room;
    a.peakHeld = true;
  }
  a.gainDb = std::clamp(gain, -kGainLimitDb, kGainLimitDb);
}

double closeCallMargin(double fill, double spread) noexcept {
  const double a = (0.5 - fill) / 0.1;
  const double b = (spread - 10) * 0.5;
  // A percussive call needs both features over their lines, so the nearer one decides; a
  // sustained call holds while either fails, so the farther failing one decides.
  return (a > 0 && b > 0) ? std::min(a, b) : -std::min(a, b);
}

bool isCloseCall(double fill, double spread) noexcept {
  return closeCallMargin(fill, spread) < 1;
}

} // namespace stage
