// Silence and scratch for running the plug-in over a host's block: read in place of a channel
// the host does not hand over, written in place of one it does not take. Sized when processing
// is set up, so a block never allocates; a block longer than promised runs in pieces.
#pragma once

#include "framework/IPlugAPIBase.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace iplug {

class ProcessBuffers {
public:
  static constexpr int kMaxChannels = 2;

  // [main] Allocates for blocks of up to maxFrames (at least 1).
  void prepare(int maxFrames) {
    mMaxFrames = std::max(1, maxFrames);
    mSilence.assign(size_t(mMaxFrames), 0.0);
    mDiscard.assign(size_t(mMaxFrames), 0.0);
    mSilenceFloat.assign(size_t(mMaxFrames), 0.0f);
    mDiscardFloat.assign(size_t(mMaxFrames), 0.0f);
  }
  int maxFrames() const noexcept { return mMaxFrames; }

  // [audio] 64-bit hosts pass straight through, in pieces of at most maxFrames so the plug-in
  // sees the block sizes it was promised; never allocates once prepared. A channel the host does
  // not hand over (beyond nIn or nOut, or null) reads silence or writes into scratch.
  void processDouble(IPlugAPIBase& plug, double* const* in, int nIn, double* const* out, int nOut,
                     int nFrames) noexcept {
    inPieces(in, nIn, out, nOut, nFrames, mSilence.data(), mDiscard.data(),
             [&](sample** i, sample** o, int n) { plug.ProcessBlock(i, o, n); });
  }

  // [audio] 32-bit hosts pass straight through too, the same way, to the plug-in's float path.
  void processFloat(IPlugAPIBase& plug, const float* const* in, int nIn, float* const* out, int nOut,
                    int nFrames) noexcept {
    inPieces(in, nIn, out, nOut, nFrames, mSilenceFloat.data(), mDiscardFloat.data(),
             [&](const float** i, float** o, int n) { plug.ProcessBlockFloat(i, o, n); });
  }

private:
  // Runs run(inputs, outputs, n) over the host's block in pieces of at most maxFrames; In is the
  // host's input pointer type (const or not), Out its sample type.
  template <typename In, typename Out, typename Run>
  void inPieces(const In* in, int nIn, Out* const* out, int nOut, int nFrames,
                std::type_identity_t<In> silence, Out* discard, Run run) noexcept {
    if (mMaxFrames == 0) return;
    for (int done = 0; done < nFrames;) {
      const int n = std::min(mMaxFrames, nFrames - done);
      In inPtr[kMaxChannels];
      Out* outPtr[kMaxChannels];
      for (int c = 0; c < kMaxChannels; ++c) {
        inPtr[c] = (in && c < nIn && in[c]) ? in[c] + done : silence;
        outPtr[c] = (out && c < nOut && out[c]) ? out[c] + done : discard;
      }
      run(inPtr, outPtr, n);
      done += n;
    }
  }

  int mMaxFrames = 0;
  std::vector<double> mSilence, mDiscard;  // read as a missing input; written as a missing output
  std::vector<float> mSilenceFloat, mDiscardFloat;
};

} // namespace iplug
