#include "stage/shm/SegmentFile.hpp"

#include <boost/interprocess/shared_memory_object.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace stage::shm::segfile {

namespace {

// Where POSIX shared-memory objects live on Linux (the shared-memory library opens the same path).
std::string pathOf(const std::string& name) {
  return "/dev/shm/" + name;
}

// The effective user id cannot change under a plug-in (nothing of ours calls seteuid), so the
// kernel is asked once.
uid_t effectiveUser() noexcept {
  static const uid_t uid = ::geteuid();
  return uid;
}

Facts factsOf(const struct stat& st) noexcept {
  Facts f;
  f.exists = true;
  f.regular = S_ISREG(st.st_mode);
  f.sameUser = st.st_uid == effectiveUser();
  f.othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  f.ours = f.sameUser && !f.othersMayWrite;
  f.mode = uint32_t(st.st_mode & 07777);
  f.ownerUser = uint64_t(st.st_uid);
  f.device = uint64_t(st.st_dev);
  f.inode = uint64_t(st.st_ino);
  f.size = st.st_size > 0 ? uint64_t(st.st_size) : 0;
  f.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return f;
}

// ---- truncation guard ----
// A fixed table: the handler may not allocate or lock. An entry is live while begin is not 0.
constexpr int kGuardEntries = 512;
struct GuardEntry {
  std::atomic<uintptr_t> begin{0};
  std::atomic<size_t> size{0};
};
GuardEntry guardTable[kGuardEntries];
std::atomic<uint64_t> faultsAbsorbed{0};
struct sigaction previousAction {};
std::atomic<bool> installed{false};
size_t pageSize = 4096;

bool guarded(uintptr_t a) noexcept {
  for (const GuardEntry& e : guardTable) {
    const uintptr_t b = e.begin.load(std::memory_order_acquire);
    if (b != 0 && a >= b && a - b < e.size.load(std::memory_order_acquire)) return true;
  }
  return false;
}

void onBusError(int sig, siginfo_t* info, void* context) {
  if (info && info->si_code == BUS_ADRERR && guarded(uintptr_t(info->si_addr))) {
    // A page of our mapping past the object's new end: put a private zero page in its place and
    // let the access run again.
    void* page = reinterpret_cast<void*>(uintptr_t(info->si_addr) & ~uintptr_t(pageSize - 1));
    if (::mmap(page, pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        page) {
      faultsAbsorbed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Not ours: whatever was there before decides.
  if (previousAction.sa_flags & SA_SIGINFO) {
    if (previousAction.sa_sigaction) previousAction.sa_sigaction(sig, info, context);
    return;
  }
  if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(sig);
    return;
  }
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  ::sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGBUS, &byDefault, nullptr);
  if (!info || info->si_code <= 0) ::raise(sig); // sent by someone: deliver it as before
  // a fault: the access repeats and the default action ends the process
}

void install() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    if (p > 0) pageSize = size_t(p);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    if (::sigaction(SIGBUS, &action, &previousAction) == 0) installed.store(true);
  });
}

// The module may be unloaded before the process ends: hand the signal back if it is still ours,
// so the handler never points into unloaded code.
struct Uninstall {
  ~Uninstall() {
    if (!installed.load()) return;
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == onBusError)
      ::sigaction(SIGBUS, &previousAction, nullptr);
  }
} uninstallAtUnload;

} // namespace

Facts ofHandle(int fd) noexcept {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return {};
  return factsOf(st);
}

Facts ofName(const std::string& name) noexcept {
  struct stat st {};
  try {
    if (::lstat(pathOf(name).c_str(), &st) != 0) return {};
  } catch (...) {
    return {};
  }
  return factsOf(st);
}

bool sameObject(const Facts& a, const Facts& b) noexcept {
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

int64_t wallClockNs() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int openForReading(const std::string& name) noexcept {
  try {
    return ::open(pathOf(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } catch (...) {
    return -1;
  }
}

void closeHandle(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

const void* mapReadOnly(int fd, size_t size) noexcept {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmapReadOnly(const void* address, size_t size) noexcept {
  if (address) ::munmap(const_cast<void*>(address), size);
}

std::string ownerName(const std::string&, const Facts& facts) {
  if (!facts.exists) return {};
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid_t(facts.ownerUser), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && found->pw_name[0] != '\0')
    return found->pw_name;
  return "uid " + std::to_string(facts.ownerUser);
}

std::string folderProblem() {
  struct stat st {};
  if (::stat("/dev/shm", &st) != 0) return std::string("/dev/shm: ") + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "/dev/shm is not a folder";
  if (::access("/dev/shm", W_OK | X_OK) != 0) return std::string("/dev/shm: ") + std::strerror(errno);
  return {};
}

bool removeObject(const std::string& name) noexcept {
  try {
    return boost::interprocess::shared_memory_object::remove(name.c_str());
  } catch (...) {
    return false;
  }
}

uint32_t processId() noexcept {
  return uint32_t(::getpid());
}

void pauseMicroseconds(int us) noexcept {
  struct timespec ts {
    0, long(us) * 1000
  };
  ::nanosleep(&ts, nullptr);
}

void guardMapping(const void* address, size_t size) noexcept {
  if (!address || size == 0) return;
  install();
  for (GuardEntry& e : guardTable) {
    uintptr_t expected = 0;
    if (e.begin.load(std::memory_order_relaxed) != 0) continue;
    // Claim the entry with a placeholder, then publish the size before the real address.
    if (!e.begin.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
    e.size.store(0, std::memory_order_relaxed);
    e.begin.store(uintptr_t(address), std::memory_order_release);
    e.size.store(size, std::memory_order_release);
    return;
  }
  // Table full: this mapping is only protected by the size checks.
}

void unguardMapping(const void* address) noexcept {
  if (!address) return;
  for (GuardEntry& e : guardTable) {
    if (e.begin.load(std::memory_order_acquire) != uintptr_t(address)) continue;
    e.size.store(0, std::memory_order_release);
    e.begin.store(0, std::memory_order_release);
    return;
  }
}

uint64_t absorbedFaults() noexcept {
  return faultsAbsorbed.load(std::memory_order_relaxed);
}

} // namespace stage::shm::segfile
