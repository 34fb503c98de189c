// Knobs, buttons, the dB formatter, the hint table, the maker's mark and the small drawing
// helpers the rest of the panel uses.
#include "ui/PanelParts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace stui {

using Ctrl = PanelState::Ctrl;
using plui::col;

const Hit* hitAt(const HitMap& map, float x, float y) {
  for (auto it = map.hits.rbegin(); it != map.hits.rend(); ++it) {
    const Rect& r = it->rect;
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return &*it;
  }
  return nullptr;
}

std::string fmtDb(float db) {
  if (std::fabs(static_cast<double>(db)) < 0.05) db = 0;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%+.1f dB", static_cast<double>(db));
  return buf;
}

const char* hintFor(const PanelState& state, Ctrl ctrl, int32_t index) {
  switch (ctrl) {
  case Ctrl::None:
    return nullptr;
  case Ctrl::Knob:
    switch (index) {
    case 0:
      return "Trim: your own offset on top of the staged gain. Automatable.";
    case 1:
      return "Sustained target, in dB RMS. -18 is the usual 0 VU of analogue-modelled plugins.";
    case 2:
      return "Percussive target, in dB RMS. Lower than sustained: hits need headroom for their peaks.";
    case 3:
      return "Peak ceiling: a capture never sets a gain that puts the measured peak above this.";
    case 4:
      return "Seconds of SOUND to listen to. Silence pauses the clock.";
    default:
      return nullptr;
    }
  case Ctrl::Capture:
    if (state.listening == 1)
      return "Listening to this track's input. Silence does not count - keep playing. Click to cancel.";
    return "Capture: play the part, the plugin listens to a few seconds of sound and sets the gain.";
  case Ctrl::Mode:
    if (index == 0)
      return "Auto: the plugin decides from what it hears - hits and gaps are percussive, the rest "
             "sustained.";
    if (index == 1)
      return "Percussive: drums, plucks, anything made of hits. Staged to the Percussive target.";
    return "Sustained: pads, bass, voices, anything that holds. Staged to the Sustained target.";
  case Ctrl::Revert:
    return "Revert: back to the gain before the last capture - or to none, after the first. Press again to "
           "come back.";
  case Ctrl::Readout:
    if (state.hasResult && state.closeCall)
      return "Close call: this sound sits near the line between percussive and sustained. Listen, and force "
             "the mode if it is wrong.";
    return "What the last capture measured, and the gain it chose. Changing a target re-stages it - no need "
           "to capture again.";
  case Ctrl::CaptureAll:
    if (state.filtered) return "Capture shown: every unlocked track the filter shows listens at once.";
    return "Capture all: every unlocked Kelvorra on this machine listens at once. Then play the song.";
  case Ctrl::CancelAll:
    if (state.filtered) return "Cancel every capture still listening among the tracks shown.";
    return "Cancel every capture still listening.";
  case Ctrl::RevertAll:
    if (state.filtered && state.allReverted)
      return "Redo shown: the unlocked tracks shown get the last Capture all's capture back.";
    if (state.filtered)
      return "Revert shown: the unlocked tracks shown that the last Capture all staged go back to their gain "
             "before it.";
    if (state.allReverted)
      return "Redo all: every unlocked track the last Capture all staged gets that capture back. Locked "
             "tracks keep theirs.";
    return "Revert all: every unlocked track the last Capture all staged goes back to its gain before it. "
           "Locked and unreached tracks keep theirs.";
  case Ctrl::LockAll:
    if (state.filtered)
      return state.anyUnlocked
                 ? "Lock shown: every track the filter shows is locked at once."
                 : "Unlock shown: every track the filter shows can be captured and changed again.";
    if (state.anyUnlocked)
      return "Lock all: every track on this machine is locked at once - no capture, mode or revert until "
             "unlocked.";
    return "Unlock all: every track on this machine can be captured and changed again.";
  case Ctrl::Lock:
    if (state.locked) return "Unlock: this track can be captured and changed again.";
    return "Lock: capture, mode and revert stop on this track, and Capture all / Revert all skip it. Trim, "
           "Target and Ceiling still apply.";
  case Ctrl::RowMode:
    return "Set that track's mode from here - its own window does not need to be open.";
  case Ctrl::RowCapture:
    return "Capture (or cancel) that track from here.";
  case Ctrl::RowName:
    return "Double-click to rename. VST3 hosts give the track's name; elsewhere the list numbers the "
           "instances.";
  case Ctrl::RowLock:
    if (index >= 0 && static_cast<size_t>(index) < state.rows.size() && state.rows[index].locked)
      return "Unlock that track: it can be captured and changed again.";
    return "Lock that track: its capture, mode and revert stop, and Capture all / Revert all skip it. Trim, "
           "Target and Ceiling still apply.";
  case Ctrl::RenameField:
    return "Enter keeps the name, Escape cancels. Leave it empty to get the host's name back.";
  case Ctrl::List:
    return nullptr;
  case Ctrl::Resize:
    return "Drag to resize the window.";
  case Ctrl::Filter:
    return "Find: type part of a track's name to show only those tracks. Escape clears it.";
  case Ctrl::Attention:
    if (state.attentionOnly) return "Showing only the tracks that need attention. Click to show them all.";
    return "Show only the tracks that need attention: not captured, listening, or a close call.";
  case Ctrl::ListTitle:
    return "Click to bring this track's row into view.";
  case Ctrl::ScrollThumb:
    return "Drag to scroll. The wheel moves three rows; over the list Page Up, Page Down, Home and End work.";
  case Ctrl::ScrollTrack:
    return "Click to page through the list.";
  }
  return nullptr; // values outside the enumeration
}

const char* hintLine(const PanelState& state) {
  if (const char* hint = hintFor(state, state.hoverCtrl, state.hoverIndex)) return hint;
  return state.shared ? "Press Capture and play - or Capture all, then play the song."
                      : "This host keeps every plugin apart: Capture all cannot reach the other tracks here.";
}

namespace parts {

void fillRect(NVGcontext* vg, float x, float y, float w, float h, NVGcolor c) {
  nvgBeginPath(vg);
  nvgRect(vg, x, y, w, h);
  nvgFillColor(vg, c);
  nvgFill(vg);
}

void fillRound(NVGcontext* vg, float x, float y, float w, float h, float r, NVGcolor c) {
  nvgBeginPath(vg);
  nvgRoundedRect(vg, x, y, w, h, r);
  nvgFillColor(vg, c);
  nvgFill(vg);
}

void hline(NVGcontext* vg, float x0, float x1, float y, NVGcolor c) {
  nvgBeginPath(vg);
  nvgMoveTo(vg, x0, y);
  nvgLineTo(vg, x1, y);
  nvgStrokeColor(vg, c);
  nvgStrokeWidth(vg, 1);
  nvgStroke(vg);
}

namespace {
// Sets face, size and spacing, draws (centred on x when asked), resets the spacing.
void textWith(NVGcontext* vg, int face, float fontSize, float spacing, bool upper, float x, float y,
              NVGcolor c, const char* text, bool centre) {
  if (!text || !*text) return;
  const std::string s = upper ? plui::upperCopy(text) : std::string(text);
  nvgFontFaceId(vg, face);
  nvgFontSize(vg, fontSize);
  nvgTextLetterSpacing(vg, spacing);
  if (centre) x -= (nvgTextBounds(vg, 0, 0, s.data(), s.data() + s.size(), nullptr) - spacing) / 2;
  nvgFillColor(vg, c);
  plui::strike(vg, x, y, s.data(), s.data() + s.size());
  nvgTextLetterSpacing(vg, 0);
}
} // namespace

void textAt(NVGcontext* vg, int face, float fontSize, float spacing, bool upper, float x, float y, NVGcolor c,
            const char* text) {
  textWith(vg, face, fontSize, spacing, upper, x, y, c, text, false);
}

void textCentred(NVGcontext* vg, int face, float fontSize, float spacing, bool upper, float x, float y,
                 NVGcolor c, const char* text) {
  textWith(vg, face, fontSize, spacing, upper, x, y, c, text, true);
}

void drawModeSegments(NVGcontext* vg, const plui::PanelFonts& fonts, HitMap& map, Rect box,
                      const SegmentText& text, int selected, int hovered, bool enabled, PanelState::Ctrl ctrl,
                      int32_t firstIndex) {
  nvgBeginPath(vg);
  nvgRoundedRect(vg, box.x, box.y, box.w, box.h, 4);
  nvgFillColor(vg, col(plui::kSelector));
  nvgFill(vg);
  nvgStrokeColor(vg, col(plui::kOutline));
  nvgStrokeWidth(vg, 1);
  nvgStroke(vg);

  const int face = plui::boldFace(fonts);
  const float segW = box.w / 3;
  for (int m = 0; m < 3; ++m) {
    const float x = box.x + segW * static_cast<float>(m);
    const bool isSelected = m == selected;
    const bool isHovered = enabled && m == hovered;
    if (isSelected)
      fillRound(vg, x + 2, box.y + 2, segW - 4, box.h - 4, 3, col(plui::kSelected));
    else if (isHovered)
      fillRound(vg, x + 2, box.y + 2, segW - 4, box.h - 4, 3, col(plui::kSegmentHover));
    if (m > 0) fillRect(vg, x, box.y + 5, 1, box.h - 10, col(plui::kRule));
    const plui::Rgb c =
        !enabled ? plui::kFaint : (isSelected ? plui::kTeal : (isHovered ? plui::kInk : plui::kMuted));
    textCentred(vg, face, text.fontSize, text.spacing, text.upper, x + segW / 2, box.y + box.h / 2, col(c),
                text.labels[m]);
    if (enabled) record(map, ctrl, firstIndex + m, Rect{x, box.y, segW, box.h});
  }
}

namespace {
constexpr float kDialStart = -3.8397243f; // -220 degrees, lower left
constexpr float kDialEnd = 0.6981318f;    // 40 degrees, lower right
constexpr float kDialSweep = 4.537856f;   // 260 degrees
constexpr float kArcRadius = 16.227272f;
constexpr float kBodyRadius = 11.931818f;
constexpr float kPointerFoot = 6.681818f;
constexpr float kHalfPi = 1.5707964f;

void arc(NVGcontext* vg, float cx, float cy, float a0, float a1, NVGcolor c) {
  nvgBeginPath(vg);
  nvgArc(vg, cx, cy, kArcRadius, a0, a1, NVG_CW);
  nvgStrokeColor(vg, c);
  nvgStrokeWidth(vg, 3);
  nvgStroke(vg);
}
} // namespace

void drawKnob(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, float x,
              float y, int k) {
  const float v = std::clamp(state.knobValue[k], 0.0f, 1.0f);
  const float sweep = kDialSweep * v;
  const float a = kDialStart + sweep;
  const bool hovered = state.hoverCtrl == Ctrl::Knob && state.hoverIndex == k;
  const float cx = x + 30, cy = y + 32;

  textCentred(vg, plui::regularFace(fonts), 10.2f, 1, true, cx, y + 5,
              col(hovered ? plui::kInk : plui::kMuted), kParamLabels[k]);

  // The round cap set here stays for the rest of the frame; later lines rely on it.
  nvgLineCap(vg, NVG_ROUND);
  arc(vg, cx, cy, kDialStart, kDialEnd, col(plui::kKnobTrack));
  if (k == 0) {
    // Trim is bipolar: its arc grows from the top of the dial either way.
    if (std::fabs(a + kHalfPi) > 0.001f)
      arc(vg, cx, cy, std::min(a, -kHalfPi), std::max(a, -kHalfPi), col(plui::kTeal));
  } else if (sweep > 0.001f) {
    arc(vg, cx, cy, kDialStart, a, col(plui::kTeal));
  }

  nvgBeginPath(vg);
  nvgCircle(vg, cx, cy, kBodyRadius);
  nvgFillColor(vg, col(plui::kRule));
  nvgFill(vg);
  nvgStrokeColor(vg, col(plui::kKnobRim));
  nvgStrokeWidth(vg, 1);
  nvgStroke(vg);

  float s, c;
  sincosf(a, &s, &c);
  nvgBeginPath(vg);
  nvgMoveTo(vg, cx + kPointerFoot * c, cy + kPointerFoot * s);
  nvgLineTo(vg, cx + kArcRadius * c, cy + kArcRadius * s);
  nvgStrokeColor(vg, plui::colInk());
  nvgStrokeWidth(vg, 1.8f);
  nvgStroke(vg);

  textCentred(vg, plui::monoFace(fonts), 11.4f, 0, false, cx, y + 60, plui::colInk(),
              state.knobText[k].c_str());

  record(map, Ctrl::Knob, k, Rect{x, y, 60, 66}, true);
}

void drawBtn(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, Rect r,
             const char* label, Ctrl ctrl, int variant, int32_t index, bool enabled,
             const plui::TypeSpec& spec) {
  const bool hovered = enabled && state.hoverCtrl == ctrl && state.hoverIndex == index;
  plui::Rgb fill = hovered ? plui::kButtonHover : plui::kButton;
  NVGcolor outline = col(plui::kOutline);
  NVGcolor text = plui::colInk();
  if (!enabled) {
    fill = plui::kButton;
    outline = col(plui::kRule);
    text = plui::colFaint();
  } else if (variant == 1) {
    outline = col(plui::kTealOutline);
    text = col(plui::kTeal);
  } else if (variant == 2) {
    outline = col(plui::kAlertOutline);
    text = col(plui::kAlert);
  } else if (variant == 3) {
    fill = hovered ? plui::kAccentHover : plui::kButton;
    outline = col(plui::kAccent, 0.8f);
    text = col(plui::kAccent);
  }

  nvgBeginPath(vg);
  nvgRoundedRect(vg, r.x, r.y, r.w, r.h, 4);
  nvgFillColor(vg, col(fill));
  nvgFill(vg);
  nvgStrokeColor(vg, outline);
  nvgStrokeWidth(vg, 1);
  nvgStroke(vg);

  textCentred(vg, plui::faceFor(fonts, spec), spec.size * 1.2f, plui::letterSpacing(spec.tracking),
              spec.upper, r.x + r.w / 2, r.y + r.h / 2, text, label);

  if (enabled) record(map, ctrl, index, r);
}

void drawRavoX(NVGcontext* vg, float x, float y, float size, NVGcolor color) {
  // Our mark: a violet tile with a rounded X cut from two bars, and an accent dot where
  // the bars cross. Everything scales with the box.
  const float u = size / 22.0f;
  const float cx = x + size / 2, cy = y + size / 2;

  nvgBeginPath(vg);
  nvgRoundedRect(vg, x, y, size, size, 4 * u);
  nvgFillPaint(vg, nvgRadialGradient(vg, cx, cy, 2.2f * u, 17.6f * u, col(plui::kMarkGroundInner),
                                     col(plui::kMarkGroundOuter)));
  nvgFill(vg);

  // The X as one outline: the two bars' union, 12 corners.
  const float h = 2.4f * u; // half the bar width, measured along the axes
  const float e = 4.0f * u; // inset of the bar ends from the box edge
  const float l = x + e, r = x + size - e, t = y + e, b = y + size - e;
  nvgBeginPath(vg);
  nvgMoveTo(vg, l, t + h);
  nvgLineTo(vg, l + h, t);
  nvgLineTo(vg, cx, cy - h);
  nvgLineTo(vg, r - h, t);
  nvgLineTo(vg, r, t + h);
  nvgLineTo(vg, cx + h, cy);
  nvgLineTo(vg, r, b - h);
  nvgLineTo(vg, r - h, b);
  nvgLineTo(vg, cx, cy + h);
  nvgLineTo(vg, l + h, b);
  nvgLineTo(vg, l, b - h);
  nvgLineTo(vg, cx - h, cy);
  nvgClosePath(vg);
  nvgFillPaint(
      vg, nvgLinearGradient(vg, x, y + size, x + size, y, col(plui::kMarkBarDark), col(plui::kMarkBarLight)));
  nvgFill(vg);
  nvgStrokeColor(vg, col(plui::kMarkOutline));
  nvgStrokeWidth(vg, 0.8f * u);
  nvgStroke(vg);

  nvgBeginPath(vg);
  nvgCircle(vg, cx, cy, 1.6f * u);
  nvgFillColor(vg, color);
  nvgFill(vg);
}

} // namespace parts
} // namespace stui
