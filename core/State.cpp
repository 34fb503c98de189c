// Saved state: one 168-byte block per instance in the host's project, read back tolerantly.
// [main] Both functions run on the host's main thread; they take pendingLock and stateLock one
// after the other, never together. They may allocate (the chunk grows).
#include "core/Kelvorra.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

constexpr int kStateRecordBytes = int(sizeof(kelvorra::PersistedState));
constexpr int kNameLastByte =
    int(offsetof(kelvorra::PersistedState, userName)) + kelvorra::kNameBytes - 1; // 95

int32_t sizeOrZero(int32_t v) {
  return (v >= 100 && v <= 8000) ? v : 0;
}

} // namespace

bool Kelvorra::SerializeState(iplug::IByteChunk& chunk) const {
  kelvorra::PersistedState rec;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    rec = persisted;
  }
  if (rec.locked == 0) {
    // A capture that finished but was not committed yet is saved as staged.
    std::lock_guard<std::mutex> lock(pendingLock);
    if (pendingReady.load() && pendingResult.ok) {
      rec.previous = rec.current;
      rec.current = kelvorra::storedFrom(pendingResult);
      rec.hasPrevious = 1;
    }
  }
  const int32_t w = sizeOrZero(editorWidth.load()), h = sizeOrZero(editorHeight.load());
  const int32_t magic = kelvorra::kChunkMagic, version = kelvorra::kChunkVersion;
  const uint32_t length = uint32_t(kStateRecordBytes);
  uint8_t record[kStateRecordBytes];
  std::memcpy(record, &rec, sizeof record);
  record[kNameLastByte] = 0;
  return chunk.Put(&magic) >= 0 && chunk.Put(&version) >= 0 && SerializeParams(chunk) &&
         chunk.Put(&magic) >= 0 && chunk.Put(&w) >= 0 && chunk.Put(&h) >= 0 &&
         chunk.PutBytes(kelvorra::kBlockState, 4) >= 0 && chunk.Put(&length) >= 0 &&
         chunk.PutBytes(record, kStateRecordBytes) >= 0;
}

int Kelvorra::UnserializeState(const iplug::IByteChunk& chunk, int startPos) {
  kelvorra::SavedState saved;
  if (!kelvorra::readSavedState(chunk.GetData(), chunk.Size(), startPos, saved)) return -1;
  for (int j = 0; j < saved.paramCount && j < NParams(); ++j)
    if (std::isfinite(saved.params[j])) GetParam(j)->Set(saved.params[j]); // limited to its range

  // Loading leaves the instance idle: no capture listening, nothing pending.
  requestCancel();
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    pendingReady.store(false);
  }
  {
    StateWrite write(*this);
    const int32_t lockedBefore = persisted.locked;
    persisted = saved.record;                           // all zero without a "1STS" block
    if (stateRestored) persisted.locked = lockedBefore; // only the first load restores the Lock
    stateRestored = true;
    currentGen = 0;
    modeForAudio.store(int32_t(stage::clampMode(persisted.mode)));
    resultBox.store(persisted.current);
  }
  if (saved.hasSize) {
    editorWidth.exchange(saved.width);
    editorHeight.exchange(saved.height);
    SetEditorSize(saved.width, saved.height);
  }
  return saved.end;
}
