// The registry across real processes: forked children host instances on this test process's
// segment and tick them in a loop, the parent posts commands through a mapped client of its own
// (it holds no slot) and watches the published statuses. Time in the registry is a shared fake
// clock that the parent moves, so the 10 s stale rule and the 2 s retry are reached without
// sleeping. Each child process stands in for one module: its instances share one slot table.
//
// Children report through words in an anonymous shared mapping and by exit code; every wait is
// bounded, and a child that outlives its test is killed by the fixture.
#include "forked_children.hpp"
#include "json_reader.hpp"
#include "plug_fixture.hpp"
#include "segment_fixture.hpp"
#include "stage/shm/Registry.hpp"
#include "stage/shm/SegmentFile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace stage::shm;
using Clock = std::chrono::steady_clock;

constexpr int kMaxChildren = 6;
constexpr int kBlock = 4800; // 100 ms at 48 kHz: a 1 s capture completes in 10 ticks
constexpr auto kTestBudget = std::chrono::seconds(20);
constexpr auto kChildBudget = std::chrono::seconds(25);

// Child exit codes.
constexpr int kChildOk = 0;
constexpr int kChildTimedOut = 3;
constexpr int kChildStatusMismatch = 4; // an instance's published status differs from its snapshot

// One child's report, written by the child, read by the parent.
struct ChildWords {
  uint32_t ticks;            // loop rounds completed; stored last each round
  uint32_t holding;          // instances holding a slot
  int32_t slots[kSlotCount]; // each instance's slot index, -1 for none
  uint32_t closeFirst;       // parent -> child: destroy the first instance
  uint32_t closedFirst;      // child -> parent: done
  uint32_t firstOpen;        // the first instance's client is open
  uint32_t firstAlone;       // the first instance calls itself "This instance"
  int64_t firstNextOpen;     // the first instance's nextOpenAttempt
  uint64_t listed;           // the editor reader's last pass: (round it began in << 32) | rows listed
  uint32_t splitRounds;      // rounds that ended with an instance outside the object named now
};

// Lives in a MAP_SHARED | MAP_ANONYMOUS mapping made before the children are forked.
struct SharedWords {
  int64_t clock;  // the registry's "now" for every child
  uint32_t stop;  // children leave their loops, close their instances and exit
  uint32_t tone;  // 1: children feed a -20 dB tone, 0: silence (captures keep listening)
  uint32_t round; // parent -> children: a number the parent moves after each change it makes
  ChildWords child[kMaxChildren];
};

struct ChildSpec {
  int instances = 1;
  bool lockFirst = false;
  bool audio = true;
  bool editor = false; // a thread lists the rows as the first instance's open editor does
  bool named = false;  // instance i of child c is renamed "p<c>-<i>" by its user
  std::chrono::seconds budget = kChildBudget;
};

// Every instance's client is open on the object that the segment's name holds now.
bool allInNamedSegment(const std::vector<std::unique_ptr<test::PlugHost>>& hosts) {
  const segfile::Facts named = segfile::ofName(Client::segmentName());
  for (const auto& h : hosts)
    if (!h->k.client.isOpen() ||
        !segfile::sameObject(segfile::ofHandle(h->k.client.shm.get_mapping_handle().handle), named))
      return false;
  return true;
}

// Published status read back from the instance's own slot, compared with what it is.
bool statusMatchesSnapshot(Kelvorra& k) {
  if (!k.client.ownsSlot()) return true;
  kelvorra::SlotStatus st{};
  if (!k.client.slotAt(k.client.slotIndex())->status.tryLoad(st)) return false;
  const Snapshot snap = k.snapshot();
  return std::string(st.name, strnlen(st.name, 39)) == snap.name && st.mode == uint32_t(snap.mode) &&
         (st.locked != 0) == snap.locked && (st.hasResult != 0) == snap.result.ok &&
         (st.canRevert != 0) == snap.canRevert;
}

// The child's whole life: host spec.instances instances and tick them until told to stop.
int childMain(SharedWords& sh, int index, const ChildSpec& spec) {
  ChildWords& me = sh.child[index];
  std::vector<std::unique_ptr<test::PlugHost>> hosts;
  for (int i = 0; i < spec.instances; ++i) {
    auto h = std::make_unique<test::PlugHost>(48000, 2, 2, kBlock);
    h->k.GetParam(kelvorra::kCaptureLength)->Set(1);
    if (spec.lockFirst && i == 0) h->k.setLocked(true);
    if (spec.named) {
      std::string name = "p";
      name += std::to_string(index);
      name += '-';
      name += std::to_string(i);
      h->k.setUserName(name);
    }
    hosts.push_back(std::move(h));
  }
  const std::function<double(long, int)> tone = test::sine(-20);
  const std::function<double(long, int)> silence = [](long, int) { return 0.0; };
  const auto deadline = Clock::now() + spec.budget;
  const auto report = [&] {
    uint32_t holding = 0;
    for (size_t i = 0; i < hosts.size(); ++i) {
      const int slot = hosts[i]->k.client.slotIndex();
      store(me.slots[i], int32_t(slot));
      holding += slot >= 0 ? 1 : 0;
    }
    store(me.holding, holding);
    if (!hosts.empty()) {
      Kelvorra& first = hosts.front()->k;
      store(me.firstOpen, first.client.isOpen() ? 1u : 0u);
      store(me.firstAlone, first.displayName() == "This instance" ? 1u : 0u);
      store(me.firstNextOpen, first.nextOpenAttempt);
    }
  };

  // The editor's list, read on a thread of its own while the main thread ticks, as an open editor
  // does: the same client, the same reader.
  std::atomic<bool> editorStop{false};
  std::thread editor;
  if (spec.editor && !hosts.empty()) {
    editor = std::thread([&, &client = hosts.front()->k.client] {
      std::vector<LiveSlot> rows(kMaxInstances);
      while (!editorStop.load()) {
        const uint32_t round = load(sh.round);
        const int n = readLiveSlots(client, load(sh.clock), rows.data());
        store(me.listed, (uint64_t(round) << 32) | uint32_t(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  const auto stopEditor = [&] {
    editorStop.store(true);
    if (editor.joinable()) editor.join();
  };
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } joinEditor{stopEditor};

  while (load(sh.stop) == 0) {
    if (Clock::now() > deadline) return kChildTimedOut;
    if (load(me.closeFirst) != 0 && load(me.closedFirst) == 0 && !hosts.empty()) {
      hosts.erase(hosts.begin());
      for (int i = 0; i < kSlotCount; ++i) store(me.slots[i], int32_t(-1));
      store(me.closedFirst, 1u);
    }
    const int64_t now = load(sh.clock);
    const bool toneOn = load(sh.tone) != 0;
    for (auto& h : hosts) {
      h->k.commitPending();
      h->k.runRemote(now);
      if (spec.audio) h->block(kBlock, toneOn ? tone : silence);
    }
    report();
    if (spec.editor && !allInNamedSegment(hosts))
      word(me.splitRounds).fetch_add(1, std::memory_order_acq_rel);
    word(me.ticks).fetch_add(1, std::memory_order_acq_rel);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stopEditor();
  for (auto& h : hosts) {
    h->k.commitPending();
    h->k.runRemote(load(sh.clock));
    if (!statusMatchesSnapshot(h->k)) return kChildStatusMismatch;
  }
  return kChildOk; // the instances close here and free their slots
}

class MultiProcess : public ::testing::Test {
protected:
  void SetUp() override {
    // A fresh segment for every test, also when the whole binary runs in one process.
    boost::interprocess::shared_memory_object::remove(Client::segmentName().c_str());
    test::removeFurtherSegments(Client::segmentName());
    sh = shared.get();
    ASSERT_TRUE(sh);
    // The fake clock runs a minute ahead of the calendar: an instance's constructor opens with
    // the real time, which then never finds a slot stale that the fake clock has not aged.
    base = int64_t(std::time(nullptr)) + 60;
    store(sh->clock, base);
    store(sh->tone, 1u);
    deadline = Clock::now() + kTestBudget;
    // The parent's client maps the segment (creating it) but claims no slot: it only watches and posts.
    ASSERT_TRUE(observer.mapSegment(base));
  }

  void TearDown() override {
    if (!sh) return;
    store(sh->stop, 1u);
    children.endAll(std::chrono::seconds(5));
    observer.unmap();
    boost::interprocess::shared_memory_object::remove(Client::segmentName().c_str());
    test::removeFurtherSegments(Client::segmentName());
  }

  pid_t spawn(int index, const ChildSpec& spec) {
    SharedWords& words = *sh;
    return children.spawn([&words, index, spec] { return childMain(words, index, spec); });
  }

  // The child's exit code, or -1 when it has not exited within the wait.
  int reap(pid_t pid, Clock::duration wait) { return children.reap(pid, wait); }

  // Stops every child and expects each to exit cleanly.
  void stopChildren() {
    store(sh->stop, 1u);
    for (pid_t pid : std::vector<pid_t>(children.pids))
      EXPECT_EQ(reap(pid, std::chrono::seconds(10)), kChildOk) << "child " << pid;
  }

  bool waitFor(const std::function<bool()>& condition) {
    while (Clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }

  // Waits until every child still running has completed n more rounds, so each has ticked with
  // whatever the parent changed before the call.
  bool waitRounds(const std::vector<int>& children, uint32_t n = 3) {
    std::vector<uint32_t> from;
    for (int c : children) from.push_back(load(sh->child[c].ticks));
    return waitFor([&] {
      for (size_t i = 0; i < children.size(); ++i)
        if (load(sh->child[children[i]].ticks) - from[i] < n) return false;
      return true;
    });
  }

  std::vector<LiveSlot> live() {
    observer.followSegments();
    std::vector<LiveSlot> rows(kMaxInstances);
    rows.resize(size_t(readLiveSlots(observer, load(sh->clock), rows.data())));
    return rows;
  }

  // A reader skips a row whose status is being written at that moment (children publish every
  // round), so a list may briefly miss rows: counts and whole lists are waited for.
  bool waitLive(size_t n) {
    return waitFor([&] { return live().size() == n; });
  }

  // All n rows read together; empty when they never are.
  std::vector<LiveSlot> liveRows(size_t n) {
    std::vector<LiveSlot> rows;
    waitFor([&] {
      rows = live();
      return rows.size() == n;
    });
    return rows.size() == n ? rows : std::vector<LiveSlot>{};
  }

  // The row of one slot once it is listed, else a row with slot -1.
  LiveSlot rowOf(int slot) {
    LiveSlot found{};
    waitFor([&] {
      for (const LiveSlot& r : live()) {
        if (r.slot == slot) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until every listed row satisfies the predicate (and there are n of them).
  bool waitAllRows(size_t n, const std::function<bool(const kelvorra::SlotStatus&)>& pred) {
    return waitFor([&] {
      const auto rows = live();
      if (rows.size() != n) return false;
      for (const LiveSlot& r : rows)
        if (!pred(r.status)) return false;
      return true;
    });
  }

  void setClock(int64_t t) { store(sh->clock, t); }

  test::SharedMapping<SharedWords> shared;
  SharedWords* sh = nullptr;
  int64_t base = 0;
  Clock::time_point deadline;
  Client observer;
  test::ForkedChildren children;
};

bool staged(const kelvorra::SlotStatus& s) {
  return s.hasResult != 0 && s.listening == 0;
}

TEST_F(MultiProcess, CaptureAllReachesEveryUnlockedInstanceInEveryProcess) {
  // The locked instance shares its child with an unlocked one, so it ticks every time its
  // sibling does: by the time the sibling has committed, it has seen the Capture all too.
  const ChildSpec specs[] = {{2, false}, {2, true}, {2, false}};
  for (int c = 0; c < 3; ++c) ASSERT_GT(spawn(c, specs[c]), 0);
  {
    const auto rows = liveRows(6);
    ASSERT_EQ(rows.size(), 6u);
    for (const LiveSlot& r : rows) EXPECT_EQ(r.status.hasResult, 0u);
  }

  ASSERT_TRUE(postCaptureAll(observer, load(sh->clock)));
  ASSERT_TRUE(waitFor([&] {
    const auto rows = live();
    return rows.size() == 6 &&
           std::count_if(rows.begin(), rows.end(), [](const LiveSlot& r) { return staged(r.status); }) == 5;
  })) << "not every unlocked instance captured and committed";
  ASSERT_TRUE(waitRounds({0, 1, 2}));
  int lockedRows = 0;
  const auto rows = liveRows(6);
  ASSERT_EQ(rows.size(), 6u);
  for (const LiveSlot& r : rows) {
    if (r.status.locked != 0) {
      ++lockedRows;
      EXPECT_EQ(r.status.hasResult, 0u) << "a locked instance captured";
      EXPECT_EQ(r.status.listening, 0u);
    } else {
      EXPECT_TRUE(staged(r.status));
      EXPECT_EQ(r.status.inLastAll, 1u);
      EXPECT_EQ(r.status.onLastAllResult, 1u);
      EXPECT_EQ(r.status.soundClass, uint32_t(stage::Mode::Sustained));
    }
  }
  EXPECT_EQ(lockedRows, 1);
  stopChildren();
}

TEST_F(MultiProcess, GlobalAndRowCommandsReachInstancesInOtherProcesses) {
  ASSERT_GT(spawn(0, {2, false}), 0);
  ASSERT_GT(spawn(1, {2, false}), 0);
  ASSERT_TRUE(waitLive(4));
  const auto now = [&] { return load(sh->clock); };

  // Capture all, then Revert all and Redo all act on exactly that capture, in every process.
  ASSERT_TRUE(postCaptureAll(observer, now()));
  ASSERT_TRUE(waitAllRows(4, staged));
  ASSERT_TRUE(postRevertAll(observer, false));
  ASSERT_TRUE(waitAllRows(4, [](const kelvorra::SlotStatus& s) {
    return s.hasResult == 0 && s.canRevert != 0 && s.inLastAll != 0 && s.onLastAllResult == 0;
  })) << "Revert all did not reach every instance";
  ASSERT_TRUE(postRevertAll(observer, true));
  ASSERT_TRUE(waitAllRows(4, [](const kelvorra::SlotStatus& s) {
    return s.hasResult != 0 && s.onLastAllResult != 0;
  })) << "Redo all did not reach every instance";

  // In silence a capture listens forever; Cancel all stops it everywhere and keeps the staging.
  store(sh->tone, 0u);
  ASSERT_TRUE(waitRounds({0, 1}));
  ASSERT_TRUE(postCaptureAll(observer, now()));
  ASSERT_TRUE(waitAllRows(4, [](const kelvorra::SlotStatus& s) { return s.listening != 0; }));
  ASSERT_TRUE(postCancelAll(observer));
  ASSERT_TRUE(waitAllRows(4, staged)) << "Cancel all did not stop every capture";

  // Lock all through the rows as an editor lists them (the parent has no row of its own).
  auto rows = liveRows(4);
  ASSERT_EQ(rows.size(), 4u);
  lockAll(observer, rows.data(), int(rows.size()), true, [](bool) { ADD_FAILURE() << "no own row here"; });
  ASSERT_TRUE(waitAllRows(4, [](const kelvorra::SlotStatus& s) { return s.locked != 0; })) << "Lock all";
  // A locked track refuses a mode; unlocking and a mode posted together both arrive.
  const LiveSlot target = rows[2];
  ASSERT_TRUE(postCommand(observer, target.slot, target.owner, Cmd::SetMode, 1));
  ASSERT_TRUE(waitRounds({0, 1}));
  EXPECT_EQ(rowOf(target.slot).status.mode, 0u);
  ASSERT_TRUE(postCommand(observer, target.slot, target.owner, Cmd::Lock, 0));
  ASSERT_TRUE(postCommand(observer, target.slot, target.owner, Cmd::SetMode, 2));
  ASSERT_TRUE(waitFor([&] {
    const LiveSlot r = rowOf(target.slot);
    return r.status.locked == 0 && r.status.mode == 2;
  })) << "unlock and mode did not reach slot "
      << target.slot;

  // Rename from here; the empty name gives the instance its default name back.
  const auto nameOf = [&](int slot) { return std::string(rowOf(slot).status.name); };
  ASSERT_TRUE(writeRename(observer, target.slot, target.owner, "Bass DI", now()));
  ASSERT_TRUE(waitFor([&] { return nameOf(target.slot) == "Bass DI"; })) << nameOf(target.slot);
  ASSERT_TRUE(writeRename(observer, target.slot, target.owner, "", now()));
  const std::string defaultName = "Instance " + std::to_string(target.slot + 1);
  ASSERT_TRUE(waitFor([&] { return nameOf(target.slot) == defaultName; })) << nameOf(target.slot);
  // The other instances kept their names.
  rows = liveRows(4);
  ASSERT_EQ(rows.size(), 4u);
  for (const LiveSlot& r : rows) {
    if (r.slot != target.slot) {
      EXPECT_EQ(std::string(r.status.name), "Instance " + std::to_string(r.slot + 1));
    }
  }
  stopChildren();
}

TEST_F(MultiProcess, KilledProcessGoesStaleAfterTenSecondsAndAnotherModuleTakesItsSlot) {
  // Child 0 (to be killed) takes the first slots, child 1 fills the rest of the segment; there is
  // no room beyond it.
  test::fillFurtherSegments(Client::segmentName(), base + 100000);
  ASSERT_GT(spawn(0, {8, false, false}), 0);
  ASSERT_TRUE(waitFor([&] { return load(sh->child[0].holding) == 8; }));
  ASSERT_GT(spawn(1, {56, false, false}), 0);
  ASSERT_TRUE(waitLive(64));
  ASSERT_TRUE(waitRounds({0, 1})); // both have beaten at the base time
  std::set<int> victimSlots;
  for (int i = 0; i < 8; ++i) victimSlots.insert(load(sh->child[0].slots[i]));
  ASSERT_EQ(victimSlots.size(), 8u);

  const pid_t victim = children.pids.front();
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  EXPECT_EQ(reap(victim, std::chrono::seconds(5)), 128 + SIGKILL);

  // The dead slots stay listed up to exactly 10 s after their last beat, and drop out after.
  const struct {
    int64_t after;
    size_t listed;
  } kSteps[] = {{5, 64}, {10, 64}, {11, 56}};
  for (const auto& step : kSteps) {
    setClock(base + step.after);
    ASSERT_TRUE(waitRounds({1}));
    EXPECT_TRUE(waitLive(step.listed)) << step.after << " s after the kill: " << live().size() << " listed";
  }
  for (const LiveSlot& r : liveRows(56)) EXPECT_EQ(victimSlots.count(r.slot), 0u) << "slot " << r.slot;

  // Another process (another module) finds no free slot and takes a stale one over.
  ASSERT_GT(spawn(2, {1, false, false}), 0);
  ASSERT_TRUE(waitFor([&] { return load(sh->child[2].holding) == 1; })) << "the newcomer found no slot";
  const int taken = load(sh->child[2].slots[0]);
  EXPECT_EQ(taken, *victimSlots.begin()) << "the lowest stale slot is taken";
  ASSERT_TRUE(waitLive(57));
  EXPECT_EQ(std::string(rowOf(taken).status.name), "Instance " + std::to_string(taken + 1));
  stopChildren();
}

// The registry's first segment full and no room beyond it (the further segments held by live
// instances elsewhere): the next instance works alone.
TEST_F(MultiProcess, AnInstanceWithoutRoomWorksAloneRetriesEveryTwoSecondsAndJoinsWhenASlotFrees) {
  test::fillFurtherSegments(Client::segmentName(), base + 100000);
  ASSERT_GT(spawn(0, {32, false, false}), 0);
  ASSERT_GT(spawn(1, {32, false, false}), 0);
  ASSERT_TRUE(waitLive(64));

  ChildWords& extra = sh->child[2];
  ASSERT_GT(spawn(2, {1, false, false}), 0);
  ASSERT_TRUE(waitFor([&] { return load(extra.ticks) >= 3; }));
  EXPECT_EQ(load(extra.firstOpen), 0u);
  EXPECT_EQ(load(extra.firstAlone), 1u) << "the 65th instance should call itself \"This instance\"";
  EXPECT_EQ(load(extra.firstNextOpen), base + kReopenEverySec)
      << "the first tick retries at once, then every 2 s";
  EXPECT_TRUE(waitLive(64));

  // One instance of child 1 goes away; the 65th does not look again before its next attempt.
  const int freed = load(sh->child[1].slots[0]);
  store(sh->child[1].closeFirst, 1u);
  ASSERT_TRUE(waitFor([&] { return load(sh->child[1].closedFirst) == 1; }));
  ASSERT_TRUE(waitLive(63));
  setClock(base + 1);
  ASSERT_TRUE(waitRounds({2}));
  EXPECT_EQ(load(extra.firstOpen), 0u) << "retried before its 2 s were up";
  EXPECT_TRUE(waitLive(63));

  setClock(base + 2);
  ASSERT_TRUE(waitFor([&] { return load(extra.holding) == 1; })) << "the 65th did not join";
  EXPECT_EQ(load(extra.slots[0]), freed);
  ASSERT_TRUE(waitLive(64));
  ASSERT_TRUE(waitRounds({2}));
  EXPECT_EQ(load(extra.firstAlone), 0u);
  EXPECT_EQ(std::string(rowOf(freed).status.name), "Instance " + std::to_string(freed + 1));
  stopChildren();
}

// A session of 256 tracks: four processes of 64 instances fill the first segment and the three
// beside it. Every process lists every row, a Capture all reaches every instance, a killed
// process's rows are reclaimed by a newcomer once stale, and the 257th instance works alone. A
// reader that knows only the first segment still sees its 64 rows, unchanged.
TEST_F(MultiProcess, TwoHundredFiftySixInstancesAreListedEverywhereReachedByCaptureAllAndReclaimed) {
  constexpr int kProcesses = 4;
  ChildSpec spec;
  spec.instances = kSlotCount;
  spec.audio = false; // captures keep listening: what reached an instance stays visible
  spec.editor = true;
  for (int c = 0; c < kProcesses; ++c) ASSERT_GT(spawn(c, spec), 0);
  ASSERT_TRUE(waitFor([&] {
    for (int c = 0; c < kProcesses; ++c)
      if (load(sh->child[c].holding) != uint32_t(kSlotCount)) return false;
    return true;
  })) << "not every instance found a slot";
  ASSERT_TRUE(waitLive(size_t(kMaxInstances))) << live().size() << " listed";
  {
    std::set<int> slots;
    for (const LiveSlot& r : liveRows(size_t(kMaxInstances))) slots.insert(r.slot);
    EXPECT_EQ(slots.size(), size_t(kMaxInstances));
    EXPECT_EQ(*slots.begin(), 0);
    EXPECT_EQ(*slots.rbegin(), kMaxInstances - 1);
  }
  // Each process's editor thread lists all 256 rows.
  ASSERT_TRUE(waitFor([&] {
    for (int c = 0; c < kProcesses; ++c)
      if (uint32_t(load(sh->child[c].listed)) != uint32_t(kMaxInstances)) return false;
    return true;
  })) << "a process does not list every row";

  // The first segment alone, as a reader that knows nothing beyond it: its 64 rows.
  std::vector<LiveSlot> firstOnly(kMaxInstances);
  EXPECT_TRUE(waitFor([&] {
    return readLiveSlots(observer, load(sh->clock), firstOnly.data(), Busy::Skip, 1) == kSlotCount;
  }));
  {
    int owned = 0;
    const Client::View v = observer.view();
    ASSERT_TRUE(v);
    for (int i = 0; i < kSlotCount; ++i) owned += load(v.slot(i)->owner) != 0 ? 1 : 0;
    EXPECT_EQ(owned, kSlotCount);
    EXPECT_EQ(segfile::ofName(Client::segmentName()).size, kSegmentSize)
        << "the first segment's layout is kept";
  }

  // One Capture all, in the first segment's header, reaches all 256; one Cancel all stops them all.
  ASSERT_TRUE(postCaptureAll(observer, load(sh->clock)));
  EXPECT_TRUE(waitAllRows(size_t(kMaxInstances), [](const kelvorra::SlotStatus& s) {
    return s.listening != 0;
  })) << "Capture all did not reach every instance";
  ASSERT_TRUE(postCancelAll(observer));
  EXPECT_TRUE(waitAllRows(size_t(kMaxInstances), [](const kelvorra::SlotStatus& s) {
    return s.listening == 0;
  })) << "Cancel all did not reach every instance";

  // Row commands, locks and renames reach rows in every segment, by their registry-wide slot.
  {
    const auto rows = liveRows(size_t(kMaxInstances));
    ASSERT_EQ(rows.size(), size_t(kMaxInstances));
    const LiveSlot &modeRow = rows[3 * kSlotCount + 5], &lockRow = rows[kSlotCount + 9],
                   &nameRow = rows[2 * kSlotCount + 63];
    ASSERT_TRUE(postCommand(observer, modeRow.slot, modeRow.owner, Cmd::SetMode, 1));
    ASSERT_TRUE(postCommand(observer, lockRow.slot, lockRow.owner, Cmd::Lock, 1));
    ASSERT_TRUE(writeRename(observer, nameRow.slot, nameRow.owner, "Strings 2", load(sh->clock)));
    EXPECT_TRUE(waitFor([&] {
      int done = 0;
      for (const LiveSlot& r : live()) {
        done += r.slot == modeRow.slot && r.status.mode == 1;
        done += r.slot == lockRow.slot && r.status.locked != 0;
        done += r.slot == nameRow.slot && std::string(r.status.name) == "Strings 2";
      }
      return done == 3;
    })) << "a row command, lock or rename did not reach its further segment";
  }

  // kill -9 of one process: its rows drop out once stale, and a newcomer takes exactly those.
  std::set<int> victimSlots;
  for (int i = 0; i < kSlotCount; ++i) victimSlots.insert(load(sh->child[1].slots[i]));
  ASSERT_EQ(victimSlots.size(), size_t(kSlotCount));
  const pid_t victim = children.pids[1];
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  EXPECT_EQ(reap(victim, std::chrono::seconds(5)), 128 + SIGKILL);
  setClock(base + kStaleAfterSec + 1);
  ASSERT_TRUE(waitRounds({0, 2, 3}));
  ASSERT_TRUE(waitLive(size_t(kMaxInstances - kSlotCount))) << live().size() << " listed";
  ASSERT_GT(spawn(4, spec), 0);
  ASSERT_TRUE(waitFor([&] { return load(sh->child[4].holding) == uint32_t(kSlotCount); }))
      << "the newcomer holds " << load(sh->child[4].holding);
  std::set<int> reclaimed;
  for (int i = 0; i < kSlotCount; ++i) reclaimed.insert(load(sh->child[4].slots[i]));
  EXPECT_EQ(reclaimed, victimSlots);
  ASSERT_TRUE(waitLive(size_t(kMaxInstances)));

  // The 257th finds no room anywhere: it works alone and calls itself so.
  ChildSpec one;
  one.audio = false;
  ASSERT_GT(spawn(5, one), 0);
  ASSERT_TRUE(waitFor([&] { return load(sh->child[5].ticks) >= 3; }));
  EXPECT_EQ(load(sh->child[5].firstOpen), 0u);
  EXPECT_EQ(load(sh->child[5].firstAlone), 1u) << "the 257th instance should call itself \"This instance\"";
  EXPECT_TRUE(waitLive(size_t(kMaxInstances)));
  stopChildren();
  EXPECT_FALSE(segfile::ofName(segments::nameOf(Client::segmentName(), 1)).exists)
      << "a further segment outlived its last instance";
}

// Random bytes written over the first segment's header while three hosts run: the running
// instances find it no longer valid and replace it at once (no newcomer needed, well within the
// half-second bound for a half-made segment), and every instance keeps its own name, listed once.
TEST_F(MultiProcess, AHeaderDamagedInPlaceIsReplacedByTheRunningInstancesWhoKeepTheirNames) {
  constexpr int kProcesses = 3, kEach = 4;
  ChildSpec spec;
  spec.instances = kEach;
  spec.audio = false;
  spec.editor = true;
  spec.named = true;
  for (int c = 0; c < kProcesses; ++c) ASSERT_GT(spawn(c, spec), 0);
  std::set<std::string> names;
  for (int c = 0; c < kProcesses; ++c)
    for (int i = 0; i < kEach; ++i)
      names.insert(std::string("p").append(std::to_string(c)).append("-").append(std::to_string(i)));
  const auto listedNames = [&](const std::vector<LiveSlot>& rows, bool& twice) {
    std::set<std::string> seen;
    twice = false;
    for (const LiveSlot& r : rows) twice = !seen.insert(r.status.name).second || twice;
    return seen;
  };
  bool twice = false;
  ASSERT_TRUE(waitFor([&] { return listedNames(live(), twice) == names; }));

  const std::string path = "/dev/shm/" + Client::segmentName();
  const segfile::Facts damaged = segfile::ofName(path.substr(9));
  const std::vector<uint32_t> ticksBefore = [&] {
    std::vector<uint32_t> t;
    for (int c = 0; c < kProcesses; ++c) t.push_back(load(sh->child[c].ticks));
    return t;
  }();
  {
    std::mt19937 rng(uint32_t(::getpid()));
    uint8_t junk[kHeaderSize];
    for (uint8_t& b : junk) b = uint8_t(rng());
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, junk, sizeof junk, 0), ssize_t(sizeof junk));
    ::close(fd);
  }
  const auto at = Clock::now();
  // The name holds a new, valid segment made by one of the running instances.
  ASSERT_TRUE(waitFor([&] {
    const segfile::Facts named = segfile::ofName(Client::segmentName());
    return named.exists && !segfile::sameObject(named, damaged) && named.size == kSegmentSize;
  })) << "the damaged segment was never replaced";
  const auto replacedAfter = Clock::now() - at;
  uint32_t fewestRounds = std::numeric_limits<uint32_t>::max();
  for (int c = 0; c < kProcesses; ++c)
    fewestRounds = std::min(fewestRounds, load(sh->child[c].ticks) - ticksBefore[c]);
  // Past the bound only when the scheduler kept the children from running their rounds.
  EXPECT_TRUE(replacedAfter < std::chrono::nanoseconds(Client::kUnreadyReplaceNs) || fewestRounds < 100)
      << std::chrono::duration_cast<std::chrono::milliseconds>(replacedAfter).count() << " ms";

  // The parent follows, and from then on sees every name, each exactly once.
  observer.unmap();
  ASSERT_TRUE(waitFor([&] { return observer.mapSegment(load(sh->clock)); }));
  bool everTwice = false;
  ASSERT_TRUE(waitFor([&] {
    const auto seen = listedNames(live(), twice);
    everTwice = everTwice || twice;
    return seen == names;
  })) << "a name was lost";
  for (int round = 0; round < 50; ++round) {
    listedNames(live(), twice);
    everTwice = everTwice || twice;
  }
  EXPECT_FALSE(everTwice) << "a name was listed twice";
  ASSERT_TRUE(waitFor([&] {
    for (int c = 0; c < kProcesses; ++c)
      if (uint32_t(load(sh->child[c].listed)) != uint32_t(kProcesses * kEach)) return false;
    return true;
  })) << "a process does not list every row again:"
      << [&] {
           std::string out;
           for (int c = 0; c < kProcesses; ++c)
             out += " " + std::to_string(uint32_t(load(sh->child[c].listed)));
           return out;
         }();
  stopChildren();
}

#ifdef KELVORRA_REGISTRY_TOOL
// Runs kelvorra-registry on a segment and returns its standard output and exit code.
std::string runTool(const std::string& segment, int& rc, const std::string& options = "") {
  // Bounded: a tool that hangs on what it is pointed at fails the test instead of stalling it.
  const std::string cmd = "timeout -k 2 10 " + std::string(KELVORRA_REGISTRY_TOOL) + " --segment '" +
                          segment + "' " + options + " 2>&1";
  std::fflush(nullptr);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    rc = -1;
    return {};
  }
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(MultiProcess, RegistryToolListsTheInstancesOfOtherProcesses) {
  base = int64_t(std::time(nullptr)); // the tool ages everything by the calendar
  setClock(base);
  ASSERT_GT(spawn(0, {3, true}), 0);
  ASSERT_GT(spawn(1, {1, false, false}), 0);
  ASSERT_TRUE(waitLive(4));
  ASSERT_TRUE(postCaptureAll(observer, load(sh->clock)));
  ASSERT_TRUE(waitFor([&] {
    const auto rows = live();
    return std::count_if(rows.begin(), rows.end(), [](const LiveSlot& r) { return staged(r.status); }) == 2;
  }));
  LiveSlot named{};
  for (const LiveSlot& r : liveRows(4))
    if (r.status.hasResult != 0) named = r;
  ASSERT_TRUE(writeRename(observer, named.slot, named.owner, "Kick In", load(sh->clock)));
  ASSERT_TRUE(waitFor([&] {
    for (const LiveSlot& r : live())
      if (std::string(r.status.name) == "Kick In") return true;
    return false;
  }));

  // Child 1 dies; its slot is made to look a minute old, as a crashed host's would.
  const pid_t dead = children.pids.back();
  const int deadSlot = load(sh->child[1].slots[0]);
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  reap(dead, std::chrono::seconds(5));
  store(observer.slotAt(deadSlot)->heartbeat, int64_t(std::time(nullptr)) - 60);

  int rc = 0;
  const std::string out = runTool(Client::segmentName(), rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("captureAllGen   1"), std::string::npos) << out;
  EXPECT_NE(out.find("name \"Kick In\""), std::string::npos) << out;
  EXPECT_EQ(occurrences(out, " listed "), 3u) << out;
  EXPECT_EQ(occurrences(out, " stale "), 1u) << out;
  EXPECT_NE(out.find("slot " + std::string(deadSlot < 10 ? " " : "") + std::to_string(deadSlot) + "  stale"),
            std::string::npos)
      << out;
  EXPECT_EQ(occurrences(out, "staged, mode Auto"), 2u) << out;
  EXPECT_EQ(occurrences(out, ", locked"), 1u) << out;
  EXPECT_EQ(occurrences(out, "class Sustained"), 2u) << out;
  EXPECT_NE(out.find("4 of 64 slots owned, 3 listed"), std::string::npos) << out;
  stopChildren();
}

// A cleanup script truncates the segment (": > /dev/shm/..."), again and again, under 4 processes
// of 10 instances each, one with an editor listing the rows: nobody may die of the lost pages,
// and within 2 s of each truncation every process lists all 40 rows again. Then the segment is
// removed: within one tick every instance is back in the one segment the name now holds.
TEST_F(MultiProcess, ATruncatedOrRemovedSegmentKillsNobodyAndEveryoneMeetsAgain) {
  constexpr int kProcesses = 4, kEach = 10;
  constexpr uint32_t kTruncations = 20;
  constexpr uint32_t kAll = kProcesses * kEach;
  constexpr auto kRelist = std::chrono::seconds(2);
  // Past 2 s a missing row is only put down to the scheduler while some child has not yet run
  // this many rounds since the change. An idle machine runs about 450 rounds a second (a 2 ms
  // pause each) and lists every row again after some 230 (the emptied file's half second of age
  // included), so 600 rounds is well over a second of a child's own running.
  constexpr uint32_t kStarvedRounds = 600;
  constexpr auto kGiveUp = std::chrono::seconds(15);
  ChildSpec spec;
  spec.instances = kEach;
  spec.audio = false;
  spec.editor = true;
  spec.budget = std::chrono::seconds(400);
  for (int c = 0; c < kProcesses; ++c) ASSERT_GT(spawn(c, spec), 0);
  deadline = Clock::now() + std::chrono::seconds(60);

  const auto everyoneLists = [&](uint32_t round) {
    for (int c = 0; c < kProcesses; ++c)
      if (load(sh->child[c].listed) != ((uint64_t(round) << 32) | kAll)) return false;
    return true;
  };
  const auto describe = [&] {
    std::string out;
    for (int c = 0; c < kProcesses; ++c) {
      const uint64_t w = load(sh->child[c].listed);
      out += " [round " + std::to_string(w >> 32) + ": " + std::to_string(uint32_t(w)) + " rows]";
    }
    return out;
  };
  std::string deaths;
  const auto nobodyDied = [&] {
    for (pid_t pid : children.pids) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) continue;
      deaths += " child " + std::to_string(pid) +
                (WIFSIGNALED(status) ? " killed by signal " + std::to_string(WTERMSIG(status))
                                     : " exited with " + std::to_string(WEXITSTATUS(status)));
      return false;
    }
    return true;
  };
  const auto ticksNow = [&] {
    std::vector<uint32_t> ticks;
    for (int c = 0; c < kProcesses; ++c) ticks.push_back(load(sh->child[c].ticks));
    return ticks;
  };
  // Waits until every reader lists every row again after the change made at `changed` (whose
  // children's round counts are `ticksAtChange`). True when they did within kRelist, or later only
  // while the scheduler kept some child from running: at the last look that still missed rows,
  // that child had not completed kStarvedRounds rounds since the change. The bound is the
  // behaviour's on an idle machine; a loaded one (a parallel test run, a sanitizer build)
  // stretches the wall time, not the rounds. A child that stops running rounds for good is no
  // excuse: kGiveUp ends the wait.
  const auto relistedInTime = [&](Clock::time_point changed, const std::vector<uint32_t>& ticksAtChange,
                                  uint32_t round, std::string& why) {
    uint32_t fewestRounds = 0;
    Clock::duration missedAt{};
    std::string seen;
    while (!everyoneLists(round)) {
      seen = describe();
      const auto now = Clock::now();
      fewestRounds = std::numeric_limits<uint32_t>::max();
      for (int c = 0; c < kProcesses; ++c)
        fewestRounds = std::min(fewestRounds, load(sh->child[c].ticks) - ticksAtChange[c]);
      missedAt = now - changed;
      if (missedAt > kGiveUp) {
        why = " never listed every row again;" + seen;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(missedAt).count();
    why = " rows still missing after " + std::to_string(ms) + " ms, when every child had run at least " +
          std::to_string(fewestRounds) + " rounds since the change;" + seen;
    return missedAt < kRelist || fewestRounds < kStarvedRounds;
  };
  ASSERT_TRUE(waitFor([&] { return everyoneLists(0); })) << describe();

  const std::string path = "/dev/shm/" + Client::segmentName();
  for (uint32_t round = 1; round <= kTruncations; ++round) {
    const std::vector<uint32_t> ticks = ticksNow();
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto truncated = Clock::now();
    store(sh->round, round);
    std::string why;
    EXPECT_TRUE(relistedInTime(truncated, ticks, round, why)) << "truncation " << round << ":" << why;
    ASSERT_TRUE(nobodyDied()) << "truncation " << round << ":" << deaths;
  }

  // Removed: the first instance to notice makes a new segment, every other one joins it.
  std::vector<uint32_t> splitBefore;
  for (int c = 0; c < kProcesses; ++c) splitBefore.push_back(load(sh->child[c].splitRounds));
  const std::vector<uint32_t> ticks = ticksNow();
  ASSERT_TRUE(boost::interprocess::shared_memory_object::remove(Client::segmentName().c_str()));
  const auto removed = Clock::now();
  store(sh->round, kTruncations + 1);
  std::string why;
  EXPECT_TRUE(relistedInTime(removed, ticks, kTruncations + 1, why)) << "removal:" << why;
  ASSERT_TRUE(nobodyDied()) << deaths;
  deadline = Clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(waitRounds({0, 1, 2, 3}));
  // A process looks at the name once per check period for all its instances, so rounds may end
  // split until its next look (a round takes at least 2 ms) and one round more; none after that.
  constexpr uint32_t kSplitRounds = 1 + uint32_t(Client::kCheckEveryNs / 2'000'000);
  for (int c = 0; c < kProcesses; ++c) {
    EXPECT_LE(load(sh->child[c].splitRounds) - splitBefore[c], kSplitRounds) << "child " << c;
    EXPECT_EQ(load(sh->child[c].holding), uint32_t(kEach)) << "child " << c;
  }
  ASSERT_TRUE(nobodyDied());
  stopChildren();
}

TEST(RegistryTool, SaysSoWhenThereIsNoRegistry) {
  int rc = -1;
  const std::string out = runTool("kelvorra_test_absent_" + std::to_string(::getpid()), rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("No Kelvorra instance is running"), std::string::npos) << out;
}

// What another user or a careless script can leave under the segment's name: the tool must
// neither hang nor read through it, and say why it refuses, in the words the instances' own open
// uses (another user's registry named by its owner; that needs root to make).
TEST(RegistryTool, RefusesWhatIsNotAPlainFileOfOurs) {
  const std::string name = "kelvorra_test_odd_" + std::to_string(::getpid());
  const std::string path = "/dev/shm/" + name;
  const std::string target = name + "_real";
  struct Case {
    const char* what;
    std::function<bool()> make; // false: cannot be made here (not root)
    std::string says;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, "not a plain file"},
      {"a link to a real registry",
       [&] {
         Client::setSegmentNameForTests(target);
         Client real;
         const bool made = real.mapSegment(int64_t(std::time(nullptr)));
         Client::setSegmentNameForTests(name);
         return made && ::symlink(("/dev/shm/" + target).c_str(), path.c_str()) == 0;
       },
       "not a plain file"},
      {"a directory", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, "not a plain file"},
      {"another user's registry",
       [&] {
         if (::geteuid() != 0) return false;
         Client::setSegmentNameForTests(name);
         Client made;
         const bool ok = made.mapSegment(int64_t(std::time(nullptr)));
         made.unmap();
         return ok && ::chown(path.c_str(), 65534, 65534) == 0;
       },
       "cannot read registry \"" + name +
           "\": it belongs to user nobody, and only a registry of this user's own is used: the instances of "
           "this user run alone"},
      {"a registry others may write",
       [&] {
         Client::setSegmentNameForTests(name);
         Client made;
         const bool ok = made.mapSegment(int64_t(std::time(nullptr)));
         made.unmap();
         return ok && ::chmod(path.c_str(), 0666) == 0;
       },
       "other users may write to it (mode 0666), so it is refused"},
  };
  const std::string before = Client::segmentName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
    if (!c.make()) {
      ASSERT_NE(::geteuid(), 0u) << "could not make it";
      continue;
    }
    int rc = 0;
    const auto start = Clock::now();
    const std::string out = runTool(name, rc);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the tool waited on it";
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    ::unlink(path.c_str());
    ::rmdir(path.c_str());
  }
  Client::setSegmentNameForTests(before);
  boost::interprocess::shared_memory_object::remove(target.c_str());
}

// A slot written by a hostile process: text that would steer the terminal, and numbers no
// instance can publish. The output must be plain, valid UTF-8 text without a single control or
// direction-changing character, and every number must be one a slot can hold, or flagged.
// The session report: every listed row of every segment in one JSON document that parses, with
// what the slots hold made safe (names escaped, values a slot cannot hold as null).
TEST(RegistryTool, JsonReportsEveryListedRowOfEverySegmentSafely) {
  const std::string name = "kelvorra_test_json_" + std::to_string(::getpid());
  const std::string before = Client::segmentName();
  Client::setSegmentNameForTests(name);
  boost::interprocess::shared_memory_object::remove(name.c_str());
  test::removeFurtherSegments(name);
  const int64_t now = int64_t(std::time(nullptr));
  int64_t ran = now; // when the tool had run: its clock read lies between the two
  std::string out;
  int rc = -1;
  {
    Client first, beside;
    ASSERT_TRUE(first.open(now));
    ASSERT_EQ(first.slotIndex(), 0);
    for (int i = 1; i < kSlotCount; ++i) { // held by live instances that never published
      Slot* s = first.slotAt(i);
      ASSERT_NE(s, nullptr);
      store(s->owner, uint64_t(0xF00D0000 + i));
      store(s->heartbeat, now);
    }
    ASSERT_TRUE(beside.open(now));
    ASSERT_EQ(beside.slotIndex(), kSlotCount) << "the first slot of the second segment";
    kelvorra::SlotStatus hostile{};
    const char text[] = "ab\xE2\x80\xAE"
                        "cd\x1B[31m\xC2\x85\xFF\"x\\";
    std::memcpy(hostile.name, text, sizeof text);
    hostile.mode = 7;
    hostile.hasResult = 1;
    hostile.soundClass = 9;
    hostile.gainDb = 1e38f;
    hostile.trimDb = std::numeric_limits<float>::quiet_NaN();
    hostile.rmsDb = -std::numeric_limits<float>::infinity();
    hostile.peakDb = -12.5f;
    hostile.targetDb = -18.0f;
    first.slotAt(0)->status.store(hostile);
    kelvorra::SlotStatus bass{};
    std::snprintf(bass.name, sizeof bass.name, "%s", "Bass \xC3\xA9");
    bass.mode = 2;
    bass.listening = 1;
    bass.progress = 0.25f;
    bass.trimDb = -3.5f;
    bass.locked = 1;
    beside.slotAt(kSlotCount)->status.store(bass);
    out = runTool(name, rc, "--json");
    ran = int64_t(std::time(nullptr));
    beside.close();
    first.close();
  }
  Client::setSegmentNameForTests(before);
  boost::interprocess::shared_memory_object::remove(name.c_str());
  test::removeFurtherSegments(name);
  ASSERT_EQ(rc, 0) << out;
  for (unsigned char c : out) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << out;
  EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos) << "a direction change left raw";
  test::json::Value doc;
  ASSERT_TRUE(test::json::Reader(out).read(doc)) << out;
  const test::json::Value* rows = doc.find("rows");
  ASSERT_TRUE(rows != nullptr) << out;
  ASSERT_EQ(rows->items.size(), 2u) << out;
  const test::json::Value& a = rows->items[0];
  const test::json::Value& b = rows->items[1];
  const auto is = [](const test::json::Value* v, test::json::Value::Type t) { return v && v->type == t; };
  using T = test::json::Value::Type;
  EXPECT_EQ(a.find("slot")->number, 0);
  EXPECT_EQ(a.find("name")->text, "ab\xE2\x80\xAE"
                                  "cd\x1B[31m\xC2\x85\xEF\xBF\xBD\"x\\")
      << "the same text once parsed, the stray byte as U+FFFD";
  EXPECT_FALSE(a.find("nameAcceptable")->boolean);
  for (const char* key : {"mode", "class", "gainDb", "trimDb", "rmsDb"})
    EXPECT_TRUE(is(a.find(key), T::Null)) << key << " in " << out;
  EXPECT_EQ(a.find("peakDb")->number, -12.5);
  EXPECT_EQ(a.find("status")->text, "staged");
  EXPECT_EQ(b.find("slot")->number, kSlotCount);
  EXPECT_EQ(b.find("segment")->number, 1);
  EXPECT_EQ(b.find("name")->text, "Bass \xC3\xA9");
  EXPECT_EQ(b.find("status")->text, "listening");
  EXPECT_EQ(b.find("progress")->number, 0.25);
  EXPECT_EQ(b.find("mode")->text, "sustained");
  EXPECT_EQ(b.find("trimDb")->number, -3.5);
  EXPECT_TRUE(b.find("locked")->boolean);
  EXPECT_TRUE(is(b.find("class"), T::Null));
  // Beaten at `now`; the tool reads its clock at some moment until `ran`, which may be a second on.
  EXPECT_GE(b.find("heartbeatAgeSec")->number, 0);
  EXPECT_LE(b.find("heartbeatAgeSec")->number, double(ran - now));
  const test::json::Value* segs = doc.find("segments");
  ASSERT_TRUE(segs != nullptr);
  EXPECT_EQ(segs->items.size(), 2u) << "the first segment and the one beside it";
}

TEST(RegistryTool, PrintsHostileSlotValuesSafely) {
  const std::string name = "kelvorra_test_hostile_slot_" + std::to_string(::getpid());
  const std::string before = Client::segmentName();
  Client::setSegmentNameForTests(name);
  boost::interprocess::shared_memory_object::remove(name.c_str());
  {
    Client writer;
    ASSERT_TRUE(writer.open(int64_t(std::time(nullptr))));
    kelvorra::SlotStatus st{};
    // Right-to-left override, an isolate, a terminal escape, a C1 control, a lone 0xFF byte.
    const char text[] = "ab\xE2\x80\xAE"
                        "cd\xE2\x81\xA6\x1B[31m\xC2\x85\xFF\"x\\";
    std::memcpy(st.name, text, sizeof text);
    st.mode = 7;
    st.listening = 0;
    st.hasResult = 1;
    st.soundClass = 9;
    st.gainDb = 1e38f;
    st.trimDb = std::numeric_limits<float>::quiet_NaN();
    st.rmsDb = -std::numeric_limits<float>::infinity();
    st.peakDb = 3.4e38f;
    st.targetDb = 12.0f;
    writer.slotAt(writer.slotIndex())->status.store(st);
    int rc = 0;
    const std::string out = runTool(name, rc);
    EXPECT_EQ(rc, 0) << out;
    Client::setSegmentNameForTests(before);
    writer.close();

    // Valid UTF-8 with no control character but the line ends and no direction-changing one.
    for (size_t i = 0; i < out.size();) {
      const uint8_t c = uint8_t(out[i]);
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F) || c >= 0xC2) << "byte " << i << ": " << out;
      size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ASSERT_LE(i + len, out.size());
      uint32_t cp = len == 1 ? c : c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        ASSERT_EQ(uint8_t(out[i + k]) & 0xC0, 0x80) << out;
        cp = (cp << 6) | (uint8_t(out[i + k]) & 0x3F);
      }
      EXPECT_FALSE(cp >= 0x80 && cp <= 0x9F) << out;
      EXPECT_FALSE((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
                   cp == 0x200F || cp == 0x061C)
          << out;
      i += len;
    }
    EXPECT_NE(out.find("\\u{202E}"), std::string::npos) << out;
    EXPECT_NE(out.find("\\u{2066}"), std::string::npos) << out;
    EXPECT_NE(out.find("\\x1B[31m"), std::string::npos) << out;
    EXPECT_NE(out.find("\\u{0085}"), std::string::npos) << out;
    EXPECT_NE(out.find("\\xFF"), std::string::npos) << out;
    EXPECT_NE(out.find("refused by the name check"), std::string::npos) << out;
    // No number runs on: the largest a slot can hold has three digits before the point.
    size_t run = 0, longest = 0;
    for (char ch : out) {
      run = (ch >= '0' && ch <= '9') ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 20u) << out; // owner ids and counters are the longest
    EXPECT_NE(out.find("gain invalid (too high; a slot holds -36 to +36 dB)"), std::string::npos) << out;
    EXPECT_NE(out.find("trim invalid (not a number; a slot holds -24 to +24 dB)"), std::string::npos) << out;
    EXPECT_NE(out.find("rms invalid (-infinite"), std::string::npos) << out;
    EXPECT_NE(out.find("peak invalid (too high; a slot holds -200 to +800 dB)"), std::string::npos) << out;
    EXPECT_NE(out.find("target invalid (too high; a slot holds -40 to -6 dB)"), std::string::npos) << out;
    EXPECT_NE(out.find("mode invalid (7)"), std::string::npos) << out;
    EXPECT_EQ(out.find("e+38"), std::string::npos) << out;
  }
  boost::interprocess::shared_memory_object::remove(name.c_str());
}
#endif

} // namespace
