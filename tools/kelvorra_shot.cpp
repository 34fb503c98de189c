// kelvorra-shot: renders a panel state to a PNG, exactly as the editor would draw it in a
// window of the given size, in an offscreen OpenGL 2.1 context on the X display.
//
//   kelvorra-shot [--preset NAME] [--state FILE] [--set FIELD=VALUE]... [--size WxH] [--hits] OUT.png
//   kelvorra-shot --list
//
// [main] Everything runs on the program's one thread.
#include "tools/cli.hpp"
#include "ui/shot/Png.hpp"
#include "ui/shot/Presets.hpp"
#include "ui/shot/Shot.hpp"
#include "ui/shot/StateFile.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: kelvorra-shot [options] OUT.png\n"
               "       kelvorra-shot --list\n"
               "Renders a panel state to a PNG as the editor draws it (needs an X display; Xvfb will do).\n"
               "  --preset NAME      start from a named state (default: new); --list shows them\n"
               "  --state FILE       then apply the field assignments in FILE (field = value per line)\n"
               "  --set FIELD=VALUE  then apply one assignment; may be repeated\n"
               "  --size WxH         image size in pixels (default 720x440); the panel is scaled to\n"
               "                     fit and centred, with bars where the proportions differ\n"
               "  --hits             print the recorded hit regions, in order\n");
}

// sscanf returns 3 only when nothing follows the height, because a trailing character fills rest
// and makes the count 4. For example, "720x440" passes, while "720x440px" is refused. Each side
// must also lie within 2..8192.
bool parseSize(const char* s, int& w, int& h) {
  char x = 0;
  char rest = 0;
  return std::sscanf(s, "%d%c%d%c", &w, &x, &h, &rest) == 3 && (x == 'x' || x == 'X') && w >= 2 && h >= 2 &&
         w <= 8192 && h <= 8192;
}

// Prints the message to stderr with the program's name in front and returns exit status 1, so main
// can write return fail(...).
int fail(const std::string& message) {
  std::fprintf(stderr, "kelvorra-shot: %s\n", message.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  std::string preset = "new";
  // Files and single assignments are kept in one list in command-line order, so they apply
  // interleaved exactly as given and a later one overrides an earlier one.
  std::vector<std::pair<bool, std::string>> steps; // (is a file, file name or assignment)
  int w = 720, h = 440;
  bool printHits = false;
  std::string out;

  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last falls through to the '-' branch below and is
    // reported as incomplete.
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (cli::printVersion("kelvorra-shot", a)) {
      return 0;
    } else if (a == "--list") {
      for (const auto& p : stui::shot::presets()) std::printf("%-18s %s\n", p.name, p.what);
      return 0;
    } else if (a == "--preset" && hasValue) {
      // Only the last --preset counts, and it is always applied before every step, wherever it
      // appears on the line.
      preset = argv[++i];
    } else if (a == "--state" && hasValue) {
      steps.emplace_back(true, argv[++i]);
    } else if (a == "--set" && hasValue) {
      steps.emplace_back(false, argv[++i]);
    } else if (a == "--size" && hasValue) {
      if (!parseSize(argv[++i], w, h))
        return fail(std::string("bad size '") + argv[i] + "' (want WxH, 2..8192)");
    } else if (a == "--hits") {
      printHits = true;
    } else if (!a.empty() && a[0] == '-') {
      usage(stderr);
      return fail("unknown or incomplete option '" + a + "'");
    } else if (out.empty()) {
      out = a;
    } else {
      return fail("more than one output file given");
    }
  }
  if (out.empty()) {
    usage(stderr);
    return fail("no output file given");
  }

  stui::PanelState state;
  if (!stui::shot::makePreset(preset, state)) return fail("unknown preset '" + preset + "' (see --list)");
  // The preset's hint is saved so the code below can tell whether a step changed it. A step that
  // sets the hint to the same text as the preset's still gets fillHint.
  const std::string presetHint = state.hint;
  std::string error;
  for (const auto& [isFile, what] : steps) {
    if (isFile) {
      // The whole file is read as one string and applied in one call, with its name passed along.
      std::ifstream in(what, std::ios::binary);
      if (!in) return fail("cannot read " + what);
      std::stringstream text;
      text << in.rdbuf();
      if (!stui::shot::applyAssignments(text.str(), what, state, error)) return fail(error);
    } else if (!stui::shot::applyAssignment(what, state, error)) {
      return fail("--set " + what + ": " + error);
    }
  }
  // A changed hover brings its own hint unless the hint itself was set.
  if (state.hint == presetHint) stui::shot::fillHint(state);

  stui::shot::ShotRenderer renderer;
  if (!renderer.open(error)) return fail(error);
  stui::HitMap hits;
  if (!renderer.render(state, w, h, &hits, error)) return fail(error);
  // readRgb reads the frame render just drew, so it must follow a successful render.
  if (!stui::shot::writePng(out, w, h, renderer.gl().readRgb(), error)) return fail(error);

  // Hits are printed only after the PNG was written, so a failed write prints none.
  if (printHits) {
    for (const auto& hit : hits.hits)
      std::printf("%-11s %3d  %6.1f %6.1f %6.1f %6.1f%s\n", stui::shot::ctrlName(hit.ctrl), hit.index,
                  hit.rect.x, hit.rect.y, hit.rect.w, hit.rect.h, hit.drag ? "  drag" : "");
  }
  return 0;
}
