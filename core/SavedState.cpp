#include "core/SavedState.hpp"

#include "stage/shm/Layout.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kelvorra {

namespace {

constexpr int kRecordBytes = int(sizeof(PersistedState));
constexpr int kNameLastByte = int(offsetof(PersistedState, userName)) + kNameBytes - 1; // 95

// Bounds-checked little-endian reads; false when the bytes are not all there.
struct Reader {
  const uint8_t* data;
  int size;
  bool has(int pos, int n) const noexcept { return pos >= 0 && n >= 0 && pos <= size && size - pos >= n; }
  template <class T> bool get(int pos, T& out) const noexcept {
    if (!has(pos, int(sizeof(T)))) return false;
    std::memcpy(&out, data + pos, sizeof(T));
    return true;
  }
  bool magicAt(int pos) const noexcept {
    int32_t v = 0;
    return get(pos, v) && v == kChunkMagic;
  }
};

// The record as the instance may take it: mode 0..2, flags 0 or 1, the name's last byte 0 and a
// name that fails the text check dropped (the instance shows its host's name instead).
void clean(PersistedState& r, bool& nameDropped) noexcept {
  if (uint32_t(r.mode) > 2) r.mode = 0;
  r.hasPrevious = r.hasPrevious != 0 ? 1 : 0;
  r.locked = r.locked != 0 ? 1 : 0;
  r.userName[kNameBytes - 1] = 0;
  if (!stage::shm::nameAcceptable(r.userName)) {
    std::memset(r.userName, 0, sizeof r.userName);
    nameDropped = true;
  }
}

} // namespace

bool readSavedState(const uint8_t* data, int size, int startPos, SavedState& out) noexcept {
  out = SavedState{};
  const Reader in{data, data ? std::max(size, 0) : 0};
  if (startPos < 0 || startPos >= in.size || !in.magicAt(startPos)) return false;
  int pos = startPos + 8; // the version is not used

  // Parameter values: fewer than we have (the magic follows early) or more (skipped below).
  for (int j = 0; j < kNumParams; ++j) {
    if (in.magicAt(pos) || !in.has(pos, 8)) break;
    in.get(pos, out.params[j]);
    pos += 8;
    ++out.paramCount;
  }
  if (out.paramCount == 0) return false;

  [&] {
    // Surplus values of a later version, up to the magic.
    for (;;) {
      int32_t v = 0;
      if (!in.get(pos, v)) return;
      if (v == kChunkMagic) break;
      if (!in.has(pos, 8)) { // a surplus value cut short: the data ends here
        pos = in.size;
        return;
      }
      pos += 8;
    }
    pos += 4;
    int32_t w = 0, h = 0;
    if (!in.get(pos, w) || !in.get(pos + 4, h)) return; // pos stays just after the magic
    pos += 8;
    if (w >= 100 && w <= 8000 && h >= 100 && h <= 8000) {
      out.width = w;
      out.height = h;
      out.hasSize = true;
    }
    // Tagged blocks; a tag is one when its fourth byte is 'S'.
    for (;;) {
      char tag[4];
      uint32_t length = 0;
      if (!in.get(pos, tag) || tag[3] != 'S') return;
      if (!in.get(pos + 4, length) || uint32_t(in.size - (pos + 8)) < length) return;
      const int payload = pos + 8;
      if (std::memcmp(tag, kBlockState, 4) == 0) {
        uint8_t bytes[kRecordBytes] = {};
        const int n = int(std::min<uint32_t>(length, uint32_t(kRecordBytes)));
        std::memcpy(bytes, data + payload, size_t(n));
        bytes[kNameLastByte] = 0;
        std::memcpy(&out.record, bytes, sizeof out.record);
        out.nameDropped = false;
        clean(out.record, out.nameDropped);
        out.hasRecord = true;
      }
      pos = payload + int(length);
    }
  }();
  out.end = std::min(pos, in.size);
  return true;
}

} // namespace kelvorra
