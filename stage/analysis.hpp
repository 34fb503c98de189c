// Capture analysis: turns the audible frames of a capture into a measurement, a sound class and a
// gain. Pure functions: no state, no lock, no allocation, no system call, so they may run inside
// the audio callback.
#pragma once

#include <cstdint>

namespace stage {

// The user's mode of a track; its last two values also name the class of a sound.
enum class Mode : int32_t { Auto = 0, Percussive = 1, Sustained = 2 };

// Clamps an untrusted mode value to 0..2 (below 0 gives Auto, above 2 gives Sustained).
constexpr Mode clampMode(int32_t m) noexcept {
  return m < 0 ? Mode::Auto : (m > 2 ? Mode::Sustained : static_cast<Mode>(m));
}

struct Settings {
  double lengthSec = 4;       // seconds of audible sound a capture listens to
  double sustainedDb = -18;   // Sustained target, dB RMS
  double percussiveDb = -25;  // Percussive target, dB RMS
  double ceilingDb = -1;      // Peak ceiling, dB
  Mode mode = Mode::Auto;
};

// When ok is false every other field is zero.
struct Analysis {
  bool ok = false;
  double rmsDb = 0;
  double peakDb = 0;
  double crestDb = 0;
  double fill = 0;    // fraction of retained frames within 6 dB of the 95th-percentile level
  double spread = 0;  // 90th minus 30th percentile level, dB
  Mode soundClass = Mode::Auto;
  Mode targetKind = Mode::Auto;
  double targetDb = 0;
  double gainDb = 0;  // within -36 .. +36
  bool peakHeld = false;
};

inline constexpr int kMinFrames = 20;          // fewer frames (before or after gating) yield no result
inline constexpr double kQuietBelowDb = 35;    // quiet: below the loudest frame by more than this
inline constexpr double kQuietFloorDb = 50;    // retained quiet frames are floored this far below
inline constexpr int kMaxQuietRun = 20;        // longer runs of quiet frames are dropped whole
inline constexpr double kGainLimitDb = 36;

// Level of a frame power: -200 dB below 1e-20, else 10 log10(v) in double precision.
double frameLevelDb(float power) noexcept;

// Percentile of n values by selection: the value at 0-based sorted position round(q*(n-1))
// (halves away from zero, limited to 0..n-1). Reorders values; needs n >= 1.
double percentile(double* values, int n, double q) noexcept;

// Measures, classifies and stages count frame powers (50 to 1001 from the audio path).
// scratch must hold at least count doubles; it is overwritten and left reordered.
Analysis analyze(const float* frames, int count, double peak, const Settings& settings,
                 double* scratch) noexcept;

// The gain rule: fills targetKind, targetDb, gainDb and peakHeld of a from its soundClass,
// rmsDb and peakDb under settings. Also used to re-stage a stored measurement.
void applyGainRule(Analysis& a, const Settings& settings) noexcept;

// Distance of a measurement's features from the class line, in units of 0.1 fill and 2 dB
// spread: positive for a percussive call, a close call when below 1.
double closeCallMargin(double fill, double spread) noexcept;
bool isCloseCall(double fill, double spread) noexcept;

}  // namespace stage
