// The floating-point mode audio runs under: flush-to-zero, denormals-are-zero and every exception
// masked, set for a scope and the caller's mode restored however the scope ends. Reading the control word is
// cheap and a scope that finds the mode already set changes nothing, so guards may nest.
#pragma once

#include <xmmintrin.h>

namespace iplug {

class FloatModeGuard {
public:
  // Denormals-are-zero too: a subnormal input (a reverb tail fading out ahead of us, say) would
  // otherwise take the slow microcoded path on every sample it is read in.
  static constexpr unsigned kAudioMode =
      0x9FC0u; // flush-to-zero | denormals-are-zero | all six exception masks

  FloatModeGuard() noexcept : mOld(_mm_getcsr()) {
    const unsigned want = mOld | kAudioMode;
    mChanged = want != mOld;
    if (mChanged) _mm_setcsr(want);
  }
  ~FloatModeGuard() {
    if (mChanged) _mm_setcsr(mOld);
  }
  FloatModeGuard(const FloatModeGuard&) = delete;
  FloatModeGuard& operator=(const FloatModeGuard&) = delete;

private:
  unsigned mOld;
  bool mChanged = false;
};

} // namespace iplug
