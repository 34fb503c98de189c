// Generated test sounds for kelvorra-stage's built-in demo and for its tests: a drum pattern that
// a capture must hear as percussive, a pad it must hear as sustained, and a plain sine.
// Every function is deterministic (fixed noise seed) and works at any sample rate.
#pragma once

#include <vector>

namespace stagesig {

// Interleaved samples, channels per frame.
struct Signal {
  double sampleRate = 0;
  int channels = 0;
  std::vector<double> samples; // frames * channels values

  long long frames() const { return channels > 0 ? (long long)(samples.size() / channels) : 0; }
};

// 120 bpm kick/snare/hat pattern: short decaying hits with gaps between them, peak -3 dBFS.
// Allocates.
Signal drumPattern(double sampleRate, int channels, double seconds);

// A chord of detuned, band-limited saw-like voices with a slow amplitude swell, peak -8 dBFS.
// Allocates.
Signal sustainedPad(double sampleRate, int channels, double seconds);

// A steady sine at the given peak level in dBFS, the same in every channel. Allocates.
Signal sine(double sampleRate, int channels, double seconds, double freqHz, double peakDb);

} // namespace stagesig
