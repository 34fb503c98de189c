// Named panel states covering what the panel can show, for kelvorra-shot, the pixel and
// golden-image tests and the benchmark. Plain data: no plug-in, host or segment involved.
#pragma once

#include "ui/PanelState.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace stui::shot {

struct PresetInfo {
  const char* name;
  const char* what;
};

// Every preset, in a fixed order.
const std::vector<PresetInfo>& presets();

// Fills state from a preset; false for an unknown name. May allocate.
bool makePreset(std::string_view name, PanelState& state);

// The state a fresh instance shows: parameters at their defaults, one own row, shared.
PanelState baseState();

// Knob k set to a parameter value, with its normalised position and display text.
void setKnob(PanelState& state, int k, double value);

// A row for instance number n (1-based slot number), not captured.
PanelState::Row makeRow(int n, const char* name = nullptr);

// The hint line the editor shows for the state's hover: the control's hint, else the
// general one for a shared or an isolated host.
void fillHint(PanelState& state);

} // namespace stui::shot
