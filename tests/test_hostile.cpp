// A hostile party owns the segment: a thread scribbles random and deliberately nasty values into
// every header and slot field while three instances tick, play audio and list the slots on the
// main thread. Nothing may crash or trip a sanitizer, and every instance keeps a sane state of its
// own: what other instances write is data, never trusted. Run it in the ASan and TSan trees too.
//
// The seed is printed; KELVORRA_TEST_SEED=<n> replays a run.
#include "forked_children.hpp"
#include "plug_fixture.hpp"
#include "stage/shm/Registry.hpp"
#include "stage/shm/SegmentFile.hpp"
#include "stage/shm/Segments.hpp"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace stage::shm;

constexpr int kInstances = 3;
constexpr int kTicks = 1500;         // main-thread rounds of ticks over all instances
constexpr int kWritesPerRound = 48;  // scribbles between two yields of the writer
constexpr long kMaxRounds = 1000000; // the writer's own bound

uint32_t pickSeed() {
  if (const char* s = std::getenv("KELVORRA_TEST_SEED")) return uint32_t(std::strtoul(s, nullptr, 0));
  return std::random_device{}();
}

// Values that break naive arithmetic and range checks, mixed with plain random ones.
struct Hostile {
  std::mt19937_64 rng;
  int64_t now = 0;

  uint64_t any() { return rng(); }
  bool chance(int inN) { return rng() % uint64_t(inN) == 0; }

  int64_t time() {
    static constexpr int64_t kEdges[] = {0,
                                         1,
                                         -1,
                                         std::numeric_limits<int64_t>::min(),
                                         std::numeric_limits<int64_t>::max(),
                                         std::numeric_limits<int64_t>::min() + 1};
    switch (rng() % 4) {
    case 0:
      return kEdges[rng() % std::size(kEdges)];
    case 1:
      return now + int64_t(rng() % 200) - 100; // near now: stale and fresh by turns
    case 2:
      return now - 10 + int64_t(rng() % 3); // right at the 10 s edge
    default:
      return int64_t(rng());
    }
  }
  uint64_t counter() {
    static constexpr uint64_t kEdges[] = {0, 1, ~uint64_t(0), uint64_t(1) << 63, 0xFFFFFFFFu};
    return chance(3) ? kEdges[rng() % std::size(kEdges)] : (chance(2) ? rng() % 8 : rng());
  }
  // A mailbox word: mostly a fresh sequence with any code and argument, sometimes raw noise.
  uint64_t mailbox() {
    if (chance(4)) return rng();
    return mailboxWord(uint32_t(rng()), Cmd(uint8_t(rng() % 8)), uint8_t(rng()));
  }
  uint32_t small() {
    static constexpr uint32_t kEdges[] = {0, 1, 2, 3, 255, 0x80000000u, 0xFFFFFFFFu};
    return chance(2) ? kEdges[rng() % std::size(kEdges)] : uint32_t(rng());
  }
  uint32_t floatBits() {
    static constexpr float kEdges[] = {std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       1e38f,
                                       -1e38f,
                                       0.0f,
                                       -0.0f};
    float f = chance(2) ? kEdges[rng() % std::size(kEdges)] : float(int64_t(rng() % 400) - 200);
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return chance(4) ? uint32_t(rng()) : u;
  }
  // 40 name bytes: no NUL at all, stray continuation bytes, sequences cut short, overlong or
  // control characters, or a proper name now and then so that renames do go through.
  void name(uint8_t (&out)[40]) {
    const int kind = int(rng() % 6);
    for (uint8_t& b : out) b = uint8_t(rng() | 1); // never 0: no terminator anywhere
    switch (kind) {
    case 0:
      break;
    case 1:
      for (uint8_t& b : out) b = uint8_t(0x80 | (rng() & 0x3F));
      break; // continuation bytes only
    case 2:
      std::memcpy(out, "Snare \xE2\x82", 8); // a 3-byte character cut after 2 bytes
      out[8] = 0;
      break;
    case 3:
      std::memcpy(out, "Tab\there", 9);
      break;
    case 4: {
      static constexpr const char* kNames[] = {"Kick", "Overheads L+R", "", "  padded  ",
                                               "\xC3\xA9t\xC3\xA9"};
      std::memset(out, 0, sizeof out);
      std::snprintf(reinterpret_cast<char*>(out), sizeof out, "%s", kNames[rng() % std::size(kNames)]);
      break;
    }
    default: // 38 ASCII bytes and a 2-byte character that cannot fit before byte 39
      std::memset(out, 'a', 38);
      out[38] = 0xC3;
      out[39] = 0xA9;
      break;
    }
  }
};

template <class T> void put(T& field, T value) {
  word(field).store(value, std::memory_order_relaxed);
}

// The words that say the header is valid (magic, versions, ready mark) are left alone here: an
// instance that finds them damaged leaves and replaces the segment (the multi-process tests cover
// that), which would end this test's contest with the same object.
void scribbleHeader(Header& h, Hostile& x) {
  switch (4 + x.any() % 8) {
  case 0:
    put(h.magic, x.small());
    break;
  case 1:
    put(h.headerVersion, x.small());
    break;
  case 2:
    put(h.layoutVersion, x.small());
    break;
  case 3:
    put(h.readyMagic, x.small());
    break;
  case 4:
    put(h.lastBeat, x.time());
    break;
  case 5:
    put(h.captureAllGen, x.counter());
    break;
  case 6:
    put(h.captureAllTime, x.time());
    break;
  case 7:
    put(h.cancelAllGen, x.counter());
    break;
  case 8:
    put(h.revertAllGen, x.counter());
    break;
  case 9:
    put(h.revertAllTarget, x.counter());
    break;
  case 10:
    put(h.revertAllRedo, x.small());
    break;
  default: {
    // The reserved bytes, eight at a time.
    auto* words = reinterpret_cast<uint64_t*>(h.reserved0);
    put(words[x.any() % (sizeof h.reserved0 / 8)], x.any());
    break;
  }
  }
}

void scribbleSlot(Slot& s, Hostile& x) {
  switch (x.any() % 12) {
  case 0:
    put(s.owner, x.chance(2) ? 0 : x.counter());
    break;
  case 1:
    put(s.heartbeat, x.time());
    break;
  case 2:
    put(s.command, x.mailbox());
    break;
  case 3:
    put(s.lockCommand, x.mailbox());
    break;
  case 4: // odd half the time: a write that never ends
    put(s.status.seq, x.chance(2) ? (x.any() | 1) : x.counter());
    break;
  case 5: {
    // One status field: the name, a flag or enumeration, or a float.
    const size_t i = size_t(x.any() % StatusBox::kWords);
    put(s.status.value[i],
        i >= offsetof(kelvorra::SlotStatus, progress) / 4 && x.chance(2) ? x.floatBits() : x.small());
    break;
  }
  case 6:
    put(s.renameLock, x.time());
    break;
  case 7:
    put(s.renameGen, x.chance(2) ? load(s.renameGen) + 1 : x.counter());
    break;
  case 8:
    put(s.rename.seq, x.chance(2) ? (x.any() | 1) : (x.any() & ~uint64_t(1)));
    break;
  case 9: {
    uint8_t bytes[40];
    x.name(bytes);
    for (size_t i = 0; i < NameBox::kWords; ++i) {
      uint32_t w;
      std::memcpy(&w, bytes + 4 * i, 4);
      put(s.rename.value[i], w);
    }
    // Often a "complete" write, so the owner does read it.
    if (x.chance(2)) {
      put(s.rename.seq, (load(s.rename.seq) | 1) + 1);
      word(s.renameGen).fetch_add(1, std::memory_order_acq_rel);
    }
    break;
  }
  default: {
    auto* words = reinterpret_cast<uint64_t*>(s.reserved);
    put(words[x.any() % (sizeof s.reserved / 8)], x.any());
    break;
  }
  }
}

// What hostile data may never do to an instance, whatever commands it managed to deliver.
void expectSane(Kelvorra& k, const std::pair<kelvorra::StoredResult, kelvorra::StoredResult>& staged,
                int index) {
  SCOPED_TRACE("instance " + std::to_string(index));
  kelvorra::PersistedState p;
  {
    std::lock_guard<std::mutex> lock(k.stateLock);
    p = k.persisted;
  }
  EXPECT_GE(p.mode, 0);
  EXPECT_LE(p.mode, 2);
  EXPECT_TRUE(p.locked == 0 || p.locked == 1) << p.locked;
  ASSERT_LT(strnlen(p.userName, sizeof p.userName), sizeof p.userName) << "name without terminator";
  EXPECT_TRUE(nameAcceptable(p.userName)) << p.userName;
  // Audio stays silent, so no capture ever completes: hostile commands may swap the two staged
  // measurements (Revert) but never bring in one of their own.
  const auto same = [](const kelvorra::StoredResult& a, const kelvorra::StoredResult& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  EXPECT_TRUE((same(p.current, staged.first) && same(p.previous, staged.second)) ||
              (same(p.current, staged.second) && same(p.previous, staged.first)));
  EXPECT_EQ(p.hasPrevious, 1);
  const int32_t audioMode = k.modeForAudio.load();
  EXPECT_TRUE(audioMode >= 0 && audioMode <= 2) << audioMode;
  EXPECT_LE(k.displayName().size(), 39u);
}

TEST(Hostile, ScribbledSegmentNeitherCrashesNorCorruptsInstances) {
  const uint32_t seed = pickSeed();
  std::printf("hostile segment seed %" PRIu32 " (replay with KELVORRA_TEST_SEED=%" PRIu32 ")\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  std::vector<std::unique_ptr<test::PlugHost>> hosts;
  std::vector<std::pair<kelvorra::StoredResult, kelvorra::StoredResult>> staged;
  int64_t now = int64_t(std::time(nullptr));
  for (int i = 0; i < kInstances; ++i) {
    hosts.push_back(std::make_unique<test::PlugHost>(48000, 2, 2, 256));
    Kelvorra& k = hosts.back()->k;
    test::commit(k, test::analysis(-20 - i, -6 - i, stage::Mode::Sustained));
    test::commit(k, test::analysis(-30 - i, -8 - i, stage::Mode::Percussive, 0.2, 20));
    std::lock_guard<std::mutex> lock(k.stateLock);
    staged.emplace_back(k.persisted.current, k.persisted.previous);
  }
  for (auto& h : hosts) h->k.runRemote(now);
  uint8_t* base = hosts[0]->k.client.base.load();
  ASSERT_NE(base, nullptr);

  // Through the first instance's own mapping, so ThreadSanitizer sees both sides of every word.
  std::atomic<bool> done{false};
  std::atomic<int64_t> sharedNow{now};
  std::atomic<long> rounds{0};
  std::thread scribbler([&] {
    Hostile x{std::mt19937_64(seed), 0};
    for (; rounds.load() < kMaxRounds && !done.load(); rounds.fetch_add(1)) {
      x.now = sharedNow.load(std::memory_order_relaxed);
      for (int n = 0; n < kWritesPerRound; ++n) {
        if (x.chance(6))
          scribbleHeader(*headerOf(base), x);
        else
          scribbleSlot(*slotOf(base, int(x.any() % kSlotCount)), x);
      }
      std::this_thread::yield();
    }
  });
  // Stops and joins the writer however the test leaves this scope.
  struct StopWriter {
    std::atomic<bool>& done;
    std::thread& writer;
    ~StopWriter() {
      done = true;
      if (writer.joinable()) writer.join();
    }
  } stopWriter{done, scribbler};

  // The main thread is host and editor at once: ticks, silent audio, lists and posts.
  const auto silence = [](long, int) { return 0.0; };
  std::vector<LiveSlot> rows(kMaxInstances);
  std::mt19937 editorRng(seed ^ 0x9E3779B9u);
  const auto giveUpWaiting = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int tick = 0; tick < kTicks; ++tick) {
    // Keep the writer in step (a round per two ticks at least), however the threads are scheduled.
    while (rounds.load() <= tick / 2 && std::chrono::steady_clock::now() < giveUpWaiting)
      std::this_thread::yield();
    now += editorRng() % 3 == 0 ? 1 : 0;
    sharedNow.store(now, std::memory_order_relaxed);
    for (int i = 0; i < kInstances; ++i) {
      Kelvorra& k = hosts[size_t(i)]->k;
      k.commitPending();
      k.runRemote(now);
      hosts[size_t(i)]->block(256, silence);
      const int n = readLiveSlots(k.client, now, rows.data());
      ASSERT_LE(n, kSlotCount);
      for (int r = 0; r < n; ++r) ASSERT_LT(strnlen(rows[size_t(r)].status.name, 40), 40u);
      if (n > 0) {
        const LiveSlot& row = rows[editorRng() % uint32_t(n)];
        postCommand(k.client, row.slot, row.owner, Cmd(1 + editorRng() % 5), uint8_t(editorRng() % 3));
        writeRename(k.client, row.slot, row.owner, "Room", now);
      }
      if (tick % 16 == 0) expectSane(k, staged[size_t(i)], i);
    }
  }
  done = true;
  scribbler.join();
  std::printf("%d ticks against %ld scribbled rounds of %d writes\n", kTicks, rounds.load(), kWritesPerRound);
  for (int i = 0; i < kInstances; ++i) expectSane(hosts[size_t(i)]->k, staged[size_t(i)], i);

  // The hostile party is gone. Slots it seems to own are freed (as the stale rule would do after
  // 10 s), the instances that lost their slots claim again, and one clean tick later each one's
  // own published status is exactly what it is.
  for (int s = 0; s < kSlotCount; ++s) {
    bool ours = false;
    for (auto& h : hosts) ours = ours || (h->k.client.slotIndex() == s && h->k.client.ownsSlot());
    if (!ours) store(slotOf(base, s)->owner, uint64_t(0));
  }
  for (int round = 0; round < 3; ++round)
    for (auto& h : hosts) h->k.runRemote(now);
  for (int i = 0; i < kInstances; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    Kelvorra& k = hosts[size_t(i)]->k;
    ASSERT_TRUE(k.client.ownsSlot());
    expectSane(k, staged[size_t(i)], i);
    const Slot& s = *slotOf(base, k.client.slotIndex());
    // A sequence number the scribbler left odd must not keep the box unreadable.
    kelvorra::SlotStatus st{};
    ASSERT_TRUE(s.status.tryLoad(st)) << "status box left unreadable, seq " << s.status.sequence();
    const Snapshot snap = k.snapshot();
    EXPECT_EQ(std::string(st.name, strnlen(st.name, 40)), snap.name);
    EXPECT_EQ(st.mode, uint32_t(snap.mode));
    EXPECT_EQ(st.locked != 0, snap.locked);
    EXPECT_EQ(st.hasResult != 0, snap.result.ok);
    EXPECT_EQ(st.canRevert != 0, snap.canRevert);
    EXPECT_EQ(st.listening, snap.listening);
    EXPECT_FLOAT_EQ(st.gainDb, float(snap.stagedGainDb));
    EXPECT_FLOAT_EQ(st.rmsDb, float(snap.result.rmsDb));
    EXPECT_EQ(st.inLastAll != 0, snap.inLastAll);
  }
}

// Damage from outside to what instances of other processes hold: random bytes over a live row,
// then the further segment the rows live in cut short. Each instance puts its row back within a
// tick of finding it changed (its own name, not a name made of the bytes or the one its slot
// would give), and once the last process has gone nothing of the further segments is left.
TEST(Hostile, ADamagedRowHealsAndACutShortFurtherSegmentLeavesNothingBehind) {
  namespace bip = boost::interprocess;
  const uint32_t seed = pickSeed();
  std::printf("row damage seed %" PRIu32 " (replay with KELVORRA_TEST_SEED=%" PRIu32 ")\n", seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string before = Client::segmentName();
  const std::string name = before + "_heal";
  const auto removeAll = [&] {
    for (int k = 0; k < kMaxSegments; ++k) segfile::removeObject(segments::nameOf(name, k));
  };
  removeAll();
  Client::setSegmentNameForTests(name); // the children inherit it
  struct Restore {                      // also when an assertion ends the test early
    std::string name;
    std::function<void()> removeAll;
    ~Restore() {
      Client::setSegmentNameForTests(name);
      removeAll();
    }
  } restore{before, removeAll};

  // The first segment held by live instances elsewhere: the children's rows are further ones.
  const int64_t t0 = int64_t(std::time(nullptr));
  Client reader;
  ASSERT_TRUE(reader.mapSegment(t0));
  for (int i = 0; i < kSlotCount; ++i) {
    Slot* held = reader.slotAt(i);
    ASSERT_NE(held, nullptr);
    store(held->owner, uint64_t(0xF00D0000 + i));
    store(held->heartbeat, t0 + 100000);
  }

  struct Words {
    uint32_t stop;
    uint64_t ticks[2];
  };
  test::SharedMapping<Words> shared;
  Words* w = shared.get();
  ASSERT_NE(w, nullptr);
  static constexpr const char* kNames[2] = {"Kick", "Snare"};
  test::ForkedChildren children;
  for (int c = 0; c < 2; ++c)
    ASSERT_GT(children.spawn([w, c] {
      test::PlugHost h;
      h.k.setUserName(kNames[c]);
      while (load(w->stop) == 0) {
        h.k.runRemote(int64_t(std::time(nullptr)));
        word(w->ticks[c]).fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return 0;
    }),
              0);

  std::vector<LiveSlot> rows(kMaxInstances);
  // The listed rows by name, when each child's name is listed once and nothing else is.
  const auto listing = [&](int(&slotOf)[2]) {
    reader.followSegments();
    const int n = readLiveSlots(reader, int64_t(std::time(nullptr)), rows.data());
    int found = 0;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < 2; ++c)
        if (std::strcmp(rows[size_t(r)].status.name, kNames[c]) == 0) {
          slotOf[c] = rows[size_t(r)].slot;
          ++found;
        }
    return n == 2 && found == 2;
  };
  // The answer is the one that ended the wait: asking again could catch a child re-creating the
  // further segment, not yet sized.
  const auto waitFor = [&](const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  int slot[2] = {-1, -1};
  ASSERT_TRUE(waitFor([&] { return listing(slot); }, 5000)) << "the children's rows never listed";
  ASSERT_GE(slot[0], kSlotCount);

  // Random bytes over the whole of the first child's row, owner word and all.
  {
    bip::shared_memory_object o(bip::open_only, segments::nameOf(name, slot[0] / kSlotCount).c_str(),
                                bip::read_write);
    bip::mapped_region r(o, bip::read_write, 0, kSegmentSize);
    auto* bytes =
        reinterpret_cast<uint8_t*>(slotOf(static_cast<uint8_t*>(r.get_address()), slot[0] % kSlotCount));
    std::mt19937_64 rng(seed);
    const uint64_t ticksBefore = load(w->ticks[0]);
    for (size_t i = 0; i < kSlotSize; i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes + i, &v, 8);
    }
    int healed[2] = {-1, -1};
    ASSERT_TRUE(waitFor([&] { return listing(healed) && healed[0] == slot[0]; }, 2000))
        << "the row did not come back under its own name in its own slot";
    // The tick under way when the bytes landed may have passed the check already: the next one heals.
    EXPECT_LE(load(w->ticks[0]) - ticksBefore, 2u) << "healed only after that many ticks";
  }

  // The further segment cut short under both: they leave it, it goes, and they are listed again.
  const std::string further = segments::nameOf(name, 1);
  ASSERT_EQ(::truncate(("/dev/shm/" + further).c_str(), off_t(kSegmentSize / 2)), 0);
  EXPECT_TRUE(waitFor(
      [&] {
        const segfile::Facts f = segfile::ofName(further);
        return (!f.exists || f.size >= kSegmentSize) && listing(slot);
      },
      5000))
      << "a cut-short segment stayed, or the rows did not come back";

  store(w->stop, 1u);
  children.endAll(std::chrono::seconds(5));
  reader.unmap();
  for (int k = 1; k < kMaxSegments; ++k)
    EXPECT_FALSE(segfile::ofName(segments::nameOf(name, k)).exists)
        << segments::nameOf(name, k) << " left behind";
  removeAll();
}

} // namespace
