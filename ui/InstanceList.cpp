// The "All instances" band (y 220..414 at the design's proportions, longer in a taller window):
// machine-wide buttons, column headers with the find field and the attention switch, and the
// visible rows, one per live instance on the machine, with the rename field and the scroll bar.
#include "ui/PanelParts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace stui::parts {

using Ctrl = PanelState::Ctrl;
using plui::col;

namespace {

// Type specs for the list's caption, the note after it and the rows' Lock and Capture buttons; the
// two row specs differ only in their second field.
constexpr plui::TypeSpec kListCaption{11, 2.2f, true, true, false};
constexpr plui::TypeSpec kCaptionNote{10.5f, 0.63f, false, false, false};
constexpr plui::TypeSpec kRowLockStyle{8.5f, 0.6f, true, true, false};
constexpr plui::TypeSpec kRowCaptureStyle{8.5f, 0.9f, true, true, false};

// Advance of the first k bytes of a field's text, capitalised and measured exactly as the
// field draws it, so the caret and selection stand right after the glyphs of that prefix.
float prefixAdvance(NVGcontext* vg, int boldFace, const std::string& text, int32_t k) {
  // k is clamped to the text, so a negative offset measures nothing and one past the end measures
  // the whole text; with k 0 no font state is touched.
  const size_t n = static_cast<size_t>(std::clamp<int32_t>(k, 0, static_cast<int32_t>(text.size())));
  if (n == 0) return 0;
  const std::string s = plui::upperCopy(std::string_view(text).substr(0, n));
  nvgFontFaceId(vg, boldFace);
  nvgFontSize(vg, 12.6f);
  // Spacing 1 only for the measurement and back to 0 after it, so draw calls that follow on this
  // context are not widened; the advance is nvgTextBounds' return value.
  nvgTextLetterSpacing(vg, 1);
  const float a = nvgTextBounds(vg, 0, 0, s.data(), s.data() + s.size(), nullptr);
  nvgTextLetterSpacing(vg, 0);
  return a;
}

// The box is 180 wide at x 82, text is clipped to 84..260, and the selection, text and caret all
// start at x 86, where prefixAdvance offsets are counted from.
void drawRenameField(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, float y0) {
  nvgBeginPath(vg);
  nvgRoundedRect(vg, 82, y0 + 2, 180, 20, 3);
  nvgFillColor(vg, col(plui::kField));
  nvgFill(vg);
  nvgStrokeColor(vg, col(plui::kAccent));
  nvgStrokeWidth(vg, 1);
  nvgStroke(vg);

  nvgSave(vg);
  nvgIntersectScissor(vg, 84, y0 + 2, 176, 20);
  const int face = plui::boldFace(fonts);
  // An empty or reversed range draws no selection; it is filled before the text so the glyphs sit
  // on the translucent accent.
  if (state.selStart < state.selEnd) {
    const float a0 = prefixAdvance(vg, face, state.renameText, state.selStart);
    const float a1 = prefixAdvance(vg, face, state.renameText, state.selEnd);
    fillRect(vg, 86 + a0, y0 + 5, a1 - a0, 14, col(plui::kAccent, 0.3f));
  }
  plui::specText(vg, fonts, plui::Type::chipName, 86, y0 + 12, plui::colInk(), state.renameText.c_str(), 1,
                 false);
  if (state.caretVisible)
    fillRect(vg, 86 + prefixAdvance(vg, face, state.renameText, state.caret), y0 + 6, 1, 12, plui::colInk());
  // Restoring ends the scissor, so the rest of the row draws unclipped.
  nvgRestore(vg);
}

void drawModeSelector(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map,
                      const PanelState::Row& row, int r, float y0) {
  // hoverIndex packs row and segment as 3 * row + segment, the same base passed below: hoverIndex
  // 7 means row 2, segment 1, so only row 2 lights segment 1.
  const int hovered =
      state.hoverCtrl == Ctrl::RowMode && state.hoverIndex / 3 == r ? state.hoverIndex % 3 : -1;
  // A locked row's selector is drawn but not enabled.
  drawModeSegments(vg, fonts, map, Rect{274, y0 + 3, 78, 18}, SegmentText{kModeShort, 10.8f, 1, false},
                   row.mode, hovered, !row.locked, Ctrl::RowMode, 3 * r);
}

void drawStatus(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState::Row& row, float y0) {
  char buf[48];
  plui::Rgb c = plui::kFaint;
  // Only listening value 1 counts as listening; every other value falls through to the result or
  // "not captured".
  if (row.listening == 1) {
    c = plui::kAmber;
    if (row.progress > 0)
      std::snprintf(buf, sizeof buf, "listening %ld%%", progressPercent(row.progress));
    else
      std::snprintf(buf, sizeof buf, "waiting for sound");
  } else if (row.hasResult) {
    c = plui::kTeal;
    std::snprintf(buf, sizeof buf, "%s", row.peakHeld ? "staged (peak held)" : "staged");
  } else {
    std::snprintf(buf, sizeof buf, "not captured");
  }
  textAt(vg, plui::regularFace(fonts), 11.4f, 0, false, 368, y0 + 11, col(c), buf);
  // The track is 96 wide and the fill 96 times the clamped progress: 0.25 fills 24, and anything
  // above 1 fills the whole track.
  if (row.listening == 1 && row.progress > 0) {
    fillRound(vg, 368, y0 + 18, 96, 2, 1, col(plui::kProgressTrack));
    fillRound(vg, 368, y0 + 18, 96 * std::clamp(row.progress, 0.0f, 1.0f), 2, 1, col(plui::kAmber));
  }
}

void drawHeardAndGain(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState::Row& row, float y0) {
  std::string heard = "-";
  // Only classes 1 and 2 have names; any other class, or no result, keeps "-".
  if (row.hasResult && row.soundClass == 1) heard = "Percussive";
  if (row.hasResult && row.soundClass == 2) heard = "Sustained";
  if (row.hasResult && row.closeCall) heard += " ?";
  // A close call, or a heard class other than the row's target kind, is drawn amber: class 2 with
  // target 1 shows "Sustained" in amber.
  const bool doubtful = row.hasResult && (row.closeCall || row.soundClass != row.targetKind);
  plui::specText(vg, fonts, plui::Type::knobNote, 482, y0 + 11, col(doubtful ? plui::kAmber : plui::kMuted),
                 heard.c_str(), 1, false);

  // The gain shown is gain plus trim; without a result "--" holds its place, right-aligned at 598.
  if (row.hasResult)
    plui::specText(vg, fonts, plui::Type::chipValue, 598, y0 + 12, col(plui::kTeal),
                   fmtDb(row.gainDb + row.trimDb).c_str(), NVG_ALIGN_RIGHT, false);
  else
    plui::specText(vg, fonts, plui::Type::chipValue, 598, y0 + 12, plui::colFaint(), "--", NVG_ALIGN_RIGHT,
                   false);
}

void drawRow(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, int r,
             int slot) {
  // r indexes state.rows and picks the data; slot is the position among visible rows and picks the
  // height, y0 = kRowsTop + kRowPitch * slot.
  const PanelState::Row& row = state.rows[static_cast<size_t>(r)];
  const float y0 = kRowsTop + kRowPitch * static_cast<float>(slot);

  // Stripes belong to the visible slots, not to the rows, so they stay put while scrolling.
  if (row.self) {
    // The own row gets its fill and accent mark instead of a stripe, even in an odd slot.
    fillRound(vg, 12, y0 + 1, 696, 22, 3, col(plui::kOwnRow));
    fillRect(vg, 12, y0 + 4, 2, 16, col(plui::kAccent));
  } else if (slot % 2 == 1) {
    fillRect(vg, 12, y0 + 1, 696, 22, col(plui::kStripe));
  }

  // The row being renamed records RenameField in place of RowName, so a press lands in the field
  // rather than starting a rename.
  if (r == state.renameRow) {
    drawRenameField(vg, fonts, state, y0);
    record(map, Ctrl::RenameField, r, Rect{82, y0 + 2, 180, 20});
  } else {
    nvgSave(vg);
    nvgIntersectScissor(vg, 86, y0, 176, 24);
    plui::specText(vg, fonts, plui::Type::chipName, 86, y0 + 12, col(row.self ? plui::kInk : plui::kMuted),
                   row.name.c_str(), 1, false);
    nvgRestore(vg);
    record(map, Ctrl::RowName, r, Rect{86, y0, 176, 24});
  }

  // Variant 1 when locked, 0 otherwise; the lock button is always enabled.
  drawBtn(vg, fonts, state, map, Rect{14, y0 + 3, 66, 18}, row.locked ? "Locked" : "Lock", Ctrl::RowLock,
          row.locked ? 1 : 0, r, true, kRowLockStyle);
  drawModeSelector(vg, fonts, state, map, row, r, y0);
  drawStatus(vg, fonts, row, y0);
  drawHeardAndGain(vg, fonts, row, y0);

  const bool listening = row.listening == 1;
  // Enabled when unlocked or while listening, so a locked row can still cancel a capture that is
  // running.
  drawBtn(vg, fonts, state, map, Rect{634, y0 + 3, 74, 18}, listening ? "Cancel" : "Capture",
          Ctrl::RowCapture, listening ? 2 : 0, r, !row.locked || listening, kRowCaptureStyle);
}

void drawScrollBar(NVGcontext* vg, const PanelState& state, HitMap& map, const ScrollBar& bar) {
  fillRound(vg, 712, bar.top, 3, bar.height, 1.5f, col(plui::kSegmentHover));
  const bool lit = state.hoverCtrl == Ctrl::ScrollThumb;
  fillRound(vg, 712, bar.thumbY, 3, bar.thumbH, 1.5f, col(lit ? plui::kInk : plui::kMuted));
  // Wider than drawn, so the pointer need not find a 3-unit bar; the list's region ends at 708.
  record(map, Ctrl::ScrollTrack, -1, Rect{708, bar.top, 12, bar.thumbY - bar.top});
  // The track is split around the thumb, index -1 above it and 1 below it, so the two sides are
  // told apart.
  record(map, Ctrl::ScrollTrack, 1,
         Rect{708, bar.thumbY + bar.thumbH, 12, bar.top + bar.height - bar.thumbY - bar.thumbH});
  record(map, Ctrl::ScrollThumb, -1, Rect{708, bar.thumbY, 12, bar.thumbH});
}

// The "Track" heading, or the find field in its place once it is in use.
void drawFilter(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map) {
  const Rect box{82, 247, 180, 18};
  // The heading comes back only with no focus and no text; a filter left with text stays visible
  // as a field after it loses focus.
  if (!state.filterFocus && state.filterText.empty()) {
    const bool lit = state.hoverCtrl == Ctrl::Filter;
    plui::specText(vg, fonts, plui::Type::knobZone, 86, 256, lit ? plui::colInk() : plui::colFaint(), "Track",
                   1, false);
    record(map, Ctrl::Filter, -1, box);
    return;
  }
  nvgBeginPath(vg);
  nvgRoundedRect(vg, box.x, box.y, box.w, box.h, 3);
  nvgFillColor(vg, col(plui::kField));
  nvgFill(vg);
  nvgStrokeColor(vg, col(state.filterFocus ? plui::kAccent : plui::kOutline));
  nvgStrokeWidth(vg, 1);
  nvgStroke(vg);
  nvgSave(vg);
  nvgIntersectScissor(vg, box.x + 2, box.y, box.w - 4, box.h);
  const int face = plui::boldFace(fonts);
  // The selection shows only while the field has the focus.
  if (state.filterFocus && state.filterSelStart < state.filterSelEnd) {
    const float a0 = prefixAdvance(vg, face, state.filterText, state.filterSelStart);
    const float a1 = prefixAdvance(vg, face, state.filterText, state.filterSelEnd);
    fillRect(vg, 86 + a0, box.y + 2, a1 - a0, 14, col(plui::kAccent, 0.3f));
  }
  // With the focus and no text, the placeholder stands where the text would.
  if (state.filterText.empty())
    plui::specText(vg, fonts, plui::Type::knobZone, 86, 256, plui::colFaint(), "Find a track", 1, false);
  else
    plui::specText(vg, fonts, plui::Type::chipName, 86, 256, plui::colInk(), state.filterText.c_str(), 1,
                   false);
  // The caret stays lit: a blinking one would redraw an idle editor.
  if (state.filterFocus)
    fillRect(vg, 86 + prefixAdvance(vg, face, state.filterText, state.filterCaret), box.y + 3, 1, 12,
             plui::colInk());
  nvgRestore(vg);
  record(map, Ctrl::Filter, -1, box);
}

// The "Status" heading, lit as a switch while only rows needing attention are shown.
void drawAttention(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map) {
  const Rect box{364, 247, 112, 18};
  const bool lit = state.hoverCtrl == Ctrl::Attention;
  // On, the heading becomes an amber pill whose fill deepens from 0.18 to 0.3 under the pointer.
  if (state.attentionOnly) {
    nvgBeginPath(vg);
    nvgRoundedRect(vg, box.x, box.y, box.w, box.h, 3);
    nvgFillColor(vg, col(plui::kAmber, lit ? 0.3f : 0.18f));
    nvgFill(vg);
    plui::specText(vg, fonts, plui::Type::knobZone, 368, 256, col(plui::kAmber), "Needs attention", 1, false);
  } else {
    plui::specText(vg, fonts, plui::Type::knobZone, 368, 256, lit ? plui::colInk() : plui::colFaint(),
                   "Status", 1, false);
  }
  record(map, Ctrl::Attention, -1, box);
}

} // namespace

void drawAll(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, Rect band) {
  fillRect(vg, band.x, band.y, band.w, band.h, col(plui::kListArea));
  // The rule sits at 220.5 so a one-unit line falls on whole pixels at the design scale.
  hline(vg, 0, 720, 220.5f, col(plui::kRule));

  // Caption, then the note where the caption's advance ends.
  plui::applyStyle(vg, fonts, kListCaption);
  const std::string caption = plui::upperCopy("All instances");
  // Measured after applyStyle with the caption's own spec, so the note starts exactly where the
  // caption's advance ends.
  const float captionW = nvgTextBounds(vg, 0, 0, caption.data(), caption.data() + caption.size(), nullptr);
  plui::specText(vg, fonts, kListCaption, 12, 235, plui::colInk(), caption.c_str(), 1, false);
  char note[80];
  // Filtered, the note counts shown rows against totalRows; otherwise it counts the rows seen on
  // the machine, or says instances are kept apart when nothing is shared.
  if (state.filtered)
    std::snprintf(note, sizeof note, "  \xE2\x80\x94 %d of %d shown", static_cast<int>(state.rows.size()),
                  static_cast<int>(state.totalRows));
  else if (state.shared)
    std::snprintf(note, sizeof note, "  \xE2\x80\x94 %d on this machine",
                  static_cast<int>(state.rows.size()));
  else
    std::snprintf(note, sizeof note, "  \xE2\x80\x94 this host keeps instances apart");
  // Faint on a shared host, alert colour when instances are kept apart.
  plui::specText(vg, fonts, kCaptionNote, 12 + captionW, 235,
                 state.shared ? plui::colFaint() : col(plui::kAlert), note, 1, false);
  // A press on the title brings the own row back into view; the region reaches the first button.
  record(map, Ctrl::ListTitle, -1, Rect{12, 226, 296, 18});

  // While a filter is active the buttons act on the rows it shows, and say so.
  bool anyListening = false;
  // Only the rows in state.rows are checked, that is, the shown ones when filtered.
  for (const auto& row : state.rows) anyListening = anyListening || row.listening == 1;
  const bool f = state.filtered;
  const auto& pm = plui::Type::pmAction;
  // All four machine-wide buttons need a shared host; Cancel also needs a listening row.
  drawBtn(vg, fonts, state, map, Rect{616, 224, 92, 22}, f ? "Cancel shown" : "Cancel all", Ctrl::CancelAll,
          2, -1, state.shared && anyListening, pm);
  // Once every row is reverted the same button offers Redo.
  const char* revert =
      state.allReverted ? (f ? "Redo shown" : "Redo all") : (f ? "Revert shown" : "Revert all");
  drawBtn(vg, fonts, state, map, Rect{516, 224, 92, 22}, revert, Ctrl::RevertAll, 0, -1,
          state.shared && state.canRevertAll, pm);
  drawBtn(vg, fonts, state, map, Rect{416, 224, 92, 22}, f ? "Capture shown" : "Capture all",
          Ctrl::CaptureAll, 3, -1, state.shared && state.anyUnlocked, pm);
  // The label turns to Unlock only when no row in view is unlocked.
  const char* lock =
      state.anyUnlocked ? (f ? "Lock shown" : "Lock all") : (f ? "Unlock shown" : "Unlock all");
  drawBtn(vg, fonts, state, map, Rect{316, 224, 92, 22}, lock, Ctrl::LockAll, 1, -1,
          state.shared && !state.rows.empty(), pm);

  const auto& zone = plui::Type::knobZone;
  const NVGcolor faint = plui::colFaint();
  drawFilter(vg, fonts, state, map);
  plui::specText(vg, fonts, zone, 14, 256, faint, "Lock", 1, false);
  plui::specText(vg, fonts, zone, 274, 256, faint, "Mode", 1, false);
  drawAttention(vg, fonts, state, map);
  plui::specText(vg, fonts, zone, 482, 256, faint, "Heard", 1, false);
  plui::specText(vg, fonts, zone, 598, 256, faint, "Gain", NVG_ALIGN_RIGHT, false);

  // The wheel scrolls anywhere over the list; the row controls recorded after it win.
  const int visible = std::clamp(state.visibleRows, 1, kMaxListRows);
  const float listH = kRowPitch * static_cast<float>(visible);
  record(map, Ctrl::List, -1, Rect{12, kRowsTop, 696, listH});

  const int n = static_cast<int>(state.rows.size());
  // scrollOf clamps firstRow, so a list shrunk by a filter never scrolls past its end.
  const int scroll = scrollOf(state);

  // Even with no rows the List region is recorded, but no row or scroll bar is drawn.
  if (n == 0) {
    const char* empty = state.filtered ? "No track matches."
                        : state.shared ? "Looking for instances..."
                                       : "Only this instance can be seen from here.";
    plui::specText(vg, fonts, plui::Type::knobNote, 18, 280, faint, empty, 1, false);
    return;
  }
  // At most visible rows, fewer near the end: 10 rows, 6 visible, scroll 4 draw rows 4..9 into
  // slots 0..5.
  for (int i = 0; i < visible && i < n - scroll; ++i) drawRow(vg, fonts, state, map, scroll + i, i);
  // The bar appears only when rows overflow the list.
  if (n > visible) drawScrollBar(vg, state, map, scrollBarOf(n, visible, scroll));
}

} // namespace stui::parts

namespace stui {

// With nothing to scroll the bar returns with only height and maxScroll set; the thumb fields keep
// their defaults.
ScrollBar scrollBarOf(int n, int rows, int scroll) {
  ScrollBar b;
  b.height = kRowPitch * static_cast<float>(rows);
  b.maxScroll = std::max(n - rows, 0);
  if (b.maxScroll == 0) return b;
  // The thumb is the visible share of the track: 20 rows, 5 visible and a 120-unit track give a
  // 30-unit thumb and 90 of travel.
  b.thumbH = b.height * static_cast<float>(rows) / static_cast<float>(n);
  b.travel = b.height - b.thumbH;
  // A thumb of 14 or less is held at 14 so it can still be grabbed: 100 rows in 5 would give 6,
  // raised to 14 with 106 of travel.
  if (b.thumbH <= 14) {
    b.thumbH = 14;
    b.travel = b.height - 14;
  }
  // scroll is clamped to 0..maxScroll, so the thumb stays on the track: scroll 15 of 15 puts it at
  // kRowsTop plus the whole travel.
  b.thumbY = kRowsTop + static_cast<float>(std::clamp(scroll, 0, b.maxScroll)) * b.travel /
                            static_cast<float>(b.maxScroll);
  return b;
}

int scrollOf(const PanelState& s) {
  // visibleRows is clamped to 1..kMaxListRows exactly as drawAll does, so both agree on the last
  // reachable first row.
  const int maxScroll = static_cast<int>(s.rows.size()) - std::clamp(s.visibleRows, 1, kMaxListRows);
  // 8 rows, 6 visible and firstRow 5 give 2; when everything fits the scroll is 0.
  return maxScroll > 0 ? std::clamp(s.firstRow, 0, maxScroll) : 0;
}

bool needsAttention(const PanelState::Row& row) {
  // A row is listed for attention while listening, before it has a result, or when its result was
  // a close call.
  return row.listening == 1 || !row.hasResult || row.closeCall;
}

} // namespace stui
