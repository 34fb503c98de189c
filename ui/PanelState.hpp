// One frame of the panel as plain values. The renderer draws from this record alone, never
// from live objects, so any panel can be drawn (and tested) without a plug-in, a host or
// the shared segment.
#pragma once

#include "stage/analysis.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace stui {

struct PanelState {
  // Every kind of hit region; the values are fixed because hover and input compare them.
  enum class Ctrl : int32_t {
    None = 0,
    Knob = 1,         // index: parameter 0..4
    Capture = 2,      // own Capture / Cancel block
    Mode = 3,         // index: mode 0..2
    Revert = 4,       // own Revert button
    Readout = 5,      // measurement readout (hint only)
    CaptureAll = 6,   // "Capture all"
    CancelAll = 7,    // "Cancel all"
    RevertAll = 8,    // "Revert all" / "Redo all"
    LockAll = 9,      // "Lock all" / "Unlock all"
    Lock = 10,        // own "Lock" / "Unlock"
    RowMode = 11,     // index: row * 3 + mode
    RowCapture = 12,  // index: row
    RowName = 13,     // index: row
    RowLock = 14,     // index: row
    RenameField = 15, // index: row
    List = 16,        // the whole list area, for the wheel
    Resize = 17,      // resize grip
    Filter = 18,      // the list's find field (the "Track" heading until it is used)
    Attention = 19,   // the switch that shows only rows needing attention
    ListTitle = 20,   // the list's caption note: brings the own row into view
    ScrollThumb = 21, // the scroll bar's thumb (dragged)
    ScrollTrack = 22, // the scroll bar's track: index -1 pages up, 1 down
  };

  // One instance as the list shows it.
  struct Row {
    std::string name;
    bool self = false;
    int32_t mode = 0; // stage::Mode
    int32_t listening = 0;
    float progress = 0;
    bool hasResult = false;
    int32_t soundClass = 0; // 0 none, 1 percussive, 2 sustained
    int32_t targetKind = 0; // 0 none, 1 Percussive target, 2 Sustained target
    float gainDb = 0;
    float trimDb = 0;
    bool peakHeld = false;
    bool closeCall = false;
    bool inLastAll = false;
    bool onLastAllResult = false;
    bool locked = false;
  };

  std::string name = "This instance";
  int32_t mode = static_cast<int32_t>(stage::Mode::Auto);
  int32_t listening = 0; // 1 while the own capture is armed or listening
  float progress = 0;    // sound heard / sound needed, 0..1
  bool hasResult = false;
  int32_t soundClass = 0;
  int32_t targetKind = 0;
  float rmsDb = 0;
  float peakDb = 0;
  float targetDb = 0;
  float gainDb = 0;
  float trimDb = 0;
  bool peakHeld = false;
  bool canRevert = false;
  bool closeCall = false;
  float knobValue[5] = {}; // normalised, parameters 0..4
  std::string knobText[5]; // display text with the unit label
  std::vector<Row> rows;   // every live instance, own row included
  bool canRevertAll = false;
  bool allReverted = false;
  bool locked = false;
  bool anyUnlocked = false;
  int32_t renameRow = -1; // index into rows of the open rename field, -1 when none
  std::string renameText;
  int32_t caret = 0; // byte offsets into renameText
  int32_t selStart = 0;
  int32_t selEnd = 0;
  bool caretVisible = true;
  int32_t firstRow = 0;
  int32_t visibleRows = 6; // rows the list shows: 6 at the design's proportions, more in a taller window
  int32_t totalRows = 0;   // rows before the filter; the title counts "shown of total" while filtered
  bool filtered = false;   // a filter is active: rows holds only the rows it shows
  bool attentionOnly = false;
  bool filterFocus = false; // the find field has the keyboard
  std::string filterText;   // UTF-8, at most 39 bytes
  int32_t filterCaret = 0;  // byte offsets into filterText
  int32_t filterSelStart = 0;
  int32_t filterSelEnd = 0;
  bool shared = false; // the shared segment is open
  std::string title = "Kelvorra";
  std::string hint;
  Ctrl hoverCtrl = Ctrl::None;
  int32_t hoverIndex = -1;
};

} // namespace stui
