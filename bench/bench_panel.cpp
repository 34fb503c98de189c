// One full editor frame of the panel (a preset with 6 rows: clear, NanoVG frame, drawPanel,
// end of frame, glFinish) on the GL context of this X display (Mesa's llvmpipe under Xvfb),
// at 720 x 440 and at 1440 x 880, with the editor's NanoVG flags (anti-aliasing and stencil
// strokes: last argument 1) and, for comparison, without stencil strokes (0). Reported per
// frame:
//   - CPU time of the whole process, the renderer's own threads included;
//   - draw_calls: GL draw calls (glDrawArrays, which is all NanoVG's GL2 back end issues);
//   - x_empty: the frame's CPU time as a ratio to an empty frame (clear, begin, end, finish)
//     at the same size, measured in the same run.
// And the editor's turn while instances listen, drawn into a kept offscreen frame: only the regions
// that changed (own capture progressing: header, Capture block, own row; or all six rows
// progressing), then the whole kept frame copied to the surface; and that copy alone.
// Needs a display: xvfb-run -a -s "-screen 0 1600x1200x24" kelvorra_bench_panel
#include "ui/KeptFrame.hpp"
#include "ui/NanoVGGL2.hpp"
#include "ui/shot/Presets.hpp"
#include "ui/shot/Shot.hpp"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#ifndef KELVORRA_BUILD_DESCRIPTION
#define KELVORRA_BUILD_DESCRIPTION "unknown build"
#endif

namespace {

std::unique_ptr<stui::shot::ShotRenderer> gRenderer;
std::string gOpenError;
NVGcontext* gPlainVg = nullptr; // anti-aliasing only, on the same GL context
plui::PanelFonts gPlainFonts;

// Draw calls go through glad's function pointer, which we wrap once it is loaded.
long gDrawCalls = 0;
decltype(glad_glDrawArrays) gRealDrawArrays = nullptr;
void GLAD_API_PTR countingDrawArrays(GLenum mode, GLint first, GLsizei count) {
  ++gDrawCalls;
  gRealDrawArrays(mode, first, count);
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

stui::shot::ShotRenderer* renderer() {
  if (gRenderer || !gOpenError.empty()) return gRenderer.get();
  gRenderer = std::make_unique<stui::shot::ShotRenderer>();
  if (!gRenderer->open(gOpenError)) {
    gRenderer.reset();
    return nullptr;
  }
  // One frame resolves the GL entry points; then the draw call pointer can be wrapped.
  stui::PanelState s;
  stui::shot::makePreset("rows-6", s);
  std::string error;
  gRenderer->render(s, 64, 64, nullptr, error);
  gRealDrawArrays = glad_glDrawArrays;
  glad_glDrawArrays = countingDrawArrays;
  gPlainVg = nvgCreateGL2(NVG_ANTIALIAS);
  if (gPlainVg) gPlainFonts = stui::loadFonts(gPlainVg);
  return gRenderer.get();
}

std::map<int, double> gEmptyCpu; // CPU seconds per empty frame, by width

void emptyFrame(NVGcontext* vg, int w, int h) {
  glViewport(0, 0, w, h);
  stui::clearColourToBars();
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
  nvgBeginFrame(vg, static_cast<float>(w), static_cast<float>(h), 1);
  nvgEndFrame(vg);
  glFinish();
}

void BM_EmptyFrame(benchmark::State& state) {
  auto* r = renderer();
  if (!r) return state.SkipWithError(gOpenError.c_str());
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::string error;
  if (!r->gl().setSize(w, h, error)) return state.SkipWithError(error.c_str());
  emptyFrame(r->vg(), w, h);
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) emptyFrame(r->vg(), w, h);
  const double perFrame = (processCpuSeconds() - cpu0) / static_cast<double>(state.iterations());
  gEmptyCpu[w] = perFrame;
  state.counters["cpu_ms"] = perFrame * 1e3;
}

void BM_PanelFrame(benchmark::State& state) {
  auto* r = renderer();
  if (!r) return state.SkipWithError(gOpenError.c_str());
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool stencil = state.range(2) != 0;
  NVGcontext* vg = stencil ? r->vg() : gPlainVg;
  if (!vg) return state.SkipWithError("no NanoVG context without stencil strokes");
  const plui::PanelFonts& fonts = stencil ? r->fonts() : gPlainFonts;
  stui::PanelState s;
  stui::shot::makePreset("rows-6", s);
  stui::HitMap hits;
  std::string error;
  if (!r->gl().setSize(w, h, error)) return state.SkipWithError(error.c_str());
  stui::drawFrame(vg, fonts, s, float(w), float(h), 0, &hits); // warm: the glyph atlas
  glFinish();

  gDrawCalls = 0;
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    stui::drawFrame(vg, fonts, s, float(w), float(h), 0, &hits);
    glFinish();
  }
  const double frames = static_cast<double>(state.iterations());
  const double perFrame = (processCpuSeconds() - cpu0) / frames;
  state.counters["cpu_ms"] = perFrame * 1e3;
  state.counters["draw_calls"] = static_cast<double>(gDrawCalls) / frames;
  if (gEmptyCpu.count(w) && gEmptyCpu[w] > 0) state.counters["x_empty"] = perFrame / gEmptyCpu[w];
}

// One listening turn: the state's progress moves by a step, the changed regions are redrawn into
// the kept frame and the frame is presented. range(2): 1 the own instance listens, 6 all six rows.
void BM_PartialFrame(benchmark::State& state) {
  auto* r = renderer();
  if (!r) return state.SkipWithError(gOpenError.c_str());
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool all = state.range(2) == 6;
  stui::PanelState s;
  stui::shot::makePreset("rows-6", s);
  s.listening = 1;
  for (auto& row : s.rows)
    if (row.self || all) row.listening = 1;
  std::string error;
  if (!r->gl().setSize(w, h, error)) return state.SkipWithError(error.c_str());
  stui::KeptFrame kept;
  bool keptValid = false;
  if (!kept.bind(w, h, keptValid)) return state.SkipWithError("no framebuffer objects");
  stui::HitMap hits;
  stui::drawFrame(r->vg(), r->fonts(), s, float(w), float(h), 0, &hits);
  kept.present(0);
  glFinish();

  std::vector<stui::Rect> damage;
  std::vector<stui::PixelRect> pixels;
  gDrawCalls = 0;
  long regions = 0;
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    stui::PanelState next = s;
    const float p = std::fmod(s.progress + 0.0037f, 1.0f);
    next.progress = p;
    for (auto& row : next.rows)
      if (row.listening == 1) row.progress = p;
    damage.clear();
    stui::changedRegions(s, next, damage);
    stui::pixelRegions(damage, stui::placePanel(float(w), float(h)), w, h, pixels);
    regions += static_cast<long>(pixels.size());
    kept.bind(w, h, keptValid);
    stui::drawRegions(r->vg(), r->fonts(), next, float(w), float(h), pixels, &hits);
    kept.present(0);
    glFinish();
    s = std::move(next);
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = (processCpuSeconds() - cpu0) / frames * 1e3;
  state.counters["draw_calls"] = static_cast<double>(gDrawCalls) / frames;
  state.counters["regions"] = static_cast<double>(regions) / frames;
  kept.release();
}

// The copy of a kept frame to the surface alone (clear, blit), as every drawn turn ends.
void BM_PresentKeptFrame(benchmark::State& state) {
  auto* r = renderer();
  if (!r) return state.SkipWithError(gOpenError.c_str());
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::string error;
  if (!r->gl().setSize(w, h, error)) return state.SkipWithError(error.c_str());
  stui::KeptFrame kept;
  bool keptValid = false;
  if (!kept.bind(w, h, keptValid)) return state.SkipWithError("no framebuffer objects");
  glClear(GL_COLOR_BUFFER_BIT);
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    kept.present(0);
    glFinish();
  }
  state.counters["cpu_ms"] = (processCpuSeconds() - cpu0) / static_cast<double>(state.iterations()) * 1e3;
  kept.release();
}

// Process CPU time: llvmpipe rasterises on threads of its own.
BENCHMARK(BM_EmptyFrame)
    ->Args({720, 440})
    ->Args({1440, 880})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelFrame)
    ->Args({720, 440, 1})
    ->Args({1440, 880, 1})
    ->Args({720, 440, 0})
    ->Args({1440, 880, 0})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PartialFrame)
    ->Args({720, 440, 1})
    ->Args({1440, 880, 1})
    ->Args({720, 440, 6})
    ->Args({1440, 880, 6})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentKeptFrame)
    ->Args({720, 440})
    ->Args({1440, 880})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("build", KELVORRA_BUILD_DESCRIPTION);
  if (auto* r = renderer()) benchmark::AddCustomContext("renderer", r->gl().renderer());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
