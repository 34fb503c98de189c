// The "All instances" band (y 220..414): machine-wide buttons, column headers and up to six
// rows, one per live instance on the machine, with the rename field and the scroll bar.
#include "ui/PanelParts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace stui::parts {

using Ctrl = PanelState::Ctrl;
using plui::col;

namespace {

constexpr float kRowsTop = 266;
constexpr float kRowPitch = 24;
constexpr float kListH = kRowPitch * kVisibleRows; // 144

constexpr plui::TypeSpec kListCaption{11, 2.2f, true, true, false};
constexpr plui::TypeSpec kCaptionNote{10.5f, 0.63f, false, false, false};
constexpr plui::TypeSpec kRowLockStyle{8.5f, 0.6f, true, true, false};
constexpr plui::TypeSpec kRowCaptureStyle{8.5f, 0.9f, true, true, false};

// Advance of the first k bytes of the rename text, capitalised and measured exactly as the
// field draws it, so the caret and selection stand right after the glyphs of that prefix.
float prefixAdvance(NVGcontext* vg, int boldFace, const std::string& text, int32_t k) {
  const size_t n = static_cast<size_t>(std::clamp<int32_t>(k, 0, static_cast<int32_t>(text.size())));
  if (n == 0) return 0;
  const std::string s = plui::upperCopy(std::string_view(text).substr(0, n));
  nvgFontFaceId(vg, boldFace);
  nvgFontSize(vg, 12.6f);
  nvgTextLetterSpacing(vg, 1);
  const float a = nvgTextBounds(vg, 0, 0, s.data(), s.data() + s.size(), nullptr);
  nvgTextLetterSpacing(vg, 0);
  return a;
}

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
  if (state.selStart < state.selEnd) {
    const float a0 = prefixAdvance(vg, face, state.renameText, state.selStart);
    const float a1 = prefixAdvance(vg, face, state.renameText, state.selEnd);
    fillRect(vg, 86 + a0, y0 + 5, a1 - a0, 14, col(plui::kAccent, 0.3f));
  }
  plui::specText(vg, fonts, plui::Type::chipName, 86, y0 + 12, plui::colInk(), state.renameText.c_str(), 1,
                 false);
  if (state.caretVisible)
    fillRect(vg, 86 + prefixAdvance(vg, face, state.renameText, state.caret), y0 + 6, 1, 12, plui::colInk());
  nvgRestore(vg);
}

void drawModeSelector(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map,
                      const PanelState::Row& row, int r, float y0) {
  const int hovered =
      state.hoverCtrl == Ctrl::RowMode && state.hoverIndex / 3 == r ? state.hoverIndex % 3 : -1;
  drawModeSegments(vg, fonts, map, Rect{274, y0 + 3, 78, 18}, SegmentText{kModeShort, 10.8f, 1, false},
                   row.mode, hovered, !row.locked, Ctrl::RowMode, 3 * r);
}

void drawStatus(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState::Row& row, float y0) {
  char buf[48];
  plui::Rgb c = plui::kFaint;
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
  if (row.listening == 1 && row.progress > 0) {
    fillRound(vg, 368, y0 + 18, 96, 2, 1, col(plui::kProgressTrack));
    fillRound(vg, 368, y0 + 18, 96 * std::clamp(row.progress, 0.0f, 1.0f), 2, 1, col(plui::kAmber));
  }
}

void drawHeardAndGain(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState::Row& row, float y0) {
  std::string heard = "-";
  if (row.hasResult && row.soundClass == 1) heard = "Percussive";
  if (row.hasResult && row.soundClass == 2) heard = "Sustained";
  if (row.hasResult && row.closeCall) heard += " ?";
  const bool doubtful = row.hasResult && (row.closeCall || row.soundClass != row.targetKind);
  plui::specText(vg, fonts, plui::Type::knobNote, 482, y0 + 11, col(doubtful ? plui::kAmber : plui::kMuted),
                 heard.c_str(), 1, false);

  if (row.hasResult)
    plui::specText(vg, fonts, plui::Type::chipValue, 598, y0 + 12, col(plui::kTeal),
                   fmtDb(row.gainDb + row.trimDb).c_str(), NVG_ALIGN_RIGHT, false);
  else
    plui::specText(vg, fonts, plui::Type::chipValue, 598, y0 + 12, plui::colFaint(), "--", NVG_ALIGN_RIGHT,
                   false);
}

void drawRow(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, int r,
             int slot) {
  const PanelState::Row& row = state.rows[static_cast<size_t>(r)];
  const float y0 = kRowsTop + kRowPitch * static_cast<float>(slot);

  // Stripes belong to the visible slots, not to the rows, so they stay put while scrolling.
  if (row.self) {
    fillRound(vg, 12, y0 + 1, 696, 22, 3, col(plui::kOwnRow));
    fillRect(vg, 12, y0 + 4, 2, 16, col(plui::kAccent));
  } else if (slot % 2 == 1) {
    fillRect(vg, 12, y0 + 1, 696, 22, col(plui::kStripe));
  }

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

  drawBtn(vg, fonts, state, map, Rect{14, y0 + 3, 66, 18}, row.locked ? "Locked" : "Lock", Ctrl::RowLock,
          row.locked ? 1 : 0, r, true, kRowLockStyle);
  drawModeSelector(vg, fonts, state, map, row, r, y0);
  drawStatus(vg, fonts, row, y0);
  drawHeardAndGain(vg, fonts, row, y0);

  const bool listening = row.listening == 1;
  drawBtn(vg, fonts, state, map, Rect{634, y0 + 3, 74, 18}, listening ? "Cancel" : "Capture",
          Ctrl::RowCapture, listening ? 2 : 0, r, !row.locked || listening, kRowCaptureStyle);
}

void drawScrollBar(NVGcontext* vg, int n, int scroll, int maxScroll) {
  fillRound(vg, 712, kRowsTop, 3, kListH, 1.5f, col(plui::kSegmentHover));
  float thumb = kListH * kVisibleRows / static_cast<float>(n);
  float travel = kListH - thumb;
  if (thumb <= 14) {
    thumb = 14;
    travel = kListH - 14;
  }
  const float y = kRowsTop + static_cast<float>(scroll) * travel / static_cast<float>(maxScroll);
  fillRound(vg, 712, y, 3, thumb, 1.5f, col(plui::kMuted));
}

} // namespace

void drawAll(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, Rect band) {
  fillRect(vg, band.x, band.y, band.w, band.h, col(plui::kListArea));
  hline(vg, 0, 720, 220.5f, col(plui::kRule));

  // Caption, then the note where the caption's advance ends.
  plui::applyStyle(vg, fonts, kListCaption);
  const std::string caption = plui::upperCopy("All instances");
  const float captionW = nvgTextBounds(vg, 0, 0, caption.data(), caption.data() + caption.size(), nullptr);
  plui::specText(vg, fonts, kListCaption, 12, 235, plui::colInk(), caption.c_str(), 1, false);
  char note[80];
  if (state.shared)
    std::snprintf(note, sizeof note, "  \xE2\x80\x94 %d on this machine",
                  static_cast<int>(state.rows.size()));
  else
    std::snprintf(note, sizeof note, "  \xE2\x80\x94 this host keeps instances apart");
  plui::specText(vg, fonts, kCaptionNote, 12 + captionW, 235,
                 state.shared ? plui::colFaint() : col(plui::kAlert), note, 1, false);

  bool anyListening = false;
  for (const auto& row : state.rows) anyListening = anyListening || row.listening == 1;
  const auto& pm = plui::Type::pmAction;
  drawBtn(vg, fonts, state, map, Rect{616, 224, 92, 22}, "Cancel all", Ctrl::CancelAll, 2, -1,
          state.shared && anyListening, pm);
  drawBtn(vg, fonts, state, map, Rect{516, 224, 92, 22}, state.allReverted ? "Redo all" : "Revert all",
          Ctrl::RevertAll, 0, -1, state.shared && state.canRevertAll, pm);
  drawBtn(vg, fonts, state, map, Rect{416, 224, 92, 22}, "Capture all", Ctrl::CaptureAll, 3, -1,
          state.shared && state.anyUnlocked, pm);
  drawBtn(vg, fonts, state, map, Rect{316, 224, 92, 22}, state.anyUnlocked ? "Lock all" : "Unlock all",
          Ctrl::LockAll, 1, -1, state.shared && !state.rows.empty(), pm);

  const auto& zone = plui::Type::knobZone;
  const NVGcolor faint = plui::colFaint();
  plui::specText(vg, fonts, zone, 86, 256, faint, "Track", 1, false);
  plui::specText(vg, fonts, zone, 14, 256, faint, "Lock", 1, false);
  plui::specText(vg, fonts, zone, 274, 256, faint, "Mode", 1, false);
  plui::specText(vg, fonts, zone, 368, 256, faint, "Status", 1, false);
  plui::specText(vg, fonts, zone, 482, 256, faint, "Heard", 1, false);
  plui::specText(vg, fonts, zone, 598, 256, faint, "Gain", NVG_ALIGN_RIGHT, false);

  // The wheel scrolls anywhere over the list; the row controls recorded after it win.
  record(map, Ctrl::List, -1, Rect{12, kRowsTop, 696, kListH});

  const int n = static_cast<int>(state.rows.size());
  const int maxScroll = n - kVisibleRows;
  const int scroll = maxScroll > 0 ? std::clamp(state.firstRow, 0, maxScroll) : 0;

  if (n == 0) {
    plui::specText(vg, fonts, plui::Type::knobNote, 18, 280, faint,
                   state.shared ? "Looking for instances..." : "Only this instance can be seen from here.", 1,
                   false);
    return;
  }
  for (int i = 0; i < kVisibleRows && i < n - scroll; ++i) drawRow(vg, fonts, state, map, scroll + i, i);
  if (n > kVisibleRows) drawScrollBar(vg, n, scroll, maxScroll);
}

} // namespace stui::parts
