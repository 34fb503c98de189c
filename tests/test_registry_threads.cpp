// The registry under the plug-in's three threads, for ThreadSanitizer: audio blocks on one thread,
// the idle tick (commit, registry tick) on another, and an editor thread that presses every
// button at once: staging operations, snapshots, the instance list, row commands, global
// commands, Lock all and renames. Two instances share the segment, so the editor of one drives
// the other through it.
#include "plug_fixture.hpp"
#include "stage/shm/Registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace stage::shm;

constexpr int kEditorRounds = 300;
constexpr int kBlock = 512;

int64_t nowSec() {
  return int64_t(std::time(nullptr));
}

TEST(RegistryThreads, AudioIdleAndEditorThreadsOnTwoInstances) {
  test::PlugHost a(48000, 2, 2, kBlock), b(48000, 2, 2, kBlock);
  for (test::PlugHost* h : {&a, &b}) {
    h->k.GetParam(kelvorra::kCaptureLength)->Set(1);
    h->k.commitPending();
    h->k.runRemote(nowSec());
  }
  ASSERT_TRUE(a.k.client.ownsSlot());
  ASSERT_TRUE(b.k.client.ownsSlot());

  std::atomic<bool> stop{false};
  std::atomic<long> blocks{0}, ticks{0};
  std::thread audio([&] {
    const auto tone = test::sine(-20);
    while (!stop.load()) {
      a.block(kBlock, tone);
      b.block(kBlock, tone);
      blocks.fetch_add(1);
    }
  });
  std::thread idle([&] {
    while (!stop.load()) {
      for (Kelvorra* k : {&a.k, &b.k}) {
        k->commitPending();
        k->runRemote(nowSec());
      }
      ticks.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Joins both threads however the test leaves this scope.
  struct Join {
    std::atomic<bool>& stop;
    std::thread &t1, &t2;
    ~Join() {
      stop = true;
      if (t1.joinable()) t1.join();
      if (t2.joinable()) t2.join();
    }
  } join{stop, audio, idle};

  // The editor of instance a, on this thread.
  Kelvorra& k = a.k;
  std::vector<LiveSlot> rows(kMaxInstances);
  const auto otherRow = [&](int n) -> const LiveSlot* {
    for (int r = 0; r < n; ++r)
      if (rows[size_t(r)].slot != k.client.slotIndex()) return &rows[size_t(r)];
    return nullptr;
  };
  // Each round waits for the other two threads to move on, so the three really interleave.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto waitForOthers = [&](long minBlocks, long minTicks) {
    while ((blocks.load() < minBlocks || ticks.load() < minTicks) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  };
  for (int round = 0; round < kEditorRounds; ++round) {
    waitForOthers(blocks.load() + 1, ticks.load() + 1);
    const int64_t now = nowSec();
    k.requestCapture();
    if (round % 3 == 0) k.requestCancel();
    k.setMode(stage::Mode(round % 3));
    k.setLocked(round % 7 == 0);
    k.revert();
    k.setUserName(round % 4 == 0 ? "" : "Lead " + std::to_string(round));
    const Snapshot snap = k.snapshot();
    EXPECT_LE(snap.name.size(), 39u);

    const int n = readLiveSlots(k.client, now, rows.data());
    if (const LiveSlot* other = otherRow(n)) {
      postCommand(k.client, other->slot, other->owner, Cmd(1 + round % 4), uint8_t(round % 3));
      postCommand(k.client, other->slot, other->owner, Cmd::Lock, uint8_t(round % 2));
      writeRename(k.client, other->slot, other->owner, ("Remote " + std::to_string(round)).c_str(), now);
    }
    switch (round % 4) {
    case 0:
      postCaptureAll(k.client, now);
      break;
    case 1:
      postCancelAll(k.client);
      break;
    case 2:
      postRevertAll(k.client, round % 8 == 2);
      break;
    default:
      lockAll(k.client, rows.data(), n, round % 8 == 3, [&](bool on) { k.setLocked(on); });
      break;
    }
  }

  // Last words to b: unlock, a mode and a name. Whatever order the ticks take them in, b ends
  // unlocked, in that mode and with that name.
  const int n = readLiveSlots(k.client, nowSec(), rows.data());
  const LiveSlot* other = otherRow(n);
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(postCommand(k.client, other->slot, other->owner, Cmd::Lock, 0));
  ASSERT_TRUE(postCommand(k.client, other->slot, other->owner, Cmd::SetMode, 2));
  ASSERT_TRUE(writeRename(k.client, other->slot, other->owner, "Final name", nowSec()));
  const long ticksThen = ticks.load();
  waitForOthers(0, ticksThen + 3);
  stop = true;
  audio.join();
  idle.join();
  EXPECT_GE(blocks.load(), kEditorRounds);
  EXPECT_GE(ticks.load(), ticksThen + 3);

  for (Kelvorra* inst : {&a.k, &b.k}) {
    inst->commitPending();
    inst->runRemote(nowSec());
  }
  EXPECT_FALSE(b.k.locked());
  EXPECT_EQ(b.k.snapshot().mode, stage::Mode::Sustained);
  EXPECT_EQ(b.k.displayName(), "Final name");
  // Each instance's published status is what it is now.
  for (Kelvorra* inst : {&a.k, &b.k}) {
    ASSERT_TRUE(inst->client.ownsSlot());
    kelvorra::SlotStatus st{};
    ASSERT_TRUE(inst->client.slotAt(inst->client.slotIndex())->status.tryLoad(st));
    const Snapshot snap = inst->snapshot();
    EXPECT_EQ(std::string(st.name), snap.name);
    EXPECT_EQ(st.mode, uint32_t(snap.mode));
    EXPECT_EQ(st.locked != 0, snap.locked);
    EXPECT_EQ(st.hasResult != 0, snap.result.ok);
    EXPECT_FLOAT_EQ(st.gainDb, float(snap.stagedGainDb));
  }
}

} // namespace
