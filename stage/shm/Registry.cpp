/*
 * Lists the registry's live slots and posts commands into it, each call working through one Client
 * view taken at entry. Row posts first check that the slot still has the listed owner, then raise
 * a sequence-stamped mailbox word. Machine-wide posts store their arguments in the header, then
 * raise a generation counter. Renames must pass a name check and take a timestamped lock on the
 * slot.
 */
#include "stage/shm/Registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace stage::shm {

// The text must end in a NUL inside the 40-byte field, so it holds at most 39 bytes. It must be
// well-formed UTF-8 without control bytes or DEL.
bool nameAcceptable(const char (&name)[40]) noexcept {
  int i = 0;
  while (i <= 39) {
    const uint8_t c = uint8_t(name[i]);
    if (c == 0) return true;
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length = 0;
    if ((c & 0xE0) == 0xC0)
      length = 2;
    else if ((c & 0xF0) == 0xE0)
      length = 3;
    else if ((c & 0xF8) == 0xF0)
      length = 4;
    else
      return false;
    for (int k = 1; k < length; ++k)
      if (i + k > 39 || (uint8_t(name[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return false; // no terminator within the field
}

int readLiveSlots(const Client& client, int64_t now, LiveSlot* out, Busy busy, int segmentCount) noexcept {
  const Client::View v = client.view();
  if (!v) return 0;
  int n = 0;
  // A negative count reads no segment; a larger one stops at kMaxSegments.
  const int segmentsRead = std::clamp(segmentCount, 0, kMaxSegments);
  for (int k = 0; k < segmentsRead; ++k) {
    const Slot* slots = v.slot(k * kSlotCount); // the segment's slot array; null when not mapped here
    if (!slots) continue;
    for (int j = 0; j < kSlotCount; ++j) {
      const Slot* s = slots + j;
      const uint64_t owner = load(s->owner);
      if (owner == 0 || owner == segments::kSealedOwner ||
          secondsSince(now, load(s->heartbeat)) > kStaleAfterSec)
        continue;
      LiveSlot& row = out[n];
      // The row is written at out[n] before it is known to be kept; a skipped row is overwritten
      // by the next one.
      row.unread = !s->status.tryLoad(row.status);
      if (row.unread) {
        // seq 0: never published, never listed. Otherwise a write is under way.
        if (busy == Busy::Skip || s->status.sequence() == 0) continue;
        row.status = kelvorra::SlotStatus{};
      }
      row.status.name[39] = '\0';
      // With 64 slots a segment, segment 1 slot 5 is 69.
      row.slot = k * kSlotCount + j;
      row.owner = owner;
      ++n;
    }
  }
  return n;
}

bool postCommand(const Client& client, int slot, uint64_t rowOwner, Cmd cmd, uint8_t argument) noexcept {
  const Client::View v = client.view();
  Slot* s = v.slot(slot);
  if (!s || rowOwner == segments::kSealedOwner || load(s->owner) != rowOwner) return false;
  auto w = word(cmd == Cmd::Lock ? s->lockCommand : s->command);
  uint64_t old = w.load(std::memory_order_acquire);
  // compare_exchange_weak reloads old on failure. The raised sequence marks a new command even
  // when cmd and argument repeat the last one.
  while (!w.compare_exchange_weak(old, mailboxWord(mailboxSequence(old) + 1, cmd, argument),
                                  std::memory_order_acq_rel)) {
  }
  return true;
}

bool postCaptureAll(const Client& client, int64_t now) noexcept {
  const Client::View v = client.view();
  Header* h = v.header();
  if (!h) return false;
  store(h->captureAllTime, now);
  word(h->captureAllGen).fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool postCancelAll(const Client& client) noexcept {
  const Client::View v = client.view();
  Header* h = v.header();
  if (!h) return false;
  word(h->cancelAllGen).fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool postRevertAll(const Client& client, bool redo) noexcept {
  const Client::View v = client.view();
  Header* h = v.header();
  if (!h) return false;
  store(h->revertAllTarget, load(h->captureAllGen));
  store(h->revertAllRedo, redo ? 1u : 0u);
  word(h->revertAllGen).fetch_add(1, std::memory_order_acq_rel);
  return true;
}

bool writeRename(const Client& client, int slot, uint64_t rowOwner, const char* name, int64_t now) noexcept {
  char text[40] = {};
  // Cut to 39 bytes; a cut inside a multibyte character leaves a broken sequence that
  // nameAcceptable refuses.
  std::snprintf(text, sizeof text, "%s", name ? name : "");
  if (!nameAcceptable(text)) return false;
  const Client::View v = client.view();
  Slot* s = v.slot(slot);
  if (!s) return false;
  if (rowOwner == segments::kSealedOwner || load(s->owner) != rowOwner) return false;
  int64_t held = load(s->renameLock);
  if (held != 0 && secondsSince(now, held) <= kRenameLockSec) return false; // another writer has it
  // Only one writer can swap out the value it read. 0 means free, so a non-positive now is stamped
  // as 1.
  if (!word(s->renameLock).compare_exchange_strong(held, now > 0 ? now : 1, std::memory_order_acq_rel))
    return false;
  s->rename.store(text);
  word(s->renameGen).fetch_add(1, std::memory_order_acq_rel);
  store(s->renameLock, int64_t(0));
  return true;
}

} // namespace stage::shm
