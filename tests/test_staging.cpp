// Staging operations on one instance: history, lock, names, snapshot, commit and the idle tick.
#include "plug_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using stage::Mode;
using test::commit;
using test::PlugHost;

namespace {

struct Staging : ::testing::Test {
  Kelvorra k{iplug::InstanceInfo{}};

  kelvorra::PersistedState state() {
    std::lock_guard<std::mutex> lock(k.stateLock);
    return k.persisted;
  }
  bool newest() {
    std::lock_guard<std::mutex> lock(k.stateLock);
    return k.showingNewest;
  }
  // What the audio thread would apply next.
  kelvorra::StoredResult boxed() {
    kelvorra::StoredResult r;
    EXPECT_TRUE(k.resultBox.tryLoad(r));
    return r;
  }
};

TEST_F(Staging, NewInstanceDefaults) {
  EXPECT_EQ(k.NParams(), 5);
  struct Def { const char* name; double def, min, max, step; const char* label; };
  const Def defs[] = {{"Trim", 0, -24, 24, 0.1, "dB"},
                      {"Sustained target", -18, -30, -6, 0.5, "dB"},
                      {"Percussive target", -25, -40, -10, 0.5, "dB"},
                      {"Peak ceiling", -1, -12, 0, 0.5, "dB"},
                      {"Capture length", 4, 1, 10, 0.5, "s"}};
  for (int i = 0; i < 5; ++i) {
    const iplug::IParam* p = k.GetParam(i);
    EXPECT_STREQ(p->GetName(), defs[i].name);
    EXPECT_EQ(p->Value(), defs[i].def) << defs[i].name;
    EXPECT_EQ(p->GetMin(), defs[i].min) << defs[i].name;
    EXPECT_EQ(p->GetMax(), defs[i].max) << defs[i].name;
    EXPECT_EQ(p->GetStep(), defs[i].step) << defs[i].name;
    EXPECT_STREQ(p->GetLabel(), defs[i].label);
    EXPECT_EQ(p->Unit(), iplug::IParam::kUnitCustom);
  }
  EXPECT_EQ(k.GetEditorWidth(), 720);
  EXPECT_EQ(k.GetEditorHeight(), 440);
  const stage::Settings s = k.settingsNow();
  EXPECT_EQ(s.lengthSec, 4);
  EXPECT_EQ(s.sustainedDb, -18);
  EXPECT_EQ(s.percussiveDb, -25);
  EXPECT_EQ(s.ceilingDb, -1);
  EXPECT_EQ(s.mode, Mode::Auto);
  kelvorra::StoredResult r;
  uint64_t seq = 0;
  EXPECT_TRUE(k.resultBox.tryLoad(r, &seq)) << "the empty measurement is stored at construction";
  EXPECT_EQ(r.valid, 0u);
  const Snapshot snap = k.snapshot();
  EXPECT_FALSE(snap.result.ok);
  EXPECT_EQ(snap.name, "Instance 1") << "the first instance takes slot 0";
  EXPECT_FALSE(k.hostDirty);
}

TEST_F(Staging, ParameterValuesAreLimitedToTheirRangeOnly) {
  struct Case { int idx; double set, want; };
  const Case cases[] = {
      {kelvorra::kTrim, 99, 24},
      {kelvorra::kTrim, -1e300, -24},
      {kelvorra::kTrim, 1.26, 1.26},
      {kelvorra::kTrim, INFINITY, 24},
      {kelvorra::kSustainedTarget, -6.2, -6.2},
      {kelvorra::kSustainedTarget, -5.9, -6},
      {kelvorra::kPercussiveTarget, -41, -40},
      {kelvorra::kPeakCeiling, -0.74, -0.74},
      {kelvorra::kCaptureLength, 0, 1},
      {kelvorra::kCaptureLength, 10.3, 10},
      {kelvorra::kCaptureLength, 2.2, 2.2},
  };
  for (const Case& c : cases) {
    k.GetParam(c.idx)->Set(c.set);
    EXPECT_DOUBLE_EQ(k.GetParam(c.idx)->Value(), c.want) << k.GetParam(c.idx)->GetName() << " set " << c.set;
  }
  k.GetParam(kelvorra::kTrim)->Set(2.5);
  k.GetParam(kelvorra::kTrim)->Set(NAN);
  EXPECT_EQ(k.GetParam(kelvorra::kTrim)->Value(), 2.5) << "a NaN is not a value";
}

TEST_F(Staging, HistoryTable) {
  const stage::Analysis c1 = test::analysis(-30, -10, Mode::Sustained);
  const stage::Analysis c2 = test::analysis(-20, -5, Mode::Percussive, 0.2, 30);
  const stage::Analysis c3 = test::analysis(-25, -6, Mode::Sustained);
  const kelvorra::StoredResult none{};
  const auto s1 = kelvorra::storedFrom(c1), s2 = kelvorra::storedFrom(c2), s3 = kelvorra::storedFrom(c3);
  auto same = [](const kelvorra::StoredResult& a, const kelvorra::StoredResult& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  };
  struct Row { const char* step; std::function<void()> act; kelvorra::StoredResult cur, prev; int hasPrev; bool newest; };
  const Row rows[] = {
      {"new instance", [] {}, none, none, 0, false},
      {"commit C1", [&] { commit(k, c1); }, s1, none, 1, true},
      {"revert", [&] { k.revert(); }, none, s1, 1, false},
      {"revert again", [&] { k.revert(); }, s1, none, 1, true},
      {"commit C2", [&] { commit(k, c2); }, s2, s1, 1, true},
      {"revert, then commit C3", [&] { k.revert(); commit(k, c3); }, s3, s1, 1, true},
  };
  for (const Row& r : rows) {
    r.act();
    const kelvorra::PersistedState st = state();
    EXPECT_TRUE(same(st.current, r.cur)) << r.step;
    EXPECT_TRUE(same(st.previous, r.prev)) << r.step;
    EXPECT_EQ(st.hasPrevious, r.hasPrev) << r.step;
    EXPECT_EQ(newest(), r.newest) << r.step;
    EXPECT_TRUE(same(boxed(), r.cur)) << r.step << ": the audio thread is handed what is staged";
  }
}

TEST_F(Staging, RevertTakesTheGainBackToTrimOnlyAndAgainToTheCapture) {
  PlugHost h;
  h.k.GetParam(kelvorra::kTrim)->Set(1);
  commit(h.k, test::analysis(-30, -20, Mode::Sustained));
  h.block(32, test::sine(-30));
  EXPECT_NEAR(20 * std::log10(h.k.gainTarget), 13, 1e-9);
  h.k.revert();
  h.block(32, test::sine(-30));
  EXPECT_NEAR(20 * std::log10(h.k.gainTarget), 1, 1e-9);
  EXPECT_DOUBLE_EQ(h.k.snapshot().stagedGainDb, 0);
  h.k.revert();
  h.block(32, test::sine(-30));
  EXPECT_NEAR(20 * std::log10(h.k.gainTarget), 13, 1e-9);
}

TEST_F(Staging, RevertOnANewInstanceDoesNothing) {
  k.revert();
  EXPECT_FALSE(k.hostDirty);
  EXPECT_FALSE(k.snapshot().canRevert);
}

TEST_F(Staging, LockRefusesCaptureModeAndRevertButTargetsStillAct) {
  commit(k, test::analysis(-30, -20, Mode::Sustained));
  k.OnIdle();
  k.setLocked(true);
  EXPECT_TRUE(k.locked());
  EXPECT_TRUE(k.hostDirty.exchange(false));

  const uint32_t starts = k.captureRequests;
  k.requestCapture();
  EXPECT_EQ(k.captureRequests, starts);
  EXPECT_EQ(k.snapshot().listening, 0u);
  k.setMode(Mode::Percussive);
  k.revert();
  EXPECT_FALSE(k.hostDirty) << "refusals change nothing";
  const kelvorra::PersistedState st = state();
  EXPECT_EQ(st.mode, 0);
  EXPECT_EQ(st.current.valid, 1u);

  EXPECT_NEAR(k.snapshot().stagedGainDb, 12, 1e-6);
  k.GetParam(kelvorra::kSustainedTarget)->Set(-20);
  EXPECT_NEAR(k.snapshot().stagedGainDb, 10, 1e-6) << "targets still act on a locked track";

  k.setLocked(true);
  EXPECT_FALSE(k.hostDirty) << "locking a locked track changes nothing";
  k.setLocked(false);
  EXPECT_TRUE(k.hostDirty);
  k.requestCapture();
  EXPECT_EQ(k.snapshot().listening, 1u);
}

TEST_F(Staging, LockingCancelsAListeningCapture) {
  PlugHost h;
  h.k.requestCapture();
  h.block(4800, test::sine(-20));
  ASSERT_EQ(h.k.captureState, 1);
  h.k.setLocked(true);
  EXPECT_EQ(h.k.snapshot().listening, 0u);
  h.block(480, test::sine(-20));
  EXPECT_EQ(h.k.captureState, 0);
}

TEST_F(Staging, ACaptureFinishingBeforeTheLockIsDroppedAtCommitUnlessUnlockedAgain) {
  for (bool unlockAgain : {false, true}) {
    PlugHost h;
    h.k.GetParam(kelvorra::kCaptureLength)->Set(1);
    h.k.requestCapture();
    while (!h.k.pendingReady) h.block(512, test::sine(-20));  // finished, not yet committed
    h.k.setLocked(true);
    if (unlockAgain) h.k.setLocked(false);
    h.k.OnIdle();
    EXPECT_FALSE(h.k.pendingReady);
    EXPECT_EQ(h.k.snapshot().result.ok, unlockAgain) << (unlockAgain ? "unlocked again" : "locked");
  }
}

TEST_F(Staging, ModeIsClampedAndMarksTheStateChanged) {
  struct Case { int set; Mode want; };
  for (const Case& c : {Case{1, Mode::Percussive}, Case{-3, Mode::Auto}, Case{9, Mode::Sustained}, Case{2, Mode::Sustained}}) {
    k.hostDirty = false;
    k.setMode(Mode(c.set));
    EXPECT_EQ(k.snapshot().mode, c.want) << c.set;
    EXPECT_EQ(k.settingsNow().mode, c.want) << c.set;
    EXPECT_TRUE(k.hostDirty) << "also when unchanged";
  }
}

TEST_F(Staging, ForcedModeKeepsTheHeardClass) {
  commit(k, test::analysis(-30, -20, Mode::Sustained));
  k.setMode(Mode::Percussive);
  const Snapshot snap = k.snapshot();
  EXPECT_EQ(snap.result.targetKind, Mode::Percussive);
  EXPECT_EQ(snap.result.soundClass, Mode::Sustained);
  EXPECT_DOUBLE_EQ(snap.result.targetDb, -25);
  EXPECT_NEAR(snap.stagedGainDb, 5, 1e-6);
}

TEST_F(Staging, SnapshotFollowsATargetChangeAtOnce) {
  commit(k, test::analysis(-30, -10, Mode::Sustained));
  const kelvorra::PersistedState before = state();
  EXPECT_NEAR(k.snapshot().result.gainDb, 9, 1e-6) << "held: -1 - (-10)";
  EXPECT_TRUE(k.snapshot().result.peakHeld);
  k.GetParam(kelvorra::kSustainedTarget)->Set(-24);
  const Snapshot snap = k.snapshot();
  EXPECT_NEAR(snap.result.gainDb, 6, 1e-6);
  EXPECT_NEAR(snap.stagedGainDb, 6, 1e-6);
  EXPECT_FALSE(snap.result.peakHeld);
  EXPECT_EQ(std::memcmp(&before, &k.persisted, sizeof before), 0) << "the stored measurement does not change";
}

TEST_F(Staging, CaptureTwiceCancels) {
  k.requestCapture();
  EXPECT_EQ(k.snapshot().listening, 1u);
  EXPECT_EQ(k.snapshot().progress, 0.0f);
  const uint32_t cancels = k.cancelRequests;
  k.requestCapture();
  EXPECT_EQ(k.snapshot().listening, 0u);
  EXPECT_EQ(k.cancelRequests, cancels + 1);
  EXPECT_EQ(k.captureRequests, 1u);
}

TEST_F(Staging, UnusableResultsAreDroppedAtCommit) {
  stage::Analysis failed{};  // too little sound
  stage::Analysis nonFinite = test::analysis(-30, -10, Mode::Sustained);
  nonFinite.spread = NAN;
  stage::Analysis infiniteGain = test::analysis(-30, -10, Mode::Sustained);
  infiniteGain.gainDb = INFINITY;
  for (const stage::Analysis& a : {failed, nonFinite, infiniteGain}) {
    commit(k, a);
    EXPECT_FALSE(k.pendingReady);
    EXPECT_EQ(state().hasPrevious, 0);
    EXPECT_FALSE(k.hostDirty);
  }
}

TEST_F(Staging, Names) {
  k.setHostTrackName("Bass DI");
  EXPECT_EQ(k.displayName(), "Bass DI");
  const std::string n39(39, 'x'), n40(40, 'y');
  k.setUserName(n39);
  EXPECT_EQ(k.displayName(), n39);
  k.hostDirty = false;
  k.setUserName(n40);
  EXPECT_EQ(k.displayName(), n39) << "40 bytes are refused and the old name stays";
  EXPECT_FALSE(k.hostDirty);
  k.setUserName("\t  " + n39 + "  ");
  EXPECT_EQ(k.displayName(), n39) << "padding does not count";
  k.setUserName("Kick");
  k.setUserName("  Bass DI \t");
  EXPECT_EQ(k.displayName(), "Bass DI") << "the host's name clears the user's name";
  EXPECT_EQ(state().userName[0], '\0');
  k.setUserName("Kick in");
  k.setUserName("Sn");
  const kelvorra::PersistedState st = state();
  EXPECT_STREQ(st.userName, "Sn");
  for (size_t i = 3; i < sizeof st.userName; ++i) EXPECT_EQ(st.userName[i], '\0') << "byte " << i;
  k.setUserName("   ");
  EXPECT_EQ(k.displayName(), "Bass DI");
  k.setHostTrackName("");
  EXPECT_EQ(k.displayName(), "Instance 1");
}

TEST(Registry, NumbersInstancesBySlotAndNamesOneWithoutASlotThisInstance) {
  Kelvorra a{iplug::InstanceInfo{}}, b{iplug::InstanceInfo{}};
  EXPECT_EQ(a.displayName(), "Instance 1");
  EXPECT_EQ(b.displayName(), "Instance 2");
  const std::string name = stage::shm::Client::segmentName();
  stage::shm::Client::setSegmentNameForTests("no/such/segment");  // cannot be created or opened
  Kelvorra alone{iplug::InstanceInfo{}};
  stage::shm::Client::setSegmentNameForTests(name);
  EXPECT_EQ(alone.displayName(), "This instance");
  EXPECT_EQ(alone.client.slotIndex(), -1);
}

TEST_F(Staging, IdleTickCommitsAndTellsTheHostOnce) {
  PlugHost h;
  h.k.requestCapture();
  h.runCapture(test::sine(-20));
  const Snapshot snap = h.k.snapshot();
  ASSERT_TRUE(snap.result.ok);
  EXPECT_EQ(snap.result.soundClass, Mode::Sustained);
  EXPECT_NEAR(snap.result.rmsDb, -20, 0.01);
  EXPECT_NEAR(snap.result.peakDb, -17, 0.02);
  EXPECT_NEAR(snap.stagedGainDb, 2, 0.02);
  EXPECT_EQ(snap.listening, 0u);
  EXPECT_FALSE(h.k.hostDirty) << "the tick that committed told the host";
  EXPECT_TRUE(snap.canRevert);
}

TEST_F(Staging, IdleTimerDrivesTheTick) {
  commit(k, test::analysis(-30, -10, Mode::Sustained));  // leaves hostDirty set
  {
    std::lock_guard<std::mutex> lock(k.pendingLock);
    k.pendingResult = test::analysis(-20, -10, Mode::Sustained);
    k.pendingReady = true;
  }
  k.StartIdleTimer();
  for (int i = 0; i < 500 && k.pendingReady; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  k.StopIdleTimer();
  EXPECT_FALSE(k.pendingReady);
  EXPECT_NEAR(state().current.rmsDb, -20, 1e-6);
}

}  // namespace

namespace {

TEST(EditorSize, ConstrainKeepsTheAspectAndTheWidthLimits) {
  Kelvorra k{iplug::InstanceInfo{}};
  struct Case { int w, h, wantW, wantH; bool allowed; };
  // Taller than 720:440 is more list rows at the width's scale, up to 58 rows more (24 units each).
  const Case cases[] = {{400, 300, 504, 308, false},     {720, 440, 720, 440, true},
                        {1000, 700, 1000, 700, true},    {1000, 500, 1000, 611, false},
                        {720, 1832, 720, 1832, true},    {720, 1833, 720, 1832, false},
                        {3000, 2000, 2304, 2000, false}, {504, 308, 504, 308, true},
                        {2304, 1408, 2304, 1408, true},  {1000, 611, 1000, 611, true},
                        {1000, 9000, 1000, 2544, false}};
  for (const Case& c : cases) {
    int w = c.w, h = c.h;
    EXPECT_EQ(k.ConstrainEditorResize(w, h), c.allowed) << c.w << "x" << c.h;
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
  }
}

TEST(EditorSize, RequestStoresTheSizeAndAsksTheHostUnlessCubase) {
  for (const char* hostName : {"Bitwig Studio", "Cubase Pro", "Nuendo"}) {
    Kelvorra k{iplug::InstanceInfo{}};
    k.SetHost(hostName, 0);
    const bool takes = std::string(hostName) == "Bitwig Studio";
    EXPECT_EQ(k.hostTakesUIThreadResize(), takes) << hostName;
    EXPECT_TRUE(k.requestEditorResize(1000, 999)) << hostName;
    EXPECT_EQ(k.editorWidth.load(), 1000);
    EXPECT_EQ(k.editorHeight.load(), 999) << "a taller window is kept: it holds more rows";
    EXPECT_EQ(k.GetEditorWidth(), 1000) << "the framework's size follows either way";
    EXPECT_EQ(k.GetEditorHeight(), 999);
    EXPECT_FALSE(k.requestEditorResize(1000, 999)) << "the same size again changes nothing";
    EXPECT_TRUE(k.requestEditorResize(1000, 5));
    EXPECT_EQ(k.editorHeight.load(), 611) << "never shorter than the design's proportions";
    EXPECT_TRUE(k.requestEditorResize(100, 100));
    EXPECT_EQ(k.editorWidth.load(), 504);
    EXPECT_EQ(k.editorHeight.load(), 308);
  }
}

}  // namespace
