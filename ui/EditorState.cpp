// Building the panel state: the own instance from its parameters and snapshot, every live slot of
// the shared segment (values from other processes are sanitised here, never trusted), and the
// editor's own interaction state.
#include "ui/KelvorraUI.hpp"

#include "core/Kelvorra.hpp"
#include "stage/shm/Registry.hpp"
#include "stage/shm/RowRules.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

using stui::PanelState;

namespace {

// A gain another instance published: finite and within -60..60 dB, else 0.
float sanitisedDb(float v) noexcept {
  return std::isfinite(v) ? std::clamp(v, -60.0f, 60.0f) : 0.0f;
}

// Progress another instance published: finite and not negative, capped at 1, else 0.
float sanitisedProgress(float v) noexcept {
  return std::isfinite(v) && v >= 0 ? std::min(v, 1.0f) : 0.0f;
}

int32_t clampEnum(uint32_t v) noexcept {
  const int32_t s = int32_t(v); // a word of -1 is -1, not four billion
  return std::clamp(s, 0, 2);
}

// One row from another instance's published status, written over a row of an earlier frame so
// that its name's storage is reused.
void fillFromRecord(PanelState::Row& row, const kelvorra::SlotStatus& st) {
  row.name.assign(st.name, strnlen(st.name, 39)); // the 40th byte always counts as NUL
  row.self = false;
  row.mode = clampEnum(st.mode);
  row.listening = st.listening == 1 ? 1 : 0;
  row.progress = sanitisedProgress(st.progress);
  row.hasResult = st.hasResult != 0;
  row.soundClass = clampEnum(st.soundClass);
  row.targetKind = clampEnum(st.targetKind);
  row.gainDb = sanitisedDb(st.gainDb);
  row.trimDb = sanitisedDb(st.trimDb);
  row.peakHeld = st.peakHeld != 0;
  row.closeCall = st.closeCall != 0;
  row.inLastAll = st.inLastAll != 0;
  row.onLastAllResult = st.onLastAllResult != 0;
  row.locked = st.locked != 0;
}

// The own row, from the live values already in the state (not the published ones).
void fillOwnRow(PanelState::Row& row, const PanelState& state, const Snapshot& s) {
  row.name = s.name;
  row.self = true;
  row.mode = state.mode;
  row.listening = state.listening;
  row.progress = state.progress;
  row.hasResult = state.hasResult;
  row.soundClass = state.soundClass;
  row.targetKind = state.targetKind;
  row.gainDb = state.gainDb;
  row.trimDb = state.trimDb;
  row.peakHeld = state.peakHeld;
  row.closeCall = state.closeCall;
  row.inLastAll = s.inLastAll;
  row.onLastAllResult = s.onLastAllResult;
  row.locked = state.locked;
}

// The next row of the list being built: one left in the state by an earlier frame, else a new one.
PanelState::Row& nextRow(PanelState& state, size_t& used) {
  if (used == state.rows.size()) state.rows.emplace_back();
  return state.rows[used++];
}

} // namespace

// A row whose owner is mid-write (every read met the write) keeps the status this editor last
// read from that slot and owner: a row that blinked out for a frame would shift the list, and a
// fresh state built for a click would decide on a list without it (Redo all posted as Revert
// all). Fresh reads are remembered. False when there is nothing to keep.
bool KelvorraUI::keptStatus(stage::shm::LiveSlot& row) {
  LastRead& last = lastRead[size_t(row.slot)];
  if (!row.unread) {
    last = LastRead{row.owner, row.status};
    return true;
  }
  if (last.owner != row.owner) return false;
  row.status = last.status;
  return true;
}

void KelvorraUI::buildState(PanelState& state) {
  buildState(state, int64_t(std::time(nullptr)));
}

void KelvorraUI::buildState(PanelState& state, int64_t now) {
  // Knobs: the parameters are atomic, read without a lock.
  for (int i = 0; i < 5; ++i) {
    const iplug::IParam* p = plugin->GetParam(i);
    if (!p) continue;
    state.knobValue[i] = float(p->GetNormalized()); // within 0..1, NaN never stored
    std::string text;
    p->GetDisplay(text);
    if (const char* label = p->GetLabel(); label && *label) {
      text += ' ';
      text += label;
    }
    state.knobText[i] = std::move(text);
  }

  // The own instance, from one consistent snapshot.
  const Snapshot s = plugin->snapshot();
  state.name = s.name;
  state.mode = int32_t(s.mode);
  state.listening = int32_t(s.listening);
  state.progress = s.progress;
  state.trimDb = float(s.trimDb);
  state.canRevert = s.canRevert;
  state.locked = s.locked;
  state.hasResult = s.result.ok;
  state.soundClass = int32_t(s.result.soundClass);
  state.targetKind = int32_t(s.result.targetKind);
  state.rmsDb = float(s.result.rmsDb);
  state.peakDb = float(s.result.peakDb);
  state.targetDb = float(s.result.targetDb);
  state.peakHeld = s.result.peakHeld;
  state.gainDb = float(s.stagedGainDb);
  state.closeCall = state.hasResult && stage::isCloseCall(s.result.fill, s.result.spread);

  // Every live slot, in slot order.
  rowRefs.clear();
  const stage::shm::Client& client = plugin->client;
  state.shared = client.isOpen();
  bool ownListed = false;
  // The rows a state of an earlier frame holds are written over (see buildFrame): a list of
  // hundreds of rows is not allocated anew every turn.
  size_t used = 0;
  if (state.shared && client.mapped()) {
    stage::shm::LiveSlot live[stage::shm::kMaxInstances];
    const int n = stage::shm::readLiveSlots(client, now, live, stage::shm::Busy::List);
    const int own = client.slotIndex();
    if (state.rows.capacity() < size_t(n) + 1) state.rows.reserve(size_t(n) + 1);
    for (int r = 0; r < n; ++r) {
      const bool self = live[r].slot == own && own >= 0;
      if (!self && !keptStatus(live[r])) continue; // mid-write and never read: not listed yet
      PanelState::Row& row = nextRow(state, used);
      if (self)
        fillOwnRow(row, state, s);
      else
        fillFromRecord(row, live[r].status);
      ownListed |= self;
      rowRefs.push_back(RowRef{live[r].slot, live[r].owner, self, row.listening, row.locked, row.inLastAll,
                               row.onLastAllResult});
    }
  }
  // The own row is always there, exactly once: first when the segment did not list it.
  if (!ownListed) {
    PanelState::Row& row = nextRow(state, used);
    fillOwnRow(row, state, s);
    rowRefs.insert(rowRefs.begin(),
                   RowRef{-1, 0, true, row.listening, row.locked, row.inLastAll, row.onLastAllResult});
    std::rotate(state.rows.begin(), state.rows.begin() + std::ptrdiff_t(used - 1),
                state.rows.begin() + std::ptrdiff_t(used));
  }
  state.rows.resize(used); // rows a larger list left behind

  // The filter keeps the rows it matches, in their order.
  state.totalRows = int32_t(used);
  state.filtered = !filterText.empty() || attentionOnly;
  if (state.filtered) {
    size_t kept = 0;
    for (size_t r = 0; r < used; ++r) {
      const PanelState::Row& row = state.rows[r];
      if (!stui::nameMatches(row.name, filterText) || (attentionOnly && !stui::needsAttention(row))) continue;
      if (kept != r) {
        std::swap(state.rows[kept], state.rows[r]);
        rowRefs[kept] = rowRefs[r];
      }
      ++kept;
    }
    state.rows.resize(kept);
    rowRefs.resize(kept);
  }
  // Another filter starts at the top of what it shows.
  if (filterText != builtFilter || attentionOnly != builtAttention) {
    builtFilter = filterText;
    builtAttention = attentionOnly;
    firstRow = 0;
  }
  listFiltered = state.filtered;
  state.attentionOnly = attentionOnly;
  state.filterFocus = filterFocus;
  state.filterText = filterText;
  if (filterFocus) {
    const int32_t n = int32_t(filterText.size());
    state.filterCaret = std::clamp(filterCaret, 0, n);
    state.filterSelStart = std::clamp(std::min(filterCaret, filterAnchor), 0, n);
    state.filterSelEnd = std::clamp(std::max(filterCaret, filterAnchor), 0, n);
  }

  // A taller window shows more rows.
  const int32_t visible = stui::listRowsFor(viewW, viewH);
  state.visibleRows = visible;

  // List flags, over the rows shown, by the rules every poster uses.
  stage::shm::AllFlags flags;
  for (const PanelState::Row& row : state.rows)
    flags.add({.listening = row.listening == 1,
               .locked = row.locked,
               .inLastAll = row.inLastAll,
               .onLastAllResult = row.onLastAllResult});
  state.canRevertAll = flags.canRevertAll;
  state.allReverted = flags.allReverted;
  state.anyUnlocked = flags.anyUnlocked;

  // The rename field follows its row; a row that has gone closes it unapplied.
  if (renaming) {
    int32_t index = -1;
    for (size_t r = 0; r < rowRefs.size() && index < 0; ++r) {
      const RowRef& ref = rowRefs[r];
      if (renameTarget.self ? ref.self : (ref.slot == renameTarget.slot && ref.owner == renameTarget.owner))
        index = int32_t(r);
    }
    if (index < 0) {
      endRename(false);
    } else {
      state.renameRow = index;
      state.renameText = editText;
      state.caret = caret;
      state.selStart = std::min(anchor, caret);
      state.selEnd = std::max(anchor, caret);
      state.caretVisible = (blinkCounter / std::max(blinkFrames, 1)) % 2 == 0;
      ++blinkCounter;
      if (firstRow > index)
        firstRow = index;
      else if (firstRow + visible <= index)
        firstRow = index - (visible - 1);
    }
  }

  // The own row into view (on opening, or the title pressed). Until the segment lists it the
  // fallback row stands first, so the request waits for the listed one.
  if (revealOwn) {
    for (size_t r = 0; r < rowRefs.size(); ++r) {
      if (!rowRefs[r].self) continue;
      const int32_t index = int32_t(r);
      if (firstRow > index)
        firstRow = index;
      else if (firstRow + visible <= index)
        firstRow = index - (visible - 1);
      break;
    }
    // A segment that never lists it (its heartbeat stale) must not hold the list there for good.
    if (ownListed || !state.shared || ++revealTurns > kRevealTurns) revealOwn = false;
  }

  firstRow = std::max(0, std::min(firstRow, std::max(0, int32_t(state.rows.size()) - visible)));
  state.firstRow = firstRow;
  listRows = visible;
  listCount = int32_t(state.rows.size());

  state.hoverCtrl = hoverCtrl;
  state.hoverIndex = hoverIndex;

  state.hint = stui::hintLine(state);
  // Alone because the registry was refused or could not be opened: the hint says why; with no
  // reason recorded it keeps the usual words.
  if (!state.shared && !stui::hintFor(state, hoverCtrl, hoverIndex))
    if (std::string why = stage::shm::shortHint(client.failure()); !why.empty()) state.hint = std::move(why);

  state.title = "Kelvorra";
}

// ---- comparing built states --------------------------------------------------------------------

namespace stui {

namespace {
// Floats by their bits: the same bits draw the same pixels, and a NaN equals itself.
bool same(float a, float b) noexcept {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

bool sameRow(const PanelState::Row& a, const PanelState::Row& b) {
  return a.name == b.name && a.self == b.self && a.mode == b.mode && a.listening == b.listening &&
         same(a.progress, b.progress) && a.hasResult == b.hasResult && a.soundClass == b.soundClass &&
         a.targetKind == b.targetKind && same(a.gainDb, b.gainDb) && same(a.trimDb, b.trimDb) &&
         a.peakHeld == b.peakHeld && a.closeCall == b.closeCall && a.inLastAll == b.inLastAll &&
         a.onLastAllResult == b.onLastAllResult && a.locked == b.locked;
}
} // namespace

// A field added to the state must be compared here too; the sizes catch one that is not.
static_assert(sizeof(PanelState::Row) == sizeof(std::string) + 48, "compare every Row field in sameRow");
static_assert(sizeof(PanelState) == 10 * sizeof(std::string) + sizeof(std::vector<PanelState::Row>) + 136,
              "compare every PanelState field in samePanel");

bool samePanel(const PanelState& a, const PanelState& b) {
  if (!(a.name == b.name && a.mode == b.mode && a.listening == b.listening && same(a.progress, b.progress) &&
        a.hasResult == b.hasResult && a.soundClass == b.soundClass && a.targetKind == b.targetKind &&
        same(a.rmsDb, b.rmsDb) && same(a.peakDb, b.peakDb) && same(a.targetDb, b.targetDb) &&
        same(a.gainDb, b.gainDb) && same(a.trimDb, b.trimDb) && a.peakHeld == b.peakHeld &&
        a.canRevert == b.canRevert && a.closeCall == b.closeCall))
    return false;
  for (int i = 0; i < 5; ++i)
    if (!same(a.knobValue[i], b.knobValue[i]) || a.knobText[i] != b.knobText[i]) return false;
  if (a.rows.size() != b.rows.size()) return false;
  for (size_t r = 0; r < a.rows.size(); ++r)
    if (!sameRow(a.rows[r], b.rows[r])) return false;
  return a.canRevertAll == b.canRevertAll && a.allReverted == b.allReverted && a.locked == b.locked &&
         a.anyUnlocked == b.anyUnlocked && a.renameRow == b.renameRow && a.renameText == b.renameText &&
         a.caret == b.caret && a.selStart == b.selStart && a.selEnd == b.selEnd &&
         a.caretVisible == b.caretVisible && a.firstRow == b.firstRow && a.shared == b.shared &&
         a.title == b.title && a.hint == b.hint && a.hoverCtrl == b.hoverCtrl &&
         a.hoverIndex == b.hoverIndex && a.visibleRows == b.visibleRows && a.totalRows == b.totalRows &&
         a.filtered == b.filtered && a.attentionOnly == b.attentionOnly && a.filterFocus == b.filterFocus &&
         a.filterText == b.filterText && a.filterCaret == b.filterCaret &&
         a.filterSelStart == b.filterSelStart && a.filterSelEnd == b.filterSelEnd;
}

} // namespace stui
