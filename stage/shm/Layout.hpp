// The shared segment's byte layout: a wire format between processes and between the two modules,
// so every size and offset is pinned by a static_assert. Multi-byte fields are little-endian and
// naturally aligned. Words that several threads or processes share are only ever reached through
// std::atomic_ref (see word() below).
#pragma once

#include "stage/shm/SeqBox.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kelvorra {

// An instance's status as published in its slot; flags are 0 or 1 (readers take non-zero as true).
struct SlotStatus {
  char name[40] = {};  // display name, at most 39 bytes and a NUL
  uint32_t mode = 0;
  uint32_t listening = 0;
  float progress = 0;
  uint32_t hasResult = 0;
  uint32_t soundClass = 0;
  uint32_t targetKind = 0;
  float rmsDb = 0;
  float peakDb = 0;
  float targetDb = 0;
  float gainDb = 0;
  float trimDb = 0;
  uint32_t peakHeld = 0;
  uint32_t canRevert = 0;
  uint32_t closeCall = 0;
  uint32_t inLastAll = 0;
  uint32_t onLastAllResult = 0;
  uint32_t locked = 0;
};
static_assert(sizeof(SlotStatus) == 108);
static_assert(offsetof(SlotStatus, mode) == 40 && offsetof(SlotStatus, listening) == 44 &&
              offsetof(SlotStatus, progress) == 48 && offsetof(SlotStatus, hasResult) == 52 &&
              offsetof(SlotStatus, soundClass) == 56 && offsetof(SlotStatus, targetKind) == 60 &&
              offsetof(SlotStatus, rmsDb) == 64 && offsetof(SlotStatus, peakDb) == 68 &&
              offsetof(SlotStatus, targetDb) == 72 && offsetof(SlotStatus, gainDb) == 76 &&
              offsetof(SlotStatus, trimDb) == 80 && offsetof(SlotStatus, peakHeld) == 84 &&
              offsetof(SlotStatus, canRevert) == 88 && offsetof(SlotStatus, closeCall) == 92 &&
              offsetof(SlotStatus, inLastAll) == 96 && offsetof(SlotStatus, onLastAllResult) == 100 &&
              offsetof(SlotStatus, locked) == 104);

}  // namespace kelvorra

namespace stage::shm {

inline constexpr uint32_t kMagic = 0x524B454C;  // 'RKEL': bytes 4C 45 4B 52 in the segment
inline constexpr uint32_t kHeaderVersion = 1;
inline constexpr uint32_t kLayoutVersion = 4;
inline constexpr int kSlotCount = 64;
// The registry is the first segment and up to three more of the same layout beside it; a row is
// named registry-wide by segment * kSlotCount + slot.
inline constexpr int kMaxSegments = 4;
inline constexpr int kMaxInstances = kMaxSegments * kSlotCount; // 256
inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kSlotSize = 256;
inline constexpr size_t kSegmentSize = kHeaderSize + kSlotCount * kSlotSize;  // 16512
inline constexpr int64_t kStaleAfterSec = 10;     // a slot not beaten for longer is stale
inline constexpr int64_t kReplaceAfterSec = 30;   // a broken segment untouched for longer is replaced
inline constexpr int64_t kCaptureAllMaxAgeSec = 60;
inline constexpr int64_t kRenameLockSec = 2;
inline constexpr int64_t kReopenEverySec = 2;

struct Header {
  uint32_t magic;
  uint32_t headerVersion;
  uint32_t layoutVersion;
  uint32_t readyMagic;
  int64_t lastBeat;
  uint8_t reserved0[40];
  uint64_t captureAllGen;
  int64_t captureAllTime;
  uint64_t cancelAllGen;
  uint64_t revertAllGen;
  uint64_t revertAllTarget;
  uint32_t revertAllRedo;
  uint8_t reserved1[20];
};
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, headerVersion) == 4 && offsetof(Header, layoutVersion) == 8 &&
              offsetof(Header, readyMagic) == 12 && offsetof(Header, lastBeat) == 16 &&
              offsetof(Header, captureAllGen) == 64 && offsetof(Header, captureAllTime) == 72 &&
              offsetof(Header, cancelAllGen) == 80 && offsetof(Header, revertAllGen) == 88 &&
              offsetof(Header, revertAllTarget) == 96 && offsetof(Header, revertAllRedo) == 104);

using StatusBox = SeqBox<kelvorra::SlotStatus>;
using NameBox = SeqBox<char[40]>;

struct Slot {
  uint64_t owner;         // 0 = free; claimed and released by compare-and-swap only
  int64_t heartbeat;
  uint64_t command;       // mailbox word
  uint64_t lockCommand;   // mailbox word for Lock
  StatusBox status;       // seq at 32, record at 40, 120 bytes in all
  int64_t renameLock;     // 0 = free, else the time a name writer took the name box
  uint64_t renameGen;
  NameBox rename;         // seq at 168, name at 176
  uint8_t reserved[40];
};
static_assert(sizeof(StatusBox) == 120 && sizeof(NameBox) == 48);
static_assert(sizeof(Slot) == kSlotSize);
static_assert(offsetof(Slot, heartbeat) == 8 && offsetof(Slot, command) == 16 && offsetof(Slot, lockCommand) == 24 &&
              offsetof(Slot, status) == 32 && offsetof(Slot, status) + offsetof(StatusBox, value) == 40 &&
              offsetof(Slot, renameLock) == 152 && offsetof(Slot, renameGen) == 160 &&
              offsetof(Slot, rename) == 168 && offsetof(Slot, rename) + offsetof(NameBox, value) == 176);

// The command code of a mailbox word.
enum class Cmd : uint8_t { None = 0, SetMode = 1, Capture = 2, Cancel = 3, Revert = 4, Lock = 5 };

// Mailbox word: argument in bits 0-7, code in 8-15, sequence in 32-63.
constexpr uint64_t mailboxWord(uint32_t sequence, Cmd cmd, uint8_t argument) noexcept {
  return (uint64_t(sequence) << 32) | (uint64_t(uint8_t(cmd)) << 8) | argument;
}
constexpr uint32_t mailboxSequence(uint64_t w) noexcept { return uint32_t(w >> 32); }
constexpr uint8_t mailboxCode(uint64_t w) noexcept { return uint8_t(w >> 8); }
constexpr uint8_t mailboxArgument(uint64_t w) noexcept { return uint8_t(w); }
// A word a post can have written: bits 16-31 zero. Anything else is damage, never a command.
constexpr bool mailboxWellFormed(uint64_t w) noexcept { return (w & 0xFFFF0000u) == 0; }

// Shared words are reached atomically; these are lock-free and address-free on this platform.
template <class T> std::atomic_ref<T> word(T& w) noexcept {
  static_assert(std::atomic_ref<T>::is_always_lock_free);
  return std::atomic_ref<T>(w);
}
template <class T> T load(const T& w, std::memory_order order = std::memory_order_acquire) noexcept {
  return std::atomic_ref<T>(const_cast<T&>(w)).load(order);
}
template <class T> void store(T& w, T v, std::memory_order order = std::memory_order_release) noexcept {
  std::atomic_ref<T>(w).store(v, order);
}

// now - then in seconds, saturated instead of overflowing: times in the segment come from other
// processes and may hold any value, and the age rules compare the true difference.
constexpr int64_t secondsSince(int64_t now, int64_t then) noexcept {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  if (then < 0 && now > kMax + then) return kMax;
  if (then > 0 && now < kMin + then) return kMin;
  return now - then;
}

inline Header* headerOf(uint8_t* base) noexcept { return reinterpret_cast<Header*>(base); }

// A header its creator finished: both magic words and this header and layout version.
inline bool headerValid(const Header& h) noexcept {
  return load(h.magic) == kMagic && load(h.headerVersion) == kHeaderVersion &&
         load(h.layoutVersion) == kLayoutVersion && load(h.readyMagic) == kMagic;
}

// Makes kSegmentSize bytes at base a fresh segment: all zeros, then the versions, the magic words
// last, so that a reader who sees them sees the rest.
inline void formatSegment(uint8_t* base, int64_t now) noexcept {
  std::memset(base, 0, kSegmentSize);
  Header* h = headerOf(base);
  store(h->headerVersion, kHeaderVersion);
  store(h->layoutVersion, kLayoutVersion);
  store(h->lastBeat, now);
  store(h->magic, kMagic);
  store(h->readyMagic, kMagic);
}
inline Slot* slotOf(uint8_t* base, int i) noexcept {
  return reinterpret_cast<Slot*>(base + kHeaderSize + size_t(i) * kSlotSize);
}

// The name check shared by writers and the reader: NUL-terminated within 40 bytes, no control
// characters, well-formed UTF-8 lead and continuation bytes. A name cut inside a character fails.
bool nameAcceptable(const char (&name)[40]) noexcept;

}  // namespace stage::shm
