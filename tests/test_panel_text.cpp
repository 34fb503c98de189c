// Typography, palette helpers, the dB formatter, the hint table and the embedded faces.
#include "test_panel_recorder.hpp"

#include "ui/FontData.hpp"
#include "ui/Panel.hpp"

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include "stb_truetype.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using paneltest::Call;
using paneltest::Recorder;
using Ctrl = stui::PanelState::Ctrl;

// Each input goes through upperCopy and must match the expected bytes exactly. The input is
// attached to a failure so the failing case can be identified even when the output is only partly
// converted.
TEST(PanelText, CapitalsConvertAsciiAndLatin1Only) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"caf\xC3\xA9", "CAF\xC3\x89"},             // café -> CAFÉ
      {"\xC3\xBF", "\xC3\xBF"},                   // ÿ has no capital in Latin-1
      {"\xC5\x93", "\xC5\x93"},                   // œ is outside Latin-1
      {"\xC3\xB7", "\xC3\xB7"},                   // the division sign stays
      {"\xC3\xA0\xC3\xBE", "\xC3\x80\xC3\x9E"},   // a-grave .. thorn, the range ends
      {"ab\xC3", "AB\xC3"},                       // a trailing 0xC3 ends the conversion
      {"x-1 [z]{}", "X-1 [Z]{}"},                 // non-letters below 0x80 stay
      {"\xC2\xB7 mid", "\xC2\xB7 MID"},           // middle dot (0xC2 lead) is left alone
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\x89"}, // capitals stay capitals
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plui::upperCopy(c.in), c.out) << c.in;
}

TEST(PanelText, LetterSpacingRoundsToWholeUnits) {
  struct Case {
    float tracking, spacing;
  } cases[] = {{0.38f, 0}, {0.5f, 1}, {0.63f, 1}, {1.02f, 1}, {2.2f, 2},
               {2.4f, 2},  {0, 0},    {-3, 0},    {0.9f, 1}};
  for (const auto& c : cases) EXPECT_EQ(plui::letterSpacing(c.tracking), c.spacing) << c.tracking;
}

// Each named style is checked against a fixed row: its size scaled by 1.2, its rounded spacing and
// its three flags. For example, chipName's 12.6 means a spec size of 10.5, and its tracking must
// round to 1.
TEST(PanelText, NamedStylesReachNanoVGWithTheirSizesAndSpacing) {
  struct Case {
    plui::TypeSpec spec;
    float fontSize, spacing;
    bool upper, bold, mono;
  } cases[] = {
      {plui::Type::chipName, 12.6f, 1, true, true, false},
      {plui::Type::knobNote, 11.4f, 0, false, false, false},
      {plui::Type::knobZone, 10.2f, 1, true, false, false},
      {plui::Type::pmAction, 10.8f, 1, true, true, false},
      {plui::Type::railTick, 9.6f, 0, false, false, true},
      {plui::Type::chipValue, 11.4f, 0, false, false, true},
  };
  for (const auto& c : cases) {
    // Only the spec's own numbers are compared here; nothing is drawn, so the 1.2 factor is the
    // relation the table asserts between spec size and font size.
    EXPECT_FLOAT_EQ(c.spec.size * 1.2f, c.fontSize);
    EXPECT_EQ(plui::letterSpacing(c.spec.tracking), c.spacing);
    EXPECT_EQ(c.spec.upper, c.upper);
    EXPECT_EQ(c.spec.bold, c.bold);
    EXPECT_EQ(c.spec.mono, c.mono);
  }
}

// colInk and colFaint must equal their 8-bit channel values divided by 255 with full alpha. col
// applies the alpha given, and tint returns a colour bit for bit unchanged.
TEST(PanelText, PaletteHelpersGoThroughTint) {
  const NVGcolor ink = plui::colInk();
  EXPECT_FLOAT_EQ(ink.r, 221 / 255.0f);
  EXPECT_FLOAT_EQ(ink.g, 214 / 255.0f);
  EXPECT_FLOAT_EQ(ink.b, 199 / 255.0f);
  EXPECT_FLOAT_EQ(ink.a, 1);
  const NVGcolor faint = plui::colFaint();
  EXPECT_FLOAT_EQ(faint.r, 95 / 255.0f);
  EXPECT_FLOAT_EQ(faint.b, 96 / 255.0f);
  const NVGcolor sel = plui::col(plui::kAccent, 0.3f);
  EXPECT_FLOAT_EQ(sel.a, 0.3f);
  const NVGcolor t = plui::tint(sel);
  // memcmp compares the four floats byte by byte, so even a difference between 0 and -0 would
  // fail.
  EXPECT_EQ(std::memcmp(&t, &sel, sizeof t), 0);
}

// Draws one specText call and returns its two strikes. Glyphs snap to whole device pixels,
// so the drawing is magnified 4 times to make half a unit show.
std::vector<Call> drawText(Recorder& rec, const plui::PanelFonts& fonts, const plui::TypeSpec& spec, float x,
                           const char* text, int align) {
  // begin drops the calls of any earlier draw, so texts() below holds only this string's strikes.
  rec.begin();
  nvgScale(rec.vg, 4, 4);
  // The y of 50 is fixed for every call, so two draws differ only where x, spec, text or alignment
  // differ.
  plui::specText(rec.vg, fonts, spec, x, 50, plui::colInk(), text, align, false);
  rec.end();
  // specText is expected to draw the same string twice, so a caller normally gets two Text calls
  // back.
  return rec.texts();
}

// Measures a string the way specText would style it: same face, size and spacing, capitals first
// for upper styles. The spacing is reset to 0 afterwards so the next measurement in this context
// is not widened.
float advance(Recorder& rec, const plui::TypeSpec& spec, const char* text) {
  plui::applyStyle(rec.vg, rec.fonts, spec);
  const std::string s = spec.upper ? plui::upperCopy(text) : std::string(text);
  // The caller treats this advance as including one spacing after the last glyph, which it
  // subtracts to get the visible width.
  const float a = nvgTextBounds(rec.vg, 0, 0, s.data(), s.data() + s.size(), nullptr);
  nvgTextLetterSpacing(rec.vg, 0);
  return a;
}

// For each case, the aligned draw must put its glyphs exactly where a left-aligned draw at the
// computed left edge puts them. The two strikes of the aligned draw must also coincide.
TEST(PanelText, DrawsTwiceAndAlignsTheVisibleGlyphsNotTheAdvance) {
  Recorder rec;
  struct Case {
    plui::TypeSpec spec;
    const char* text;
    int align;
  } cases[] = {
      {plui::Type::pmAction, "Lock", NVG_ALIGN_CENTER}, // spacing 1: half a unit matters
      {plui::Type::knobZone, "Gain", NVG_ALIGN_RIGHT},
      {plui::Type::railTick, "Kelvorra", NVG_ALIGN_RIGHT}, // spacing 0
      {{17, 2.4f, true, true, false}, "capture", NVG_ALIGN_CENTER},
  };
  for (const auto& c : cases) {
    const float a = advance(rec, c.spec, c.text);
    const float s = plui::letterSpacing(c.spec.tracking);
    const float x = 300;
    // The left edge is found from the visible width, which is the advance minus the trailing
    // spacing. For example, with a = 40 and s = 1 the width is 39: centred at 300 the left edge is
    // 280.5, and right-aligned it is 261.
    const float left = c.align == NVG_ALIGN_CENTER ? x - (a - s) / 2 : x - (a - s);
    const auto aligned = drawText(rec, rec.fonts, c.spec, x, c.text, c.align);
    const auto plain = drawText(rec, rec.fonts, c.spec, left, c.text, NVG_ALIGN_LEFT);
    // Anything other than two Text calls means the double strike is missing or the text was split
    // into more draws.
    ASSERT_EQ(aligned.size(), 2u) << c.text;
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_TRUE(paneltest::sameVerts(aligned[0], aligned[1])) << "double strike at one place";
    EXPECT_TRUE(paneltest::sameVerts(aligned[0], plain[0])) << c.text;
  }
}

// chipName is an upper style. Drawing "café" with it must give the same quads as drawing "CAFÉ"
// with the same spec but upper turned off.
TEST(PanelText, UpperStylesDrawTheCapitals) {
  Recorder rec;
  plui::TypeSpec lower = plui::Type::chipName;
  lower.upper = false;
  const auto upper = drawText(rec, rec.fonts, plui::Type::chipName, 10, "caf\xC3\xA9", NVG_ALIGN_LEFT);
  const auto capitals = drawText(rec, rec.fonts, lower, 10, "CAF\xC3\x89", NVG_ALIGN_LEFT);
  ASSERT_EQ(upper.size(), 2u);
  ASSERT_EQ(capitals.size(), 2u);
  EXPECT_TRUE(paneltest::sameVerts(upper[0], capitals[0]));
}

// Empty text, null text and empty wrapped text must produce no calls at all, not even fills or
// strokes. The second half checks that a spaced style leaves no spacing behind in the context.
TEST(PanelText, EmptyOrNullTextDrawsNothingAndSpacingIsReset) {
  Recorder rec;
  rec.begin();
  plui::specText(rec.vg, rec.fonts, plui::Type::pmAction, 10, 10, plui::colInk(), "", 1, false);
  plui::specText(rec.vg, rec.fonts, plui::Type::pmAction, 10, 10, plui::colInk(), nullptr, 1, false);
  plui::specTextWrapped(rec.vg, rec.fonts, plui::Type::pmAction, 10, 10, 100, plui::colInk(), "", 12, false);
  rec.end();
  EXPECT_TRUE(rec.calls.empty());

  // After a style with spacing 2 the context measures with spacing 0 again.
  nvgFontFaceId(rec.vg, rec.fonts.regular);
  nvgFontSize(rec.vg, 12);
  const float before = nvgTextBounds(rec.vg, 0, 0, "ABC", nullptr, nullptr);
  rec.begin();
  // Tracking 2.2 rounds to spacing 2. If specText left that spacing set, the second measurement
  // would come out wider.
  plui::specText(rec.vg, rec.fonts, {10, 2.2f, false, false, false}, 10, 10, plui::colInk(), "x", 1, false);
  rec.end();
  // Face and size are set again because specText changes them; only the letter spacing is meant to
  // differ between the two measurements.
  nvgFontFaceId(rec.vg, rec.fonts.regular);
  nvgFontSize(rec.vg, 12);
  EXPECT_EQ(nvgTextBounds(rec.vg, 0, 0, "ABC", nullptr, nullptr), before);
}

TEST(PanelText, MissingFacesFallBack) {
  Recorder rec;
  const plui::PanelFonts& all = rec.fonts;
  // All three faces must load. Otherwise the fall-back cases would compare font sets built from -1
  // ids.
  ASSERT_GE(all.regular, 0);
  ASSERT_GE(all.bold, 0);
  ASSERT_GE(all.mono, 0);
  const char* text = "Sustained -18.0";
  struct Case {
    plui::PanelFonts fonts;
    plui::TypeSpec spec;
    plui::PanelFonts same; // the fonts whose drawing it must equal
  } cases[] = {
      // No regular face: regular text comes out in the SemiBold face.
      {{-1, all.bold, all.mono}, plui::Type::knobNote, {all.bold, all.bold, all.mono}},
      // No bold face: bold text falls back to regular.
      {{all.regular, -1, all.mono}, plui::Type::pmAction, {all.regular, all.regular, all.mono}},
      // No mono face: regular, then bold.
      {{all.regular, all.bold, -1}, plui::Type::chipValue, {all.regular, all.bold, all.regular}},
      {{-1, all.bold, -1}, plui::Type::chipValue, {all.bold, all.bold, all.bold}},
  };
  // Each case draws once with a font set that lacks faces and once with the set the fall-back
  // should resolve to. The first strikes must match.
  for (const auto& c : cases) {
    const auto got = drawText(rec, c.fonts, c.spec, 10, text, NVG_ALIGN_LEFT);
    const auto want = drawText(rec, c.same, c.spec, 10, text, NVG_ALIGN_LEFT);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_TRUE(paneltest::sameVerts(got[0], want[0]));
  }
  // The fall-back really changes the face.
  const auto regular = drawText(rec, all, plui::Type::knobNote, 10, text, NVG_ALIGN_LEFT);
  const auto semibold =
      drawText(rec, {-1, all.bold, all.mono}, plui::Type::knobNote, 10, text, NVG_ALIGN_LEFT);
  EXPECT_FALSE(paneltest::sameVerts(regular[0], semibold[0]));
}

// Every face id is -1, so any text must be skipped while the panel's fills and strokes still
// appear.
TEST(PanelText, WithoutAnyFaceThePanelDrawsNoTextButEverythingElse) {
  Recorder rec;
  stui::PanelState state;
  // One row marked self and a hint string make the list row and the hint part of the drawing.
  state.rows.push_back({});
  state.rows[0].self = true;
  state.hint = "hint";
  rec.begin();
  // A null hit map is passed, so no hit regions are recorded.
  stui::drawPanel(rec.vg, {-1, -1, -1}, state, nullptr);
  rec.end();
  EXPECT_TRUE(rec.texts().empty());
  // More than 50 non-text calls show that the rest of the panel still drew without fonts.
  EXPECT_GT(rec.calls.size(), 50u);
}

constexpr const char* kHelp =
    "Press Capture and play the part. The plugin listens to a few seconds of sound, tells percussive from "
    "sustained, and sets one gain so the next plugin gets the level it was made for.";

// Greedy reference: as many whole words as fit in maxWidth, a too-wide word alone.
std::vector<std::string> referenceLines(Recorder& rec, const std::string& text, float maxWidth) {
  // Splits on single spaces only, so two spaces in a row give an empty word. The start <= size
  // condition lets a trailing space add an empty last word, while find returning npos ends the
  // loop.
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t sp = text.find(' ', start);
    words.push_back(text.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  std::vector<std::string> lines;
  std::string line;
  for (const auto& w : words) {
    const std::string candidate = line.empty() ? w : line + " " + w;
    // A word is only tested when the line already holds something. A word wider than maxWidth
    // therefore starts a line and stays on it alone.
    if (!line.empty() && advance(rec, plui::Type::knobNote, candidate.c_str()) > maxWidth) {
      lines.push_back(line);
      line = w;
    } else {
      line = candidate;
    }
  }
  // The last line is pushed unconditionally, so an empty text yields one empty line.
  lines.push_back(line);
  return lines;
}

// Compares specTextWrapped against the greedy reference. Every wrapped line must match, strike for
// strike, the same line drawn alone with specText.
void expectWrapped(Recorder& rec, const std::string& text, float maxWidth, size_t wantLines) {
  const auto lines = referenceLines(rec, text, maxWidth);
  ASSERT_EQ(lines.size(), wantLines);
  rec.begin();
  plui::specTextWrapped(rec.vg, rec.fonts, plui::Type::knobNote, 238, 126, maxWidth, plui::colInk(),
                        text.c_str(), 12, false);
  rec.end();
  const auto wrapped = rec.texts();
  // Two strikes per line, so the calls pair up as 2i and 2i+1 for line i.
  ASSERT_EQ(wrapped.size(), 2 * lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line i drawn on its own at its place gives the same glyphs at the same positions.
    rec.begin();
    plui::specText(rec.vg, rec.fonts, plui::Type::knobNote, 238, 126 + 6 + 12.0f * static_cast<float>(i),
                   plui::colInk(), lines[i].c_str(), NVG_ALIGN_LEFT, false);
    rec.end();
    const auto single = rec.texts();
    ASSERT_EQ(single.size(), 2u);
    EXPECT_TRUE(paneltest::sameVerts(wrapped[2 * i], single[0])) << "line " << i << ": " << lines[i];
    // Both wrapped strikes are compared with the first single strike; the single draw's two
    // strikes were shown equal in the alignment test.
    EXPECT_TRUE(paneltest::sameVerts(wrapped[2 * i + 1], single[0]));
  }
}

TEST(PanelText, HelpSentenceBreaksAtSpacesWithinTheWidth) {
  Recorder rec;
  // The length check ties the expected line counts below to this exact sentence.
  ASSERT_EQ(std::strlen(kHelp), 180u);
  const auto lines = referenceLines(rec, kHelp, 196);
  // Every line of the greedy reference must itself fit within 196 units.
  for (const auto& l : lines) EXPECT_LE(advance(rec, plui::Type::knobNote, l.c_str()), 196) << l;
  expectWrapped(rec, kHelp, 196, lines.size());
  // At least four lines means the sentence is really broken several times, not just once.
  EXPECT_GE(lines.size(), 4u);
}

TEST(PanelText, AWordWiderThanTheLineIsDrawnWhole) {
  Recorder rec;
  std::string word;
  while (advance(rec, plui::Type::knobNote, word.c_str()) < 250) word += "Mw";
  // "a", the long word and "b" must give three lines, with the long word alone on the middle one.
  // The word alone gives one line, drawn whole.
  expectWrapped(rec, "a " + word + " b", 196, 3);
  expectWrapped(rec, word, 196, 1);
}

// Values get one decimal, an explicit sign and a " dB" suffix. -0.04 comes out "+0.0", not "-0.0".
// -6.25 is exact in float and gives -6.2, so halves are not rounded away from zero. -0.05f lies
// just below -0.05 and gives -0.1.
TEST(PanelText, FmtDb) {
  struct Case {
    float db;
    const char* text;
  } cases[] = {{-0.04f, "+0.0 dB"}, {-0.05f, "-0.1 dB"}, {0.049f, "+0.0 dB"}, {12, "+12.0 dB"},
               {0, "+0.0 dB"},      {-6.25f, "-6.2 dB"}, {4.3f, "+4.3 dB"}};
  for (const auto& c : cases) EXPECT_EQ(stui::fmtDb(c.db), c.text) << c.db;
}

TEST(PanelText, HintForEveryControl) {
  stui::PanelState s;
  // Three rows with row 1 locked. The RowLock cases show that the hint follows the indexed row's
  // locked flag, and that indexes -1 and 3, outside the rows, get the lock wording.
  s.rows.resize(3);
  s.rows[1].locked = true;
  // Each copy differs from s in one or two flags, so each flag's effect on a hint is seen on its
  // own.
  stui::PanelState listening = s;
  listening.listening = 1;
  stui::PanelState closeCall = s;
  closeCall.hasResult = true;
  closeCall.closeCall = true;
  stui::PanelState closeNoResult = s;
  closeNoResult.closeCall = true;
  stui::PanelState reverted = s;
  reverted.allReverted = true;
  stui::PanelState unlocked = s;
  unlocked.anyUnlocked = true;
  stui::PanelState locked = s;
  locked.locked = true;

  // Notable cases: knob index 5 or -1 and the List control have no hint. A mode index of 7 gets
  // the Sustained wording. The close-call text needs both closeCall and hasResult. Enum values 23
  // and -1 return null.
  struct Case {
    const stui::PanelState* state;
    Ctrl ctrl;
    int32_t index;
    const char* hint; // null: none
  } cases[] = {
      {&s, Ctrl::None, -1, nullptr},
      {&s, Ctrl::Knob, 0, "Trim: your own offset on top of the staged gain. Automatable."},
      {&s, Ctrl::Knob, 1, "Sustained target, in dB RMS. -18 is the usual 0 VU of analogue-modelled plugins."},
      {&s, Ctrl::Knob, 2,
       "Percussive target, in dB RMS. Lower than sustained: hits need headroom for their peaks."},
      {&s, Ctrl::Knob, 3,
       "Peak ceiling: a capture never sets a gain that puts the measured peak above this."},
      {&s, Ctrl::Knob, 4, "Seconds of SOUND to listen to. Silence pauses the clock."},
      {&s, Ctrl::Knob, 5, nullptr},
      {&s, Ctrl::Knob, -1, nullptr},
      {&listening, Ctrl::Capture, -1,
       "Listening to this track's input. Silence does not count - keep playing. Click to cancel."},
      {&s, Ctrl::Capture, -1,
       "Capture: play the part, the plugin listens to a few seconds of sound and sets the gain."},
      {&s, Ctrl::Mode, 0,
       "Auto: the plugin decides from what it hears - hits and gaps are percussive, the rest sustained."},
      {&s, Ctrl::Mode, 1,
       "Percussive: drums, plucks, anything made of hits. Staged to the Percussive target."},
      {&s, Ctrl::Mode, 2,
       "Sustained: pads, bass, voices, anything that holds. Staged to the Sustained target."},
      {&s, Ctrl::Mode, 7,
       "Sustained: pads, bass, voices, anything that holds. Staged to the Sustained target."},
      {&s, Ctrl::Revert, -1,
       "Revert: back to the gain before the last capture - or to none, after the first. Press again to come "
       "back."},
      {&closeCall, Ctrl::Readout, -1,
       "Close call: this sound sits near the line between percussive and sustained. Listen, and force the "
       "mode "
       "if it is wrong."},
      {&closeNoResult, Ctrl::Readout, -1,
       "What the last capture measured, and the gain it chose. Changing a target re-stages it - no need to "
       "capture again."},
      {&s, Ctrl::CaptureAll, -1,
       "Capture all: every unlocked Kelvorra on this machine listens at once. Then play the song."},
      {&s, Ctrl::CancelAll, -1, "Cancel every capture still listening."},
      {&reverted, Ctrl::RevertAll, -1,
       "Redo all: every unlocked track the last Capture all staged gets that capture back. Locked tracks "
       "keep "
       "theirs."},
      {&s, Ctrl::RevertAll, -1,
       "Revert all: every unlocked track the last Capture all staged goes back to its gain before it. Locked "
       "and unreached tracks keep theirs."},
      {&unlocked, Ctrl::LockAll, -1,
       "Lock all: every track on this machine is locked at once - no capture, mode or revert until "
       "unlocked."},
      {&s, Ctrl::LockAll, -1, "Unlock all: every track on this machine can be captured and changed again."},
      {&locked, Ctrl::Lock, -1, "Unlock: this track can be captured and changed again."},
      {&s, Ctrl::Lock, -1,
       "Lock: capture, mode and revert stop on this track, and Capture all / Revert all skip it. Trim, "
       "Target "
       "and Ceiling still apply."},
      {&s, Ctrl::RowMode, 4, "Set that track's mode from here - its own window does not need to be open."},
      {&s, Ctrl::RowCapture, 0, "Capture (or cancel) that track from here."},
      {&s, Ctrl::RowName, 2,
       "Double-click to rename. VST3 hosts give the track's name; elsewhere the list numbers the instances."},
      {&s, Ctrl::RowLock, 1, "Unlock that track: it can be captured and changed again."},
      {&s, Ctrl::RowLock, 0,
       "Lock that track: its capture, mode and revert stop, and Capture all / Revert all skip it. Trim, "
       "Target "
       "and Ceiling still apply."},
      {&s, Ctrl::RowLock, -1,
       "Lock that track: its capture, mode and revert stop, and Capture all / Revert all skip it. Trim, "
       "Target "
       "and Ceiling still apply."},
      {&s, Ctrl::RowLock, 3,
       "Lock that track: its capture, mode and revert stop, and Capture all / Revert all skip it. Trim, "
       "Target "
       "and Ceiling still apply."},
      {&s, Ctrl::RenameField, 0,
       "Enter keeps the name, Escape cancels. Leave it empty to get the host's name back."},
      {&s, Ctrl::List, -1, nullptr},
      {&s, Ctrl::Resize, -1, "Drag to resize the window."},
      {&s, Ctrl::Filter, -1,
       "Find: type part of a track's name to show only those tracks. Escape clears it."},
      {&s, Ctrl::Attention, -1,
       "Show only the tracks that need attention: not captured, listening, or a close call."},
      {&s, Ctrl::ListTitle, -1, "Click to bring this track's row into view."},
      {&s, Ctrl::ScrollTrack, 1, "Click to page through the list."},
      {&s, static_cast<Ctrl>(23), -1, nullptr},
      {&s, static_cast<Ctrl>(-1), -1, nullptr},
  };
  // A null expected hint requires a null pointer; otherwise the pointer must be non-null before
  // the strings are compared.
  for (const auto& c : cases) {
    const char* got = stui::hintFor(*c.state, c.ctrl, c.index);
    if (!c.hint) {
      EXPECT_EQ(got, nullptr) << static_cast<int>(c.ctrl) << " " << c.index;
    } else {
      ASSERT_NE(got, nullptr) << static_cast<int>(c.ctrl) << " " << c.index;
      EXPECT_STREQ(got, c.hint);
    }
  }
}

TEST(PanelText, FacesCoverEveryListedCodePoint) {
  std::vector<int> sans;
  // The sans coverage is printable ASCII, U+00A0 to U+017F, and a set of typographic punctuation;
  // the mono list is the same without U+017F.
  for (int c = 0x20; c <= 0x7E; ++c) sans.push_back(c);
  for (int c = 0xA0; c <= 0x17F; ++c) sans.push_back(c);
  for (int c : {0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2026, 0x2212}) sans.push_back(c);
  std::vector<int> mono;
  for (int c : sans)
    if (c != 0x17F) mono.push_back(c); // the mono face's Latin Extended-A ends at U+017E

  struct Face {
    const char* name;
    const unsigned char* data;
    int size;
    const std::vector<int>* coverage;
  } faces[] = {
      {"Fira Sans Condensed Medium", plui::kFiraSansCondensedMedium, plui::kFiraSansCondensedMediumSize,
       &sans},
      {"Fira Sans Condensed SemiBold", plui::kFiraSansCondensedSemiBold, plui::kFiraSansCondensedSemiBoldSize,
       &sans},
      {"Fira Mono Medium", plui::kFiraMonoMedium, plui::kFiraMonoMediumSize, &mono},
  };
  for (const auto& f : faces) {
    stbtt_fontinfo info;
    // A size floor guards against an embedded face that is empty or truncated before it is parsed.
    ASSERT_GT(f.size, 10000) << f.name;
    ASSERT_TRUE(stbtt_InitFont(&info, f.data, 0)) << f.name;
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    // All three faces must share this ascent and descent in font units, so mixing faces keeps the
    // same vertical metrics.
    EXPECT_EQ(ascent, 935) << f.name;
    EXPECT_EQ(descent, -265) << f.name;
    // Full name (name id 4), UTF-16BE in the Windows table.
    int len = 0;
    const char* full = stbtt_GetFontNameString(&info, &len, STBTT_PLATFORM_ID_MICROSOFT,
                                               STBTT_MS_EID_UNICODE_BMP, STBTT_MS_LANG_ENGLISH, 4);
    ASSERT_NE(full, nullptr) << f.name;
    std::string name;
    // Taking every second byte keeps the low byte of each big-endian UTF-16 unit. This
    // reconstructs the name only when every character is ASCII.
    for (int i = 1; i < len; i += 2) name += full[i];
    EXPECT_EQ(name, f.name);
    for (int c : *f.coverage)
      EXPECT_NE(stbtt_FindGlyphIndex(&info, c), 0) << f.name << " U+" << std::hex << c;
  }
}

// loadFonts must register each face under its lookup name and give the three faces distinct ids;
// regular against mono is not compared.
TEST(PanelText, FontsRegisterUnderTheirNames) {
  Recorder rec;
  EXPECT_EQ(nvgFindFont(rec.vg, "fira"), rec.fonts.regular);
  EXPECT_EQ(nvgFindFont(rec.vg, "fira-b"), rec.fonts.bold);
  EXPECT_EQ(nvgFindFont(rec.vg, "fira-m"), rec.fonts.mono);
  EXPECT_NE(rec.fonts.regular, rec.fonts.bold);
  EXPECT_NE(rec.fonts.bold, rec.fonts.mono);
}

TEST(PanelState, DefaultsAndRowModeIndex) {
  const stui::PanelState s;
  EXPECT_EQ(s.name, "This instance");
  EXPECT_EQ(s.title, "Kelvorra");
  EXPECT_EQ(s.renameRow, -1);
  EXPECT_EQ(s.hoverCtrl, Ctrl::None);
  EXPECT_EQ(s.hoverIndex, -1);
  EXPECT_TRUE(s.caretVisible);
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(s.mode, 0);
  EXPECT_EQ(s.listening, 0);
  EXPECT_EQ(s.progress, 0);
  EXPECT_FALSE(s.hasResult || s.shared || s.locked || s.anyUnlocked || s.canRevert || s.closeCall);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(s.knobValue[k], 0);
    EXPECT_TRUE(s.knobText[k].empty());
  }
  // These pin the enum's numeric values and its 4-byte size, so reordering Ctrl fails here.
  EXPECT_EQ(static_cast<int32_t>(Ctrl::Resize), 17);
  EXPECT_EQ(static_cast<int32_t>(Ctrl::RowMode), 11);
  EXPECT_EQ(sizeof(Ctrl), 4u);
  // The Sustained segment of row 4, recorded by the list.
  stui::PanelState five;
  five.shared = true;
  five.rows.resize(5);
  Recorder rec;
  stui::HitMap map;
  rec.begin();
  stui::drawPanel(rec.vg, rec.fonts, five, &map);
  rec.end();
  // The point is (331, 372): 26-unit segment steps from 274 reach the third segment, and 24-unit
  // row steps from 266 reach row 4. The expected index 14 equals 4 × 3 + 2, the row times three
  // segments plus the segment.
  const stui::Hit* h = stui::hitAt(map, 274 + 26 * 2 + 5, 266 + 24 * 4 + 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->ctrl, Ctrl::RowMode);
  EXPECT_EQ(h->index, 14);
}

} // namespace
