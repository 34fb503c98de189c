// Input without a window: each turn builds the state and draws it through a recording NanoVG back
// end, so the editor's hit regions are exactly the renderer's, and synthetic presses, drags, wheel
// events, keys and text act on them as the window's events would.
#include "plug_fixture.hpp"
#include "test_editor_fixture.hpp"
#include "test_panel_recorder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

using stui::PanelState;
using Ctrl = PanelState::Ctrl;
using stage::Mode;
using stage::shm::Cmd;

namespace {

// Drives the editor only through window coordinates taken from the last drawn frame, so each press
// lands where the renderer put the control; a test that changes state must call frame() again
// before clicking, or it presses stale regions.
struct Input : test::DrawnEditorFixture {
  // Two presses at the same centre: the first goes in as a single press, the second is flagged as
  // the double one.
  void doubleClick(Ctrl c, int32_t index = -1) {
    click(c, index);
    click(c, index, true);
  }
  // The other instance executes what was posted to it and publishes, as its idle tick would.
  void tick(Kelvorra& k) { k.runRemote(t0); }
  // Copies the persisted state while holding stateLock, so a read never races a commit on another
  // thread and the test can keep the copy after the lock is released.
  static kelvorra::PersistedState persisted(const Kelvorra& k) {
    std::lock_guard<std::mutex> lock(k.stateLock);
    return k.persisted;
  }
};

// ---- hit resolution and double-clicks ---------------------------------------------------------------

TEST_F(Input, WindowPointsMapThroughTheLastFramesScaleAndOffsetAndLaterRegionsLieOnTop) {
  // The regions set below replace the drawn ones, so only these two rectangles take part in hit
  // resolution.
  bind(make());
  ui().hits.hits = {{Ctrl::List, -1, {0, 0, 100, 100}, false}, {Ctrl::RowName, 3, {10, 10, 20, 20}, false}};
  ui().scale = 2;
  ui().offsetX = 100;
  ui().offsetY = 10;
  struct Case {
    float x, y;
    Ctrl ctrl;
  };
  // Window (x, y) maps to panel ((x - 100) / 2, (y - 10) / 2). (159.9, 69.9) becomes (29.95,
  // 29.95), still inside the row name. (160, 50) becomes (30, 20), on that region's right edge, so
  // it falls through to the list. Rectangles include their left and top edges and exclude their
  // right and bottom ones. The row name overlaps the list and wins because it was added later.
  const Case cases[] = {
      {100, 10, Ctrl::List},          {99.9f, 10, Ctrl::None}, {120, 30, Ctrl::RowName},
      {159.9f, 69.9f, Ctrl::RowName}, {160, 50, Ctrl::List},   {299.9f, 209.9f, Ctrl::List},
      {300, 100, Ctrl::None},
  };
  for (const Case& c : cases) {
    const stui::Hit* h = ui().hitAtWindow(c.x, c.y);
    EXPECT_EQ(h ? h->ctrl : Ctrl::None, c.ctrl) << "(" << c.x << ", " << c.y << ")";
  }
}

TEST_F(Input, ASecondPressWithin400msAndSixPixelsIsADoubleClick) {
  struct Press {
    uint32_t ms;
    float x, y;
    bool dbl;
  };
  struct Case {
    const char* what;
    std::vector<Press> presses;
  };
  // Both limits are exclusive. The distance is checked per axis, since 5.9 pixels on both axes is
  // about 8.3 pixels diagonally and still counts. The wrap case works because unsigned subtraction
  // gives 0x50 - 0xFFFFFF00 = 0x150 = 336 ms. A third press resets the pairing, so it does not
  // chain.
  const Case cases[] = {
      {"399 ms apart at the same spot", {{1000, 50, 50, false}, {1399, 50, 50, true}}},
      {"400 ms apart", {{1000, 50, 50, false}, {1400, 50, 50, false}}},
      {"6 pixels apart", {{1000, 50, 50, false}, {1100, 56, 50, false}}},
      {"5.9 pixels apart both ways", {{1000, 50, 50, false}, {1100, 44.1f, 55.9f, true}}},
      {"a third quick press is a single one", {{1000, 5, 5, false}, {1100, 5, 5, true}, {1200, 5, 5, false}}},
      {"the clock wraps", {{0xFFFFFF00u, 5, 5, false}, {0x50, 5, 5, true}}},
      {"the first press ever", {{3, -1e9f, -1e9f, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new UI for each case, so no earlier press leaks into the case's first press.
    KelvorraUI fresh;
    for (const Press& p : c.presses) EXPECT_EQ(fresh.lastClickWasRecent(p.ms, p.x, p.y), p.dbl);
  }
}

// ---- knobs ---------------------------------------------------------------------------------------

TEST_F(Input, AKnobFollowsVerticalMovementFromThePressPosition) {
  struct Case {
    const char* what;
    float scale;
    double start; // normalised
    float dy;     // window pixels, negative = up
    bool fine;
    double want;
  };
  // These cases work out to half the range per 80 window pixels at scale 1, one fifth of that rate
  // with Shift, and pixels divided by the scale. The scale is floored at 0.1, so 8 pixels at 0.05
  // act as 80 units. Results are clamped to 0..1.
  const Case cases[] = {
      {"80 pixels up at scale 1", 1, 0.25, -80, false, 0.75},
      {"80 pixels up with Shift", 1, 0.25, -80, true, 0.35},
      {"400 pixels down from 0.3", 1, 0.3, 400, false, 0},
      {"far up stops at the top", 1, 0.9, -500, false, 1},
      {"at scale 2 it takes twice the pixels", 2, 0.25, -80, false, 0.5},
      {"at scale 0.05 it moves as at 0.1", 0.05f, 0.25, -8, false, 0.75},
  };
  Kelvorra& k = make();
  bind(k);
  iplug::IParam* trim = k.GetParam(kelvorra::kTrim);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trim->SetNormalized(c.start);
    ui().scale = c.scale;
    // The press is taken at the knob's centre, and every drag below is measured from that press
    // point.
    const Point p = at(Ctrl::Knob, kelvorra::kTrim);
    ui().onPress(p.x, p.y, false);
    EXPECT_TRUE(ui().knobDrag);
    EXPECT_EQ(ui().dragParam, kelvorra::kTrim);
    // The horizontal offset of 30 pixels is ignored. The final value depends only on the total
    // vertical distance from the press, not on the path the pointer took.
    ui().onDrag(p.x + 30, p.y + c.dy / 2, c.fine); // an intermediate position leaves no trace
    ui().onDrag(p.x + 30, p.y + c.dy, c.fine);
    // The tolerance allows for the value being snapped to the parameter's step after the drag.
    EXPECT_NEAR(trim->GetNormalized(), c.want, 1e-9 + 0.1 / 48) << "held to the 0.1 dB step";
    // The plain value must equal the constrained conversion of the expected normalised value, so
    // the drag goes through the parameter's own stepping.
    EXPECT_NEAR(trim->Value(), trim->Constrain(trim->FromNormalized(c.want)), 1e-9);
    ui().onRelease();
    EXPECT_FALSE(ui().knobDrag);
    EXPECT_EQ(ui().dragParam, -1);
    ui().onDrag(p.x, p.y - 100, false); // motion after the release changes nothing
    EXPECT_NEAR(trim->GetNormalized(), c.want, 1e-9 + 0.1 / 48);
  }
}

// Every parameter has a knob region whose index is its parameter index. The double click must also
// end the drag that its first press started.
TEST_F(Input, ADoubleClickOnAKnobResetsItToItsDefault) {
  Kelvorra& k = make();
  bind(k);
  for (int i = 0; i < kelvorra::kNumParams; ++i) {
    iplug::IParam* p = k.GetParam(i);
    p->SetNormalized(0.9);
    doubleClick(Ctrl::Knob, i);
    EXPECT_DOUBLE_EQ(p->Value(), p->GetDefault()) << p->GetName();
    EXPECT_FALSE(ui().knobDrag);
  }
}

TEST_F(Input, ShuttingDownEndsAKnobGestureAndDropsTheRenameField) {
  Kelvorra& k = make();
  bind(k);
  // Starts a drag on knob 2 and opens a rename by hand, so one call can be checked for ending
  // both.
  const Point p = at(Ctrl::Knob, 2);
  ui().onPress(p.x, p.y, false);
  ASSERT_TRUE(ui().knobDrag);
  ui().renaming = true;
  ui().renameTarget = ui().rowRefs[0];
  ui().originalName = "Instance 1";
  ui().editText = "Snare";
  // Closing the field here discards the edit rather than applying it, unlike the ways of leaving
  // the field tested further down.
  ui().closeFieldOnUIThread();
  EXPECT_FALSE(ui().knobDrag);
  EXPECT_EQ(ui().dragParam, -1);
  EXPECT_FALSE(ui().renaming);
  EXPECT_EQ(k.displayName(), "Instance 1") << "the rename is dropped, not applied";
}

// ---- the own buttons ------------------------------------------------------------------------------

TEST_F(Input, TheOwnButtonsActAndALockedTrackOffersNone) {
  Kelvorra& k = make();
  // Two commits give the instance a previous result to return to. The revert below must land on
  // the -30 dB one.
  test::commit(k, test::analysis(-30, -10, Mode::Sustained));
  test::commit(k, test::analysis(-20, -10, Mode::Sustained));
  bind(k);

  click(Ctrl::Capture);
  EXPECT_EQ(k.captureActive.load(), 1u) << "Capture: the instance listens";
  // The built state mirrors the atomic flag on the next frame.
  EXPECT_EQ(frame().listening, 1);
  click(Ctrl::Capture);
  EXPECT_EQ(k.captureActive.load(), 0u) << "Capture again cancels";
  // Cancelling goes through the cancel request counter, which this press raises from zero to one.
  EXPECT_EQ(k.cancelRequests.load(), 1u);

  // Mode segments are indexed 0..2. The frame before each click is needed because the previous
  // click can change which regions get drawn.
  for (int m : {1, 2, 0}) {
    frame();
    click(Ctrl::Mode, m);
    EXPECT_EQ(persisted(k).mode, m);
  }
  frame();
  click(Ctrl::Revert);
  EXPECT_FLOAT_EQ(persisted(k).current.rmsDb, -30) << "Revert swaps back";

  frame();
  click(Ctrl::Lock);
  EXPECT_TRUE(k.locked());
  frame();
  // A locked track draws none of its own action controls at any index from -1 to 2, so find
  // returns no region for them.
  for (Ctrl c : {Ctrl::Capture, Ctrl::Mode, Ctrl::Revert})
    for (int i = -1; i < 3; ++i) EXPECT_EQ(find(c, i), nullptr) << "a locked track's control " << int(c);
  // A press where the Capture block is drawn does nothing, and shows no hover.
  ui().onMotion(114, 103);
  EXPECT_EQ(ui().hoverCtrl, Ctrl::None);
  ui().onPress(114, 103, false);
  EXPECT_EQ(k.captureActive.load(), 0u);
  // Lock stays drawn and pressable on a locked track, so the track can still be unlocked.
  click(Ctrl::Lock);
  EXPECT_FALSE(k.locked()) << "Unlock";
}

TEST_F(Input, HoverFollowsThePointer) {
  bind(make());
  const Point p = at(Ctrl::Knob, 3);
  ui().onMotion(p.x, p.y);
  EXPECT_EQ(ui().hoverCtrl, Ctrl::Knob);
  EXPECT_EQ(ui().hoverIndex, 3);
  // The hover index goes into the built state, which lets the renderer highlight the control under
  // the pointer.
  EXPECT_EQ(frame().hoverIndex, 3);
  ui().onMotion(-5, -5);
  EXPECT_EQ(ui().hoverCtrl, Ctrl::None);
  EXPECT_EQ(ui().hoverIndex, -1);
}

// ---- the machine-wide buttons and row commands -------------------------------------------------

TEST_F(Input, TheMachineWideButtonsReachTheSegment) {
  // Both instances publish into the test's own segment, so the bound editor lists two rows and the
  // header's machine-wide counters start at zero.
  Kelvorra& own = make();
  Kelvorra& other = make();
  for (Kelvorra* k : {&own, &other}) publish(*k);
  bind(own);
  stage::shm::Header* h = own.client.header();
  ASSERT_NE(h, nullptr);

  // Capture all only bumps a generation counter in the segment header. The other instance reacts
  // on its next tick.
  click(Ctrl::CaptureAll);
  EXPECT_EQ(stage::shm::load(h->captureAllGen), 1u);
  tick(other);
  EXPECT_EQ(other.captureActive.load(), 1u) << "the other instance listens";
  frame();
  click(Ctrl::CancelAll);
  EXPECT_EQ(stage::shm::load(h->cancelAllGen), 1u);
  tick(other);
  EXPECT_EQ(other.captureActive.load(), 0u);

  // The other instance finishes a capture of that Capture all: Revert all, then Redo all.
  test::commit(other, test::analysis(-20, -10, Mode::Sustained), 1);
  tick(other);
  ASSERT_TRUE(frame().canRevertAll);
  ASSERT_FALSE(shown.allReverted);
  click(Ctrl::RevertAll);
  // The generation counter increases on each press, while revertAllRedo records the direction: 0
  // for revert, 1 for redo. So after revert then redo the generation is 2, and after the next pair
  // it is 4.
  EXPECT_EQ(stage::shm::load(h->revertAllRedo), 0u);
  tick(other);
  ASSERT_TRUE(frame().allReverted);
  click(Ctrl::RevertAll);
  EXPECT_EQ(stage::shm::load(h->revertAllRedo), 1u) << "Redo all";
  EXPECT_EQ(stage::shm::load(h->revertAllGen), 2u);

  // The button is pressed while the other instance is in the middle of a status write: the press
  // still decides on the list the user saw, with that row in it.
  tick(other);
  ASSERT_FALSE(frame().allReverted);
  click(Ctrl::RevertAll);
  tick(other);
  ASSERT_TRUE(frame().allReverted);
  // With the other slot's sequence left odd, a fresh status read cannot finish, so the press must
  // decide from the rows the last frame showed.
  beginWrite(other);
  click(Ctrl::RevertAll);
  EXPECT_EQ(stage::shm::load(h->revertAllRedo), 1u) << "Redo all, the reverted row mid-write";
  EXPECT_EQ(stage::shm::load(h->revertAllGen), 4u);
  endWrite(other);
}

TEST_F(Input, LockAllLocksEveryRowAndThenReadsUnlockAll) {
  Kelvorra& own = make();
  Kelvorra& a = make();
  Kelvorra& b = make();
  // One row already locked: Lock all must still act on the two rows that are not, and anyUnlocked
  // stays true.
  b.setLocked(true);
  for (Kelvorra* k : {&own, &a, &b}) publish(*k);
  bind(own);
  ASSERT_TRUE(shown.anyUnlocked);
  click(Ctrl::LockAll);
  // The own instance is locked at once, while the others lock only when their own tick runs the
  // posted command.
  EXPECT_TRUE(own.locked()) << "the own row directly";
  for (Kelvorra* k : {&own, &a, &b}) tick(*k);
  EXPECT_TRUE(a.locked() && b.locked());
  ASSERT_FALSE(frame().anyUnlocked) << "the button reads Unlock all";
  click(Ctrl::LockAll);
  // The own instance is not ticked here, yet it unlocks, because the own row is acted on directly.
  for (Kelvorra* k : {&a, &b}) tick(*k);
  EXPECT_FALSE(own.locked() || a.locked() || b.locked());
}

TEST_F(Input, RowButtonsCommandTheirInstance) {
  Kelvorra& own = make();
  Kelvorra& other = make();
  for (Kelvorra* k : {&own, &other}) publish(*k);
  bind(own);
  // Rows are listed own first, so the other instance is row 1.
  constexpr int row = 1; // the other instance, listed after the own one

  // Row mode segments are indexed three per row, row * 3 + mode, so this selects mode 2 of row 1.
  click(Ctrl::RowMode, row * 3 + 2);
  tick(other);
  EXPECT_EQ(persisted(other).mode, 2);
  frame();
  click(Ctrl::RowCapture, row);
  tick(other);
  EXPECT_EQ(other.captureActive.load(), 1u);
  frame();
  // rowRefs are refreshed from the other slot's published status after its tick, so the row button
  // now reads as a cancel.
  EXPECT_EQ(ui().rowRefs[row].listening, 1);
  click(Ctrl::RowCapture, row); // now reads Cancel
  tick(other);
  EXPECT_EQ(other.captureActive.load(), 0u);
  frame();
  click(Ctrl::RowLock, row);
  tick(other);
  EXPECT_TRUE(other.locked());
  frame();
  // A locked remote row draws no Capture. Its Lock button stays drawn, so it can be unlocked
  // below.
  EXPECT_EQ(find(Ctrl::RowCapture, row), nullptr) << "a locked remote row offers no Capture";
  click(Ctrl::RowLock, row);
  tick(other);
  EXPECT_FALSE(other.locked());

  // The own row is acted on directly.
  frame();
  // Own row mode segment 1. No tick is needed, because the own instance applies the change itself.
  click(Ctrl::RowMode, 0 * 3 + 1);
  EXPECT_EQ(persisted(own).mode, 1);
  click(Ctrl::RowCapture, 0);
  EXPECT_EQ(own.captureActive.load(), 1u);
}

TEST_F(Input, RowCommandsToASlotThatChangedHandsOrARowOutsideTheListAreDropped) {
  Kelvorra& own = make();
  Kelvorra& other = make();
  for (Kelvorra* k : {&own, &other}) publish(*k);
  bind(own);
  stage::shm::Slot* s = slotOf(other);
  const uint64_t command = stage::shm::load(s->command);
  // Only rows 0 and 1 exist, so indexes 2 and -1 are out of the list and must post nothing.
  ui().rowCommand(2, Cmd::Capture, 0);
  ui().rowCommand(-1, Cmd::Capture, 0);
  // rowRefs keep the slot owner seen when the frame was built. A command goes out only if that
  // owner still matches, so bumping it here stands for a slot taken over by another instance.
  ui().rowRefs[1].owner += 1; // as if the slot had been taken over since the frame
  ui().rowCommand(1, Cmd::Capture, 0);
  // The command word in the slot is unchanged, and the own instance did not start a capture in its
  // place.
  EXPECT_EQ(stage::shm::load(s->command), command);
  EXPECT_EQ(own.captureActive.load(), 0u);
}

// ---- scrolling ------------------------------------------------------------------------------------

TEST_F(Input, TheWheelOverTheListScrollsThreeRowsPerNotchAndOverTheKnobsNothing) {
  // Ten published instances and six visible rows allow firstRow to range from 0 to 4.
  makePublished(10);
  bind(*plugs.front());
  const Point list = at(Ctrl::List), knob = at(Ctrl::Knob, 0), name = at(Ctrl::RowName, 0);
  // One third of a notch moves one row, so a full notch moves three. Negative deltas scroll down
  // the list.
  ui().onScroll(list.x, list.y, -1.0f / 3);
  EXPECT_EQ(frame().firstRow, 1);
  ui().onScroll(name.x, name.y, -1.0f / 3); // over a row control too
  EXPECT_EQ(frame().firstRow, 2);
  // The wheel over a knob does nothing, and a zero delta does nothing either.
  ui().onScroll(knob.x, knob.y, -1);
  ui().onScroll(list.x, list.y, 0);
  EXPECT_EQ(frame().firstRow, 2);
  // Nine full notches would move 27 rows, but firstRow is clamped to 10 - 6 = 4.
  for (int i = 0; i < 9; ++i) ui().onScroll(list.x, list.y, -1);
  EXPECT_EQ(frame().firstRow, 4) << "clamped: 10 rows, 6 visible";
  ui().onScroll(list.x, list.y, 1.0f / 3);
  EXPECT_EQ(frame().firstRow, 3);
}

// A full segment's list: the wheel reaches the last row, and the controls drawn there command the
// instance of the last slot, not one the list has scrolled past.
TEST_F(Input, TheWheelReachesTheLastOfAFullListAndItsControlsReachThatInstance) {
  // Filling every slot in the segment checks that the list neither truncates nor mismaps its final
  // rows.
  const int n = stage::shm::kSlotCount;
  makePublished(n);
  bind(*plugs.front());
  ASSERT_EQ(frame().rows.size(), size_t(n));
  const Point list = at(Ctrl::List);
  // More notches than needed, so the list ends clamped at n - 6.
  for (int i = 0; i < n; ++i) ui().onScroll(list.x, list.y, -1);
  EXPECT_EQ(frame().firstRow, n - 6);
  const int last = n - 1;
  Kelvorra& target = *plugs.back();
  // Row indexes stay indexes into the whole list, not into the visible window, and the last one
  // must name the last instance's slot.
  ASSERT_EQ(ui().rowRefs[size_t(last)].slot, target.client.slotIndex());
  click(Ctrl::RowCapture, last);
  tick(target);
  EXPECT_EQ(target.captureActive.load(), 1u);
  frame();
  click(Ctrl::RowMode, 3 * last + 1);
  tick(target);
  EXPECT_EQ(persisted(target).mode, 1);
  for (int i = 0; i < n - 1; ++i) EXPECT_EQ(plugs[size_t(i)]->captureActive.load(), 0u) << "row " << i;
  // Row last - 6 is just above the visible window, so no name region is drawn for it.
  EXPECT_EQ(find(Ctrl::RowName, last - 6), nullptr) << "only six rows are drawn";
}

// ---- the grip ---------------------------------------------------------------------------------------

TEST_F(Input, TheGripResizesWithinItsLimitsAndIgnoresSmallMovements) {
  Kelvorra& k = make();
  bind(k);
  struct Step {
    float dx, dy;
    int w, h;
  };
  // Sideways scales the panel; up and down adds or takes whole rows (24 units each at the scale the
  // drag started with), never fewer than the design's six nor more than 64.
  const Step steps[] = {
      {72, 0, 792, 484},                        // 72 pixels to the right from scale 1
      {76, 0, 792, 484},                        // 4 more: both sides change by 5 or less, nothing is sent
      {-1000, 0, 504, 308},                     // far to the left
      {2000, 0, 2304, 1408},                    // far to the right
      {0, 0, 720, 440},      {0, 48, 720, 488}, // two rows more
      {0, 300, 720, 752},                       // 12.5 rows: 13
      {72, 48, 792, 537},                       // two rows at the new width's scale
      {0, -300, 720, 440},                      // never fewer rows than the design's
      {0, 5000, 720, 1832},                     // at most 64 rows
  };
  // Every step is measured from this press point, so each row of the table is an absolute offset
  // and not a delta from the previous step.
  const Point grip = at(Ctrl::Resize);
  ui().onPress(grip.x, grip.y, false);
  ASSERT_TRUE(ui().resizeDrag);
  for (const Step& s : steps) {
    // The stored size is what the window shows, so the rows chosen stay with the instance.
    ui().onDrag(grip.x + s.dx, grip.y + s.dy, false);
    EXPECT_EQ(k.editorWidth.load(), s.w) << s.dx << ", " << s.dy;
    EXPECT_EQ(k.editorHeight.load(), s.h) << s.dx << ", " << s.dy;
    // The host-facing size agrees with the stored atomics after every step.
    EXPECT_EQ(k.GetEditorWidth(), s.w);
    EXPECT_EQ(k.GetEditorHeight(), s.h);
  }
  ui().onRelease();
  EXPECT_FALSE(ui().resizeDrag);
  ui().onDrag(grip.x + 200, grip.y, false);
  // After the release, further motion leaves the last size, which was the step back to 720.
  EXPECT_EQ(k.editorWidth.load(), 720) << "no drag after the release";
}

TEST_F(Input, TheGripDoesNothingInAHostThatTakesNoResizeFromTheEditorThread) {
  Kelvorra& k = make();
  // With this host reported, the grip starts no resize drag, so the editor never asks for a new
  // size.
  k.SetHost("Cubase", 13);
  bind(k);
  const Point grip = at(Ctrl::Resize);
  ui().onPress(grip.x, grip.y, false);
  EXPECT_FALSE(ui().resizeDrag);
  ui().onDrag(grip.x + 100, grip.y, false);
  EXPECT_EQ(k.editorWidth.load(), 720);
}

// ---- renaming ---------------------------------------------------------------------------------------

TEST_F(Input, ADoubleClickOnARowNameOpensTheFieldWithTheWholeNameSelected) {
  Kelvorra& own = make();
  publish(own);
  bind(own);
  click(Ctrl::RowName, 0);
  EXPECT_FALSE(ui().renaming) << "a single click does nothing";
  // The first press of the pair only counts as a single click, so the field opens on the second
  // press alone.
  doubleClick(Ctrl::RowName, 0);
  ASSERT_TRUE(ui().renaming);
  EXPECT_EQ(ui().editText, "Instance 1");
  // The caret and anchor are byte offsets. The default name is 10 bytes long, so the whole name
  // starts selected.
  EXPECT_EQ(ui().caret, 10);
  EXPECT_EQ(ui().anchor, 0);
  EXPECT_TRUE(ui().renameTarget.self);
  ui().onText("Kick");
  // The text replaced the selection, which covered the whole name.
  EXPECT_EQ(ui().editText, "Kick") << "typing replaces the selection";
  // While the field is open, the built state carries the row and its text, and the draw adds a
  // RenameField region for that row.
  EXPECT_EQ(frame().renameRow, 0);
  EXPECT_EQ(shown.renameText, "Kick");
  EXPECT_NE(find(Ctrl::RenameField, 0), nullptr);
  ui().onKey(KelvorraUI::kKeyReturn, 0);
  EXPECT_FALSE(ui().renaming);
  EXPECT_EQ(own.displayName(), "Kick") << "Enter applies, to the own row directly";
}

TEST_F(Input, EditingKeysStepOverWholeCharactersAndHandleTheSelection) {
  // The text is 4 bytes, so the offsets in the cases below run 0..4, and the two-byte é sits at
  // offsets 1..3.
  static constexpr const char* kText = "a\u00e9b"; // a, é (C3 A9), b
  const std::string text = kText;
  constexpr uint32_t S = KelvorraUI::kModShift, C = KelvorraUI::kModCtrl;
  struct Case {
    const char* what;
    int caret, anchor;
    uint32_t key, mods;
    const char* want;
    int wantCaret, wantAnchor;
  };
  // Caret and anchor mark the two ends of the selection. A plain arrow collapses the selection to
  // one side. Shift moves only the caret. Keys that are not handled leave both text and selection
  // as they were.
  const Case cases[] = {
      {"Backspace after é removes both bytes", 3, 3, KelvorraUI::kKeyBackspace, 0, "ab", 1, 1},
      {"Backspace at the start", 0, 0, KelvorraUI::kKeyBackspace, 0, kText, 0, 0},
      {"Backspace deletes the selection", 1, 4, KelvorraUI::kKeyBackspace, 0, "a", 1, 1},
      {"Delete before é removes both bytes", 1, 1, KelvorraUI::kKeyDelete, 0, "ab", 1, 1},
      {"Delete at the end", 4, 4, KelvorraUI::kKeyDelete, 0, kText, 4, 4},
      {"Delete deletes the selection", 4, 0, KelvorraUI::kKeyDelete, 0, "", 0, 0},
      {"Left steps over é", 3, 3, KelvorraUI::kKeyLeft, 0, kText, 1, 1},
      {"Left at the start", 0, 0, KelvorraUI::kKeyLeft, 0, kText, 0, 0},
      {"Left collapses a selection to its start", 4, 1, KelvorraUI::kKeyLeft, 0, kText, 1, 1},
      {"Shift+Left extends", 4, 4, KelvorraUI::kKeyLeft, S, kText, 3, 4},
      {"Right steps over é", 1, 1, KelvorraUI::kKeyRight, 0, kText, 3, 3},
      {"Right at the end", 4, 4, KelvorraUI::kKeyRight, 0, kText, 4, 4},
      {"Right collapses a selection to its end", 0, 3, KelvorraUI::kKeyRight, 0, kText, 3, 3},
      {"Shift+Right extends", 1, 1, KelvorraUI::kKeyRight, S, kText, 3, 1},
      {"Home", 3, 3, KelvorraUI::kKeyHome, 0, kText, 0, 0},
      {"Shift+Home", 3, 3, KelvorraUI::kKeyHome, S, kText, 0, 3},
      {"End", 1, 1, KelvorraUI::kKeyEnd, 0, kText, 4, 4},
      {"Shift+End", 1, 1, KelvorraUI::kKeyEnd, S, kText, 4, 1},
      {"Ctrl+A selects all", 1, 1, 'a', C, kText, 4, 0},
      {"Ctrl+Shift+A selects all", 1, 1, 'A', C | S, kText, 4, 0},
      {"a without Ctrl is no key", 1, 1, 'a', 0, kText, 1, 1},
      {"Tab is ignored", 1, 1, KelvorraUI::kKeyTab, 0, kText, 1, 1},
      {"Up is ignored", 1, 3, KelvorraUI::kKeyUp, 0, kText, 1, 3},
      {"Down is ignored", 1, 3, KelvorraUI::kKeyDown, 0, kText, 1, 3},
      {"F1 is ignored", 1, 1, 0xE000, 0, kText, 1, 1},
  };
  Kelvorra& k = make();
  bind(k);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The field is reopened with fixed values for each case, so no case depends on the one before
    // it.
    ui().renaming = true;
    ui().renameTarget = ui().rowRefs[0];
    ui().editText = text;
    ui().caret = c.caret;
    ui().anchor = c.anchor;
    ui().onKey(c.key, c.mods);
    EXPECT_TRUE(ui().renaming);
    EXPECT_EQ(ui().editText, c.want);
    EXPECT_EQ(ui().caret, c.wantCaret);
    EXPECT_EQ(ui().anchor, c.wantAnchor);
  }
}

TEST_F(Input, TextIsInsertedWholeOrRefusedWholeWithin39Bytes) {
  const std::string b38(38, 'b'), b39(39, 'b');
  struct Case {
    const char* what;
    std::string text;
    int caret, anchor;
    const char* input;
    std::string want;
    int wantCaret;
  };
  // Insertion replaces the selection and leaves caret and anchor together after the new text.
  // Control bytes inside the input are stripped, yet one at the start refuses the whole input. A
  // result over 39 bytes is refused whole, never cut.
  const Case cases[] = {
      {"inserted at the caret", "Kick", 2, 2, "xy", "Kixyck", 4},
      {"replaces the selection", "Kick", 1, 3, "n", "Knk", 2},
      {"control bytes are dropped", "ab", 1, 1, "x\ty\x7Fz", "axyzb", 4},
      {"a leading control byte refuses it all", "ab", 1, 1, "\tx", "ab", 1},
      {"an empty string", "ab", 1, 1, "", "ab", 1},
      {"a 39-byte name refuses more", b39, 39, 39, "x", b39, 39},
      {"a two-byte character onto 38 bytes is refused", b38, 38, 38, "\xC3\xA9", b38, 38},
      {"one byte onto 38 fits", b38, 38, 38, "x", b38 + "x", 39},
      {"a selection makes room", b39, 39, 37, "\xC3\xA9", b38.substr(0, 37) + "\xC3\xA9", 39},
      {"a longer name from the host stays as it was", std::string(45, 'h'), 45, 45, "x", std::string(45, 'h'),
       45},
  };
  bind(make());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui().renaming = true;
    ui().renameTarget = ui().rowRefs[0];
    ui().editText = c.text;
    ui().caret = c.caret;
    ui().anchor = c.anchor;
    ui().onText(c.input);
    EXPECT_EQ(ui().editText, c.want);
    EXPECT_EQ(ui().caret, c.wantCaret);
    EXPECT_EQ(ui().anchor, c.wantCaret);
    // The size never grows past 39 bytes, or past the starting size where the name was already
    // longer than that.
    EXPECT_LE(ui().editText.size(), std::max<size_t>(39, c.text.size()));
  }
  // A null text pointer must be accepted without any effect.
  ui().onText(nullptr);
  ui().renaming = false;
  ui().editText.clear();
  // Typing with no field open is ignored.
  ui().onText("x");
  EXPECT_TRUE(ui().editText.empty()) << "no field, no text";
}

TEST_F(Input, TheFieldClosesAppliedOrDiscardedAsEachWayOfLeavingIt) {
  struct Case {
    const char* what;
    std::string typed;
    std::function<void(Input&)> leave;
    const char* userName; // what the instance keeps as its user's name afterwards
  };
  // Escape leaves the user name empty. Text that only adds spaces around the existing name trims
  // back to that name, so nothing is stored. Other text is stored trimmed.
  const Case cases[] = {
      {"Enter applies", "Bass", [](Input& t) { t.ui().onKey(KelvorraUI::kKeyReturn, 0); }, "Bass"},
      {"line feed applies too", "Bass", [](Input& t) { t.ui().onKey(KelvorraUI::kKeyLineFeed, 0); }, "Bass"},
      {"Escape discards", "Bass", [](Input& t) { t.ui().onKey(KelvorraUI::kKeyEscape, 0); }, ""},
      {"a press outside every region applies", "Bass", [](Input& t) { t.ui().onPress(-50, -50, false); },
       "Bass"},
      {"a press on another control applies, then that control acts", "Bass",
       [](Input& t) {
         // This rebuild is needed so that the Mode region exists in the hit list before the click.
         t.frame();
         t.click(Ctrl::Mode, 1);
         EXPECT_EQ(persisted(*t.plugs.front()).mode, 1) << "the pressed mode segment acted";
       },
       "Bass"},
      {"spaces added at the ends send nothing", "  Instance 1 ",
       [](Input& t) { t.ui().onKey(KelvorraUI::kKeyReturn, 0); }, ""},
      {"the name trimmed", " Bass  ", [](Input& t) { t.ui().onKey(KelvorraUI::kKeyReturn, 0); }, "Bass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new instance for each case. The fixture's vector is cleared so that the old instance, and
    // its slot, go first.
    plugs.clear();
    Kelvorra& own = make();
    publish(own);
    bind(own);
    doubleClick(Ctrl::RowName, 0);
    ASSERT_TRUE(ui().renaming);
    ui().onText(c.typed.c_str());
    frame();
    // The frame() above draws the open field before each way of leaving is tried.
    c.leave(*this);
    EXPECT_FALSE(ui().renaming);
    EXPECT_STREQ(persisted(own).userName, c.userName);
  }
}

TEST_F(Input, ARemoteNameWithOnlySpacesAddedIsNotSent) {
  Kelvorra& own = make();
  Kelvorra& other = make();
  for (Kelvorra* k : {&own, &other}) publish(*k);
  bind(own);
  doubleClick(Ctrl::RowName, 1);
  ui().onText(" Instance 2  ");
  ui().onKey(KelvorraUI::kKeyReturn, 0);
  // The rename generation in the other slot stays 0, meaning nothing was posted to it.
  EXPECT_EQ(stage::shm::load(slotOf(other)->renameGen), 0u);
}

TEST_F(Input, APressOnTheOpenFieldPutsTheCaretAtTheEnd) {
  Kelvorra& own = make();
  publish(own);
  bind(own);
  doubleClick(Ctrl::RowName, 0);
  frame();
  // A click inside the open field moves the caret to the end of the text and clears the selection,
  // and the field stays open.
  click(Ctrl::RenameField, 0);
  EXPECT_TRUE(ui().renaming);
  EXPECT_EQ(ui().caret, 10);
  EXPECT_EQ(ui().anchor, 10);
}

TEST_F(Input, AnEmptyOwnNameGivesTheHostsNameBack) {
  Kelvorra& own = make();
  // Sets a user name first, so that clearing it can be seen to give back the host's name.
  own.setUserName("Old");
  publish(own);
  bind(own);
  doubleClick(Ctrl::RowName, 0);
  // After the double click the whole name is selected, so one Backspace empties the text.
  ui().onKey(KelvorraUI::kKeyBackspace, 0); // deletes the whole selection
  EXPECT_EQ(ui().editText, "");
  ui().onKey(KelvorraUI::kKeyReturn, 0);
  EXPECT_EQ(own.displayName(), "Instance 1");
}

TEST_F(Input, AnotherInstancesRowIsRenamedThroughItsSlot) {
  Kelvorra& own = make();
  Kelvorra& other = make();
  for (Kelvorra* k : {&own, &other}) publish(*k);
  bind(own);
  doubleClick(Ctrl::RowName, 1);
  ASSERT_TRUE(ui().renaming);
  EXPECT_EQ(ui().editText, "Instance 2");
  // The field targets the other instance, so Enter posts the name to that slot and leaves the own
  // name untouched.
  EXPECT_FALSE(ui().renameTarget.self);
  ui().onText("Toms \xC3\xA9");
  ui().onKey(KelvorraUI::kKeyReturn, 0);
  EXPECT_EQ(own.displayName(), "Instance 1");
  tick(other);
  // The UTF-8 bytes arrive unchanged once the other instance's tick applies the rename.
  EXPECT_EQ(other.displayName(), "Toms \xC3\xA9");
  EXPECT_EQ(frame().rows[1].name, "Toms \xC3\xA9");
}

TEST_F(Input, NothingActsWithoutAPlugin) {
  // This UI has no plugin bound. The calls below must have no effect, even a press inside a region
  // that covers the whole panel.
  KelvorraUI idle;
  idle.hits.hits = {{Ctrl::Capture, -1, {0, 0, 720, 440}, false}};
  idle.onPress(10, 10, false);
  idle.beginRename(0);
  idle.lockAll(true);
  idle.setParamFromUI(0, 0.5f);
  EXPECT_FALSE(idle.renaming);
  EXPECT_FALSE(idle.knobDrag);
}

} // namespace
