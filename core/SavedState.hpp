// The saved-state block: its layout, and the one tolerant reader that the plug-in and the tools
// share, so a block means the same to every reader.
#pragma once

#include "core/StoredResult.hpp"

#include <cstdint>

namespace kelvorra {

// Parameter indices; the saved state stores the values in this order.
enum EParams : int {
  kTrim = 0,
  kSustainedTarget,
  kPercussiveTarget,
  kPeakCeiling,
  kCaptureLength,
  kNumParams
};

inline constexpr int kNameBytes = 40; // 39 bytes of UTF-8 and a NUL

inline constexpr int32_t kChunkMagic = 0x4B454C56; // the bytes "VLEK" in the stream
inline constexpr int32_t kChunkVersion = 1;
inline constexpr char kBlockState[4] = {'1', 'S', 'T', 'S'};

// The persisted part of an instance, in saved order; mode stays first.
struct PersistedState {
  int32_t mode = 0;
  StoredResult current{};
  StoredResult previous{};
  int32_t hasPrevious = 0;
  char userName[kNameBytes] = {};
  int32_t locked = 0;
};
static_assert(sizeof(PersistedState) == 100);

// What a saved block holds, as read. Values from saved data are never trusted: the record comes
// out cleaned (mode 0..2, flags 0 or 1, a name that is acceptable text or empty); parameter
// values come as saved, for the caller to limit to range (and ignore when not finite).
struct SavedState {
  int paramCount = 0; // values read, at most kNumParams; surplus values of a later version skipped
  double params[kNumParams] = {};
  bool hasSize = false; // both within 100 .. 8000
  int32_t width = 0, height = 0;
  bool hasRecord = false;   // a "1STS" block was read
  PersistedState record{};  // all zero without one
  bool nameDropped = false; // the saved name failed the rename paths' text check: dropped
  int end = 0;              // the position just after what was read
};

// Reads the block at startPos of size bytes. False when there is no block of ours there (no
// magic, or not a single parameter value); data cut short anywhere later gives what was read.
// Never reads outside [data, data + size). No allocation.
bool readSavedState(const uint8_t* data, int size, int startPos, SavedState& out) noexcept;

} // namespace kelvorra
