#include "framework/IdleTimer.hpp"

namespace iplug {

void IdleTimer::Start(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mThread.joinable()) return;
  mCallback = std::move(callback);
  mStopRequested = false;
  mThread = std::thread([this] { run(); });
}

void IdleTimer::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopRequested = true;
    thread = std::move(mThread);
  }
  mWake.notify_all();
  if (thread.joinable()) thread.join();
}

bool IdleTimer::Running() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mThread.joinable();
}

void IdleTimer::run() {
  auto next = std::chrono::steady_clock::now() + mPeriod;
  std::unique_lock<std::mutex> lock(mMutex);
  while (!mStopRequested) {
    if (mWake.wait_until(lock, next, [this] { return mStopRequested; })) break;
    // The callback runs without the timer's lock, so Stop() never waits on it while holding it.
    lock.unlock();
    mCallback();
    lock.lock();
    next += mPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + mPeriod;  // a slow tick does not cause a burst of catch-up ticks
  }
}

}  // namespace iplug
