// One instance's client of the machine-wide registry segment: maps (or creates, validates and
// if broken replaces) the segment, claims a slot and keeps it, and releases it.
//
// Threads: open, close, claimSlot and upkeep run on the owning instance's main thread; slot is
// also read by that instance's editor thread (atomic). localMutex() serialises the opens, closes,
// claims and give-ups of every client of this module.
#pragma once

#include "stage/shm/Layout.hpp"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace stage::shm {

class Client {
public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // [main] True when open with a slot. May allocate; waits up to about 1 s on a segment that a
  // creator has not finished. Never throws.
  bool open(int64_t now);
  // [main] Releases the slot (unless another instance took it over) and the mapping.
  void close();
  // [main] Drops the mapping; opened, slot and ownerId stay.
  void unmap();
  // [main] Maps the segment: creates it, or opens and validates an existing one, replacing a broken
  // one at most once per call.
  bool mapSegment(int64_t now);
  // [main] With localMutex() held: takes a free slot, else a stale slot of another module.
  bool claimSlot(int64_t now);
  // [main] Every tick while open: claims when slotless, beats when owning, gives a lost slot up.
  void upkeep(int64_t now);

  bool isOpen() const noexcept { return opened; }
  bool mapped() const noexcept { return base != nullptr; }
  // [any thread of this instance] The claimed slot, or -1.
  int slotIndex() const noexcept { return slot.load(std::memory_order_acquire); }
  // [main] The slot is still ours (owner word unchanged since the claim).
  bool ownsSlot() const noexcept;
  Header* header() const noexcept {
    uint8_t* b = base.load(std::memory_order_acquire);
    return b ? headerOf(b) : nullptr;
  }
  Slot* slotAt(int i) const noexcept {
    uint8_t* b = base.load(std::memory_order_acquire);
    return (b && i >= 0 && i < kSlotCount) ? slotOf(b, i) : nullptr;
  }

  static std::mutex& localMutex();
  static std::array<uint64_t, kSlotCount>& localIds();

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
  boost::interprocess::shared_memory_object shm;
  boost::interprocess::mapped_region region;

private:
  enum class Verdict { Ok, Fail, Replace };
  bool createSegment(const std::string& name, int64_t now);
  bool openSegment(const std::string& name);
  bool ownedByUsAlone() const;
  Verdict validate(int64_t now);
  uint64_t makeOwnerId(int64_t now) const noexcept;
  void takeSlot(int i, int64_t now) noexcept;
};

}  // namespace stage::shm
