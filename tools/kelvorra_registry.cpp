// kelvorra-registry: prints the machine's live instance registry, the way every editor sees it:
// the header's command counters and every owned slot, listed or stale.
//
// Strictly a reader: the segment is opened read-only and only if it already exists, no slot is
// claimed and nothing is written. It is safe to point at anything: the name is opened without
// following a link and without blocking, and only a plain file of this user that nobody else may
// write is read. It trusts no value it reads: names are cut and every control, direction-changing
// or malformed byte is escaped; enumerations and numbers are checked against what a slot can hold
// before they are printed.
#include "stage/analysis.hpp"
#include "stage/shm/Layout.hpp"
#include "stage/shm/SegmentFile.hpp"
#include "tools/cli.hpp"
#include "tools/report.hpp"

#include <cerrno>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

using namespace stage::shm;

namespace {

constexpr const char* kProg = "kelvorra-registry";
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kRereads = 50;

std::string age(int64_t now, int64_t then) {
  if (then == 0) return "never";
  const int64_t d = secondsSince(now, then);
  char buf[48];
  if (d >= 0)
    std::snprintf(buf, sizeof buf, "%" PRId64 " s ago", d);
  else
    std::snprintf(buf, sizeof buf, "%" PRIu64 " s in the future", uint64_t(0) - uint64_t(d));
  return buf;
}

// Code points that reorder or hide the text around them on a terminal.
bool changesDirection(uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

// Text from another process, made safe for a terminal: printable characters as they are; every
// control character (C0, DEL, C1), every direction-changing character and every byte of a
// malformed sequence escaped as \xNN or \u{NNNN}; quotes and backslashes escaped.
std::string escaped(const uint8_t* s, size_t n) {
  std::string out;
  char esc[16];
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = report::decodeUtf8(s + i, n - i, cp);
    if (len == 0) {
      std::snprintf(esc, sizeof esc, "\\x%02X", s[i]);
      out += esc;
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(cp));
      out += esc;
    } else if ((cp >= 0x80 && cp <= 0x9F) || changesDirection(cp)) {
      std::snprintf(esc, sizeof esc, "\\u{%04X}", unsigned(cp));
      out += esc;
    } else {
      out.append(reinterpret_cast<const char*>(s + i), len);
    }
    i += len;
  }
  return out;
}

std::string escaped(const std::string& s) {
  return escaped(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The name as text: cut at 39 bytes, escaped, and marked when the instances' name check refuses it.
std::string printableName(const char (&raw)[40]) {
  char name[40];
  std::memcpy(name, raw, sizeof name);
  name[39] = '\0';
  std::string text(1, '"');
  text += escaped(reinterpret_cast<const uint8_t*>(name), strnlen(name, 39));
  text += '"';
  if (!nameAcceptable(name)) text += " (refused by the name check)";
  return text;
}

// A level from a slot, printed only within what an instance can publish for it; anything else
// (not a number, infinite, absurd) is flagged with the range it should lie in.
struct Range {
  double lo, hi;
};
constexpr Range kGainRange{-stage::kGainLimitDb, stage::kGainLimitDb};
constexpr Range kTrimRange{-24, 24};
constexpr Range kTargetRange{-40, -6};
constexpr Range kLevelRange{-200, 800}; // silence floor up to the loudest float input

std::string decibels(float v, Range r) {
  char buf[96];
  if (std::isnan(v)) {
    std::snprintf(buf, sizeof buf, "invalid (not a number; a slot holds %+g to %+g dB)", r.lo, r.hi);
  } else if (!std::isfinite(v) || double(v) < r.lo || double(v) > r.hi) {
    std::snprintf(buf, sizeof buf, "invalid (%s; a slot holds %+g to %+g dB)",
                  std::isinf(v) ? (v > 0 ? "+infinite" : "-infinite") : (v > 0 ? "too high" : "too low"),
                  r.lo, r.hi);
  } else {
    std::snprintf(buf, sizeof buf, "%+.1f dB", double(v));
  }
  return buf;
}

std::string modeName(uint32_t m) {
  static constexpr const char* kNames[] = {"Auto", "Percussive", "Sustained"};
  if (m < 3) return kNames[m];
  return "invalid (" + std::to_string(m) + ")";
}

std::string className(uint32_t c) {
  if (c == 1) return "Percussive";
  if (c == 2) return "Sustained";
  if (c == 0) return "-";
  return "invalid (" + std::to_string(c) + ")";
}

std::string statusText(const kelvorra::SlotStatus& st) {
  if (st.listening != 0) {
    const double p = std::isfinite(st.progress) ? std::fmin(std::fmax(double(st.progress), 0.0), 1.0) : 0.0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "listening %d%%", int(std::lround(p * 100)));
    return buf;
  }
  return st.hasResult != 0 ? "staged" : "no result";
}

void printHeader(const Header& h, int64_t now) {
  std::printf("captureAllGen   %" PRIu64 "  (last Capture all: %s)\n", load(h.captureAllGen),
              age(now, load(h.captureAllTime)).c_str());
  std::printf("cancelAllGen    %" PRIu64 "\n", load(h.cancelAllGen));
  std::printf("revertAllGen    %" PRIu64 "  (target %" PRIu64 ", %s)\n", load(h.revertAllGen),
              load(h.revertAllTarget), load(h.revertAllRedo) != 0 ? "redo" : "revert");
  std::printf("lastBeat        %s\n", age(now, load(h.lastBeat)).c_str());
}

// Prints one owned slot; returns true when an editor would list it: beaten within the last 10 s
// and its status readable.
bool printSlot(int index, const Slot& s, uint64_t owner, int64_t now) {
  const int64_t heartbeat = load(s.heartbeat);
  kelvorra::SlotStatus st{};
  bool readable = s.status.tryLoad(st);
  // Unlike an editor frame, the tool has time: a box caught mid-write is read again a little later.
  for (int again = 0; !readable && again < kRereads && s.status.sequence() != 0; ++again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    readable = s.status.tryLoad(st);
  }
  const bool fresh = secondsSince(now, heartbeat) <= kStaleAfterSec;
  const bool listed = fresh && readable;
  std::printf("slot %2d  %-8s owner %016" PRIx64 "  heartbeat %s\n", index,
              listed ? "listed" : (fresh ? "unlisted" : "stale"), owner, age(now, heartbeat).c_str());
  if (!readable) {
    std::printf("         no status readable (never published, or a write in progress)\n");
    return false;
  }
  std::printf("         name %s\n", printableName(st.name).c_str());
  std::printf("         %s, mode %s, gain %s, trim %s, %s\n", statusText(st).c_str(),
              modeName(st.mode).c_str(), decibels(st.gainDb, kGainRange).c_str(),
              decibels(st.trimDb, kTrimRange).c_str(), st.locked != 0 ? "locked" : "unlocked");
  if (st.hasResult != 0)
    std::printf("         class %s%s, rms %s, peak %s, target %s%s\n", className(st.soundClass).c_str(),
                st.closeCall != 0 ? " (close call)" : "", decibels(st.rmsDb, kLevelRange).c_str(),
                decibels(st.peakDb, kLevelRange).c_str(), decibels(st.targetDb, kTargetRange).c_str(),
                st.peakHeld != 0 ? ", held by the peak ceiling" : "");
  return listed;
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: %s [--segment NAME]\n"
               "Prints the live Kelvorra registry (read-only).\n"
               "  --segment NAME  shared-memory segment to read (default \"ra_kelvorra\")\n",
               kProg);
}

} // namespace

int main(int argc, char** argv) {
  std::string name = "ra_kelvorra";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--segment" && i + 1 < argc && argv[i + 1][0] != '\0') {
      name = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (cli::printVersion(kProg, a)) {
      return 0;
    } else {
      std::fprintf(stderr, "%s: unknown argument \"%s\"\n", kProg, a.c_str());
      usage(stderr);
      return kExitUsage;
    }
  }

  // Opened before it is examined, but in a way that cannot block or follow a link; then only a
  // plain file of ours that nobody else may write is read.
  const std::string shown = "\"" + escaped(name) + "\"";
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    std::fprintf(stderr, "%s: segment name %s is not a name\n", kProg, shown.c_str());
    return kExitUsage;
  }
  const int fd = segfile::openForReading(name);
  if (fd < 0) {
    if (errno == ENOENT) {
      std::printf("No Kelvorra registry: segment %s does not exist (no instance has run since boot).\n",
                  shown.c_str());
      return 0;
    }
    if (errno == ELOOP) {
      std::fprintf(stderr, "%s: segment %s is a symbolic link; refused\n", kProg, shown.c_str());
      return kExitRefused;
    }
    std::fprintf(stderr, "%s: cannot open segment %s: %s\n", kProg, shown.c_str(), std::strerror(errno));
    return kExitRefused;
  }
  const segfile::Facts facts = segfile::ofHandle(fd);
  if (!facts.regular) {
    segfile::closeHandle(fd);
    std::fprintf(stderr, "%s: segment %s is not a regular file; refused\n", kProg, shown.c_str());
    return kExitRefused;
  }
  if (!facts.ours) {
    segfile::closeHandle(fd);
    std::fprintf(stderr, "%s: segment %s is not owned by this user alone; refused\n", kProg, shown.c_str());
    return kExitRefused;
  }
  if (facts.size < kSegmentSize) {
    segfile::closeHandle(fd);
    std::fprintf(stderr, "%s: segment %s has %llu bytes, not a Kelvorra registry\n", kProg, shown.c_str(),
                 static_cast<unsigned long long>(facts.size));
    return kExitRefused;
  }
  // Only the layout's bytes are mapped. Should the object be truncated while we read, the lost
  // pages read as zeros instead of ending the tool.
  const auto* base = static_cast<const uint8_t*>(segfile::mapReadOnly(fd, kSegmentSize));
  if (base == nullptr) {
    segfile::closeHandle(fd);
    std::fprintf(stderr, "%s: cannot map segment %s: %s\n", kProg, shown.c_str(), std::strerror(errno));
    return kExitRefused;
  }
  segfile::guardMapping(base, kSegmentSize);
  const size_t size = kSegmentSize;
  const Header& h = *reinterpret_cast<const Header*>(base);
  if (load(h.magic) != kMagic || load(h.readyMagic) != kMagic || load(h.layoutVersion) != kLayoutVersion) {
    std::fprintf(stderr, "%s: segment %s is not a ready Kelvorra registry of layout %u (layout %u)\n", kProg,
                 shown.c_str(), kLayoutVersion, load(h.layoutVersion));
    return kExitRefused;
  }

  const int64_t now = int64_t(std::time(nullptr));
  std::printf("Kelvorra registry %s (layout %u, %zu bytes)\n", shown.c_str(), load(h.layoutVersion), size);
  printHeader(h, now);
  int owned = 0, listed = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    const Slot& s = *reinterpret_cast<const Slot*>(base + kHeaderSize + size_t(i) * kSlotSize);
    const uint64_t owner = load(s.owner);
    if (owner == 0) continue;
    ++owned;
    if (printSlot(i, s, owner, now)) ++listed;
  }
  std::printf("%d of %d slots owned, %d listed\n", owned, kSlotCount, listed);
  if (segfile::ofHandle(fd).size < kSegmentSize)
    std::printf("The segment was truncated while it was read: what is shown above may be incomplete.\n");
  segfile::unguardMapping(base);
  segfile::unmapReadOnly(base, kSegmentSize);
  segfile::closeHandle(fd);
  return 0;
}
