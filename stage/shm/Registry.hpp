// What an editor (or a tool) does with the registry: list the live slots and post commands,
// global counters and renames into the segment. Nothing here executes a command; each target
// instance does that on its own main thread. Failures are silent by design: a post that cannot
// be made returns false and changes nothing.
//
// Threads: any thread of an instance whose client is open ([editor] in practice). Never allocates;
// each call works through one view of the mapping (Client::view), so it waits at most for the
// main thread's unmap and touches nothing of an object that has shrunk.
#pragma once

#include "stage/shm/Client.hpp"

#include <cstdint>

namespace stage::shm {

// One listed instance, as an editor's list row sees it.
struct LiveSlot {
  int slot = -1; // registry-wide: segment * 64 + slot
  uint64_t owner = 0;
  kelvorra::SlotStatus status{};
  bool unread = false; // Busy::List only: every read met a write; status is empty
};

// What to do with a live slot whose status every read attempt met mid-write (its owner was
// preempted in the write, say): skip it, or list it flagged unread so that a reader that read it
// before can keep that.
enum class Busy { Skip, List };

// A slot is listed when it is owned, beaten within the last 10 s and its status can be read (or,
// with Busy::List, is being written). Fills out (up to kMaxInstances entries) in registry-wide
// slot order over the first segmentCount segments (those mapped) and returns the count.
int readLiveSlots(const Client& client, int64_t now, LiveSlot* out, Busy busy = Busy::Skip,
                  int segmentCount = kMaxSegments) noexcept;

// Posts a row command (SetMode, Capture, Cancel, Revert into command; Lock into lockCommand) to
// the slot when its owner is still rowOwner.
bool postCommand(const Client& client, int slot, uint64_t rowOwner, Cmd cmd, uint8_t argument) noexcept;

bool postCaptureAll(const Client& client, int64_t now) noexcept;
bool postCancelAll(const Client& client) noexcept;
bool postRevertAll(const Client& client, bool redo) noexcept;

// Lock all / Unlock all over the listed rows: the own row through setOwnLocked, every other
// through a Lock post.
template <class SetOwnLocked>
void lockAll(const Client& client, const LiveSlot* rows, int count, bool lock, SetOwnLocked&& setOwnLocked) {
  const int own = client.slotIndex();
  for (int r = 0; r < count; ++r) {
    if (rows[r].slot == own && own >= 0)
      setOwnLocked(lock);
    else
      postCommand(client, rows[r].slot, rows[r].owner, Cmd::Lock, lock ? 1 : 0);
  }
}

// Writes a rename into another instance's name box (text check, owner check, writer lock).
bool writeRename(const Client& client, int slot, uint64_t rowOwner, const char* name, int64_t now) noexcept;

} // namespace stage::shm
