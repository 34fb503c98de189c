// A growable block of bytes for saved state. Numbers are stored little-endian; every read checks
// the bounds and reports failure (-1) instead of running past the end.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace iplug {

static_assert(std::endian::native == std::endian::little, "saved state is little-endian");

// The largest saved state either wrapper accepts. A host that hands over more is refused whole,
// nothing applied: the same in both formats, never a partial state.
inline constexpr int kMaxStateBytes = 1 << 20;

class IByteChunk {
public:
  // Appends size bytes; returns the new size, or -1 when the chunk cannot grow (nothing appended).
  // Allocates.
  int PutBytes(const void* data, int size);
  // Copies size bytes from startPos; returns startPos + size, or -1 when they are not all there.
  int GetBytes(void* out, int size, int startPos) const noexcept;

  template <class T> int Put(const T* value) {
    static_assert(std::is_arithmetic_v<T>);
    return PutBytes(value, int(sizeof(T)));
  }
  template <class T> int Get(T* out, int startPos) const noexcept {
    static_assert(std::is_arithmetic_v<T>);
    return GetBytes(out, int(sizeof(T)), startPos);
  }
  // A string as int32 length followed by its bytes (no NUL).
  int PutStr(const char* str);
  int GetStr(std::string& str, int startPos) const;
  int PutChunk(const IByteChunk& other) { return PutBytes(other.GetData(), other.Size()); }

  int Size() const noexcept { return int(mBytes.size()); }
  void Resize(int size) { mBytes.resize(size > 0 ? size_t(size) : 0); }
  void Clear() noexcept { mBytes.clear(); }
  const uint8_t* GetData() const noexcept { return mBytes.data(); }
  uint8_t* GetData() noexcept { return mBytes.data(); }

private:
  std::vector<uint8_t> mBytes;
};

}  // namespace iplug
