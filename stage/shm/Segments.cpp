#include "stage/shm/Segments.hpp"

#include "stage/shm/Client.hpp"
#include "stage/shm/SegmentFile.hpp"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

namespace bip = boost::interprocess;

namespace stage::shm::segments {

namespace {

struct Mapped {
  bip::shared_memory_object shm;
  bip::mapped_region region;
  std::atomic<uint8_t*> base{nullptr};
  segfile::Facts facts;
  std::atomic<uint64_t> generation{0};
  segfile::Facts damaged; // an object dropped because its header went bad under us
};

struct Table {
  std::shared_mutex guard; // readers (shared) against map and drop (exclusive)
  std::string first;       // main thread: the registry these mappings belong to
  std::array<Mapped, kMaxSegments> seg;
  std::atomic<int64_t> checkedNs{0};
  std::mutex checkLock;
};
Table& table() {
  static Table t;
  return t;
}

void drop(Mapped& m) {
  std::unique_lock<std::shared_mutex> lock(table().guard);
  if (!m.base.load() && !m.region.get_address()) return;
  m.base = nullptr;
  segfile::unguardMapping(m.region.get_address());
  m.region = bip::mapped_region();
  m.shm = bip::shared_memory_object();
  m.facts = {};
  m.generation.fetch_add(1, std::memory_order_acq_rel);
}

// A new table for another registry name (tests switch names; a plug-in never does).
void follow(const std::string& first) {
  Table& t = table();
  if (t.first == first) return;
  for (int k = 1; k < kMaxSegments; ++k) drop(t.seg[size_t(k)]);
  t.first = first;
}

enum class Found { Ok, Absent, Refused, Unready, Broken };

// Opens the object under name and judges it; Ok leaves it in `out` (not yet published).
Found openExisting(const std::string& name, bip::shared_memory_object& shmOut, bip::mapped_region& regionOut,
                   segfile::Facts& factsOut) {
  try {
    bip::shared_memory_object o(bip::open_only, name.c_str(), bip::read_write);
    segfile::Facts f = segfile::ofHandle(o.get_mapping_handle().handle);
    // A creator sets the size right after making the file: a young file is given a moment.
    for (int waited = 0; f.size < kSegmentSize && waited < Client::kWaitUs &&
                         segfile::wallClockNs() - f.modifiedNs < Client::kCreatorAtWorkNs;
         waited += 200) {
      segfile::pauseMicroseconds(200);
      f = segfile::ofHandle(o.get_mapping_handle().handle);
    }
    factsOut = f; // what was judged, also when it is refused or broken
    if (!f.regular || !f.ours) return Found::Refused;
    const int64_t ageNs = segfile::wallClockNs() - f.modifiedNs;
    const bool creatorGone = ageNs > Client::kUnreadyReplaceNs || ageNs < -Client::kUnreadyReplaceNs;
    if (f.size < kSegmentSize) return creatorGone ? Found::Broken : Found::Unready;
    bip::mapped_region r(o, bip::read_write, 0, kSegmentSize);
    const Header* h = headerOf(static_cast<uint8_t*>(r.get_address()));
    // A creator fills the header within microseconds: a young file is given a moment.
    for (int waited = 0; !headerValid(*h) && !creatorGone && waited < Client::kWaitUs; waited += 200)
      segfile::pauseMicroseconds(200);
    if (!headerValid(*h)) return creatorGone ? Found::Broken : Found::Unready;
    shmOut.swap(o);
    regionOut.swap(r);
    return Found::Ok;
  } catch (...) {
    return Found::Absent;
  }
}

bool createNew(const std::string& name, int64_t now, bip::shared_memory_object& shmOut,
               bip::mapped_region& regionOut, segfile::Facts& factsOut) {
  try {
    bip::shared_memory_object o(bip::create_only, name.c_str(), bip::read_write);
    o.truncate(kSegmentSize);
    bip::mapped_region r(o, bip::read_write, 0, kSegmentSize);
    if (r.get_size() < kSegmentSize) {
      segfile::removeObject(name);
      return false;
    }
    formatSegment(static_cast<uint8_t*>(r.get_address()), now);
    factsOut = segfile::ofHandle(o.get_mapping_handle().handle);
    shmOut.swap(o);
    regionOut.swap(r);
    return true;
  } catch (...) {
    return false;
  }
}

void publish(Mapped& m, bip::shared_memory_object& o, bip::mapped_region& r, const segfile::Facts& f) {
  std::unique_lock<std::shared_mutex> lock(table().guard);
  m.shm.swap(o);
  m.region.swap(r);
  m.facts = f;
  segfile::guardMapping(m.region.get_address(), m.region.get_size());
  m.base = static_cast<uint8_t*>(m.region.get_address());
  m.generation.fetch_add(1, std::memory_order_acq_rel);
}

// Still ours to use: the name holds the object we mapped, at full size, with a valid header.
bool stillGood(const Mapped& m, const std::string& name) {
  const uint8_t* b = m.base.load(std::memory_order_acquire);
  if (!b) return false;
  const segfile::Facts named = segfile::ofName(name);
  return segfile::sameObject(named, m.facts) && named.size >= kSegmentSize &&
         headerValid(*headerOf(const_cast<uint8_t*>(b)));
}

} // namespace

int64_t steadyNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string nameOf(const std::string& first, int k) {
  return k == 0 ? first : first + "_" + std::to_string(k + 1);
}

std::shared_lock<std::shared_mutex> hold() noexcept {
  return std::shared_lock<std::shared_mutex>(table().guard);
}

uint8_t* baseOf(int k) noexcept {
  if (k < 1 || k >= kMaxSegments) return nullptr;
  return table().seg[size_t(k)].base.load(std::memory_order_acquire);
}

uint64_t generation(int k) noexcept {
  if (k < 1 || k >= kMaxSegments) return 0;
  return table().seg[size_t(k)].generation.load(std::memory_order_acquire);
}

bool ensure(const std::string& first, int k, int64_t now, bool create) {
  if (k < 1 || k >= kMaxSegments) return false;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.checkLock);
  try {
    follow(first);
    Mapped& m = t.seg[size_t(k)];
    const std::string name = nameOf(first, k);
    if (m.base.load() && stillGood(m, name)) return true;
    drop(m);
    for (int attempt = 0; attempt < 3; ++attempt) {
      bip::shared_memory_object o;
      bip::mapped_region r;
      segfile::Facts f;
      if (create && createNew(name, now, o, r, f)) {
        publish(m, o, r, f);
        return true;
      }
      Found found = openExisting(name, o, r, f);
      // No creator ever spoils a valid header: what went bad under us is not waited for.
      if (found == Found::Unready && segfile::sameObject(f, m.damaged)) found = Found::Broken;
      switch (found) {
      case Found::Ok:
        publish(m, o, r, f);
        return true;
      case Found::Absent:
        continue; // removed between the two: try again
      case Found::Broken: {
        // Removed by whoever finds it so, claimer or follower: nobody can use it, and a process
        // that only lists rows may be the last one to meet it. Never what we did not judge: the
        // name may hold a new object by now.
        if (segfile::sameObject(segfile::ofName(name), f)) segfile::removeObject(name);
        if (!create) return false;
        continue;
      }
      case Found::Refused:
      case Found::Unready:
        return false;
      }
    }
  } catch (...) {
  }
  return false;
}

void check(const std::string& first, int64_t now) {
  Table& t = table();
  const int64_t at = steadyNs();
  if (at - t.checkedNs.load(std::memory_order_acquire) < Client::kCheckEveryNs) return;
  {
    std::lock_guard<std::mutex> lock(t.checkLock);
    if (at - t.checkedNs.load(std::memory_order_acquire) < Client::kCheckEveryNs && t.first == first) return;
    t.checkedNs.store(at, std::memory_order_release);
    try {
      follow(first);
      for (int k = 1; k < kMaxSegments; ++k) {
        Mapped& m = t.seg[size_t(k)];
        if (!m.base.load() || stillGood(m, nameOf(first, k))) continue;
        const segfile::Facts named = segfile::ofName(nameOf(first, k));
        const bool sameObject = segfile::sameObject(named, m.facts);
        const bool damagedInPlace = sameObject && named.size >= kSegmentSize &&
                                    segfile::ofHandle(m.shm.get_mapping_handle().handle).size >= kSegmentSize;
        const segfile::Facts was = m.facts;
        drop(m);
        if (damagedInPlace) m.damaged = was;
        // Cut short or damaged in place, where it was valid when mapped: no creator is at work on
        // it and no instance can use it again, so it goes now rather than outliving every process
        // that leaves it (the instances in it close and claim elsewhere).
        if (sameObject) segfile::removeObject(nameOf(first, k));
      }
    } catch (...) {
      return;
    }
  }
  // Segments other processes made: mapped here so that this module's editors list their rows.
  for (int k = 1; k < kMaxSegments; ++k)
    if (!t.seg[size_t(k)].base.load() && segfile::ofName(nameOf(first, k)).exists)
      ensure(first, k, now, false);
}

void removeIfEmpty(const std::string& first, int k, int64_t sealTime) {
  if (k < 1 || k >= kMaxSegments) return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.checkLock);
  if (t.first != first) return;
  Mapped& m = t.seg[size_t(k)];
  {
    auto held = hold();
    uint8_t* b = m.base.load();
    if (!b) return;
    // Sealed first, slot by slot: a claim in another process between our look and the removal
    // would otherwise land in an object about to lose its name. Once every slot holds the seal no
    // claim can succeed; a slot claimed meanwhile fails its seal, and ours are undone.
    static_assert(kSlotCount <= 64, "one bit per slot");
    uint64_t sealedHere = 0;
    bool all = true;
    for (int i = 0; i < kSlotCount && all; ++i) {
      uint64_t owner = load(slotOf(b, i)->owner);
      if (owner == kSealedOwner) continue; // left by a remover that died mid-way
      if (owner != 0) {
        all = false;
        break;
      }
      // Dated before it is sealed (a free slot's beat means nothing), so that a seal is never
      // taken for one a dead remover left: those are claimed again once stale.
      store(slotOf(b, i)->heartbeat, sealTime);
      all = word(slotOf(b, i)->owner).compare_exchange_strong(owner, kSealedOwner, std::memory_order_acq_rel);
      if (all) sealedHere |= uint64_t(1) << i;
    }
    if (!all) {
      for (int i = 0; i < kSlotCount; ++i) {
        if (!(sealedHere & (uint64_t(1) << i))) continue;
        uint64_t owner = kSealedOwner;
        word(slotOf(b, i)->owner).compare_exchange_strong(owner, 0, std::memory_order_acq_rel);
      }
      return;
    }
  }
  try {
    const std::string name = nameOf(first, k);
    if (segfile::sameObject(segfile::ofName(name), m.facts)) segfile::removeObject(name);
  } catch (...) {
  }
  drop(m);
}

} // namespace stage::shm::segments
