// The pieces the panel is assembled from, shared by the renderer's own sources only.
// [editor] Same thread and frame rules as drawPanel.
#pragma once

#include "ui/Panel.hpp"

namespace stui::parts {

// Small shape helpers: one path, one fill or stroke each.
void fillRect(NVGcontext* vg, float x, float y, float w, float h, NVGcolor c);
void fillRound(NVGcontext* vg, float x, float y, float w, float h, float r, NVGcolor c);
void hline(NVGcontext* vg, float x0, float x1, float y, NVGcolor c); // 1 unit wide

// Records a region.
inline void record(HitMap& map, PanelState::Ctrl ctrl, int32_t index, Rect r, bool drag = false) {
  map.hits.push_back(Hit{ctrl, index, r, drag});
}

// Text with explicit face, font size and spacing, left edge at x, middle at y, capitalised
// first when upper; returns nothing and draws nothing for empty text. Used where a place
// sets the face directly instead of going through a TypeSpec.
void textAt(NVGcontext* vg, int face, float fontSize, float spacing, bool upper, float x, float y, NVGcolor c,
            const char* text);
// The same, centred on x with the trailing spacing left out of the advance.
void textCentred(NVGcontext* vg, int face, float fontSize, float spacing, bool upper, float x, float y,
                 NVGcolor c, const char* text);

void drawKnob(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, float x,
              float y, int k);
void drawBtn(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, Rect r,
             const char* label, PanelState::Ctrl ctrl, int variant, int32_t index, bool enabled,
             const plui::TypeSpec& spec);
// A three-segment mode selector in box (segments box.w / 3 wide): the selected segment filled,
// the hovered one (-1: none) lit, rules between them, and each segment recorded as ctrl with index
// firstIndex + segment while enabled. The labels' face, size, spacing and case come from the caller.
struct SegmentText {
  const char* const* labels; // three
  float fontSize, spacing;
  bool upper;
};
void drawModeSegments(NVGcontext* vg, const plui::PanelFonts& fonts, HitMap& map, Rect box,
                      const SegmentText& text, int selected, int hovered, bool enabled, PanelState::Ctrl ctrl,
                      int32_t firstIndex);
void drawRavoX(NVGcontext* vg, float x, float y, float size, NVGcolor color);
void drawAll(NVGcontext* vg, const plui::PanelFonts& fonts, const PanelState& state, HitMap& map, Rect band);

} // namespace stui::parts
