// Text and colour helpers of the panel: the three faces, the six text styles, the palette
// and the two text-drawing calls everything else builds on.
//
// [editor] Everything here runs on the editor thread inside one NanoVG frame and keeps no
// state of its own; letter spacing is left at 0 on return.
#pragma once

#include "nanovg.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace plui {

// NanoVG font handles; -1 means the face did not register.
struct PanelFonts {
  int32_t regular = -1; // "fira"   Fira Sans Condensed Medium
  int32_t bold = -1;    // "fira-b" Fira Sans Condensed SemiBold
  int32_t mono = -1;    // "fira-m" Fira Mono Medium
};

// A text style. NanoVG's font size is 1.2 x size; spacing is tracking rounded to whole units.
struct TypeSpec {
  float size = 10;
  float tracking = 0;
  bool upper = false;
  bool bold = false;
  bool mono = false; // wins over bold
};

namespace Type {
inline constexpr TypeSpec chipName{10.5f, 0.63f, true, true, false};
inline constexpr TypeSpec knobNote{9.5f, 0.38f, false, false, false};
inline constexpr TypeSpec knobZone{8.5f, 1.02f, true, false, false};
inline constexpr TypeSpec pmAction{9.0f, 0.9f, true, true, false};
inline constexpr TypeSpec railTick{8.0f, 0.0f, false, false, true};
inline constexpr TypeSpec chipValue{9.5f, 0.0f, false, false, true};
} // namespace Type

// --- palette ---------------------------------------------------------------------------
struct Rgb {
  uint8_t r, g, b;
};

inline constexpr Rgb kInk{221, 214, 199};
inline constexpr Rgb kFaint{95, 102, 96};
inline constexpr Rgb kMuted{139, 138, 128};
inline constexpr Rgb kAccent{249, 115, 22};
inline constexpr Rgb kAmber{232, 163, 61};
inline constexpr Rgb kTeal{63, 184, 160};
inline constexpr Rgb kAlert{201, 80, 63};
inline constexpr Rgb kPanel{18, 22, 27};
inline constexpr Rgb kHeaderTop{23, 29, 35};
inline constexpr Rgb kHeaderBottom{18, 23, 28};
inline constexpr Rgb kRule{26, 32, 39};
inline constexpr Rgb kTrackArea{22, 29, 35};
inline constexpr Rgb kListArea{16, 20, 26};
inline constexpr Rgb kFooter{10, 12, 15};
inline constexpr Rgb kBars{10, 12, 15}; // around the panel in a window of another proportion
inline constexpr Rgb kButton{22, 28, 34};
inline constexpr Rgb kButtonHover{30, 38, 45};
inline constexpr Rgb kOutline{36, 44, 52};
inline constexpr Rgb kTealOutline{60, 91, 85};
inline constexpr Rgb kAlertOutline{85, 48, 40};
inline constexpr Rgb kAccentHover{42, 30, 20};
inline constexpr Rgb kSelector{18, 23, 28};
inline constexpr Rgb kSelected{35, 51, 49};
inline constexpr Rgb kSegmentHover{28, 35, 42};
inline constexpr Rgb kCaptureIdle{34, 24, 16};
inline constexpr Rgb kCaptureHover{44, 29, 18};
inline constexpr Rgb kCaptureListening{36, 28, 18};
inline constexpr Rgb kOwnRow{26, 31, 34};
inline constexpr Rgb kStripe{18, 23, 29};
inline constexpr Rgb kProgressTrack{34, 42, 49};
inline constexpr Rgb kField{13, 17, 21};
inline constexpr Rgb kKnobTrack{42, 50, 58};
inline constexpr Rgb kKnobRim{47, 56, 65};
// The maker's mark only.
inline constexpr Rgb kMarkGroundOuter{80, 0, 137};
inline constexpr Rgb kMarkGroundInner{108, 0, 172};
inline constexpr Rgb kMarkBarLight{98, 1, 160};
inline constexpr Rgb kMarkBarDark{34, 0, 72};
inline constexpr Rgb kMarkOutline{26, 0, 56};

// Every colour passes through here on its way to NanoVG; today it changes nothing.
NVGcolor tint(NVGcolor c);
// A palette colour at the given alpha, through tint.
NVGcolor col(Rgb c, float alpha = 1.0f);
NVGcolor colInk();
NVGcolor colFaint();

// --- faces and sizing ------------------------------------------------------------------
// The face a style asks for, with the fall-backs: mono, else bold, else regular; a missing
// face falls back to regular, then to bold.
int faceFor(const PanelFonts& f, const TypeSpec& spec);
int boldFace(const PanelFonts& f);    // bold, then regular
int regularFace(const PanelFonts& f); // regular, then bold
int monoFace(const PanelFonts& f);    // mono, then regular, then bold

// Whole-unit letter spacing: 0 for tracking <= 0, else floor(tracking + 0.5).
float letterSpacing(float tracking);

// Capitals, byte by byte: ASCII letters and the Latin-1 small letters encoded as 0xC3 xx
// (xx 0xA0..0xBE, not the division sign 0xB7); everything else is copied unchanged. May allocate.
std::string upperCopy(std::string_view text);

// Sets face, size and spacing of a style (the face after the fall-backs).
void applyStyle(NVGcontext* vg, const PanelFonts& f, const TypeSpec& spec);

// Draws text left + middle at (x, y), twice unless once; the text must not be empty.
void strike(NVGcontext* vg, float x, float y, const char* text, const char* end, bool once = false);

// One line with its left edge, centre or right edge at x (align: 1 or 0 left, 2 centre,
// 4 right) and its middle at y. A null or empty text draws nothing. May allocate.
void specText(NVGcontext* vg, const PanelFonts& fonts, const TypeSpec& spec, float x, float y, NVGcolor color,
              const char* text, int32_t align, bool once);

// Left-aligned text broken at spaces into lines no wider than maxWidth where possible; the
// first line's middle is lineHeight / 2 below y. May allocate.
void specTextWrapped(NVGcontext* vg, const PanelFonts& fonts, const TypeSpec& spec, float x, float y,
                     float maxWidth, NVGcolor color, const char* text, float lineHeight, bool once);

} // namespace plui
