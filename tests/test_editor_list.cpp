// The list of a big session without a window: the wheel, the scroll bar, the paging keys, the own
// row kept in view, the find field, the attention switch, the bulk buttons on the rows shown, and
// the rows a taller window gets. Each turn builds the state and draws it through the recording
// back end, so presses resolve against exactly the renderer's regions.
#include "plug_fixture.hpp"
#include "test_editor_fixture.hpp"
#include "test_panel_recorder.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using stui::PanelState;
using Ctrl = PanelState::Ctrl;
using stage::shm::Cmd;

namespace {

struct List : test::DrawnEditorFixture {
  void hover(Ctrl c, int32_t index = -1) {
    const Point p = at(c, index);
    ui().onMotion(p.x, p.y);
  }
  // Instances named by the test, published; the first is the editor's own unless told otherwise.
  void makeNamed(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      Kelvorra& k = make();
      k.setUserName(n);
      publish(k);
    }
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& r : shown.rows) v.push_back(r.name);
    return v;
  }
};

// ---- scrolling ------------------------------------------------------------------------------------

TEST_F(List, TheWheelMovesThreeRowsPerNotchAndAddsUpFractions) {
  makePublished(20); // 20 rows, 6 shown: first rows 0..14
  bind(*plugs.front());
  struct Case {
    const char* what;
    int from;
    std::vector<float> dy; // wheel events in order (negative: down)
    int want;
  } cases[] = {
      {"one notch down", 0, {-1}, 3},
      {"two notches", 0, {-1, -1}, 6},
      {"one up", 6, {1}, 3},
      {"half a notch: a row and a half, one row now", 0, {-0.5f}, 1},
      {"the other half completes the notch", 0, {-0.5f, -0.5f}, 3},
      {"quarters add up", 0, {-0.25f, -0.25f, -0.25f, -0.25f}, 3},
      {"a turn drops what was left over", 3, {-0.5f, 0.25f}, 4},
      {"past the end stops at the last page", 0, {-1, -1, -1, -1, -1, -1, -1}, 14},
      {"past the top stops at the first", 3, {5}, 0},
      {"no movement", 5, {0}, 5},
  };
  const Point list = at(Ctrl::List);
  for (const Case& c : cases) {
    ui().firstRow = c.from;
    ui().wheelRows = 0;
    frame();
    for (float dy : c.dy) ui().onScroll(list.x, list.y, dy);
    EXPECT_EQ(frame().firstRow, c.want) << c.what;
  }
  // Over a row's control it scrolls too; over a knob it does nothing.
  ui().firstRow = 0;
  frame();
  const Point name = at(Ctrl::RowName, 0), knob = at(Ctrl::Knob, 0);
  ui().onScroll(name.x, name.y, -1);
  EXPECT_EQ(frame().firstRow, 3);
  ui().onScroll(knob.x, knob.y, -1);
  EXPECT_EQ(frame().firstRow, 3);
}

TEST_F(List, TheThumbShowsTheVisibleShareAndDragsThroughEveryRow) {
  makePublished(40);
  bind(*plugs.front());
  const stui::Hit* thumb = find(Ctrl::ScrollThumb);
  ASSERT_NE(thumb, nullptr);
  EXPECT_FLOAT_EQ(thumb->rect.h, 144.0f * 6 / 40) << "six of forty rows";
  const float travel = 144 - thumb->rect.h;
  struct Case {
    float dy; // window pixels from the press, at scale 2
    int want;
  } cases[] = {{0, 0}, {travel, 17}, {2 * travel, 34}, {2 * travel * 0.5f, 17}, {-50, 0}, {5000, 34}};
  ui().scale = 2; // the window at twice the design size: pixels are half as many rows
  const Point p = at(Ctrl::ScrollThumb);
  ui().onPress(p.x, p.y, false);
  ASSERT_TRUE(ui().thumbDrag);
  for (const Case& c : cases) {
    ui().onDrag(p.x + 30, p.y + c.dy, false); // sideways movement does not count
    EXPECT_EQ(frame().firstRow, c.want) << c.dy;
  }
  ui().onRelease();
  EXPECT_FALSE(ui().thumbDrag);
  ui().onDrag(p.x, p.y + 100, false);
  EXPECT_EQ(frame().firstRow, 34) << "no drag after the release";
}

TEST_F(List, APressInTheTrackPagesTowardsIt) {
  makePublished(40);
  bind(*plugs.front());
  struct Case {
    int from;
    int32_t side; // -1 above the thumb, 1 below
    int want;
  } cases[] = {{0, 1, 6}, {6, 1, 12}, {30, 1, 34}, {12, -1, 6}, {3, -1, 0}};
  for (const Case& c : cases) {
    ui().firstRow = c.from;
    frame();
    const stui::Hit* track = find(Ctrl::ScrollTrack, c.side);
    ASSERT_NE(track, nullptr);
    ASSERT_GT(track->rect.h, 0) << "the track on that side of the thumb has room";
    click(Ctrl::ScrollTrack, c.side);
    EXPECT_EQ(frame().firstRow, c.want) << c.from << " " << c.side;
  }
}

TEST_F(List, PagingKeysMoveThroughTheListOnlyWithThePointerOverIt) {
  makePublished(40);
  bind(*plugs.front());
  struct Case {
    Ctrl over; // where the pointer is
    uint32_t key, mods;
    int from, want;
    bool used;
  } cases[] = {
      {Ctrl::List, KelvorraUI::kKeyPageDown, 0, 0, 6, true},
      {Ctrl::List, KelvorraUI::kKeyPageDown, 0, 32, 34, true},
      {Ctrl::RowName, KelvorraUI::kKeyPageUp, 0, 10, 4, true},
      {Ctrl::ScrollThumb, KelvorraUI::kKeyPageUp, 0, 3, 0, true},
      {Ctrl::List, KelvorraUI::kKeyEnd, 0, 0, 34, true},
      {Ctrl::List, KelvorraUI::kKeyHome, 0, 20, 0, true},
      {Ctrl::Knob, KelvorraUI::kKeyPageDown, 0, 0, 0, false},                    // the host's key
      {Ctrl::Capture, KelvorraUI::kKeyEnd, 0, 5, 5, false},                      // the host's key
      {Ctrl::List, KelvorraUI::kKeyPageDown, KelvorraUI::kModCtrl, 0, 0, false}, // a host shortcut
      {Ctrl::List, 'a', 0, 5, 5, false},
      {Ctrl::List, KelvorraUI::kKeyDown, 0, 5, 5, false},
  };
  for (const Case& c : cases) {
    ui().firstRow = c.from;
    frame();
    hover(c.over, c.over == Ctrl::Knob ? 0 : c.over == Ctrl::RowName ? c.from : -1);
    EXPECT_EQ(ui().onKey(c.key, c.mods), c.used) << int(c.over) << " " << c.key;
    EXPECT_EQ(frame().firstRow, c.want) << int(c.over) << " " << c.key;
  }
  // The pointer gone from the list: paging keys are the host's again.
  hover(Ctrl::Knob, 0);
  EXPECT_FALSE(ui().onKey(KelvorraUI::kKeyPageDown, 0));
}

TEST_F(List, TheEditorOpensWithItsOwnRowInViewAndTheTitleBringsItBack) {
  makePublished(40);
  Kelvorra& own = *plugs[30];
  ed = std::make_unique<test::Editor>(own);
  ui().revealOwnRow(); // as opening the window does
  frame();
  ASSERT_TRUE(shown.rows[30].self);
  EXPECT_EQ(shown.firstRow, 25) << "the own row at the bottom of the first page that shows it";
  ui().firstRow = 0; // scrolled away
  frame();
  EXPECT_EQ(shown.firstRow, 0) << "once shown, scrolling is free";
  click(Ctrl::ListTitle);
  EXPECT_EQ(frame().firstRow, 25);
  ui().firstRow = 34;
  frame();
  click(Ctrl::ListTitle);
  EXPECT_EQ(frame().firstRow, 30) << "from below it comes in at the top";

  // An own slot the segment does not list (its heartbeat stale): the own row stands first, and
  // after a while the list is free to scroll again.
  beat(own, t0 - 20);
  ui().revealOwnRow();
  EXPECT_EQ(frame().firstRow, 0);
  ASSERT_TRUE(shown.rows[0].self);
  for (int i = 0; i < KelvorraUI::kRevealTurns; ++i) frame();
  ui().firstRow = 10;
  EXPECT_EQ(frame().firstRow, 10);
}

// ---- the find field and the attention switch ---------------------------------------------------------

TEST_F(List, TheFindFieldShowsTheRowsWhoseNameContainsItInTheirOrder) {
  makeNamed({"Lead vox", "Kick in", "Snare", "KICK out", "\u00c9mile", "Bass", "Sub kick", "\u00e9cho"});
  bind(*plugs.front());
  click(Ctrl::Filter);
  ASSERT_TRUE(ui().filterFocus);
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  } cases[] = {
      {"kick", {"Kick in", "KICK out", "Sub kick"}}, {"KiCk O", {"KICK out"}},
      {"\u00e9", {"\u00c9mile", "\u00e9cho"}}, // É and é are one letter
      {"s", {"Snare", "Bass", "Sub kick"}},          {"zz", {}},
  };
  for (const Case& c : cases) {
    ui().filterText.clear();
    ui().filterCaret = ui().filterAnchor = 0;
    EXPECT_TRUE(ui().onText(c.typed));
    frame();
    EXPECT_EQ(names(), c.want) << c.typed;
    EXPECT_TRUE(shown.filtered);
    EXPECT_EQ(shown.totalRows, 8);
    EXPECT_EQ(ui().rowRefs.size(), c.want.size()) << "the row references follow the rows shown";
  }
  // Escape clears the filter: every row again, in slot order.
  EXPECT_TRUE(ui().onKey(KelvorraUI::kKeyEscape, 0));
  EXPECT_FALSE(ui().filterFocus);
  EXPECT_EQ(frame().rows.size(), 8u);
  EXPECT_FALSE(shown.filtered);
  EXPECT_EQ(names().front(), "Lead vox");
}

TEST_F(List, TheFindFieldEditsLikeTheRenameFieldAndKeepsItsKeysToItself) {
  makeNamed({"Kick"});
  bind(*plugs.front());
  click(Ctrl::Filter);
  constexpr uint32_t S = KelvorraUI::kModShift, C = KelvorraUI::kModCtrl;
  struct Step {
    const char* text; // typed, or null for the key
    uint32_t key, mods;
    bool used;
    const char* want;
    int caret;
  } steps[] = {
      {"a\u00e9b", 0, 0, true, "a\u00e9b", 4},
      {nullptr, KelvorraUI::kKeyLeft, 0, true, "a\u00e9b", 3},
      {nullptr, KelvorraUI::kKeyBackspace, 0, true, "ab", 1}, // both bytes of é
      {nullptr, KelvorraUI::kKeyEnd, S, true, "ab", 2},
      {"Z", 0, 0, true, "aZ", 2}, // the selection is replaced
      {nullptr, 'a', C, true, "aZ", 2},
      {nullptr, KelvorraUI::kKeyDelete, 0, true, "", 0},
      {nullptr, KelvorraUI::kKeyPageDown, 0, false, "", 0},            // not an editing key: the host's
      {nullptr, 's', C, false, "", 0},                                 // a host shortcut
      {"0123456789012345678901234567890123456789", 0, 0, true, "", 0}, // 40 bytes: refused whole
      {"012345678901234567890123456789012345678", 0, 0, true, "012345678901234567890123456789012345678", 39},
      {"x", 0, 0, true, "012345678901234567890123456789012345678", 39},
  };
  for (const Step& s : steps) {
    const bool used = s.text ? ui().onText(s.text) : ui().onKey(s.key, s.mods);
    EXPECT_EQ(used, s.used) << (s.text ? s.text : "key") << " " << s.key;
    EXPECT_EQ(ui().filterText, s.want) << (s.text ? s.text : "key") << " " << s.key;
    EXPECT_EQ(ui().filterCaret, s.caret) << (s.text ? s.text : "key") << " " << s.key;
  }
  // Enter keeps the text and gives the keyboard back; a press elsewhere does too.
  EXPECT_TRUE(ui().onKey(KelvorraUI::kKeyReturn, 0));
  EXPECT_FALSE(ui().filterFocus);
  EXPECT_FALSE(ui().onText("q")) << "text goes nowhere without a focused field";
  EXPECT_EQ(ui().filterText.size(), 39u);
  click(Ctrl::Filter);
  EXPECT_TRUE(ui().filterFocus);
  click(Ctrl::Knob, 0);
  EXPECT_FALSE(ui().filterFocus);
  // Hiding or closing the editor gives the keyboard back and keeps the filter.
  click(Ctrl::Filter);
  ASSERT_TRUE(ui().filterFocus);
  ui().closeFieldOnUIThread();
  EXPECT_FALSE(ui().filterFocus);
  EXPECT_EQ(ui().filterText.size(), 39u);
}

TEST_F(List, TheAttentionSwitchShowsOnlyRowsThatNeedAttention) {
  makePublished(5);
  bind(*plugs.front());
  // Row states as other instances publish them.
  struct Published {
    bool hasResult, closeCall;
    uint32_t listening;
    bool attention;
  } rows[] = {
      {true, false, 0, false}, // staged
      {false, false, 0, true}, // not captured
      {true, true, 0, true},   // a close call
      {true, false, 1, true},  // listening again
  };
  for (size_t i = 0; i < 4; ++i) {
    kelvorra::SlotStatus st{};
    std::snprintf(st.name, sizeof st.name, "Row %zu", i + 1);
    st.hasResult = rows[i].hasResult;
    st.closeCall = rows[i].closeCall;
    st.listening = rows[i].listening;
    publishRaw(*plugs[i + 1], st, t0);
  }
  click(Ctrl::Attention);
  frame();
  EXPECT_TRUE(shown.attentionOnly);
  EXPECT_TRUE(shown.filtered);
  // The own row holds no capture: it needs attention too, and stays first.
  EXPECT_EQ(names(), (std::vector<std::string>{"Instance 1", "Row 2", "Row 3", "Row 4"}));
  EXPECT_EQ(shown.totalRows, 5);
  // With a name as well: both must hold.
  ui().filterText = "row";
  EXPECT_EQ(frame().rows.size(), 3u);
  click(Ctrl::Attention);
  EXPECT_EQ(frame().rows.size(), 4u) << "switched off, the name alone";
}

TEST_F(List, RowControlsHoverAndRenamingWorkOnTheFilteredRows) {
  makeNamed({"Own", "Kick", "Snare", "Kick 2"});
  bind(*plugs.front());
  ui().filterText = "kick";
  frame();
  ASSERT_EQ(names(), (std::vector<std::string>{"Kick", "Kick 2"}));
  // Row 1 shown is the fourth instance.
  click(Ctrl::RowCapture, 1);
  publish(*plugs[3]);
  publish(*plugs[2]);
  EXPECT_EQ(plugs[3]->captureActive.load(), 1u);
  EXPECT_EQ(plugs[2]->captureActive.load(), 0u);
  click(Ctrl::RowLock, 0);
  publish(*plugs[1]);
  EXPECT_TRUE(plugs[1]->locked());
  hover(Ctrl::RowMode, 3 * 1 + 2);
  EXPECT_EQ(frame().hoverCtrl, Ctrl::RowMode);
  EXPECT_EQ(shown.hoverIndex, 5);
  // Renaming the shown row 1 renames the fourth instance.
  const Point name = at(Ctrl::RowName, 1);
  ui().onPress(name.x, name.y, false);
  ui().onPress(name.x, name.y, true);
  ASSERT_TRUE(ui().renaming);
  ui().onText("Kick out");
  EXPECT_EQ(frame().renameRow, 1);
  ui().onKey(KelvorraUI::kKeyReturn, 0);
  publish(*plugs[3]);
  EXPECT_EQ(plugs[3]->displayName(), "Kick out");
}

// ---- the bulk buttons on the rows shown -----------------------------------------------------------

TEST_F(List, WithoutAFilterTheBulkButtonsAreTheMachineWideOnes) {
  makePublished(3);
  bind(*plugs.front());
  stage::shm::Header* h = plugs.front()->client.header();
  ASSERT_NE(h, nullptr);
  const uint64_t before = stage::shm::load(h->captureAllGen);
  click(Ctrl::CaptureAll);
  EXPECT_EQ(stage::shm::load(h->captureAllGen), before + 1) << "Capture all, through the header";
}

TEST_F(List, RevertShownTakesBackOnlyTheShownRowsOfTheLastCaptureAllAndNeverALockedOne) {
  makeNamed({"Own", "Kick", "Snare", "Kick 2"});
  bind(*plugs.front());
  click(Ctrl::CaptureAll); // no filter: the machine-wide Capture all
  for (size_t i = 1; i < 4; ++i) {
    publish(*plugs[i]);
    test::commit(*plugs[i], test::analysis(-20, -10, stage::Mode::Sustained), 1);
    publish(*plugs[i]);
  }
  plugs[3]->setLocked(true);
  publish(*plugs[3]);
  ui().filterText = "kick";
  ASSERT_TRUE(frame().canRevertAll);
  ASSERT_EQ(names(), (std::vector<std::string>{"Kick", "Kick 2"}));
  click(Ctrl::RevertAll); // "Revert shown"
  for (size_t i = 1; i < 4; ++i) publish(*plugs[i]);
  EXPECT_FALSE(plugs[1]->snapshot().onLastAllResult) << "the shown, unlocked row went back";
  EXPECT_TRUE(plugs[2]->snapshot().onLastAllResult) << "a row not shown keeps its capture";
  EXPECT_TRUE(plugs[3]->snapshot().onLastAllResult) << "a locked row keeps its capture";
  ASSERT_TRUE(frame().allReverted) << "of the rows shown, none is on that capture: Redo shown";
  click(Ctrl::RevertAll);
  for (size_t i = 1; i < 4; ++i) publish(*plugs[i]);
  EXPECT_TRUE(plugs[1]->snapshot().onLastAllResult) << "Redo shown";
}

// ---- a taller window ------------------------------------------------------------------------------

TEST_F(List, ATallerWindowShowsMoreRowsAtTheSameScale) {
  struct Case {
    float w, h;
    int rows;
  } cases[] = {
      {720, 440, 6},  {720, 462, 6},  {720, 464, 7},
      {1440, 880, 6}, {1440, 928, 7}, {1000, 644, 7},
      {720, 728, 18}, {2000, 400, 6}, {720, 100000, stui::kMaxListRows},
      {504, 308, 6},  {0, 0, 6},
  };
  for (const Case& c : cases) EXPECT_EQ(stui::listRowsFor(c.w, c.h), c.rows) << c.w << " x " << c.h;
  // At 720 x 728 the panel is drawn at scale 1 from the top: nothing but the list grew.
  const stui::Placement p = stui::placePanel(720, 728, 18);
  EXPECT_FLOAT_EQ(p.scale, 1);
  EXPECT_FLOAT_EQ(p.offsetY, 0);

  makePublished(30);
  bind(*plugs.front());
  ui().viewW = 720;
  ui().viewH = 728;
  ui().firstRow = 100;
  frame();
  EXPECT_EQ(shown.visibleRows, 18);
  EXPECT_EQ(shown.firstRow, 12) << "clamped to the last page of 18";
  EXPECT_NE(find(Ctrl::RowName, 29), nullptr);
  EXPECT_NE(find(Ctrl::RowName, 12), nullptr);
  EXPECT_EQ(find(Ctrl::RowName, 11), nullptr);
  const stui::Hit* grip = find(Ctrl::Resize);
  ASSERT_NE(grip, nullptr);
  EXPECT_FLOAT_EQ(grip->rect.y, 424 + 12 * 24) << "the footer moved down with the rows";
}

TEST_F(List, TheGripsVerticalMovementAddsWholeRows) {
  Kelvorra& k = make();
  bind(k);
  const Point grip = at(Ctrl::Resize);
  ui().onPress(grip.x, grip.y, false);
  ASSERT_TRUE(ui().resizeDrag);
  struct Step {
    float dx, dy;
    int w, h;
  } steps[] = {
      {0, 48, 720, 488},    // two rows down at scale 1
      {0, 59, 720, 488},    // less than half a row more: the same
      {0, -200, 720, 440},  // never fewer than the design's six
      {360, 48, 1080, 732}, // scaled by 1.5 and two rows (36 pixels each) taller
  };
  for (const Step& s : steps) {
    ui().onDrag(grip.x + s.dx, grip.y + s.dy, false);
    EXPECT_EQ(ui().resizeLastW, s.w) << s.dx << " " << s.dy;
    EXPECT_EQ(ui().resizeLastH, s.h) << s.dx << " " << s.dy;
    EXPECT_EQ(stui::listRowsFor(float(ui().resizeLastW), float(ui().resizeLastH)),
              6 + int((s.h - int(s.w * 440.0f / 720 + 0.5f)) / (24.0f * s.w / 720) + 0.5f));
  }
  ui().onRelease();
}

} // namespace
