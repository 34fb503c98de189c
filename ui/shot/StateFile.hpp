// Field assignments applied to a panel state, one per line, for states no preset covers:
//
//   # comment
//   preset = staged            start over from a preset
//   progress = 0.6
//   hoverCtrl = RowMode        an enumerator name or its number
//   knobText[3] = "-3.0 dB"    strings may be quoted, with \" \\ \n \t and \xHH escapes
//   rows = 8                   resize the list; new rows are "Instance N", not captured
//   rows[2].locked = true
//
// Booleans are true/false/1/0. Unknown fields, indices out of range and values that do not
// parse are errors naming the line.
#pragma once

#include "ui/PanelState.hpp"

#include <string>
#include <string_view>

namespace stui::shot {

// Applies every line of text in order; stops at the first error, with the message in error
// (prefixed "source:line: "). May allocate.
bool applyAssignments(std::string_view text, std::string_view source, PanelState& state, std::string& error);

// One assignment "field = value" without the line prefix in the error.
bool applyAssignment(std::string_view line, PanelState& state, std::string& error);

// The enumerator name of a control ("RowMode"), or null.
const char* ctrlName(PanelState::Ctrl c);

} // namespace stui::shot
