// The instance's idle timer: calls its callback every period until stopped. All the timers of a
// module share one private thread, which starts with the first running timer and ends with the
// last: a session of hundreds of instances costs one thread and one wake-up per period, not one
// of each per instance. Timers of the same period tick together, on a grid common to the module.
// Hosts that offer a main-thread timer replace it in the format wrappers; never both at once.
#pragma once

#include <chrono>
#include <functional>

namespace iplug {

class IdleTimer {
public:
  using Clock = std::chrono::steady_clock;

  explicit IdleTimer(std::chrono::milliseconds period) : mPeriod(period) {}
  ~IdleTimer() { Stop(); }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Main thread. Starts ticking (no-op when running): the first call comes one to two periods
  // later. Allocates (the callback; the shared thread when it is the first timer).
  void Start(std::function<void()> callback);
  // Main thread. Returns once no callback of this timer runs or will run; safe to call more than
  // once. Called from this timer's own callback it only unregisters (the running call ends on
  // its own). When it stops the last timer, the shared thread has ended when it returns (unless
  // called on that thread).
  void Stop();
  bool Running() const;

  // Any thread. The timers running in this module, and whether the shared thread exists; for
  // tests and diagnostics.
  static int RunningTimers();
  static bool ThreadRunning();

  // The shared thread's record of this timer. Owned by the timer, known to the thread while
  // registered. Start sets callback and period before it registers the entry; the other fields
  // are guarded by the module's timer lock.
  struct Entry {
    std::function<void()> callback;
    Clock::duration period{};
    Clock::time_point next{};
    bool registered = false;
  };

private:
  std::chrono::milliseconds mPeriod;
  Entry mEntry;
};

} // namespace iplug
