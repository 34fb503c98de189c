// Double-precision buffers for hosts that process 32-bit floats: sized when processing is set up,
// so converting a block never allocates; a block longer than promised runs in pieces.
#pragma once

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
  }
  int maxFrames() const noexcept { return mMaxFrames; }

  // [audio] Runs plug.ProcessBlock over float buffers; never allocates once prepared. Channels
  // beyond what the host hands are fed silence and their output dropped. Input and output may
  // alias (in-place hosts).
  void processFloat(IPlugAPIBase& plug, const float* const* in, int nIn, float* const* out, int nOut, int nFrames) noexcept {
    if (mMaxFrames == 0) return;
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
  // sees the block sizes it was promised.
  void processDouble(IPlugAPIBase& plug, double* const* in, double* const* out, int nFrames) noexcept {
    const int step = mMaxFrames > 0 ? mMaxFrames : nFrames;
    for (int done = 0; done < nFrames;) {
      const int n = std::min(step, nFrames - done);
      sample* inPtr[kMaxChannels] = {in[0] + done, in[1] ? in[1] + done : nullptr};
      sample* outPtr[kMaxChannels] = {out[0] + done, out[1] ? out[1] + done : nullptr};
      plug.ProcessBlock(inPtr, outPtr, n);
      done += n;
    }
  }

private:
  int mMaxFrames = 0;
  std::vector<double> mIn[kMaxChannels], mOut[kMaxChannels];
};

}  // namespace iplug
