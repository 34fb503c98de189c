/*
 * Builds the named panel states. Each preset starts from baseState and applies its make function.
 * finish then copies the own instance's fields into its row and sets anyUnlocked and the hint, so
 * a preset sets only the instance's fields and any rows it adds. Helpers add other rows in a fixed
 * mix of states, name them as a session and filter them as the editor does. setKnob turns a
 * parameter value into a knob's position and text.
 */
#include "ui/shot/Presets.hpp"

#include "ui/Panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace stui::shot {

using Ctrl = PanelState::Ctrl;

namespace {

// The plug-in's five parameters: default, range and unit label (all shown to 0.1).
struct Param {
  double def, min, max;
  const char* label;
};
// Indexed by knob number in setKnob and baseState; knob 4, for example, defaults to 4 s within
// 1..10.
constexpr Param kParams[5] = {
    {0, -24, 24, "dB"}, {-18, -30, -6, "dB"}, {-25, -40, -10, "dB"}, {-1, -12, 0, "dB"}, {4, 1, 10, "s"},
};

// Own row mirrors the own instance's fields, as the editor builds it.
void syncOwnRow(PanelState& s) {
  // Only rows marked self are touched; if there is none, nothing changes.
  for (auto& row : s.rows) {
    if (!row.self) continue;
    row.name = s.name;
    row.mode = s.mode;
    row.listening = s.listening;
    row.progress = s.progress;
    row.hasResult = s.hasResult;
    row.soundClass = s.soundClass;
    row.targetKind = s.targetKind;
    row.gainDb = s.gainDb;
    row.trimDb = s.trimDb;
    row.peakHeld = s.peakHeld;
    row.closeCall = s.closeCall;
    row.locked = s.locked;
  }
}

void finish(PanelState& s) {
  syncOwnRow(s);
  // Computed after syncOwnRow so that the own row's locked flag counts.
  s.anyUnlocked =
      std::any_of(s.rows.begin(), s.rows.end(), [](const PanelState::Row& r) { return !r.locked; });
  fillHint(s);
}

void staged(PanelState& s) {
  s.hasResult = true;
  s.soundClass = 2;
  s.targetKind = 2;
  s.rmsDb = -22.3f;
  s.peakDb = -9.1f;
  s.targetDb = -18.0f;
  s.gainDb = 4.3f;
  s.canRevert = true;
}

// Class and target both come from cls; callers change targetKind afterwards to show a forced
// target.
PanelState::Row stagedRow(int n, const char* name, int cls, float gain) {
  PanelState::Row r = makeRow(n, name);
  r.hasResult = true;
  r.soundClass = cls;
  r.targetKind = cls;
  r.gainDb = gain;
  return r;
}

// A mix of other tracks in every state a row can be in.
void addOthers(PanelState& s, int count) {
  static const char* kNames[] = {"Kick", "Snare", "Bass", "Keys", "Pad", "Lead vox", "Room", "Guitar"};
  for (int i = 0; i < count; ++i) {
    // Slot numbers start at 2, after the own row; names cycle through eight and states through
    // six, so i = 0 is Kick in slot 2, staged at -3.5 dB, and i = 3 is locked.
    PanelState::Row r = makeRow(i + 2, kNames[i % 8]);
    switch (i % 6) {
    case 0:
      // The staged cases replace the row built above, keeping its slot and name.
      r = stagedRow(i + 2, kNames[i % 8], 1, -3.5f);
      break;
    case 1:
      r.listening = 1;
      r.progress = 0.62f;
      break;
    case 2:
      r = stagedRow(i + 2, kNames[i % 8], 2, 6.1f);
      r.peakHeld = true;
      r.closeCall = true;
      r.mode = 2;
      break;
    case 3:
      r.locked = true;
      r.mode = 1;
      break;
    case 4:
      r = stagedRow(i + 2, kNames[i % 8], 1, 0.8f);
      r.targetKind = 2;
      r.mode = 2;
      r.trimDb = -1.5f;
      break;
    default:
      r.listening = 1;
      break;
    }
    s.rows.push_back(r);
  }
}

// A session of `count` rows in all (the own one first): the mix of addOthers, named by instrument
// and number ("Kick 3"), after a Capture all.
void addSession(PanelState& s, int count) {
  staged(s);
  addOthers(s, count - 1);
  static const char* kNames[] = {"Kick", "Snare", "Bass", "Keys", "Pad", "Lead vox", "Room", "Guitar"};
  char buf[40];
  for (size_t i = 1; i < s.rows.size(); ++i) {
    // Names are numbered per instrument: rows 1 to 8 become Kick 1 to Guitar 1 and row 9 Kick 2;
    // with 256 rows, the 255 others include 32 named Kick.
    std::snprintf(buf, sizeof buf, "%s %d", kNames[(i - 1) % 8], static_cast<int>((i - 1) / 8 + 1));
    s.rows[i].name = buf;
  }
  // Every captured, unlocked row counts as part of the last Capture all and still on its result;
  // locked and uncaptured rows do not.
  for (auto& r : s.rows) r.inLastAll = r.onLastAllResult = r.hasResult && !r.locked;
  s.canRevertAll = true;
}

// Keeps the rows the state's filter shows, as the editor does, and sets the flags from them.
void applyFilter(PanelState& s) {
  // totalRows counts every row before filtering, while filtered and canRevertAll describe the rows
  // kept.
  syncOwnRow(s); // the own row is filtered on what it shows
  s.totalRows = static_cast<int32_t>(s.rows.size());
  s.filtered = !s.filterText.empty() || s.attentionOnly;
  std::vector<PanelState::Row> kept;
  for (auto& r : s.rows)
    if (nameMatches(r.name, s.filterText) && (!s.attentionOnly || needsAttention(r))) kept.push_back(r);
  s.rows = std::move(kept);
  s.canRevertAll =
      std::any_of(s.rows.begin(), s.rows.end(), [](auto& r) { return r.inLastAll && !r.locked; });
}

struct Preset {
  PresetInfo info;
  // Receives the result of baseState; finish runs afterwards.
  void (*make)(PanelState&);
};

// presets() lists these in this order; makePreset takes the first entry whose name matches.
const Preset kPresets[] = {
    {{"new", "a new instance: nothing captured, the only one on the machine"}, [](PanelState&) {}},
    {{"waiting", "armed, waiting for sound"}, [](PanelState& s) { s.listening = 1; }},
    {{"listening", "listening, 37.5 % heard"},
     [](PanelState& s) {
       s.listening = 1;
       s.progress = 0.375f;
     }},
    {{"staged", "staged to the Sustained target"}, staged},
    {{"staged-held", "staged, peak held, a close call, a percussive sound forced to Sustained, trim +1.5 dB"},
     [](PanelState& s) {
       staged(s);
       s.soundClass = 1;
       s.targetKind = 2;
       s.gainDb = 2.6f;
       s.peakDb = -3.4f;
       s.peakHeld = true;
       s.closeCall = true;
       s.mode = 2;
       s.trimDb = 1.5f;
       // Keeps knob 0 in step with the trim: position (1.5 + 24) / 48 = 0.53125, text "1.5 dB".
       setKnob(s, 0, 1.5);
     }},
    {{"locked", "locked, with a result"},
     [](PanelState& s) {
       staged(s);
       s.locked = true;
     }},
    {{"hover-capture", "pointer over the Capture block"}, [](PanelState& s) { s.hoverCtrl = Ctrl::Capture; }},
    {{"hover-knob", "pointer over the Sustained knob"},
     [](PanelState& s) {
       s.hoverCtrl = Ctrl::Knob;
       s.hoverIndex = 1;
     }},
    {{"hover-mode", "pointer over the Percussive mode segment"},
     [](PanelState& s) {
       s.hoverCtrl = Ctrl::Mode;
       s.hoverIndex = 1;
     }},
    {{"hover-capture-all", "pointer over Capture all, three rows"},
     [](PanelState& s) {
       addOthers(s, 2);
       s.hoverCtrl = Ctrl::CaptureAll;
     }},
    {{"hover-row", "pointer over a row's mode segment, three rows"},
     [](PanelState& s) {
       addOthers(s, 2);
       s.hoverCtrl = Ctrl::RowMode;
       s.hoverIndex = 3 * 1 + 2;
     }},
    {{"hover-resize", "pointer over the resize grip"}, [](PanelState& s) { s.hoverCtrl = Ctrl::Resize; }},
    {{"no-segment", "the host keeps instances apart: only the own row, no machine-wide buttons"},
     [](PanelState& s) {
       s.shared = false;
       // baseState always puts the own row at index 0; syncOwnRow later copies s.name into it
       // again.
       s.rows[0].name = s.name = "This instance";
     }},
    {{"rows-3", "three instances, the own one staged"},
     [](PanelState& s) {
       staged(s);
       addOthers(s, 2);
     }},
    {{"rows-6", "six instances, a full list"},
     [](PanelState& s) {
       staged(s);
       addOthers(s, 5);
     }},
    {{"rows-8-scrolled", "eight instances scrolled by two, after a Capture all"},
     [](PanelState& s) {
       staged(s);
       addOthers(s, 7);
       s.firstRow = 2;
       s.canRevertAll = true;
       for (auto& r : s.rows) r.inLastAll = r.onLastAllResult = r.hasResult && !r.locked;
     }},
    {{"rows-256-middle", "256 instances scrolled to the middle"},
     [](PanelState& s) {
       addSession(s, 256);
       s.firstRow = 125;
     }},
    {{"rows-256-end", "256 instances scrolled to the end"},
     [](PanelState& s) {
       addSession(s, 256);
       s.firstRow = 250;
     }},
    {{"thumb-dragged", "256 instances, the scroll bar's thumb dragged two thirds down"},
     [](PanelState& s) {
       addSession(s, 256);
       s.firstRow = 167;
       s.hoverCtrl = Ctrl::ScrollThumb;
     }},
    {{"tall", "40 instances in a taller window (720 x 728: 18 rows)"},
     [](PanelState& s) {
       addSession(s, 40);
       s.visibleRows = 18;
       s.firstRow = 3;
     }},
    {{"filter-name", "256 instances found by typing \"kick\": 32 shown, the buttons act on them"},
     [](PanelState& s) {
       addSession(s, 256);
       s.filterText = "kick";
       s.filterFocus = true;
       // Caret and selection sit at 4, the end of "kick", so nothing is selected.
       s.filterCaret = s.filterSelStart = s.filterSelEnd = 4;
       // Filtering runs before firstRow is set, so the scroll position applies to the kept rows.
       applyFilter(s);
       s.firstRow = 2;
     }},
    {{"filter-attention", "256 instances, only those needing attention shown"},
     [](PanelState& s) {
       addSession(s, 256);
       s.attentionOnly = true;
       applyFilter(s);
       s.hoverCtrl = Ctrl::Attention;
     }},
    {{"rename", "renaming the second row, part of the name selected, caret shown"},
     [](PanelState& s) {
       addOthers(s, 2);
       s.renameRow = 1;
       s.renameText = "Kick in";
       s.selStart = 2;
       s.selEnd = 7;
       s.caret = 7;
       s.caretVisible = true;
       s.hoverCtrl = Ctrl::RenameField;
       s.hoverIndex = 1;
     }},
};

} // namespace

const std::vector<PresetInfo>& presets() {
  // Built once, on the first call, from kPresets in the same order.
  static const std::vector<PresetInfo> list = [] {
    std::vector<PresetInfo> v;
    for (const auto& p : kPresets) v.push_back(p.info);
    return v;
  }();
  return list;
}

void setKnob(PanelState& state, int k, double value) {
  const Param& p = kParams[k];
  // The position is the value's fraction of the range, clamped: knob 0 at 0 gives (0 + 24) / 48 =
  // 0.5, and 30 would give 1.
  state.knobValue[k] = static_cast<float>(std::clamp((value - p.min) / (p.max - p.min), 0.0, 1.0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, p.label);
  // The framework never shows a negative zero.
  if (buf[0] == '-' && std::fabs(value) < 0.05) std::snprintf(buf, sizeof buf, "0.0 %s", p.label);
  state.knobText[k] = buf;
}

PanelState::Row makeRow(int n, const char* name) {
  PanelState::Row r;
  if (name) {
    r.name = name;
  } else {
    char buf[32];
    // An unnamed row is called after its slot: makeRow(3) gives "Instance 3".
    std::snprintf(buf, sizeof buf, "Instance %d", n);
    r.name = buf;
  }
  return r;
}

PanelState baseState() {
  PanelState s;
  // Each knob starts at its default; knob 1 at -18 dB gives (-18 + 30) / 24 = 0.5.
  for (int k = 0; k < 5; ++k) setKnob(s, k, kParams[k].def);
  s.name = "Instance 1";
  s.shared = true;
  PanelState::Row own = makeRow(1);
  own.self = true;
  s.rows.push_back(own);
  return s;
}

void fillHint(PanelState& state) {
  state.hint = hintLine(state);
}

bool makePreset(std::string_view name, PanelState& state) {
  for (const auto& p : kPresets) {
    if (name != p.info.name) continue;
    // The state is replaced whole, so anything set before is lost; an unknown name leaves it
    // untouched.
    state = baseState();
    p.make(state);
    finish(state);
    return true;
  }
  return false;
}

} // namespace stui::shot
