// The pace of the frames that show nothing but capture progress. Frames fall due on a fixed pace
// rather than a fixed gap after the last frame: turns come late under load, and a gap would then
// drag the rate down to every third turn. Pure; editor thread.
#pragma once

#include <algorithm>
#include <chrono>

namespace stui {

struct FramePace {
  using Clock = std::chrono::steady_clock;
  Clock::duration period;
  Clock::time_point due{};

  // Whether a frame of progress alone may be drawn at `now`.
  bool allows(Clock::time_point now) const { return now >= due; }

  // A frame was drawn at `now`. One drawn before it was due (for hover, typing, an expose) shows
  // the progress too but leaves the pace alone, so a burst of them never pushes progress back. A
  // frame less than a period late keeps the pace; after a longer stall the pace starts again
  // from now instead of catching up with a frame every turn.
  void drawn(Clock::time_point now) {
    if (now < due) return;
    due = std::max(due + period, now);
  }
};

// While nothing but capture progress moves, 24 frames a second: bars that fill over seconds look
// the same as at 60, and software GL pays for every frame (at 30 a second six listening rows came
// close to 15 % of a core on Mesa's software renderer).
inline constexpr std::chrono::microseconds kProgressFramePeriod{41667};

} // namespace stui
