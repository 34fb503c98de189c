// A plain host for one Kelvorra instance: buffers, blocks, and captures driven to completion.
#pragma once

#include "core/Kelvorra.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace test {

inline constexpr double kPi = 3.14159265358979323846;

struct PlugHost {
  std::unique_ptr<Kelvorra> plug = std::make_unique<Kelvorra>(iplug::InstanceInfo{});
  Kelvorra& k = *plug;
  std::vector<double> in[2], out[2];
  double* inPtr[2] = {};
  double* outPtr[2] = {};
  long samplesFed = 0;

  explicit PlugHost(double fs = 48000, int inChannels = 2, int outChannels = 2, int maxBlock = 8192) {
    k.SetSampleRate(fs);
    k.SetChannelConnections(iplug::kInput, inChannels);
    k.SetChannelConnections(iplug::kOutput, outChannels);
    for (int c = 0; c < 2; ++c) {
      in[c].assign(size_t(maxBlock), 0.0);
      out[c].assign(size_t(maxBlock), 0.0);
      inPtr[c] = in[c].data();
      outPtr[c] = out[c].data();
    }
    k.OnReset();
  }

  // Fills n frames from gen(sampleIndex, channel) and processes them as one block.
  void block(int n, const std::function<double(long, int)>& gen) {
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < 2; ++c) in[c][size_t(i)] = gen(samplesFed + i, c);
    k.ProcessBlock(inPtr, outPtr, n);
    samplesFed += n;
  }

  // Feeds blocks of blockSize until the capture stops listening (or maxSamples); returns the
  // samples fed. Runs the idle tick every 20 ms of audio as the framework's timer would.
  long runCapture(const std::function<double(long, int)>& gen, int blockSize = 512, long maxSamples = 48000L * 60) {
    const long start = samplesFed;
    long sinceIdle = 0;
    const long idleEvery = long(k.GetSampleRate() * 0.02);
    while (samplesFed - start < maxSamples) {
      block(blockSize, gen);
      sinceIdle += blockSize;
      if (sinceIdle >= idleEvery) {
        k.OnIdle();
        sinceIdle = 0;
      }
      if (k.captureState != 1) break;
    }
    k.OnIdle();
    return samplesFed - start;
  }
};

// A sine of the given RMS level (dB) on both channels.
inline std::function<double(long, int)> sine(double rmsDb, double hz = 440, double fs = 48000) {
  const double amp = std::pow(10.0, rmsDb / 20.0) * std::sqrt(2.0);
  return [=](long i, int) { return amp * std::sin(2 * kPi * hz * double(i) / fs); };
}

// A finished analysis as the audio thread would hand it over.
inline stage::Analysis analysis(double rmsDb, double peakDb, stage::Mode cls, double fill = 1, double spread = 0) {
  stage::Analysis a;
  a.ok = true;
  a.rmsDb = rmsDb;
  a.peakDb = peakDb;
  a.crestDb = peakDb - rmsDb;
  a.fill = fill;
  a.spread = spread;
  a.soundClass = cls;
  stage::applyGainRule(a, stage::Settings{});
  return a;
}

// Hands a result over and commits it on the "main thread", as a finished capture would.
inline void commit(Kelvorra& k, const stage::Analysis& a, uint64_t gen = 0) {
  {
    std::lock_guard<std::mutex> lock(k.pendingLock);
    k.pendingResult = a;
    k.pendingGen = gen;
    k.pendingReady = true;
  }
  k.commitPending();
}

}  // namespace test
