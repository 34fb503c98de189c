// What a row command or a machine-wide command may do, decided from the rows as listed: the
// rules behind the editor's enabled controls, in one place for every poster that is not an editor
// (scripts through kelvorra-registry). A row's values come from another process, so they are read
// the way the editor reads them: listening only when the word is exactly 1, flags non-zero.
//
// Threads: any. Never allocates.
#pragma once

#include "stage/shm/Registry.hpp"

#include <cstdint>

namespace stage::shm {

constexpr bool rowListening(const kelvorra::SlotStatus& s) noexcept {
  return s.listening == 1;
}
constexpr bool rowLocked(const kelvorra::SlotStatus& s) noexcept {
  return s.locked != 0;
}

// A row's values as these rules take them: another process's record read through rowFacts, or
// values the editor already holds for its own row and its copies of the others.
struct RowFacts {
  bool listening = false;
  bool locked = false;
  bool canRevert = false;
  bool inLastAll = false;
  bool onLastAllResult = false;
};

constexpr RowFacts rowFacts(const kelvorra::SlotStatus& s) noexcept {
  return {rowListening(s), rowLocked(s), s.canRevert != 0, s.inLastAll != 0, s.onLastAllResult != 0};
}

// Why a row command would not act on a row, or None.
enum class RowRefusal : uint8_t { None, Locked, NothingToRevert };

// A locked row has no mode or capture control (only Cancel while it listens), and its track
// refuses a revert; a row without a previous result has nothing to revert. Cancel and Lock act on
// every row.
constexpr RowRefusal rowRefusal(const RowFacts& r, Cmd cmd) noexcept {
  switch (cmd) {
  case Cmd::SetMode:
  case Cmd::Capture:
    return r.locked ? RowRefusal::Locked : RowRefusal::None;
  case Cmd::Revert:
    if (r.locked) return RowRefusal::Locked;
    return r.canRevert ? RowRefusal::None : RowRefusal::NothingToRevert;
  case Cmd::None:
  case Cmd::Cancel:
  case Cmd::Lock:
    break;
  }
  return RowRefusal::None;
}

constexpr RowRefusal rowRefusal(const kelvorra::SlotStatus& s, Cmd cmd) noexcept {
  return rowRefusal(rowFacts(s), cmd);
}

// The machine-wide buttons over a listed set of rows: Capture all needs an unlocked row, Cancel
// all a listening one, Revert all an unlocked row staged by the last Capture all; it is Redo all
// when every such row has been reverted.
struct AllFlags {
  bool anyUnlocked = false;
  bool anyListening = false;
  bool canRevertAll = false;
  bool allReverted = false;
  bool anyOnResult = false; // an unlocked row of the last Capture all still on its result

  // Counts one more listed row in.
  constexpr void add(const RowFacts& r) noexcept {
    anyUnlocked = anyUnlocked || !r.locked;
    anyListening = anyListening || r.listening;
    if (r.inLastAll && !r.locked) {
      canRevertAll = true;
      anyOnResult = anyOnResult || r.onLastAllResult;
    }
    allReverted = canRevertAll && !anyOnResult;
  }
};

constexpr AllFlags allFlags(const LiveSlot* rows, int count) noexcept {
  AllFlags f;
  for (int r = 0; r < count; ++r) f.add(rowFacts(rows[r].status));
  return f;
}

// A row that Revert all (redo false) or Redo all (redo true) changes: unlocked, staged by the last
// Capture all, and that capture's result in place (revert) or reverted (redo).
constexpr bool revertAllChanges(const RowFacts& r, bool redo) noexcept {
  return r.inLastAll && !r.locked && r.onLastAllResult != redo;
}

constexpr bool revertAllChanges(const kelvorra::SlotStatus& s, bool redo) noexcept {
  return revertAllChanges(rowFacts(s), redo);
}

} // namespace stage::shm
