// The measurement an instance keeps and saves. Target, gain and the held flag are not part of it:
// they are recomputed under the settings of the moment.
#pragma once

#include "stage/analysis.hpp"

#include <cstddef>
#include <cstdint>

namespace kelvorra {

struct StoredResult {
  uint32_t valid = 0;       // 1 when the record holds a measurement
  uint32_t soundClass = 0;  // 1 Percussive; anything else reads as Sustained
  float rmsDb = 0;
  float peakDb = 0;
  float fill = 0;
  float spread = 0;
};
static_assert(sizeof(StoredResult) == 24);
static_assert(offsetof(StoredResult, soundClass) == 4 && offsetof(StoredResult, rmsDb) == 8 &&
              offsetof(StoredResult, peakDb) == 12 && offsetof(StoredResult, fill) == 16 &&
              offsetof(StoredResult, spread) == 20);

// The measurement part of a stored result as an analysis record, or an all-zero record when the
// stored values are not a usable measurement (not valid, non-finite, or outside -200 .. 50 dB).
// Stored results come from saved data and other threads: never trusted.
stage::Analysis measurementOf(const StoredResult& r) noexcept;

// What a commit keeps of an analysis.
StoredResult storedFrom(const stage::Analysis& a) noexcept;

}  // namespace kelvorra
