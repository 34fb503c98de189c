#include "stage/shm/Client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace bip = boost::interprocess;

namespace stage::shm {

namespace {

constexpr int kWaitSleeps = 50;
constexpr auto kWaitStep = std::chrono::milliseconds(10);

std::mutex& nameMutex() {
  static std::mutex m;
  return m;
}
// KELVORRA_REGISTRY names another registry for tools and tests that must stay off the user's
// session. Only a short portable name is taken; anything else means the machine's registry.
std::string& nameStorage() {
  static std::string name = Client::registryName(std::getenv("KELVORRA_REGISTRY"));  // read once
  return name;
}

// Waits (bounded) for a magic word the creator stores last.
bool waitForMagic(const uint32_t& w) {
  for (int sleeps = 0;; ++sleeps) {
    if (load(w) == kMagic) return true;
    if (sleeps == kWaitSleeps) return false;
    std::this_thread::sleep_for(kWaitStep);
  }
}

}  // namespace

std::string Client::registryName(const char* given) {
  if (!given) return "ra_kelvorra";
  const std::string name = given;
  const bool portable = !name.empty() && name.size() <= 60 && name[0] != '.' &&
                        std::all_of(name.begin(), name.end(), [](char c) {
                          return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '_' || c == '-';
                        });
  return portable ? name : "ra_kelvorra";
}

std::string Client::segmentName() {
  std::lock_guard<std::mutex> lock(nameMutex());
  return nameStorage();
}

void Client::setSegmentNameForTests(const std::string& name) {
  std::lock_guard<std::mutex> lock(nameMutex());
  nameStorage() = name;
}

std::mutex& Client::localMutex() {
  static std::mutex m;
  return m;
}

std::array<uint64_t, kSlotCount>& Client::localIds() {
  static std::array<uint64_t, kSlotCount> ids{};
  return ids;
}

Client::~Client() {
  close();
  unmap();
}

bool Client::open(int64_t now) {
  std::lock_guard<std::mutex> lock(localMutex());
  if (opened) return true;
  if (!mapSegment(now)) return false;
  if (claimSlot(now)) {
    opened = true;
    return true;
  }
  unmap();
  return false;
}

void Client::close() {
  std::lock_guard<std::mutex> lock(localMutex());
  if (!opened) return;
  opened = false;
  const int i = slot.load();
  if (base && i >= 0) {
    uint64_t expected = ownerId;
    // Ignored outcome: a slot another instance has taken over keeps its new owner.
    word(slotOf(base, i)->owner).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    if (localIds()[size_t(i)] == ownerId) localIds()[size_t(i)] = 0;
  }
  slot.exchange(-1);
  ownerId = 0;
  unmap();
}

void Client::unmap() {
  base = nullptr;
  region = bip::mapped_region();
  shm = bip::shared_memory_object();
}

bool Client::createSegment(const std::string& name, int64_t now) {
  try {
    bip::shared_memory_object created(bip::create_only, name.c_str(), bip::read_write);
    created.truncate(kSegmentSize);
    bip::mapped_region mapping(created, bip::read_write);
    if (mapping.get_size() < kSegmentSize) return false;
    std::memset(mapping.get_address(), 0, kSegmentSize);
    Header* h = headerOf(static_cast<uint8_t*>(mapping.get_address()));
    store(h->headerVersion, kHeaderVersion);
    store(h->layoutVersion, kLayoutVersion);
    store(h->lastBeat, now);
    store(h->magic, kMagic);
    store(h->readyMagic, kMagic);
    shm.swap(created);
    region.swap(mapping);
    return true;
  } catch (...) {
    return false;
  }
}

bool Client::openSegment(const std::string& name) {
  try {
    bip::shared_memory_object opened(bip::open_only, name.c_str(), bip::read_write);
    bip::mapped_region mapping(opened, bip::read_write);
    shm.swap(opened);
    region.swap(mapping);
    return true;
  } catch (...) {
    return false;
  }
}

// Any local process can create the named object first; only a segment of our own user that no
// other user may write is trusted.
bool Client::ownedByUsAlone() const {
  struct stat st {};
  const int fd = shm.get_mapping_handle().handle;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Client::Verdict Client::validate(int64_t now) {
  const size_t size = region.get_size();
  if (size < 64 || !region.get_address()) return Verdict::Fail;
  Header* h = headerOf(static_cast<uint8_t*>(region.get_address()));
  if (waitForMagic(h->magic)) {
    if (load(h->layoutVersion) == kLayoutVersion) {
      if (size < kSegmentSize) return Verdict::Fail;
      return waitForMagic(h->readyMagic) ? Verdict::Ok : Verdict::Fail;
    }
    return (load(h->headerVersion) == kHeaderVersion &&
            secondsSince(now, load(h->lastBeat)) > kReplaceAfterSec)
               ? Verdict::Replace
               : Verdict::Fail;
  }
  const int64_t lastBeat = load(h->lastBeat);
  return (lastBeat != 0 && secondsSince(now, lastBeat) > kReplaceAfterSec) ? Verdict::Replace : Verdict::Fail;
}

bool Client::mapSegment(int64_t now) {
  const std::string name = segmentName();
  bool removed = false;
  for (;;) {
    if (!createSegment(name, now) && !openSegment(name)) {
      unmap();
      return false;
    }
    if (!ownedByUsAlone()) {
      unmap();
      return false;
    }
    switch (validate(now)) {
    case Verdict::Ok:
      base = static_cast<uint8_t*>(region.get_address());
      return true;
    case Verdict::Fail:
      unmap();
      return false;
    case Verdict::Replace:
      unmap();
      if (removed) return false;
      try {
        bip::shared_memory_object::remove(name.c_str());
      } catch (...) {
      }
      removed = true;
      break;
    }
  }
}

uint64_t Client::makeOwnerId(int64_t now) const noexcept {
  // A host that replaces an instance usually builds the new one in the freed allocation within
  // the same second, so address, process and time alone would repeat the old id and let rows
  // listed for the old instance reach the new one. A module-wide claim count, spread over all
  // 64 bits by an odd multiplier (a bijection), keeps every claim of this module distinct.
  static std::atomic<uint64_t> claims{0};
  const uint64_t n = claims.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t id = uint64_t(reinterpret_cast<uintptr_t>(this)) ^ (uint64_t(uint32_t(::getpid())) << 32) ^
                      uint64_t(now) ^ (n * 0x9E3779B97F4A7C15u);
  return id == 0 ? 1 : id;
}

void Client::takeSlot(int i, int64_t now) noexcept {
  Slot* s = slotOf(base, i);
  store(s->heartbeat, now);
  store(s->status.seq, uint64_t(0));
  // Whatever was posted to the former owner is never executed by us.
  seenCommand = mailboxSequence(load(s->command));
  seenLock = mailboxSequence(load(s->lockCommand));
  seenRename = load(s->renameGen);
  localIds()[size_t(i)] = ownerId;
  slot.exchange(i);
}

bool Client::claimSlot(int64_t now) {
  if (!base) return false;
  ownerId = makeOwnerId(now);
  auto& ids = localIds();
  for (int i = 0; i < kSlotCount; ++i) {  // a free slot always wins
    if (ids[size_t(i)] != 0) continue;
    uint64_t expected = 0;
    if (load(slotOf(base, i)->owner) == 0 &&
        word(slotOf(base, i)->owner).compare_exchange_strong(expected, ownerId, std::memory_order_acq_rel)) {
      takeSlot(i, now);
      return true;
    }
  }
  for (int i = 0; i < kSlotCount; ++i) {  // then a stale one, never one of this module
    if (ids[size_t(i)] != 0) continue;
    Slot* s = slotOf(base, i);
    uint64_t current = load(s->owner);
    if (current != 0 && secondsSince(now, load(s->heartbeat)) > kStaleAfterSec &&
        word(s->owner).compare_exchange_strong(current, ownerId, std::memory_order_acq_rel)) {
      takeSlot(i, now);
      return true;
    }
  }
  return false;
}

bool Client::ownsSlot() const noexcept {
  const int i = slotIndex();
  return base && i >= 0 && load(slotOf(base, i)->owner) == ownerId;
}

void Client::upkeep(int64_t now) {
  if (!opened || !base) return;
  int i = slotIndex();
  if (i < 0) {
    std::lock_guard<std::mutex> lock(localMutex());
    if (!claimSlot(now)) return;
    i = slotIndex();
  }
  Slot* s = slotOf(base, i);
  if (load(s->owner) == ownerId) {
    store(s->heartbeat, now);
    store(headerOf(base)->lastBeat, now);
    return;
  }
  // Taken over by an instance of the other module: give it up untouched, claim again next tick.
  std::lock_guard<std::mutex> lock(localMutex());
  if (localIds()[size_t(i)] == ownerId) localIds()[size_t(i)] = 0;
  slot.exchange(-1);
}

}  // namespace stage::shm
