// Silence and scratch for running the plug-in over a host's block: read in place of a channel
// the host does not hand over, written in place of one it does not take. Sized when processing
// is set up, so a block never allocates; a block longer than promised runs in pieces.
#pragma once

#include "framework/IPlugAPIBase.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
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
  // not hand over (beyond nIn or nOut, or null) reads silence or writes into scratch. silentIn has
  // bit c set when the host says input channel c is digital silence (its silence flags); a piece
  // whose every input is silence, flagged or found so, goes to the plug-in's silent path. Returns
  // the output channels (bit c) left all zero by every piece.
  uint32_t processDouble(IPlugAPIBase& plug, double* const* in, int nIn, double* const* out, int nOut,
                         int nFrames, uint64_t silentIn = 0) noexcept {
    return inPieces(
        in, nIn, out, nOut, nFrames, silentIn, mSilence.data(), mDiscard.data(),
        [&](sample** i, sample** o, int n) { plug.ProcessBlock(i, o, n); },
        [&](sample** o, int n) { return plug.ProcessSilentBlock(o, n); });
  }

  // [audio] 32-bit hosts pass straight through too, the same way, to the plug-in's float path.
  uint32_t processFloat(IPlugAPIBase& plug, const float* const* in, int nIn, float* const* out, int nOut,
                        int nFrames, uint64_t silentIn = 0) noexcept {
    return inPieces(
        in, nIn, out, nOut, nFrames, silentIn, mSilenceFloat.data(), mDiscardFloat.data(),
        [&](const float** i, float** o, int n) { plug.ProcessBlockFloat(i, o, n); },
        [&](float** o, int n) { return plug.ProcessSilentBlockFloat(o, n); });
  }

  // [audio] Whether n samples are all +0.0 (every bit clear): the only silence whose output is
  // bit for bit the same when it is not read (a gain keeps the sign of -0.0). Stops at the first
  // sample that is not, so sound costs a look at a few samples.
  template <typename T> static bool allZero(const T* p, int n) noexcept {
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
    constexpr int kRun = 16;
    int i = 0;
    for (; i + kRun <= n; i += kRun) {
      Bits any = 0;
      for (int k = 0; k < kRun; ++k) any |= std::bit_cast<Bits>(p[i + k]);
      if (any != 0) return false;
    }
    Bits any = 0;
    for (; i < n; ++i) any |= std::bit_cast<Bits>(p[i]);
    return any == 0;
  }

private:
  // Runs run(inputs, outputs, n), or silent(outputs, n) for a piece of silent input, over the
  // host's block in pieces of at most maxFrames; In is the host's input pointer type (const or
  // not), Out its sample type.
  template <typename In, typename Out, typename Run, typename Silent>
  uint32_t inPieces(const In* in, int nIn, Out* const* out, int nOut, int nFrames, uint64_t silentIn,
                    std::type_identity_t<In> silence, Out* discard, Run run, Silent silent) noexcept {
    if (mMaxFrames == 0) return 0;
    uint32_t zeroOut = (1u << kMaxChannels) - 1;
    for (int done = 0; done < nFrames;) {
      const int n = std::min(mMaxFrames, nFrames - done);
      In inPtr[kMaxChannels];
      Out* outPtr[kMaxChannels];
      bool quiet = true;
      for (int c = 0; c < kMaxChannels; ++c) {
        const bool given = in && c < nIn && in[c];
        inPtr[c] = given ? in[c] + done : silence;
        outPtr[c] = (out && c < nOut && out[c]) ? out[c] + done : discard;
        if (given && quiet && !(silentIn >> c & 1u)) quiet = allZero(inPtr[c], n);
      }
      uint32_t zero = quiet ? silent(outPtr, n) : 0u;
      if (zero == 0) run(inPtr, outPtr, n);
      zeroOut &= zero;
      done += n;
    }
    return zeroOut;
  }

  int mMaxFrames = 0;
  std::vector<double> mSilence, mDiscard;  // read as a missing input; written as a missing output
  std::vector<float> mSilenceFloat, mDiscardFloat;
};

} // namespace iplug
