/*
 * Applies text made of "field = value" lines to a PanelState. applyAssignments splits the text
 * into lines, skips blank lines and '#' comments, and passes each line to applyAssignment. That
 * function handles preset, rows, rows[i].field and the knob arrays itself, and looks up every
 * other name in a table of setters. The setters are built from member pointers and parse their
 * value text strictly. Each failure leaves a message, and applyAssignments puts the source and
 * line number in front of it.
 */
#include "ui/shot/StateFile.hpp"

#include "ui/shot/Presets.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace stui::shot {

using Ctrl = PanelState::Ctrl;
using Row = PanelState::Row;

namespace {

// A name's position here is taken as its Ctrl value in both directions, by parseCtrl and by
// ctrlName.
constexpr const char* kCtrlNames[] = {
    "None",      "Knob",    "Capture", "Mode",      "Revert",     "Readout",     "CaptureAll", "CancelAll",
    "RevertAll", "LockAll", "Lock",    "RowMode",   "RowCapture", "RowName",     "RowLock",    "RenameField",
    "List",      "Resize",  "Filter",  "Attention", "ListTitle",  "ScrollThumb", "ScrollTrack"};
// Must equal the table's length; both loops use it as their bound.
constexpr int kCtrlCount = 23;

// 'text', built by appending (GCC 12 warns falsely about "'" + std::string).
std::string quoted(std::string_view v) {
  std::string s;
  s.reserve(v.size() + 2);
  s += '\'';
  s.append(v);
  s += '\'';
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool parseBool(std::string_view v, bool& out, std::string& error) {
  // The comma expression stores the value and then returns true.
  if (v == "true" || v == "1") return out = true, true;
  if (v == "false" || v == "0") return out = false, true;
  error = quoted(v) + " is not true, false, 1 or 0";
  return false;
}

bool parseInt(std::string_view v, int32_t& out, std::string& error) {
  // The whole text must be consumed, so "12x" fails; from_chars takes no leading '+', and
  // out-of-range numbers fail with an error code.
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    error = quoted(v) + " is not a whole number";
    return false;
  }
  return true;
}

bool parseFloat(std::string_view v, float& out, std::string& error) {
  const std::string s(v);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // strtod needs a terminated string, hence the copy; isfinite turns away "inf" and "nan", which
  // strtod accepts.
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(d)) {
    error = quoted(s) + " is not a finite number";
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unquoted text is taken as it stands; quoted text may carry escapes.
bool parseString(std::string_view v, std::string& out, std::string& error) {
  // Unquoted text, quotes inside included, is kept as it stands: a"b stays a"b.
  if (v.empty() || v.front() != '"') {
    out = std::string(v);
    return true;
  }
  // A lone '"' has size 1 and fails here.
  if (v.size() < 2 || v.back() != '"') {
    error = "unterminated string";
    return false;
  }
  v = v.substr(1, v.size() - 2);
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) {
      error = "string ends with a backslash";
      return false;
    }
    switch (v[i]) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case 'x': {
      const int hi = i + 1 < v.size() ? hexDigit(v[i + 1]) : -1;
      const int lo = i + 2 < v.size() ? hexDigit(v[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        error = "\\x needs two hex digits";
        return false;
      }
      // Two hex digits make one byte: \x7e gives 7 * 16 + 14 = 126; i then moves past both digits.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      break;
    }
    default:
      error = std::string("unknown escape \\") + v[i];
      return false;
    }
  }
  return true;
}

bool parseCtrl(std::string_view v, Ctrl& out, std::string& error) {
  for (int i = 0; i < kCtrlCount; ++i) {
    if (v == kCtrlNames[i]) return out = static_cast<Ctrl>(i), true;
  }
  int32_t n = 0;
  std::string ignored;
  // Names are tried first, then numbers below kCtrlCount, so "2" and "Capture" select the same
  // control.
  if (parseInt(v, n, ignored) && n >= 0 && n < kCtrlCount) return out = static_cast<Ctrl>(n), true;
  error = quoted(v) + " is not a control (None, Knob, ..., Resize or 0..17)";
  return false;
}

// Parses value text into one field of a T; false leaves a message in the error string.
template <class T> using Setter = std::function<bool(T&, std::string_view, std::string&)>;

template <class T> Setter<T> boolField(bool T::*m) {
  // The member pointer is captured, so one factory serves every field of that type.
  return [m](T& t, std::string_view v, std::string& e) { return parseBool(v, t.*m, e); };
}
template <class T> Setter<T> intField(int32_t T::*m) {
  return [m](T& t, std::string_view v, std::string& e) { return parseInt(v, t.*m, e); };
}
template <class T> Setter<T> floatField(float T::*m) {
  return [m](T& t, std::string_view v, std::string& e) { return parseFloat(v, t.*m, e); };
}
template <class T> Setter<T> stringField(std::string T::*m) {
  return [m](T& t, std::string_view v, std::string& e) { return parseString(v, t.*m, e); };
}

const std::map<std::string, Setter<PanelState>, std::less<>>& stateFields() {
  using S = PanelState;
  // Built once on first use; std::less<> lets find take a string_view without building a string.
  // The knob arrays and rows are handled in applyAssignment instead.
  static const std::map<std::string, Setter<S>, std::less<>> m = {
      {"name", stringField(&S::name)},
      {"mode", intField(&S::mode)},
      {"listening", intField(&S::listening)},
      {"progress", floatField(&S::progress)},
      {"hasResult", boolField(&S::hasResult)},
      {"soundClass", intField(&S::soundClass)},
      {"targetKind", intField(&S::targetKind)},
      {"rmsDb", floatField(&S::rmsDb)},
      {"peakDb", floatField(&S::peakDb)},
      {"targetDb", floatField(&S::targetDb)},
      {"gainDb", floatField(&S::gainDb)},
      {"trimDb", floatField(&S::trimDb)},
      {"peakHeld", boolField(&S::peakHeld)},
      {"canRevert", boolField(&S::canRevert)},
      {"closeCall", boolField(&S::closeCall)},
      {"canRevertAll", boolField(&S::canRevertAll)},
      {"allReverted", boolField(&S::allReverted)},
      {"locked", boolField(&S::locked)},
      {"anyUnlocked", boolField(&S::anyUnlocked)},
      {"renameRow", intField(&S::renameRow)},
      {"renameText", stringField(&S::renameText)},
      {"caret", intField(&S::caret)},
      {"selStart", intField(&S::selStart)},
      {"selEnd", intField(&S::selEnd)},
      {"caretVisible", boolField(&S::caretVisible)},
      {"firstRow", intField(&S::firstRow)},
      {"shared", boolField(&S::shared)},
      {"title", stringField(&S::title)},
      {"hint", stringField(&S::hint)},
      {"hoverCtrl", [](S& s, std::string_view v, std::string& e) { return parseCtrl(v, s.hoverCtrl, e); }},
      {"hoverIndex", intField(&S::hoverIndex)},
      {"totalRows", intField(&S::totalRows)},
      {"filtered", boolField(&S::filtered)},
      {"attentionOnly", boolField(&S::attentionOnly)},
      {"filterFocus", boolField(&S::filterFocus)},
      {"filterText", stringField(&S::filterText)},
      {"filterCaret", intField(&S::filterCaret)},
      {"filterSelStart", intField(&S::filterSelStart)},
      {"filterSelEnd", intField(&S::filterSelEnd)},
  };
  return m;
}

const std::map<std::string, Setter<Row>, std::less<>>& rowFields() {
  // Same scheme for a row, reached through "rows[i].field".
  static const std::map<std::string, Setter<Row>, std::less<>> m = {
      {"name", stringField(&Row::name)},
      {"self", boolField(&Row::self)},
      {"mode", intField(&Row::mode)},
      {"listening", intField(&Row::listening)},
      {"progress", floatField(&Row::progress)},
      {"hasResult", boolField(&Row::hasResult)},
      {"soundClass", intField(&Row::soundClass)},
      {"targetKind", intField(&Row::targetKind)},
      {"gainDb", floatField(&Row::gainDb)},
      {"trimDb", floatField(&Row::trimDb)},
      {"peakHeld", boolField(&Row::peakHeld)},
      {"closeCall", boolField(&Row::closeCall)},
      {"inLastAll", boolField(&Row::inLastAll)},
      {"onLastAllResult", boolField(&Row::onLastAllResult)},
      {"locked", boolField(&Row::locked)},
  };
  return m;
}

// "name[12]" -> name and 12; a name without brackets gives index -1.
bool splitIndex(std::string_view field, std::string_view& name, int32_t& index, std::string& error) {
  const size_t open = field.find('[');
  if (open == std::string_view::npos) {
    name = field;
    index = -1;
    return true;
  }
  // The brackets must close the field, so "a[1]b" fails; "x[]" and "x[-1]" fail as a bad index.
  if (field.back() != ']') {
    error = quoted(field) + ": index must end with ]";
    return false;
  }
  name = field.substr(0, open);
  // parseInt's message is replaced by one that names the whole field.
  if (!parseInt(field.substr(open + 1, field.size() - open - 2), index, error) || index < 0) {
    error = quoted(field) + ": bad index";
    return false;
  }
  return true;
}

template <class T>
bool applyField(const std::map<std::string, Setter<T>, std::less<>>& fields, T& target, std::string_view name,
                std::string_view value, std::string& error) {
  const auto it = fields.find(name);
  if (it == fields.end()) {
    error = "unknown field " + quoted(name);
    return false;
  }
  if (it->second(target, value, error)) return true;
  // The field name is appended, e.g. "'abc' is not a whole number (caret)".
  error += " (" + std::string(name) + ")";
  return false;
}

} // namespace

const char* ctrlName(Ctrl c) {
  const int i = static_cast<int>(c);
  return i >= 0 && i < kCtrlCount ? kCtrlNames[i] : nullptr;
}

bool applyAssignment(std::string_view line, PanelState& state, std::string& error) {
  // Split at the first '=', so a value may itself contain '='.
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    error = "expected 'field = value'";
    return false;
  }
  const std::string_view field = trim(line.substr(0, eq));
  const std::string_view value = trim(line.substr(eq + 1));

  if (field == "preset") {
    // Replaces the whole state, so a preset line must come before the assignments meant to change
    // it.
    if (makePreset(value, state)) return true;
    error = "unknown preset " + quoted(value);
    return false;
  }
  if (field == "rows") {
    int32_t n = 0;
    if (!parseInt(value, n, error) || n < 0 || n > 64) {
      error = "rows must be 0..64";
      return false;
    }
    while (state.rows.size() > static_cast<size_t>(n)) state.rows.pop_back();
    while (state.rows.size() < static_cast<size_t>(n))
      state.rows.push_back(makeRow(static_cast<int>(state.rows.size()) + 1));
    return true;
  }
  // For "rows[2].gainDb", dot is where "]." starts, field.substr(0, dot + 1) is "rows[2]" and
  // field.substr(dot + 2) is "gainDb".
  const size_t dot = field.find("].");
  if (field.substr(0, 5) == "rows[" && dot != std::string_view::npos) {
    std::string_view name;
    int32_t index = -1;
    if (!splitIndex(field.substr(0, dot + 1), name, index, error)) return false;
    // splitIndex found brackets here and rejects negatives, so only the upper bound needs
    // checking.
    if (static_cast<size_t>(index) >= state.rows.size()) {
      error = "row " + std::to_string(index) + " does not exist (" + std::to_string(state.rows.size()) +
              " rows; set rows = N first)";
      return false;
    }
    return applyField(rowFields(), state.rows[static_cast<size_t>(index)], field.substr(dot + 2), value,
                      error);
  }

  std::string_view name;
  int32_t index = -1;
  if (!splitIndex(field, name, index, error)) return false;
  // The knob arrays take an index 0..4, one per parameter; every other state field takes none.
  if (name == "knobValue" || name == "knobText") {
    if (index < 0 || index > 4) {
      error = std::string(name) + " needs an index 0..4";
      return false;
    }
    if (name == "knobValue") {
      if (parseFloat(value, state.knobValue[index], error)) return true;
      error += " (knobValue)";
      return false;
    }
    return parseString(value, state.knobText[index], error);
  }
  if (index >= 0) {
    error = quoted(name) + " takes no index";
    return false;
  }
  return applyField(stateFields(), state, name, value, error);
}

bool applyAssignments(std::string_view text, std::string_view source, PanelState& state, std::string& error) {
  int lineNo = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Counted before blank and comment lines are skipped, so an error names the file's own line.
    ++lineNo;
    line = trim(line);
    // '#' comments out only a whole line; after a value it is part of the value.
    if (line.empty() || line.front() == '#') continue;
    if (!applyAssignment(line, state, error)) {
      // E.g. "shot.txt:4: unknown field 'foo'"; processing stops here, and the lines before stay
      // applied to state.
      error = std::string(source) + ":" + std::to_string(lineNo) + ": " + error;
      return false;
    }
  }
  return true;
}

} // namespace stui::shot
