// kelvorra-registry: prints the machine's live instance registry, the way every editor sees it:
// the header's command counters and every owned slot of every segment, listed or stale; with
// --json, every listed row as one JSON document.
//
// Strictly a reader: the segment is opened read-only and only if it already exists, no slot is
// claimed and nothing is written. It is safe to point at anything: the name is opened without
// following a link and without blocking, and only a plain file of this user that nobody else may
// write is read. It trusts no value it reads: names are cut and every control, direction-changing
// or malformed byte is escaped; enumerations and numbers are checked against what a slot can hold
// before they are printed.
//
// Its commands and watch (tools/registry_commands.hpp, tools/registry_watch.hpp) are handed the
// arguments first; unlike the listing, the commands post into the segment as an editor does.
#include "stage/analysis.hpp"
#include "stage/shm/Client.hpp"
#include "stage/shm/Layout.hpp"
#include "stage/shm/OpenFailure.hpp"
#include "stage/shm/SegmentFile.hpp"
#include "stage/shm/Segments.hpp"
#include "tools/cli.hpp"
#include "tools/json_text.hpp"
#include "tools/registry_commands.hpp"
#include "tools/report.hpp"

#include <cerrno>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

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

// Text from another process, made safe for a terminal (tools/json_text.hpp).
std::string escaped(const uint8_t* s, size_t n) {
  return jsontext::terminal(s, n);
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

// A level for JSON: the number when it lies within what an instance can publish, else null.
std::string jsonDb(float v, Range r) {
  return std::isfinite(v) && double(v) >= r.lo && double(v) <= r.hi ? jsontext::number(double(v)) : "null";
}

std::string jsonMode(uint32_t m) {
  static constexpr const char* kNames[] = {"\"auto\"", "\"percussive\"", "\"sustained\""};
  return m < 3 ? kNames[m] : "null";
}

std::string jsonClass(uint32_t c) {
  return c == 1 ? "\"percussive\"" : c == 2 ? "\"sustained\"" : "null";
}

// One listed row as a JSON object, or "" when the slot is not listed (stale or unreadable).
std::string jsonRow(int index, const Slot& s, uint64_t owner, int64_t now) {
  const int64_t heartbeat = load(s.heartbeat);
  if (secondsSince(now, heartbeat) > kStaleAfterSec) return {};
  kelvorra::SlotStatus st{};
  bool readable = s.status.tryLoad(st);
  for (int again = 0; !readable && again < kRereads && s.status.sequence() != 0; ++again) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    readable = s.status.tryLoad(st);
  }
  if (!readable) return {};
  char name[40];
  std::memcpy(name, st.name, sizeof name);
  name[39] = '\0';
  char ownerHex[24];
  std::snprintf(ownerHex, sizeof ownerHex, "\"%016" PRIx64 "\"", owner);
  const bool result = st.hasResult != 0;
  const double progress =
      std::isfinite(st.progress) ? std::fmin(std::fmax(double(st.progress), 0.0), 1.0) : 0.0;
  std::string o = "    {";
  const auto field = [&](const char* key, const std::string& value) {
    if (o.back() != '{') o += ", ";
    o += "\"";
    o += key;
    o += "\": ";
    o += value;
  };
  field("slot", std::to_string(index));
  field("segment", std::to_string(index / kSlotCount));
  field("owner", ownerHex);
  field("heartbeatAgeSec", std::to_string(secondsSince(now, heartbeat)));
  field("name", jsontext::string(reinterpret_cast<const unsigned char*>(name), strnlen(name, 39)));
  field("nameAcceptable", jsontext::boolean(nameAcceptable(name)));
  field("status", st.listening != 0 ? "\"listening\"" : result ? "\"staged\"" : "\"no result\"");
  field("progress", st.listening != 0 ? jsontext::number(progress) : "null");
  field("class", result ? jsonClass(st.soundClass) : "null");
  field("closeCall", jsontext::boolean(result && st.closeCall != 0));
  field("rmsDb", result ? jsonDb(st.rmsDb, kLevelRange) : "null");
  field("peakDb", result ? jsonDb(st.peakDb, kLevelRange) : "null");
  field("targetDb", result ? jsonDb(st.targetDb, kTargetRange) : "null");
  field("gainDb", jsonDb(st.gainDb, kGainRange));
  field("trimDb", jsonDb(st.trimDb, kTrimRange));
  field("peakHeld", jsontext::boolean(result && st.peakHeld != 0));
  field("mode", jsonMode(st.mode));
  field("locked", jsontext::boolean(st.locked != 0));
  return o + "}";
}

// One segment of the registry opened for reading, with every check the tool makes.
struct Opened {
  int fd = -1;
  const uint8_t* base = nullptr;
  bool absent = false;
  std::string error; // why it is not read (empty when base is set or absent), after "it": "it is ..."
  int exitCode = 0;
};

// The reason in the words the instances' own open uses (stage/shm/OpenFailure.hpp).
// An account name is the system's, but it goes to a terminal all the same.
std::string reason(const OpenFailure& f) {
  return escaped(describe(f));
}

void closeSegment(Opened& o) {
  if (o.base) {
    segfile::unguardMapping(o.base);
    segfile::unmapReadOnly(o.base, kSegmentSize);
  }
  if (o.fd >= 0) segfile::closeHandle(o.fd);
  o = Opened{};
}

Opened openSegment(const std::string& name) {
  Opened o;
  o.fd = segfile::openForReading(name);
  if (o.fd < 0) {
    const int error = errno;
    o.absent = error == ENOENT;
    o.exitCode = kExitRefused;
    if (!o.absent) {
      // A link (ELOOP) or another user's object we may not open: what the name holds says why.
      OpenFailure why = judgeFacts(name, segfile::ofName(name));
      if (why.fault == OpenFault::None) why = systemFailure("opening it", std::strerror(error), error);
      o.error = reason(why);
    }
    return o;
  }
  const segfile::Facts facts = segfile::ofHandle(o.fd);
  OpenFailure why = judgeFacts(name, facts);
  if (why.fault == OpenFault::None && facts.size < kSegmentSize) {
    why.fault = OpenFault::TooShort;
    why.size = facts.size;
  }
  if (why.fault == OpenFault::None) {
    // Only the layout's bytes are mapped. Should the object be truncated while we read, the lost
    // pages read as zeros instead of ending the tool.
    o.base = static_cast<const uint8_t*>(segfile::mapReadOnly(o.fd, kSegmentSize));
    if (!o.base) why = systemFailure("mapping it", std::strerror(errno), errno);
  }
  if (o.base) {
    segfile::guardMapping(o.base, kSegmentSize);
    const Header& h = *reinterpret_cast<const Header*>(o.base);
    if (load(h.magic) != kMagic || load(h.readyMagic) != kMagic) {
      why.fault = OpenFault::NotReady;
    } else if (load(h.layoutVersion) != kLayoutVersion) {
      why.fault = OpenFault::OtherLayout;
      why.layout = load(h.layoutVersion);
    }
  }
  if (why.fault != OpenFault::None) o.error = reason(why);
  if (!o.error.empty()) {
    std::string error = std::move(o.error);
    closeSegment(o);
    o.error = std::move(error);
    o.exitCode = kExitRefused;
  }
  return o;
}

const Slot& slotIn(const Opened& o, int i) {
  return *reinterpret_cast<const Slot*>(o.base + kHeaderSize + size_t(i) * kSlotSize);
}

void usage(FILE* to) {
  std::fprintf(to,
               "Usage: %1$s [--segment NAME] [--json]\n"
               "  or:  %1$s [--segment NAME] [--timeout S] capture-all|cancel-all|revert-all\n"
               "  or:  %1$s [--segment NAME] [--timeout S] capture|cancel|revert ROW\n"
               "  or:  %1$s [--segment NAME] [--timeout S] lock|unlock ROW|all\n"
               "  or:  %1$s [--segment NAME] [--timeout S] mode ROW auto|percussive|sustained\n"
               "  or:  %1$s [--segment NAME] [--timeout S] rename ROW NAME\n"
               "  or:  %1$s [--segment NAME] watch [--json] [--interval S]\n"
               "Without a command, prints the live Kelvorra registry (read-only): the first segment and the\n"
               "up to %2$d further ones beside it (NAME_2 ...), %3$d instances in all. The commands act on\n"
               "the running instances as their editors' buttons do, with the same checks, and wait for the\n"
               "instances' answer; watch prints the rows again whenever they change.\n"
               "\n"
               "Options:\n"
               "  --segment NAME  the registry (default: KELVORRA_REGISTRY, else \"ra_kelvorra\")\n"
               "  --json          the listing, or each change that watch prints, as JSON\n"
               "  --timeout S     how long a command waits for the instances' answer (default 5)\n"
               "  --interval S    how often watch looks at the rows (default 0.5)\n"
               "\n"
               "Commands:\n"
               "  capture-all     every unlocked instance listens at once (the editor's Capture all)\n"
               "  cancel-all      every capture still listening is cancelled\n"
               "  revert-all      the editor's Revert all: the unlocked tracks the last Capture all staged\n"
               "                  go back to their gain before it; once all are back, Redo all\n"
               "  capture ROW     that track listens; refused when it is locked\n"
               "  cancel ROW      that track's capture is cancelled\n"
               "  revert ROW      that track goes back to its result before; refused when it is locked\n"
               "  lock ROW|all, unlock ROW|all\n"
               "                  locks or unlocks that track, or every listed one\n"
               "  mode ROW auto|percussive|sustained\n"
               "                  sets that track's mode; refused when it is locked\n"
               "  rename ROW NAME renames that track (at most 39 bytes of UTF-8, no control characters;\n"
               "                  an empty NAME gives the track its host's name back)\n"
               "  watch           prints the rows whenever they change, until interrupted (exit 0)\n"
               "ROW is a slot number as the listing shows it, SLOT@OWNER to address only the instance\n"
               "that held the slot when it was listed (--json gives both), or a track's exact name (a\n"
               "name that several rows hold is refused, with those rows). A command exits with 0 once the\n"
               "instances have answered (or when there is nothing to do), 1 when it is refused, a row is\n"
               "gone or no answer comes in time, 2 on a usage error.\n"
               "\n"
               "Example: capture only the drum tracks of a running session (names holding kick, snare,\n"
               "hat, tom or drum), each addressed as listed:\n"
               "  %1$s --json | jq -r '.rows[] | select(.name | test(\"kick|snare|hat|tom|drum\"; \"i\"))\n"
               "      | \"\\(.slot)@\\(.owner)\"' | while read -r row; do %1$s capture \"$row\"; done\n",
               kProg, kMaxSegments - 1, kMaxInstances);
}

} // namespace

int main(int argc, char** argv) {
  if (int rc = 0; regtool::dispatch(argc, argv, rc)) return rc;
  std::string name = Client::registryName(std::getenv("KELVORRA_REGISTRY"));
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--segment" && i + 1 < argc && argv[i + 1][0] != '\0') {
      name = argv[++i];
    } else if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else if (cli::printVersion(kProg, a)) {
      return 0;
    } else {
      std::fprintf(stderr, "%s: unknown argument \"%s\"\n", kProg, escaped(a).c_str());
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
  Opened seg[kMaxSegments];
  seg[0] = openSegment(name);
  if (seg[0].absent) {
    if (json)
      std::printf("{\"registry\": %s, \"exists\": false, \"rows\": []}\n", jsontext::string(name).c_str());
    else
      std::printf(
          "No Kelvorra instance is running: registry %s does not exist (the first instance to start "
          "makes it; kelvorra-host and kelvorra-stage without --shared use registries of their own).\n",
          shown.c_str());
    return 0;
  }
  if (!seg[0].base) {
    if (json)
      std::printf("{\"registry\": %s, \"exists\": true, \"read\": false, \"error\": %s, \"rows\": []}\n",
                  jsontext::string(name).c_str(), jsontext::string(seg[0].error).c_str());
    std::fprintf(stderr, "%s: cannot read registry %s: %s\n", kProg, shown.c_str(), seg[0].error.c_str());
    return seg[0].exitCode;
  }
  // The further segments: each read with the same care; one that is absent holds no rows, one that
  // is refused is reported and skipped.
  std::string further[kMaxSegments];
  for (int k = 1; k < kMaxSegments; ++k) {
    further[k] = stage::shm::segments::nameOf(name, k);
    seg[k] = openSegment(further[k]);
  }

  const int64_t now = int64_t(std::time(nullptr));
  const Header& h = *reinterpret_cast<const Header*>(seg[0].base);
  int owned = 0, listed = 0, slots = 0;
  if (json) {
    std::printf("{\n  \"registry\": %s,\n  \"exists\": true,\n  \"layout\": %u,\n",
                jsontext::string(name).c_str(), load(h.layoutVersion));
    const int64_t allTime = load(h.captureAllTime);
    std::printf("  \"captureAllGen\": %" PRIu64 ",\n  \"captureAllAgeSec\": %s,\n  \"cancelAllGen\": %" PRIu64
                ",\n  \"revertAllGen\": %" PRIu64 ",\n  \"revertAllTarget\": %" PRIu64
                ",\n  \"revertAllRedo\": %s,\n",
                load(h.captureAllGen),
                allTime == 0 ? "null" : std::to_string(secondsSince(now, allTime)).c_str(),
                load(h.cancelAllGen), load(h.revertAllGen), load(h.revertAllTarget),
                jsontext::boolean(load(h.revertAllRedo) != 0).c_str());
    std::printf("  \"segments\": [");
    for (int k = 0; k < kMaxSegments; ++k) {
      if (seg[k].absent) continue;
      std::printf("%s\n    {\"index\": %d, \"name\": %s, \"read\": %s", k ? "," : "", k,
                  jsontext::string(k == 0 ? name : further[k]).c_str(),
                  jsontext::boolean(seg[k].base).c_str());
      if (!seg[k].base) std::printf(", \"error\": %s", jsontext::string(seg[k].error).c_str());
      std::printf("}");
    }
    std::printf("\n  ],\n  \"rows\": [");
    for (int k = 0; k < kMaxSegments; ++k) {
      if (!seg[k].base) continue;
      for (int i = 0; i < kSlotCount; ++i) {
        const Slot& s = slotIn(seg[k], i);
        const uint64_t owner = load(s.owner);
        if (owner == 0 || (k > 0 && owner == stage::shm::segments::kSealedOwner))
          continue; // free, or sealed for removal
        const std::string row = jsonRow(k * kSlotCount + i, s, owner, now);
        if (row.empty()) continue;
        std::printf("%s\n%s", listed ? "," : "", row.c_str());
        ++listed;
      }
    }
    std::printf("%s]\n}\n", listed ? "\n  " : "");
  } else {
    std::printf("Kelvorra registry %s (layout %u, %zu bytes)\n", shown.c_str(), load(h.layoutVersion),
                kSegmentSize);
    printHeader(h, now);
    for (int k = 0; k < kMaxSegments; ++k) {
      if (k > 0 && !seg[k].absent)
        std::printf("Further segment %s (slots %d to %d): %s\n", ("\"" + escaped(further[k]) + "\"").c_str(),
                    k * kSlotCount, k * kSlotCount + kSlotCount - 1,
                    seg[k].base ? "read" : ("not read: " + seg[k].error).c_str());
      if (!seg[k].base) continue;
      slots += kSlotCount;
      for (int i = 0; i < kSlotCount; ++i) {
        const Slot& s = slotIn(seg[k], i);
        const uint64_t owner = load(s.owner);
        if (owner == 0 || (k > 0 && owner == stage::shm::segments::kSealedOwner))
          continue; // free, or sealed for removal
        ++owned;
        if (printSlot(k * kSlotCount + i, s, owner, now)) ++listed;
      }
    }
    std::printf("%d of %d slots owned, %d listed\n", owned, slots, listed);
    if (owned >= kMaxInstances)
      std::printf("The registry is full (%d instances on a machine): another instance works alone.\n",
                  kMaxInstances);
    for (int k = 0; k < kMaxSegments; ++k)
      if (seg[k].base && segfile::ofHandle(seg[k].fd).size < kSegmentSize)
        std::printf("The segment was truncated while it was read: what is shown above may be incomplete.\n");
  }
  for (Opened& o : seg) closeSegment(o);
  return 0;
}
