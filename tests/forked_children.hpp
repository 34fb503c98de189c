// Child processes a test forks: each runs a function and exits with what it returns, and talks
// to the parent through words in a shared anonymous mapping made before it was forked. Every wait
// is bounded, and a child still running when its test ends is killed and reaped, so a failed test
// leaves no process behind.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace test {

// A value-initialised T in a MAP_SHARED | MAP_ANONYMOUS mapping: the parent and every child it
// forks afterwards share it. get() is null when the mapping failed.
template <class T> class SharedMapping {
public:
  SharedMapping() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) value = new (p) T{};
  }
  ~SharedMapping() {
    if (value) ::munmap(value, sizeof(T));
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  T* get() const { return value; }

private:
  T* value = nullptr;
};

class ForkedChildren {
public:
  using Clock = std::chrono::steady_clock;

  ForkedChildren() = default;
  ForkedChildren(const ForkedChildren&) = delete;
  ForkedChildren& operator=(const ForkedChildren&) = delete;
  ~ForkedChildren() { endAll(Clock::duration::zero()); }

  // Forks a child that runs body and leaves with _exit(its result): no exit handler, static
  // destructor or test framework of the parent's runs in it. The pid, or -1.
  pid_t spawn(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) _exit(body());
    if (pid > 0) pids.push_back(pid);
    return pid;
  }

  // The child's exit code (128 + the signal when a signal ended it), or -1 when it has not
  // exited within the wait.
  int reap(pid_t pid, Clock::duration wait) {
    const auto until = Clock::now() + wait;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        forget(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || Clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Gives each child still running the wait to exit (the caller has asked them to), then kills
  // and reaps those that did not.
  void endAll(Clock::duration wait) {
    for (pid_t pid : std::vector<pid_t>(pids)) { // reap() edits the list
      if (reap(pid, wait) == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        forget(pid);
      }
    }
  }

  // The children not reaped yet, in the order they were forked.
  std::vector<pid_t> pids;

private:
  void forget(pid_t pid) { pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end()); }
};

} // namespace test
