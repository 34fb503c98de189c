// Pointer, keyboard and renaming: input resolved against the regions of the frame on screen and
// the row references of the last built state, so every action addresses what the user saw.
// [editor] Everything here runs on the editor thread.
#include "ui/KelvorraUI.hpp"

#include "core/Kelvorra.hpp"
#include "stage/shm/Registry.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

using Cmd = stage::shm::Cmd;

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
    stage::shm::postCaptureAll(client, nowSeconds());
    break;
  case Ctrl::CancelAll:
    stage::shm::postCancelAll(client);
    break;
  case Ctrl::RevertAll: {
    stui::PanelState fresh; // Revert all or Redo all, as the list stands at this moment
    buildState(fresh);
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
    }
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
    const float s = (x - resizeStartX) / stui::kPanelW + resizeStartScale; // horizontal movement only
    int32_t w = kelvorra::kEditorMinWidth, h = kelvorra::editorHeightFor(w);
    if (s > kMaxScale) {
      w = kelvorra::kEditorMaxWidth;
      h = kelvorra::editorHeightFor(w);
    } else if (s >= kMinScale) {
      w = std::max(1, int32_t(s * stui::kPanelW));
      h = kelvorra::editorHeightFor(w);
    }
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
  }
}

void KelvorraUI::onRelease() {
  if (resizeDrag) {
    resizeDrag = false;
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
}

void KelvorraUI::onScroll(float x, float y, float dy) {
  const stui::Hit* hit = hitAtWindow(x, y);
  if (!hit) return;
  switch (hit->ctrl) {
  case Ctrl::RowMode:
  case Ctrl::RowCapture:
  case Ctrl::RowName:
  case Ctrl::RowLock:
  case Ctrl::RenameField:
  case Ctrl::List:
    // One row per event whatever the distance; the next build clamps it.
    if (dy > 0)
      --firstRow;
    else if (dy < 0)
      ++firstRow;
    break;
  default:
    break;
  }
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
  resizeDrag = false;
  onRelease(); // ends an open knob gesture
}

bool KelvorraUI::onKey(uint32_t key, uint32_t modifiers) {
  if (!renaming) return false;
  const int32_t length = int32_t(editText.size());
  caret = std::clamp(caret, 0, length);
  anchor = std::clamp(anchor, 0, length);
  const bool shift = (modifiers & kModShift) != 0;
  const bool hasSelection = caret != anchor;
  const int32_t selStart = std::min(caret, anchor), selEnd = std::max(caret, anchor);
  // One character back or forward from p, stepping over continuation bytes.
  const auto back = [&](int32_t p) {
    if (p <= 0) return 0;
    --p;
    while (p > 0 && isContinuation(editText[size_t(p)])) --p;
    return p;
  };
  const auto forward = [&](int32_t p) {
    if (p >= length) return length;
    ++p;
    while (p < length && isContinuation(editText[size_t(p)])) ++p;
    return p;
  };
  const auto deleteSelection = [&] {
    editText.erase(size_t(selStart), size_t(selEnd - selStart));
    caret = anchor = selStart;
  };

  switch (key) {
  case kKeyBackspace:
    if (hasSelection) {
      deleteSelection();
    } else if (caret > 0) {
      const int32_t p = back(caret);
      editText.erase(size_t(p), size_t(caret - p));
      caret = anchor = p;
    }
    break;
  case kKeyDelete:
    if (hasSelection) {
      deleteSelection();
    } else if (caret < length) {
      const int32_t q = forward(caret);
      editText.erase(size_t(caret), size_t(q - caret));
      anchor = caret;
    }
    break;
  case kKeyLeft:
    if (shift) {
      caret = back(caret);
    } else if (hasSelection) {
      caret = anchor = selStart;
    } else {
      caret = anchor = back(caret);
    }
    break;
  case kKeyRight:
    if (shift) {
      caret = forward(caret);
    } else if (hasSelection) {
      caret = anchor = selEnd;
    } else {
      caret = anchor = forward(caret);
    }
    break;
  case kKeyHome:
    caret = 0;
    if (!shift) anchor = 0;
    break;
  case kKeyEnd:
    caret = length;
    if (!shift) anchor = length;
    break;
  case kKeyReturn:
  case kKeyLineFeed:
    endRename(true);
    break;
  case kKeyEscape:
    endRename(false);
    break;
  case 'a':
  case 'A':
    if (modifiers & kModCtrl) {
      anchor = 0;
      caret = length;
    }
    break;
  default:
    // Characters arrive as text input: the field takes every key that types. Keys it has no use
    // for (Tab, function keys, shortcuts) are the host's.
    return (modifiers & kModCtrl) == 0 && key >= 0x20 && key < kKeyFirstSpecial;
  }
  return true;
}

void KelvorraUI::onText(const char* utf8) {
  if (!renaming || !utf8 || isControl(utf8[0])) return;
  std::string text;
  for (const char* c = utf8; *c; ++c)
    if (!isControl(*c)) text += *c;
  if (text.empty()) return;
  const int32_t length = int32_t(editText.size()), added = int32_t(text.size());
  caret = std::clamp(caret, 0, length);
  anchor = std::clamp(anchor, 0, length);
  const int32_t selStart = std::min(caret, anchor), selEnd = std::max(caret, anchor);
  // Text that does not fit is refused whole, never cut.
  if (length - (selEnd - selStart) + added > kMaxNameBytes) return;
  editText.erase(size_t(selStart), size_t(selEnd - selStart));
  editText.insert(size_t(selStart), text);
  caret = anchor = selStart + added;
}
