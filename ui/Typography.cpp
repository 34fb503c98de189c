#include "ui/Typography.hpp"

#include <cmath>

namespace plui {

NVGcolor tint(NVGcolor c) {
  return c;
}

NVGcolor col(Rgb c, float alpha) {
  return tint(nvgRGBAf(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha));
}

NVGcolor colInk() {
  return col(kInk);
}
NVGcolor colFaint() {
  return col(kFaint);
}

namespace {
int firstValid(int a, int b, int c) {
  return a >= 0 ? a : (b >= 0 ? b : c);
}
} // namespace

int faceFor(const PanelFonts& f, const TypeSpec& spec) {
  const int want = spec.mono ? f.mono : (spec.bold ? f.bold : f.regular);
  return firstValid(want, f.regular, f.bold);
}
int boldFace(const PanelFonts& f) {
  return firstValid(f.bold, f.regular, -1);
}
int regularFace(const PanelFonts& f) {
  return firstValid(f.regular, f.bold, -1);
}
int monoFace(const PanelFonts& f) {
  return firstValid(f.mono, f.regular, f.bold);
}

float letterSpacing(float tracking) {
  if (tracking <= 0) return 0;
  return static_cast<float>(static_cast<int>(tracking + 0.5f));
}

std::string upperCopy(std::string_view text) {
  std::string out(text);
  const size_t n = out.size();
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x80) {
      if (b >= 'a' && b <= 'z') out[i] = static_cast<char>(b - 0x20);
    } else if (b == 0xC3) {
      if (i + 1 == n) break;
      const auto next = static_cast<unsigned char>(out[i + 1]);
      // Latin-1 small letters a-grave .. thorn; the division sign and y-diaeresis have no
      // capital in that block.
      if (next >= 0xA0 && next <= 0xBE && next != 0xB7) {
        out[i + 1] = static_cast<char>(next - 0x20);
        ++i;
      }
    }
  }
  return out;
}

void applyStyle(NVGcontext* vg, const PanelFonts& f, const TypeSpec& spec) {
  nvgFontFaceId(vg, faceFor(f, spec));
  nvgFontSize(vg, spec.size * 1.2f);
  nvgTextLetterSpacing(vg, letterSpacing(spec.tracking));
}

void strike(NVGcontext* vg, float x, float y, const char* text, const char* end, bool once) {
  nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
  nvgText(vg, x, y, text, end);
  // The second pass at the same place thickens the anti-aliased glyph edges a little.
  if (!once) nvgText(vg, x, y, text, end);
}

void specText(NVGcontext* vg, const PanelFonts& fonts, const TypeSpec& spec, float x, float y, NVGcolor color,
              const char* text, int32_t align, bool once) {
  if (!text || !*text) return;
  const std::string s = spec.upper ? upperCopy(text) : std::string(text);
  const char* b = s.data();
  const char* e = b + s.size();
  applyStyle(vg, fonts, spec);
  if (align & (NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT)) {
    // NanoVG's advance ends with one step of spacing after the last glyph; leaving it out
    // places the visible glyphs, not the advance.
    const float advance = nvgTextBounds(vg, 0, 0, b, e, nullptr);
    const float spacing = letterSpacing(spec.tracking);
    if (align & NVG_ALIGN_CENTER)
      x -= (advance - spacing) / 2;
    else
      x -= advance - spacing;
  }
  nvgFillColor(vg, tint(color));
  strike(vg, x, y, b, e, once);
  nvgTextLetterSpacing(vg, 0);
}

void specTextWrapped(NVGcontext* vg, const PanelFonts& fonts, const TypeSpec& spec, float x, float y,
                     float maxWidth, NVGcolor color, const char* text, float lineHeight, bool once) {
  if (!text || !*text) return;
  std::string rest = spec.upper ? upperCopy(text) : std::string(text);
  nvgFillColor(vg, tint(color));
  y += lineHeight / 2;
  while (!rest.empty()) {
    std::string line = std::move(rest);
    std::string tail;
    applyStyle(vg, fonts, spec);
    // Move whole words from the end of the line to the front of the tail until it fits; a
    // single word too wide for the line stays whole.
    while (nvgTextBounds(vg, 0, 0, line.data(), line.data() + line.size(), nullptr) > maxWidth) {
      const size_t space = line.rfind(' ');
      if (space == std::string::npos) break;
      std::string moved = line.substr(space + 1);
      if (!tail.empty()) {
        moved += ' ';
        moved += tail;
      }
      tail = std::move(moved);
      line.resize(space);
    }
    if (!line.empty()) strike(vg, x, y, line.data(), line.data() + line.size(), once);
    nvgTextLetterSpacing(vg, 0);
    rest = std::move(tail);
    y += lineHeight;
  }
}

} // namespace plui
