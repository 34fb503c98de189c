// Instances meeting in one segment, each driven by its own registry tick at a chosen time: names
// and the published status, row commands, the machine-wide commands, renames and Lock all.
#include "plug_fixture.hpp"
#include "segment_fixture.hpp"
#include "stage/shm/Registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bip = boost::interprocess;
using namespace stage::shm;
using stage::Mode;
using test::analysis;
using test::commit;

namespace {

// Each test gets a segment of its own (named after the process's and the test's), so no test
// depends on what another left behind, even when one process runs them all.
struct Instances : test::SegmentPerTest {
  // Instances open the registry with the real clock when they are made; ticks use times near it.
  int64_t t0 = int64_t(std::time(nullptr));

  // Each call builds a new instance, which opens the registry as it is made and takes the lowest
  // free slot. The order of make() calls in a test therefore decides each instance's slot and
  // name. Resetting the pointer closes the instance and frees its slot.
  static std::unique_ptr<Kelvorra> make() { return std::make_unique<Kelvorra>(iplug::InstanceInfo{}); }
  // The idle callback's first two steps, at a chosen time.
  static void tick(Kelvorra& k, int64_t now) {
    // Pending changes are committed before runRemote, so whatever the host or editor staged since
    // the last tick is in place before remote commands act on it and before the status is
    // published.
    k.commitPending();
    // The time is passed in rather than read from the clock, so a test can place a tick exactly;
    // for example, a tick at t0 + 61 sees a Capture all pressed at t0 as 61 seconds old.
    k.runRemote(now);
  }
  // This is the instance's own slot in the mapped segment, found from the index its client holds.
  // Tests read and write this slot's words directly to act as a foreign writer.
  static Slot* ownSlot(const Kelvorra& k) { return k.client.slotAt(k.client.slotIndex()); }
  static Header* header(const Kelvorra& k) { return k.client.header(); }
  // What the instance published, loaded as any reader would.
  static kelvorra::SlotStatus published(const Kelvorra& k) {
    // The status is zero-initialised, so a failed tryLoad still returns a value. The EXPECT
    // records the failure, and the later field checks then compare against zeros instead of
    // reading garbage.
    kelvorra::SlotStatus st{};
    const Slot* s = ownSlot(k);
    EXPECT_TRUE(s && s->status.tryLoad(st)) << "nothing published";
    return st;
  }
  // A row command from another instance's editor, addressed with the owner id it listed.
  static bool post(const Kelvorra& from, const Kelvorra& to, Cmd cmd, uint8_t argument) {
    // Both the slot index and the owner id listed for it are passed. postCommand can then refuse a
    // slot whose owner has changed since the row was read, as PostsToASlotThatChangedOwner checks.
    return postCommand(from.client, to.client.slotIndex(), to.client.ownerId, cmd, argument);
  }
  static kelvorra::PersistedState state(const Kelvorra& k) {
    // The persisted state is copied while stateLock is held, and returned by value. The lock is
    // released before the caller looks at any field.
    std::lock_guard<std::mutex> lock(k.stateLock);
    return k.persisted;
  }
};

// ---- names and status ----------------------------------------------------------------------------

TEST_F(Instances, NamesFollowTheSlotAndAnInstanceWithoutOneIsThisInstance) {
  // a takes slot 0 and b takes slot 1, so their names are the slot index plus one.
  auto a = make(), b = make();
  EXPECT_EQ(a->displayName(), "Instance 1");
  EXPECT_EQ(b->displayName(), "Instance 2");
  a.reset();
  auto c = make();
  EXPECT_EQ(c->displayName(), "Instance 1") << "the freed slot 0 is the lowest free one";

  // With an unusable segment name, the instance starts without a slot and falls back to "This
  // instance". The real name is restored before the tick, so the retry reaches this test's
  // segment.
  Client::setSegmentNameForTests("no/such/segment"); // can be neither created nor opened
  auto alone = make();
  Client::setSegmentNameForTests(name);
  EXPECT_EQ(alone->displayName(), "This instance");
  // Slots 0 (now held by c) and 1 (held by b) are taken. The retry therefore lands in slot 2, and
  // the name becomes "Instance 3".
  tick(*alone, t0); // the first tick retries at once
  EXPECT_EQ(alone->displayName(), "Instance 3");
}

TEST_F(Instances, TheTickPublishesTheInstancesStatus) {
  // Each row is one setup plus every status field it should publish. The third row has a trim of
  // -3 and a gainDb of 5, which shows that the trim is kept out of the published gain.
  struct Case {
    const char* what;
    bool captured;
    stage::Analysis result;
    Mode mode;
    double trim;
    bool lock, listen;
    uint32_t soundClass, targetKind;
    float targetDb, gainDb;
    uint32_t peakHeld, closeCall;
  };
  const Case cases[] = {
      {"nothing captured", false, {}, Mode::Auto, 0, false, false, 0, 0, 0, 0, 0, 0},
      {"sustained, held by the ceiling, listening again", true, analysis(-30, -10, Mode::Sustained, 0.9, 2),
       Mode::Auto, 1.5, false, true, 2, 2, -18, 9, 1, 0},
      {"percussive forced to sustained, a close call, locked", true,
       analysis(-28, -6, Mode::Percussive, 0.45, 11), Mode::Sustained, -3, true, false, 1, 2, -18, 5, 1, 1},
      {"percussive, clear of the ceiling", true, analysis(-30, -20, Mode::Percussive, 0.2, 20), Mode::Auto, 0,
       false, false, 1, 1, -25, 5, 0, 0},
  };
  // Each case builds its own instance, and the previous one is destroyed at the end of the loop
  // body. Each is therefore alone in the segment and publishes as "Instance 1".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = make();
    k->setMode(c.mode);
    if (c.captured) commit(*k, c.result);
    k->GetParam(kelvorra::kTrim)->Set(c.trim);
    if (c.lock) k->setLocked(true);
    if (c.listen) k->startCapture(0);

    LiveSlot rows[kMaxInstances];
    // A slot is listed only once a status has been stored in it, so the count is 0 before the
    // first tick and 1 after it.
    EXPECT_EQ(readLiveSlots(k->client, t0, rows), 0) << "nothing is listed before the first publication";
    tick(*k, t0);
    ASSERT_EQ(readLiveSlots(k->client, t0, rows), 1);
    EXPECT_EQ(rows[0].owner, k->client.ownerId);

    const kelvorra::SlotStatus st = published(*k);
    EXPECT_STREQ(st.name, "Instance 1");
    EXPECT_EQ(st.mode, uint32_t(c.mode));
    EXPECT_EQ(st.listening, c.listen ? 1u : 0u);
    EXPECT_EQ(st.progress, 0.0f);
    EXPECT_EQ(st.hasResult, c.captured ? 1u : 0u);
    EXPECT_EQ(st.soundClass, c.soundClass);
    EXPECT_EQ(st.targetKind, c.targetKind);
    EXPECT_FLOAT_EQ(st.rmsDb, float(c.result.rmsDb));
    EXPECT_FLOAT_EQ(st.peakDb, float(c.result.peakDb));
    EXPECT_FLOAT_EQ(st.targetDb, c.targetDb);
    EXPECT_FLOAT_EQ(st.gainDb, c.gainDb) << "the staged gain, without the trim";
    EXPECT_FLOAT_EQ(st.trimDb, float(c.trim));
    EXPECT_EQ(st.peakHeld, c.peakHeld);
    EXPECT_EQ(st.canRevert, c.captured ? 1u : 0u);
    EXPECT_EQ(st.closeCall, c.closeCall);
    // No Capture all is ever posted here, so neither Capture-all flag can be set.
    EXPECT_EQ(st.inLastAll, 0u);
    EXPECT_EQ(st.onLastAllResult, 0u);
    EXPECT_EQ(st.locked, c.lock ? 1u : 0u);
  }
}

// The published name box holds 40 bytes, so a 50-byte name is cut to 39 bytes and the last byte is
// the terminating NUL.
TEST_F(Instances, ALongDisplayNameIsPublishedAsItsFirst39BytesAndANul) {
  auto k = make();
  const std::string fifty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  ASSERT_EQ(fifty.size(), 50u);
  k->setHostTrackName(fifty);
  // The instance's own display name keeps all 50 bytes; only the published copy is cut.
  EXPECT_EQ(k->displayName(), fifty);
  tick(*k, t0);
  kelvorra::SlotStatus st{};
  ASSERT_TRUE(ownSlot(*k)->status.tryLoad(st));
  EXPECT_EQ(std::string(st.name, 39), fifty.substr(0, 39));
  EXPECT_EQ(st.name[39], '\0');
}

// An idle tick leaves the box alone (readers that skip an unchanged box skip it); whatever the
// status is made from, changed by any path, is in the box after the next tick, and so is our own
// status after anything else wrote over it.
TEST_F(Instances, TheStatusIsStoredAgainExactlyWhenItChangedOrWasWrittenOver) {
  // Each case pairs a change, made through some path into the instance or straight into its box,
  // with a check that the next published status shows it.
  struct Case {
    const char* what;
    std::function<void(Kelvorra&)> change;
    std::function<bool(const kelvorra::SlotStatus&)> shows;
  };
  // This returns raw bytes of the stored status, reached without going through the box's sequence.
  // A write through it leaves the sequence even but the content wrong.
  const auto bytesOf = [](Kelvorra& k) { return reinterpret_cast<uint8_t*>(&ownSlot(k)->status.value); };
  // The last two cases damage the box rather than the instance: one changes a name byte with the
  // sequence kept, and one leaves the sequence odd. In both, the next tick must store the real
  // status again.
  const Case cases[] = {
      {"the host sets the sustained target",
       [](Kelvorra& k) { k.GetParam(kelvorra::kSustainedTarget)->Set(-12); },
       [](const kelvorra::SlotStatus& st) { return st.targetDb == -12.0f; }},
      {"the host sets the trim", [](Kelvorra& k) { k.GetParam(kelvorra::kTrim)->Set(2.5); },
       [](const kelvorra::SlotStatus& st) { return st.trimDb == 2.5f; }},
      {"the mode", [](Kelvorra& k) { k.setMode(Mode::Percussive); },
       [](const kelvorra::SlotStatus& st) { return st.mode == uint32_t(Mode::Percussive); }},
      {"a lock", [](Kelvorra& k) { k.setLocked(true); },
       [](const kelvorra::SlotStatus& st) { return st.locked == 1; }},
      {"a rename", [](Kelvorra& k) { k.setUserName("Bass"); },
       [](const kelvorra::SlotStatus& st) { return std::string(st.name) == "Bass"; }},
      {"the host's track name", [](Kelvorra& k) { k.setHostTrackName("Vox"); },
       [](const kelvorra::SlotStatus& st) { return std::string(st.name) == "Vox"; }},
      {"a capture asked for", [](Kelvorra& k) { k.startCapture(0); },
       [](const kelvorra::SlotStatus& st) { return st.listening == 1; }},
      {"a new measurement", [](Kelvorra& k) { commit(k, analysis(-20, -8, Mode::Sustained)); },
       [](const kelvorra::SlotStatus& st) { return st.rmsDb == -20.0f && st.canRevert == 1; }},
      {"a revert", [](Kelvorra& k) { k.revert(); },
       [](const kelvorra::SlotStatus& st) { return st.rmsDb == -24.0f; }},
      {"a byte of the name written over, the sequence kept", [&](Kelvorra& k) { bytesOf(k)[0] = 'X'; },
       [](const kelvorra::SlotStatus& st) { return std::string(st.name) == "Instance 1"; }},
      {"a writer that stopped mid-write", [](Kelvorra& k) { word(ownSlot(k)->status.seq).fetch_add(1); },
       [](const kelvorra::SlotStatus& st) { return std::string(st.name) == "Instance 1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = make();
    commit(*k, analysis(-30, -10, Mode::Sustained)); // a measurement to revert to and re-target
    commit(*k, analysis(-24, -10, Mode::Sustained));
    // After two commits and a revert, the current measurement is -30 and -24 is the one to swap
    // back to. That is why the revert case expects -24.
    k->revert(); // back at the first: a new one and a revert both show
    tick(*k, t0);
    // A nonzero sequence shows that the first tick stored something; later checks compare against
    // it to count stores.
    const uint64_t first = ownSlot(*k)->status.sequence();
    ASSERT_NE(first, 0u);
    tick(*k, t0);
    // A repeated tick, and a tick one second later, must both leave the sequence alone. Neither a
    // tick by itself nor the clock moving may cause a store.
    tick(*k, t0 + 1);
    EXPECT_EQ(ownSlot(*k)->status.sequence(), first) << "stored again with nothing changed";

    c.change(*k);
    tick(*k, t0 + 1);
    EXPECT_TRUE(c.shows(published(*k))) << "not in the box after the next tick";
    const uint64_t after = ownSlot(*k)->status.sequence();
    // An even sequence means the store completed. The mid-write case left it odd, and the tick
    // must end on an even value.
    EXPECT_EQ(after % 2, 0u);
    tick(*k, t0 + 2);
    // While listening, capture progress can change between ticks, so the no-second-store check is
    // skipped for that case.
    if (std::string(c.what) != "a capture asked for") { // a listening capture's progress may move
      EXPECT_EQ(ownSlot(*k)->status.sequence(), after) << "stored again after the change was out";
    }
  }
}

// ---- row commands ---------------------------------------------------------------------------------

TEST_F(Instances, EachCommandWordIsExecutedOnceByTheTargetsTick) {
  struct Case {
    const char* what;
    uint8_t code, argument;
    bool locked;
    Mode mode;
    bool lockedAfter;
    uint32_t captures, cancels;
    float rmsDb;
  };
  // The target holds two captures (-30 dB, then -20 dB), so Revert has something to swap back to.
  const Case cases[] = {
      {"SetMode", 1, 1, false, Mode::Percussive, false, 0, 0, -20},
      {"SetMode out of range is clamped", 1, 9, false, Mode::Sustained, false, 0, 0, -20},
      {"SetMode on a locked track", 1, 2, true, Mode::Auto, true, 0, 0, -20},
      {"Capture", 2, 0, false, Mode::Auto, false, 1, 0, -20},
      {"Capture on a locked track", 2, 0, true, Mode::Auto, true, 0, 0, -20},
      {"Cancel", 3, 0, false, Mode::Auto, false, 0, 1, -20},
      {"Cancel on a locked track", 3, 0, true, Mode::Auto, true, 0, 1, -20},
      {"Revert", 4, 0, false, Mode::Auto, false, 0, 0, -30},
      {"Revert on a locked track", 4, 0, true, Mode::Auto, true, 0, 0, -20},
      {"Lock in the command word", 5, 1, false, Mode::Auto, false, 0, 0, -20},
      {"an unknown code", 9, 1, false, Mode::Auto, false, 0, 0, -20},
  };
  // The cases are worked through the code as follows. Argument 9 for SetMode is clamped to the
  // highest mode, Sustained (2). A locked target refuses SetMode, Capture and Revert but still
  // runs Cancel. Code 5 in the command word and the unknown code 9 change nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = make(), poster = make();
    commit(*target, analysis(-30, -10, Mode::Sustained));
    commit(*target, analysis(-20, -10, Mode::Sustained));
    if (c.locked) target->setLocked(true);
    tick(*target, t0);
    const uint32_t captures = target->captureRequests, cancels = target->cancelRequests;

    Slot* s = ownSlot(*target);
    // Codes 1 to 4 go through postCommand. Other codes are written into the word directly, with
    // the next sequence number, so the target sees them as new.
    if (c.code >= 1 && c.code <= 4) {
      ASSERT_TRUE(post(*poster, *target, Cmd(c.code), c.argument));
    } else { // codes that postCommand never puts into this word: a foreign writer's
      const uint64_t old = load(s->command);
      store(s->command, mailboxWord(mailboxSequence(old) + 1, Cmd(c.code), c.argument));
    }
    // The lock word lives apart from the command word, and a row command must not touch it.
    EXPECT_EQ(load(s->lockCommand), 0u) << "the lock word is not disturbed";
    // The second tick finds the sequence already seen, so the capture and cancel counts prove each
    // word ran exactly once.
    for (int n = 0; n < 2; ++n) tick(*target, t0 + n); // the second tick finds nothing new

    const kelvorra::PersistedState ps = state(*target);
    EXPECT_EQ(Mode(ps.mode), c.mode);
    EXPECT_EQ(ps.locked != 0, c.lockedAfter);
    EXPECT_FLOAT_EQ(ps.current.rmsDb, c.rmsDb);
    EXPECT_EQ(target->captureRequests - captures, c.captures);
    EXPECT_EQ(target->cancelRequests - cancels, c.cancels);
    if (c.captures) {
      EXPECT_EQ(target->requestedGen, 0u) << "a single capture carries no generation";
    }
    // The word counts as consumed, whatever its code, once seenCommand matches its sequence.
    EXPECT_EQ(target->client.seenCommand, mailboxSequence(load(s->command)));
    EXPECT_EQ(published(*target).mode, uint32_t(c.mode)) << "published in the same tick";
  }
}

TEST_F(Instances, OnlyTheLastPostBeforeATickIsExecuted) {
  auto target = make(), poster = make();
  tick(*target, t0);
  Slot* s = ownSlot(*target);
  // seen is the sequence the target has already consumed; each post below advances it by one.
  const uint32_t seen = target->client.seenCommand;

  ASSERT_TRUE(post(*poster, *target, Cmd::SetMode, 1));
  ASSERT_TRUE(post(*poster, *target, Cmd::SetMode, 2));
  // The mailbox is a single word. The second post overwrites the first, leaving sequence seen + 2
  // and argument 2, so SetMode 1 is never seen.
  EXPECT_EQ(load(s->command), mailboxWord(seen + 2, Cmd::SetMode, 2)) << "one sequence step per post";
  // hostDirty is cleared first, so the check below shows that executing a command marks the state
  // for the host.
  target->hostDirty = false;
  tick(*target, t0);
  EXPECT_EQ(Mode(state(*target).mode), Mode::Sustained);
  EXPECT_EQ(target->client.seenCommand, seen + 2);
  EXPECT_TRUE(target->hostDirty);
  EXPECT_EQ(published(*target).mode, 2u);

  // A capture overwritten by a later post never runs.
  const uint32_t captures = target->captureRequests;
  // The Capture is overwritten by the SetMode before any tick, so the capture count must stay the
  // same.
  ASSERT_TRUE(post(*poster, *target, Cmd::Capture, 0));
  ASSERT_TRUE(post(*poster, *target, Cmd::SetMode, 1));
  tick(*target, t0 + 1);
  EXPECT_EQ(Mode(state(*target).mode), Mode::Percussive);
  EXPECT_EQ(target->captureRequests, captures);

  // The sequence wraps at 2^32 and the wrapped post still differs from the last one seen.
  store(s->command, mailboxWord(0xFFFFFFFF, Cmd::None, 0));
  tick(*target, t0 + 2);
  EXPECT_EQ(target->client.seenCommand, 0xFFFFFFFFu);
  ASSERT_TRUE(post(*poster, *target, Cmd::SetMode, 0));
  EXPECT_EQ(load(s->command), mailboxWord(0, Cmd::SetMode, 0));
  tick(*target, t0 + 3);
  EXPECT_EQ(Mode(state(*target).mode), Mode::Auto);
  // None of the posts above is a Lock, so the lock word is still 0.
  EXPECT_EQ(load(s->lockCommand), 0u);
}

TEST_F(Instances, ALockPostedWithACaptureRunsFirstAndRefusesIt) {
  // Lock and Capture are in separate words and both are pending at the tick. Running the lock word
  // first refuses the capture in either posting order.
  for (const bool lockPostedFirst : {true, false}) {
    SCOPED_TRACE(lockPostedFirst ? "Lock posted first" : "Capture posted first");
    auto target = make(), poster = make();
    tick(*target, t0);
    const uint32_t captures = target->captureRequests;
    if (lockPostedFirst) {
      ASSERT_TRUE(post(*poster, *target, Cmd::Lock, 1));
    }
    ASSERT_TRUE(post(*poster, *target, Cmd::Capture, 0));
    if (!lockPostedFirst) {
      ASSERT_TRUE(post(*poster, *target, Cmd::Lock, 1));
    }
    // Before the tick each word holds its own command, so posting order leaves nothing for the
    // tick to tell apart.
    EXPECT_EQ(mailboxCode(load(ownSlot(*target)->lockCommand)), uint8_t(Cmd::Lock));
    EXPECT_EQ(mailboxCode(load(ownSlot(*target)->command)), uint8_t(Cmd::Capture));
    tick(*target, t0);
    EXPECT_TRUE(target->locked());
    EXPECT_EQ(target->captureRequests, captures);
    const kelvorra::SlotStatus st = published(*target);
    EXPECT_EQ(st.locked, 1u);
    EXPECT_EQ(st.listening, 0u);
  }
}

TEST_F(Instances, CommandsLeftForAFormerOwnerAreNotExecutedByTheNext) {
  auto former = make(), poster = make();
  tick(*former, t0);
  // Slot 0 is asserted for both instances, so the posts left in it are reached by the next owner
  // of that slot.
  ASSERT_EQ(former->client.slotIndex(), 0);
  ASSERT_TRUE(post(*poster, *former, Cmd::SetMode, 2));
  ASSERT_TRUE(post(*poster, *former, Cmd::Lock, 1));
  ASSERT_TRUE(writeRename(poster->client, former->client.slotIndex(), former->client.ownerId,
                          "Meant for the former", t0));
  // The SetMode, Lock and rename remain in slot 0's words when former closes.
  former.reset(); // closed before its next tick

  auto next = make();
  ASSERT_EQ(next->client.slotIndex(), 0);
  tick(*next, t0);
  // The next owner of slot 0 runs none of them: its mode stays Auto, it is unlocked, and it keeps
  // its slot name.
  EXPECT_EQ(Mode(state(*next).mode), Mode::Auto);
  EXPECT_FALSE(next->locked());
  EXPECT_EQ(next->displayName(), "Instance 1");
  EXPECT_STREQ(published(*next).name, "Instance 1");
}

// ---- machine-wide commands ------------------------------------------------------------------------

TEST_F(Instances, CaptureAllStartsATaggedCaptureOnEveryUnlockedInstance) {
  auto a = make(), b = make();
  b->setLocked(true);
  tick(*a, t0);
  tick(*b, t0);
  // The first Capture all in the segment advances captureAllGen from 0 to 1 and records the press
  // time.
  ASSERT_TRUE(postCaptureAll(a->client, t0)); // pressed in a's editor
  const uint64_t gen = load(header(*a)->captureAllGen);
  EXPECT_EQ(gen, 1u);
  EXPECT_EQ(load(header(*a)->captureAllTime), t0);

  // On its tick, a starts a capture tagged with generation 1. b, being locked, does not capture,
  // but still counts the generation as seen.
  tick(*a, t0);
  tick(*b, t0);
  EXPECT_EQ(a->captureRequests, 1u);
  EXPECT_EQ(a->requestedGen, gen);
  EXPECT_EQ(published(*a).listening, 1u);
  EXPECT_EQ(b->captureRequests, 0u) << "locked";
  b->setLocked(false);
  // Because b marked the generation as seen while locked, unlocking it later does not start the
  // missed capture.
  tick(*b, t0 + 1);
  EXPECT_EQ(b->captureRequests, 0u) << "acted on once, when it was seen";
}

TEST_F(Instances, CaptureAllOlderThanSixtySecondsWhenSeenIsSkipped) {
  struct Case {
    const char* what;
    int64_t pressedAt, seenAt;
    bool captures;
  };
  // The age is seenAt minus pressedAt. An age of 60 still captures and 61 does not, so the limit
  // includes 60 seconds.
  const Case cases[] = {
      {"seen exactly 60 s after", 0, 60, true},
      {"seen 61 s after", 0, 61, false},
      {"seen by an instance blocked for 70 s", 0, 70, false},
      {"seen at once", 0, 0, true},
  };
  // One instance serves every case. Each post raises the generation, and seenCaptureAll catches up
  // on every tick, even when the capture is skipped.
  auto k = make();
  tick(*k, t0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t before = k->captureRequests;
    ASSERT_TRUE(postCaptureAll(k->client, t0 + c.pressedAt));
    tick(*k, t0 + c.seenAt);
    EXPECT_EQ(k->captureRequests - before, c.captures ? 1u : 0u);
    EXPECT_EQ(k->seenCaptureAll, load(header(*k)->captureAllGen));
    if (c.captures) {
      EXPECT_EQ(k->requestedGen, k->seenCaptureAll);
    }
  }
}

TEST_F(Instances, ALateJoinerTakesTheCountersAsItsBaseline) {
  auto early = make();
  tick(*early, t0);
  ASSERT_TRUE(postCaptureAll(early->client, t0));
  ASSERT_TRUE(postCancelAll(early->client));
  ASSERT_TRUE(postRevertAll(early->client, false));

  // late first ticks after all three counters are at 1. It takes them as its baseline and runs
  // none of them.
  auto late = make();
  commit(*late, analysis(-30, -10, Mode::Sustained));
  commit(*late, analysis(-20, -10, Mode::Sustained));
  tick(*late, t0);
  EXPECT_TRUE(late->remoteBaselineTaken);
  EXPECT_EQ(late->seenCaptureAll, 1u);
  EXPECT_EQ(late->seenCancelAll, 1u);
  EXPECT_EQ(late->seenRevertAll, 1u);
  EXPECT_EQ(late->captureRequests, 0u);
  EXPECT_EQ(late->cancelRequests, 0u);
  // The skipped Revert all leaves late's second commit, -20, as the current measurement.
  EXPECT_FLOAT_EQ(state(*late).current.rmsDb, -20);

  tick(*early, t0);
  // early had seen the counters before the posts, so its next tick still starts the capture.
  EXPECT_EQ(early->captureRequests, 1u) << "an instance that was there acts";
}

TEST_F(Instances, CancelAllReachesLockedTracksToo) {
  auto a = make(), b = make();
  b->setLocked(true);
  tick(*a, t0);
  tick(*b, t0);
  a->startCapture(0);
  const uint32_t cancelsA = a->cancelRequests, cancelsB = b->cancelRequests;
  // Cancel all is posted from the locked b, and it reaches both instances, b included.
  ASSERT_TRUE(postCancelAll(b->client));
  // Two rounds of ticks show that each instance cancels once, not once per tick.
  for (int n = 0; n < 2; ++n) {
    tick(*a, t0 + n);
    tick(*b, t0 + n);
  }
  EXPECT_EQ(a->cancelRequests, cancelsA + 1);
  EXPECT_EQ(b->cancelRequests, cancelsB + 1);
  EXPECT_EQ(published(*a).listening, 0u);
}

// A capture that another instance ends (Cancel all, or its row's Cancel) is remembered as ended that
// way until the next capture starts, so that what shows its end can say so; one this instance ends
// itself, or a cancel that meets no listening capture, is not.
TEST_F(Instances, ACaptureCancelledThroughTheRegistryKnowsItWas) {
  // byOther is the expected cancelledByOther flag after the cancel and the next tick.
  struct Case {
    const char* what;
    bool listening;
    std::function<void(Kelvorra& own, Kelvorra& other)> cancel;
    bool byOther;
  };
  const Case cases[] = {
      {"Cancel all from another instance", true, [](Kelvorra&, Kelvorra& o) { postCancelAll(o.client); },
       true},
      {"its row's Cancel in another editor", true,
       [](Kelvorra& k, Kelvorra& o) { post(o, k, Cmd::Cancel, 0); }, true},
      {"its own Cancel", true, [](Kelvorra& k, Kelvorra&) { k.requestCancel(); }, false},
      {"its own Capture pressed again", true, [](Kelvorra& k, Kelvorra&) { k.requestCapture(); }, false},
      {"Cancel all while not listening", false, [](Kelvorra&, Kelvorra& o) { postCancelAll(o.client); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = make(), other = make();
    tick(*k, t0);
    tick(*other, t0);
    // The capture is started before the cancel, so in every listening case the cancel meets a
    // running capture.
    if (c.listening) k->requestCapture();
    c.cancel(*k, *other);
    tick(*k, t0 + 1);
    const Snapshot snap = k->snapshot();
    EXPECT_EQ(snap.listening, 0u);
    EXPECT_EQ(snap.cancelledByOther, c.byOther);
    // Starting a new capture clears the flag.
    k->requestCapture(); // the next capture starts afresh
    EXPECT_FALSE(k->snapshot().cancelledByOther);
  }
}

// Capture all reaches a, b and c; b captures again alone afterwards and c is locked: Revert all
// and Redo all move a only, and each acts once, not as a toggle.
TEST_F(Instances, RevertAllAndRedoAllActOnlyOnTracksStillHoldingThatCaptureAll) {
  auto a = make(), b = make(), c = make();
  Kelvorra* all[] = {a.get(), b.get(), c.get()};
  // Only a has a measurement from before the Capture all, so only a has something for Revert all
  // to go back to.
  commit(*a, analysis(-40, -20, Mode::Sustained)); // a's staging before the Capture all
  for (Kelvorra* k : all) tick(*k, t0);
  ASSERT_TRUE(postCaptureAll(a->client, t0));
  const uint64_t gen = load(header(*a)->captureAllGen);
  for (Kelvorra* k : all) {
    tick(*k, t0);
    ASSERT_EQ(k->requestedGen, gen);
    // The generation tag marks each result as belonging to that Capture all.
    commit(*k, analysis(-30, -10, Mode::Sustained), gen); // the captures finish
  }
  // An untagged commit replaces b's Capture-all result, so b no longer holds it.
  commit(*b, analysis(-20, -5, Mode::Sustained)); // b captures again on its own
  c->setLocked(true);

  struct Step {
    const char* what;
    bool post, redo;
    float a, b, c; // current rmsDb afterwards
    bool aInPlace; // a's Capture-all result in place
  };
  // Only a moves. It goes -30 to -40 on Revert all and back to -30 on Redo all. Repeating either
  // command leaves a where it is. b stays at its own -20, and the locked c stays at -30.
  const Step steps[] = {
      {"after the Capture all", false, false, -30, -20, -30, true},
      {"Revert all", true, false, -40, -20, -30, false},
      {"Revert all again", true, false, -40, -20, -30, false},
      {"Redo all", true, true, -30, -20, -30, true},
      {"Redo all again", true, true, -30, -20, -30, true},
      {"Revert all once more", true, false, -40, -20, -30, false},
  };
  int64_t now = t0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.post) {
      ASSERT_TRUE(postRevertAll(b->client, s.redo));
    }
    // Each step ticks one second later than the previous one.
    ++now;
    for (Kelvorra* k : all) tick(*k, now);
    EXPECT_FLOAT_EQ(state(*a).current.rmsDb, s.a);
    EXPECT_FLOAT_EQ(state(*b).current.rmsDb, s.b);
    EXPECT_FLOAT_EQ(state(*c).current.rmsDb, s.c);

    const Snapshot snapA = a->snapshot(), snapB = b->snapshot(), snapC = c->snapshot();
    EXPECT_TRUE(snapA.inLastAll);
    EXPECT_EQ(snapA.onLastAllResult, s.aInPlace);
    EXPECT_FALSE(snapB.inLastAll);
    EXPECT_FALSE(snapB.onLastAllResult);
    // c is locked but untouched, so it is still in the last Capture all and still holds that
    // result.
    EXPECT_TRUE(snapC.inLastAll);
    EXPECT_TRUE(snapC.onLastAllResult);
    const kelvorra::SlotStatus stA = published(*a), stB = published(*b);
    EXPECT_EQ(stA.inLastAll, 1u);
    EXPECT_EQ(stA.onLastAllResult, s.aInPlace ? 1u : 0u);
    EXPECT_EQ(stB.inLastAll, 0u);
    EXPECT_EQ(stB.onLastAllResult, 0u);
  }

  // A newer Capture all that reached nobody leaves a outside "the last Capture all".
  ASSERT_TRUE(postCaptureAll(a->client, now - 100));
  for (Kelvorra* k : all) tick(*k, now);
  EXPECT_FALSE(a->snapshot().inLastAll);
  EXPECT_EQ(published(*a).inLastAll, 0u);
}

TEST_F(Instances, RevertAllWithoutAnyCaptureAllChangesNothing) {
  auto k = make();
  commit(*k, analysis(-30, -10, Mode::Sustained));
  commit(*k, analysis(-20, -10, Mode::Sustained)); // a single capture: generation 0
  tick(*k, t0);
  // The two commits are single captures, so the generation never leaves 0.
  ASSERT_EQ(load(header(*k)->captureAllGen), 0u);
  for (const bool redo : {false, true}) {
    ASSERT_TRUE(postRevertAll(k->client, redo));
    // With no Capture all to aim at, the post leaves revertAllTarget at 0.
    EXPECT_EQ(load(header(*k)->revertAllTarget), 0u);
    k->hostDirty = false;
    tick(*k, t0);
    EXPECT_FLOAT_EQ(state(*k).current.rmsDb, -20);
    // Nothing is reverted, so the tick never marks the state for the host.
    EXPECT_FALSE(k->hostDirty);
  }
}

// ---- renames ----------------------------------------------------------------------------------------

TEST_F(Instances, TheWriterSendsOnlyCleanUtf8NamesOf39BytesAtMost) {
  struct Case {
    const char* what;
    std::string text;
    bool sent;
  };
  // The cases check length and encoding. 38 bytes plus a 2-byte character make 40 bytes and are
  // refused, while 37 plus 2 make 39 bytes and are sent. Incomplete sequences, stray continuation
  // bytes, control characters and DEL are refused before anything is written.
  const Case cases[] = {
      {"38 ASCII and a 2-byte character, cut inside it", std::string(38, 'a') + "\xC3\xA9", false},
      {"37 ASCII and a 2-byte character: 39 bytes", std::string(37, 'a') + "\xC3\xA9", true},
      {"a 4-byte character", "Kick \xF0\x9F\xA5\x81", true},
      {"a 3-byte character missing its last byte", "Kick \xE2\x82", false},
      {"a control character", "Kick\tIn", false},
      {"DEL", "Kick\x7F", false},
      {"a stray continuation byte", "Kick \x80", false},
      {"a byte that starts no UTF-8 sequence", "Kick \xF8\x88\x80\x80\x80", false},
      {"plain", "Snare top", true},
      {"empty: the target's own name again", "", true},
  };
  auto target = make(), writer = make();
  tick(*target, t0);
  Slot* s = ownSlot(*target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    target->setUserName("Before");
    // gen and seq are the slot's rename counters just before the write.
    const uint64_t gen = load(s->renameGen), seq = load(s->rename.seq);
    EXPECT_EQ(
        writeRename(writer->client, target->client.slotIndex(), target->client.ownerId, c.text.c_str(), t0),
        c.sent);
    // A sent rename advances renameGen by one and the box's sequence by two, one step to start the
    // write and one to finish it. A refused rename changes neither.
    EXPECT_EQ(load(s->renameGen), gen + (c.sent ? 1 : 0));
    EXPECT_EQ(load(s->rename.seq), seq + (c.sent ? 2 : 0));
    // The writer's lock is back at 0 after the call, whether the name was sent or refused.
    EXPECT_EQ(load(s->renameLock), 0);
    tick(*target, t0);
    // An empty rename brings back the slot name, "Instance 1". A refused one leaves "Before" in
    // place.
    EXPECT_EQ(target->displayName(), c.sent ? (c.text.empty() ? "Instance 1" : c.text) : "Before");
    EXPECT_EQ(std::string(published(*target).name), target->displayName());
  }
}

TEST_F(Instances, AnEmptyRenameGivesTheHostsNameBack) {
  auto target = make(), writer = make();
  target->setHostTrackName("Audio 3");
  tick(*target, t0);
  ASSERT_TRUE(
      writeRename(writer->client, target->client.slotIndex(), target->client.ownerId, "Lead Vox", t0));
  // writeRename only fills the target's box; the name changes when the target's own tick reads it.
  EXPECT_EQ(target->displayName(), "Audio 3") << "applied by the target's own tick";
  tick(*target, t0);
  EXPECT_EQ(target->displayName(), "Lead Vox");
  EXPECT_STREQ(published(*target).name, "Lead Vox");
  ASSERT_TRUE(writeRename(writer->client, target->client.slotIndex(), target->client.ownerId, "", t0 + 1));
  tick(*target, t0 + 1);
  // An empty rename clears the user name, so the host's track name shows again instead of the slot
  // name.
  EXPECT_EQ(target->displayName(), "Audio 3");
  EXPECT_STREQ(published(*target).name, "Audio 3");
}

// The name box may hold whatever a foreign writer put there: the target cuts it at 39 bytes and
// checks it again; a box caught mid-write is read again on the next tick.
TEST_F(Instances, TheTargetChecksTheNameBoxAndRetriesAWriteInProgress) {
  struct Case {
    const char* what;
    std::string raw; // up to 40 bytes, stored as is
    bool applied;
    std::string name;
  };
  // Each raw value is stored in the box as is, so the target's own checks are what is tested.
  // Forty 'n' bytes have no terminator, and the target applies the first 39 of them.
  const Case cases[] = {
      {"40 bytes without a terminator: its first 39", std::string(40, 'n'), true, std::string(39, 'n')},
      {"cut inside a character at byte 39", std::string(38, 'a') + "\xC3\xA9", false, "Before"},
      {"a control character", "ab\x01", false, "Before"},
  };
  auto target = make();
  tick(*target, t0);
  Slot* s = ownSlot(*target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    target->setUserName("Before");
    // The box is zero-filled and then receives at most 40 raw bytes, so a 40-byte value leaves no
    // NUL.
    char box[40] = {};
    std::memcpy(box, c.raw.data(), std::min<size_t>(c.raw.size(), 40));
    s->rename.store(box);
    // Raising the generation announces new content, as a real writer would after filling the box.
    word(s->renameGen).fetch_add(1);
    tick(*target, t0);
    // seenRename catches up whether the name is applied or dropped, so a bad name is not read
    // again on every tick.
    EXPECT_EQ(target->client.seenRename, load(s->renameGen)) << "read once, applied or dropped";
    EXPECT_EQ(target->displayName(), c.name);
  }

  auto writer = make();
  ASSERT_TRUE(writeRename(writer->client, target->client.slotIndex(), target->client.ownerId, "Later", t0));
  // An odd sequence makes the box look mid-write. The target leaves seenRename behind so that it
  // retries.
  store(s->rename.seq, load(s->rename.seq) + 1); // as if a writer were still in the middle
  tick(*target, t0);
  EXPECT_EQ(target->displayName(), "Before");
  EXPECT_NE(target->client.seenRename, load(s->renameGen));
  // Once the sequence is even again, the next tick reads the box and applies "Later".
  store(s->rename.seq, load(s->rename.seq) + 1);
  tick(*target, t0 + 1);
  EXPECT_EQ(target->displayName(), "Later");
}

TEST_F(Instances, TheRenameLockIsHonouredForTwoSecondsThenTakenOver) {
  struct Case {
    int64_t heldFor;
    bool written;
  };
  auto target = make(), writer = make();
  tick(*target, t0);
  Slot* s = ownSlot(*target);
  // renameLock holds the time it was taken. With the lock taken 1 or 2 seconds before t0 the
  // writer backs off; at 3 seconds it takes the lock over, writes, and releases it to 0.
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(c.heldFor);
    store(s->renameLock, t0 - c.heldFor);
    const uint64_t gen = load(s->renameGen);
    EXPECT_EQ(
        writeRename(writer->client, target->client.slotIndex(), target->client.ownerId, "Taken over", t0),
        c.written);
    EXPECT_EQ(load(s->renameGen), gen + (c.written ? 1 : 0));
    EXPECT_EQ(load(s->renameLock), c.written ? 0 : t0 - c.heldFor);
  }
  // The lock is cleared so that the target's tick reads the name written by the takeover.
  store(s->renameLock, int64_t(0));
  tick(*target, t0);
  EXPECT_EQ(target->displayName(), "Taken over");
}

// ---- posting preconditions and Lock all -----------------------------------------------------------

TEST_F(Instances, PostsToASlotThatChangedOwnerOrToNoSegmentAreDropped) {
  // The host replaces the instance on a track within one second, and the new one is made where
  // the old one was, as a freed allocation of the same size usually is.
  std::optional<Kelvorra> track;
  // std::optional lets the replacement be built in the same storage. The checks below use the old
  // row's slot and owner id, so the owner id is what marks the row as stale.
  track.emplace(iplug::InstanceInfo{});
  auto poster = make();
  tick(*track, t0);
  tick(*poster, t0);
  LiveSlot rows[kMaxInstances];
  ASSERT_EQ(readLiveSlots(poster->client, t0, rows), 2);
  const LiveSlot row = rows[0]; // the former instance's row, as listed
  ASSERT_EQ(row.owner, track->client.ownerId);
  track.reset();
  Kelvorra* next = &track.emplace(iplug::InstanceInfo{});
  // The new instance has the old slot index, so only the owner id tells the old row apart from it.
  ASSERT_EQ(next->client.slotIndex(), row.slot);
  tick(*next, t0);

  Slot* s = ownSlot(*next);
  const uint64_t command = load(s->command), lockCommand = load(s->lockCommand), gen = load(s->renameGen);
  EXPECT_FALSE(postCommand(poster->client, row.slot, row.owner, Cmd::SetMode, 2));
  EXPECT_FALSE(postCommand(poster->client, row.slot, row.owner, Cmd::Lock, 1));
  EXPECT_FALSE(writeRename(poster->client, row.slot, row.owner, "Stale row", t0));
  EXPECT_EQ(load(s->command), command);
  EXPECT_EQ(load(s->lockCommand), lockCommand);
  EXPECT_EQ(load(s->renameGen), gen);
  tick(*next, t0);
  EXPECT_EQ(Mode(state(*next).mode), Mode::Auto);
  EXPECT_FALSE(next->locked());

  // -1 and kMaxInstances lie just outside the valid slot range, 0 to kMaxInstances - 1.
  for (const int badSlot : {-1, kMaxInstances}) {
    EXPECT_FALSE(postCommand(poster->client, badSlot, 0, Cmd::SetMode, 2));
    EXPECT_FALSE(writeRename(poster->client, badSlot, 0, "x", t0));
  }

  // A default Client has no mapping. Every post through it returns false, and the header stays
  // byte for byte the same.
  Client closed; // never opened: no mapping to post into
  const Header before = *header(*next);
  EXPECT_FALSE(postCommand(closed, 0, next->client.ownerId, Cmd::SetMode, 2));
  EXPECT_FALSE(writeRename(closed, 0, next->client.ownerId, "x", t0));
  EXPECT_FALSE(postCaptureAll(closed, t0));
  EXPECT_FALSE(postCancelAll(closed));
  EXPECT_FALSE(postRevertAll(closed, true));
  EXPECT_EQ(std::memcmp(&before, header(*next), sizeof before), 0);
  EXPECT_EQ(load(s->command), command);
}

TEST_F(Instances, LockAllLocksTheOwnRowDirectlyAndPostsToEveryOtherListedRow) {
  auto a = make(), b = make(), c = make();
  for (Kelvorra* k : {a.get(), b.get(), c.get()}) tick(*k, t0);
  LiveSlot rows[kMaxInstances];
  // The rows are read before unlisted exists, so lockAll cannot reach it.
  const int n = readLiveSlots(a->client, t0, rows);
  ASSERT_EQ(n, 3);
  auto unlisted = make();
  // setOwn is the path lockAll uses for a's own row, setting the lock directly and not through the
  // segment.
  const auto setOwn = [&](bool on) { a->setLocked(on); };

  for (const bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "Lock all" : "Unlock all");
    // a's own lock word is recorded before the call, to show that lockAll leaves it untouched.
    const uint64_t ownWord = load(ownSlot(*a)->lockCommand);
    lockAll(a->client, rows, n, lock, setOwn);
    EXPECT_EQ(a->locked(), lock) << "at once, not through the segment";
    EXPECT_EQ(load(ownSlot(*a)->lockCommand), ownWord);
    for (Kelvorra* k : {b.get(), c.get()}) {
      const uint64_t w = load(ownSlot(*k)->lockCommand);
      // Each other row gets Lock in its lock word, with argument 1 to lock and 0 to unlock. The
      // command word stays 0.
      EXPECT_EQ(mailboxCode(w), uint8_t(Cmd::Lock));
      EXPECT_EQ(mailboxArgument(w), lock ? 1 : 0);
      EXPECT_EQ(load(ownSlot(*k)->command), 0u);
      // The posted lock takes effect only on that instance's own tick.
      EXPECT_NE(k->locked(), lock) << "until its own tick";
      tick(*k, t0);
      EXPECT_EQ(k->locked(), lock);
      EXPECT_EQ(published(*k).locked, lock ? 1u : 0u);
    }
    tick(*unlisted, t0);
    // unlisted was never in the rows, so neither pass changes its lock or its lock word.
    EXPECT_FALSE(unlisted->locked());
    EXPECT_EQ(load(ownSlot(*unlisted)->lockCommand), 0u);
  }
}

} // namespace
