// The audio path: capture engine, channels, gain smoothing and the fast path.
#include "framework/ProcessBuffers.hpp"
#include "plug_fixture.hpp"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <thread>

using test::PlugHost;

namespace {

double dB(double linear) {
  return 20 * std::log10(linear);
}

// Feeds single samples until the capture ends; returns how many were fed in all.
long samplesUntilCaptureEnds(PlugHost& h, const std::function<double(long, int)>& gen, long limit) {
  // Big blocks up to just before the expected end keep the test quick, then one sample at a time.
  while (h.samplesFed < limit - 1000 && !h.k.pendingReady) h.block(1000, gen);
  while (!h.k.pendingReady && h.samplesFed < limit + 1000) h.block(1, gen);
  return h.samplesFed;
}

TEST(AudioPath, FourSecondCaptureOnSteadySoundEndsAfterExactly192000Samples) {
  PlugHost h;
  h.k.requestCapture();
  const long fed = samplesUntilCaptureEnds(h, test::sine(-20), 192000);
  EXPECT_EQ(fed, 192000);
  EXPECT_EQ(h.k.framesHeard, 400);
  EXPECT_TRUE(h.k.pendingReady);
  EXPECT_EQ(h.k.captureState, 0);
}

TEST(AudioPath, SilencePausesTheClock) {
  // One second of sound, one of digital silence: the fourth second of sound ends at 7 s.
  PlugHost h;
  const auto tone = test::sine(-20);
  auto gated = [&](long i, int c) { return (i / 48000) % 2 == 0 ? tone(i, c) : 0.0; };
  h.k.requestCapture();
  EXPECT_EQ(samplesUntilCaptureEnds(h, gated, 7 * 48000), 7 * 48000);
}

// The amplitude of one impulse per 480-sample frame whose frame level, computed the way the
// capture computes it, is exactly levelDb. (A constant input cannot land exactly on -70 dB: its
// 480-term sums skip that value.)
double impulseAtExactLevel(double levelDb) {
  double x = std::sqrt(480 * std::pow(10.0, levelDb / 10.0));
  for (int k = 0; k < 2000; ++k) x = std::nextafter(x, 0.0);
  for (int k = 0; k < 4000; ++k, x = std::nextafter(x, 1.0))
    if (10 * std::log10((x * x) / 480) == levelDb) return x;
  return std::numeric_limits<double>::quiet_NaN();
}

TEST(AudioPath, AudibilityGateAtMinus70Db) {
  const double exact = impulseAtExactLevel(-70.0);
  ASSERT_TRUE(std::isfinite(exact));
  struct Case {
    const char* what;
    double amplitude;
    bool counts;
  };
  const Case cases[] = {
      {"exactly -70 dB", exact, false},
      {"-69.9 dB", std::sqrt(480 * std::pow(10.0, -69.9 / 10)), true},
      {"-70.1 dB", std::sqrt(480 * std::pow(10.0, -70.1 / 10)), false},
  };
  for (const Case& c : cases) {
    PlugHost h(48000, 1, 1);
    h.k.requestCapture();
    h.block(4800, [&](long i, int) { return i % 480 == 0 ? c.amplitude : 0.0; });
    EXPECT_EQ(h.k.framesHeard, c.counts ? 10 : 0) << c.what;
  }
}

TEST(AudioPath, ChannelLayouts) {
  struct Case {
    int in, out;
    double want1, want2;
  }; // out2 of -7 means "not written"
  const double g = std::pow(10.0, 6.0 / 20);
  const Case cases[] = {
      {1, 1, g * 0.25, -7}, {1, 2, g * 0.25, g * 0.25}, {2, 2, g * 0.25, g * -0.5}, {2, 1, g * 0.25, -7}};
  for (const Case& c : cases) {
    PlugHost h(48000, c.in, c.out);
    h.k.GetParam(kelvorra::kTrim)->Set(6);
    std::fill(h.out[1].begin(), h.out[1].end(), -7.0);
    h.block(64, [](long, int ch) { return ch == 0 ? 0.25 : -0.5; });
    EXPECT_DOUBLE_EQ(h.out[0][63], c.want1) << c.in << "-" << c.out;
    EXPECT_DOUBLE_EQ(h.out[1][63], c.want2) << c.in << "-" << c.out;
  }
}

TEST(AudioPath, InPlaceMonoToStereoReadsInputBeforeWriting) {
  PlugHost h(48000, 1, 2);
  h.k.GetParam(kelvorra::kTrim)->Set(6);
  double buf[64], other[64];
  std::fill(buf, buf + 64, 0.5);
  double* ins[2] = {buf, nullptr};
  double* outs[2] = {buf, other};
  h.k.ProcessBlock(ins, outs, 64);
  EXPECT_DOUBLE_EQ(other[10], buf[10]);
  EXPECT_NEAR(dB(buf[10] / 0.5), 6.0, 1e-9);
}

// The stored measurement of one full capture of gen.
kelvorra::StoredResult captureOf(int inChannels, const std::function<double(long, int)>& gen) {
  PlugHost h(48000, inChannels, 2);
  h.k.requestCapture();
  h.runCapture(gen);
  std::lock_guard<std::mutex> lock(h.k.stateLock);
  return h.k.persisted.current;
}

TEST(AudioPath, OneSidedStereoReadsThreeDbDown) {
  const auto tone = test::sine(-20);
  const auto left = [&](long i, int c) { return c == 0 ? tone(i, c) : 0.0; };
  const kelvorra::StoredResult mono = captureOf(1, tone), stereo = captureOf(2, left);
  ASSERT_EQ(mono.valid, 1u);
  ASSERT_EQ(stereo.valid, 1u);
  EXPECT_NEAR(mono.rmsDb, -20.0, 0.01);
  EXPECT_NEAR(stereo.rmsDb - mono.rmsDb, 10 * std::log10(0.5), 1e-4);
  EXPECT_FLOAT_EQ(stereo.peakDb, mono.peakDb); // the peak is per sample, not per power
}

TEST(AudioPath, GainJumpsAfterPrepareThenSmoothsWithTwentyMillisecondConstant) {
  PlugHost h(48000, 1, 1);
  h.k.GetParam(kelvorra::kTrim)->Set(-6);
  h.block(16, [](long, int) { return 1.0; });
  EXPECT_DOUBLE_EQ(h.out[0][0], std::pow(10.0, -6.0 / 20)) << "the first block after prepare does not ramp";

  h.k.GetParam(kelvorra::kTrim)->Set(6);
  const double g0 = std::pow(10.0, -6.0 / 20), t = std::pow(10.0, 6.0 / 20);
  h.block(960, [](long, int) { return 1.0; });
  // After one time constant (960 samples at 48 kHz) the gain has covered 1 - 1/e of the way.
  EXPECT_NEAR(h.out[0][959], t + (g0 - t) * std::exp(-1.0), 1e-6);
  h.block(8000, [](long, int) { return 1.0; });
  h.block(8000, [](long, int) { return 1.0; });
  EXPECT_NEAR(dB(h.out[0][7999]), 6.0, 1e-6);

  // A new prepare jumps again.
  h.k.GetParam(kelvorra::kTrim)->Set(0);
  h.k.OnReset();
  h.block(4, [](long, int) { return 1.0; });
  EXPECT_DOUBLE_EQ(h.out[0][0], 1.0);
}

TEST(AudioPath, TargetChangesRestageWithoutACapture) {
  PlugHost h(48000, 2, 2);
  test::commit(h.k, test::analysis(-30, -14, stage::Mode::Sustained));
  struct Step {
    const char* what;
    std::function<void()> change;
    double wantDb;
  };
  const Step steps[] = {
      {"staged", [] {}, 12}, // -18 - (-30); the ceiling leaves 13
      {"sustained target -20", [&] { h.k.GetParam(kelvorra::kSustainedTarget)->Set(-20); }, 10},
      {"mode Percussive", [&] { h.k.setMode(stage::Mode::Percussive); }, 5},
      {"ceiling -12", [&] { h.k.GetParam(kelvorra::kPeakCeiling)->Set(-12); }, 2},
      {"trim +1", [&] { h.k.GetParam(kelvorra::kTrim)->Set(1); }, 3},
  };
  for (const Step& s : steps) {
    s.change();
    h.block(64, [](long, int) { return 0.0; });
    EXPECT_NEAR(dB(h.k.gainTarget), s.wantDb, 1e-9) << s.what;
  }
}

} // namespace
namespace {

TEST(AudioPath, SampleRateChangeRestartsAListeningCapture) {
  PlugHost h(48000, 2, 2);
  h.k.requestCapture();
  h.block(4800, test::sine(-20));
  ASSERT_EQ(h.k.framesHeard, 10);
  h.k.GetParam(kelvorra::kCaptureLength)->Set(1); // does not touch the running capture
  h.block(480, test::sine(-20));
  EXPECT_EQ(h.k.framesNeeded, 400);

  h.k.SetSampleRate(44100);
  h.k.OnReset();
  EXPECT_EQ(h.k.captureState, 1);
  EXPECT_EQ(h.k.framesHeard, 0);
  EXPECT_EQ(h.k.hopSamples, 441);
  EXPECT_EQ(h.k.framesNeeded, 100) << "restarted with the settings of that moment";
}

TEST(AudioPath, RequestsMeetingInOneBlock) {
  struct Case {
    const char* what;
    std::function<void(Kelvorra&)> press;
    uint32_t seenStarts;
  };
  const Case cases[] = {
      {"two starts",
       [](Kelvorra& k) {
         k.startCapture(0);
         k.startCapture(0);
       },
       2},
      {"cancel then start",
       [](Kelvorra& k) {
         k.requestCancel();
         k.startCapture(0);
       },
       1},
      {"start then cancel",
       [](Kelvorra& k) {
         k.startCapture(0);
         k.requestCancel();
       },
       1},
  };
  for (const Case& c : cases) {
    PlugHost h;
    h.block(480, test::sine(-20));
    c.press(h.k);
    h.block(960, test::sine(-20));
    EXPECT_EQ(h.k.captureState, 1) << c.what << ": the start is acted on after the cancel";
    EXPECT_EQ(h.k.framesHeard, 2) << c.what;
    EXPECT_EQ(h.k.seenCaptureRequests, c.seenStarts) << c.what;
    EXPECT_EQ(h.k.captureActive.load(), 1u) << c.what;
  }
}

TEST(AudioPath, NonFiniteSamplesAreSkippedByTheCaptureButStillPassTheGain) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const auto tone = test::sine(-20);
  // Every 1000th sample is non-finite on one channel; the capture then needs that many more.
  auto dirty = [&](long i, int c) {
    if (i % 1000 == 999) return c == (i / 1000) % 2 ? ((i / 2000) % 2 ? inf : nan) : tone(i, c);
    return tone(i, c);
  };
  PlugHost clean, h;
  clean.k.requestCapture();
  const long cleanEnd = samplesUntilCaptureEnds(clean, tone, 192000);
  h.k.requestCapture();
  const long end = samplesUntilCaptureEnds(h, dirty, 192200);
  EXPECT_EQ(cleanEnd, 192000);
  EXPECT_EQ(end, 192000 + 192); // 192 skipped samples in the first 192192
  EXPECT_NEAR(h.k.pendingResult.rmsDb, clean.k.pendingResult.rmsDb, 1e-3);
  EXPECT_NEAR(h.k.pendingResult.peakDb, clean.k.pendingResult.peakDb, 1e-3);

  h.block(8, [&](long, int) { return nan; });
  EXPECT_TRUE(std::isnan(h.out[0][3]));
  h.block(8, [](long, int) { return 0.5; });
  EXPECT_TRUE(std::isfinite(h.k.gainNow)) << "a NaN input never reaches the gain state";
}

TEST(AudioPath, FloatingPointModeIsSetForTheBlockAndRestored) {
  constexpr unsigned kControl = 0xFFC0u; // the low six bits are sticky exception flags
  const unsigned before = _mm_getcsr();
  _mm_setcsr((before & ~0x8040u) | 0x0001u); // flush-to-zero and denormals-are-zero off, a flag raised
  const unsigned callers = _mm_getcsr() & kControl;
  test::PlugHost h;
  // A denormal input: with flush-to-zero on during the block, the gained output is zero.
  h.block(64, [](long, int) { return 1e-310; });
  EXPECT_EQ(h.out[0][10], 0.0);
  EXPECT_EQ(_mm_getcsr() & kControl, callers);
  // A subnormal float from a 32-bit host reads as zero: widened as it is, +24 dB would make it a
  // normal float again.
  h.k.GetParam(kelvorra::kTrim)->Set(24);
  iplug::ProcessBuffers buffers;
  buffers.prepare(64);
  float in[64], out[64];
  std::fill(in, in + 64, 1e-39f);
  const float* ins[1] = {in};
  float* outs[1] = {out};
  for (int b = 0; b < 100; ++b) buffers.processFloat(h.k, ins, 1, outs, 1, 64); // the gain reaches +24 dB
  EXPECT_EQ(out[63], 0.0f);
  EXPECT_NEAR(dB(h.k.gainNow), 24.0, 0.5);
  EXPECT_EQ(_mm_getcsr() & kControl, callers);
  _mm_setcsr(before);
}

// A 32-bit host's block runs on the host's own floats: its output must be the 64-bit path's
// output for the same samples, narrowed, in every channel layout, with the host's buffers in place
// or apart, blocks longer than the plug-in was promised, a ramping gain and a capture that hears
// the same sound.
TEST(AudioPath, TheFloatPathIsTheDoublePathNarrowed) {
  const unsigned seed = std::random_device{}();
  std::cout << "[ seed ] TheFloatPathIsTheDoublePathNarrowed seed=" << seed << "\n";
  std::mt19937 rng(seed);
  constexpr int kMaxFrames = 512;
  struct Layout {
    int in, out;
  };
  for (const Layout l : {Layout{1, 1}, Layout{2, 2}, Layout{1, 2}}) {
    SCOPED_TRACE(std::to_string(l.in) + " in, " + std::to_string(l.out) + " out, seed " +
                 std::to_string(seed));
    PlugHost viaFloat(48000, l.in, l.out), reference(48000, l.in, l.out, 2048);
    for (PlugHost* h : {&viaFloat, &reference}) h->k.GetParam(kelvorra::kCaptureLength)->Set(1);
    iplug::ProcessBuffers buffers;
    buffers.prepare(kMaxFrames);
    std::uniform_int_distribution<int> blockLen(1, 2048), trimStep(-240, 240), coin(0, 3);
    std::uniform_real_distribution<float> sample(-1, 1);
    std::vector<float> hostIn[2], hostOut[2];
    for (int b = 0; b < 120; ++b) {
      if (coin(rng) == 0) {
        const double trim = trimStep(rng) / 10.0;
        for (PlugHost* h : {&viaFloat, &reference}) h->k.GetParam(kelvorra::kTrim)->Set(trim);
      }
      if (b == 10)
        for (PlugHost* h : {&viaFloat, &reference}) h->k.requestCapture();
      const int n = blockLen(rng);
      const bool inPlace = coin(rng) < 2;
      for (int c = 0; c < 2; ++c) {
        hostIn[c].resize(size_t(n));
        hostOut[c].assign(size_t(n), 7.0f);
        for (float& x : hostIn[c]) x = sample(rng) * (b % 7 == 0 ? 0.0f : 0.3f); // silent blocks too
        for (int i = 0; i < n; ++i) reference.in[c][size_t(i)] = hostIn[c][size_t(i)];
      }
      reference.k.ProcessBlock(reference.inPtr, reference.outPtr, n);
      const float* ins[2] = {hostIn[0].data(), hostIn[1].data()};
      float* outs[2] = {inPlace ? hostIn[0].data() : hostOut[0].data(),
                        inPlace ? hostIn[1].data() : hostOut[1].data()};
      buffers.processFloat(viaFloat.k, ins, l.in, outs, l.out, n);
      for (int c = 0; c < l.out; ++c)
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(outs[c][i], float(reference.out[c][size_t(i)]))
              << "block " << b << " channel " << c << " sample " << i;
      if (b % 4 == 0)
        for (PlugHost* h : {&viaFloat, &reference}) h->k.OnIdle();
    }
    EXPECT_EQ(viaFloat.k.gainNow, reference.k.gainNow);
    // The capture heard the input, not the output written over it.
    const auto measured = [](PlugHost& h) {
      std::lock_guard<std::mutex> lock(h.k.stateLock);
      return h.k.persisted.current;
    };
    const kelvorra::StoredResult a = measured(viaFloat), b = measured(reference);
    EXPECT_EQ(a.valid, 1u) << "the capture finished";
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  }
}

TEST(AudioPath, OutOfRangeOrNonFiniteStoredMeasurementStagesNothing) {
  struct Case {
    float rms, peak;
    uint32_t valid;
  };
  const Case cases[] = {{-250, -10, 1},     {-20, 60, 1},  {NAN, -10, 1},
                        {-20, INFINITY, 1}, {-20, -10, 0}, {-200, -10, 1}};
  for (const Case& c : cases) {
    PlugHost h;
    h.k.GetParam(kelvorra::kTrim)->Set(3);
    kelvorra::StoredResult r{c.valid, 2, c.rms, c.peak, 1, 0};
    h.k.resultBox.store(r);
    h.block(64, test::sine(-20));
    EXPECT_FALSE(h.k.appliedResult.ok) << c.rms << " " << c.peak;
    EXPECT_NEAR(dB(h.k.gainTarget), 3.0, 1e-9) << "only Trim applies";
  }
}

// The output of the fast path against a per-sample reference of the smoothing recurrence, over
// random block sizes and random Trim changes.
TEST(AudioPath, FastPathIsBitIdenticalToThePerSampleRecurrence) {
  const unsigned seed = std::random_device{}();
  std::cout << "[ seed ] FastPathIsBitIdenticalToThePerSampleRecurrence seed=" << seed << "\n";
  std::mt19937 rng(seed);
  for (int layout = 0; layout < 3; ++layout) {
    const int inCh = layout == 0 ? 1 : 2, outCh = layout == 2 ? 1 : 2;
    PlugHost h(48000, inCh, outCh);
    double g = 0; // reference gain
    bool first = true;
    std::uniform_int_distribution<int> blockLen(1, 4096), trimStep(-240, 240), hold(0, 6);
    std::uniform_real_distribution<double> sample(-1, 1);
    int holdBlocks = 0;
    for (int b = 0; b < 600; ++b) {
      if (holdBlocks-- <= 0) { // hold a target for a few blocks so the gain settles in between
        h.k.GetParam(kelvorra::kTrim)->Set(trimStep(rng) / 10.0);
        holdBlocks = hold(rng);
      }
      const int n = blockLen(rng);
      h.block(n, [&](long, int) { return sample(rng); });
      const double t = std::pow(10.0, (0.0 + h.k.GetParam(kelvorra::kTrim)->Value()) / 20.0);
      if (first) {
        g = t;
        first = false;
      }
      for (int i = 0; i < n; ++i) {
        g = g + (t - g) * h.k.smoothCoeff;
        const double want0 = g * h.in[0][size_t(i)];
        const double want1 = g * h.in[inCh == 2 ? 1 : 0][size_t(i)];
        ASSERT_EQ(h.out[0][size_t(i)], want0) << "seed " << seed << " block " << b << " sample " << i;
        if (outCh == 2) {
          ASSERT_EQ(h.out[1][size_t(i)], want1) << "seed " << seed << " block " << b << " sample " << i;
        }
      }
    }
  }
}

} // namespace
namespace {

TEST(AudioPath, HandOverIsRefusedWhileAResultIsPending) {
  test::PlugHost h;
  h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
  h.k.requestCapture();
  while (!h.k.pendingReady) h.block(512, test::sine(-20));
  const double firstRms = h.k.pendingResult.rmsDb;
  h.k.requestCapture(); // a second capture while the first waits for its commit
  int b = 0;
  do h.block(512, test::sine(-30));
  while (++b < 200 && h.k.captureState == 1);
  EXPECT_EQ(h.k.captureState, 0) << "dropped: the previous result has not been committed";
  EXPECT_EQ(h.k.pendingResult.rmsDb, firstRms);
  EXPECT_EQ(h.k.captureActive.load(), 0u);
}

// Holds pendingLock on a thread of its own, as the main thread does while it commits or saves.
struct LockHolder {
  std::mutex& m;
  std::atomic<bool> held{false}, release{false};
  std::thread t;
  explicit LockHolder(std::mutex& mutex)
      : m(mutex), t([this] {
          std::lock_guard<std::mutex> lock(m);
          held = true;
          while (!release) std::this_thread::yield();
        }) {
    while (!held) std::this_thread::yield();
  }
  void unlock() {
    release = true;
    if (t.joinable()) t.join();
  }
  ~LockHolder() { unlock(); }
};

TEST(AudioPath, ACaptureEndingOnABusyLockIsHandedOverOnceTheLockIsFree) {
  struct Case {
    const char* what;
    bool cancelWhileBusy, resetWhileBusy;
    bool wantCommitted;
  };
  const Case cases[] = {
      {"released: handed over at the next block and committed", false, false, true},
      {"a processing reset while waiting keeps the result", false, true, true},
      {"a cancel while waiting drops it", true, false, false},
  };
  for (const Case& c : cases) {
    test::PlugHost h;
    h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
    h.k.requestCapture();
    LockHolder busy(h.k.pendingLock);
    int b = 0;
    do h.block(512, test::sine(-20));
    while (++b < 200 && h.k.captureState == 1);
    ASSERT_EQ(h.k.captureState, 2) << c.what << ": the audio thread never waits for the lock";
    for (int i = 0; i < 20; ++i) h.block(512, test::sine(-20)); // one try per block, all refused
    EXPECT_EQ(h.k.captureState, 2) << c.what;
    EXPECT_FALSE(h.k.pendingReady) << c.what;
    EXPECT_EQ(h.k.captureProgress.load(), 1.0f) << c.what;
    if (c.cancelWhileBusy) h.k.requestCancel();
    if (c.resetWhileBusy) h.k.OnReset();
    busy.unlock();
    h.block(512, test::sine(-20));
    EXPECT_EQ(h.k.pendingReady.load(), c.wantCommitted) << c.what;
    EXPECT_EQ(h.k.captureState, 0) << c.what;
    h.k.OnIdle();
    const Snapshot snap = h.k.snapshot();
    EXPECT_EQ(snap.result.ok, c.wantCommitted) << c.what;
    if (c.wantCommitted) {
      EXPECT_NEAR(snap.result.rmsDb, -20, 0.1) << c.what;
    }
    EXPECT_EQ(snap.progress, 0.0f) << c.what;
    EXPECT_EQ(snap.listening, 0u) << c.what;
  }
}

// A host's silence flags (or a look at the input) send all-zero blocks down the silent path,
// where the input is not read. Against a reference that processes every sample of the same input:
// the output bit for bit, and the capture's frames, sums, peaks and results exactly, with frames
// that sound starts or ends inside, ramps running through the silence, blocks split into pieces,
// and flagged inputs that hold garbage (which must not be read).
template <typename T> void silenceSkippedCase(int inCh, int outCh, unsigned seed) {
  SCOPED_TRACE(std::string(sizeof(T) == 8 ? "64-bit, " : "32-bit, ") + std::to_string(inCh) + " in, " +
               std::to_string(outCh) + " out, seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  PlugHost flagged(48000, inCh, outCh), reference(48000, inCh, outCh);
  for (PlugHost* h : {&flagged, &reference}) h->k.GetParam(kelvorra::kCaptureLength)->Set(1);
  iplug::ProcessBuffers buffers;
  buffers.prepare(512);
  std::uniform_int_distribution<int> blockLen(1, 2048), kind(0, 5), cut(0, 2047), trimStep(-120, 120);
  std::uniform_real_distribution<double> sample(-0.5, 0.5);
  std::vector<T> hostIn[2], refIn[2], flaggedOut[2], refOut[2];
  int captures = 0, silentBlocks = 0;
  for (int b = 0; b < 400; ++b) {
    if (flagged.k.captureState == 0 && reference.k.captureState == 0 && b % 5 == 0)
      for (PlugHost* h : {&flagged, &reference}) h->k.requestCapture();
    if (kind(rng) == 0) {
      const double trim = trimStep(rng) / 10.0;
      for (PlugHost* h : {&flagged, &reference}) h->k.GetParam(kelvorra::kTrim)->Set(trim);
    }
    const int n = blockLen(rng);
    const int k = kind(rng); // 0-2 silent, 3 sound, 4 sound then silence, 5 silence then sound
    const int edge = cut(rng) % n;
    for (int c = 0; c < 2; ++c) {
      refIn[c].resize(size_t(n));
      for (int i = 0; i < n; ++i) {
        const bool quiet = k <= 2 || (k == 4 && i >= edge) || (k == 5 && i < edge);
        refIn[c][size_t(i)] = quiet ? T(0) : T(sample(rng));
      }
      hostIn[c] = refIn[c];
      flaggedOut[c].assign(size_t(n), T(9));
      refOut[c].assign(size_t(n), T(9));
    }
    bool silent = true; // every sample +0.0 (a cut at the block's edge makes sound blocks silent too)
    for (int c = 0; c < inCh; ++c) silent = silent && iplug::ProcessBuffers::allZero(refIn[c].data(), n);
    uint64_t flags = 0;
    if (k <= 1) { // k 2: silent but not flagged, so found by looking
      flags = inCh == 2 ? 3 : 1;
      for (int c = 0; c < 2; ++c) std::fill(hostIn[c].begin(), hostIn[c].end(), T(0.25)); // never read
    }
    T* ins[2] = {hostIn[0].data(), hostIn[1].data()};
    T* outs[2] = {flaggedOut[0].data(), flaggedOut[1].data()};
    T* refIns[2] = {refIn[0].data(), refIn[1].data()};
    T* refOuts[2] = {refOut[0].data(), refOut[1].data()};
    const bool wasListening = reference.k.captureState == 1;
    uint32_t zero = 0;
    if constexpr (sizeof(T) == 8) {
      zero = buffers.processDouble(flagged.k, ins, inCh, outs, outCh, n, flags);
      reference.k.ProcessBlock(refIns, refOuts, n);
    } else {
      zero = buffers.processFloat(flagged.k, ins, inCh, outs, outCh, n, flags);
      reference.k.ProcessBlockFloat(refIns, refOuts, n);
    }
    for (int c = 0; c < outCh; ++c)
      ASSERT_EQ(std::memcmp(flaggedOut[c].data(), refOut[c].data(), size_t(n) * sizeof(T)), 0)
          << "block " << b << " (kind " << k << ") channel " << c;
    EXPECT_EQ(zero & ((1u << outCh) - 1), silent ? (1u << outCh) - 1 : 0u) << "block " << b;
    silentBlocks += silent;
    const Kelvorra &f = flagged.k, &r = reference.k;
    ASSERT_EQ(f.captureState, r.captureState) << "block " << b;
    ASSERT_EQ(f.framesHeard, r.framesHeard) << "block " << b;
    ASSERT_EQ(f.frameFill, r.frameFill) << "block " << b;
    ASSERT_EQ(f.frameSumSq, r.frameSumSq) << "block " << b;
    ASSERT_EQ(f.framePeak, r.framePeak) << "block " << b;
    ASSERT_EQ(f.capturePeak, r.capturePeak) << "block " << b;
    ASSERT_EQ(f.gainNow, r.gainNow) << "block " << b;
    if (wasListening && r.captureState != 1) ++captures;
    if (b % 3 == 0)
      for (PlugHost* h : {&flagged, &reference}) h->k.OnIdle(); // commits: the staged gain moves
  }
  EXPECT_GE(captures, 3) << "captures ran to their end through the silence";
  EXPECT_GT(silentBlocks, 100);
  std::lock_guard<std::mutex> la(flagged.k.stateLock), lb(reference.k.stateLock);
  EXPECT_EQ(flagged.k.persisted.current.valid, 1u);
  EXPECT_EQ(std::memcmp(&flagged.k.persisted.current, &reference.k.persisted.current,
                        sizeof flagged.k.persisted.current),
            0)
      << "the same measurement";
  EXPECT_EQ(std::memcmp(&flagged.k.persisted.previous, &reference.k.persisted.previous,
                        sizeof flagged.k.persisted.previous),
            0);
}

TEST(AudioPath, SilenceSkippedIsHeardAsSilenceBitForBit) {
  const unsigned seed = std::random_device{}();
  std::cout << "[ seed ] SilenceSkippedIsHeardAsSilenceBitForBit seed=" << seed << "\n";
  struct Layout {
    int in, out;
  };
  for (const Layout l : {Layout{1, 1}, Layout{2, 2}, Layout{1, 2}}) {
    silenceSkippedCase<double>(l.in, l.out, seed);
    silenceSkippedCase<float>(l.in, l.out, seed + 1);
  }
}

// -0.0 is digital silence to the ear but not to a gain, which keeps its sign: only +0.0 is taken
// for silence by the look at the input.
TEST(AudioPath, OnlyPositiveZeroIsSilenceToTheLook) {
  std::vector<float> a(100, 0.0f);
  std::vector<double> b(100, 0.0);
  EXPECT_TRUE(iplug::ProcessBuffers::allZero(a.data(), 100));
  EXPECT_TRUE(iplug::ProcessBuffers::allZero(b.data(), 100));
  for (const int at : {0, 15, 16, 99}) {
    a.assign(100, 0.0f);
    b.assign(100, 0.0);
    a[size_t(at)] = -0.0f;
    b[size_t(at)] = std::numeric_limits<double>::denorm_min();
    EXPECT_FALSE(iplug::ProcessBuffers::allZero(a.data(), 100)) << at;
    EXPECT_FALSE(iplug::ProcessBuffers::allZero(b.data(), 100)) << at;
  }
}

// Quiescent: silent blocks from here on would change nothing, so a host may stop calling.
TEST(AudioPath, QuiescentOnlyWhenSilenceWouldChangeNothing) {
  const auto silence = [](long, int) { return 0.0; };
  struct Case {
    const char* what;
    std::function<void(PlugHost&)> then;
    bool want;
  };
  const Case cases[] = {
      {"idle, the gain settled", [](PlugHost&) {}, true},
      {"prepared again, no block since", [](PlugHost& h) { h.k.OnReset(); }, false},
      {"a capture asked for, not yet seen", [](PlugHost& h) { h.k.requestCapture(); }, false},
      {"listening", [&](PlugHost& h) { h.k.requestCapture(), h.block(512, silence); }, false},
      {"a cancel not yet seen", [](PlugHost& h) { h.k.requestCancel(); }, false},
      {"a Trim change not yet seen", [](PlugHost& h) { h.k.GetParam(kelvorra::kTrim)->Set(6); }, false},
      {"ramping to a new Trim",
       [&](PlugHost& h) { h.k.GetParam(kelvorra::kTrim)->Set(6), h.block(512, silence); }, false},
      {"the ramp settled",
       [&](PlugHost& h) {
         h.k.GetParam(kelvorra::kTrim)->Set(6);
         for (int b = 0; b < 400 && !h.k.Quiescent(); ++b) h.block(512, silence);
       },
       true},
      {"a staged measurement not yet seen",
       [](PlugHost& h) {
         std::lock_guard<std::mutex> lock(h.k.stateLock);
         h.k.resultBox.store(kelvorra::storedFrom(test::analysis(-30, -20, stage::Mode::Sustained)));
       },
       false},
      {"a finished capture waiting for the hand-over lock",
       [](PlugHost& h) {
         h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
         h.k.requestCapture();
         LockHolder busy(h.k.pendingLock);
         int b = 0;
         do h.block(512, test::sine(-20));
         while (++b < 200 && h.k.captureState == 1);
         for (int b = 0; b < 3; ++b) h.block(512, [](long, int) { return 0.0; });
         EXPECT_EQ(h.k.captureState, 2);
         EXPECT_FALSE(h.k.Quiescent());
         busy.unlock();
         h.block(512, [](long, int) { return 0.0; }); // handed over: nothing left to do
       },
       true},
  };
  for (const Case& c : cases) {
    PlugHost h;
    h.block(512, silence);
    ASSERT_TRUE(h.k.Quiescent()) << "a fresh idle instance after one block";
    c.then(h);
    EXPECT_EQ(h.k.Quiescent(), c.want) << c.what;
  }
  // The ramp to +6 dB needs time: the gain reaches its fixed point, it does not jump there.
  PlugHost h;
  h.block(512, silence);
  h.k.GetParam(kelvorra::kTrim)->Set(6);
  int blocks = 0;
  while (blocks < 400 && !(h.block(512, silence), ++blocks, h.k.Quiescent())) {
  }
  EXPECT_GT(blocks * 512, 48000 / 10) << "quiet only after the ramp has run its course";
  EXPECT_LT(blocks, 400);
  EXPECT_NEAR(h.k.gainNow, h.k.gainTarget, 1e-12); // the recurrence's fixed point, within an ulp or so
}

} // namespace
