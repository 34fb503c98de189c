// Buffers for running the plug-in over a host's block: a double-precision copy for hosts that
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
    for (auto& ch : mWork) ch.assign(size_t(mMaxFrames), 0.0);
    mSilence.assign(size_t(mMaxFrames), 0.0);
    mDiscard.assign(size_t(mMaxFrames), 0.0);
  }
  int maxFrames() const noexcept { return mMaxFrames; }

  // [audio] Runs plug.ProcessBlock over float buffers; never allocates once prepared. Channels
  // beyond what the host hands are fed silence and their output dropped. Input and output may
  // alias (in-place hosts). The block runs in place on one set of double buffers: what the
  // conversion just wrote is still in the cache when the plug-in reads it, and again when the
  // result is narrowed, which is most of the cost of a silent track in a large session (the
  // plug-in reads every input sample before it writes that sample's output). The conversions
  // run under the audio floating-point mode too: a subnormal float read in stays a normal double
  // through the gain and would come back out subnormal if narrowed after the block restored the
  // caller's mode.
  void processFloat(IPlugAPIBase& plug, const float* const* in, int nIn, float* const* out, int nOut,
                    int nFrames) noexcept {
    if (mMaxFrames == 0) return;
    FloatModeGuard floatMode;
    sample* io[kMaxChannels];
    for (int c = 0; c < kMaxChannels; ++c) io[c] = mWork[size_t(c)].data();
    for (int done = 0; done < nFrames;) {
      const int n = std::min(mMaxFrames, nFrames - done);
      for (int c = 0; c < kMaxChannels; ++c) {
        if (c < nIn && in[c])
          for (int i = 0; i < n; ++i) io[c][i] = in[c][done + i];
        else
          std::fill(io[c], io[c] + n, 0.0);
      }
      plug.ProcessBlock(io, io, n);
      for (int c = 0; c < std::min(nOut, kMaxChannels); ++c)
        if (out[c])
          for (int i = 0; i < n; ++i) out[c][done + i] = float(io[c][i]);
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
  std::vector<double> mWork[kMaxChannels]; // a float host's block, converted and processed in place
  std::vector<double> mSilence, mDiscard;  // read as a missing input; written as a missing output
};

} // namespace iplug
