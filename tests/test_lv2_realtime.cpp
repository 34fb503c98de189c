// Proof that the built LV2 module's run neither allocates nor locks: this binary replaces the C
// allocator's entry points and the pthread locking calls, which the module (its C++ runtime
// linked in) reaches through the dynamic linker like any host's plug-in, and counts what the
// watched thread does inside run. The instances meanwhile capture, tick on the module's timer
// thread, report state changes on their notify ports and follow their control ports.
#include "lv2_host.hpp"
#include "realtime_watch.hpp"
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <set>
#include <thread>

namespace {
void countAllocation() {
  if (tWatched) gAllocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

// glibc's own allocator under its internal names: every replaced entry point forwards to it, so
// memory from either side may be freed by the other.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

__attribute__((visibility("default"))) void* malloc(size_t n) {
  countAllocation();
  return __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  countAllocation();
  return __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  countAllocation();
  return __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(size_t al, size_t n) {
  countAllocation();
  return __libc_memalign(al, n);
}
__attribute__((visibility("default"))) void* memalign(size_t al, size_t n) {
  countAllocation();
  return __libc_memalign(al, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, size_t al, size_t n) {
  countAllocation();
  void* p = __libc_memalign(al, n);
  if (!p) return 12; // ENOMEM
  *out = p;
  return 0;
}
__attribute__((visibility("default"))) void free(void* p) {
  __libc_free(p);
}
}

namespace {

using test::lv2::Instance;
using Clock = std::chrono::steady_clock;

TEST(Lv2RealTime, RunNeitherAllocatesNorLocks) {
  test::lv2::World w;
  test::lv2::UridMap m;
  test::ShippedSegment registry;
  ASSERT_TRUE(registry.mapped);
  const std::set<uint64_t> before = registry.owners();
  Instance stereo(w, m, test::lv2::kStereo, 48000, 1024), mono(w, m, test::lv2::kMono, 44100);
  ASSERT_TRUE(stereo.inst && mono.inst);
  Instance* const both[] = {&stereo, &mono};
  for (Instance* in : both) {
    in->control[4] = 1; // capture length 1 s
    in->connectAll(4096);
    lilv_instance_activate(in->inst);
  }
  long frame = 0;
  const auto fill = [&](int n) {
    for (Instance* in : both)
      for (int ch = 0; ch < in->channels; ++ch)
        for (int i = 0; i < n; ++i)
          in->in[ch][size_t(i)] = (frame / 9000) % 5 == 4 ? 0.0f : 0.1f * std::sin(float(frame + i) * 0.057f);
    frame += n;
  };
  // Both listed before the proof starts.
  std::vector<stage::shm::LiveSlot> rows;
  const auto ours = [&] {
    rows.clear();
    for (const auto& r : registry.rows())
      if (!before.count(r.owner)) rows.push_back(r);
    return rows;
  };
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end && ours().size() < 2;) {
    fill(256);
    for (Instance* in : both) in->run(256);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rows.size(), 2u);

  // The counters reach into the module: a state save there allocates and takes the state lock.
  {
    const long a = gAllocations, l = gLocks;
    std::vector<Instance::Property> props;
    {
      Watch watch;
      stereo.save(props);
    }
    EXPECT_GT(gAllocations - a, 0);
    EXPECT_GT(gLocks - l, 0);
  }

  const long a = gAllocations, l = gLocks, t = gTryLocks, wt = gWaits;
  const int sizes[] = {64, 1000, 4096, 1};
  long blocks = 0, notices = 0;
  const auto runBlock = [&](int n) {
    fill(n);
    for (Instance* in : both) {
      in->prime();
      {
        Watch watch;
        lilv_instance_run(in->inst, uint32_t(n));
      }
      notices += in->notices(LV2_STATE__StateChanged);
      ++blocks;
    }
  };
  for (int round = 0; round < 12; ++round) {
    // The host's and other instances' work between blocks: Capture all, a lock and an unlock from
    // another editor, the ports moving, the host's bypass.
    if (round == 0 || round == 4) {
      ASSERT_TRUE(stage::shm::postCaptureAll(registry.client, int64_t(std::time(nullptr))));
    }
    if (round >= 10) { // after the captures: a lock cancels one
      for (const auto& r : rows)
        stage::shm::postCommand(registry.client, r.slot, r.owner, stage::shm::Cmd::Lock, round == 10 ? 1 : 0);
    }
    for (Instance* in : both) {
      in->control[0] = float(round % 3);
      in->control[1] = float(-18 - round % 5);
      in->control[5] = round == 3 ? 0.0f : 1.0f;
    }
    for (int b = 0; b < 40; ++b) {
      runBlock(sizes[(round + b) % 4]);
      if (b % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2)); // ticks run meanwhile
    }
  }
  // On a busy machine the ticks that commit the captures and report the locks may come later.
  int results = 0;
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    results = 0;
    for (const auto& r : ours()) results += r.status.hasResult != 0;
    if (results == 2 && notices >= 1) break;
    runBlock(256);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(gAllocations - a, 0);
  EXPECT_EQ(gLocks - l, 0);
  EXPECT_EQ(gWaits - wt, 0);
  EXPECT_LE(gTryLocks - t, blocks) << "at most one try a block";
  EXPECT_GE(gTryLocks - t, 1) << "a finished capture is handed over with a try-lock";
  EXPECT_GE(notices, 1) << "the locks were reported on the notify port";
  EXPECT_EQ(results, 2) << "both captured while watched";
}

} // namespace
