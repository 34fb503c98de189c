#include "framework/IdleTimer.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace iplug {

namespace {

using Clock = IdleTimer::Clock;
using Entry = IdleTimer::Entry;

// The module's one timer thread and the timers it drives. Entries are added and removed under
// mLock; callbacks run without it, so a callback may start or stop other timers, and Stop never
// waits for a callback while holding what that callback could need.
class SharedTicker {
public:
  // Never destroyed (see ticker()): no destructor waits at process exit or module unload.

  void add(Entry& e) {
    std::thread exited;
    {
      std::lock_guard<std::mutex> lock(mLock);
      if (e.registered) return;
      e.registered = true;
      // On the module's grid: every timer of a period wakes the thread at the same moments.
      const Clock::time_point now = Clock::now();
      e.next = nextOnGrid(now + e.period, e.period);
      mEntries.push_back(&e);
      if (!mThreadRunning) {
        exited = std::move(mThread); // a thread that ended on its own (its last timer stopped itself)
        mThreadRunning = true;
        mThread = std::thread([this] { run(); });
      } else {
        mWake.notify_one(); // it may be sleeping towards a later time than this timer's first
      }
    }
    if (exited.joinable()) exited.join();
  }

  void remove(Entry& e) {
    std::thread ended;
    {
      std::unique_lock<std::mutex> lock(mLock);
      if (!e.registered) return;
      e.registered = false;
      const auto it = std::find(mEntries.begin(), mEntries.end(), &e);
      const size_t at = size_t(it - mEntries.begin());
      mEntries.erase(it);
      if (mEntries.empty()) std::vector<Entry*>().swap(mEntries); // nothing stays on the heap while idle
      // The thread's pass goes on with the entry after the one it runs now (when it waits, mPos is
      // past the end and the next pass starts over). Unsigned wrap-around is intended at 0.
      if (at <= mPos) --mPos;
      const bool onThread = std::this_thread::get_id() == mThread.get_id();
      if (onThread) return; // from a callback: the running one is ours or ends before the next
      mDone.wait(lock, [&] { return mRunning != &e; });
      if (!mEntries.empty()) return;
      mWake.notify_all();
      mDone.wait(lock, [this] { return !mThreadRunning || !mEntries.empty(); });
      if (mThreadRunning) return; // another timer started meanwhile and keeps it
      ended = std::move(mThread);
    }
    if (ended.joinable()) ended.join();
  }

  int count() {
    std::lock_guard<std::mutex> lock(mLock);
    return int(mEntries.size());
  }
  bool registered(const Entry& e) {
    std::lock_guard<std::mutex> lock(mLock);
    return e.registered;
  }
  bool threadRunning() {
    std::lock_guard<std::mutex> lock(mLock);
    return mThreadRunning;
  }

private:
  // The first point of period's grid at or after t.
  Clock::time_point nextOnGrid(Clock::time_point t, Clock::duration period) const {
    if (period <= Clock::duration::zero()) return t;
    const auto since = t - mEpoch;
    const auto steps = (since + period - Clock::duration(1)) / period;
    return mEpoch + steps * period;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mLock);
    while (!mEntries.empty()) {
      const Clock::time_point now = Clock::now();
      Clock::time_point wake = Clock::time_point::max();
      for (mPos = 0; mPos < mEntries.size(); ++mPos) {
        Entry* e = mEntries[mPos];
        if (e->next > now) {
          wake = std::min(wake, e->next);
          continue;
        }
        e->next += e->period;
        // A slow tick does not cause a burst of catch-up ticks.
        if (e->next <= now) e->next = nextOnGrid(now + Clock::duration(1), e->period);
        wake = std::min(wake, e->next);
        mRunning = e;
        lock.unlock();
        e->callback();
        lock.lock();
        mRunning = nullptr;
        mDone.notify_all();
      }
      if (mEntries.empty()) break;
      mWake.wait_until(lock, wake);
    }
    mThreadRunning = false;
    mDone.notify_all();
  }

  std::mutex mLock;
  std::condition_variable mWake; // the thread: entries changed
  std::condition_variable mDone; // Stop: a callback ended, or the thread did
  std::vector<Entry*> mEntries;  // registered timers, in the order they started
  size_t mPos = 0;               // the thread's place in mEntries during a pass
  Entry* mRunning = nullptr;     // the entry whose callback runs now
  bool mThreadRunning = false;
  std::thread mThread;
  const Clock::time_point mEpoch = Clock::now();
};

// Built in static storage on first use and never destroyed: a host that exits with instances
// still alive (on Windows every other thread is gone by then) must not wait for the thread, and
// once the last timer has stopped the ticker holds nothing on the heap.
SharedTicker& ticker() {
  alignas(SharedTicker) static unsigned char storage[sizeof(SharedTicker)];
  static SharedTicker* const t = new (storage) SharedTicker;
  return *t;
}

} // namespace

void IdleTimer::Start(std::function<void()> callback) {
  SharedTicker& t = ticker();
  if (Running()) return;
  mEntry.callback = std::move(callback);
  mEntry.period = std::max<Clock::duration>(mPeriod, std::chrono::milliseconds(1));
  t.add(mEntry);
}

void IdleTimer::Stop() {
  ticker().remove(mEntry);
}

bool IdleTimer::Running() const {
  return ticker().registered(mEntry);
}

int IdleTimer::RunningTimers() {
  return ticker().count();
}
bool IdleTimer::ThreadRunning() {
  return ticker().threadRunning();
}

} // namespace iplug
