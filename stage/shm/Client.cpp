#include "stage/shm/Client.hpp"

#include "stage/shm/SegmentFile.hpp"

#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace bip = boost::interprocess;

namespace stage::shm {

namespace {

constexpr int kWaitStepUs = 200;

std::mutex& nameMutex() {
  static std::mutex m;
  return m;
}
// KELVORRA_REGISTRY names another registry for tools and tests that must stay off the user's
// session. Only a short portable name is taken; anything else means the machine's registry.
std::string& nameStorage() {
  static std::string name = Client::registryName(std::getenv("KELVORRA_REGISTRY")); // read once
  return name;
}

// Waits (at most Client::kWaitUs) for a magic word the creator stores last.
bool waitForMagic(const uint32_t& w) {
  for (int waited = 0;; waited += kWaitStepUs) {
    if (load(w) == kMagic) return true;
    if (waited >= Client::kWaitUs) return false;
    segfile::pauseMicroseconds(kWaitStepUs);
  }
}

// The module's note of the last unready segment it met, so that one client's attempt is not
// repeated by every client of the module while the same object sits there unchanged.
struct UnreadyNote {
  std::mutex lock;
  bool set = false;
  std::string name;
  segfile::Facts facts;
  int64_t atNs = 0; // steady clock
};
UnreadyNote& unreadyNote() {
  static UnreadyNote note;
  return note;
}
using segments::steadyNs;
void noteUnready(const std::string& name, const segfile::Facts& facts) {
  UnreadyNote& n = unreadyNote();
  std::lock_guard<std::mutex> lock(n.lock);
  n.set = true;
  n.name = name;
  n.facts = facts;
  n.atNs = steadyNs();
}
void clearUnreadyNote() {
  UnreadyNote& n = unreadyNote();
  std::lock_guard<std::mutex> lock(n.lock);
  n.set = false;
}
bool unreadyNoteCovers(const std::string& name) {
  UnreadyNote& n = unreadyNote();
  std::lock_guard<std::mutex> lock(n.lock);
  if (!n.set || n.name != name || steadyNs() - n.atNs > Client::kUnreadyQuietNs) return false;
  const segfile::Facts now = segfile::ofName(name);
  return segfile::sameObject(now, n.facts) && now.modifiedNs == n.facts.modifiedNs &&
         now.size == n.facts.size;
}

// The module's shared look at each registry name: what the name holds and when it was looked at.
// One client's check serves every client of the module until it is kCheckEveryNs old, or until a
// fault absorbed since, or this module's own create or remove, makes it stale.
struct NamedLook {
  std::string name;
  segfile::Facts facts;
  int64_t atNs = 0;
  uint64_t faults = 0;
  uint64_t named = 0; // when it took this name, on the module's count of namings
  bool set = false;
};
struct NamedLooks {
  std::mutex lock;
  std::array<NamedLook, 8> looks; // a registry name and its neighbours (tests switch names)
  size_t next = 0;
  uint64_t namings = 0;
};
NamedLooks& namedLooks() {
  static NamedLooks looks;
  return looks;
}
// hint: the caller's note of the look that held its name last time, so that a client ticking every
// period finds it without comparing names.
segfile::Facts lookAtName(const std::string& name, Client::LookHint& hint) {
  NamedLooks& all = namedLooks();
  const int64_t t = steadyNs();
  const uint64_t faults = segfile::absorbedFaults();
  std::lock_guard<std::mutex> lock(all.lock);
  NamedLook* look = nullptr;
  if (hint.index < all.looks.size() && all.looks[hint.index].set && all.looks[hint.index].named == hint.named)
    look = &all.looks[hint.index];
  else
    for (NamedLook& l : all.looks)
      if (l.set && l.name == name) look = &l;
  if (!look) {
    look = &all.looks[all.next];
    all.next = (all.next + 1) % all.looks.size();
    look->name = name; // may allocate, once per name
    look->named = ++all.namings;
    look->atNs = 0;
  }
  hint = {size_t(look - all.looks.data()), look->named};
  if (look->set && t - look->atNs < Client::kCheckEveryNs && look->faults == faults) return look->facts;
  look->facts = segfile::ofName(name);
  look->atNs = t;
  look->faults = faults;
  look->set = true;
  return look->facts;
}
// After this module made or removed an object under a name.
void forgetLooks() {
  NamedLooks& all = namedLooks();
  std::lock_guard<std::mutex> lock(all.lock);
  for (NamedLook& l : all.looks) l.set = false;
}

// The module's note of an object whose header turned invalid while we had it mapped: no creator
// ever does that, so the object is replaced without waiting for its age.
struct DamagedNote {
  std::mutex lock;
  std::string name;
  segfile::Facts facts;
};
DamagedNote& damagedNote() {
  static DamagedNote note;
  return note;
}
void noteDamaged(const std::string& name, const segfile::Facts& facts) {
  DamagedNote& n = damagedNote();
  std::lock_guard<std::mutex> lock(n.lock);
  if (n.name == name && segfile::sameObject(n.facts, facts)) return;
  n.name = name;
  n.facts = facts;
}
bool noteSaysDamaged(const std::string& name, const segfile::Facts& facts) {
  DamagedNote& n = damagedNote();
  std::lock_guard<std::mutex> lock(n.lock);
  return n.name == name && segfile::sameObject(n.facts, facts);
}

// What a failed step of the shared-memory library says, as a System failure.
OpenFailure failureOf(const char* step, const bip::interprocess_exception& e) {
  return systemFailure(step, e.what(), int64_t(e.get_native_error()));
}

} // namespace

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

std::array<uint64_t, kMaxInstances>& Client::localIds() {
  static std::array<uint64_t, kMaxInstances> ids{};
  return ids;
}

Client::~Client() {
  close();
  unmap();
}

Client::View Client::view() const noexcept {
  return viewOf(false);
}

// sizeNow: the object's size is asked whatever the last check said (close, which must free its
// slot in an object that is only no longer named, at full size).
Client::View Client::viewOf(bool sizeNow) const noexcept {
  View v;
  v.hold = std::shared_lock<std::shared_mutex>(mapGuard);
  uint8_t* b = base.load(std::memory_order_acquire);
  if (!b || (!sizeNow && !sizeOk.load(std::memory_order_acquire))) return v;
  // The last check's size holds while the guard absorbed no fault since; after one, the object's
  // size now decides (a truncated object must not be touched).
  if ((!sizeNow && segfile::absorbedFaults() == faultsAtCheck.load(std::memory_order_acquire)) ||
      segfile::ofHandle(shm.get_mapping_handle().handle).size >= kSegmentSize) {
    v.base = b;
    v.holdMore = segments::hold();
  }
  return v;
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
  OpenFailure full;
  full.fault = OpenFault::Full;
  setFailure(full);
  return false;
}

OpenFailure Client::failure() const {
  std::lock_guard<std::mutex> lock(failureLock);
  return failureRecord;
}

void Client::setFailure(const OpenFailure& f) {
  std::lock_guard<std::mutex> lock(failureLock);
  failureRecord = f;
}

// Neither made nor opened: the object's owner or kind when the name holds one we may not open,
// else the folder, else what the system said to the open (or, when the name held nothing, to the
// create).
OpenFailure Client::whyNotMade(const std::string& name) const {
  try {
    const segfile::Facts named = segfile::ofName(name);
    OpenFailure why = judgeFacts(name, named);
    if (why.fault != OpenFault::None) return why;
    if (const std::string folder = segfile::folderProblem(); !folder.empty())
      return systemFailure(kFolderStep, folder.c_str(), 0);
    if (!openFoundNothing && openError.fault != OpenFault::None) return openError;
    if (createError.fault != OpenFault::None) return createError;
    return openError;
  } catch (...) {
    return systemFailure("opening it", "", 0);
  }
}

void Client::close() {
  std::lock_guard<std::mutex> lock(localMutex());
  if (!opened) return;
  opened = false;
  const int i = slot.load();
  if (i >= 0) {
    int64_t lastBeat = 0;
    {
      const View v = viewOf(true);
      if (Slot* s = v.slot(i)) { // null when its further segment was dropped meanwhile
        lastBeat = load(s->heartbeat);
        uint64_t expected = ownerId;
        // Ignored outcome: a slot another instance has taken over keeps its new owner.
        word(s->owner).compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
      }
    }
    if (localIds()[size_t(i)] == ownerId) localIds()[size_t(i)] = 0;
    // Whoever frees the last slot of a further segment removes it.
    if (i >= kSlotCount) segments::removeIfEmpty(mappedName, i / kSlotCount, lastBeat);
  }
  slot.exchange(-1);
  ownerId = 0;
  unmap();
}

void Client::unmap() {
  std::unique_lock<std::shared_mutex> lock(mapGuard);
  base = nullptr;
  sizeOk = false;
  segfile::unguardMapping(region.get_address());
  region = bip::mapped_region();
  shm = bip::shared_memory_object();
}

// The mapping becomes ours and guarded before anything reads or writes it.
void Client::adoptMapping(bip::mapped_region& mapping) noexcept {
  std::unique_lock<std::shared_mutex> lock(mapGuard);
  region.swap(mapping);
  segfile::guardMapping(region.get_address(), region.get_size());
}

bool Client::createSegment(const std::string& name, int64_t now) {
  const char* step = "creating it";
  try {
    bip::shared_memory_object created(bip::create_only, name.c_str(), bip::read_write);
    forgetLooks();
    step = "setting its size";
    created.truncate(kSegmentSize);
    {
      std::unique_lock<std::shared_mutex> lock(mapGuard);
      shm.swap(created);
    }
    step = "mapping it";
    bip::mapped_region mapping(shm, bip::read_write, 0, kSegmentSize);
    adoptMapping(mapping);
    if (region.get_size() < kSegmentSize) return false;
    formatSegment(static_cast<uint8_t*>(region.get_address()), now);
    createError = OpenFailure{};
    return true;
  } catch (const bip::interprocess_exception& e) {
    createError = failureOf(step, e);
  } catch (...) {
    createError = systemFailure(step, "", 0);
  }
  unmap();
  return false;
}

// Opens the object (the library's open does not follow links and does not block), then maps at
// most the layout's size of it; an object too short to hold a header stays unmapped.
bool Client::openSegment(const std::string& name) {
  const char* step = "opening it";
  openFoundNothing = false;
  try {
    bip::shared_memory_object opened(bip::open_only, name.c_str(), bip::read_write);
    {
      std::unique_lock<std::shared_mutex> lock(mapGuard);
      shm.swap(opened);
    }
    const segfile::Facts facts = segfile::ofHandle(shm.get_mapping_handle().handle);
    if (!facts.regular || !facts.ours || facts.size < sizeof(Header)) return true;
    step = "mapping it";
    bip::mapped_region mapping(shm, bip::read_write, 0, size_t(std::min<uint64_t>(facts.size, kSegmentSize)));
    adoptMapping(mapping);
    openError = OpenFailure{};
    return true;
  } catch (const bip::interprocess_exception& e) {
    openError = failureOf(step, e);
    openFoundNothing = e.get_error_code() == bip::not_found_error;
  } catch (...) {
    openError = systemFailure(step, "", 0);
  }
  unmap();
  return false;
}

Client::Verdict Client::validate(int64_t now, uint64_t objectSize, int64_t modifiedNs) {
  const int64_t ageNs = segfile::wallClockNs() - modifiedNs;
  // A file dated in the future was not just made by a creator either.
  const bool creatorGone = ageNs > kUnreadyReplaceNs || ageNs < -kUnreadyReplaceNs;
  const bool creatorMayBeAtWork = !creatorGone && ageNs < kCreatorAtWorkNs;
  const Verdict unready = creatorGone ? Verdict::Replace : Verdict::Unready;

  const size_t size = std::min<uint64_t>(region.get_size(), objectSize);
  if (size < sizeof(Header) || !region.get_address()) return unready;
  Header* h = headerOf(static_cast<uint8_t*>(region.get_address()));
  const bool magic = load(h->magic) == kMagic || (creatorMayBeAtWork && waitForMagic(h->magic));
  if (magic) {
    if (load(h->layoutVersion) == kLayoutVersion) {
      if (size < kSegmentSize) return unready;
      const bool ready = load(h->readyMagic) == kMagic || (creatorMayBeAtWork && waitForMagic(h->readyMagic));
      return ready ? Verdict::Ok : unready;
    }
    return (load(h->headerVersion) == kHeaderVersion &&
            secondsSince(now, load(h->lastBeat)) > kReplaceAfterSec)
               ? Verdict::Replace
               : Verdict::Fail;
  }
  const int64_t lastBeat = load(h->lastBeat);
  if (lastBeat != 0 && secondsSince(now, lastBeat) > kReplaceAfterSec) return Verdict::Replace;
  return unready;
}

bool Client::mapSegment(int64_t now) {
  if (base) unmap();
  transientFailure = false;
  const std::string name = segmentName();
  OpenFailure notReady;
  notReady.fault = OpenFault::NotReady;
  if (unreadyNoteCovers(name)) { // another client of this module has just looked
    transientFailure = true;
    setFailure(notReady);
    return false;
  }
  bool removed = false;
  for (;;) {
    // Create fails when the name exists, open when it does not: both fail when another process
    // removes the name between the two (it is replacing the segment), so the pair is tried again.
    bool made = false;
    for (int tries = 0; tries < 3 && !made; ++tries) made = createSegment(name, now) || openSegment(name);
    if (!made) {
      unmap();
      setFailure(whyNotMade(name));
      return false;
    }
    // Only a plain file of our own user that no other user may write is trusted: any local
    // process can create the name first.
    const segfile::Facts facts = segfile::ofHandle(shm.get_mapping_handle().handle);
    if (!facts.regular || !facts.ours) {
      unmap();
      OpenFailure why = judgeFacts(name, facts);
      if (why.fault == OpenFault::None) why.fault = OpenFault::NotPlainFile; // not examinable
      setFailure(why);
      return false;
    }
    Verdict verdict = validate(now, facts.size, facts.modifiedNs);
    // An object whose header was damaged under a running instance is not waited for.
    if (verdict != Verdict::Ok && noteSaysDamaged(name, facts)) verdict = Verdict::Replace;
    switch (verdict) {
    case Verdict::Ok:
      // Another process may have made what the name holds since this module last looked.
      forgetLooks();
      mappedName = name;
      lookHint = {};
      mappedFacts = facts;
      faultsAtCheck = segfile::absorbedFaults();
      sizeOk = true;
      base = static_cast<uint8_t*>(region.get_address());
      clearUnreadyNote();
      setFailure(OpenFailure{});
      return true;
    case Verdict::Fail: {
      // Only a header of another layout fails outright (see validate).
      OpenFailure why;
      why.fault = OpenFault::OtherLayout;
      if (region.get_address() && region.get_size() >= sizeof(Header))
        why.layout = load(headerOf(static_cast<uint8_t*>(region.get_address()))->layoutVersion);
      unmap();
      setFailure(why);
      return false;
    }
    case Verdict::Unready: {
      unmap();
      noteUnready(name, facts);
      transientFailure = true;
      OpenFailure why = notReady;
      if (facts.size < kSegmentSize) {
        why.fault = OpenFault::TooShort;
        why.size = facts.size;
      }
      setFailure(why);
      return false;
    }
    case Verdict::Replace:
      unmap();
      setFailure(notReady);
      if (removed) return false;
      // Another process may have replaced it a moment ago: never remove what we did not judge.
      if (!segfile::sameObject(segfile::ofName(name), facts)) {
        transientFailure = true;
        return false;
      }
      segfile::removeObject(name);
      forgetLooks();
      removed = true;
      break;
    }
  }
}

bool Client::segmentIntact() const noexcept {
  uint8_t* b = base.load(std::memory_order_acquire);
  if (!b) return false;
  segfile::Facts named;
  const uint64_t faults = segfile::absorbedFaults();
  try {
    named = lookAtName(mappedName, lookHint);
  } catch (...) {
    return true; // no answer this time: the next tick asks again
  }
  // The name's object is ours, so its size is the size of what we mapped.
  const bool ok = segfile::sameObject(named, mappedFacts) && named.size >= kSegmentSize;
  faultsAtCheck.store(faults, std::memory_order_release);
  sizeOk.store(ok, std::memory_order_release);
  if (!ok) return false;
  // The further segments, looked at once per check period for the module; our slot's segment must
  // still be the mapping we claimed it in.
  followSegments();
  if (const int i = slotIndex(); i >= kSlotCount) {
    const int k = i / kSlotCount;
    if (!segments::baseOf(k) || segments::generation(k) != slotGeneration) return false;
  }
  if (!headerValid(*headerOf(b))) {
    // Damaged in place, not cut short (a truncated object reads as zeros here; it is replaced
    // by the rules for an object shorter than its layout).
    const bool fullSize = segfile::ofHandle(shm.get_mapping_handle().handle).size >= kSegmentSize &&
                          segfile::absorbedFaults() == faults;
    if (fullSize) {
      try {
        noteDamaged(mappedName, mappedFacts);
      } catch (...) {
      }
    }
    return false;
  }
  return true;
}

uint64_t Client::makeOwnerId(int64_t now) const noexcept {
  // A host that replaces an instance usually builds the new one in the freed allocation within
  // the same second, so address, process and time alone would repeat the old id and let rows
  // listed for the old instance reach the new one. A module-wide claim count, spread over all
  // 64 bits by an odd multiplier (a bijection), keeps every claim of this module distinct.
  static std::atomic<uint64_t> claims{0};
  const uint64_t n = claims.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint64_t id = uint64_t(reinterpret_cast<uintptr_t>(this)) ^ (uint64_t(segfile::processId()) << 32) ^
                      uint64_t(now) ^ (n * 0x9E3779B97F4A7C15u);
  return id == 0 || id == segments::kSealedOwner ? 1 : id;
}

void Client::followSegments() const {
  if (!base) return;
  try {
    segments::check(mappedName, 0);
  } catch (...) {
  }
}

void Client::takeSlot(const View& v, int i, int64_t now) noexcept {
  Slot* s = v.slot(i);
  store(s->heartbeat, now);
  store(s->status.seq, uint64_t(0));
  // Whatever was posted to the former owner is never executed by us.
  seenCommand = mailboxSequence(load(s->command));
  seenLock = mailboxSequence(load(s->lockCommand));
  seenRename = load(s->renameGen);
  seenRenameSeq = s->rename.sequence();
  localIds()[size_t(i)] = ownerId;
  slotGeneration = i >= kSlotCount ? segments::generation(i / kSlotCount) : 0;
  slot.exchange(i);
}

// The first segment's 64 slots as they always were; only when none is free or stale, the further
// segments in order, each created by the first claimer that needs it.
bool Client::claimSlot(int64_t now) {
  ownerId = makeOwnerId(now);
  {
    const View v = view();
    if (!v) return false;
    if (claimIn(v, 0, now)) return true;
  }
  for (int k = 1; k < kMaxSegments; ++k) {
    bool mappedMore = false;
    try {
      mappedMore = segments::ensure(mappedName, k, now, true);
    } catch (...) {
    }
    if (!mappedMore) continue;
    const View v = view();
    if (!v) return false;
    if (claimIn(v, k, now)) return true;
  }
  return false;
}

bool Client::claimIn(const View& v, int segment, int64_t now) {
  auto& ids = localIds();
  const int first = segment * kSlotCount;
  if (!v.slot(first)) return false;
  for (int i = first; i < first + kSlotCount; ++i) { // a free slot always wins
    if (ids[size_t(i)] != 0) continue;
    uint64_t expected = 0;
    if (load(v.slot(i)->owner) == 0 &&
        word(v.slot(i)->owner).compare_exchange_strong(expected, ownerId, std::memory_order_acq_rel)) {
      takeSlot(v, i, now);
      return true;
    }
  }
  for (int i = first; i < first + kSlotCount; ++i) { // then a stale one, never one of this module
    if (ids[size_t(i)] != 0) continue;
    Slot* s = v.slot(i);
    uint64_t current = load(s->owner);
    // A stale seal is one a remover left when it died mid-way.
    if (current != 0 && secondsSince(now, load(s->heartbeat)) > kStaleAfterSec &&
        word(s->owner).compare_exchange_strong(current, ownerId, std::memory_order_acq_rel)) {
      takeSlot(v, i, now);
      return true;
    }
  }
  return false;
}

bool Client::claimedByLiveInstance(uint64_t owner, int64_t heartbeat, int64_t now) noexcept {
  if (owner == 0) return false; // freed: by no one but damage while we hold it
  const int64_t age = secondsSince(now, heartbeat);
  return age >= -kClockSkewSec && age <= kStaleAfterSec;
}

// What damage left in the mailboxes and the name box is not a command: nothing of it runs.
void Client::resync(const Slot& s) noexcept {
  seenCommand = mailboxSequence(load(s.command));
  seenLock = mailboxSequence(load(s.lockCommand));
  seenRename = load(s.renameGen);
  seenRenameSeq = s.rename.sequence();
}

bool Client::renameWritten(uint64_t gen, uint64_t seq) noexcept {
  const uint64_t writes = gen - seenRename;
  const uint64_t steps = seq - seenRenameSeq;
  seenRename = gen;
  seenRenameSeq = seq;
  // Each completed write adds 2 to the box's sequence and then 1 to the counter; a write whose
  // counter step is still to come, and writers that died between the two, add a little more.
  return writes >= 1 && writes <= kMaxRenamesSeen && steps % 2 == 0 && steps >= 2 * writes &&
         steps <= 2 * writes + 2 * kRenameSlack;
}

bool Client::ownsSlot() const noexcept {
  const int i = slotIndex();
  if (i < 0) return false;
  const View v = view();
  const Slot* s = v.slot(i);
  return s && load(s->owner) == ownerId;
}

void Client::upkeep(int64_t now) {
  if (!opened || !base) return;
  int i = slotIndex();
  if (i < 0) {
    std::lock_guard<std::mutex> lock(localMutex());
    if (!claimSlot(now)) return;
    i = slotIndex();
  }
  {
    const View v = view();
    if (!v) return; // shrunk under us: the next tick's check reopens
    Slot* s = v.slot(i);
    if (!s) return; // its further segment went away: the next tick's check reopens
    uint64_t owner = load(s->owner);
    // Not taken over but damaged (a claimer frees nothing and beats the slot at once): ours again.
    if (owner != ownerId && !claimedByLiveInstance(owner, load(s->heartbeat), now) &&
        word(s->owner).compare_exchange_strong(owner, ownerId, std::memory_order_acq_rel)) {
      resync(*s);
      owner = ownerId;
    }
    if (owner == ownerId) {
      store(s->heartbeat, now);
      store(v.header()->lastBeat, now);
      if (i >= kSlotCount)
        if (Header* own = v.headerOfSegment(i / kSlotCount)) store(own->lastBeat, now);
      // A name writer's lock dated ahead of every clock was written by no writer: it would keep
      // every rename out for good.
      if (int64_t held = load(s->renameLock); held != 0 && secondsSince(now, held) < -kRenameLockSec)
        word(s->renameLock).compare_exchange_strong(held, 0, std::memory_order_acq_rel);
      return;
    }
  }
  // Taken over by an instance of the other module: give it up untouched, claim again next tick.
  std::lock_guard<std::mutex> lock(localMutex());
  if (localIds()[size_t(i)] == ownerId) localIds()[size_t(i)] = 0;
  slot.exchange(-1);
}

} // namespace stage::shm
