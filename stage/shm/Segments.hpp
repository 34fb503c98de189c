// The registry's further segments: when the first segment's 64 slots are all held, instances
// claim slots in segments of the same layout named after it ("<name>_2" to "<name>_4"). A further
// segment is created by the first claimer that needs it and removed by whoever frees its last
// slot. The first segment stays as it always was, with the machine-wide counters in its header;
// a further segment's header only marks it valid and carries its lastBeat.
//
// Each module maps every further segment once, in one table shared by all its clients (a client
// maps only the first segment itself). Threads: map, check and remove on the main thread, with
// Client::localMutex() held where they change the table; readers on any thread of an instance,
// through Client::View, which holds the table's shared lock (a leaf lock, taken after the
// client's own view lock, never the other way round).
#pragma once

#include "stage/shm/Layout.hpp"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace stage::shm::segments {

// The owner word of every slot of a further segment about to be removed: neither free nor an
// instance; readers pass it by, and claimers too until its heartbeat is stale. Never an owner id.
inline constexpr uint64_t kSealedOwner = ~uint64_t(0);

// The steady clock, in nanoseconds, on which the module's look-again periods are measured.
int64_t steadyNs() noexcept;

// The name of segment k (0 is the registry's own name).
std::string nameOf(const std::string& first, int k);

// [any, with hold() held] The base of further segment k (1..kMaxSegments-1), or null when it is
// not mapped or its object was found shorter than the layout.
std::shared_lock<std::shared_mutex> hold() noexcept;
uint8_t* baseOf(int k) noexcept;

// [main] Maps further segment k of the registry named first; creates it (or replaces a broken
// one older than Client::kUnreadyReplaceNs) when create is true. True when it is mapped.
bool ensure(const std::string& first, int k, int64_t now, bool create);

// [main] Every tick of every client, at most once per Client::kCheckEveryNs for the module:
// drops a mapping whose name now holds another object, is gone, shorter than the layout or whose
// header is no longer valid, and maps further segments other processes created. Cheap otherwise.
void check(const std::string& first, int64_t now);

// How often segment k's mapping changed (mapped, dropped): a client's slot there is gone when it
// moved since the claim.
uint64_t generation(int k) noexcept;

// [main, Client::localMutex() held] After a slot of further segment k was freed: when every slot
// is free, every slot is sealed (kSealedOwner), then the segment is removed (if its name still
// holds it) and dropped from the table. A claim that wins a slot first makes the seal undo itself.
// Each seal is dated sealTime in its slot's heartbeat: a seal left by a remover that died mid-way
// goes stale like an instance's slot and is claimed again.
void removeIfEmpty(const std::string& first, int k, int64_t sealTime);

} // namespace stage::shm::segments
