// kelvorra-registry: prints the machine's live instance registry, the way every editor sees it:
// the header's command counters and every owned slot, listed or stale.
//
// Strictly a reader: the segment is opened read-only and only if it already exists, no slot is
// claimed and nothing is written. Like the instances themselves it refuses a segment that another
// user owns or that others may write, and it trusts no value it reads: names are cut and escaped,
// enumerations and numbers are checked before they are printed.
#include "stage/shm/Layout.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

namespace bip = boost::interprocess;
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

// The name as text: cut at 39 bytes, bytes the name check would refuse shown as \xNN.
std::string printableName(const char (&raw)[40]) {
  char name[40];
  std::memcpy(name, raw, sizeof name);
  name[39] = '\0';
  if (nameAcceptable(name)) return std::string("\"") + name + "\"";
  std::string out = "\"";
  for (size_t i = 0; i < 39 && name[i] != '\0'; ++i) {
    const uint8_t c = uint8_t(name[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += char(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  return out + "\" (refused by the name check)";
}

std::string decibels(float v) {
  if (!std::isfinite(v)) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%+.1f dB", double(v));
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
              modeName(st.mode).c_str(), decibels(st.gainDb).c_str(), decibels(st.trimDb).c_str(),
              st.locked != 0 ? "locked" : "unlocked");
  if (st.hasResult != 0)
    std::printf("         class %s%s, rms %s, peak %s, target %s%s\n", className(st.soundClass).c_str(),
                st.closeCall != 0 ? " (close call)" : "", decibels(st.rmsDb).c_str(),
                decibels(st.peakDb).c_str(), decibels(st.targetDb).c_str(),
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
    } else {
      std::fprintf(stderr, "%s: unknown argument \"%s\"\n", kProg, a.c_str());
      usage(stderr);
      return kExitUsage;
    }
  }

  bip::shared_memory_object shm;
  bip::mapped_region region;
  try {
    bip::shared_memory_object opened(bip::open_only, name.c_str(), bip::read_only);
    shm.swap(opened);
  } catch (const bip::interprocess_exception& e) {
    if (e.get_error_code() == bip::not_found_error) {
      std::printf("No Kelvorra registry: segment \"%s\" does not exist (no instance has run since boot).\n",
                  name.c_str());
      return 0;
    }
    std::fprintf(stderr, "%s: cannot open segment \"%s\": %s\n", kProg, name.c_str(), e.what());
    return kExitRefused;
  }

  // The same trust rule as the instances: our own user's segment, writable by nobody else.
  struct stat st {};
  if (::fstat(shm.get_mapping_handle().handle, &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::fprintf(stderr, "%s: segment \"%s\" is not owned by this user alone; refused\n", kProg,
                 name.c_str());
    return kExitRefused;
  }
  try {
    bip::mapped_region mapping(shm, bip::read_only);
    region.swap(mapping);
  } catch (const bip::interprocess_exception& e) {
    std::fprintf(stderr, "%s: cannot map segment \"%s\": %s\n", kProg, name.c_str(), e.what());
    return kExitRefused;
  }
  const size_t size = region.get_size();
  const auto* base = static_cast<const uint8_t*>(region.get_address());
  if (size < kSegmentSize || base == nullptr) {
    std::fprintf(stderr, "%s: segment \"%s\" has %zu bytes, not a Kelvorra registry\n", kProg, name.c_str(),
                 size);
    return kExitRefused;
  }
  const Header& h = *reinterpret_cast<const Header*>(base);
  if (load(h.magic) != kMagic || load(h.readyMagic) != kMagic || load(h.layoutVersion) != kLayoutVersion) {
    std::fprintf(stderr, "%s: segment \"%s\" is not a ready Kelvorra registry of layout %u (layout %u)\n",
                 kProg, name.c_str(), kLayoutVersion, load(h.layoutVersion));
    return kExitRefused;
  }

  const int64_t now = int64_t(std::time(nullptr));
  std::printf("Kelvorra registry \"%s\" (layout %u, %zu bytes)\n", name.c_str(), load(h.layoutVersion), size);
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
  return 0;
}
