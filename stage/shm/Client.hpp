// One instance's client of the machine-wide registry segment: maps (or creates, validates and
// if broken replaces) the segment, claims a slot and keeps it, and releases it.
//
// Threads: open, close, claimSlot, upkeep and segmentIntact run on the owning instance's main
// thread; slot is also read by that instance's editor thread (atomic). localMutex() serialises the
// opens, closes, claims and give-ups of every client of this module. Every access to the mapping
// goes through a View: it holds the mapping in place against the main thread's unmap (a per-client
// shared lock, never held while another lock is taken) and checks the object's size first, since
// any process of this user can truncate the object under us.
#pragma once

#include "stage/shm/Layout.hpp"
#include "stage/shm/OpenFailure.hpp"
#include "stage/shm/SegmentFile.hpp"
#include "stage/shm/Segments.hpp"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace stage::shm {

class Client {
public:
  // A segment that is not ready (no magic or ready mark, or shorter than its layout) and whose
  // file has not been written for longer than this was left by a creator that died: a live one
  // finishes within microseconds of creating the file.
  static constexpr int64_t kUnreadyReplaceNs = 500'000'000;
  // How long the other clients of this module skip their attempts after one found the segment
  // unready, as long as the name still holds that same unchanged object.
  static constexpr int64_t kUnreadyQuietNs = 100'000'000;
  // A file younger than this may have its creator at work: wait for its marks, at most kWaitUs.
  static constexpr int64_t kCreatorAtWorkNs = 50'000'000;
  static constexpr int kWaitUs = 2000;
  // The segment's identity and size are looked up by name at most this often per module and
  // name; every client of the module shares the answer (see segmentIntact).
  static constexpr int64_t kCheckEveryNs = 15'000'000;
  // Where a client last found the module's shared look at its name.
  struct LookHint {
    size_t index = ~size_t(0);
    uint64_t named = 0;
  };

  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A short-lived handle on the mapping for one group of accesses: empty when nothing is mapped or
  // the object has shrunk below the layout. Take it, use it, drop it; never take a second one (or
  // any other lock) while holding it.
  class View {
  public:
    explicit operator bool() const noexcept { return base != nullptr; }
    // The first segment's header: the machine-wide counters live there only.
    Header* header() const noexcept { return base ? headerOf(base) : nullptr; }
    // Segment k's header (k = 0 is header()), null when that segment is not mapped.
    Header* headerOfSegment(int k) const noexcept {
      if (!base) return nullptr;
      uint8_t* b = k == 0 ? base : segments::baseOf(k);
      return b ? headerOf(b) : nullptr;
    }
    // Slot i of the registry (segment i / 64, slot i % 64), null when its segment is not mapped.
    Slot* slot(int i) const noexcept {
      if (!base || i < 0 || i >= kMaxInstances) return nullptr;
      uint8_t* b = i < kSlotCount ? base : segments::baseOf(i / kSlotCount);
      return b ? slotOf(b, i % kSlotCount) : nullptr;
    }

  private:
    friend class Client;
    std::shared_lock<std::shared_mutex> hold;
    std::shared_lock<std::shared_mutex> holdMore; // the module's further segments
    uint8_t* base = nullptr;
  };
  // [any thread of this instance] May block for the length of a main-thread unmap.
  View view() const noexcept;

  // [main] True when open with a slot. May allocate; waits at most a few milliseconds, and only
  // on a segment whose creator may still be at work. Never throws.
  bool open(int64_t now);
  // [main] After a failed open: the segment was being made or replaced (or this module has just
  // found it so), so the next attempt is worth making on the next tick rather than in 2 s.
  bool retrySoon() const noexcept { return transientFailure; }
  // [any thread of this instance] Why the last open or mapSegment failed; fault None after one
  // that succeeded (and before any).
  OpenFailure failure() const;
  // [main] The mapped object is still the registry: linked under its name, the object we mapped,
  // at least the layout's size, its header still valid. False means: close and open again. The
  // name is looked up at most once per kCheckEveryNs for all clients of the module; between two
  // looks a truncation is absorbed by the mapping's guard (and counted, which forces a look). A
  // header damaged in place is noted, and the next mapSegment replaces that object at once.
  bool segmentIntact() const noexcept;
  // [main] Releases the slot (unless another instance took it over) and the mapping.
  void close();
  // [main] Drops the mapping; opened, slot and ownerId stay.
  void unmap();
  // [main] Maps the segment: creates it, or opens and validates an existing one, replacing a broken
  // one at most once per call. A segment that is not ready is replaced when its file has not been
  // written for longer than kUnreadyReplaceNs (no creator takes that long); younger, it is left
  // for a later attempt, and the other clients of this module skip theirs meanwhile.
  bool mapSegment(int64_t now);
  // [main] With localMutex() held: takes a free slot, else a stale slot of another module.
  bool claimSlot(int64_t now);
  // [main] Every tick while open: claims when slotless, beats when owning, gives a lost slot up.
  void upkeep(int64_t now);

  bool isOpen() const noexcept { return opened; }
  bool mapped() const noexcept { return base != nullptr; }
  // [any thread of this instance] The claimed slot, or -1.
  int slotIndex() const noexcept { return slot.load(std::memory_order_acquire); }
  // [main] The owner's check of its name box, after a successful read of it: true when the
  // counter gen and the box's sequence seq moved as completed name writes move them, so the box
  // holds a rename; anything else (damage) is not one. Either way they become the new baseline.
  bool renameWritten(uint64_t gen, uint64_t seq) noexcept;
  // An owner word other than ours in our slot is a take-over only when it is a live instance's:
  // a claimer beats the slot at its claim and every tick after.
  static bool claimedByLiveInstance(uint64_t owner, int64_t heartbeat, int64_t now) noexcept;
  static constexpr int64_t kClockSkewSec = 2;           // processes read the clock at different moments
  static constexpr uint64_t kMaxRenamesSeen = 1u << 16; // more completed writes in one tick is damage
  static constexpr uint64_t kRenameSlack = 4;           // writes whose counter step is missing

  // [main] The slot is still ours (owner word unchanged since the claim).
  bool ownsSlot() const noexcept;
  // [main, tests] Unchecked accessors; shared readers use view().
  Header* header() const noexcept {
    uint8_t* b = base.load(std::memory_order_acquire);
    return b ? headerOf(b) : nullptr;
  }
  Slot* slotAt(int i) const noexcept {
    uint8_t* b = base.load(std::memory_order_acquire);
    if (!b || i < 0 || i >= kMaxInstances) return nullptr;
    if (i >= kSlotCount) b = segments::baseOf(i / kSlotCount);
    return b ? slotOf(b, i % kSlotCount) : nullptr;
  }
  // [main] Maps the further segments other processes made, so that this client's readers list
  // their rows (a ticking instance does this in segmentIntact; a reader without a slot calls it).
  void followSegments() const;

  static std::mutex& localMutex();
  // Entry i (registry-wide slot index) holds the owner id of this module's client in that slot.
  static std::array<uint64_t, kMaxInstances>& localIds();

  // The segment's name: "ra_kelvorra", or the valid name in KELVORRA_REGISTRY, read at first use.
  // Tests give each run its own name so that parallel tests and a running host never meet;
  // nothing shipped calls the setter.
  static std::string segmentName();
  static void setSegmentNameForTests(const std::string& name);
  // The registry a KELVORRA_REGISTRY value names: itself when it is 1 to 60 characters of
  // [A-Za-z0-9_-], else (also for null) "ra_kelvorra".
  static std::string registryName(const char* given);

  // Written on the main thread, read by the instance's editor thread too.
  std::atomic<bool> opened{false};
  std::atomic<uint8_t*> base{nullptr};
  std::atomic<int32_t> slot{-1};
  uint64_t ownerId = 0;
  uint32_t seenCommand = 0;
  uint32_t seenLock = 0;
  uint64_t seenRename = 0;
  // The name box's sequence when last applied (or found at the claim): a rename is a completed
  // write into the box, not a moved counter alone.
  uint64_t seenRenameSeq = 0;
  boost::interprocess::shared_memory_object shm;
  boost::interprocess::mapped_region region;

private:
  enum class Verdict { Ok, Fail, Unready, Replace };
  bool createSegment(const std::string& name, int64_t now);
  bool openSegment(const std::string& name);
  void adoptMapping(boost::interprocess::mapped_region& mapping) noexcept;
  Verdict validate(int64_t now, uint64_t objectSize, int64_t modifiedNs);
  bool claimIn(const View& v, int segment, int64_t now);
  View viewOf(bool sizeNow) const noexcept;
  void takeSlot(const View& v, int i, int64_t now) noexcept;
  void resync(const Slot& s) noexcept;

  mutable std::shared_mutex mapGuard; // views (shared) against unmap and map (exclusive)
  mutable LookHint lookHint;           // main thread: where the module's look at mappedName was
  std::string mappedName;             // main thread: the name the mapping was opened under
  segfile::Facts mappedFacts;         // main thread: identity of the object mapped
  // The last check's verdict on the object's size, and the guard's fault count it was made at:
  // a view trusts it while no fault was absorbed since (else it asks the object itself).
  mutable std::atomic<bool> sizeOk{false};
  mutable std::atomic<uint64_t> faultsAtCheck{0};
  uint64_t slotGeneration = 0;   // main thread: the further segment's mapping our slot lies in
  bool transientFailure = false; // main thread: see retrySoon()
  // Main thread: what the last create and open of the object threw (System, or None).
  OpenFailure createError, openError;
  bool openFoundNothing = false;  // the last open failed because the name held nothing
  mutable std::mutex failureLock; // guards failureRecord (written by main, read by the editor)
  OpenFailure failureRecord;
  void setFailure(const OpenFailure& f);
  OpenFailure whyNotMade(const std::string& name) const;
  uint64_t makeOwnerId(int64_t now) const noexcept;
};

} // namespace stage::shm
