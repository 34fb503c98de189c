// Buffers for running the plug-in over a host's block: double-precision copies for hosts that
// process 32-bit floats, and silence and scratch for channels a host does not hand over. Sized
// when processing is set up, so a block never allocates; a block longer than promised runs in
// pieces.
#pragma once

#include "framework/FloatMode.hpp"
#include "framework/IPlugAPIBase.hpp"

#include <algorithm>
#include <vector>

namespace iplug {

class ProcessBuffers {
public:
  static constexpr int kMaxChannels = 2;

  // [main] Allocates for blocks of up to maxFrames (at least 1).
  void prepare(int maxFrames) {
    mMaxFrames = std::max(1, maxFrames);
    for (auto* v : {&mIn, &mOut})
      for (auto& ch : *v) ch.assign(size_t(mMaxFrames), 0.0);
    mSilence.assign(size_t(mMaxFrames), 0.0);
    mDiscard.assign(size_t(mMaxFrames), 0.0);
  }
  int maxFrames() const noexcept { return mMaxFrames; }

  // [audio] Runs plug.ProcessBlock over float buffers; never allocates once prepared. Channels
  // beyond what the host hands are fed silence and their output dropped. Input and output may
  // alias (in-place hosts). The conversions run under the audio floating-point mode too: a
  // subnormal float read in stays a normal double through the gain and would come back out
  // subnormal if narrowed after the block restored the caller's mode.
  void processFloat(IPlugAPIBase& plug, const float* const* in, int nIn, float* const* out, int nOut,
                    int nFrames) noexcept {
    if (mMaxFrames == 0) return;
    FloatModeGuard floatMode;
    sample* inPtr[kMaxChannels];
    sample* outPtr[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) {
      inPtr[c] = mIn[size_t(c)].data();
      outPtr[c] = mOut[size_t(c)].data();
    }
    for (int done = 0; done < nFrames;) {
      const int n = std::min(mMaxFrames, nFrames - done);
      for (int c = 0; c < kMaxChannels; ++c) {
        if (c < nIn && in[c])
          for (int i = 0; i < n; ++i) inPtr[c][i] = in[c][done + i];
        else
          std::fill(inPtr[c], inPtr[c] + n, 0.0);
      }
      plug.ProcessBlock(inPtr, outPtr, n);
      for (int c = 0; c < std::min(nOut, kMaxChannels); ++c)
        if (out[c])
          for (int i = 0; i < n; ++i) out[c][done + i] = float(outPtr[c][i]);
      done += n;
    }
  }

  // [audio] 64-bit hosts pass straight through, in pieces of at most maxFrames so the plug-in
  // sees the block sizes it was promised; never allocates once prepared. A channel the host does
  // not hand over (beyond nIn or nOut, or null) reads silence or writes into scratch.
  void processDouble(IPlugAPIBase& plug, double* const* in, int nIn, double* const* out, int nOut,
                     int nFrames) noexcept {
    if (mMaxFrames == 0) return;
    for (int done = 0; done < nFrames;) {
      const int n = std::min(mMaxFrames, nFrames - done);
      sample* inPtr[kMaxChannels];
      sample* outPtr[kMaxChannels];
      for (int c = 0; c < kMaxChannels; ++c) {
        inPtr[c] = (in && c < nIn && in[c]) ? in[c] + done : mSilence.data();
        outPtr[c] = (out && c < nOut && out[c]) ? out[c] + done : mDiscard.data();
      }
      plug.ProcessBlock(inPtr, outPtr, n);
      done += n;
    }
  }

private:
  int mMaxFrames = 0;
  std::vector<double> mIn[kMaxChannels], mOut[kMaxChannels];
  std::vector<double> mSilence, mDiscard; // read as a missing input; written as a missing output
};

} // namespace iplug
