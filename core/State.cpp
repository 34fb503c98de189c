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
constexpr int kNameLastByte = int(offsetof(kelvorra::PersistedState, userName)) + kelvorra::kNameBytes - 1;  // 95

bool magicAt(const iplug::IByteChunk& chunk, int pos) {
  int32_t v = 0;
  return chunk.Get(&v, pos) >= 0 && v == kelvorra::kChunkMagic;
}

int32_t sizeOrZero(int32_t v) { return (v >= 100 && v <= 8000) ? v : 0; }

}  // namespace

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
  return chunk.Put(&magic) >= 0 && chunk.Put(&version) >= 0 && SerializeParams(chunk) && chunk.Put(&magic) >= 0 &&
         chunk.Put(&w) >= 0 && chunk.Put(&h) >= 0 && chunk.PutBytes(kelvorra::kBlockState, 4) >= 0 &&
         chunk.Put(&length) >= 0 && chunk.PutBytes(record, kStateRecordBytes) >= 0;
}

int Kelvorra::UnserializeState(const iplug::IByteChunk& chunk, int startPos) {
  const int size = chunk.Size();
  if (startPos < 0 || startPos >= size || size - startPos < 4 || !magicAt(chunk, startPos)) return -1;
  int pos = startPos + 8;  // the version is not used

  // Parameter values: fewer than we have (the magic follows early) or more (skipped below).
  int consumed = 0;
  for (int j = 0; j < NParams(); ++j) {
    if (magicAt(chunk, pos) || size - pos < 8) break;
    double v = 0;
    chunk.Get(&v, pos);
    if (std::isfinite(v)) GetParam(j)->Set(v);
    pos += 8;
    ++consumed;
  }
  if (consumed == 0) return -1;

  bool haveSize = false, haveRecord = false;
  int32_t width = 0, height = 0;
  kelvorra::PersistedState rec{};
  [&] {
    // Surplus values of a later version, up to the magic.
    for (;;) {
      int32_t v = 0;
      if (chunk.Get(&v, pos) < 0) return;
      if (v == kelvorra::kChunkMagic) break;
      if (size - pos < 8) {  // a surplus value cut short: the data ends here
        pos = size;
        return;
      }
      pos += 8;
    }
    pos += 4;
    int32_t w = 0, h = 0;
    const int afterMagic = pos;
    if (chunk.Get(&w, pos) < 0 || chunk.Get(&h, pos + 4) < 0) {
      pos = afterMagic;
      return;
    }
    pos += 8;
    if (w >= 100 && w <= 8000 && h >= 100 && h <= 8000) {
      width = w;
      height = h;
      haveSize = true;
    }
    // Tagged blocks; a tag is one when its fourth byte is 'S'.
    for (;;) {
      char tag[4];
      uint32_t length = 0;
      if (chunk.GetBytes(tag, 4, pos) < 0 || tag[3] != 'S') return;
      if (chunk.Get(&length, pos + 4) < 0 || uint32_t(size - (pos + 8)) < length) return;
      const int payload = pos + 8;
      if (std::memcmp(tag, kelvorra::kBlockState, 4) == 0) {
        uint8_t bytes[kStateRecordBytes] = {};
        const int n = int(std::min<uint32_t>(length, uint32_t(kStateRecordBytes)));
        if (chunk.GetBytes(bytes, n, payload) < 0) return;
        bytes[kNameLastByte] = 0;
        std::memcpy(&rec, bytes, sizeof rec);
        if (uint32_t(rec.mode) > 2) rec.mode = 0;
        haveRecord = true;
      }
      pos = payload + int(length);
    }
  }();

  // Loading leaves the instance idle: no capture listening, nothing pending.
  requestCancel();
  {
    std::lock_guard<std::mutex> lock(pendingLock);
    pendingReady.store(false);
  }
  {
    std::lock_guard<std::mutex> lock(stateLock);
    const int32_t lockedBefore = persisted.locked;
    persisted = haveRecord ? rec : kelvorra::PersistedState{};
    if (stateRestored) persisted.locked = lockedBefore;  // only the first load restores the Lock
    persisted.locked = persisted.locked != 0 ? 1 : 0;
    persisted.hasPrevious = persisted.hasPrevious != 0 ? 1 : 0;
    stateRestored = true;
    currentGen = 0;
    modeForAudio.store(int32_t(stage::clampMode(persisted.mode)));
    resultBox.store(persisted.current);
  }
  if (haveSize) {
    editorWidth.exchange(width);
    editorHeight.exchange(height);
    SetEditorSize(width, height);
  }
  return std::min(pos, size);
}
