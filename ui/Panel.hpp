// The panel renderer: draws one frame of the 720 x 440 panel from a PanelState with NanoVG
// and records where every clickable control lies.
//
// [editor] Runs on the editor thread, between nvgBeginFrame and nvgEndFrame; the caller has
// already applied its translation and scale.
#pragma once

#include "ui/PanelState.hpp"
#include "ui/Typography.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace stui {

// Panel units: left, top, width, height.
struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

struct Hit {
  PanelState::Ctrl ctrl = PanelState::Ctrl::None;
  int32_t index = -1;
  Rect rect;
  bool drag = false; // knobs only
};

// Regions in recording order; a region recorded later lies on top of an earlier one.
struct HitMap {
  std::vector<Hit> hits;
};

// The last region whose half-open rectangle contains (x, y), or null.
const Hit* hitAt(const HitMap& map, float x, float y);

inline constexpr float kPanelW = 720;
inline constexpr float kPanelH = 440;
inline constexpr int kVisibleRows = 6;  // the list's rows at the design's proportions
inline constexpr int kMaxListRows = 64; // a very tall window shows at most this many
inline constexpr float kRowPitch = 24;  // panel units between rows
inline constexpr float kRowsTop = 266;  // top of the list's first row

// The panel's height in units when the list shows `rows` rows: the extra rows add to the design's
// 440 and everything below the list moves down with them.
inline float panelHeight(int rows) {
  return kPanelH + kRowPitch * static_cast<float>(rows - kVisibleRows);
}

// The scroll bar of a list of n rows showing `rows` from `scroll` on (maxScroll = n - rows > 0):
// the thumb's top and height in panel units and how far it travels. Shared by drawing and input.
struct ScrollBar {
  float top = kRowsTop, height = 0; // the track
  float thumbY = kRowsTop, thumbH = 0, travel = 0;
  int maxScroll = 0;
};
ScrollBar scrollBarOf(int n, int rows, int scroll);

// The scroll position the list draws with: firstRow held to 0..n - rows.
int scrollOf(const PanelState& s);

// Whether a row needs attention: not captured, listening, or a close call.
bool needsAttention(const PanelState::Row& row);

// Whether a name contains the filter text, compared without case (ASCII letters and the common
// two-byte Latin, Greek and Cyrillic letters of UTF-8). Pure; never allocates.
bool nameMatches(const std::string& name, const std::string& filter);

// Caption tables, drawn in capitals.
inline constexpr const char* kParamLabels[5] = {"Trim", "Sustained", "Percussive", "Ceiling", "Length"};
inline constexpr const char* kModeNames[3] = {"Auto", "Percussive", "Sustained"};
inline constexpr const char* kModeShort[3] = {"A", "P", "S"};

// Registers the embedded faces as "fira", "fira-b" and "fira-m"; a face that fails keeps -1.
// [editor] Once, right after the NanoVG context is created.
plui::PanelFonts loadFonts(NVGcontext* vg);

// Draws the whole panel and refills map (emptied first, capacity kept); a null map draws
// the same into a temporary one. May allocate (text copies, the map's first growth).
void drawPanel(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap* map);

// Where the panel lands in a w x h view: scaled by min(w / 720, h / panelHeight(rows)), centred.
struct Placement {
  float scale = 1, offsetX = 0, offsetY = 0;
};
Placement placePanel(float w, float h, int rows = kVisibleRows);

// How many rows the list shows in a w x h view: 6 at the design's proportions or wider, and one
// more for every whole row of height a taller view has beyond them at its width's scale (at most
// kMaxListRows). Pure.
int listRowsFor(float w, float h);

// The percentage a progress text shows; the changed regions follow it, so there is one rounding.
inline long progressPercent(float progress) {
  return std::lround(progress * 100.0f);
}

// Makes the bars' colour GL's clear colour. [editor] Inside the GL context.
void clearColourToBars();

// One frame into the current GL surface: the w x h viewport starting viewportY pixels up from the
// surface's bottom, cleared to the bars' colour, and the panel drawn with placePanel's placement,
// which it returns. The editor and the offscreen renderer both draw through this.
// [editor] Inside the GL context; may allocate as drawPanel does.
Placement drawFrame(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, float w, float h,
                    int viewportY, HitMap* hits);

// A rectangle of a frame's pixels: columns x0..x1-1, rows y0..y1-1 counted from the top.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A rectangle as GL addresses a framebuffer's pixels: x, y of its lower-left pixel with rows
// counted from the bottom, and its width and height.
struct GLRows {
  int x = 0, y = 0, w = 0, h = 0;
};

// The pixels of r in a frameW x frameH frame, cut to the frame, as GL counts them (empty: width or
// height 0). Every scissor, blit and sub-buffer copy of a region goes through this. Pure.
GLRows glRowsOf(const PixelRect& r, int frameW, int frameH);

// Appends the panel rectangles where a frame drawn from `after` can differ from one drawn from
// `before`: each changed field marks every place it paints, in either state. True when nothing
// but progress moved (bars and percentages of captures that go on listening). Pure; allocates
// only out's growth.
bool changedRegions(const PanelState& before, const PanelState& after, std::vector<Rect>& out);

// Panel rectangles as pixels of a w x h frame placed at p: widened for strokes and anti-aliased
// edges, rounded outwards, clipped to the frame, and merged where their union costs few extra
// pixels. Replaces out's contents. Pure.
void pixelRegions(const std::vector<Rect>& panel, const Placement& p, int w, int h,
                  std::vector<PixelRect>& out);

// Redraws the w x h frame of the current framebuffer (its viewport at 0, 0) only inside regions,
// which end up exactly as drawFrame would draw them; the pixels outside are left alone. Refills
// hits as drawPanel does, also with no region. [editor] Inside the GL context; may allocate as
// drawPanel does.
Placement drawRegions(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, float w,
                      float h, const std::vector<PixelRect>& regions, HitMap* hits);

// The hint for a control, or null when it has none. Pure; returns constant strings.
const char* hintFor(const PanelState& state, PanelState::Ctrl ctrl, int32_t index);

// The footer's hint line: the hovered control's hint, else the line for a shared or an isolated
// instance. Pure; returns constant strings.
const char* hintLine(const PanelState& state);

// "%+.1f dB", with magnitudes below 0.05 shown as +0.0 dB. May allocate.
std::string fmtDb(float db);

} // namespace stui
