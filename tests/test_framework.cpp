// Our framework layer: parameters, the byte chunk for saved state, the idle timer and the plain
// plug-in base.
#include "framework/IByteChunk.hpp"
#include "framework/IParam.hpp"
#include "framework/IPlugAPIBase.hpp"
#include "framework/IdleTimer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using iplug::IByteChunk;
using iplug::IParam;

// Used to check that an infinite value reaches the range limit through Set and Constrain, yet is
// skipped when it arrives in saved state.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN must leave a parameter's value unchanged through every setter, Constrain and unserialising.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// IParam

struct ParamDef {
  const char* name;
  // All four are in the parameter's own unit (dB or seconds); def lies inside [min, max] for every
  // entry of the table below.
  double def, min, max, step;
  const char* label;
  // What GetDisplay must print for def; each step here is 0.1 or 0.5, so exactly one decimal is
  // expected.
  const char* defaultText;
};

// The plug-in's five parameters, in index order.
constexpr ParamDef kKelvorraParams[] = {
    {"Trim", 0, -24, 24, 0.1, "dB", "0.0"},
    {"Sustained target", -18, -30, -6, 0.5, "dB", "-18.0"},
    {"Percussive target", -25, -40, -10, 0.5, "dB", "-25.0"},
    {"Peak ceiling", -1, -12, 0, 0.5, "dB", "-1.0"},
    {"Capture length", 4, 1, 10, 0.5, "s", "4.0"},
};

// Passes no flags and no group, so each parameter comes up continuous (IsStepped false). Tests
// that want snapping call InitDouble themselves with kFlagStepped.
void init(IParam& p, const ParamDef& d) {
  p.InitDouble(d.name, d.def, d.min, d.max, d.step, d.label);
}

TEST(IParam, KelvorraDefinitionsHoldTheirDefaultsRangesAndSteps) {
  for (const ParamDef& d : kKelvorraParams) {
    SCOPED_TRACE(d.name);
    IParam p;
    init(p, d);
    EXPECT_STREQ(p.GetName(), d.name);
    EXPECT_STREQ(p.GetLabel(), d.label);
    EXPECT_STREQ(p.GetGroup(), "");
    EXPECT_EQ(p.GetFlags(), IParam::kNoFlags);
    EXPECT_EQ(p.GetShape(), IParam::kShapeLinear);
    EXPECT_EQ(p.Unit(), IParam::kUnitCustom);
    // Pins the enum's numeric value too, so moving kUnitCustom within the enum fails here.
    EXPECT_EQ(int(p.Unit()), 21);
    EXPECT_EQ(p.Value(), d.def);
    EXPECT_EQ(p.GetDefault(), d.def);
    // Normalised default is (def - min) / (max - min): Trim gives 24 / 48 = 0.5, Peak ceiling (-1
    // + 12) / 12 = 11/12, Capture length (4 - 1) / 9 = 1/3.
    EXPECT_DOUBLE_EQ(p.GetDefault(true), (d.def - d.min) / (d.max - d.min));
    EXPECT_EQ(p.GetMin(), d.min);
    EXPECT_EQ(p.GetMax(), d.max);
    EXPECT_EQ(p.GetStep(), d.step);
    EXPECT_EQ(p.GetDisplayPrecision(), 1);
    std::string text;
    p.GetDisplay(text);
    EXPECT_EQ(text, d.defaultText);
  }
}

// The plug-in's parameters are continuous: a host's value between two steps is kept as it is
// (a Trim of 0.25 dB stays 0.25); only the range limits it.
TEST(IParam, SetLimitsToTheRangeOnly) {
  for (const ParamDef& d : kKelvorraParams) {
    SCOPED_TRACE(d.name);
    IParam p;
    init(p, d);
    // Without kFlagStepped there are no steps to count, even though a step size was given.
    EXPECT_FALSE(p.IsStepped());
    EXPECT_EQ(p.StepCount(), 0);
    struct Case {
      double in, out;
    };
    // The in-between cases must come back unchanged: for Trim, min + 2.4 * 0.1 = -23.76 stays
    // -23.76, not -23.8. Only the first four cases move, onto the nearer limit.
    const Case cases[] = {
        {d.max + 100, d.max},
        {d.min - 100, d.min},
        {kInf, d.max},
        {-kInf, d.min},
        {d.min + 2.4 * d.step, d.min + 2.4 * d.step},
        {d.min + 2.6 * d.step, d.min + 2.6 * d.step},
        {d.max - 0.2 * d.step, d.max - 0.2 * d.step},
        {d.max, d.max},
        {d.min, d.min},
    };
    for (const Case& c : cases) {
      p.Set(c.in);
      EXPECT_DOUBLE_EQ(p.Value(), c.out) << "in " << c.in;
      // Constrain must give the same answer as Set for every input, without changing the stored
      // value.
      EXPECT_DOUBLE_EQ(p.Constrain(c.in), c.out) << "in " << c.in;
    }
    // NaN changes nothing, through any setter.
    p.Set(d.def);
    // Resets to the default first, so an unchanged value after the NaN setter calls is visible.
    p.Set(kNaN);
    EXPECT_EQ(p.Value(), d.def);
    p.SetNormalized(kNaN);
    EXPECT_EQ(p.Value(), d.def);
    EXPECT_EQ(p.Constrain(kNaN), d.def);
    // Moves away from the default so that SetToDefault has to move it back.
    p.Set(d.max);
    p.SetToDefault();
    EXPECT_EQ(p.Value(), d.def);
  }
}

TEST(IParam, SteppedValuesSnapToExactDecimals) {
  IParam trim;
  trim.InitDouble("Trim", 0, -24, 24, 0.1, "dB", IParam::kFlagStepped);
  EXPECT_TRUE(trim.IsStepped());
  // 48 dB of range in 0.1 dB steps gives 480 steps.
  EXPECT_EQ(trim.StepCount(), 480);
  trim.Set(0.25);
  // 0.25 lies halfway between 0.2 and 0.3; exact equality with the literal 0.3 also requires the
  // snapped result to be the double nearest 0.3.
  EXPECT_EQ(trim.Value(), 0.3);
  trim.Set(0.3); // 0.1 + 0.2 style residue must not survive snapping
  EXPECT_EQ(trim.Value(), 0.3);
  trim.Set(-23.7);
  EXPECT_EQ(trim.Value(), -23.7);
  // -0.04 is nearer to 0 than to -0.1, so it snaps to zero, and the signbit check requires that
  // zero to be positive.
  trim.Set(-0.04);
  EXPECT_EQ(trim.Value(), 0.0);
  EXPECT_FALSE(std::signbit(trim.Value()));
}

// Trim is initialised without kFlagStepped here, yet SnapToStep still rounds to 0.1.
TEST(IParam, SnapToStepGivesTheDisplayedStepWhateverTheFlags) {
  IParam trim;
  init(trim, kKelvorraParams[0]);
  // The argument is -7.2 after a round trip through float; snapping must return the exact double
  // literal -7.2.
  EXPECT_EQ(trim.SnapToStep(-7.2000002861022949), -7.2);
  EXPECT_EQ(trim.SnapToStep(0.26), 0.3);
  EXPECT_EQ(trim.SnapToStep(99), 24);
  IParam length;
  init(length, kKelvorraParams[4]);
  // Capture length's normalised default is 1/3; narrowed to float and mapped back it lands near 4
  // but not exactly on it, and snapping has to bring it to 4.0.
  EXPECT_EQ(length.SnapToStep(length.FromNormalized(float(length.GetDefault(true)))), 4.0)
      << "a reset through a single-precision normalised value lands on the default";
}

TEST(IParam, NormalisedMappingRoundTripsEveryStep) {
  for (const ParamDef& d : kKelvorraParams) {
    SCOPED_TRACE(d.name);
    IParam p;
    init(p, d);
    // lround guards against a quotient such as 47.999...; the counts come out 480, 48, 60, 24 and
    // 18.
    const int steps = int(std::lround((d.max - d.min) / d.step));
    double previous = -1;
    for (int k = 0; k <= steps; ++k) {
      p.Set(d.min + k * d.step);
      const double value = p.Value();
      const double normalized = p.GetNormalized();
      EXPECT_GE(normalized, 0.0);
      EXPECT_LE(normalized, 1.0);
      // Normalised values must rise strictly with the step index, starting above -1 so step 0
      // (normalised 0) passes.
      EXPECT_GT(normalized, previous) << "step " << k;
      previous = normalized;
      p.SetNormalized(normalized);
      // The round trip through the normalised value is only required within 1e-12, not exactly.
      EXPECT_NEAR(p.Value(), value, 1e-12) << "step " << k;
    }
    // Out-of-range inputs on either side of both mappings clamp to the ends of the range.
    EXPECT_EQ(p.FromNormalized(-0.5), d.min);
    EXPECT_EQ(p.FromNormalized(1.5), d.max);
    EXPECT_EQ(p.ToNormalized(d.min - 10), 0.0);
    EXPECT_EQ(p.ToNormalized(d.max + 10), 1.0);
  }
}

TEST(IParam, DisplayTextUsesTheStepsDecimalsAndNeverMinusZero) {
  struct Case {
    double step, value;
    const char* text;
  };
  // The decimals follow the step: 0.25 gives two, 0.001 three, 0.3 and 0.5 one, while steps 1 and
  // 0 give none. Negative values that round to zero ({0.1, -0.04}, {1, -0.4}, {0.001, -0.0004})
  // must print without a minus sign.
  const Case cases[] = {
      {0.1, -0.04, "0.0"}, {0.1, -0.0, "0.0"}, {0.1, -12.5, "-12.5"}, {0.5, 4, "4.0"},
      {1, 3, "3"},         {1, -0.4, "0"},     {0.25, 0.75, "0.75"},  {0.001, -0.0004, "0.000"},
      {0, 2.4, "2"},       {0.3, 0.9, "0.9"},  {0.5, -6, "-6.0"},
  };
  for (const Case& c : cases) {
    IParam p;
    p.InitDouble("x", 0, -100, 100, c.step, "dB");
    std::string text;
    p.GetDisplay(c.value, text);
    EXPECT_EQ(text, c.text) << "step " << c.step << " value " << c.value;
  }
}

TEST(IParam, InitDoubleToleratesOddArguments) {
  IParam swapped;
  // The range is swapped into -10..10 and the default of 50 is then limited to 10.
  swapped.InitDouble("x", 50, 10, -10, 1); // range given backwards, default outside it
  EXPECT_EQ(swapped.GetMin(), -10);
  EXPECT_EQ(swapped.GetMax(), 10);
  EXPECT_EQ(swapped.Value(), 10);

  IParam continuous;
  // A NaN step is stored as 0, and the default keeps all its digits because nothing snaps it.
  continuous.InitDouble("y", 0.123456, 0, 1, kNaN);
  EXPECT_EQ(continuous.GetStep(), 0);
  EXPECT_EQ(continuous.Value(), 0.123456);

  IParam unnamed;
  // Null name, label and group read back as empty strings, not null.
  unnamed.InitDouble(nullptr, 0, 0, 1, 0.1, nullptr, IParam::kNoFlags, nullptr);
  EXPECT_STREQ(unnamed.GetName(), "");
  EXPECT_STREQ(unnamed.GetLabel(), "");
  EXPECT_STREQ(unnamed.GetGroup(), "");
}

TEST(IParam, StringToValueParsesNumbersOnly) {
  IParam p;
  init(p, kKelvorraParams[1]);
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"-12.5", true, -12.5}, {"-12.5 dB", true, -12.5}, {" 4", true, 4},   {"dB", false, 0},
      {"", false, 0},         {"inf", false, 0},         {"nan", false, 0},
  };
  for (const Case& c : cases) {
    // The sentinel 999 shows that a failed parse writes nothing to the output.
    double v = 999;
    EXPECT_EQ(p.StringToValue(c.text, v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : 999) << '"' << c.text << '"';
  }
  double v = 0;
  // Null text fails rather than being read as empty.
  EXPECT_FALSE(p.StringToValue(nullptr, v));
}

// ---------------------------------------------------------------------------------------------
// IByteChunk

TEST(IByteChunk, NumbersAreStoredLittleEndian) {
  IByteChunk chunk;
  const int32_t i = 0x01020304;
  const double d = 1.0;
  // Put returns the chunk's size after the write: 4 after the int32, then 12 after the double.
  EXPECT_EQ(chunk.Put(&i), 4);
  EXPECT_EQ(chunk.Put(&d), 12);
  // The int's bytes come low byte first; 1.0 as an IEEE 754 double is 0x3FF0000000000000, so only
  // its last two bytes are nonzero.
  const uint8_t expected[12] = {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  ASSERT_EQ(chunk.Size(), 12);
  EXPECT_EQ(std::memcmp(chunk.GetData(), expected, sizeof expected), 0);

  int32_t i2 = 0;
  double d2 = 0;
  // Get takes a read position and returns the position just past what it read.
  EXPECT_EQ(chunk.Get(&i2, 0), 4);
  EXPECT_EQ(chunk.Get(&d2, 4), 12);
  EXPECT_EQ(i2, i);
  EXPECT_EQ(d2, d);
}

TEST(IByteChunk, ReadsOutsideTheDataFailWithoutTouchingTheOutput) {
  IByteChunk chunk;
  const int32_t i = 7;
  const double d = -2.5;
  chunk.Put(&i);
  chunk.Put(&d); // 12 bytes
  struct Case {
    int pos, size;
  };
  // Cases include reads just past the end (12 + 4, 10 + 4, 9 + 8), negative positions and sizes,
  // and INT_MAX values whose pos + size would overflow an int.
  const Case cases[] = {
      {12, 4},      {10, 4},      {9, 8},  {13, 1}, {-1, 4},      {-8, 8},
      {INT_MIN, 4}, {INT_MAX, 4}, {0, 13}, {4, -1}, {0, INT_MAX},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // The 0xCD fill detects any byte written before the failure was reported.
    std::memset(out, 0xCD, sizeof out);
    EXPECT_EQ(chunk.GetBytes(out, c.size, c.pos), -1) << "pos " << c.pos << " size " << c.size;
    for (uint8_t b : out) ASSERT_EQ(b, 0xCD) << "pos " << c.pos << " size " << c.size;
  }
  // The last whole value and an empty read at the end still work.
  double last = 0;
  EXPECT_EQ(chunk.Get(&last, 4), 12);
  EXPECT_EQ(last, d);
  // A zero-length read exactly at the end succeeds, returns the end position, and accepts a null
  // destination.
  EXPECT_EQ(chunk.GetBytes(nullptr, 0, 12), 12);

  IByteChunk empty;
  int32_t x = 5;
  // Any read from an empty chunk fails and leaves x at 5.
  EXPECT_EQ(empty.Get(&x, 0), -1);
  EXPECT_EQ(x, 5);
}

TEST(IByteChunk, PutRejectsBadArguments) {
  IByteChunk chunk;
  // Null data with a nonzero size and a negative size both fail and append nothing, as the Size
  // check confirms.
  EXPECT_EQ(chunk.PutBytes(nullptr, 4), -1);
  const char bytes[2] = {1, 2};
  EXPECT_EQ(chunk.PutBytes(bytes, -1), -1);
  EXPECT_EQ(chunk.Size(), 0);
  // A zero-length put with null data is allowed and returns the unchanged size, 0.
  EXPECT_EQ(chunk.PutBytes(nullptr, 0), 0);
  EXPECT_EQ(chunk.PutBytes(bytes, 2), 2);
}

TEST(IByteChunk, StringsRoundTripAndBadLengthsFail) {
  IByteChunk chunk;
  // Each string is stored as a 4-byte length followed by its characters with no terminator: "Kick"
  // takes 4 + 4 = 8 bytes, and the empty string 4 more.
  EXPECT_EQ(chunk.PutStr("Kick"), 8);
  EXPECT_EQ(chunk.PutStr(""), 12);
  // A null string is written like an empty one: another 4-byte length of zero, ending at 16.
  EXPECT_EQ(chunk.PutStr(nullptr), 16);
  std::string s;
  int pos = chunk.GetStr(s, 0);
  EXPECT_EQ(pos, 8);
  EXPECT_EQ(s, "Kick");
  pos = chunk.GetStr(s, pos);
  EXPECT_EQ(pos, 12);
  EXPECT_EQ(s, "");
  EXPECT_EQ(chunk.GetStr(s, pos), 16);

  // Each length prefix is followed by only 4 payload bytes, so 5 already runs one byte past the
  // end.
  const int32_t lengths[] = {-1, 5, INT_MAX}; // negative, one past the end, absurd
  for (int32_t n : lengths) {
    IByteChunk bad;
    bad.Put(&n);
    bad.PutBytes("abcd", 4);
    // On failure the output string keeps its old contents.
    std::string out = "keep";
    EXPECT_EQ(bad.GetStr(out, 0), -1) << n;
    EXPECT_EQ(out, "keep");
  }
}

// ---------------------------------------------------------------------------------------------
// IdleTimer

// Counts callbacks and lets the test wait for a number of them.
struct TickCounter {
  // Guards ticks; cv is notified after each increment so waitFor can wake.
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  void tick() {
    {
      std::lock_guard<std::mutex> lock(m);
      ++ticks;
    }
    // Notifies after releasing the lock, so a woken waiter does not block on m right away.
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(m);
    // Gives up after 10 seconds and returns false, so a timer that never ticks fails the test
    // instead of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ticks >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(m);
    return ticks;
  }
};

TEST(IdleTimer, CallsBackRepeatedlyUntilStopped) {
  TickCounter counter;
  iplug::IdleTimer timer(std::chrono::milliseconds(5));
  EXPECT_FALSE(timer.Running());
  timer.Start([&] { counter.tick(); });
  EXPECT_TRUE(timer.Running());
  // Three ticks show the callback repeats, not just fires once.
  ASSERT_TRUE(counter.waitFor(3));
  timer.Stop();
  EXPECT_FALSE(timer.Running());
  const int atStop = counter.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // 50 ms is ten periods of 5 ms; any tick after Stop would raise the count.
  EXPECT_EQ(counter.count(), atStop);
  timer.Stop(); // a second stop is harmless

  // It can start again after a stop.
  timer.Start([&] { counter.tick(); });
  // The counter continues from atStop, so one more tick proves the restarted timer runs.
  EXPECT_TRUE(counter.waitFor(atStop + 1));
}

TEST(IdleTimer, StopWaitsForACallbackInProgress) {
  iplug::IdleTimer timer(std::chrono::milliseconds(1));
  std::atomic<bool> inside{false};
  std::atomic<int> entered{0};
  timer.Start([&] {
    inside = true;
    entered.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    inside = false;
  });
  while (entered.load() == 0) std::this_thread::yield();
  timer.Stop();
  // Stop must not return until the running callback has finished, so inside is already false.
  EXPECT_FALSE(inside.load());
  const int atStop = entered.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(entered.load(), atStop);
}

TEST(IdleTimer, DestructionStopsTheCallbacks) {
  TickCounter counter;
  {
    iplug::IdleTimer timer(std::chrono::milliseconds(2));
    timer.Start([&] { counter.tick(); });
    ASSERT_TRUE(counter.waitFor(1));
  }
  const int atEnd = counter.count();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No tick arrives after destruction; the callback would otherwise touch counter after the timer
  // is gone.
  EXPECT_EQ(counter.count(), atEnd);
}

// All the timers of the module share one thread, which exists exactly while a timer runs.
TEST(IdleTimer, OneThreadServesEveryTimerAndEndsWithTheLast) {
  // ASSERT because the thread checks below depend on no timer being left running by an earlier
  // test.
  ASSERT_EQ(iplug::IdleTimer::RunningTimers(), 0);
  EXPECT_FALSE(iplug::IdleTimer::ThreadRunning());
  constexpr int kTimers = 64;
  std::vector<std::unique_ptr<iplug::IdleTimer>> timers;
  std::vector<std::unique_ptr<TickCounter>> counters;
  std::mutex threadsLock;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<iplug::IdleTimer>(std::chrono::milliseconds(2)));
    counters.push_back(std::make_unique<TickCounter>());
    TickCounter* c = counters.back().get();
    // Each callback records its thread's id once, under threadsLock, before ticking its own
    // counter.
    timers.back()->Start([c, &threadsLock, &threads] {
      {
        std::lock_guard<std::mutex> lock(threadsLock);
        if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
          threads.push_back(std::this_thread::get_id());
      }
      c->tick();
    });
  }
  EXPECT_EQ(iplug::IdleTimer::RunningTimers(), kTimers);
  EXPECT_TRUE(iplug::IdleTimer::ThreadRunning());
  for (auto& c : counters) ASSERT_TRUE(c->waitFor(3));
  {
    std::lock_guard<std::mutex> lock(threadsLock);
    // All 64 timers ticked three times each on a single thread, which is not the test's thread.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_NE(threads.front(), std::this_thread::get_id());
  }
  // Stopping all but one keeps the thread; stopping the last ends it before Stop returns.
  for (int i = 1; i < kTimers; ++i) timers[size_t(i)]->Stop();
  EXPECT_TRUE(iplug::IdleTimer::ThreadRunning());
  const int before = counters[0]->count();
  // Timer 0 keeps ticking after the other 63 stopped.
  EXPECT_TRUE(counters[0]->waitFor(before + 2));
  timers[0]->Stop();
  // Checked right after Stop returns, with no wait, so the thread has to be gone by then.
  EXPECT_FALSE(iplug::IdleTimer::ThreadRunning());
  EXPECT_EQ(iplug::IdleTimer::RunningTimers(), 0);
}

// A callback may stop its own timer (it ends on its own) and start or stop other timers.
TEST(IdleTimer, CallbacksMayStopThemselvesAndOthers) {
  iplug::IdleTimer self(std::chrono::milliseconds(1)), other(std::chrono::milliseconds(1)),
      late(std::chrono::milliseconds(1));
  std::atomic<int> selfCalls{0}, otherCalls{0};
  TickCounter lateTicks;
  other.Start([&] { otherCalls.fetch_add(1); });
  self.Start([&] {
    // fetch_add returns the previous count, so only the first call stops the timers and starts
    // late.
    if (selfCalls.fetch_add(1) == 0) {
      // Stops its own timer from inside its callback; the test would hang here or in the waits
      // below if this blocked.
      self.Stop();
      other.Stop();
      late.Start([&] { lateTicks.tick(); });
    }
  });
  ASSERT_TRUE(lateTicks.waitFor(3));
  // Exactly one self call: the timer stopped from inside its own callback never fired again.
  EXPECT_EQ(selfCalls.load(), 1);
  const int otherAt = otherCalls.load();
  EXPECT_TRUE(lateTicks.waitFor(6));
  // other's count is frozen while late ticks three more times.
  EXPECT_EQ(otherCalls.load(), otherAt);
  late.Stop();
  // late was the last running timer, so stopping it ends the shared thread.
  EXPECT_FALSE(iplug::IdleTimer::ThreadRunning());
}

// Threads start and stop timers while the shared thread ticks the others: after Stop returns no
// callback of that timer runs, each callback sees its own timer's state alive, and the thread
// is gone when the last stops. (Its threading is what the ThreadSanitizer build checks.)
TEST(IdleTimer, StartAndStopFromManyThreadsWhileTicking) {
  constexpr int kThreads = 4, kRounds = 150;
  // stopped starts true and is set false only just before Start, so any callback that sees it true
  // again ran after Stop returned.
  struct Probe {
    iplug::IdleTimer timer{std::chrono::milliseconds(1)};
    std::atomic<bool> stopped{true};
    std::atomic<int> lateCalls{0}, calls{0};
  };
  std::vector<std::thread> workers;
  std::atomic<int> late{0}, total{0};
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      // Each worker gets its own seed, so the workers sleep for different times.
      uint32_t seed = 12345u + uint32_t(t);
      for (int round = 0; round < kRounds; ++round) {
        auto p = std::make_unique<Probe>();
        p->stopped = false;
        Probe* raw = p.get();
        p->timer.Start([raw] {
          if (raw->stopped.load()) raw->lateCalls.fetch_add(1);
          raw->calls.fetch_add(1);
        });
        // A linear congruential step; seed % 3000 gives a sleep of under 3 ms before Stop.
        seed = seed * 1664525u + 1013904223u;
        std::this_thread::sleep_for(std::chrono::microseconds(seed % 3000));
        p->timer.Stop();
        // Set only after Stop returns, so a callback that counts lateCalls ran after the stop.
        p->stopped = true;
        // A short grace period for any late callback to show up before the counts are read.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        late += p->lateCalls.load();
        total += p->calls.load();
      } // the probe is freed here: a callback after Stop would touch freed memory
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(late.load(), 0);
  EXPECT_GT(total.load(), 0);
  EXPECT_EQ(iplug::IdleTimer::RunningTimers(), 0);
  EXPECT_FALSE(iplug::IdleTimer::ThreadRunning());
}

// ---------------------------------------------------------------------------------------------
// The plain plug-in base

class TestPlug final : public iplug::IPlugAPIBase {
public:
  // Five parameters and a 720 by 440 editor; WatchedPlug reuses this config.
  static iplug::Config config() {
    iplug::Config c;
    c.nParams = 5;
    c.plugWidth = 720;
    c.plugHeight = 440;
    return c;
  }
  TestPlug() : IPlugAPIBase(config(), iplug::InstanceInfo{}) {
    // Fills the base's parameters with the five definitions in index order.
    for (int i = 0; i < 5; ++i) init(*GetParam(i), kKelvorraParams[i]);
  }
  // Stops the idle timer while idles still exists, since OnIdle ticks it.
  ~TestPlug() override { StopIdleTimer(); }
  void ProcessBlock(iplug::sample**, iplug::sample**, int) override {}
  void ProcessBlockFloat(const float* const*, float* const*, int) override {}
  // Counts each idle call so a test can wait for one.
  void OnIdle() override { idles.tick(); }

  struct Informed {
    int idx;
    double normalized;
  };
  std::vector<Informed> informed;
  TickCounter idles;

protected:
  // Records each host notification instead of passing it on, so tests can check which ones were
  // sent and with what normalised value.
  void InformHostOfParamChange(int idx, double normalized) override { informed.push_back({idx, normalized}); }
};

TEST(IPlugAPIBase, ParametersAndEditorSizeComeFromTheConfig) {
  TestPlug plug;
  EXPECT_EQ(plug.NParams(), 5);
  // Indices outside 0..4 give null rather than a parameter.
  EXPECT_EQ(plug.GetParam(-1), nullptr);
  EXPECT_EQ(plug.GetParam(5), nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(plug.GetParam(i)->Value(), kKelvorraParams[i].def);
  EXPECT_EQ(plug.GetEditorWidth(), 720);
  EXPECT_EQ(plug.GetEditorHeight(), 440);
  // After the resize the editor reports the new size.
  EXPECT_TRUE(plug.EditorResizeFromUI(1080, 660, true));
  EXPECT_EQ(plug.GetEditorWidth(), 1080);
  EXPECT_EQ(plug.GetEditorHeight(), 660);
}

TEST(IPlugAPIBase, ParamsSerialiseAsDoublesAndRestoreWithLimits) {
  TestPlug from;
  const double values[5] = {3.7, -6, -40, -12, 10};
  for (int i = 0; i < 5; ++i) from.GetParam(i)->Set(values[i]);
  IByteChunk chunk;
  ASSERT_TRUE(from.SerializeParams(chunk));
  // Five parameters stored as 8-byte doubles give 40 bytes.
  ASSERT_EQ(chunk.Size(), 40);

  TestPlug to;
  // UnserializeParams returns the position after the last value read.
  EXPECT_EQ(to.UnserializeParams(chunk, 0), 40);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(to.GetParam(i)->Value(), values[i]) << i;

  // Untrusted values: out of range is limited, non-finite is skipped.
  IByteChunk odd;
  // Expected: 99 is limited to Trim's 24; NaN and -inf are skipped, leaving the defaults -18 and
  // -25 (not the minimum, as Set(-inf) would give); 0.26 is limited to Peak ceiling's max of 0;
  // 7.3 is in range and kept.
  const double raw[5] = {99, kNaN, -kInf, 0.26, 7.3};
  for (double v : raw) odd.Put(&v);
  TestPlug plug;
  // Skipped values still use their 8 bytes, so all 40 bytes are consumed.
  EXPECT_EQ(plug.UnserializeParams(odd, 0), 40);
  EXPECT_EQ(plug.GetParam(0)->Value(), 24);
  EXPECT_EQ(plug.GetParam(1)->Value(), -18);
  EXPECT_EQ(plug.GetParam(2)->Value(), -25);
  EXPECT_EQ(plug.GetParam(3)->Value(), 0);
  EXPECT_EQ(plug.GetParam(4)->Value(), 7.3) << "in range: kept as saved, not moved to a step";

  // A short chunk fails.
  IByteChunk shortChunk;
  // One byte short of five doubles.
  shortChunk.PutBytes(chunk.GetData(), 39);
  EXPECT_EQ(plug.UnserializeParams(shortChunk, 0), -1);
  // Starting at byte 8 leaves only 32 bytes, four doubles.
  EXPECT_EQ(plug.UnserializeParams(chunk, 8), -1);
}

TEST(IPlugAPIBase, ValuesFromTheEditorAreLimitedAndToldToTheHost) {
  TestPlug plug;
  // Values from the editor are normalised: 0.75 on Trim maps to -24 + 0.75 * 48 = 12.
  plug.SendParameterValueFromUI(0, 0.75);
  // 1.7 is clamped to 1.0, which is what the host is told, giving Capture length's max of 10.
  plug.SendParameterValueFromUI(4, 1.7);
  // A NaN value and the unknown index 9 are dropped: no host notification, no change, so only two
  // calls are recorded.
  plug.SendParameterValueFromUI(1, kNaN);
  plug.SendParameterValueFromUI(9, 0.5);
  ASSERT_EQ(plug.informed.size(), 2u);
  EXPECT_EQ(plug.informed[0].idx, 0);
  EXPECT_DOUBLE_EQ(plug.informed[0].normalized, 0.75);
  EXPECT_EQ(plug.GetParam(0)->Value(), 12);
  EXPECT_EQ(plug.informed[1].idx, 4);
  EXPECT_EQ(plug.informed[1].normalized, 1.0);
  EXPECT_EQ(plug.GetParam(4)->Value(), 10);
  EXPECT_EQ(plug.GetParam(1)->Value(), -18);
}

TEST(IPlugAPIBase, HostNamesMapToTheirCodes) {
  struct Case {
    const char* name;
    iplug::EHost host;
  };
  // Names match when they contain a host's name, as with "Steinberg Cubase 13" and "Waveform 12";
  // anything else, empty or null gives kHostUnknown.
  const Case cases[] = {
      {"REAPER", iplug::kHostReaper},
      {"Steinberg Cubase 13", iplug::kHostCubase},
      {"Nuendo", iplug::kHostNuendo},
      {"Bitwig Studio", iplug::kHostBitwig},
      {"Studio One", iplug::kHostStudioOne},
      {"Avid Pro Tools", iplug::kHostProTools},
      {"Waveform 12", iplug::kHostTracktion},
      {"Some Host", iplug::kHostUnknown},
      {"", iplug::kHostUnknown},
      {nullptr, iplug::kHostUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(iplug::LookUpHost(c.name), c.host) << (c.name ? c.name : "(null)");
  // The numeric codes of these two hosts are pinned.
  EXPECT_EQ(int(iplug::kHostCubase), 3);
  EXPECT_EQ(int(iplug::kHostNuendo), 4);

  TestPlug plug;
  // Before SetHost the host is kHostUninit, not kHostUnknown.
  EXPECT_EQ(plug.GetHost(), iplug::kHostUninit);
  plug.SetHost("Cubase", 13);
  EXPECT_EQ(plug.GetHost(), iplug::kHostCubase);
  EXPECT_EQ(plug.GetHostName(), "Cubase");
  EXPECT_EQ(plug.GetHostVersion(), 13);
}

// A plug-in whose host drives OnIdle through its timer, with the module's timer thread watching.
// What its ticks saw lives outside it, so it can be read after the plug-in is gone.
struct TickLog {
  // inside counts OnIdle calls under way; host and standIn count ticks by source; the other
  // counters record overlaps, ticks on the wrong thread and ticks after the stop.
  std::atomic<int> inside{0}, overlaps{0}, host{0}, standIn{0}, hostOffMain{0}, standInOnMain{0}, late{0};
  std::atomic<bool> stopped{false};
  // Captured when the log is built, on the test's own thread, which plays the host's main thread.
  std::thread::id main = std::this_thread::get_id();
};

class WatchedPlug final : public iplug::IPlugAPIBase {
public:
  explicit WatchedPlug(TickLog& log) : IPlugAPIBase(TestPlug::config(), iplug::InstanceInfo{}), mLog(log) {}
  ~WatchedPlug() override { StopIdleTimer(); }
  void ProcessBlock(iplug::sample**, iplug::sample**, int) override {}
  void ProcessBlockFloat(const float* const*, float* const*, int) override {}
  void OnIdle() override {
    // fetch_add returns the count from before, so any nonzero value means another OnIdle was
    // already running.
    if (mLog.inside.fetch_add(1) != 0) mLog.overlaps.fetch_add(1);
    if (mLog.stopped.load()) mLog.late.fetch_add(1);
    const bool onMain = std::this_thread::get_id() == mLog.main;
    // Tells a tick delivered through HostTimerTick from one the module's timer thread made in its
    // place.
    if (TickFromHostTimer()) {
      mLog.host.fetch_add(1);
      if (!onMain) mLog.hostOffMain.fetch_add(1);
    } else {
      mLog.standIn.fetch_add(1);
      if (onMain) mLog.standInOnMain.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300)); // widens any overlap
    mLog.inside.fetch_sub(1);
  }

private:
  TickLog& mLog;
};

// The host's timer: ticks every period for a while, on this (the "main") thread.
void hostTicksFor(
    WatchedPlug& plug, std::chrono::milliseconds span,
    std::chrono::milliseconds period = std::chrono::milliseconds(iplug::IPlugAPIBase::kIdlePeriodMs)) {
  // Ticks the plug-in for span, sleeping period between ticks, all on the calling thread.
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    plug.HostTimerTick();
    std::this_thread::sleep_for(period);
  }
}

// A host timer that runs keeps every tick; one that falls silent is stood in for by the module's
// thread, which hands the tick back when the host's timer runs again.
TEST(IPlugAPIBase, TheTimerThreadStandsInForASilentHostTimerOnly) {
  using ms = std::chrono::milliseconds;
  TickLog log;
  auto plug = std::make_unique<WatchedPlug>(log);
  // Starts the module-side timer that watches the host's ticks; it must report as running.
  plug->StartIdleWatchdog();
  EXPECT_TRUE(plug->IdleTimerRunning());
  hostTicksFor(*plug, ms(600));
  EXPECT_EQ(log.standIn.load(), 0) << "the host's timer runs: its ticks only";
  EXPECT_GT(log.host.load(), 10);

  const int hostBefore = log.host.load();
  std::this_thread::sleep_for(
      ms(iplug::IPlugAPIBase::kHostTimerSilenceMs + iplug::IPlugAPIBase::kWatchPeriodMs + 400));
  // No host ticks happened during the wait, so every tick counted came from the timer thread.
  EXPECT_EQ(log.host.load(), hostBefore);
  EXPECT_GE(log.standIn.load(), 10) << "the timer thread ticks while the host's timer is silent";

  plug->HostTimerTick();
  std::this_thread::sleep_for(ms(2 * iplug::IPlugAPIBase::kIdlePeriodMs)); // a stand-in tick under way ends
  plug->HostTimerTick();
  const int standInAtResume = log.standIn.load();
  hostTicksFor(*plug, ms(400));
  EXPECT_EQ(log.standIn.load(), standInAtResume) << "the host's timer took the tick back";

  plug->StopIdleTimer();
  EXPECT_FALSE(plug->IdleTimerRunning());
  // Set after StopIdleTimer returns, so any tick counted as late came after the stop.
  log.stopped = true;
  // Waits longer than the silence limit: a watcher still running would stand in during this time.
  std::this_thread::sleep_for(ms(iplug::IPlugAPIBase::kHostTimerSilenceMs + 100));
  // The plug-in is destroyed before the counters are read; the log outlives it.
  plug.reset();
  EXPECT_EQ(log.late.load(), 0);
  EXPECT_EQ(log.overlaps.load(), 0);
  EXPECT_EQ(log.hostOffMain.load(), 0);
  EXPECT_EQ(log.standInOnMain.load(), 0);
}

// The hand-over raced: instances whose host timer runs, falls silent and runs again, destroyed at
// a random moment of it (the wrapper stops the timer, then the instance is freed); several at once
// on the shared thread. Never two ticks at once, none after the stop. (The ThreadSanitizer build
// checks the rest.)
TEST(IPlugAPIBase, HandOverBetweenHostTimerAndTimerThreadRacesCleanly) {
  using ms = std::chrono::milliseconds;
  // A fixed seed, shown in the trace, makes each failure reproducible.
  const uint32_t seed0 = 2024u;
  SCOPED_TRACE("seed " + std::to_string(seed0));
  uint32_t seed = seed0;
  // A linear congruential step; dropping the low 8 bits before the modulo uses the better-mixed
  // upper bits.
  const auto next = [&](uint32_t range) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % range;
  };
  constexpr int kRounds = 8, kInstances = 3;
  int standIns = 0;
  for (int round = 0; round < kRounds; ++round) {
    TickLog logs[kInstances];
    std::unique_ptr<WatchedPlug> plugs[kInstances];
    for (int i = 0; i < kInstances; ++i) {
      plugs[i] = std::make_unique<WatchedPlug>(logs[i]);
      plugs[i]->StartIdleWatchdog();
    }
    // Each instance ends after a random number of the host's turns; the host's timer is silent
    // for a random stretch in the middle.
    int endsAt[kInstances];
    // Each instance ends at turn 5 to 44.
    for (int& e : endsAt) e = 5 + int(next(40));
    // The host falls silent from turn 0..9 for 25..49 turns, so an instance can end before, during
    // or after the silence.
    const int silentFrom = int(next(10)), silentTurns = 25 + int(next(25));
    for (int turn = 0, alive = kInstances; alive > 0; ++turn) {
      const bool silent = turn >= silentFrom && turn < silentFrom + silentTurns;
      for (int i = 0; i < kInstances; ++i) {
        if (!plugs[i]) continue;
        // Stop, then mark the log, then free: the same order the test's own comment describes for
        // the wrapper.
        if (turn >= endsAt[i]) {
          plugs[i]->StopIdleTimer();
          logs[i].stopped = true;
          plugs[i].reset(); // freed: a tick after the stop would touch freed memory
          --alive;
          continue;
        }
        if (!silent) plugs[i]->HostTimerTick();
      }
      // Turns of 1 to 26 ms, so hand-overs happen at varied moments.
      std::this_thread::sleep_for(ms(1 + next(25)));
    }
    for (const TickLog& log : logs) {
      EXPECT_EQ(log.overlaps.load(), 0);
      EXPECT_EQ(log.late.load(), 0);
      EXPECT_EQ(log.hostOffMain.load(), 0);
      EXPECT_EQ(log.standInOnMain.load(), 0);
      standIns += log.standIn.load();
    }
  }
  EXPECT_GT(standIns, 0) << "the timer thread never stood in: the race was not run";
  // Every instance was stopped and freed, so no timer may still be counted.
  EXPECT_EQ(iplug::IdleTimer::RunningTimers(), 0);
}

TEST(IPlugAPIBase, IdleTimerDrivesOnIdle) {
  TestPlug plug;
  EXPECT_FALSE(plug.IdleTimerRunning());
  // A plain StartIdleTimer, with no host ticks at all, must still reach OnIdle.
  plug.StartIdleTimer();
  EXPECT_TRUE(plug.IdleTimerRunning());
  EXPECT_TRUE(plug.idles.waitFor(1));
  plug.StopIdleTimer();
  EXPECT_FALSE(plug.IdleTimerRunning());
}

} // namespace
