// Hit regions: what every preset records, in order, and how a point resolves.
#include "test_panel_recorder.hpp"

#include "stage/shm/Layout.hpp"
#include "ui/shot/Presets.hpp"
#include "ui/shot/StateFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using paneltest::Recorder;
using stui::Hit;
using stui::HitMap;
using stui::PanelState;
using stui::Rect;
using Ctrl = PanelState::Ctrl;

// Formats one region as a line of text so that EXPECT_EQ on two string vectors prints a readable
// diff. Unnamed controls show as "?", the rectangle is printed with %g, and a drag region gets a "
// drag" suffix. Anything past 127 characters is cut off by snprintf.
std::string describe(const Hit& h) {
  char buf[128];
  const char* name = stui::shot::ctrlName(h.ctrl);
  std::snprintf(buf, sizeof buf, "%s %d (%g, %g, %g, %g)%s", name ? name : "?", h.index, h.rect.x, h.rect.y,
                h.rect.w, h.rect.h, h.drag ? " drag" : "");
  return buf;
}

// Draws one frame into a fresh map and returns that map. The map is seeded with three default
// regions, so any test fails if drawPanel appends to the map instead of replacing its contents.
// begin/end bracket the recorder's capture of the frame.
HitMap draw(Recorder& rec, const PanelState& state) {
  HitMap map;
  map.hits.resize(3); // stale regions from an earlier frame must go
  rec.begin();
  stui::drawPanel(rec.vg, rec.fonts, state, &map);
  rec.end();
  return map;
}

// Compares the whole lists in order: control, index, each rectangle field and the drag flag all
// have to match. The label is printed with any mismatch.
void expectHits(const HitMap& got, const std::vector<Hit>& want, const std::string& what) {
  std::vector<std::string> g, w;
  for (const auto& h : got.hits) g.push_back(describe(h));
  for (const auto& h : want) w.push_back(describe(h));
  EXPECT_EQ(g, w) << what;
}

// The recording rules written out plainly: the reference the renderer is held to.
std::vector<Hit> expectedHits(const PanelState& s) {
  // Builds the regions in the order the renderer records them, because later regions win a point
  // and order therefore matters. Header controls come first, then the list header, the list, its
  // rows, the scrollbar and the resize grip.
  std::vector<Hit> out;
  auto add = [&](Ctrl c, int32_t i, Rect r, bool drag = false) { out.push_back(Hit{c, i, r, drag}); };
  // Capture and the three Mode buttons record only while unlocked. Mode u starts at x = 12 + 68u,
  // giving 12, 80 and 148.
  if (!s.locked) add(Ctrl::Capture, -1, {12, 74, 204, 58});
  if (!s.locked)
    for (int u = 0; u < 3; ++u) add(Ctrl::Mode, u, {12.0f + 68 * u, 142, 68, 24});
  // Revert needs both canRevert and an unlocked state, so a locked panel with canRevert set still
  // records no Revert.
  if (s.canRevert && !s.locked) add(Ctrl::Revert, -1, {12, 174, 80, 22});
  add(Ctrl::Lock, -1, {616, 50, 92, 18});
  add(Ctrl::Readout, -1, {238, 74, 196, 120});
  const float knobs[5][2] = {{452, 74}, {550, 74}, {648, 74}, {501, 148}, {599, 148}};
  // All five knobs are 60 by 66 and are the only regions flagged for dragging.
  for (int k = 0; k < 5; ++k) add(Ctrl::Knob, k, {knobs[k][0], knobs[k][1], 60, 66}, true);

  add(Ctrl::ListTitle, -1, {12, 226, 296, 18});
  // Only a listening value of exactly 1 counts as listening.
  const bool listening = std::any_of(s.rows.begin(), s.rows.end(), [](auto& r) { return r.listening == 1; });
  // The all-row buttons are recorded right to left, 100 px apart (616, 516, 416, 316), and each
  // one needs shared.
  if (s.shared && listening) add(Ctrl::CancelAll, -1, {616, 224, 92, 22});
  if (s.shared && s.canRevertAll) add(Ctrl::RevertAll, -1, {516, 224, 92, 22});
  if (s.shared && s.anyUnlocked) add(Ctrl::CaptureAll, -1, {416, 224, 92, 22});
  if (s.shared && !s.rows.empty()) add(Ctrl::LockAll, -1, {316, 224, 92, 22});
  add(Ctrl::Filter, -1, {82, 247, 180, 18});
  add(Ctrl::Attention, -1, {364, 247, 112, 18});
  const int v = s.visibleRows;
  // The list is 24 px per visible row, so six visible rows give the 144 px height used in the
  // tests below.
  add(Ctrl::List, -1, {12, 266, 696, 24.0f * v});

  const int n = static_cast<int>(s.rows.size());
  // Scrolling happens only when rows outnumber visible rows. With 8 rows, 6 visible and firstRow
  // 5, the clamp gives clamp(5, 0, 2) = 2. With 4 rows, scroll stays 0 whatever firstRow is.
  const int scroll = n > v ? std::clamp(s.firstRow, 0, n - v) : 0;
  // Stops at v rows or at the last row, whichever comes first. Indexes are absolute row numbers,
  // not screen positions.
  for (int i = 0; i < v && scroll + i < n; ++i) {
    const int r = scroll + i;
    const auto& row = s.rows[static_cast<size_t>(r)];
    const float y0 = 266.0f + 24 * i;
    // The row being renamed records a field at x 82, 2 px lower and 20 high, in place of its
    // 176-wide name region at x 86.
    if (r == s.renameRow)
      add(Ctrl::RenameField, r, {82, y0 + 2, 180, 20});
    else
      add(Ctrl::RowName, r, {86, y0, 176, 24});
    add(Ctrl::RowLock, r, {14, y0 + 3, 66, 18});
    // Mode selectors of row r get indexes 3r to 3r+2. For example, row 1's middle selector is
    // index 4.
    if (!row.locked)
      for (int m = 0; m < 3; ++m) add(Ctrl::RowMode, 3 * r + m, {274.0f + 26 * m, y0 + 3, 26, 18});
    // A locked row loses its mode selectors, but it keeps its capture region while it is
    // listening.
    if (!row.locked || row.listening == 1) add(Ctrl::RowCapture, r, {634, y0 + 3, 74, 18});
  }
  // With 8 rows, 6 visible and scroll 2, listH is 144 and thumb is max(108, 14) = 108. Then y =
  // 266 + 2·36/2 = 302, the upper track is 36 high and the lower track is 0 high. The index (-1
  // above, 1 below) tells the two tracks apart.
  if (n > v) { // the track above and below the thumb, then the thumb (the bar's own arithmetic)
    const float listH = 24.0f * v;
    const float thumb = std::max(listH * v / n, 14.0f);
    const float y = 266 + scroll * (listH - thumb) / (n - v);
    add(Ctrl::ScrollTrack, -1, {708, 266, 12, y - 266});
    add(Ctrl::ScrollTrack, 1, {708, y + thumb, 12, 266 + listH - y - thumb});
    add(Ctrl::ScrollThumb, -1, {708, y, 12, thumb});
  }
  // The grip sits at y 424 for six visible rows and moves 24 px for each extra row.
  add(Ctrl::Resize, -1, {704, 424.0f + 24 * (v - 6), 16, 16});
  return out;
}

// Holds the renderer to the reference for every preset, using the preset name as the failure
// label.
TEST(PanelHits, EveryPresetRecordsItsRegionsInOrder) {
  Recorder rec;
  ASSERT_FALSE(stui::shot::presets().empty());
  for (const auto& p : stui::shot::presets()) {
    PanelState s;
    ASSERT_TRUE(stui::shot::makePreset(p.name, s));
    expectHits(draw(rec, s), expectedHits(s), p.name);
  }
}

// The panel is fully locked: no Capture, Mode or Revert even though canRevert is set, no all-row
// buttons, and row 0 records only its name and lock.
TEST(PanelHits, ListedExactlyForALockedIsolatedInstance) {
  Recorder rec;
  PanelState s;
  ASSERT_TRUE(stui::shot::makePreset("no-segment", s));
  // Chained assignment locks both the panel and its only row.
  s.locked = s.rows[0].locked = true;
  s.canRevert = true;
  s.anyUnlocked = false;
  const std::vector<Hit> want = {
      {Ctrl::Lock, -1, {616, 50, 92, 18}, false},    {Ctrl::Readout, -1, {238, 74, 196, 120}, false},
      {Ctrl::Knob, 0, {452, 74, 60, 66}, true},      {Ctrl::Knob, 1, {550, 74, 60, 66}, true},
      {Ctrl::Knob, 2, {648, 74, 60, 66}, true},      {Ctrl::Knob, 3, {501, 148, 60, 66}, true},
      {Ctrl::Knob, 4, {599, 148, 60, 66}, true},     {Ctrl::ListTitle, -1, {12, 226, 296, 18}, false},
      {Ctrl::Filter, -1, {82, 247, 180, 18}, false}, {Ctrl::Attention, -1, {364, 247, 112, 18}, false},
      {Ctrl::List, -1, {12, 266, 696, 144}, false},  {Ctrl::RowName, 0, {86, 266, 176, 24}, false},
      {Ctrl::RowLock, 0, {14, 269, 66, 18}, false},  {Ctrl::Resize, -1, {704, 424, 16, 16}, false},
  };
  expectHits(draw(rec, s), want, "locked, no segment");
}

// The second row is locked yet listening, so it records a capture region but no mode selectors,
// and its listening adds CancelAll to the header.
TEST(PanelHits, ListedExactlyForAListeningRowThatIsLockedAndARenameField) {
  Recorder rec;
  PanelState s = stui::shot::baseState();
  s.rows.push_back(stui::shot::makeRow(2));
  s.rows[1].locked = true;
  s.rows[1].listening = 1;
  s.anyUnlocked = true;
  // Row 0 records a RenameField at y 268 where its RowName would be.
  s.renameRow = 0;
  const std::vector<Hit> want = {
      {Ctrl::Capture, -1, {12, 74, 204, 58}, false},     {Ctrl::Mode, 0, {12, 142, 68, 24}, false},
      {Ctrl::Mode, 1, {80, 142, 68, 24}, false},         {Ctrl::Mode, 2, {148, 142, 68, 24}, false},
      {Ctrl::Lock, -1, {616, 50, 92, 18}, false},        {Ctrl::Readout, -1, {238, 74, 196, 120}, false},
      {Ctrl::Knob, 0, {452, 74, 60, 66}, true},          {Ctrl::Knob, 1, {550, 74, 60, 66}, true},
      {Ctrl::Knob, 2, {648, 74, 60, 66}, true},          {Ctrl::Knob, 3, {501, 148, 60, 66}, true},
      {Ctrl::Knob, 4, {599, 148, 60, 66}, true},         {Ctrl::ListTitle, -1, {12, 226, 296, 18}, false},
      {Ctrl::CancelAll, -1, {616, 224, 92, 22}, false},  {Ctrl::CaptureAll, -1, {416, 224, 92, 22}, false},
      {Ctrl::LockAll, -1, {316, 224, 92, 22}, false},    {Ctrl::Filter, -1, {82, 247, 180, 18}, false},
      {Ctrl::Attention, -1, {364, 247, 112, 18}, false}, {Ctrl::List, -1, {12, 266, 696, 144}, false},
      {Ctrl::RenameField, 0, {82, 268, 180, 20}, false}, {Ctrl::RowLock, 0, {14, 269, 66, 18}, false},
      {Ctrl::RowMode, 0, {274, 269, 26, 18}, false},     {Ctrl::RowMode, 1, {300, 269, 26, 18}, false},
      {Ctrl::RowMode, 2, {326, 269, 26, 18}, false},     {Ctrl::RowCapture, 0, {634, 269, 74, 18}, false},
      {Ctrl::RowName, 1, {86, 290, 176, 24}, false},     {Ctrl::RowLock, 1, {14, 293, 66, 18}, false},
      {Ctrl::RowCapture, 1, {634, 293, 74, 18}, false},  {Ctrl::Resize, -1, {704, 424, 16, 16}, false},
  };
  expectHits(draw(rec, s), want, "locked listening row");
}

// Checks which rows record names after clamping. {8,5,2} clamps to the largest start, 8 − 6.
// {4,3,0} has fewer rows than fit. {8,-4,0} clamps a negative start to 0.
TEST(PanelHits, ScrollIsClampedAndOnlySixRowsRecord) {
  Recorder rec;
  struct Case {
    int rows, firstRow, wantFirst;
  } cases[] = {{8, 2, 2}, {8, 5, 2}, {7, 5, 1}, {4, 3, 0}, {8, -4, 0}, {40, 17, 17}};
  for (const auto& c : cases) {
    PanelState s = stui::shot::baseState();
    // Rows are added after those from baseState, with makeRow numbered from the current size plus
    // one.
    while (static_cast<int>(s.rows.size()) < c.rows)
      s.rows.push_back(stui::shot::makeRow(static_cast<int>(s.rows.size()) + 1));
    s.firstRow = c.firstRow;
    const HitMap map = draw(rec, s);
    std::vector<int> names;
    for (const auto& h : map.hits)
      if (h.ctrl == Ctrl::RowName) names.push_back(h.index);
    std::vector<int> want;
    // Wants rows wantFirst up to six later, or up to the last row. For 4 rows that is 0 to 3.
    for (int r = c.wantFirst; r < std::min(c.rows, c.wantFirst + 6); ++r) want.push_back(r);
    EXPECT_EQ(names, want) << c.rows << " rows from " << c.firstRow;
  }
}

// A list of as many rows as a machine holds (kMaxInstances) scrolls to its last row: six rows
// record, each control under the row the user sees, and points resolve to those rows.
TEST(PanelHits, AFullMachinesListScrollsToItsLastRowAndItsRegionsNameTheirRows) {
  Recorder rec;
  // The list is as long as the shared-memory layout allows.
  constexpr int kRows = stage::shm::kMaxInstances;
  PanelState s = stui::shot::baseState();
  while (static_cast<int>(s.rows.size()) < kRows)
    s.rows.push_back(stui::shot::makeRow(static_cast<int>(s.rows.size()) + 1));
  s.rows[kRows - 1].locked = true; // the last row differs, so its regions tell it apart
  // A listening second-to-last row with progress varies what that row draws, and the expected
  // regions must still match.
  s.rows[kRows - 2].listening = 1;
  s.rows[kRows - 2].progress = 0.4f;
  struct Case {
    int firstRow, wantFirst;
  } cases[] = {
      {0, 0}, {kRows / 2, kRows / 2}, {kRows - 6, kRows - 6}, {kRows - 1, kRows - 6}, {100000, kRows - 6}};
  for (const auto& c : cases) {
    s.firstRow = c.firstRow;
    const HitMap map = draw(rec, s);
    expectHits(map, expectedHits(s), "from row " + std::to_string(c.firstRow));
    // The bottom visible row's name and the one above its capture button.
    const Hit* name = stui::hitAt(map, 100, 266 + 24 * 5 + 12);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->ctrl, Ctrl::RowName);
    EXPECT_EQ(name->index, c.wantFirst + 5);
    // x 700 lies in the capture span 634 to 708, and y 374 is the middle of the fifth visible row.
    const Hit* capture = stui::hitAt(map, 700, 266 + 24 * 4 + 12);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->ctrl, Ctrl::RowCapture);
    EXPECT_EQ(capture->index, c.wantFirst + 4);
    // x = 339 is the middle of the third selector (326 to 352) in the top visible row, so its
    // index is 3·wantFirst + 2.
    const Hit* mode = stui::hitAt(map, 274 + 26 * 2 + 13, 266 + 12);
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->ctrl, Ctrl::RowMode);
    EXPECT_EQ(mode->index, 3 * c.wantFirst + 2);
  }
  // At the end the locked last row records no mode and no capture region.
  s.firstRow = kRows;
  const HitMap map = draw(rec, s);
  const Hit* lastCapture = stui::hitAt(map, 700, 266 + 24 * 5 + 12);
  ASSERT_NE(lastCapture, nullptr);
  EXPECT_EQ(lastCapture->ctrl, Ctrl::List);
}

// Row controls are recorded after the list, so a point on them resolves to the control rather than
// the list. Rectangles include their left and top edges but exclude their right and bottom edges.
TEST(PanelHits, PointsResolveFromTheLastRegion) {
  Recorder rec;
  PanelState rows;
  ASSERT_TRUE(stui::shot::makePreset("rows-3", rows));
  PanelState locked;
  ASSERT_TRUE(stui::shot::makePreset("locked", locked));
  struct Case {
    const PanelState* state;
    float x, y;
    Ctrl ctrl; // None: no region
    int32_t index;
  } cases[] = {
      {&rows, 705, 425, Ctrl::Resize, -1},
      {&rows, 719.9f, 439.9f, Ctrl::Resize, -1},
      {&rows, 720, 439, Ctrl::None, -1},   // right edge is outside (half-open)
      {&rows, 300, 300, Ctrl::RowMode, 4}, // a row control wins over the list
      {&rows, 268, 278, Ctrl::List, -1},   // between name and mode selector: the list
      {&rows, 100, 350, Ctrl::List, -1},   // below the last row
      {&rows, 12, 266, Ctrl::List, -1},    // the list's top-left corner is inside
      {&rows, 86, 290, Ctrl::RowName, 1},
      {&rows, 262, 290, Ctrl::List, -1}, // the name region ends at 262
      {&rows, 700, 300, Ctrl::RowCapture, 1},
      {&rows, 20, 90, Ctrl::Capture, -1},
      {&rows, 79.99f, 150, Ctrl::Mode, 0},
      {&rows, 80, 150, Ctrl::Mode, 1},
      {&rows, 482, 106, Ctrl::Knob, 0},
      {&rows, 300, 100, Ctrl::Readout, -1},
      {&rows, 5, 5, Ctrl::None, -1},
      {&locked, 20, 90, Ctrl::None, -1}, // a locked track's Capture block records nothing
      {&locked, 100, 150, Ctrl::None, -1},
      {&locked, 50, 180, Ctrl::None, -1}, // nor its Revert
      {&locked, 650, 60, Ctrl::Lock, -1},
  };
  // Each case draws its own state afresh, so the cases do not depend on each other.
  for (const auto& c : cases) {
    const HitMap map = draw(rec, *c.state);
    const Hit* h = stui::hitAt(map, c.x, c.y);
    if (c.ctrl == Ctrl::None) {
      EXPECT_EQ(h, nullptr) << c.x << "," << c.y;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.x << "," << c.y;
    EXPECT_EQ(h->ctrl, c.ctrl) << c.x << "," << c.y;
    EXPECT_EQ(h->index, c.index) << c.x << "," << c.y;
  }
}

// Passing a null map must change only the recording of regions, not what is drawn.
TEST(PanelHits, DrawingWithoutAMapDrawsTheSame) {
  Recorder rec;
  PanelState s;
  ASSERT_TRUE(stui::shot::makePreset("rows-8-scrolled", s));
  HitMap map;
  rec.begin();
  stui::drawPanel(rec.vg, rec.fonts, s, &map);
  rec.end();
  // Copied before the second recording, because begin starts rec.calls over.
  const auto withMap = rec.calls;
  rec.begin();
  stui::drawPanel(rec.vg, rec.fonts, s, nullptr);
  rec.end();
  ASSERT_EQ(rec.calls.size(), withMap.size());
  for (size_t i = 0; i < withMap.size(); ++i) {
    EXPECT_EQ(rec.calls[i].kind, withMap[i].kind);
    // memcmp requires the boxes to be bit-identical, not just close.
    EXPECT_EQ(std::memcmp(rec.calls[i].box, withMap[i].box, sizeof withMap[i].box), 0) << i;
  }
}

// Values may be bare or quoted. A quoted value turns each \" into a quote and keeps other bytes as
// they are. A bare value keeps its inner spaces ("-3.0 dB") and loses leading and trailing spaces
// ("spaced out"). rows = 8 fills unnamed rows with 1-based default names and marks row 0 as self.
TEST(PanelStateFile, AssignmentsSetFieldsAndRows) {
  PanelState s;
  std::string error;
  const char* text = "# a listening own instance with eight rows\n"
                     "preset = new\n"
                     "listening = 1\n"
                     "progress = 0.6\n"
                     "\n"
                     "rows = 8\n"
                     "rows[7].name = \"Caf\\xC3\\xA9 \\\"bar\\\"\"\n"
                     "rows[7].locked = true\n"
                     "knobText[3] = -3.0 dB\n"
                     "knobValue[3] = 0.75\n"
                     "hoverCtrl = RowMode\n"
                     "hoverIndex = 14\n"
                     "hint =   spaced out  \n";
  // The file name given here is the prefix of every error message, as "s:1:" shows in the next
  // test.
  ASSERT_TRUE(stui::shot::applyAssignments(text, "state.txt", s, error)) << error;
  EXPECT_EQ(s.listening, 1);
  EXPECT_FLOAT_EQ(s.progress, 0.6f);
  ASSERT_EQ(s.rows.size(), 8u);
  EXPECT_TRUE(s.rows[0].self);
  EXPECT_EQ(s.rows[6].name, "Instance 7");
  EXPECT_EQ(s.rows[7].name, "Caf\xC3\xA9 \"bar\"");
  EXPECT_TRUE(s.rows[7].locked);
  EXPECT_EQ(s.knobText[3], "-3.0 dB");
  EXPECT_FLOAT_EQ(s.knobValue[3], 0.75f);
  EXPECT_EQ(s.hoverCtrl, Ctrl::RowMode);
  EXPECT_EQ(s.hoverIndex, 14);
  EXPECT_EQ(s.hint, "spaced out");
  // hoverCtrl also accepts a number, and 17 is the last control, Resize.
  ASSERT_TRUE(stui::shot::applyAssignment("hoverCtrl = 17", s, error)) << error;
  EXPECT_EQ(s.hoverCtrl, Ctrl::Resize);
}

// Errors read "file:line: message", where blank lines count toward the line number (the third line
// gives s:3). The limits are 0 to 64 rows and knob indexes 0 to 4.
TEST(PanelStateFile, BadLinesAreNamedErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"colour = red\n", "s:1: unknown field 'colour'"},
      {"\n\nprogress = fast\n", "s:3: 'fast' is not a finite number (progress)"},
      {"locked = yes\n", "s:1: 'yes' is not true, false, 1 or 0 (locked)"},
      {"mode = 1.5\n", "s:1: '1.5' is not a whole number (mode)"},
      {"rows[3].name = x\n", "s:1: row 3 does not exist (1 rows; set rows = N first)"},
      {"rows[0].colour = x\n", "s:1: unknown field 'colour'"},
      {"knobValue[5] = 1\n", "s:1: knobValue needs an index 0..4"},
      {"hoverCtrl = Knobs\n", "s:1: 'Knobs' is not a control (None, Knob, ..., Resize or 0..17) (hoverCtrl)"},
      {"preset = nope\n", "s:1: unknown preset 'nope'"},
      {"just words\n", "s:1: expected 'field = value'"},
      {"name = \"open\n", "s:1: unterminated string (name)"},
      {"rows = 65\n", "s:1: rows must be 0..64"},
      {"name[1] = x\n", "s:1: 'name' takes no index"},
  };
  for (const auto& c : cases) {
    PanelState s = stui::shot::baseState();
    std::string error;
    // Each case starts from baseState, which holds one row, so rows[3] does not exist until rows
    // is raised.
    EXPECT_FALSE(stui::shot::applyAssignments(c.text, "s", s, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

// Changed regions are kept with rows counted from the top; GL's scissor, blit and sub-buffer
// copies count them from the bottom. One conversion serves all three, cut to the frame.
TEST(GLRows, TopDownPixelRectanglesBecomeBottomUpRowsCutToTheFrame) {
  // PixelRect holds edges (x0, y0, x1, y1), and GLRows holds an origin and a size measured from
  // the bottom. For {10,20,110,60} in a 720 × 440 frame, w = 100, h = 40 and y = 440 − 60 = 380. A
  // rectangle that is empty after cutting becomes all zeros.
  struct Case {
    const char* what;
    stui::PixelRect r;
    int frameW, frameH;
    stui::GLRows want;
  };
  const Case cases[] = {
      {"the whole frame", {0, 0, 720, 440}, 720, 440, {0, 0, 720, 440}},
      {"the top row", {0, 0, 720, 1}, 720, 440, {0, 439, 720, 1}},
      {"the bottom row", {0, 439, 720, 440}, 720, 440, {0, 0, 720, 1}},
      {"a block inside", {10, 20, 110, 60}, 720, 440, {10, 380, 100, 40}},
      {"one pixel", {5, 7, 6, 8}, 16, 10, {5, 2, 1, 1}},
      {"over the left and top edges", {-5, -3, 4, 2}, 16, 10, {0, 8, 4, 2}},
      {"over the right and bottom edges", {12, 8, 40, 30}, 16, 10, {12, 0, 4, 2}},
      {"wholly outside", {-1000, -1000, -1000, -1000}, 720, 440, {0, 0, 0, 0}},
      {"below the frame", {0, 440, 720, 500}, 720, 440, {0, 0, 0, 0}},
      {"no width", {30, 10, 30, 50}, 720, 440, {0, 0, 0, 0}},
      {"upside down", {10, 50, 20, 10}, 720, 440, {0, 0, 0, 0}},
      {"an empty frame", {0, 0, 10, 10}, 0, 0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Labels every failure in the loop with its case.
    SCOPED_TRACE(c.what);
    const stui::GLRows g = stui::glRowsOf(c.r, c.frameW, c.frameH);
    EXPECT_EQ(g.x, c.want.x);
    EXPECT_EQ(g.y, c.want.y);
    EXPECT_EQ(g.w, c.want.w);
    EXPECT_EQ(g.h, c.want.h);
  }
}

} // namespace
