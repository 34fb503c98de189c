// The instance's idle timer: calls its callback every period on a private thread until stopped.
// Hosts that offer a main-thread timer replace it in the format wrappers; never both at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace iplug {

class IdleTimer {
public:
  explicit IdleTimer(std::chrono::milliseconds period) : mPeriod(period) {}
  ~IdleTimer() { Stop(); }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Main thread. Starts ticking (no-op when running). Allocates the thread.
  void Start(std::function<void()> callback);
  // Main thread. Returns once no callback runs or will run; safe to call more than once.
  // Must not be called from the callback itself.
  void Stop();
  bool Running() const;

private:
  void run();

  std::chrono::milliseconds mPeriod;
  std::function<void()> mCallback;
  mutable std::mutex mMutex;
  std::condition_variable mWake;
  bool mStopRequested = false;
  std::thread mThread;
};

}  // namespace iplug
