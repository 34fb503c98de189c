// The built modules across real processes, as a session spread over several hosts: forked
// children load Kelvorra.vst3 and Kelvorra.clap through our host's loaders and keep their
// instances processing and ticking, and every child reads the registry as its editors would.
// The registry is this test process's own for modules (KELVORRA_REGISTRY, set by the test main,
// inherited by the children). Module instances age by the calendar clock, so a dead process's
// rows are waited out in real time (10 s).
//
// Children report through words in a shared anonymous mapping and take requests there; every
// wait is bounded, and a child that outlives its test is killed.
#include "forked_children.hpp"
#include "segment_fixture.hpp"
#include "shipped_segment.hpp"
#include "stage/shm/Registry.hpp"
#include "tools/host/HostedPlugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(KELVORRA_VST3_BUNDLE) || !defined(KELVORRA_CLAP_MODULE)
#error "KELVORRA_VST3_BUNDLE and KELVORRA_CLAP_MODULE must name the built modules"
#endif

namespace {

using namespace stage::shm;
using Clock = std::chrono::steady_clock;

constexpr int kMaxChildren = 8;
constexpr double kRate = 48000;
constexpr int kBlock = 960; // 20 ms: a child's turn processes about as much audio as it lasts
constexpr auto kTurn = std::chrono::milliseconds(20);
constexpr uint32_t kCaptureLengthId = 4;
constexpr double kToneRmsDb = -30; // far below the Sustained target: a capture of it stages a clear gain
constexpr auto kChildBudget = std::chrono::seconds(240);
constexpr auto kStepBound = std::chrono::seconds(60); // a loaded sanitizer build may take its time

// Child exit codes.
constexpr int kChildOk = 0;
constexpr int kChildLoadFailed = 3;
constexpr int kChildNoRegistry = 4;
constexpr int kChildProcessFailed = 5;
constexpr int kChildTimedOut = 6;

// Requests the parent leaves in a child's post word; the child clears it once posted.
constexpr uint32_t kPostCaptureAll = 1;
constexpr uint32_t kPostCancelAll = 2;
constexpr uint32_t kPostFailed = 99;

struct ChildWords {
  uint32_t turns; // host turns completed; stored last in each turn
  uint64_t seen;  // the child's last read of the registry: (rows listed << 32) | rows listening
  uint32_t post;  // parent -> child: a global command to post through the child's registry reader
  uint32_t stop;  // parent -> child: close every instance and exit
  int32_t outMdb; // the first instance's output level against its input in the last turn, 1/1000 dB
};

struct SharedWords {
  ChildWords child[kMaxChildren];
};

enum class Modules { Alternate, Vst3, Clap };

struct ChildSpec {
  int instances = kSlotCount;
  Modules modules = Modules::Alternate; // Alternate: instance i is a VST3 one when i is even
  // True: the host runs the plug-ins' timers on its main thread, as ours does. False: it offers
  // none while no editor is open (VST3 like Ardour, CLAP like qtractor), so each module ticks its
  // instances on a thread of its own.
  bool hostTimers = true;
  bool tone = false; // a sine of kToneRmsDb on both channels, else silence (a capture keeps listening)
};

std::unique_ptr<host::HostedPlugin> loadPlugin(bool vst3, bool hostTimers) {
  std::string error;
  if (vst3)
    return host::loadVst3(KELVORRA_VST3_BUNDLE, error,
                          hostTimers ? host::HostLike::Ours : host::HostLike::Ardour);
  return host::loadClap(KELVORRA_CLAP_MODULE, error,
                        hostTimers ? host::HostLike::Ours : host::HostLike::Qtractor);
}

// Output level against input level over both channels, dB.
double gainDb(const std::vector<float> (&in)[2], const std::vector<float> (&out)[2]) {
  double sumIn = 0, sumOut = 0;
  for (int c = 0; c < 2; ++c)
    for (size_t i = 0; i < in[c].size(); ++i) {
      sumIn += double(in[c][i]) * in[c][i];
      sumOut += double(out[c][i]) * out[c][i];
    }
  return 10 * std::log10(sumOut / sumIn);
}

// The child's whole life: a host process with spec.instances instances, turning until told to stop.
int childMain(ChildWords& me, const ChildSpec& spec) {
  std::vector<std::unique_ptr<host::HostedPlugin>> plugins;
  for (int i = 0; i < spec.instances; ++i) {
    const bool vst3 = spec.modules == Modules::Vst3 || (spec.modules == Modules::Alternate && i % 2 == 0);
    auto p = loadPlugin(vst3, spec.hostTimers);
    if (!p || !p->activate(kRate, kBlock, 2, false)) return kChildLoadFailed;
    p->setParam(kCaptureLengthId, 1.0); // seconds of sound a capture takes
    plugins.push_back(std::move(p));
  }
  test::ShippedSegment registry; // what this process's editors read and post through
  if (!registry.mapped) return kChildNoRegistry;

  std::vector<float> in[2], out[2];
  float* inPtr[2];
  float* outPtr[2];
  for (int c = 0; c < 2; ++c) {
    in[c].assign(kBlock, 0.0f);
    out[c].assign(kBlock, 0.0f);
    inPtr[c] = in[c].data();
    outPtr[c] = out[c].data();
  }
  const double amp = std::pow(10.0, kToneRmsDb / 20.0) * std::sqrt(2.0);
  long fed = 0;
  const auto deadline = Clock::now() + kChildBudget;
  while (load(me.stop) == 0) {
    if (Clock::now() > deadline) return kChildTimedOut;
    if (spec.tone) {
      for (int i = 0; i < kBlock; ++i)
        in[0][size_t(i)] = in[1][size_t(i)] = float(amp * std::sin(2 * M_PI * 440 * double(fed + i) / kRate));
      fed += kBlock;
    }
    for (size_t i = 0; i < plugins.size(); ++i) {
      if (!plugins[i]->process(inPtr, outPtr, nullptr, nullptr, kBlock)) return kChildProcessFailed;
      if (i == 0 && spec.tone) store(me.outMdb, int32_t(std::lround(1000 * gainDb(in, out))));
      if (spec.hostTimers) plugins[i]->idle();
    }
    const std::vector<LiveSlot> rows = registry.rows();
    uint64_t listening = 0;
    for (const LiveSlot& r : rows) listening += r.status.listening != 0 ? 1 : 0;
    store(me.seen, (uint64_t(rows.size()) << 32) | listening);
    if (const uint32_t post = load(me.post); post == kPostCaptureAll || post == kPostCancelAll) {
      const bool posted = post == kPostCaptureAll
                              ? postCaptureAll(registry.client, int64_t(std::time(nullptr)))
                              : postCancelAll(registry.client);
      store(me.post, posted ? 0u : kPostFailed);
    }
    word(me.turns).fetch_add(1, std::memory_order_acq_rel);
    std::this_thread::sleep_for(kTurn);
  }
  return kChildOk; // the instances close here and free their rows
}

// Registry-wide slot -> owner of the listed rows.
using Rows = std::map<int, uint64_t>;

class ModulesInProcesses : public ::testing::Test {
protected:
  void SetUp() override {
    removeSegments();
    sh = shared.get();
    ASSERT_TRUE(sh);
    registry.emplace(); // the parent reads, watches and kills; it hosts no instance
    ASSERT_TRUE(registry->mapped);
  }

  void TearDown() override {
    if (sh)
      for (ChildWords& c : sh->child) store(c.stop, 1u);
    children.endAll(std::chrono::seconds(10));
    registry.reset();
    removeSegments();
  }

  static void removeSegments() {
    segfile::removeObject(test::ShippedSegment::name());
    test::removeFurtherSegments(test::ShippedSegment::name());
  }

  pid_t spawn(int index, const ChildSpec& spec) {
    ChildWords& words = sh->child[index];
    const pid_t pid = children.spawn([&words, spec] { return childMain(words, spec); });
    if (pid > 0) pidOf[index] = pid;
    return pid;
  }

  static bool waitFor(const std::function<bool()>& condition, Clock::duration bound = kStepBound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  }

  // The rows the parent lists now. A row whose status is being written at that moment is
  // skipped, so whole lists are waited for.
  Rows listed() {
    Rows out;
    for (const LiveSlot& r : registry->rows()) out[r.slot] = r.owner;
    return out;
  }

  uint32_t rowsSeenBy(int c) const { return uint32_t(load(sh->child[c].seen) >> 32); }
  uint32_t listeningSeenBy(int c) const { return uint32_t(load(sh->child[c].seen)); }

  // Every child named lists `rows` rows, `listening` of them listening, in one read of its own.
  bool everySees(const std::vector<int>& who, uint32_t rows, uint32_t listening) const {
    for (int c : who)
      if (rowsSeenBy(c) != rows || listeningSeenBy(c) != listening) return false;
    return true;
  }
  std::string seenBy(const std::vector<int>& who) const {
    std::string out;
    for (int c : who)
      out += " [child " + std::to_string(c) + ": " + std::to_string(rowsSeenBy(c)) + " rows, " +
             std::to_string(listeningSeenBy(c)) + " listening]";
    return out;
  }

  // Has child c post a global command through its own registry reader.
  bool post(int c, uint32_t what) {
    store(sh->child[c].post, what);
    return waitFor([&] { return load(sh->child[c].post) != what; }) && load(sh->child[c].post) == 0;
  }

  test::SharedMapping<SharedWords> shared;
  SharedWords* sh = nullptr;
  std::optional<test::ShippedSegment> registry; // made once the last test's segments are gone
  test::ForkedChildren children;
  pid_t pidOf[kMaxChildren] = {};
};

// A session of 256 tracks: four host processes of 64 instances each, VST3 and CLAP instances in
// turn, fill the first segment and the three beside it. Processes 0 and 2 run the plug-ins'
// timers, 1 and 3 offer no run loop. Every process lists every row, a Capture all posted from one
// of them reaches all 256, a killed process's rows drop out once stale and a newcomer takes
// exactly those, and the 257th instance works alone (unlisted, unreached by Capture all, its
// audio untouched) until a slot frees. A reader of the first segment alone sees its 64 rows,
// with the segment unchanged.
TEST_F(ModulesInProcesses, TwoHundredFiftySixInstancesAreListedEverywhereReachedByCaptureAllAndReclaimed) {
  constexpr int kProcesses = 4;
  const std::vector<int> four = {0, 1, 2, 3};
  ChildSpec spec[kProcesses];
  for (int c = 0; c < kProcesses; ++c) spec[c].hostTimers = c % 2 == 0;

  // The processes start one after another, as hosts load a session: the rows that appear while
  // one starts are its own.
  Rows rowsOf[kProcesses], all;
  for (int c = 0; c < kProcesses; ++c) {
    ASSERT_GT(spawn(c, spec[c]), 0);
    Rows now;
    int exited = -1; // a process that cannot load or activate an instance exits at once
    ASSERT_TRUE(waitFor([&] {
      now = listed();
      exited = children.reap(pidOf[c], Clock::duration::zero());
      return now.size() == all.size() + kSlotCount || exited != -1;
    })) << "process "
        << c << ": " << now.size() << " rows listed";
    ASSERT_EQ(exited, -1) << "process " << c << " exited";
    for (const auto& [slot, owner] : now) {
      if (all.count(slot)) {
        EXPECT_EQ(all[slot], owner) << "slot " << slot << " changed hands while process " << c << " started";
      } else {
        rowsOf[c][slot] = owner;
      }
    }
    ASSERT_EQ(rowsOf[c].size(), size_t(kSlotCount));
    all.insert(rowsOf[c].begin(), rowsOf[c].end());
  }
  ASSERT_EQ(all.size(), size_t(kMaxInstances));
  EXPECT_EQ(all.begin()->first, 0);
  EXPECT_EQ(all.rbegin()->first, kMaxInstances - 1);

  // Every process lists all 256 rows.
  EXPECT_TRUE(waitFor([&] { return everySees(four, kMaxInstances, 0); })) << seenBy(four);

  // The first segment alone, as a reader that knows nothing beyond it: the first process's 64
  // rows, in a segment of the size and header it always had.
  {
    std::vector<LiveSlot> first(kMaxInstances);
    Rows firstOnly;
    EXPECT_TRUE(waitFor([&] {
      const int n = readLiveSlots(registry->client, int64_t(std::time(nullptr)), first.data(), Busy::Skip, 1);
      firstOnly.clear();
      for (int i = 0; i < n; ++i) firstOnly[first[size_t(i)].slot] = first[size_t(i)].owner;
      return firstOnly == rowsOf[0];
    })) << firstOnly.size()
        << " rows";
    EXPECT_EQ(segfile::ofName(test::ShippedSegment::name()).size, kSegmentSize);
    const Client::View v = registry->client.view();
    ASSERT_TRUE(v);
    EXPECT_EQ(load(v.header()->magic), kMagic);
    EXPECT_EQ(load(v.header()->readyMagic), kMagic);
    EXPECT_EQ(load(v.header()->headerVersion), kHeaderVersion);
    EXPECT_EQ(load(v.header()->layoutVersion), kLayoutVersion);
  }

  // One Capture all, posted by one process, reaches all 256 as every process sees it; one Cancel
  // all from another stops them all.
  ASSERT_TRUE(post(2, kPostCaptureAll));
  EXPECT_TRUE(waitFor([&] { return everySees(four, kMaxInstances, kMaxInstances); }))
      << "Capture all did not reach every instance:" << seenBy(four);
  ASSERT_TRUE(post(1, kPostCancelAll));
  EXPECT_TRUE(waitFor([&] { return everySees(four, kMaxInstances, 0); }))
      << "Cancel all did not reach every instance:" << seenBy(four);

  // kill -9 of process 1: its rows stay listed until their heartbeats are 10 s old, then drop
  // out, and no other row moves.
  ASSERT_EQ(::kill(pidOf[1], SIGKILL), 0);
  const auto killed = Clock::now();
  EXPECT_EQ(children.reap(pidOf[1], std::chrono::seconds(5)), 128 + SIGKILL);
  Rows survivors = all;
  for (const auto& row : rowsOf[1]) survivors.erase(row.first);
  ASSERT_TRUE(waitFor([&] { return listed() == survivors; }, std::chrono::seconds(30)))
      << listed().size() << " rows listed";
  EXPECT_GE(Clock::now() - killed, std::chrono::seconds(kStaleAfterSec - 1))
      << "dropped before they were stale";
  const std::vector<int> survivingProcesses = {0, 2, 3};
  EXPECT_TRUE(waitFor([&] { return everySees(survivingProcesses, uint32_t(survivors.size()), 0); }))
      << seenBy(survivingProcesses);

  // A newcomer process finds no free slot anywhere and takes exactly the stale ones.
  ASSERT_GT(spawn(4, spec[1]), 0);
  Rows now;
  ASSERT_TRUE(waitFor([&] {
    now = listed();
    return now.size() == size_t(kMaxInstances);
  })) << now.size()
      << " rows listed";
  for (const auto& [slot, owner] : now) {
    if (rowsOf[1].count(slot)) {
      EXPECT_NE(owner, rowsOf[1][slot]) << "slot " << slot << " is still the dead instance's";
    } else {
      EXPECT_EQ(owner, all[slot]) << "slot " << slot << " of a live instance was taken";
    }
  }
  all = now;
  const std::vector<int> live = {0, 2, 3, 4};
  EXPECT_TRUE(waitFor([&] { return everySees(live, kMaxInstances, 0); })) << seenBy(live);

  // The 257th and 258th instances, a VST3 one and a CLAP one in processes of their own, find no
  // room: they hold no row, stay so past a retry (every 2 s), and still process their audio.
  const std::vector<int> lone = {5, 6};
  ASSERT_GT(spawn(5, {1, Modules::Vst3, true, true}), 0);
  ASSERT_GT(spawn(6, {1, Modules::Clap, false, true}), 0);
  constexpr uint32_t kPastRetry = 150; // turns: each sleeps 20 ms, so at least 3 s
  bool intruder = false;
  ASSERT_TRUE(waitFor([&] {
    const Rows rows = listed();
    for (const auto& row : rows)
      intruder = intruder || all.count(row.first) == 0 || all[row.first] != row.second;
    return load(sh->child[5].turns) >= kPastRetry && load(sh->child[6].turns) >= kPastRetry;
  })) << "the lone processes stopped turning";
  EXPECT_FALSE(intruder) << "a 257th instance took a row";
  EXPECT_TRUE(waitFor([&] { return listed() == all; })) << listed().size() << " rows listed";
  // They pass their input through at unity gain: no capture of theirs was ever staged.
  for (int c : lone) EXPECT_EQ(load(sh->child[c].outMdb), 0) << "child " << c;

  // A Capture all reaches the 256 and not them: after 2 s of their tone (a reached instance
  // would have staged its 1 s capture by then) their gain is still unity.
  ASSERT_TRUE(post(3, kPostCaptureAll));
  EXPECT_TRUE(waitFor([&] { return everySees(live, kMaxInstances, kMaxInstances); }))
      << "Capture all did not reach every instance:" << seenBy(live);
  {
    const uint32_t from5 = load(sh->child[5].turns), from6 = load(sh->child[6].turns);
    constexpr uint32_t kTwoSeconds = 100; // turns of 20 ms of audio
    ASSERT_TRUE(waitFor([&] {
      return load(sh->child[5].turns) - from5 >= kTwoSeconds &&
             load(sh->child[6].turns) - from6 >= kTwoSeconds;
    }));
  }
  for (int c : lone) EXPECT_EQ(load(sh->child[c].outMdb), 0) << "Capture all reached lone child " << c;
  ASSERT_TRUE(post(4, kPostCancelAll));
  EXPECT_TRUE(waitFor([&] { return everySees(live, kMaxInstances, 0); })) << seenBy(live);

  // Process 0 closes: its 64 rows free at once, the lone instances join on their next retry,
  // and the next Capture all reaches them too: each stages a gain for its tone and its output
  // moves by that gain.
  store(sh->child[0].stop, 1u);
  EXPECT_EQ(children.reap(pidOf[0], std::chrono::seconds(30)), kChildOk);
  std::vector<int> joined;
  ASSERT_TRUE(waitFor([&] {
    joined.clear();
    for (const auto& [slot, owner] : listed())
      if (!all.count(slot) || all[slot] != owner) joined.push_back(slot);
    return joined.size() == lone.size();
  })) << joined.size()
      << " lone instances joined";
  for (int slot : joined) EXPECT_LT(slot, kSlotCount) << "a slot the first process freed";
  ASSERT_TRUE(post(2, kPostCaptureAll));
  std::vector<float> staged;
  ASSERT_TRUE(waitFor([&] {
    staged.clear();
    for (const LiveSlot& r : registry->rows())
      if ((r.slot == joined[0] || r.slot == joined[1]) && r.status.hasResult != 0 && r.status.listening == 0)
        staged.push_back(r.status.gainDb);
    return staged.size() == 2;
  })) << "the lone instances, once joined, did not capture";
  EXPECT_GT(staged[0], 6.0f) << "a gain the output shows plainly";
  EXPECT_NEAR(staged[0], staged[1], 0.01f) << "the same tone, the same gain";
  for (int c : lone) {
    EXPECT_TRUE(waitFor([&] {
      return std::abs(load(sh->child[c].outMdb) - std::lround(1000 * staged[0])) <= 20;
    })) << "child "
        << c << ": output " << load(sh->child[c].outMdb) << " mdB, staged " << staged[0] << " dB";
  }

  // Everyone closes cleanly; the segments beside the first go with their last instance.
  for (int c : {2, 3, 4, 5, 6}) store(sh->child[c].stop, 1u);
  for (int c : {2, 3, 4, 5, 6})
    EXPECT_EQ(children.reap(pidOf[c], std::chrono::seconds(30)), kChildOk) << "child " << c;
  for (int k = 1; k < kMaxSegments; ++k)
    EXPECT_FALSE(segfile::ofName(segments::nameOf(test::ShippedSegment::name(), k)).exists)
        << "segment " << k << " outlived its last instance";
}

} // namespace
