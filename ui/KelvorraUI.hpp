// The editor. For now only the row reference it keeps per row of the last built panel
// state; the window, frame loop and input handling grow around it in this class.
#pragma once

#include <cstdint>

struct KelvorraUI {
  // A press between two frames addresses the rows the user saw through these, kept at the
  // same index as PanelState::rows.
  struct RowRef {
    int32_t slot = -1;  // slot index 0..63; -1 for a slotless own row
    uint64_t owner = 0; // the slot's owner id when the row was read; commands go only while it holds
    bool self = false;
    int32_t listening = 0;
    bool locked = false;
  };
};
