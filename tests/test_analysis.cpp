// The capture analysis: gating, percentiles, features, class, gain rule and close calls.
#include "stage/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using stage::Analysis;
using stage::Mode;
using stage::Settings;

// Builds a capture's frame powers run by run.
struct Frames {
  std::vector<float> p;
  Frames& add(float power, int n) {
    p.insert(p.end(), size_t(n), power);
    return *this;
  }
  Frames& repeat(const Frames& part, int times) {
    for (int i = 0; i < times; ++i) p.insert(p.end(), part.p.begin(), part.p.end());
    return *this;
  }
};

// Scratch sized exactly to count, so an out-of-range write shows under ASan.
Analysis run(const std::vector<float>& frames, double peak = 1.0, const Settings& s = {}) {
  std::vector<double> scratch(std::max<size_t>(frames.size(), 1));
  return stage::analyze(frames.data(), int(frames.size()), peak, s, scratch.data());
}

void expectZeroed(const Analysis& a) {
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.rmsDb, 0);
  EXPECT_EQ(a.peakDb, 0);
  EXPECT_EQ(a.crestDb, 0);
  EXPECT_EQ(a.fill, 0);
  EXPECT_EQ(a.spread, 0);
  EXPECT_EQ(a.soundClass, Mode::Auto);
  EXPECT_EQ(a.targetKind, Mode::Auto);
  EXPECT_EQ(a.targetDb, 0);
  EXPECT_EQ(a.gainDb, 0);
  EXPECT_FALSE(a.peakHeld);
}

constexpr float kMinus60Db = 1e-6f;

// ---------------------------------------------------------------------------------------------
// Frame level

TEST(FrameLevel, SilentPowersAreMinus200AndNoLogOfZero) {
  struct Case {
    float power;
    double expected;
  };
  const Case cases[] = {
      {0.0f, -200}, {-1.0f, -200}, {1e-21f, -200},
      {1.0f, 0},    {100.0f, 20},  {1e-6f, 10 * std::log10(double(1e-6f))},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(stage::frameLevelDb(c.power), c.expected) << c.power;
  // Computed in double from the float value, not in float.
  const float f = 0.3f;
  EXPECT_EQ(stage::frameLevelDb(f), 10.0 * std::log10(double(f)));
}

// ---------------------------------------------------------------------------------------------
// Percentile selection

TEST(Percentile, PositionRoundsHalvesAwayFromZeroAndIsLimited) {
  struct Case {
    std::vector<double> values;
    double q;
    double expected;
  };
  const Case cases[] = {
      {{2, 1}, 0.5, 2},                 // k = round(0.5) = 1
      {{7, 1, 6, 2, 5, 3, 4}, 0.25, 3}, // k = round(1.5) = 2
      {{3, 1, 2}, 0.75, 3},             // k = round(1.5) = 2
      {{9, 8, 7, 6, 5}, 0.625, 8},      // k = round(2.5) = 3
      {{9, 8, 7, 6, 5}, 0.6, 7},        // k = round(2.4) = 2
      {{4, 2, 8, 6}, 0, 2},             // first
      {{4, 2, 8, 6}, 1, 8},             // last
      {{4, 2, 8, 6}, 1.5, 8},           // limited to n - 1
      {{4, 2, 8, 6}, -0.5, 2},          // limited to 0
      {{42}, 0.95, 42},                 // one value
      {{5, 5, 1, 5, 5}, 0.3, 5},        // duplicates
  };
  for (const Case& c : cases) {
    std::vector<double> v = c.values;
    EXPECT_EQ(stage::percentile(v.data(), int(v.size()), c.q), c.expected) << "q=" << c.q;
    // Reordered, never changed.
    std::vector<double> a = v, b = c.values;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
  }
}

// ---------------------------------------------------------------------------------------------
// Examples

TEST(Analyze, SteadyToneIsSustainedAndNotClose) {
  const Frames f = Frames{}.add(0.01f, 400);
  const double peak = 0.2;
  const Analysis a = run(f.p, peak);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.fill, 1);
  EXPECT_EQ(a.spread, 0);
  EXPECT_EQ(a.soundClass, Mode::Sustained);
  EXPECT_NEAR(a.rmsDb, -20, 1e-6);
  EXPECT_DOUBLE_EQ(a.peakDb, 20 * std::log10(peak));
  EXPECT_DOUBLE_EQ(a.crestDb, a.peakDb - a.rmsDb);
  EXPECT_EQ(a.targetKind, Mode::Sustained);
  EXPECT_EQ(a.targetDb, -18);
  EXPECT_DOUBLE_EQ(a.gainDb, -18 - a.rmsDb);
  EXPECT_FALSE(a.peakHeld);
  EXPECT_DOUBLE_EQ(stage::closeCallMargin(a.fill, a.spread), 5);
  EXPECT_FALSE(stage::isCloseCall(a.fill, a.spread));
}

TEST(Analyze, HitsWithShortGapsArePercussiveWithFlooredGaps) {
  // 10 hits of 3 frames at 0 dB, each followed by 15 frames at -60 dB: 180 frames.
  const Frames hit = Frames{}.add(1.0f, 3).add(kMinus60Db, 15);
  const Frames f = Frames{}.repeat(hit, 10);
  ASSERT_EQ(f.p.size(), 180u);
  const Analysis a = run(f.p);
  ASSERT_TRUE(a.ok);
  EXPECT_DOUBLE_EQ(a.fill, 30.0 / 180.0);
  EXPECT_EQ(a.spread, 50); // 0 dB hits against gaps floored at -50 dB, not -60
  EXPECT_EQ(a.soundClass, Mode::Percussive);
  EXPECT_DOUBLE_EQ(a.rmsDb, 10 * std::log10((30.0 + 150.0 * double(kMinus60Db)) / 180.0));
  EXPECT_EQ(a.targetKind, Mode::Percussive);
  EXPECT_EQ(a.targetDb, -25);
  EXPECT_NEAR(stage::closeCallMargin(a.fill, a.spread), (0.5 - 30.0 / 180.0) / 0.1, 1e-12);
  EXPECT_FALSE(stage::isCloseCall(a.fill, a.spread));
}

TEST(Analyze, HitsWithLongGapsKeepOnlyTheHits) {
  const Frames hit = Frames{}.add(1.0f, 3).add(kMinus60Db, 30);
  const Frames f = Frames{}.repeat(hit, 10);
  const Analysis a = run(f.p);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.fill, 1);
  EXPECT_EQ(a.spread, 0);
  EXPECT_EQ(a.rmsDb, 0); // the dropped gaps add no power either
  EXPECT_EQ(a.soundClass, Mode::Sustained);
}

// ---------------------------------------------------------------------------------------------
// Gating

// 40 loud frames, quiet runs placed around them; every loud frame lies within 6 dB of the 95th
// percentile and no quiet one does, so fill = 40 / retained frames.
TEST(Analyze, QuietRunsUpToTwentyFramesAreKeptLongerOnesDropped) {
  struct Case {
    const char* name;
    int before, middle, after; // quiet run lengths around two blocks of 20 loud frames
    int retained;
  };
  const Case cases[] = {
      {"middle 20", 0, 20, 0, 60},       {"middle 21", 0, 21, 0, 40},   {"leading 20", 20, 0, 0, 60},
      {"leading 21", 21, 0, 0, 40},      {"trailing 20", 0, 0, 20, 60}, {"trailing 21", 0, 0, 21, 40},
      {"all three 20", 20, 20, 20, 100}, {"mixed", 21, 5, 30, 45},
  };
  for (const Case& c : cases) {
    const Frames f = Frames{}
                         .add(kMinus60Db, c.before)
                         .add(1.0f, 20)
                         .add(kMinus60Db, c.middle)
                         .add(1.0f, 20)
                         .add(kMinus60Db, c.after);
    const Analysis a = run(f.p);
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_DOUBLE_EQ(a.fill, 40.0 / c.retained) << c.name;
    const int quietKept = c.retained - 40;
    EXPECT_DOUBLE_EQ(a.rmsDb, 10 * std::log10((40.0 + quietKept * double(kMinus60Db)) / c.retained))
        << c.name;
  }
}

TEST(Analyze, QuietRunsAreCountedSeparately) {
  // Two 15-frame runs split by one loud frame: 30 quiet frames in all, but each run is short.
  const Frames f = Frames{}.add(1.0f, 20).add(kMinus60Db, 15).add(1.0f, 1).add(kMinus60Db, 15).add(1.0f, 20);
  const Analysis a = run(f.p);
  ASSERT_TRUE(a.ok);
  EXPECT_DOUBLE_EQ(a.fill, 41.0 / 71.0);
}

// The line is 35 dB below the loudest frame, and a frame on it is not quiet. Two float powers whose
// computed levels differ by exactly 35 dB are too rare to construct, so the test pins the line to
// the float grid: the lowest power whose level reaches it is kept, the next one down is quiet.
TEST(Analyze, QuietLineIsThirtyFiveDbBelowTheLoudest) {
  const float loud = 1.0f;
  const double line = stage::frameLevelDb(loud) - 35;
  float onLine = float(std::pow(10.0, line / 10));
  while (stage::frameLevelDb(onLine) < line) onLine = std::nextafter(onLine, 1.0f);
  while (stage::frameLevelDb(std::nextafter(onLine, 0.0f)) >= line) onLine = std::nextafter(onLine, 0.0f);
  const float below = std::nextafter(onLine, 0.0f);

  // A 30-frame run survives only when its frames are not quiet.
  const Analysis kept = run(Frames{}.add(loud, 20).add(onLine, 30).p);
  ASSERT_TRUE(kept.ok);
  EXPECT_DOUBLE_EQ(kept.fill, 20.0 / 50.0);
  const Analysis dropped = run(Frames{}.add(loud, 20).add(below, 30).p);
  ASSERT_TRUE(dropped.ok);
  EXPECT_EQ(dropped.fill, 1);
}

TEST(Analyze, RetainedQuietLevelsAreFlooredFiftyDbBelowTheLoudest) {
  struct Case {
    float loud, quiet;
  };
  // Quiet levels below the floor are raised to it; those between floor and line keep their own.
  const Case cases[] = {
      {1.0f, kMinus60Db}, {1.0f, 0.0f}, {1.0f, 3e-5f}, {100.0f, 1e-4f}, {100.0f, 1e-10f}, {1e-4f, 1e-12f},
  };
  for (const Case& c : cases) {
    // 40 loud then 20 quiet: p90 and p95 are loud, p30 (k = round(17.7) = 18) is quiet.
    const Analysis a = run(Frames{}.add(c.loud, 40).add(c.quiet, 20).p);
    ASSERT_TRUE(a.ok);
    const double loudDb = stage::frameLevelDb(c.loud);
    const double quietDb = std::max(stage::frameLevelDb(c.quiet), loudDb - 50);
    EXPECT_DOUBLE_EQ(a.spread, loudDb - quietDb) << c.loud << " " << c.quiet;
  }
}

TEST(Analyze, FewerThanTwentyFramesBeforeOrAfterGatingGiveNoResult) {
  struct Case {
    const char* name;
    int loud, quiet; // loud frames, then one trailing quiet run
    bool ok;
  };
  const Case cases[] = {
      {"no frames", 0, 0, false},       {"19 frames", 19, 0, false},     {"20 frames", 20, 0, true},
      {"19 left of 40", 19, 21, false}, {"20 left of 41", 20, 21, true}, {"19 + 20 quiet kept", 19, 20, true},
  };
  for (const Case& c : cases) {
    const Frames f = Frames{}.add(1.0f, c.loud).add(kMinus60Db, c.quiet);
    const Analysis a = run(f.p, 0.9);
    if (c.ok) {
      EXPECT_TRUE(a.ok) << c.name;
      EXPECT_EQ(a.fill, double(c.loud) / (c.loud + (c.quiet <= 20 ? c.quiet : 0))) << c.name;
    } else {
      SCOPED_TRACE(c.name);
      expectZeroed(a);
    }
  }
  // Only count frames are read.
  const Frames f = Frames{}.add(1.0f, 30);
  std::vector<double> scratch(30);
  expectZeroed(stage::analyze(f.p.data(), 19, 1.0, {}, scratch.data()));
}

// ---------------------------------------------------------------------------------------------
// Features and class

TEST(Analyze, FillCountsLevelsWithinSixDbOfThe95thPercentile) {
  // 20 at -10 dB, 10 at -3 dB, 10 at 0 dB: p95 = 0, so the -3 dB frames count, -10 dB ones not.
  const Analysis a = run(Frames{}.add(0.1f, 20).add(0.5f, 10).add(1.0f, 10).p);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.fill, 0.5);
  EXPECT_DOUBLE_EQ(a.spread, -stage::frameLevelDb(0.1f)); // p90 = 0 dB, p30 (k = 12) = -10 dB
}

TEST(Analyze, ClassNeedsFillBelowHalfAndSpreadAboveTenStrictly) {
  // Powers 1e4, 1e3 and 1e2 are exact floats at exactly 40, 30 and 20 dB. 40 frames: p95 and
  // p90 are at sorted positions 37 and 35, p30 at 12.
  ASSERT_EQ(stage::frameLevelDb(1e4f), 40);
  ASSERT_EQ(stage::frameLevelDb(1e3f), 30);
  ASSERT_EQ(stage::frameLevelDb(1e2f), 20);
  struct Case {
    const char* name;
    int loud;    // frames at 40 dB
    float other; // the remaining 40 - loud frames
    double fill, spread;
    Mode expected;
  };
  const Case cases[] = {
      {"fill exactly 0.5", 20, 1e2f, 0.5, 20, Mode::Sustained},
      {"fill just below 0.5", 19, 1e2f, 19.0 / 40, 20, Mode::Percussive},
      {"spread exactly 10", 10, 1e3f, 0.25, 10, Mode::Sustained},
      {"spread 20", 10, 1e2f, 0.25, 20, Mode::Percussive},
  };
  for (const Case& c : cases) {
    const Analysis a = run(Frames{}.add(c.other, 40 - c.loud).add(1e4f, c.loud).p, 200.0);
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.fill, c.fill) << c.name;
    EXPECT_EQ(a.spread, c.spread) << c.name;
    EXPECT_EQ(a.soundClass, c.expected) << c.name;
  }
}

TEST(Analyze, SilentPowerAndPeakCountAsMinus200Db) {
  const Analysis a = run(Frames{}.add(0.0f, 10).add(1e-21f, 20).p, 5e-11);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.rmsDb, -200);
  EXPECT_EQ(a.peakDb, -200);
  EXPECT_EQ(a.crestDb, 0);
  EXPECT_EQ(a.fill, 1);

  const Analysis zeroPeak = run(Frames{}.add(0.01f, 30).p, 0.0);
  EXPECT_EQ(zeroPeak.peakDb, -200);
  EXPECT_TRUE(std::isfinite(zeroPeak.gainDb));
}

// ---------------------------------------------------------------------------------------------
// Gain rule

TEST(GainRule, TargetCeilingAndLimit) {
  struct Case {
    const char* name;
    Mode mode, heard;
    double rms, peak;
    Mode kind;
    double target, gain;
    bool held;
  };
  // Default settings: Sustained -18, Percussive -25, ceiling -1.
  const Case cases[] = {
      {"quiet sustained held by the peak", Mode::Auto, Mode::Sustained, -30, -3, Mode::Sustained, -18, 2,
       true},
      {"held, then limited to +36", Mode::Auto, Mode::Sustained, -80, -60, Mode::Sustained, -18, 36, true},
      {"loud percussive", Mode::Auto, Mode::Percussive, 0, -3, Mode::Percussive, -25, -25, false},
      {"limited to -36", Mode::Auto, Mode::Sustained, 20, 25, Mode::Sustained, -18, -36, false},
      {"gain equal to the room is not held", Mode::Auto, Mode::Sustained, -20, -3, Mode::Sustained, -18, 2,
       false},
      {"limited to +36, not held", Mode::Auto, Mode::Percussive, -70, -70, Mode::Percussive, -25, 36, false},
      {"forced percussive", Mode::Percussive, Mode::Sustained, -20, -10, Mode::Percussive, -25, -5, false},
      {"forced sustained", Mode::Sustained, Mode::Percussive, -30, -10, Mode::Sustained, -18, 9, true},
      {"unknown class reads as sustained", Mode::Auto, Mode::Auto, -20, -10, Mode::Sustained, -18, 2, false},
  };
  for (const Case& c : cases) {
    Analysis a;
    a.soundClass = c.heard;
    a.rmsDb = c.rms;
    a.peakDb = c.peak;
    a.peakHeld = !c.held; // a stale flag from an earlier staging must not survive
    Settings s;
    s.mode = c.mode;
    stage::applyGainRule(a, s);
    EXPECT_EQ(a.targetKind, c.kind) << c.name;
    EXPECT_EQ(a.targetDb, c.target) << c.name;
    EXPECT_DOUBLE_EQ(a.gainDb, c.gain) << c.name;
    EXPECT_EQ(a.peakHeld, c.held) << c.name;
    EXPECT_EQ(a.soundClass, c.heard) << c.name;
  }
}

TEST(GainRule, UsesTheGivenTargetsAndCeiling) {
  Analysis a;
  a.soundClass = Mode::Percussive;
  a.rmsDb = -30;
  a.peakDb = -12;
  Settings s;
  s.percussiveDb = -10;
  s.sustainedDb = -6;
  s.ceilingDb = -4;
  stage::applyGainRule(a, s);
  EXPECT_EQ(a.targetDb, -10);
  EXPECT_EQ(a.gainDb, 8); // 20 wanted, 8 of room
  EXPECT_TRUE(a.peakHeld);
}

TEST(Analyze, ForcedModeSetsTheTargetButNotTheClass) {
  const Frames steady = Frames{}.add(0.01f, 100);
  const Frames hits = Frames{}.repeat(Frames{}.add(1.0f, 3).add(kMinus60Db, 15), 10);
  struct Case {
    const char* name;
    const Frames* frames;
    double peak;
    Mode mode, heard, kind;
  };
  // Peaks leave room above every target, so the gain is the plain target distance.
  const Case cases[] = {
      {"steady, auto", &steady, 0.05, Mode::Auto, Mode::Sustained, Mode::Sustained},
      {"steady, forced percussive", &steady, 0.05, Mode::Percussive, Mode::Sustained, Mode::Percussive},
      {"hits, auto", &hits, 1.0, Mode::Auto, Mode::Percussive, Mode::Percussive},
      {"hits, forced sustained", &hits, 1.0, Mode::Sustained, Mode::Percussive, Mode::Sustained},
  };
  for (const Case& c : cases) {
    Settings s;
    s.mode = c.mode;
    s.ceilingDb = 0;
    const Analysis a = run(c.frames->p, c.peak, s);
    ASSERT_TRUE(a.ok) << c.name;
    EXPECT_EQ(a.soundClass, c.heard) << c.name;
    EXPECT_EQ(a.targetKind, c.kind) << c.name;
    EXPECT_EQ(a.targetDb, c.kind == Mode::Percussive ? s.percussiveDb : s.sustainedDb) << c.name;
    EXPECT_DOUBLE_EQ(a.gainDb, a.targetDb - a.rmsDb) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Close calls

TEST(CloseCall, MarginAndVerdict) {
  struct Case {
    double fill, spread, margin;
    bool close;
  };
  const Case cases[] = {
      {1.0, 0, 5, false},                // steady tone
      {30.0 / 180, 50, 10.0 / 3, false}, // hits with short gaps
      {0.45, 20, 0.5, true},             // percussive, fill near its line
      {0.1, 11, 0.5, true},              // percussive, spread near its line
      {0.0, 12, 1, false},               // percussive, margin exactly 1
      {0.55, 20, 0.5, true},             // sustained by fill alone, barely
      {0.7, 20, 2, false},               // sustained by fill alone, clearly
      {0.3, 9, 0.5, true},               // sustained by spread alone, barely
      {0.65, 9, 1.5, false},             // both fail: the farther one decides
      {1.0, 8, 5, false},                // both fail: the farther one decides
      {0.55, 9.5, 0.5, true},            // both fail by less than one unit
      {0.5, 8, 1, false},                // fill on its line, spread fails by exactly 1
      {0.5, 10, 0, true},                // on both lines: sustained, as close as can be
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(stage::closeCallMargin(c.fill, c.spread), c.margin, 1e-9) << c.fill << " " << c.spread;
    EXPECT_EQ(stage::isCloseCall(c.fill, c.spread), c.close) << c.fill << " " << c.spread;
  }
}

// ---------------------------------------------------------------------------------------------
// Randomised: the selections and the gating against a brute-force reference that sorts fully.

uint64_t testSeed() {
  static const uint64_t seed = [] {
    if (const char* s = std::getenv("KELVORRA_SEED")) return uint64_t(std::strtoull(s, nullptr, 10));
    std::random_device rd;
    return (uint64_t(rd()) << 32) | rd();
  }();
  return seed;
}

void announceSeed(uint64_t seed) {
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::cout << "[ seed     ] " << seed << " (set KELVORRA_SEED to repeat)\n";
}

double sortedAt(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const long last = long(v.size()) - 1;
  const long k = std::clamp(long(std::round(q * double(last))), 0L, last);
  return v[size_t(k)];
}

TEST(AnalyzeRandom, PercentileMatchesFullSort) {
  const uint64_t seed = testSeed();
  announceSeed(seed);
  std::mt19937_64 rng(seed);
  const double qs[] = {0, 0.05, 0.3, 0.5, 0.9, 0.95, 1};
  for (int iter = 0; iter < 2000; ++iter) {
    const int n = std::uniform_int_distribution<int>(1, iter < 1000 ? 12 : 1001)(rng);
    // Few distinct values half the time, so ties sit on the selected positions.
    const int distinct = (iter % 2) ? 4 : 1000000;
    std::vector<double> values(static_cast<size_t>(n));
    for (double& v : values) v = std::uniform_int_distribution<int>(0, distinct)(rng) * 0.25 - 100;
    const double q = (iter % 3) ? qs[iter % 7] : std::uniform_real_distribution<double>(0, 1)(rng);
    std::vector<double> work = values;
    ASSERT_EQ(stage::percentile(work.data(), n, q), sortedAt(values, q))
        << "seed " << seed << " iteration " << iter << " n=" << n << " q=" << q;
  }
}

struct Reference {
  bool ok = false;
  double fill = 0, spread = 0, rmsDb = 0;
};

// Straight from the definition: each quiet frame looks for the ends of its own run.
Reference referenceAnalysis(const std::vector<float>& f) {
  Reference r;
  const int count = int(f.size());
  if (count < 20) return r;
  double loudest = -1e9;
  for (float p : f) loudest = std::max(loudest, stage::frameLevelDb(p));
  auto quiet = [&](int i) { return stage::frameLevelDb(f[size_t(i)]) < loudest - 35; };
  std::vector<double> levels;
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    double level = stage::frameLevelDb(f[size_t(i)]);
    if (quiet(i)) {
      int lo = i, hi = i;
      while (lo > 0 && quiet(lo - 1)) --lo;
      while (hi + 1 < count && quiet(hi + 1)) ++hi;
      if (hi - lo + 1 > 20) continue;
      level = std::max(level, loudest - 50);
    }
    levels.push_back(level);
    sum += f[size_t(i)];
  }
  const int n = int(levels.size());
  if (n < 20) return r;
  const double p95 = sortedAt(levels, 0.95);
  r.fill = double(std::count_if(levels.begin(), levels.end(), [&](double l) { return l > p95 - 6; })) / n;
  r.spread = sortedAt(levels, 0.9) - sortedAt(levels, 0.3);
  r.rmsDb = sum / n < 1e-20 ? -200 : 10 * std::log10(sum / n);
  r.ok = true;
  return r;
}

TEST(AnalyzeRandom, GatingAndFeaturesMatchReference) {
  const uint64_t seed = testSeed();
  announceSeed(seed);
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  int analysed = 0;
  for (int iter = 0; iter < 600; ++iter) {
    const int count = pick(1, 1001);
    const double top = uni(-60, 10);
    std::vector<float> f;
    // Alternating loud and quiet runs; quiet runs straddle the 20-frame limit and the quiet
    // levels straddle both the line and the floor.
    while (int(f.size()) < count) {
      const int loudLen = pick(1, 40);
      for (int i = 0; i < loudLen; ++i) f.push_back(float(std::pow(10.0, (top - uni(0, 30)) / 10)));
      const int quietLen = pick(0, 1) ? pick(15, 25) : pick(1, 60);
      for (int i = 0; i < quietLen; ++i) {
        const double db = top - uni(30, 70);
        f.push_back(pick(0, 50) == 0 ? 0.0f : float(std::pow(10.0, db / 10)));
      }
    }
    f.resize(size_t(count));
    const Reference ref = referenceAnalysis(f);
    const Analysis a = run(f, 0.5);
    const std::string where = "seed " + std::to_string(seed) + " iteration " + std::to_string(iter);
    ASSERT_EQ(a.ok, ref.ok) << where;
    if (!a.ok) continue;
    ++analysed;
    ASSERT_EQ(a.fill, ref.fill) << where;
    ASSERT_EQ(a.spread, ref.spread) << where;
    ASSERT_EQ(a.rmsDb, ref.rmsDb) << where;
    ASSERT_EQ(a.soundClass, (ref.fill < 0.5 && ref.spread > 10) ? Mode::Percussive : Mode::Sustained)
        << where;
  }
  EXPECT_GT(analysed, 300); // the generator must mostly produce usable captures
}

} // namespace
