// The watched thread's locking, counted: this header replaces pthread's lock, try-lock and wait
// with counting forwarders to the real ones. Included by exactly one file of a real-time proof
// binary, which adds its own allocator replacement counting into gAllocations.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

namespace {
thread_local bool tWatched = false;
std::atomic<long> gAllocations{0}, gLocks{0}, gTryLocks{0}, gWaits{0};

template <class F> F realFn(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Counts what the constructing thread does until it goes.
struct Watch {
  Watch() { tWatched = true; }
  ~Watch() { tWatched = false; }
};
} // namespace

extern "C" {
__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* m) {
  static auto real = realFn<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
  if (tWatched) gLocks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}
__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* m) {
  static auto real = realFn<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
  if (tWatched) gTryLocks.fetch_add(1, std::memory_order_relaxed);
  return real(m);
}
__attribute__((visibility("default"))) int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  static auto real = realFn<int (*)(pthread_cond_t*, pthread_mutex_t*)>("pthread_cond_wait");
  if (tWatched) gWaits.fetch_add(1, std::memory_order_relaxed);
  return real(c, m);
}
}
