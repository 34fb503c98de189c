// Pixels of rendered panels, read back from a real OpenGL 2.1 context (Mesa on Xvfb): colours
// at known points at scale 1 and 2, and whole images against the committed golden PNGs.
// Run under a virtual X display (ctest starts one with xvfb-run).
#include "ui/shot/Presets.hpp"
#include "ui/shot/Shot.hpp"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include "stb_image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using stui::PanelState;
using stui::shot::ShotRenderer;

struct Rgb {
  int r, g, b;
};

Rgb rgb(plui::Rgb c) {
  return {c.r, c.g, c.b};
}

// a over b at alpha t, as the blender does it.
Rgb blend(plui::Rgb a, plui::Rgb b, float t) {
  auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x * t + y * (1 - t))); };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
  return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

class PanelPixels : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    renderer_ = std::make_unique<ShotRenderer>();
    std::string error;
    if (!renderer_->open(error)) {
      openError_ = error;
      renderer_.reset();
    }
  }
  static void TearDownTestSuite() { renderer_.reset(); }

  void SetUp() override { ASSERT_TRUE(renderer_) << "no offscreen GL: " << openError_; }

  static PanelState preset(const char* name) {
    PanelState s;
    EXPECT_TRUE(stui::shot::makePreset(name, s)) << name;
    return s;
  }

  // Renders at the given scale (the window exactly fits the panel).
  void render(const PanelState& s, float scale) {
    renderSized(s, static_cast<int>(720 * scale), static_cast<int>(440 * scale));
  }

  void renderSized(const PanelState& s, int w, int h) {
    std::string error;
    ASSERT_TRUE(renderer_->render(s, w, h, nullptr, error)) << error;
    img_.w = w;
    img_.h = h;
    img_.rgb = renderer_->gl().readRgb();
    place_ = stui::placePanel(static_cast<float>(w), static_cast<float>(h),
                              stui::listRowsFor(static_cast<float>(w), static_cast<float>(h)));
  }

  // The pixel that holds panel point (x, y).
  Rgb panelPixel(float x, float y) const {
    const int px = static_cast<int>(std::floor(place_.offsetX + x * place_.scale));
    const int py = static_cast<int>(std::floor(place_.offsetY + y * place_.scale));
    return img_.at(px, py);
  }

  void expectNear(float x, float y, Rgb want, int tol, const std::string& what) const {
    const Rgb got = panelPixel(x, y);
    EXPECT_TRUE(std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol &&
                std::abs(got.b - want.b) <= tol)
        << what << " at (" << x << ", " << y << ") scale " << place_.scale << ": got " << got << ", want "
        << want;
  }

  static std::unique_ptr<ShotRenderer> renderer_;
  static std::string openError_;
  Image img_;
  stui::Placement place_;
};

std::unique_ptr<ShotRenderer> PanelPixels::renderer_;
std::string PanelPixels::openError_;

constexpr float kScales[] = {1, 2};
constexpr int kTol = 3; // solid areas; blends and anti-aliased edges get more

TEST_F(PanelPixels, BandBackgrounds) {
  for (float scale : kScales) {
    render(preset("rows-6"), scale);
    expectNear(360, 0.2f, rgb(plui::kHeaderTop), kTol, "header gradient top");
    expectNear(360, 42.8f, rgb(plui::kHeaderBottom), kTol, "header gradient bottom");
    expectNear(360, 44.5f, rgb(plui::kAccent), kTol, "top rule of the track area");
    expectNear(180, 210, rgb(plui::kTrackArea), kTol, "track area");
    expectNear(200, 262, rgb(plui::kListArea), kTol, "list area");
    expectNear(600, 417, rgb(plui::kFooter), kTol, "footer");
  }
}

TEST_F(PanelPixels, BarsAroundAPanelInAWiderWindow) {
  renderSized(preset("new"), 1440, 440); // scale 1, panel centred at x 360
  EXPECT_EQ(place_.scale, 1);
  EXPECT_EQ(place_.offsetX, 360);
  const Rgb bar = img_.at(100, 200);
  EXPECT_NEAR(bar.r, 10, 1);
  EXPECT_NEAR(bar.g, 12, 1);
  EXPECT_NEAR(bar.b, 15, 1);
  expectNear(180, 210, rgb(plui::kTrackArea), kTol, "track area, shifted");
}

TEST_F(PanelPixels, CaptureBlockFills) {
  PanelState listening = preset("listening");
  ASSERT_FLOAT_EQ(listening.progress, 0.375f);
  const Rgb progressFill = blend(plui::kAmber, plui::kCaptureListening, 0.22f);
  for (float scale : kScales) {
    render(preset("new"), scale);
    expectNear(20, 106, rgb(plui::kCaptureIdle), kTol, "idle");
    render(preset("hover-capture"), scale);
    expectNear(20, 106, rgb(plui::kCaptureHover), kTol, "hovered");
    render(preset("waiting"), scale);
    expectNear(20, 106, rgb(plui::kCaptureListening), kTol, "waiting: no progress fill");
    expectNear(200, 106, rgb(plui::kCaptureListening), kTol, "waiting, right end");

    // The amber fill covers 204 x 0.375 = 76.5 units: it ends at x = 88.5.
    render(listening, scale);
    const float px = 1 / scale;
    expectNear(20, 106, progressFill, kTol, "progress fill, left end");
    expectNear(88.5f - 1.5f * px, 106, progressFill, kTol, "progress fill, just inside its end");
    expectNear(88.5f + 1.5f * px, 106, rgb(plui::kCaptureListening), kTol, "just past the progress fill");
    expectNear(200, 106, rgb(plui::kCaptureListening), kTol, "listening, right end");
  }
}

TEST_F(PanelPixels, OwnRowMarkerAndStripesOnSlotsOneThreeFive) {
  for (float scale : kScales) {
    render(preset("rows-6"), scale);
    // The marker is 2 units wide and the Lock button's outline at x = 14 touches its right
    // pixel at scale 1, so look at its left half.
    expectNear(12.3f, 278, rgb(plui::kAccent), kTol, "own-row marker");
    expectNear(268, 278, rgb(plui::kOwnRow), kTol, "own row ground");
    for (int slot = 1; slot < 6; ++slot) {
      const plui::Rgb want = slot % 2 == 1 ? plui::kStripe : plui::kListArea;
      expectNear(268, 266.0f + 24 * slot + 12, rgb(want), kTol, "slot " + std::to_string(slot));
    }
    // Scrolled by two: the own row is out of sight and the stripes stay on the slots.
    render(preset("rows-8-scrolled"), scale);
    for (int slot = 0; slot < 6; ++slot) {
      const plui::Rgb want = slot % 2 == 1 ? plui::kStripe : plui::kListArea;
      expectNear(268, 266.0f + 24 * slot + 12, rgb(want), kTol, "scrolled slot " + std::to_string(slot));
    }
    expectNear(12.3f, 278, rgb(plui::kListArea), kTol, "no marker on another row");
  }
}

TEST_F(PanelPixels, EnabledAndDisabledButtonOutlines) {
  // rows-6: Lock all enabled (teal outline), Revert all disabled (rule outline). At scale 2
  // a 1-unit outline on a whole unit covers two whole pixels; at scale 1 it is split
  // evenly between the pixel inside and the one outside.
  render(preset("rows-6"), 2);
  expectNear(360, 224, rgb(plui::kTealOutline), kTol + 2, "Lock all outline");
  expectNear(560, 224, rgb(plui::kRule), kTol + 2, "Revert all outline, disabled");
  // The inner of the two outline pixels lies over the button's fill.
  expectNear(460, 224, blend(plui::kAccent, plui::kButton, 0.8f), kTol, "Capture all outline, accent at 0.8");
  expectNear(322, 230, rgb(plui::kButton), kTol, "Lock all fill");

  render(preset("rows-6"), 1);
  expectNear(360, 224, blend(plui::kTealOutline, plui::kButton, 0.5f), 8, "Lock all outline, inner pixel");
  expectNear(560, 224, blend(plui::kRule, plui::kButton, 0.5f), 8, "Revert all outline, inner pixel");
  // The two must differ visibly, whatever the blend.
  const Rgb enabled = panelPixel(360, 224), disabled = panelPixel(560, 224);
  EXPECT_GT(std::abs(enabled.g - disabled.g) + std::abs(enabled.b - disabled.b), 30);

  // Hovered accent button: the hover fill, the same translucent outline.
  render(preset("hover-capture-all"), 2);
  expectNear(422, 230, rgb(plui::kAccentHover), kTol, "Capture all hovered fill");
  expectNear(460, 224, blend(plui::kAccent, plui::kAccentHover, 0.8f), kTol, "Capture all hovered outline");
}

TEST_F(PanelPixels, TealValueArcs) {
  // Defaults: Trim 0 dB (v 0.5, no arc), Sustained 0.5, Ceiling 0.917, Length 0.333.
  struct Point {
    float kx, ky, degrees;
    bool teal;
    const char* what;
  } points[] = {
      {452, 74, -100, false, "Trim at the middle draws no value arc"},
      {452, 74, -200, false, "Trim track"},
      {550, 74, -155, true, "Sustained value arc"},
      {550, 74, -30, false, "Sustained track past the value"},
      {501, 148, 0, true, "Ceiling arc near its end"},
      {501, 148, 35, false, "Ceiling track past the value"},
      {599, 148, -180, true, "Length arc"},
      {599, 148, -100, false, "Length track"},
  };
  for (float scale : kScales) {
    render(preset("new"), scale);
    for (const auto& p : points) {
      const float a = p.degrees * 3.14159265f / 180;
      const float x = p.kx + 30 + 16.227272f * std::cos(a), y = p.ky + 32 + 16.227272f * std::sin(a);
      expectNear(x, y, rgb(p.teal ? plui::kTeal : plui::kKnobTrack), kTol + 3, p.what);
    }
  }
  // Trim at +24 dB: the arc runs from the top to the end of the dial.
  PanelState s = preset("new");
  s.knobValue[0] = 1;
  render(s, 1);
  const float a = 10 * 3.14159265f / 180;
  expectNear(482 + 16.227272f * std::cos(a), 106 + 16.227272f * std::sin(a), rgb(plui::kTeal), kTol + 3,
             "Trim 1");
}

TEST_F(PanelPixels, ScrollThumbPositionAndHeight) {
  struct Case {
    int rows, firstRow;
    float thumbTop, thumbBottom;
  } cases[] = {
      // The thumb is 864 / n high and travels the rest of the 144 units, but never gets
      // shorter than 14 units (which then travel 130).
      {7, 5, 266 + (144 - 864.0f / 7), 410}, // scroll clamped to 1 of 1: at the bottom
      {40, 17, 266 + 17 * (144 - 21.6f) / 34, 266 + 17 * (144 - 21.6f) / 34 + 21.6f}, // half way
      {40, 0, 266, 266 + 21.6f},
      {70, 32, 266 + 32 * 130.0f / 64, 266 + 32 * 130.0f / 64 + 14}, // 12.3 would be too short
      {70, 64, 396, 410},
  };
  for (float scale : kScales) {
    for (const auto& c : cases) {
      PanelState s = stui::shot::baseState();
      while (static_cast<int>(s.rows.size()) < c.rows)
        s.rows.push_back(stui::shot::makeRow(static_cast<int>(s.rows.size()) + 1));
      s.firstRow = c.firstRow;
      render(s, scale);
      const std::string what = std::to_string(c.rows) + " rows from " + std::to_string(c.firstRow);
      const float m = 2.5f; // clear of the rounded ends
      if (c.thumbTop - 266 > 2 * m)
        expectNear(713.5f, c.thumbTop - m, rgb(plui::kSegmentHover), kTol, what + " track above");
      expectNear(713.5f, c.thumbTop + m, rgb(plui::kMuted), kTol, what + " thumb top");
      expectNear(713.5f, c.thumbBottom - m, rgb(plui::kMuted), kTol, what + " thumb bottom");
      if (410 - c.thumbBottom > 2 * m)
        expectNear(713.5f, c.thumbBottom + m, rgb(plui::kSegmentHover), kTol, what + " track below");
    }
  }
}

// --- golden images ---------------------------------------------------------------------

bool loadPng(const std::string& path, Image& img) {
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (!data) return false;
  img.w = w;
  img.h = h;
  img.rgb.assign(data, data + static_cast<size_t>(w) * h * 3);
  stbi_image_free(data);
  return true;
}

struct Golden {
  const char* preset;
  int w, h;
  const char* file;
};
// Made with tests/gui_update_golden (kelvorra-shot --preset NAME --size WxH FILE).
constexpr Golden kGoldens[] = {
    {"rows-6", 720, 440, "rows-6.png"},
    {"staged-held", 720, 440, "staged-held.png"},
    {"rename", 1080, 660, "rename-1080x660.png"},
    {"rows-256-middle", 720, 440, "rows-256-middle.png"},
    {"rows-256-end", 720, 440, "rows-256-end.png"},
    {"thumb-dragged", 720, 440, "thumb-dragged.png"},
    {"tall", 720, 728, "tall-720x728.png"},
    {"filter-name", 720, 440, "filter-name.png"},
    {"filter-attention", 720, 440, "filter-attention.png"},
};

TEST_F(PanelPixels, MatchesTheGoldenImages) {
  // Mesa may shade an anti-aliased edge pixel a little differently from one version to the
  // next; a moved or missing element changes hundreds of pixels by far more.
  constexpr int kPixelTol = 48;
  constexpr int kMaxOff = 16;
  for (const auto& g : kGoldens) {
    Image want;
    const std::string path = std::string(KELVORRA_GOLDEN_DIR) + "/" + g.file;
    ASSERT_TRUE(loadPng(path, want)) << "cannot read " << path;
    renderSized(preset(g.preset), g.w, g.h);
    ASSERT_EQ(want.w, g.w);
    ASSERT_EQ(want.h, g.h);
    int off = 0;
    for (int y = 0; y < g.h; ++y) {
      for (int x = 0; x < g.w; ++x) {
        const Rgb a = img_.at(x, y), b = want.at(x, y);
        if (std::abs(a.r - b.r) > kPixelTol || std::abs(a.g - b.g) > kPixelTol ||
            std::abs(a.b - b.b) > kPixelTol)
          ++off;
      }
    }
    EXPECT_LE(off, kMaxOff) << g.file << ": " << off << " pixels differ by more than " << kPixelTol;
  }
}

// The comparison itself must catch a small change: one knob value and one row moved.
TEST_F(PanelPixels, GoldenComparisonCatchesAChangedElement) {
  Image want;
  ASSERT_TRUE(loadPng(std::string(KELVORRA_GOLDEN_DIR) + "/rows-6.png", want));
  PanelState s = preset("rows-6");
  s.knobValue[1] = 0.55f;
  renderSized(s, 720, 440);
  int off = 0;
  for (int y = 0; y < 440; ++y)
    for (int x = 0; x < 720; ++x) {
      const Rgb a = img_.at(x, y), b = want.at(x, y);
      if (std::abs(a.r - b.r) > 48 || std::abs(a.g - b.g) > 48 || std::abs(a.b - b.b) > 48) ++off;
    }
  EXPECT_GT(off, 16);
}

} // namespace
