// Pointer, keyboard and renaming: input resolved against the regions of the frame on screen and
// the row references of the last built state, so every action addresses what the user saw.
// [editor] Everything here runs on the editor thread.
#include "ui/KelvorraUI.hpp"

#include "core/Kelvorra.hpp"
#include "stage/shm/Registry.hpp"
#include "stage/shm/RowRules.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

using Cmd = stage::shm::Cmd;

static_assert(stui::kVisibleRows == kelvorra::kEditorListRows &&
                  stui::kMaxListRows == kelvorra::kEditorListMaxRows &&
                  stui::kRowPitch == float(kelvorra::kEditorRowPitch),
              "the plug-in's size rules and the list's rows agree");

namespace {

int64_t nowSeconds() noexcept {
  return int64_t(std::time(nullptr));
}

bool isContinuation(char c) noexcept {
  return (uint8_t(c) & 0xC0) == 0x80;
}
bool isControl(char c) noexcept {
  return uint8_t(c) < 0x20 || uint8_t(c) == 0x7F;
}

// What a key did to a text field.
enum class Edit { Ignored, Done, Enter, Escape };

// The editing keys of the rename and find fields, on a UTF-8 text of at most kMaxNameBytes with a
// caret and an anchor (byte offsets; a selection lies between them).
Edit editKey(std::string& text, int32_t& caret, int32_t& anchor, uint32_t key, uint32_t modifiers) {
  const int32_t length = int32_t(text.size());
  caret = std::clamp(caret, 0, length);
  anchor = std::clamp(anchor, 0, length);
  const bool shift = (modifiers & KelvorraUI::kModShift) != 0;
  const bool hasSelection = caret != anchor;
  const int32_t selStart = std::min(caret, anchor), selEnd = std::max(caret, anchor);
  // One character back or forward from p, stepping over continuation bytes.
  const auto back = [&](int32_t p) {
    if (p <= 0) return 0;
    --p;
    while (p > 0 && isContinuation(text[size_t(p)])) --p;
    return p;
  };
  const auto forward = [&](int32_t p) {
    if (p >= length) return length;
    ++p;
    while (p < length && isContinuation(text[size_t(p)])) ++p;
    return p;
  };
  const auto deleteSelection = [&] {
    text.erase(size_t(selStart), size_t(selEnd - selStart));
    caret = anchor = selStart;
  };

  switch (key) {
  case KelvorraUI::kKeyBackspace:
    if (hasSelection) {
      deleteSelection();
    } else if (caret > 0) {
      const int32_t p = back(caret);
      text.erase(size_t(p), size_t(caret - p));
      caret = anchor = p;
    }
    return Edit::Done;
  case KelvorraUI::kKeyDelete:
    if (hasSelection) {
      deleteSelection();
    } else if (caret < length) {
      const int32_t q = forward(caret);
      text.erase(size_t(caret), size_t(q - caret));
      anchor = caret;
    }
    return Edit::Done;
  case KelvorraUI::kKeyLeft:
    if (shift)
      caret = back(caret);
    else if (hasSelection)
      caret = anchor = selStart;
    else
      caret = anchor = back(caret);
    return Edit::Done;
  case KelvorraUI::kKeyRight:
    if (shift)
      caret = forward(caret);
    else if (hasSelection)
      caret = anchor = selEnd;
    else
      caret = anchor = forward(caret);
    return Edit::Done;
  case KelvorraUI::kKeyHome:
    caret = 0;
    if (!shift) anchor = 0;
    return Edit::Done;
  case KelvorraUI::kKeyEnd:
    caret = length;
    if (!shift) anchor = length;
    return Edit::Done;
  case KelvorraUI::kKeyReturn:
  case KelvorraUI::kKeyLineFeed:
    return Edit::Enter;
  case KelvorraUI::kKeyEscape:
    return Edit::Escape;
  default:
    break;
  }
  if (modifiers & KelvorraUI::kModCtrl) {
    if (key != 'a' && key != 'A') return Edit::Ignored; // the host's shortcuts stay the host's
    anchor = 0;
    caret = length;
    return Edit::Done;
  }
  // Characters arrive as text input; their key presses are the field's too. Tab, the arrows up
  // and down and the function keys are not.
  return key >= 0x20 && key < KelvorraUI::kKeyFirstSpecial ? Edit::Done : Edit::Ignored;
}

// Inserts text input at the caret (over a selection), refused whole when the result would pass
// kMaxNameBytes; control bytes are dropped. True when it was a field's text (even if refused).
bool insertText(std::string& text, int32_t& caret, int32_t& anchor, const char* utf8) {
  if (!utf8 || isControl(utf8[0])) return false;
  std::string added;
  for (const char* c = utf8; *c; ++c)
    if (!isControl(*c)) added += *c;
  if (added.empty()) return true;
  const int32_t length = int32_t(text.size()), n = int32_t(added.size());
  caret = std::clamp(caret, 0, length);
  anchor = std::clamp(anchor, 0, length);
  const int32_t selStart = std::min(caret, anchor), selEnd = std::max(caret, anchor);
  // Text that does not fit is refused whole, never cut.
  if (length - (selEnd - selStart) + n > KelvorraUI::kMaxNameBytes) return true;
  text.erase(size_t(selStart), size_t(selEnd - selStart));
  text.insert(size_t(selStart), added);
  caret = anchor = selStart + n;
  return true;
}

bool isListCtrl(stui::PanelState::Ctrl c) noexcept {
  using C = stui::PanelState::Ctrl;
  return c == C::RowMode || c == C::RowCapture || c == C::RowName || c == C::RowLock || c == C::RenameField ||
         c == C::List || c == C::ScrollThumb || c == C::ScrollTrack;
}

} // namespace

const stui::Hit* KelvorraUI::hitAtWindow(float x, float y) const {
  return stui::hitAt(hits, (x - offsetX) / scale, (y - offsetY) / scale);
}

bool KelvorraUI::lastClickWasRecent(uint32_t ms, float x, float y) {
  const bool dbl = std::fabs(x - lastClickX) < kDoubleClickPx && std::fabs(y - lastClickY) < kDoubleClickPx &&
                   lastClickMs != 0 && uint32_t(ms - lastClickMs) < kDoubleClickMs;
  lastClickMs = dbl ? 0 : ms; // a third quick press starts anew
  lastClickX = x;
  lastClickY = y;
  return dbl;
}

void KelvorraUI::onPress(float x, float y, bool doubleClick) {
  if (!plugin) return;
  const stui::Hit* hit = hitAtWindow(x, y);
  // A press anywhere but on the find field ends its typing (the filter stays).
  if (filterFocus && (!hit || hit->ctrl != Ctrl::Filter)) focusFilter(false);
  if (!hit) {
    if (renaming) endRename(true);
    return;
  }
  if (renaming) {
    if (hit->ctrl == Ctrl::RenameField) {
      caret = anchor = int32_t(editText.size());
      grabKeyboard(); // the host may have taken the keyboard while the field was open
      return;
    }
    endRename(true); // a press elsewhere applies the name, then acts
  }

  const int32_t index = hit->index;
  const stage::shm::Client& client = plugin->client;
  switch (hit->ctrl) {
  case Ctrl::Knob: {
    const iplug::IParam* p = plugin->GetParam(index);
    if (!hit->drag || !p) break;
    if (doubleClick) {
      plugin->BeginInformHostOfParamChange(index);
      setParamFromUI(index, float(p->GetDefault(true)));
      plugin->EndInformHostOfParamChange(index);
    } else {
      dragParam = index;
      knobDrag = true;
      dragStartY = y;
      dragStartValue = float(p->GetNormalized()); // within 0..1
      plugin->BeginInformHostOfParamChange(index);
    }
    break;
  }
  case Ctrl::Capture:
    plugin->requestCapture();
    break;
  case Ctrl::Mode:
    plugin->setMode(stage::clampMode(index));
    break;
  case Ctrl::Revert:
    plugin->revert();
    break;
  case Ctrl::CaptureAll:
    if (listFiltered)
      actOnShown(Cmd::Capture);
    else
      stage::shm::postCaptureAll(client, nowSeconds());
    break;
  case Ctrl::CancelAll:
    if (listFiltered)
      actOnShown(Cmd::Cancel);
    else
      stage::shm::postCancelAll(client);
    break;
  case Ctrl::RevertAll: {
    stui::PanelState fresh; // Revert all or Redo all, as the list stands at this moment
    buildState(fresh);
    if (fresh.filtered)
      actOnShown(Cmd::Revert, fresh.allReverted);
    else
      stage::shm::postRevertAll(client, fresh.allReverted);
    break;
  }
  case Ctrl::LockAll:
    lockAll(anyUnlockedNow());
    break;
  case Ctrl::Lock:
    plugin->setLocked(!plugin->locked());
    break;
  case Ctrl::RowMode:
    if (index >= 0) rowCommand(index / 3, Cmd::SetMode, uint32_t(index % 3));
    break;
  case Ctrl::RowCapture: {
    const bool listening =
        index >= 0 && size_t(index) < rowRefs.size() && rowRefs[size_t(index)].listening == 1;
    rowCommand(index, listening ? Cmd::Cancel : Cmd::Capture, 0);
    break;
  }
  case Ctrl::RowName:
    if (doubleClick) beginRename(index);
    break;
  case Ctrl::RowLock: {
    const bool locked = index >= 0 && size_t(index) < rowRefs.size() && rowRefs[size_t(index)].locked;
    rowCommand(index, Cmd::Lock, locked ? 0 : 1);
    break;
  }
  case Ctrl::Resize:
    if (plugin->hostTakesUIThreadResize()) {
      resizeDrag = true;
      resizeLastW = resizeLastH = 0;
      resizeStartX = x;
      resizeStartScale = scale;
      resizeStartY = y;
      resizeStartRows = listRows;
    }
    break;
  case Ctrl::Filter:
    if (filterFocus) {
      filterCaret = filterAnchor = int32_t(filterText.size());
      grabKeyboard(); // the host may have taken the keyboard while the field was open
    } else {
      focusFilter(true);
    }
    break;
  case Ctrl::Attention:
    attentionOnly = !attentionOnly;
    break;
  case Ctrl::ListTitle:
    revealOwnRow();
    break;
  case Ctrl::ScrollThumb:
    thumbDrag = true;
    thumbStartY = y;
    thumbStartRow = std::clamp(firstRow, 0, std::max(listCount - listRows, 0));
    break;
  case Ctrl::ScrollTrack: // a page towards the press
    firstRow = std::clamp(firstRow, 0, std::max(listCount - listRows, 0)) + (index < 0 ? -1 : 1) * listRows;
    break;
  case Ctrl::None:
  case Ctrl::Readout:
  case Ctrl::RenameField:
  case Ctrl::List:
    break;
  }
}

void KelvorraUI::onDrag(float x, float y, bool fine) {
  if (resizeDrag) {
    if (!plugin) return;
    const float s = (x - resizeStartX) / stui::kPanelW + resizeStartScale; // horizontal: the scale
    int32_t w = kelvorra::kEditorMinWidth;
    if (s > kMaxScale)
      w = kelvorra::kEditorMaxWidth;
    else if (s >= kMinScale)
      w = std::max(1, int32_t(s * stui::kPanelW));
    // Vertical: whole rows more or fewer, at the scale the drag started with; the window is made
    // exactly as tall as the rows need, so no bars appear.
    const float rowPx = stui::kRowPitch * std::max(resizeStartScale, 0.1f);
    const int32_t rows = std::clamp(resizeStartRows + int32_t(std::lround((y - resizeStartY) / rowPx)),
                                    stui::kVisibleRows, stui::kMaxListRows);
    const int32_t h =
        kelvorra::editorHeightFor(w) +
        int32_t(std::lround(double(stui::kRowPitch) * (rows - stui::kVisibleRows) * w / stui::kPanelW));
    if (std::abs(w - resizeLastW) <= 5 && std::abs(h - resizeLastH) <= 5) return;
    resizeLastW = w;
    resizeLastH = h;
    plugin->requestEditorResize(w, h);
    resizeChild(w, h); // the panel follows the pointer without waiting for the host
    return;
  }
  if (knobDrag && plugin && dragParam >= 0) {
    // Always from the press position, so no error accumulates over the drag.
    float d = (dragStartY - y) / std::max(scale, 0.1f) / kKnobTravel;
    if (fine) d *= kFineFactor;
    setParamFromUI(dragParam, std::clamp(dragStartValue + d, 0.0f, 1.0f));
    return;
  }
  if (thumbDrag) {
    // From the press position, in whole rows: the thumb's travel spans every first row.
    const stui::ScrollBar bar = stui::scrollBarOf(listCount, listRows, thumbStartRow);
    if (bar.maxScroll <= 0 || bar.travel <= 0) return;
    const float moved = (y - thumbStartY) / std::max(scale, 0.1f);
    firstRow = thumbStartRow + int32_t(std::lround(moved * float(bar.maxScroll) / bar.travel));
  }
}

void KelvorraUI::onRelease() {
  if (resizeDrag) {
    resizeDrag = false;
    return;
  }
  if (thumbDrag) {
    thumbDrag = false;
    return;
  }
  if (knobDrag) {
    if (dragParam >= 0 && plugin) plugin->EndInformHostOfParamChange(dragParam);
    knobDrag = false;
    dragParam = -1;
  }
}

void KelvorraUI::onMotion(float x, float y) {
  const stui::Hit* hit = hitAtWindow(x, y);
  hoverCtrl = hit ? hit->ctrl : Ctrl::None;
  hoverIndex = hit ? hit->index : -1;
  overList = hit && isListCtrl(hit->ctrl);
}

void KelvorraUI::onScroll(float x, float y, float dy) {
  const stui::Hit* hit = hitAtWindow(x, y);
  if (!hit || !isListCtrl(hit->ctrl) || !std::isfinite(dy)) return;
  // A notch (dy 1) moves kWheelRows rows; a touchpad's fractions add up to whole rows. The
  // remainder is dropped when the direction turns, so a reversal answers at once.
  if ((wheelRows > 0 && dy > 0) || (wheelRows < 0 && dy < 0)) wheelRows = 0;
  wheelRows -= std::clamp(dy, -100.0f, 100.0f) * kWheelRows;
  const float whole = std::trunc(wheelRows);
  wheelRows -= whole;
  // Held to the list first, so a wheel spun past an end does not have to be wound back.
  firstRow = std::clamp(firstRow, 0, std::max(listCount - listRows, 0)) + int32_t(whole);
}

void KelvorraUI::setParamFromUI(int32_t param, float normalised) {
  if (!plugin) return;
  iplug::IParam* p = plugin->GetParam(param);
  if (!p) return;
  // The knob moves in the steps its readout shows (the parameter itself is continuous, so a
  // host's value between steps is kept), and a reset lands exactly on the default.
  p->Set(p->SnapToStep(p->FromNormalized(normalised)));
  plugin->SendParameterValueFromUI(param, p->GetNormalized());
}

void KelvorraUI::rowCommand(int32_t row, Cmd cmd, uint32_t arg) {
  if (!plugin || row < 0 || size_t(row) >= rowRefs.size()) return;
  const RowRef& ref = rowRefs[size_t(row)];
  if (ref.self) {
    switch (cmd) {
    case Cmd::SetMode:
      plugin->setMode(stage::clampMode(int32_t(std::min<uint32_t>(arg, 2))));
      break;
    case Cmd::Capture:
      plugin->requestCapture();
      break;
    case Cmd::Cancel:
      plugin->requestCancel();
      break;
    case Cmd::Revert:
      plugin->revert();
      break;
    case Cmd::Lock:
      plugin->setLocked(arg != 0);
      break;
    case Cmd::None:
      break;
    }
    return;
  }
  // Dropped by the registry when the segment is closed or the slot changed hands since listing.
  stage::shm::postCommand(plugin->client, ref.slot, ref.owner, cmd, uint8_t(std::min<uint32_t>(arg, 255)));
}

void KelvorraUI::actOnShown(Cmd cmd, bool redo) {
  if (!plugin) return;
  // Indexes stay valid: row commands never rebuild rowRefs.
  for (size_t r = 0; r < rowRefs.size(); ++r) {
    const RowRef& ref = rowRefs[r];
    const stage::shm::RowFacts facts{.listening = ref.listening == 1,
                                     .locked = ref.locked,
                                     .inLastAll = ref.inLastAll,
                                     .onLastAllResult = ref.onLastAllResult};
    bool act = false;
    switch (cmd) {
    case Cmd::Capture: // a listening row would take it as a cancel
      act = !facts.listening && stage::shm::rowRefusal(facts, cmd) == stage::shm::RowRefusal::None;
      break;
    case Cmd::Cancel: // a lock never stops a cancel, as with Cancel all
      act = facts.listening;
      break;
    case Cmd::Revert: // the rows the last Capture all staged, back or forth as Revert all would
      act = stage::shm::revertAllChanges(facts, redo);
      break;
    default:
      break;
    }
    if (act) rowCommand(int32_t(r), cmd, 0);
  }
}

void KelvorraUI::lockAll(bool lock) {
  if (!plugin) return;
  for (const RowRef& ref : rowRefs) {
    if (ref.self)
      plugin->setLocked(lock);
    else if (ref.slot >= 0)
      stage::shm::postCommand(plugin->client, ref.slot, ref.owner, Cmd::Lock, lock ? 1 : 0);
  }
}

bool KelvorraUI::anyUnlockedNow() const {
  return std::any_of(rowRefs.begin(), rowRefs.end(), [](const RowRef& r) { return !r.locked; });
}

// ---- the rename field ------------------------------------------------------------------------------

void KelvorraUI::beginRename(int32_t row) {
  if (!plugin || row < 0 || size_t(row) >= rowRefs.size()) return;
  stui::PanelState fresh;
  buildState(fresh);
  if (size_t(row) >= fresh.rows.size()) return;
  renameTarget = rowRefs[size_t(row)];
  renaming = true;
  originalName = fresh.rows[size_t(row)].name;
  editText = originalName;
  caret = int32_t(editText.size()); // the whole name selected: typing replaces it
  anchor = 0;
  grabKeyboard();
}

void KelvorraUI::endRename(bool apply) {
  if (!renaming) return;
  const std::string t = kelvorra::trimSpacesAndTabs(editText);
  renaming = false;
  editText.clear();
  caret = anchor = 0;
  releaseKeyboard();
  if (!apply || !plugin) return;
  if (t == kelvorra::trimSpacesAndTabs(originalName)) return; // unchanged: nothing to send
  if (renameTarget.self)
    plugin->setUserName(t); // empty gives the host's name back
  else
    stage::shm::writeRename(plugin->client, renameTarget.slot, renameTarget.owner, t.c_str(), nowSeconds());
}

void KelvorraUI::closeFieldOnUIThread() {
  endRename(false);
  focusFilter(false); // the filter stays; the keyboard goes back
  resizeDrag = false;
  onRelease(); // ends an open knob gesture or a thumb drag
}

bool KelvorraUI::onKey(uint32_t key, uint32_t modifiers) {
  if (renaming) {
    switch (editKey(editText, caret, anchor, key, modifiers)) {
    case Edit::Enter:
      endRename(true);
      return true;
    case Edit::Escape:
      endRename(false);
      return true;
    case Edit::Done:
      return true;
    case Edit::Ignored:
      return false;
    }
    return false;
  }
  if (filterFocus) {
    switch (editKey(filterText, filterCaret, filterAnchor, key, modifiers)) {
    case Edit::Enter: // keeps the filter, gives the keyboard back
      focusFilter(false);
      return true;
    case Edit::Escape: // clears it: every row again
      filterText.clear();
      filterCaret = filterAnchor = 0;
      focusFilter(false);
      return true;
    case Edit::Done:
      return true;
    case Edit::Ignored:
      return false;
    }
    return false;
  }
  // Paging keys act on the list under the pointer; anywhere else they stay the host's.
  if (!overList || modifiers != 0) return false;
  const int32_t page = std::max(listRows, 1);
  switch (key) {
  case kKeyPageUp:
    firstRow = std::max(firstRow, 0) - page;
    return true;
  case kKeyPageDown:
    firstRow = std::min(firstRow, std::max(listCount - listRows, 0)) + page;
    return true;
  case kKeyHome:
    firstRow = 0;
    return true;
  case kKeyEnd:
    firstRow = listCount; // the next build clamps it to the last page
    return true;
  default:
    return false;
  }
  return true;
}

bool KelvorraUI::onText(const char* utf8) {
  if (renaming) return insertText(editText, caret, anchor, utf8);
  if (filterFocus) return insertText(filterText, filterCaret, filterAnchor, utf8);
  return false;
}

void KelvorraUI::focusFilter(bool focus) {
  if (focus == filterFocus) {
    if (focus) grabKeyboard(); // the host may have taken the keyboard meanwhile
    return;
  }
  filterFocus = focus;
  if (focus) {
    filterCaret = int32_t(filterText.size());
    filterAnchor = 0; // the whole text selected: typing replaces it
    grabKeyboard();
  } else if (!renaming) {
    releaseKeyboard();
  }
}
