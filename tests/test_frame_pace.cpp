// The pace of frames while nothing but capture progress moves: simulated editor turns, quiet, late,
// jittery and stalled, with bursts of frames drawn for other changes.
#include "ui/FramePace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace {

using Clock = stui::FramePace::Clock;
using std::chrono::microseconds;
using Ms = std::chrono::duration<double, std::milli>;

constexpr microseconds kFrameCost{6000}; // drawing takes this long before the pace hears of it

struct Pattern {
  const char* name;
  int turnMinUs, turnMaxUs; // each turn's length, uniform in this range
  bool burst;               // one second of frames for other changes (hover, typing) midway
  bool idleFirst;           // five unchanged seconds before progress starts
  int stallMs;              // one turn this long midway (the editor thread descheduled)
};

struct Paced {
  double progressFps = 0;       // frames a second while only progress moved
  double longestGapMs = 0;      // longest time between two frames
  double firstAfterIdleMs = -1; // from the first change after an idle spell to its frame
  int framesAfterStall = 0;     // frames in the three turns after the stall
};

// Ten seconds of turns with progress changing every turn; frames drawn as the editor decides.
Paced simulate(const Pattern& p, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> turnLen(p.turnMinUs, p.turnMaxUs);
  stui::FramePace pace{stui::kProgressFramePeriod};
  Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
  if (p.idleFirst) {
    pace.drawn(t); // the last frame before the editor went idle
    t += std::chrono::seconds(5);
  }
  const Clock::time_point start = t, end = start + std::chrono::seconds(10);
  const Clock::time_point midway = start + std::chrono::seconds(4),
                          burstEnd = midway + std::chrono::seconds(1);
  Paced r;
  int progressFrames = 0;
  int turnsSinceStall = -1;
  Clock::time_point lastFrame = start;
  while (t < end) {
    const bool other = p.burst && t >= midway && t < burstEnd;
    const bool draw = other || pace.allows(t);
    if (turnsSinceStall >= 0 && turnsSinceStall < 3) {
      r.framesAfterStall += draw ? 1 : 0;
      ++turnsSinceStall;
    }
    if (draw) {
      pace.drawn(t + kFrameCost);
      if (r.firstAfterIdleMs < 0) r.firstAfterIdleMs = Ms(t - start).count();
      r.longestGapMs = std::max(r.longestGapMs, Ms(t - lastFrame).count());
      lastFrame = t;
      if (!other) ++progressFrames;
    }
    const bool stall = p.stallMs > 0 && t < midway && t + microseconds(p.turnMaxUs) >= midway;
    t += stall ? std::chrono::milliseconds(p.stallMs) : microseconds(turnLen(rng));
    if (stall) turnsSinceStall = 0;
  }
  r.progressFps = progressFrames / (p.burst ? 9.0 : 10.0);
  return r;
}

TEST(FramePace, ProgressAloneKeepsThePaceWhateverTheTurnsDo) {
  const Pattern patterns[] = {
      {"quiet: a turn every 16.7 ms", 16667, 16667, false, false, 0},
      {"loaded: turns late, about 53 a second", 18900, 18900, false, false, 0},
      {"jittery: turns of 16 to 30 ms", 16000, 30000, false, false, 0},
      {"a second of hovering and typing midway", 16667, 16667, true, false, 0},
      {"the same with jittery turns", 16000, 30000, true, false, 0},
      {"progress after five idle seconds", 16667, 16667, false, true, 0},
      {"a turn that stalls for 300 ms", 16667, 16667, false, false, 300},
  };
  const double paceFps = 1.0 / std::chrono::duration<double>(stui::kProgressFramePeriod).count();
  const double periodMs = Ms(stui::kProgressFramePeriod).count();
  const unsigned seed = std::random_device{}();
  std::printf("frame pace seed %u\n", seed);
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.name);
    const Paced r = simulate(p, seed);
    EXPECT_GE(r.progressFps, 0.95 * paceFps);
    EXPECT_LE(r.progressFps, 1.01 * paceFps);
    // A frame for another change never pushes the next progress frame back by more than a turn.
    EXPECT_LE(r.longestGapMs, periodMs + p.turnMaxUs / 1000.0 + p.stallMs);
    EXPECT_EQ(r.firstAfterIdleMs, 0.0) << "the first change after a spell without frames waits";
    if (p.stallMs > 0) {
      EXPECT_LE(r.framesAfterStall, 2) << "frames that fell behind catch up every turn";
    }
  }
}

} // namespace
