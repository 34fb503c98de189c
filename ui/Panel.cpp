// The whole panel: frame, header, the "This track" view, the list band and the footer, drawn
// in a fixed order from one PanelState while the hit regions are recorded.
#include "ui/Panel.hpp"

#include "ui/FontData.hpp"
#include "ui/NanoVGGL2.hpp"
#include "ui/PanelParts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace stui {

using Ctrl = PanelState::Ctrl;
using plui::col;
using namespace parts;

// The three faces are registered one by one, so a face that fails does not stop the others. Each
// slot holds the id NanoVG returned for it.
plui::PanelFonts loadFonts(NVGcontext* vg) {
  // NanoVG's API takes non-const data; with freeData 0 it only reads it.
  auto data = [](const unsigned char* p) { return const_cast<unsigned char*>(p); };
  plui::PanelFonts f;
  f.regular = nvgCreateFontMem(vg, "fira", data(plui::kFiraSansCondensedMedium),
                               plui::kFiraSansCondensedMediumSize, 0);
  f.bold = nvgCreateFontMem(vg, "fira-b", data(plui::kFiraSansCondensedSemiBold),
                            plui::kFiraSansCondensedSemiBoldSize, 0);
  f.mono = nvgCreateFontMem(vg, "fira-m", data(plui::kFiraMonoMedium), plui::kFiraMonoMediumSize, 0);
  return f;
}

namespace {

// Text styles used only here, beside the shared plui::Type ones. The capture label and the big
// gain value are the only users of the last two.
constexpr plui::TypeSpec kBandCaption{11, 2.2f, true, true, false};
constexpr plui::TypeSpec kCaptionNote{10.5f, 0.63f, false, false, false};
constexpr plui::TypeSpec kCaptureLabel{17, 2.4f, true, true, false};
constexpr plui::TypeSpec kBigValue{30, 0, false, false, true};

constexpr const char* kHelp =
    "Press Capture and play the part. The plugin listens to a few seconds of sound, tells percussive from "
    "sustained, and sets one gain so the next plugin gets the level it was made for.";

// Kind 1 and 2 are the two classes; 0 or any other value reads "-". Used both for the class heard
// and for the class the target was set to.
const char* className(int32_t kind) {
  if (kind == 1) return "Percussive";
  if (kind == 2) return "Sustained";
  return "-";
}

// Advance of a text in a style, as specText would draw it (capitals included).
float advanceOf(NVGcontext* vg, const plui::PanelFonts& fonts, const plui::TypeSpec& spec,
                const std::string& text) {
  // applyStyle may set letter spacing, which nvgTextBounds counts in the advance. The capitals
  // copy matters because specText draws upper-case specs that way, and capitals are wider.
  plui::applyStyle(vg, fonts, spec);
  const std::string s = spec.upper ? plui::upperCopy(text) : text;
  const float a = nvgTextBounds(vg, 0, 0, s.data(), s.data() + s.size(), nullptr);
  // Reset so that later text drawn without a style is not spaced out.
  nvgTextLetterSpacing(vg, 0);
  return a;
}

void drawHeader(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state) {
  nvgBeginPath(vg);
  // A 44-unit band. The rule sits at 43.5 so that, at scale 1, its 1-unit line covers one pixel
  // row instead of blurring over two.
  nvgRect(vg, 0, 0, 720, 44);
  nvgFillPaint(vg, nvgLinearGradient(vg, 0, 0, 0, 44, col(plui::kHeaderTop), col(plui::kHeaderBottom)));
  nvgFill(vg);
  hline(vg, 0, 720, 43.5f, col(plui::kRule));

  fillRound(vg, 12, 7, 30, 30, 6, col(plui::kAccent));
  drawRavoX(vg, 16, 11, 22, col(plui::kAccent));

  // Wordmark KEL-VOR-RA, the middle piece in the accent colour.
  static constexpr const char* kWord = "KELVORRA";
  nvgFontFaceId(vg, plui::boldFace(fonts));
  nvgFontSize(vg, 26.4f);
  nvgTextLetterSpacing(vg, 3);
  // Both pieces are measured with the 3-unit spacing in force, so each following piece starts at
  // the previous ones' advance plus a 2-unit gap: 53, then 55 + w1, then 57 + w1 + w2.
  const float w1 = nvgTextBounds(vg, 0, 0, kWord, kWord + 3, nullptr);
  const float w2 = nvgTextBounds(vg, 0, 0, kWord + 3, kWord + 6, nullptr);
  nvgFillColor(vg, plui::colInk());
  plui::strike(vg, 53, 17, kWord, kWord + 3);
  nvgFillColor(vg, col(plui::kAccent));
  plui::strike(vg, 55 + w1, 17, kWord + 3, kWord + 6);
  nvgFillColor(vg, plui::colInk());
  plui::strike(vg, 57 + w1 + w2, 17, kWord + 6, kWord + 8);
  nvgTextLetterSpacing(vg, 0);

  textAt(vg, plui::regularFace(fonts), 10.8f, 1, true, 53, 33, plui::colFaint(),
         "Ravo-Audio  \xC2\xB7  free");

  char buf[96];
  NVGcolor c = plui::colFaint();
  // Order matters: listening with no progress yet reads as waiting before the percentage case is
  // tried. For example, progress 0.374 goes through progressPercent to 37 and reads "LISTENING
  // 37%". The right-aligned listening texts stay within the 110 units PanelDamage allows them.
  if (state.listening == 1 && state.progress <= 0) {
    std::snprintf(buf, sizeof buf, "WAITING FOR SOUND");
    c = col(plui::kAmber);
  } else if (state.listening == 1) {
    std::snprintf(buf, sizeof buf, "LISTENING  %ld%%", progressPercent(state.progress));
    c = col(plui::kAmber);
  } else if (state.hasResult) {
    std::snprintf(buf, sizeof buf, "STAGED  %s", fmtDb(state.gainDb + state.trimDb).c_str());
    c = col(plui::kTeal);
  } else {
    std::snprintf(buf, sizeof buf, "NOT CAPTURED YET");
  }
  plui::specText(vg, fonts, plui::Type::railTick, 708, 22, c, buf, NVG_ALIGN_RIGHT, false);
}

void drawCaptureBlock(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map) {
  // A locked panel disables the block, and hover counts only while enabled, so a locked block
  // never lights up.
  const bool enabled = !state.locked;
  const bool hovered = enabled && state.hoverCtrl == Ctrl::Capture;
  const bool listening = state.listening == 1;
  const bool progressing = listening && state.progress > 0;

  nvgBeginPath(vg);
  nvgRoundedRect(vg, 12, 74, 204, 58, 6);
  nvgFillColor(
      vg, col(listening ? plui::kCaptureListening : (hovered ? plui::kCaptureHover : plui::kCaptureIdle)));
  nvgFill(vg);
  if (progressing) {
    // The amber fill grows from the left: progress 0.5 fills 102 of the 204 units. Values outside
    // 0..1 are clamped.
    fillRound(vg, 12, 74, 204 * std::clamp(state.progress, 0.0f, 1.0f), 58, 6, col(plui::kAmber, 0.22f));
    // The outline goes over the progress fill, so its path is built again.
    nvgBeginPath(vg);
    nvgRoundedRect(vg, 12, 74, 204, 58, 6);
  }
  nvgStrokeColor(vg, col(!enabled ? plui::kRule : (listening ? plui::kAmber : plui::kAccent)));
  nvgStrokeWidth(vg, hovered ? 2 : 1.4f);
  nvgStroke(vg);

  const char* label = listening ? (progressing ? "LISTENING" : "WAITING") : "CAPTURE";
  const NVGcolor labelCol = !enabled ? plui::colFaint() : col(listening ? plui::kAmber : plui::kAccent);
  // 93.979996 is the single-precision value just below 93.98 the label has always sat at.
  plui::specText(vg, fonts, kCaptureLabel, 114, 93.979996f, labelCol, label, NVG_ALIGN_CENTER, false);
  const char* sub = listening ? (progressing ? "click to cancel" : "play something - click to cancel")
                              : (state.hasResult ? "listen again" : "press, then play");
  plui::specText(vg, fonts, plui::Type::knobNote, 114, 117.5f, col(plui::kMuted), sub, NVG_ALIGN_CENTER,
                 false);

  // No hit is recorded while locked, so clicks fall through. The rectangle equals the block's
  // drawn box, which PanelDamage marks as the same region.
  if (enabled) record(map, Ctrl::Capture, -1, Rect{12, 74, 204, 58});
}

void drawModeSelector(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map) {
  // The hovered index is passed on only while the Mode control is the one hovered; otherwise no
  // segment is lit.
  const int hovered = state.hoverCtrl == Ctrl::Mode ? state.hoverIndex : -1;
  drawModeSegments(vg, fonts, map, Rect{12, 142, 204, 24}, SegmentText{kModeNames, 10.2f, 0, true},
                   state.mode, hovered, !state.locked, Ctrl::Mode, 0);
}

void drawReadouts(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map) {
  const auto& zone = plui::Type::knobZone;
  const auto& value = plui::Type::chipValue;
  const NVGcolor faint = plui::colFaint();
  const NVGcolor ink = plui::colInk();
  if (state.hasResult) {
    char buf[64];
    plui::specText(vg, fonts, zone, 238, 80, faint, "Gain staged", 1, false);
    plui::specText(vg, fonts, kBigValue, 238, 104, col(plui::kTeal), fmtDb(state.gainDb).c_str(), 1, false);
    // The same 0.05 threshold at which fmtDb shows +0.0 dB, so a trim that would read as zero is
    // not shown at all.
    if (std::fabs(state.trimDb) >= 0.05f) {
      const std::string trim = "trim " + fmtDb(state.trimDb);
      plui::specText(vg, fonts, plui::Type::knobNote, 430, 108, col(plui::kMuted), trim.c_str(),
                     NVG_ALIGN_RIGHT, false);
    }
    plui::specText(vg, fonts, zone, 238, 132, faint, "Measured", 1, false);
    std::snprintf(buf, sizeof buf, "%.1f dB RMS", static_cast<double>(state.rmsDb));
    plui::specText(vg, fonts, value, 308, 132, ink, buf, 1, false);
    plui::specText(vg, fonts, zone, 238, 148, faint, "Peak", 1, false);
    std::snprintf(buf, sizeof buf, "%.1f dBFS", static_cast<double>(state.peakDb));
    plui::specText(vg, fonts, value, 308, 148, ink, buf, 1, false);

    plui::specText(vg, fonts, zone, 238, 164, faint, "Heard", 1, false);
    // Forced when the target kind differs from what was heard. An example is "Percussive, close
    // call  (set: Sustained)", about 40 bytes, well inside buf. Forced or close-call lines turn
    // amber.
    const bool forced = state.targetKind != state.soundClass;
    std::snprintf(buf, sizeof buf, "%s%s%s%s%s", className(state.soundClass),
                  state.closeCall ? ", close call" : "", forced ? "  (set: " : "",
                  forced ? className(state.targetKind) : "", forced ? ")" : "");
    plui::specText(vg, fonts, value, 308, 164, forced || state.closeCall ? col(plui::kAmber) : ink, buf, 1,
                   false);

    plui::specText(vg, fonts, zone, 238, 180, faint, "Target", 1, false);
    std::snprintf(buf, sizeof buf, "%.1f dB RMS", static_cast<double>(state.targetDb));
    plui::specText(vg, fonts, value, 308, 180, ink, buf, 1, false);
    if (state.peakHeld)
      plui::specText(vg, fonts, plui::Type::railTick, 238, 196, col(plui::kAlert),
                     "HELD BACK BY THE PEAK CEILING", 1, false);
  } else {
    plui::specText(vg, fonts, zone, 238, 80, faint, "Gain staged", 1, false);
    plui::specText(vg, fonts, kBigValue, 238, 104, faint, "--", 1, false);
    plui::specTextWrapped(vg, fonts, plui::Type::knobNote, 238, 126, 196, col(plui::kMuted), kHelp, 12,
                          false);
  }
  // Recorded in both branches, so the readout area is a hit region whether or not there is a
  // result.
  record(map, Ctrl::Readout, -1, Rect{238, 74, 196, 120});
}

void drawTrack(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map,
               Rect band) {
  // The band ground goes first. The 2-unit accent line and the 26-unit fade, from 12% accent to
  // transparent, are then painted over its top.
  fillRect(vg, band.x, band.y, band.w, band.h, col(plui::kTrackArea));
  fillRect(vg, 0, 44, 720, 2, col(plui::kAccent));
  nvgBeginPath(vg);
  nvgRect(vg, 0, 44, 720, 26);
  nvgFillPaint(vg, nvgLinearGradient(vg, 0, 44, 0, 70, col(plui::kAccent, 0.12f), col(plui::kAccent, 0)));
  nvgFill(vg);

  // Measured in the caption's own style, so the note starts exactly where the caption's capitals
  // end.
  const float captionW = advanceOf(vg, fonts, kBandCaption, "This track");
  plui::specText(vg, fonts, kBandCaption, 12, 57, col(plui::kAccent), "This track", 1, false);
  const std::string note = "  \xE2\x80\x94 " + state.name;
  plui::specText(vg, fonts, kCaptionNote, 12 + captionW, 57, plui::colFaint(), note.c_str(), 1, false);

  drawCaptureBlock(vg, fonts, state, map);
  drawModeSelector(vg, fonts, state, map);
  // Revert needs both something to revert and an unlocked panel. Lock is always enabled, since it
  // is the only way back out of a locked state.
  drawBtn(vg, fonts, state, map, Rect{12, 174, 80, 22}, "Revert", Ctrl::Revert, 0, -1,
          state.canRevert && !state.locked, plui::Type::pmAction);
  drawBtn(vg, fonts, state, map, Rect{616, 50, 92, 18}, state.locked ? "Unlock" : "Lock", Ctrl::Lock,
          state.locked ? 1 : 0, -1, true, plui::Type::pmAction);

  fillRect(vg, 227, 74, 1, 120, col(plui::kRule));
  drawReadouts(vg, fonts, state, map);
  fillRect(vg, 443, 74, 1, 120, col(plui::kRule));

  // These five positions must match the kKnobAt table in PanelDamage, or knob changes would be
  // redrawn in the wrong place.
  drawKnob(vg, fonts, state, map, 452, 74, 0);
  drawKnob(vg, fonts, state, map, 550, 74, 1);
  drawKnob(vg, fonts, state, map, 648, 74, 2);
  drawKnob(vg, fonts, state, map, 501, 148, 3);
  drawKnob(vg, fonts, state, map, 599, 148, 4);
}

// The footer at its design place moved down by `down` units (the list's extra rows).
void drawFooter(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map,
                float down) {
  // Without extra rows the footer needs no transform, so the save and translate are skipped; the
  // restore at the end is skipped the same way.
  if (down != 0) {
    nvgSave(vg);
    nvgTranslate(vg, 0, down);
  }
  fillRect(vg, 0, 414, 720, 26, col(plui::kFooter));
  hline(vg, 0, 720, 414.5f, col(plui::kRule));

  if (!state.hint.empty()) {
    // A hint longer than the line is cut at x = 588, without an ellipsis.
    nvgSave(vg);
    // The scissor starts at x 12 and is 576 wide, which gives the cut at 588. It is inside nvgSave
    // and nvgRestore, so the title and grip are not clipped.
    nvgIntersectScissor(vg, 12, 414, 576, 26);
    textAt(vg, plui::regularFace(fonts), 12.6f, 0, false, 12, 427, col(plui::kMuted), state.hint.c_str());
    nvgRestore(vg);
  }
  plui::specText(vg, fonts, plui::Type::railTick, 688, 427, plui::colFaint(), state.title.c_str(),
                 NVG_ALIGN_RIGHT, false);

  // The grip's two strokes share one path; the knobs left the line cap round.
  const bool hovered = state.hoverCtrl == Ctrl::Resize;
  nvgBeginPath(vg);
  nvgMoveTo(vg, 717, 428);
  nvgLineTo(vg, 708, 437);
  nvgMoveTo(vg, 717, 433);
  nvgLineTo(vg, 713, 437);
  nvgStrokeColor(vg, hovered ? plui::colInk() : plui::colFaint());
  nvgStrokeWidth(vg, hovered ? 2.2f : 1.4f);
  nvgStroke(vg);
  // Hit rectangles are in panel units and do not pass through NanoVG's transform, so `down` is
  // added here by hand.
  record(map, Ctrl::Resize, -1, Rect{704, 424 + down, 16, 16});
  if (down != 0) nvgRestore(vg);
}

} // namespace

void drawPanel(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap* map) {
  HitMap scratch;
  // Passing null still records into a throwaway map, so the drawing code never checks for null.
  HitMap& hits = map ? *map : scratch;
  hits.hits.clear();

  // Each row beyond 6 adds 24 units. For example, 10 rows give down = 96 and a 536-unit panel, and
  // 1 row gives down = -120, shrinking it. Drawing order sets what lies on top, both in pixels and
  // in the hit map.
  const int rows = std::clamp(state.visibleRows, 1, kMaxListRows);
  const float down = kRowPitch * static_cast<float>(rows - kVisibleRows);
  fillRect(vg, 0, 0, kPanelW, kPanelH + down, col(plui::kPanel));
  drawHeader(vg, fonts, state);
  drawTrack(vg, fonts, state, hits, Rect{0, 44, 720, 176});
  // The list band spans from 220 down to the footer's moved top, 414 + down.
  drawAll(vg, fonts, state, hits, Rect{0, 220, 720, 194 + down});
  drawFooter(vg, fonts, state, hits, down);
}

Placement placePanel(float w, float h, int rows) {
  const float panelH = panelHeight(std::clamp(rows, 1, kMaxListRows));
  Placement p;
  // The smaller ratio makes the panel fit both ways. For example, 1000 x 440 with 6 rows gives
  // min(1.389, 1) = 1 and offsetX 140. A zero or NaN size fails `> 0` and falls back to 1.
  p.scale = std::min(w / kPanelW, h / panelH);
  if (!(p.scale > 0)) p.scale = 1;
  p.offsetX = (w - kPanelW * p.scale) * 0.5f;
  p.offsetY = (h - panelH * p.scale) * 0.5f;
  return p;
}

int listRowsFor(float w, float h) {
  const float scale = w / kPanelW;
  if (!(scale > 0) || !(h > 0)) return kVisibleRows;
  // A pixel of slack, so that a height made for n rows out of whole pixels gives n.
  const float extra = std::floor(((h + 1) / scale - kPanelH) / kRowPitch);
  if (!(extra > 0)) return kVisibleRows;
  // Extra rows are capped at 58, so the result never exceeds kMaxListRows.
  return kVisibleRows + static_cast<int>(std::min(extra, float(kMaxListRows - kVisibleRows)));
}

void clearColourToBars() {
  // Converts the 0..255 channels to GL's 0..1 range, always opaque.
  glClearColor(float(plui::kBars.r) / 255, float(plui::kBars.g) / 255, float(plui::kBars.b) / 255, 1);
}

Placement drawFrame(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, float w, float h,
                    int viewportY, HitMap* hits) {
  const Placement p = placePanel(w, h, state.visibleRows);
  glViewport(0, viewportY, int(w), int(h));
  clearColourToBars();
  // Depth and stencil are cleared too, because NanoVG's stencilled fills and strokes expect a
  // zeroed stencil. drawRegions does the same per region, under its scissor.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  // The pixel ratio is 1, so w and h are device pixels. The translation comes before the scale, so
  // the offsets stay in pixels while the panel is drawn in units, as placePanel computed them.
  nvgBeginFrame(vg, w, h, 1);
  nvgTranslate(vg, p.offsetX, p.offsetY);
  nvgScale(vg, p.scale, p.scale);
  drawPanel(vg, fonts, state, hits);
  nvgEndFrame(vg);
  return p;
}

} // namespace stui
