/*
 * Reads and presents registry rows for the commands. chooseRegistry and openRegistry pick and vet
 * the shared segment before the client maps it for writing. readRows lists live slots, rereading
 * rows caught mid-write a bounded number of times, and readRow rechecks one slot's owner and
 * heartbeat. resolveRow turns a ROW operand into one listed row, and rowLine and rowJson format a
 * row for people and for JSON, reading the name up to 39 bytes.
 */
#include "tools/registry_rows.hpp"

#include "stage/analysis.hpp"
#include "stage/shm/RowRules.hpp"
#include "stage/shm/SegmentFile.hpp"
#include "tools/json_text.hpp"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

using namespace stage::shm;

namespace regtool {

namespace {

// Up to 51 reads in all, with 50 sleeps between them; rows still unread after that are dropped
// from the list.
constexpr int kRereads = 50; // a row caught mid-write is read again, 1 ms apart

std::string quoted(const std::string& s) {
  std::string out(1, '"');
  out += jsontext::terminal(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  out += '"';
  return out;
}

// Stops at the first NUL or at 39 bytes, whichever comes first, so an unterminated field is not
// read past.
std::string nameOf(const LiveSlot& row) {
  return std::string(row.status.name, strnlen(row.status.name, 39));
}

// Only a plain file of this user that nobody else may write, at least the layout's size, with a
// complete header of this layout: anything else is left alone, never replaced by a tool.
Opened checkReadOnly(const std::string& name, std::string& error) {
  // Only ENOENT means Absent. ELOOP gets its own message, and any other open error is Refused with
  // strerror's text.
  const int fd = segfile::openForReading(name);
  if (fd < 0) {
    if (errno == ENOENT) return Opened::Absent;
    error = errno == ELOOP ? "segment " + quoted(name) + " is a symbolic link; refused"
                           : "cannot open segment " + quoted(name) + ": " + std::strerror(errno);
    return Opened::Refused;
  }
  const segfile::Facts facts = segfile::ofHandle(fd);
  // The first failing check sets the message. The header is mapped only when the type, ownership
  // and size checks pass, and only sizeof(Header) bytes are mapped.
  if (!facts.regular)
    error = "segment " + quoted(name) + " is not a regular file; refused";
  else if (!facts.ours)
    error = "segment " + quoted(name) + " is not owned by this user alone; refused";
  else if (facts.size < kSegmentSize)
    error = "segment " + quoted(name) + " is not a Kelvorra registry";
  if (error.empty()) {
    const void* p = segfile::mapReadOnly(fd, sizeof(Header));
    if (!p) {
      error = "cannot map segment " + quoted(name) + ": " + std::strerror(errno);
    } else {
      if (!headerValid(*static_cast<const Header*>(p)))
        error = "segment " + quoted(name) + " is not a ready Kelvorra registry of layout " +
                std::to_string(kLayoutVersion);
      segfile::unmapReadOnly(p, sizeof(Header));
    }
  }
  // Reached on every path after a successful open, including a failed map, so the handle is always
  // closed.
  segfile::closeHandle(fd);
  return error.empty() ? Opened::Yes : Opened::Refused;
}

std::string decibels(float v) {
  // A non-finite value, or one beyond kGainLimitDb in either direction, shows as "invalid"; 6
  // prints "+6.0 dB".
  if (!std::isfinite(v) || std::fabs(double(v)) > stage::kGainLimitDb) return "invalid";
  char buf[24];
  std::snprintf(buf, sizeof buf, "%+.1f dB", double(v));
  return buf;
}

double progressOf(const kelvorra::SlotStatus& s) {
  // NaN or infinity counts as 0, and finite values are clamped to 0 through 1, so rowLine prints
  // 0% to 100%.
  return std::isfinite(s.progress) ? std::fmin(std::fmax(double(s.progress), 0.0), 1.0) : 0.0;
}

} // namespace

bool chooseRegistry(const std::string* given, std::string& name, std::string& error) {
  if (!given) {
    // Without --segment, the environment value goes through registryName whatever it holds.
    name = Client::registryName(std::getenv("KELVORRA_REGISTRY"));
    return true;
  }
  // A given name must come back unchanged from registryName; any name it would alter is refused.
  if (Client::registryName(given->c_str()) != *given) {
    error = "segment name " + quoted(*given) +
            " is not a registry name (1 to 60 of A-Z a-z 0-9 _ -); the instances use no other";
    return false;
  }
  name = *given;
  return true;
}

Opened openRegistry(Client& client, const std::string& name, std::string& error) {
  // The client takes its segment's name from KELVORRA_REGISTRY when first asked.
#ifdef _WIN32
  ::_putenv_s("KELVORRA_REGISTRY", name.c_str());
#else
  ::setenv("KELVORRA_REGISTRY", name.c_str(), 1);
#endif
  // Reading the name back confirms that the client now addresses this registry.
  if (Client::segmentName() != name) {
    error = "cannot address registry " + quoted(name);
    return Opened::Refused;
  }
  // The read-only vetting runs before the writable map, so a file that fails it is never mapped
  // for writing.
  const Opened checked = checkReadOnly(name, error);
  if (checked != Opened::Yes) return checked;
  if (!client.mapSegment(nowSeconds())) {
    error = "cannot map segment " + quoted(name) + " for writing";
    return Opened::Refused;
  }
  client.followSegments();
  return Opened::Yes;
}

// Wall-clock seconds, used for the heartbeat age in readRow and the times passed to the client.
int64_t nowSeconds() {
  return int64_t(std::time(nullptr));
}

std::vector<LiveSlot> readRows(const Client& client) {
  // Sized to kMaxInstances for readLiveSlots to fill; n rows are kept, then the ones still unread
  // are removed, so callers never see them.
  std::vector<LiveSlot> rows(kMaxInstances);
  client.followSegments();
  int n = 0;
  for (int again = 0;; ++again) {
    n = readLiveSlots(client, nowSeconds(), rows.data(), Busy::List);
    bool unread = false;
    for (int r = 0; r < n; ++r) unread = unread || rows[size_t(r)].unread;
    if (!unread || again == kRereads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rows.resize(size_t(n));
  std::erase_if(rows, [](const LiveSlot& r) { return r.unread; });
  return rows;
}

bool readRow(const Client& client, int slot, uint64_t owner, kelvorra::SlotStatus& out, bool& gone) {
  const Client::View v = client.view();
  const Slot* s = v.slot(slot);
  // Gone when the slot is missing, now has another owner, or its heartbeat is older than
  // kStaleAfterSec. A torn status read returns false with gone still false, so callers poll again.
  gone = !s || load(s->owner) != owner || secondsSince(nowSeconds(), load(s->heartbeat)) > kStaleAfterSec;
  if (gone || !s->status.tryLoad(out)) return false;
  out.name[39] = '\0';
  return true;
}

bool resolveRow(const std::vector<LiveSlot>& rows, const std::string& given, LiveSlot& out,
                std::string& error) {
  // A slot number, optionally pinned to an owner: "7" or "7@00a1b2c3d4e5f607".
  const size_t at = given.find('@');
  const std::string number = given.substr(0, at);
  // Up to three digits count as a slot number; "1234" or "7a" is looked up only as a name.
  const bool digits =
      !number.empty() && number.size() <= 3 && number.find_first_not_of("0123456789") == std::string::npos;
  if (digits) {
    const int slot = std::atoi(number.c_str());
    uint64_t pinned = 0;
    if (at != std::string::npos) {
      const std::string hex = given.substr(at + 1);
      char* end = nullptr;
      errno = 0;
      pinned = std::strtoull(hex.c_str(), &end, 16);
      // The owner must be 1 to 16 hex digits and nonzero: "7@" and "7@0" are both refused.
      if (hex.empty() || hex.size() > 16 || *end != '\0' || errno != 0 || pinned == 0) {
        error = "row " + quoted(given) + ": the owner after '@' is not an owner id as the listing shows it";
        return false;
      }
    }
    // A live slot with this number wins over any name. With an owner pinned, a different owner in
    // that slot is reported as gone, with the new owner in the message.
    for (const LiveSlot& r : rows) {
      if (r.slot != slot) continue;
      if (pinned != 0 && r.owner != pinned) {
        char buf[96];
        std::snprintf(buf, sizeof buf,
                      "row %d is gone: slot %d now belongs to another instance (owner %016" PRIx64 ")", slot,
                      slot, r.owner);
        error = buf;
        return false;
      }
      out = r;
      return true;
    }
    // Reached when no listed row has this slot. With an owner pinned this is always an error. A
    // bare number goes on to the name search only when some row's name equals it, e.g. a track
    // named "12" while no slot 12 is live.
    if (pinned != 0 || at == std::string::npos) {
      // A number names a slot; only when no slot has it may it still be a track's name.
      bool named = false;
      for (const LiveSlot& r : rows) named = named || (pinned == 0 && nameOf(r) == given);
      if (!named) {
        error = pinned != 0 ? "row " + std::to_string(slot) + " is gone: its instance has closed"
                            : "no row " + std::to_string(slot) + ": no live instance holds slot " +
                                  std::to_string(slot);
        return false;
      }
    }
  }
  // Names match byte for byte with no trimming. One match resolves; several list each candidate's
  // line, so the slot number can be given instead.
  std::vector<const LiveSlot*> matches;
  for (const LiveSlot& r : rows)
    if (nameOf(r) == given) matches.push_back(&r);
  if (matches.size() == 1) {
    out = *matches.front();
    return true;
  }
  if (matches.empty()) {
    error = "no row named " + quoted(given) + " (names match exactly; the listing shows them)";
    return false;
  }
  error = "the name " + quoted(given) + " is ambiguous: " + std::to_string(matches.size()) +
          " rows hold it; give the slot number instead:";
  for (const LiveSlot* r : matches) error += "\n  " + rowLine(*r);
  return false;
}

std::string rowLabel(const LiveSlot& row) {
  return "slot " + std::to_string(row.slot) + " " + quoted(nameOf(row));
}

std::string rowLine(const LiveSlot& row) {
  const kelvorra::SlotStatus& s = row.status;
  char status[32];
  if (rowListening(s))
    std::snprintf(status, sizeof status, "listening %d%%", int(std::lround(progressOf(s) * 100)));
  else
    std::snprintf(status, sizeof status, "%s", s.hasResult != 0 ? "staged" : "no result");
  std::string line = "slot " + std::to_string(row.slot);
  // The "slot N" column is padded to at least 9 characters, with at least one space: "slot 7" gets
  // three spaces, and "slot 123" gets one.
  line.resize(std::max<size_t>(line.size() + 1, 9), ' ');
  std::string name = quoted(nameOf(row));
  // The quoted name is padded to 42 characters; a longer name pushes the status column right.
  if (name.size() < 42) name.resize(42, ' ');
  line += name + " " + status;
  if (s.hasResult != 0 && s.closeCall != 0) line += " (close call)";
  line += ", mode " + modeWord(s.mode) + ", gain " + decibels(s.gainDb) + ", trim " + decibels(s.trimDb);
  line += rowLocked(s) ? ", locked" : ", unlocked";
  return line;
}

std::string rowJson(const LiveSlot& row) {
  const kelvorra::SlotStatus& s = row.status;
  const std::string name = nameOf(row);
  const bool result = s.hasResult != 0;
  char owner[24];
  std::snprintf(owner, sizeof owner, "\"%016" PRIx64 "\"", row.owner);
  // Non-finite gains, and gains beyond kGainLimitDb, become null rather than a number.
  const auto db = [](float v) {
    return std::isfinite(v) && std::fabs(double(v)) <= stage::kGainLimitDb ? jsontext::number(double(v))
                                                                           : "null";
  };
  const std::string mode = modeWord(s.mode);
  std::string o = "{\"slot\": " + std::to_string(row.slot);
  // Integer division of the slot number by kSlotCount.
  o += ", \"segment\": " + std::to_string(row.slot / kSlotCount);
  o += std::string(", \"owner\": ") + owner;
  o += ", \"name\": " + jsontext::string(name);
  o += ", \"status\": ";
  o += rowListening(s) ? "\"listening\"" : result ? "\"staged\"" : "\"no result\"";
  o += ", \"progress\": " + (rowListening(s) ? jsontext::number(progressOf(s)) : std::string("null"));
  o += ", \"class\": ";
  // A class other than 1 or 2, or any class without a result, is null.
  o += !result ? "null" : s.soundClass == 1 ? "\"percussive\"" : s.soundClass == 2 ? "\"sustained\"" : "null";
  o += ", \"closeCall\": " + jsontext::boolean(result && s.closeCall != 0);
  o += ", \"gainDb\": " + db(s.gainDb);
  o += ", \"trimDb\": " + db(s.trimDb);
  // A mode that modeWord calls invalid becomes null.
  o += ", \"mode\": " + (mode == "invalid" ? std::string("null") : "\"" + mode + "\"");
  o += ", \"locked\": " + jsontext::boolean(rowLocked(s));
  return o + "}";
}

std::string modeWord(uint32_t mode) {
  static constexpr const char* kWords[] = {"auto", "percussive", "sustained"};
  // Indexes 0, 1 and 2 follow modeNumber's order in the commands; anything else is "invalid",
  // which rowJson turns into null.
  return mode < 3 ? kWords[mode] : "invalid";
}

} // namespace regtool
