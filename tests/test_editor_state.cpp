// Building the panel state: the own instance, every live slot with the values of other processes
// sanitised, the own-row fallback, list flags, the rename field, scrolling, hover and hints; and the
// comparison the frame loop uses to skip frames that would draw the same pixels.
#include "plug_fixture.hpp"
#include "test_editor_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

using stui::PanelState;
using Ctrl = PanelState::Ctrl;
using stage::Mode;

namespace {

// Non-finite values published in another instance's slot, used to check that building the state
// turns them into finite ones.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// No extra members: every test here builds states through test::Editor and reads the PanelState
// and the editor's rowRefs directly, with nothing drawn.
struct EditorState : test::EditorFixture {};

// A row reference as plain values, to compare two builds' references.
struct RowRefCopy {
  // Slot index in the segment, or -1 for the own-row fallback that refers to no slot, as the tests
  // below expect.
  int32_t slot;
  // The slot's owner id; 0 in the own-row fallback.
  uint64_t owner;
  bool self;
  int32_t listening;
  bool locked;
  // The defaulted comparison covers all five fields, so EXPECT_EQ on two vectors of copies checks
  // every reference in order.
  bool operator==(const RowRefCopy&) const = default;
};
// Copies each reference field by field. Taking a copy of ed.ui.rowRefs before a second build
// matters because each build replaces rowRefs, so the copy is the only record of the first build's
// references.
std::vector<RowRefCopy> copyRefs(const std::vector<KelvorraUI::RowRef>& refs) {
  std::vector<RowRefCopy> v;
  for (const auto& r : refs) v.push_back({r.slot, r.owner, r.self, r.listening, r.locked});
  return v;
}

// A zeroed status with only the name set. snprintf truncates to the field and always terminates
// it, so every field the caller leaves alone publishes as zero or false.
kelvorra::SlotStatus status(const char* name) {
  kelvorra::SlotStatus st{};
  std::snprintf(st.name, sizeof st.name, "%s", name);
  return st;
}

// The client cannot map a segment, so the state is not shared, the own row is the only row and it
// uses the fallback reference.
TEST_F(EditorState, WithoutASegmentTheOwnRowStandsAloneAndTheHintNamesTheIsolation) {
  stage::shm::Client::setSegmentNameForTests("no/such/segment"); // can be neither created nor opened
  Kelvorra& k = make();
  test::Editor ed(k);
  const PanelState s = ed.build(t0);
  EXPECT_FALSE(s.shared);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_TRUE(s.rows[0].self);
  EXPECT_EQ(s.rows[0].name, "This instance");
  ASSERT_EQ(ed.ui.rowRefs.size(), 1u);
  // Slot -1 with owner 0 is the own-row fallback; later presses and the rename field find this row
  // by its self flag, not by a slot.
  EXPECT_EQ(ed.ui.rowRefs[0].slot, -1);
  EXPECT_EQ(ed.ui.rowRefs[0].owner, 0u);
  EXPECT_TRUE(ed.ui.rowRefs[0].self);
  EXPECT_EQ(s.hint, "This host keeps every plugin apart: Capture all cannot reach the other tracks here.");
  EXPECT_EQ(s.title, "Kelvorra");
}

// Alone because the registry belongs to another user: the hint names that user instead of
// blaming the host.
TEST_F(EditorState, AloneBecauseAnotherUserHoldsTheRegistryTheHintSaysSo) {
  // Changing a file's owner to another user needs root, so the test cannot set up its premise
  // otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving the registry to another user needs root";
  {
    // The block ends the maker's client before make(), so the instance made next finds a segment
    // that already exists and belongs to another user.
    stage::shm::Client maker;
    ASSERT_TRUE(maker.mapSegment(t0));
    // gid_t(-1) leaves the group as it is; only the owning user changes.
    ASSERT_EQ(::fchown(maker.shm.get_mapping_handle().handle, 65534, gid_t(-1)), 0); // nobody
  }
  Kelvorra& k = make();
  test::Editor ed(k);
  const PanelState s = ed.build(t0);
  EXPECT_FALSE(s.shared);
  EXPECT_EQ(s.hint, "The instance registry belongs to nobody: this user's instances run alone.");
}

// Each knob carries a value normalised to 0..1 and text with one decimal, then a space and the
// label when there is one. Index 4 is the capture length, whose 10 s setting normalises to 1.
TEST_F(EditorState, KnobsCarryTheNormalisedValueAndTheDisplayTextWithItsLabel) {
  Kelvorra& k = make();
  k.GetParam(kelvorra::kTrim)->Set(6);
  k.GetParam(kelvorra::kCaptureLength)->Set(10);
  // A parameter without a label gets no trailing space.
  k.GetParam(kelvorra::kPeakCeiling)->InitDouble("Peak ceiling", -1, -12, 0, 0.5, "");
  test::Editor ed(k);
  const PanelState s = ed.build(t0);
  EXPECT_FLOAT_EQ(s.knobValue[0], 0.625f);
  EXPECT_EQ(s.knobText[0], "6.0 dB");
  EXPECT_FLOAT_EQ(s.knobValue[1], 0.5f);
  EXPECT_EQ(s.knobText[1], "-18.0 dB");
  EXPECT_EQ(s.knobText[3], "-1.0");
  EXPECT_FLOAT_EQ(s.knobValue[4], 1.0f);
  EXPECT_EQ(s.knobText[4], "10.0 s");
}

// The close-call flag comes from the two margins in the trailing comments: the smaller one is
// taken, and negated for sustained material. Here 0.5 and 0.75 are close calls while 2 and 5 are
// not.
TEST_F(EditorState, TheOwnInstanceComesFromItsSnapshotWithTheCloseCallRule) {
  struct Case {
    const char* what;
    bool captured;
    double fill, spread;
    bool closeCall;
  };
  const Case cases[] = {
      {"nothing captured", false, 0, 0, false},
      {"percussive, near both lines", true, 0.45, 11, true},         // a = 0.5, b = 0.5
      {"percussive, one line far, one near", true, 0.1, 11.5, true}, // min(4, 0.75)
      {"percussive, clear of both lines", true, 0.2, 14, false},     // min(3, 2)
      {"sustained, one feature just failing", true, 0.45, 9, true},  // -min(0.5, -0.5) = 0.5
      {"sustained, far on both", true, 1.0, 0, false},               // -min(-5, -5) = 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Dropping the previous case's instance lets each case's own instance take the first slot and
    // the name "Instance 1".
    plugs.clear();
    Kelvorra& k = make();
    // The analysis is percussive, but the mode is forced to sustained afterwards, so the target
    // kind must follow the forced mode rather than the analysis.
    if (c.captured) test::commit(k, test::analysis(-30, -10, Mode::Percussive, c.fill, c.spread));
    k.setMode(Mode::Sustained);
    k.GetParam(kelvorra::kTrim)->Set(-3);
    // Starting a capture makes listening 1 in the built state, while the committed result is still
    // shown.
    k.startCapture(0);
    test::Editor ed(k);
    const PanelState s = ed.build(t0);
    const Snapshot snap = k.snapshot();
    EXPECT_EQ(s.name, "Instance 1");
    EXPECT_EQ(s.mode, 2);
    EXPECT_EQ(s.listening, 1);
    EXPECT_FLOAT_EQ(s.trimDb, -3);
    EXPECT_EQ(s.hasResult, c.captured);
    EXPECT_EQ(s.canRevert, c.captured);
    EXPECT_EQ(s.soundClass, int32_t(snap.result.soundClass));
    EXPECT_EQ(s.targetKind, c.captured ? 2 : 0) << "staged to the forced mode's target";
    EXPECT_FLOAT_EQ(s.rmsDb, float(snap.result.rmsDb));
    EXPECT_FLOAT_EQ(s.targetDb, float(snap.result.targetDb));
    EXPECT_FLOAT_EQ(s.gainDb, float(snap.stagedGainDb));
    EXPECT_EQ(s.peakHeld, snap.result.peakHeld);
    EXPECT_EQ(s.closeCall, c.closeCall);
  }
}

// Each case publishes one raw status for the other instance. Listening counts only as exactly 1,
// and progress is clamped to 0..1. Gain and trim are clamped to plus or minus 60 dB. Non-finite
// progress, gain and trim become 0. Enumerations are read as signed and clamped to 0..2, any
// non-zero flag is true, and the name stops before the last byte of its field.
TEST_F(EditorState, ValuesFromOtherInstancesAreSanitised) {
  struct Case {
    const char* what;
    std::function<void(kelvorra::SlotStatus&)> set;
    std::function<void(const PanelState::Row&)> check;
  };
  const Case cases[] = {
      {"listening 2 is not listening", [](auto& st) { st.listening = 2; },
       [](auto& r) { EXPECT_EQ(r.listening, 0); }},
      {"listening 1 is listening", [](auto& st) { st.listening = 1; },
       [](auto& r) { EXPECT_EQ(r.listening, 1); }},
      {"progress NaN", [](auto& st) { st.progress = kNaN; }, [](auto& r) { EXPECT_EQ(r.progress, 0.0f); }},
      {"progress -0.3", [](auto& st) { st.progress = -0.3f; }, [](auto& r) { EXPECT_EQ(r.progress, 0.0f); }},
      {"progress 1.7", [](auto& st) { st.progress = 1.7f; }, [](auto& r) { EXPECT_EQ(r.progress, 1.0f); }},
      {"progress 0.4", [](auto& st) { st.progress = 0.4f; }, [](auto& r) { EXPECT_EQ(r.progress, 0.4f); }},
      {"gain 75, trim -80",
       [](auto& st) {
         st.gainDb = 75;
         st.trimDb = -80;
       },
       [](auto& r) {
         EXPECT_EQ(r.gainDb, 60.0f);
         EXPECT_EQ(r.trimDb, -60.0f);
       }},
      {"gain -80, trim infinity",
       [](auto& st) {
         st.gainDb = -80;
         st.trimDb = kInf;
       },
       [](auto& r) {
         EXPECT_EQ(r.gainDb, -60.0f);
         EXPECT_EQ(r.trimDb, 0.0f);
       }},
      {"gain infinity, trim NaN",
       [](auto& st) {
         st.gainDb = -kInf;
         st.trimDb = kNaN;
       },
       [](auto& r) {
         EXPECT_EQ(r.gainDb, 0.0f);
         EXPECT_EQ(r.trimDb, 0.0f);
       }},
      {"mode 7, classes 3 and 9",
       [](auto& st) {
         st.mode = 7;
         st.soundClass = 3;
         st.targetKind = 9;
       },
       [](auto& r) {
         EXPECT_EQ(r.mode, 2);
         EXPECT_EQ(r.soundClass, 2);
         EXPECT_EQ(r.targetKind, 2);
       }},
      {"mode -1, classes -1", [](auto& st) { st.mode = st.soundClass = st.targetKind = uint32_t(-1); },
       [](auto& r) {
         EXPECT_EQ(r.mode, 0);
         EXPECT_EQ(r.soundClass, 0);
         EXPECT_EQ(r.targetKind, 0);
       }},
      {"flags of any non-zero value are true",
       [](auto& st) {
         st.hasResult = 5;
         st.peakHeld = 0x80000000u;
         st.closeCall = 2;
         st.inLastAll = 7;
         st.onLastAllResult = 9;
         st.locked = 3;
       },
       [](auto& r) {
         EXPECT_TRUE(r.hasResult && r.peakHeld && r.closeCall && r.inLastAll && r.onLastAllResult &&
                     r.locked);
       }},
      {"a 40-byte name without a NUL shows its first 39 bytes",
       [](auto& st) { std::memset(st.name, 'x', sizeof st.name); },
       [](auto& r) { EXPECT_EQ(r.name, std::string(39, 'x')); }},
  };
  Kelvorra& own = make();
  Kelvorra& other = make();
  publish(own);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kelvorra::SlotStatus st = status("Bass");
    c.set(st);
    // Writes the raw status into the other instance's slot at t0, bypassing that instance's own
    // values, so out-of-range fields reach the reader as they are.
    publishRaw(other, st, t0);
    // A fresh editor for each case, so nothing kept from an earlier read of this slot can stand in
    // for the new status.
    test::Editor ed(own);
    const PanelState s = ed.build(t0);
    ASSERT_EQ(s.rows.size(), 2u);
    EXPECT_FALSE(s.rows[1].self);
    c.check(s.rows[1]);
    // The reference records the slot and owner that later presses on this row act on; listening
    // and locked mirror the sanitised row.
    EXPECT_EQ(ed.ui.rowRefs[1].slot, other.client.slotIndex());
    EXPECT_EQ(ed.ui.rowRefs[1].owner, other.client.ownerId);
    EXPECT_EQ(ed.ui.rowRefs[1].listening, s.rows[1].listening);
    EXPECT_EQ(ed.ui.rowRefs[1].locked, s.rows[1].locked);
  }
}

TEST_F(EditorState, RowsFollowSlotOrderWithTheOwnRowLiveAndUnpublishedOrStaleSlotsLeftOut) {
  Kelvorra& a = make();
  Kelvorra& own = make();
  Kelvorra& c = make();
  // Takes a slot but never publishes, so the build must skip that slot.
  Kelvorra& silent = make(); // never publishes
  (void)silent;
  for (Kelvorra* k : {&a, &own, &c}) publish(*k);
  // The own row shows the instance's live mode and name (mode 1 here), not what it last published.
  own.setMode(Mode::Percussive); // after publishing: the own row shows the live value
  own.setUserName("Lead vocal");
  test::Editor ed(own);

  // Ten seconds after the beats the other rows are still listed; at eleven they are gone.
  PanelState s = ed.build(t0 + 10);
  ASSERT_EQ(s.rows.size(), 3u) << "a slot that never published is left out";
  EXPECT_EQ(s.rows[0].name, "Instance 1");
  EXPECT_EQ(s.rows[1].name, "Lead vocal");
  EXPECT_TRUE(s.rows[1].self);
  EXPECT_EQ(s.rows[1].mode, 1);
  EXPECT_EQ(s.rows[2].name, "Instance 3");
  EXPECT_EQ(ed.ui.rowRefs[1].slot, own.client.slotIndex());
  EXPECT_EQ(ed.ui.rowRefs[1].owner, own.client.ownerId);
  EXPECT_TRUE(ed.ui.rowRefs[1].self);
  EXPECT_EQ(s.hint, "Press Capture and play - or Capture all, then play the song.");

  // The own heartbeat goes stale while the others are live: the own row moves to the front.
  beat(own, t0 - 20);
  for (Kelvorra* k : {&a, &c}) beat(*k, t0);
  s = ed.build(t0);
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_TRUE(s.rows[0].self);
  EXPECT_EQ(s.rows[0].name, "Lead vocal");
  EXPECT_EQ(ed.ui.rowRefs[0].slot, -1);
  EXPECT_EQ(ed.ui.rowRefs[0].owner, 0u);
  EXPECT_EQ(s.rows[1].name, "Instance 1");
  EXPECT_EQ(s.rows[2].name, "Instance 3");

  // Eleven seconds without a beat: every row but the own one is gone.
  s = ed.build(t0 + 11);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_TRUE(s.rows[0].self);
}

// The frame loop builds each state over the rows of the last one (their storage is reused): a
// state built that way equals one built fresh, whether the list grew, shrank or the own row
// moved to the front, and no field of an earlier row survives.
TEST_F(EditorState, AStateBuiltOverAnEarlierFramesRowsEqualsAFreshOne) {
  // The builds are compared over fewer, equal and more leftover rows than the fresh build has, and
  // with the own row listed or coming from the fallback.
  makePublished(5);
  Kelvorra& own = *plugs[2];
  own.setUserName("A name long enough to live on the heap");
  own.requestCapture();
  plugs[4]->setLocked(true);
  publish(*plugs[4]);
  test::Editor ed(own);

  // Every field of the leftover row differs from a default, and its name is too long to fit
  // inline, so any field the build fails to overwrite shows up in the comparison.
  PanelState::Row junk;
  junk.name = "a stale row from a frame long gone, on the heap";
  junk.self = true;
  junk.mode = 2;
  junk.listening = 1;
  junk.progress = 0.7f;
  junk.hasResult = junk.peakHeld = junk.closeCall = junk.inLastAll = junk.onLastAllResult = junk.locked =
      true;
  junk.soundClass = junk.targetKind = 1;
  junk.gainDb = junk.trimDb = 12;
  // 0, 3, 5 and 40 leftover rows: none, fewer than, as many as and far more than the five rows
  // listed.
  for (size_t left : {size_t(0), size_t(3), size_t(5), size_t(40)})
    for (int64_t now : {t0, t0 + 11}) { // all listed; the own row alone, from the fallback
      // Staling the own beat turns the own row into the fallback row at the front.
      if (now == t0 + 11) beat(own, t0 - 20);
      PanelState fresh;
      ed.ui.buildState(fresh, now);
      // Copied before the second build replaces rowRefs; both builds must leave the same
      // references.
      const std::vector<RowRefCopy> refs = copyRefs(ed.ui.rowRefs);
      PanelState reused;
      reused.rows.assign(left, junk);
      ed.ui.buildState(reused, now);
      EXPECT_TRUE(stui::samePanel(fresh, reused)) << left << " rows left, at +" << now - t0;
      ASSERT_EQ(reused.rows.size(), fresh.rows.size());
      for (size_t r = 0; r < fresh.rows.size(); ++r) {
        EXPECT_EQ(reused.rows[r].name, fresh.rows[r].name);
        EXPECT_EQ(reused.rows[r].self, fresh.rows[r].self);
        EXPECT_EQ(reused.rows[r].inLastAll, fresh.rows[r].inLastAll);
      }
      EXPECT_EQ(copyRefs(ed.ui.rowRefs), refs);
      // Restores the own beat so the next pass at t0 starts with the own row listed.
      if (now == t0 + 11) beat(own, t0);
    }
}

// An owner preempted in the middle of its status write leaves its box unreadable for a while. The
// row must not blink out of the list meanwhile (the rows below it would shift, and a click's
// fresh state would decide without it): it keeps what this editor last read from that slot and
// owner, and only that.
TEST_F(EditorState, ARowWhoseOwnerIsMidWriteKeepsTheStatusLastReadFromIt) {
  Kelvorra& a = make();
  Kelvorra& own = make();
  Kelvorra& c = make();
  a.setUserName("Kick");
  a.setLocked(true);
  c.setUserName("Snare");
  for (Kelvorra* k : {&a, &own, &c}) publish(*k);
  test::Editor ed(own);
  ASSERT_EQ(ed.build(t0).rows.size(), 3u);

  // Leaves the slot's status unreadable until endWrite. The kept copy comes only from this
  // editor's earlier read of the same slot and owner.
  beginWrite(a);
  PanelState s = ed.build(t0);
  ASSERT_EQ(s.rows.size(), 3u) << "the row mid-write is still listed";
  EXPECT_EQ(s.rows[0].name, "Kick");
  EXPECT_TRUE(s.rows[0].locked);
  EXPECT_EQ(ed.ui.rowRefs[0].slot, a.client.slotIndex());
  EXPECT_TRUE(ed.ui.rowRefs[0].locked);
  EXPECT_EQ(s.rows[2].name, "Snare");

  // An editor that never read the slot has nothing to keep, nor does one whose slot changed hands.
  test::Editor late(own);
  EXPECT_EQ(late.build(t0).rows.size(), 2u);
  const uint64_t owner = a.client.ownerId;
  // With the owner id changed, the kept copy no longer matches the slot, so the row drops out; the
  // original owner is restored right after.
  stage::shm::store(slotOf(a)->owner, owner + 1);
  EXPECT_EQ(ed.build(t0).rows.size(), 2u) << "another owner's slot mid-write";
  stage::shm::store(slotOf(a)->owner, owner);

  // The write ends: the new status shows, and is what is kept from then on.
  endWrite(a);
  // After the write ends, the new name is read and replaces the kept copy, which the next
  // mid-write build then shows.
  a.setUserName("Kick in");
  publish(a);
  EXPECT_EQ(ed.build(t0).rows[0].name, "Kick in");
  beginWrite(a);
  EXPECT_EQ(ed.build(t0).rows[0].name, "Kick in");
  // A row mid-write still goes when its heartbeat does.
  EXPECT_EQ(ed.build(t0 + 11).rows.size(), 1u);
}

// Revert all is offered when at least one unlocked row took part in the last Capture all. It reads
// as Redo all when none of those unlocked participants is still on its result, and locked rows
// count for neither.
TEST_F(EditorState, RevertAllCountsOnlyUnlockedParticipantsOfTheCurrentCaptureAll) {
  struct Row {
    bool inLastAll, onLastAllResult, locked;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    bool canRevertAll, allReverted;
  };
  const Case cases[] = {
      {"one of two still on its capture: Revert all",
       {{true, true, false}, {true, false, false}},
       true,
       false},
      {"both reverted: Redo all", {{true, false, false}, {true, false, false}}, true, true},
      {"a locked participant alone counts for nothing", {{true, true, true}}, false, false},
      {"a locked participant on its capture does not hold Redo all",
       {{true, true, true}, {true, false, false}},
       true,
       true},
      {"no participant", {{false, false, false}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plugs.clear();
    Kelvorra& own = make();
    publish(own);
    // Each row is a new instance with a raw status, listed after the own row, which is why the
    // count is one more than the cases' rows.
    for (const Row& r : c.rows) {
      kelvorra::SlotStatus st = status("Drums");
      st.inLastAll = r.inLastAll;
      st.onLastAllResult = r.onLastAllResult;
      st.locked = r.locked;
      publishRaw(make(), st, t0);
    }
    test::Editor ed(own);
    const PanelState s = ed.build(t0);
    ASSERT_EQ(s.rows.size(), c.rows.size() + 1);
    EXPECT_EQ(s.canRevertAll, c.canRevertAll);
    EXPECT_EQ(s.allReverted, c.allReverted);
  }
}

// One locked row makes anyUnlocked false only when the own row is locked as well; unlocking the
// other row flips it.
TEST_F(EditorState, AnyUnlockedIsFalseOnlyWhenEveryRowIsLocked) {
  Kelvorra& own = make();
  own.setLocked(true);
  publish(own);
  kelvorra::SlotStatus st = status("Keys");
  st.locked = 1;
  publishRaw(make(), st, t0);
  test::Editor ed(own);
  EXPECT_FALSE(ed.build(t0).anyUnlocked);
  st.locked = 0;
  // Republishes into the same instance's slot, changing only the lock.
  publishRaw(*plugs.back(), st, t0);
  EXPECT_TRUE(ed.build(t0).anyUnlocked);
}

// Six rows are visible, so firstRow is clamped to 0..rows-6 and stored back. With 8 rows, 5
// becomes 2; with 7 rows, 1 stays 1; with 4 or 6 rows, only 0 fits.
TEST_F(EditorState, TheScrollPositionIsClampedToTheRows) {
  struct Case {
    int rows, firstRow, want;
  };
  const Case cases[] = {{8, 5, 2}, {8, 2, 2}, {8, -3, 0}, {4, 3, 0}, {6, 1, 0}, {7, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, firstRow " << c.firstRow);
    plugs.clear();
    makePublished(c.rows);
    test::Editor ed(*plugs.front());
    ed.ui.firstRow = c.firstRow;
    const PanelState s = ed.build(t0);
    ASSERT_EQ(int(s.rows.size()), c.rows);
    EXPECT_EQ(s.firstRow, c.want);
    EXPECT_EQ(ed.ui.firstRow, c.want) << "stored back in the editor";
  }
}

// The rename row is found by its reference. The scroll moves only as far as needed to show it: row
// 9 from 0 goes to 4, its last page, and row 1 from 3 goes to 1. Rows 4 and 5 are already visible
// at 0, and row 6 needs 1.
TEST_F(EditorState, TheRenameFieldFollowsItsRowAndKeepsItInView) {
  makePublished(10);
  test::Editor ed(*plugs.front());
  ed.build(t0);
  struct Case {
    int row, firstRow, want;
  };
  for (const Case& c : {Case{9, 0, 4}, Case{1, 3, 1}, Case{4, 0, 0}, Case{5, 0, 0}, Case{6, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << "row " << c.row << ", firstRow " << c.firstRow);
    ed.ui.renaming = true;
    ed.ui.renameTarget = ed.ui.rowRefs[size_t(c.row)];
    ed.ui.editText = "Tom";
    ed.ui.caret = 1;
    ed.ui.anchor = 3;
    ed.ui.firstRow = c.firstRow;
    const PanelState s = ed.build(t0);
    EXPECT_EQ(s.renameRow, c.row);
    EXPECT_EQ(s.firstRow, c.want);
    EXPECT_EQ(s.renameText, "Tom");
    EXPECT_EQ(s.caret, 1);
    // The selection is ordered from caret 1 and anchor 3, whichever comes first.
    EXPECT_EQ(s.selStart, 1);
    EXPECT_EQ(s.selEnd, 3);
  }
}

// When the referenced slot now has another owner, or no listed row matches it, the field closes,
// the text is dropped and no rename is written to the slot.
TEST_F(EditorState, TheRenameFieldClosesUnappliedWhenItsRowIsGoneOrChangedHands) {
  makePublished(3);
  Kelvorra& own = *plugs.front();
  test::Editor ed(own);
  ed.build(t0);
  struct Case {
    const char* what;
    std::function<void(KelvorraUI::RowRef&)> target;
  };
  const Case cases[] = {
      {"the slot has another owner now", [](auto& r) { r.owner += 1; }},
      {"a slot nobody lists", [](auto& r) { r.slot = 40; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ed.ui.renaming = true;
    ed.ui.renameTarget = ed.ui.rowRefs[2];
    c.target(ed.ui.renameTarget);
    ed.ui.originalName = "Instance 3";
    ed.ui.editText = "Toms";
    const PanelState s = ed.build(t0);
    EXPECT_FALSE(ed.ui.renaming);
    EXPECT_EQ(s.renameRow, -1);
    EXPECT_TRUE(ed.ui.editText.empty());
    EXPECT_EQ(stage::shm::load(slotOf(*plugs[2])->renameGen), 0u) << "nothing was written";
  }

  // The own row is found by its flag, even when it moved to the front without a slot.
  ed.ui.renaming = true;
  // The fallback form of the own reference: no slot, owner 0 and the self flag set.
  ed.ui.renameTarget = KelvorraUI::RowRef{-1, 0, true, 0, false};
  EXPECT_EQ(ed.build(t0).renameRow, 0);
  // Even with the own slot stale and the own row built from the fallback, the field stays open on
  // row 0.
  beat(own, t0 - 30);
  EXPECT_EQ(ed.build(t0).renameRow, 0);
  EXPECT_TRUE(ed.ui.renaming);
}

// The counter advances only while a field is open. The caret shows for 25 builds and hides for 25,
// so frame 30 gives 30 / 25 = 1, which is odd, and the caret is hidden.
TEST_F(EditorState, TheCaretBlinksEvery25BuiltFramesWhileTheFieldIsOpen) {
  Kelvorra& own = make();
  test::Editor ed(own);
  for (int i = 0; i < 10; ++i) ed.build(t0);
  EXPECT_EQ(ed.ui.blinkCounter, 0) << "the counter stands still while no field is open";
  ed.ui.renaming = true;
  ed.ui.renameTarget = KelvorraUI::RowRef{-1, 0, true, 0, false};
  for (int frame = 0; frame < 110; ++frame) {
    const PanelState s = ed.build(t0);
    ASSERT_EQ(s.caretVisible, (frame / 25) % 2 == 0) << "frame " << frame;
  }
}

// The hover is copied into the state, and the hint text is chosen by the hovered control and
// index.
TEST_F(EditorState, HoverIsCopiedAndTheHintFollowsTheHoveredControl) {
  Kelvorra& own = make();
  publish(own);
  test::Editor ed(own);
  ed.ui.hoverCtrl = Ctrl::Knob;
  ed.ui.hoverIndex = 4;
  PanelState s = ed.build(t0);
  EXPECT_EQ(s.hoverCtrl, Ctrl::Knob);
  EXPECT_EQ(s.hoverIndex, 4);
  EXPECT_EQ(s.hint, "Seconds of SOUND to listen to. Silence pauses the clock.");
  // The list has no hint of its own, so the general hint returns.
  ed.ui.hoverCtrl = Ctrl::List; // a region without a hint of its own
  ed.ui.hoverIndex = -1;
  s = ed.build(t0);
  EXPECT_EQ(s.hint, "Press Capture and play - or Capture all, then play the song.");
}

// ---- comparing built states -----------------------------------------------------------------------

TEST_F(EditorState, TwoBuildsOfAnUnchangedInstanceAreTheSameFrame) {
  // Two builds with nothing changed between them must compare equal, or the frame loop would never
  // skip a frame.
  makePublished(3);
  test::Editor ed(*plugs.front());
  EXPECT_TRUE(stui::samePanel(ed.build(t0), ed.build(t0)));
}

TEST_F(EditorState, EveryFieldThatDrawsSomethingMakesADifferentFrame) {
  PanelState base;
  // Two rows, so that changes to rows[1] and the removal of a row can be made.
  base.rows.resize(2);
  const std::function<void(PanelState&)> changes[] = {
      [](auto& s) { s.name.assign(1, 'x'); },
      [](auto& s) { s.mode = 1; },
      [](auto& s) { s.listening = 1; },
      [](auto& s) { s.progress = 0.01f; },
      [](auto& s) { s.hasResult = true; },
      [](auto& s) { s.soundClass = 1; },
      [](auto& s) { s.targetKind = 1; },
      [](auto& s) { s.rmsDb = 1; },
      [](auto& s) { s.peakDb = 1; },
      [](auto& s) { s.targetDb = 1; },
      [](auto& s) { s.gainDb = 1; },
      [](auto& s) { s.trimDb = 1; },
      [](auto& s) { s.peakHeld = true; },
      [](auto& s) { s.canRevert = true; },
      [](auto& s) { s.closeCall = true; },
      [](auto& s) { s.knobValue[4] = 0.5f; },
      [](auto& s) { s.knobText[3].assign(1, '1'); },
      [](auto& s) { s.rows.pop_back(); },
      [](auto& s) { s.canRevertAll = true; },
      [](auto& s) { s.allReverted = true; },
      [](auto& s) { s.locked = true; },
      [](auto& s) { s.anyUnlocked = true; },
      [](auto& s) { s.renameRow = 0; },
      [](auto& s) { s.renameText.assign(1, 'a'); },
      [](auto& s) { s.caret = 1; },
      [](auto& s) { s.selStart = 1; },
      [](auto& s) { s.selEnd = 1; },
      [](auto& s) { s.caretVisible = false; },
      [](auto& s) { s.firstRow = 1; },
      [](auto& s) { s.shared = true; },
      [](auto& s) { s.title.assign(1, 'x'); },
      [](auto& s) { s.hint.assign(1, 'x'); },
      [](auto& s) { s.hoverCtrl = Ctrl::Lock; },
      [](auto& s) { s.hoverIndex = 0; },
      [](auto& s) { s.rows[1].name.assign(1, 'x'); },
      [](auto& s) { s.rows[1].self = true; },
      [](auto& s) { s.rows[1].mode = 2; },
      [](auto& s) { s.rows[1].listening = 1; },
      [](auto& s) { s.rows[1].progress = 0.5f; },
      [](auto& s) { s.rows[1].hasResult = true; },
      [](auto& s) { s.rows[1].soundClass = 1; },
      [](auto& s) { s.rows[1].targetKind = 2; },
      [](auto& s) { s.rows[1].gainDb = -1; },
      [](auto& s) { s.rows[1].trimDb = 2; },
      [](auto& s) { s.rows[1].peakHeld = true; },
      [](auto& s) { s.rows[1].closeCall = true; },
      [](auto& s) { s.rows[1].inLastAll = true; },
      [](auto& s) { s.rows[1].onLastAllResult = true; },
      [](auto& s) { s.rows[1].locked = true; },
  };
  // Each change is applied alone to a copy of the base. It must differ from the base and still
  // equal itself.
  for (size_t i = 0; i < std::size(changes); ++i) {
    PanelState changed = base;
    changes[i](changed);
    EXPECT_FALSE(stui::samePanel(base, changed)) << "change " << i << " was not seen";
    EXPECT_TRUE(stui::samePanel(changed, changed));
  }
  PanelState negativeZero = base;
  // A float == would call -0.0f and 0.0f equal, so this case shows the comparison goes by bits.
  negativeZero.gainDb = -0.0f; // "-0.0 dB" and "+0.0 dB" are drawn alike, but the bits decide
  EXPECT_FALSE(stui::samePanel(base, negativeZero));
}

} // namespace
