// Where two panel states draw differently, worked out from the fields that differ and the places
// the renderer puts them, and how a frame is redrawn only there.
//
// Every rectangle below covers all a field paints in either state: texts as long as they can get
// (some run past their column: the readouts' "Heard" line, the caption notes), strokes, and
// anti-aliased edges (kStrokePad, then a pixel margin). The redraw itself draws the whole panel
// under a scissor, so whatever overlaps a region (backgrounds, neighbours) is painted there in
// order, exactly as in a whole frame.
#include "ui/NanoVGGL2.hpp"
#include "ui/Panel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace stui {

using Ctrl = PanelState::Ctrl;

namespace {

// A field added to the state needs its region here; the sizes catch one that has none.
static_assert(sizeof(PanelState::Row) == sizeof(std::string) + 48, "give every Row field a region");
static_assert(sizeof(PanelState) == 10 * sizeof(std::string) + sizeof(std::vector<PanelState::Row>) + 136,
              "give every PanelState field a region");

constexpr float kStrokePad = 2; // panel units: half the widest stroke (2.2) and then some
constexpr int kPixelMargin = 2; // device pixels: the anti-aliasing fringe, rounding
// Two regions become one when their union adds at most this many pixels: fewer passes, each of
// which walks the whole panel.
constexpr int kMergeSlack = 2048;

bool same(float a, float b) noexcept {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

bool hovers(const PanelState& s, Ctrl ctrl, int32_t index) {
  return s.hoverCtrl == ctrl && s.hoverIndex == index;
}

// A mode selector's lit segment, -1 for none.
int litSegment(const PanelState& s, Ctrl ctrl, int32_t first, bool enabled) {
  if (!enabled || s.hoverCtrl != ctrl || s.hoverIndex < first || s.hoverIndex >= first + 3) return -1;
  return s.hoverIndex - first;
}

// The part of a bar filled to `from` and then to `to` (each a 0..1 fraction of width units from
// x, its ends rounded with radius r) that differs: between the two ends, widened by the rounding;
// the whole bar from x while either end is within the rounding (NanoVG shrinks the radius there).
Rect barChange(float x, float y, float width, float height, float r, float from, float to) {
  const float ea = x + width * std::clamp(from, 0.0f, 1.0f), eb = x + width * std::clamp(to, 0.0f, 1.0f);
  const float lo = std::min(ea, eb), hi = std::max(ea, eb);
  const float left = lo - x < 2 * r ? x : lo - r;
  return Rect{left, y, hi - left, height};
}

bool anyListening(const PanelState& s) {
  for (const auto& row : s.rows)
    if (row.listening == 1) return true;
  return false;
}

// Collects the regions; `moving` says whether only progress (bars and percentages) changed.
struct Marker {
  std::vector<Rect>& out;
  bool& moving;
  void operator()(bool changed, Rect r) const {
    if (!changed) return;
    out.push_back(r);
    moving = false;
  }
  void progress(bool changed, Rect r) const {
    if (changed) out.push_back(r);
  }
};

void headerAndTrack(const PanelState& a, const PanelState& b, const Marker& mark) {
  // Header status, right-aligned at 708. While listening it reads "WAITING FOR SOUND" or
  // "LISTENING  n%", neither wider than 110 units; a staged gain's text has no such bound.
  const bool progA = a.listening == 1 && a.progress > 0, progB = b.listening == 1 && b.progress > 0;
  if (a.listening == 1 && b.listening == 1) {
    mark(progA != progB, Rect{584, 12, 132, 20});
    mark.progress(progA && progB && progressPercent(a.progress) != progressPercent(b.progress),
                  Rect{584, 12, 132, 20});
  } else {
    mark(a.listening != b.listening || a.hasResult != b.hasResult || !same(a.gainDb, b.gainDb) ||
             !same(a.trimDb, b.trimDb),
         Rect{440, 8, 280, 28});
  }
  // "This track  — name": a long name runs on under the Lock button.
  mark(a.name != b.name, Rect{0, 46, 720, 22});

  const bool enA = !a.locked, enB = !b.locked;
  // The Capture block; while it listens with the same texts only its amber fill moves.
  const bool block = a.locked != b.locked ||
                     (enA && hovers(a, Ctrl::Capture, -1)) != (enB && hovers(b, Ctrl::Capture, -1)) ||
                     a.listening != b.listening || progA != progB || a.hasResult != b.hasResult;
  mark(block, Rect{12, 74, 204, 58});
  mark.progress(!block && progA && !same(a.progress, b.progress),
                barChange(12, 74, 204, 58, 6, a.progress, b.progress));
  mark(a.locked != b.locked || a.mode != b.mode ||
           litSegment(a, Ctrl::Mode, 0, enA) != litSegment(b, Ctrl::Mode, 0, enB),
       Rect{12, 142, 204, 24});
  const bool revA = a.canRevert && enA, revB = b.canRevert && enB;
  mark(revA != revB || (revA && hovers(a, Ctrl::Revert, -1)) != (revB && hovers(b, Ctrl::Revert, -1)),
       Rect{12, 174, 80, 22});
  mark(a.locked != b.locked || hovers(a, Ctrl::Lock, -1) != hovers(b, Ctrl::Lock, -1), Rect{616, 50, 92, 18});

  const bool readouts = a.hasResult != b.hasResult || !same(a.gainDb, b.gainDb) ||
                        !same(a.trimDb, b.trimDb) || !same(a.rmsDb, b.rmsDb) || !same(a.peakDb, b.peakDb) ||
                        a.soundClass != b.soundClass || a.targetKind != b.targetKind ||
                        a.closeCall != b.closeCall || !same(a.targetDb, b.targetDb) ||
                        a.peakHeld != b.peakHeld;
  mark(readouts, Rect{228, 70, 222, 134});
  mark(readouts, Rect{300, 155, 420, 18}); // the "Heard" line can run on over the knobs

  // Knobs: caption above, value text below, both wider than the dial.
  static constexpr float kKnobAt[5][2] = {{452, 74}, {550, 74}, {648, 74}, {501, 148}, {599, 148}};
  for (int k = 0; k < 5; ++k)
    mark(!same(a.knobValue[k], b.knobValue[k]) || a.knobText[k] != b.knobText[k] ||
             hovers(a, Ctrl::Knob, k) != hovers(b, Ctrl::Knob, k),
         Rect{kKnobAt[k][0] - 20, kKnobAt[k][1] - 2, 100, 70});
}

// One visible slot of the list, showing row ra of a and row rb of b.
void listSlot(const PanelState& a, const PanelState& b, int ra, int rb, float y0, const Marker& mark) {
  const PanelState::Row& x = a.rows[static_cast<size_t>(ra)];
  const PanelState::Row& y = b.rows[static_cast<size_t>(rb)];
  if (x.self != y.self) { // the row's ground
    mark(true, Rect{12, y0, 696, 24});
    return;
  }
  const bool fieldA = ra == a.renameRow, fieldB = rb == b.renameRow;
  bool name = fieldA != fieldB;
  if (!name && fieldA)
    name = a.renameText != b.renameText || a.caret != b.caret || a.selStart != b.selStart ||
           a.selEnd != b.selEnd || a.caretVisible != b.caretVisible;
  else if (!name)
    name = x.name != y.name;
  mark(name, Rect{80, y0, 184, 24});
  mark(x.locked != y.locked || hovers(a, Ctrl::RowLock, ra) != hovers(b, Ctrl::RowLock, rb),
       Rect{14, y0 + 3, 66, 18});
  mark(x.locked != y.locked || x.mode != y.mode ||
           litSegment(a, Ctrl::RowMode, 3 * ra, !x.locked) != litSegment(b, Ctrl::RowMode, 3 * rb, !y.locked),
       Rect{274, y0 + 3, 78, 18});
  // Status: while it listens with progress, its text changes with the rounded percentage and only
  // the bar under it moves otherwise.
  const bool progX = x.listening == 1 && x.progress > 0, progY = y.listening == 1 && y.progress > 0;
  const bool status =
      x.listening != y.listening || progX != progY || x.hasResult != y.hasResult || x.peakHeld != y.peakHeld;
  mark(status, Rect{366, y0, 114, 24});
  mark.progress(!status && progX && progressPercent(x.progress) != progressPercent(y.progress),
                Rect{366, y0, 114, 17});
  mark.progress(!status && progX && !same(x.progress, y.progress),
                barChange(368, y0 + 18, 96, 2, 1, x.progress, y.progress));
  mark(x.hasResult != y.hasResult || x.soundClass != y.soundClass || x.closeCall != y.closeCall ||
           x.targetKind != y.targetKind || !same(x.gainDb, y.gainDb) || !same(x.trimDb, y.trimDb),
       Rect{480, y0, 122, 24});
  const bool enA = !x.locked || x.listening == 1, enB = !y.locked || y.listening == 1;
  mark(enA != enB || x.listening != y.listening ||
           (enA && hovers(a, Ctrl::RowCapture, ra)) != (enB && hovers(b, Ctrl::RowCapture, rb)),
       Rect{634, y0 + 3, 74, 18});
}

void list(const PanelState& a, const PanelState& b, const Marker& mark) {
  const int na = static_cast<int>(a.rows.size()), nb = static_cast<int>(b.rows.size());
  // Caption note ("n on this machine", "n of m shown", or the isolated host's, which runs on under
  // the buttons).
  mark(a.shared != b.shared || na != nb || a.filtered != b.filtered || a.totalRows != b.totalRows,
       Rect{0, 222, 720, 26});
  // Every button's label names what it acts on.
  mark(a.filtered != b.filtered, Rect{316, 224, 392, 22});
  // The find field (or the "Track" heading) and the attention switch (or the "Status" heading).
  const bool fieldA = a.filterFocus || !a.filterText.empty(), fieldB = b.filterFocus || !b.filterText.empty();
  mark(fieldA != fieldB || a.filterFocus != b.filterFocus || a.filterText != b.filterText ||
           (a.filterFocus && (a.filterCaret != b.filterCaret || a.filterSelStart != b.filterSelStart ||
                              a.filterSelEnd != b.filterSelEnd)) ||
           hovers(a, Ctrl::Filter, -1) != hovers(b, Ctrl::Filter, -1),
       Rect{80, 245, 184, 22});
  mark(a.attentionOnly != b.attentionOnly || hovers(a, Ctrl::Attention, -1) != hovers(b, Ctrl::Attention, -1),
       Rect{362, 245, 116, 22});

  const bool listenA = anyListening(a), listenB = anyListening(b);
  const bool cancelA = a.shared && listenA, cancelB = b.shared && listenB;
  mark(cancelA != cancelB ||
           (cancelA && hovers(a, Ctrl::CancelAll, -1)) != (cancelB && hovers(b, Ctrl::CancelAll, -1)),
       Rect{616, 224, 92, 22});
  const bool revA = a.shared && a.canRevertAll, revB = b.shared && b.canRevertAll;
  mark(revA != revB || a.allReverted != b.allReverted ||
           (revA && hovers(a, Ctrl::RevertAll, -1)) != (revB && hovers(b, Ctrl::RevertAll, -1)),
       Rect{516, 224, 92, 22});
  const bool allA = a.shared && a.anyUnlocked, allB = b.shared && b.anyUnlocked;
  mark(allA != allB || (allA && hovers(a, Ctrl::CaptureAll, -1)) != (allB && hovers(b, Ctrl::CaptureAll, -1)),
       Rect{416, 224, 92, 22});
  const bool lockA = a.shared && na > 0, lockB = b.shared && nb > 0;
  mark(lockA != lockB || a.anyUnlocked != b.anyUnlocked ||
           (lockA && hovers(a, Ctrl::LockAll, -1)) != (lockB && hovers(b, Ctrl::LockAll, -1)),
       Rect{316, 224, 92, 22});

  // The empty list's message.
  mark((na == 0 || nb == 0) && (na != nb || a.shared != b.shared || a.filtered != b.filtered),
       Rect{12, 266, 696, 30});

  const int sa = scrollOf(a), sb = scrollOf(b);
  const int visible = std::clamp(a.visibleRows, 1, kMaxListRows);
  for (int i = 0; i < visible; ++i) {
    const float y0 = kRowsTop + kRowPitch * static_cast<float>(i);
    const bool shownA = i < na - sa, shownB = i < nb - sb;
    if (shownA != shownB)
      mark(true, Rect{12, y0, 696, 24});
    else if (shownA)
      listSlot(a, b, sa + i, sb + i, y0, mark);
  }
  const bool barA = na > visible, barB = nb > visible;
  mark(barA != barB || (barA && (na != nb || sa != sb ||
                                 hovers(a, Ctrl::ScrollThumb, -1) != hovers(b, Ctrl::ScrollThumb, -1))),
       Rect{710, kRowsTop - 2, 8, kRowPitch * static_cast<float>(visible) + 4});
}

void footer(const PanelState& a, const PanelState& b, const Marker& mark) {
  const float down = panelHeight(std::clamp(a.visibleRows, 1, kMaxListRows)) - kPanelH;
  mark(a.hint != b.hint, Rect{10, 415 + down, 580, 25}); // cut at 588
  mark(a.title != b.title, Rect{400, 415 + down, 292, 25});
  mark(hovers(a, Ctrl::Resize, -1) != hovers(b, Ctrl::Resize, -1), Rect{704, 424 + down, 16, 16});
}

int64_t area(const PixelRect& r) {
  return int64_t(r.x1 - r.x0) * int64_t(r.y1 - r.y0);
}

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  return PixelRect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

} // namespace

bool changedRegions(const PanelState& before, const PanelState& after, std::vector<Rect>& out) {
  bool moving = true;
  const Marker mark{out, moving};
  if (before.visibleRows != after.visibleRows) { // the list and all below it moved: everything
    mark(true,
         Rect{0, 0, kPanelW,
              panelHeight(std::clamp(std::max(before.visibleRows, after.visibleRows), 1, kMaxListRows))});
    return moving;
  }
  headerAndTrack(before, after, mark);
  list(before, after, mark);
  footer(before, after, mark);
  return moving;
}

void pixelRegions(const std::vector<Rect>& panel, const Placement& p, int w, int h,
                  std::vector<PixelRect>& out) {
  out.clear();
  for (const Rect& r : panel) {
    PixelRect px;
    px.x0 = int(std::floor(p.offsetX + (r.x - kStrokePad) * p.scale)) - kPixelMargin;
    px.y0 = int(std::floor(p.offsetY + (r.y - kStrokePad) * p.scale)) - kPixelMargin;
    px.x1 = int(std::ceil(p.offsetX + (r.x + r.w + kStrokePad) * p.scale)) + kPixelMargin;
    px.y1 = int(std::ceil(p.offsetY + (r.y + r.h + kStrokePad) * p.scale)) + kPixelMargin;
    px.x0 = std::max(px.x0, 0);
    px.y0 = std::max(px.y0, 0);
    px.x1 = std::min(px.x1, w);
    px.y1 = std::min(px.y1, h);
    if (px.x1 > px.x0 && px.y1 > px.y0) out.push_back(px);
  }
  // Greedy: join the pair whose union costs least while that stays within kMergeSlack (overlapping
  // regions always qualify unless their union is much larger than both).
  for (;;) {
    size_t bi = 0, bj = 0;
    int64_t best = kMergeSlack + 1;
    for (size_t i = 0; i < out.size(); ++i)
      for (size_t j = i + 1; j < out.size(); ++j) {
        const int64_t extra = area(unite(out[i], out[j])) - area(out[i]) - area(out[j]);
        if (extra < best) {
          best = extra;
          bi = i;
          bj = j;
        }
      }
    if (best > kMergeSlack) break;
    out[bi] = unite(out[bi], out[bj]);
    out.erase(out.begin() + std::ptrdiff_t(bj));
  }
}

GLRows glRowsOf(const PixelRect& r, int frameW, int frameH) {
  const int w = std::max(frameW, 0), h = std::max(frameH, 0);
  const int x0 = std::clamp(r.x0, 0, w), x1 = std::clamp(r.x1, 0, w);
  const int top = std::clamp(r.y0, 0, h), bottom = std::clamp(r.y1, 0, h);
  if (x0 >= x1 || top >= bottom) return GLRows{};
  return GLRows{x0, h - bottom, x1 - x0, bottom - top};
}

Placement drawRegions(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, float w,
                      float h, const std::vector<PixelRect>& regions, HitMap* hits) {
  const Placement p = placePanel(w, h, state.visibleRows);
  glViewport(0, 0, int(w), int(h));
  clearColourToBars();
  glEnable(GL_SCISSOR_TEST);
  auto pass = [&](const PixelRect& r) {
    const GLRows g = glRowsOf(r, int(w), int(h));
    glScissor(g.x, g.y, g.w, g.h);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    cullOutside(vg, float(r.x0), float(r.y0), float(r.x1), float(r.y1));
    nvgBeginFrame(vg, w, h, 1);
    nvgTranslate(vg, p.offsetX, p.offsetY);
    nvgScale(vg, p.scale, p.scale);
    drawPanel(vg, fonts, state, hits);
    nvgEndFrame(vg);
    cullNothing();
  };
  for (const PixelRect& r : regions) pass(r);
  // No region: nothing is drawn, but the hit map still follows the state.
  if (regions.empty()) pass(PixelRect{-1000, -1000, -1000, -1000});
  glDisable(GL_SCISSOR_TEST);
  return p;
}

} // namespace stui
