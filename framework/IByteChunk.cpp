#include "framework/IByteChunk.hpp"

#include <climits>
#include <new>

namespace iplug {

int IByteChunk::PutBytes(const void* data, int size) {
  if (size < 0 || (size > 0 && !data) || size > INT_MAX - Size()) return -1;
  try {
    const auto* p = static_cast<const uint8_t*>(data);
    mBytes.insert(mBytes.end(), p, p + size);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return Size();
}

int IByteChunk::GetBytes(void* out, int size, int startPos) const noexcept {
  if (size < 0 || startPos < 0 || startPos > Size() || size > Size() - startPos) return -1;
  if (size > 0) std::memcpy(out, mBytes.data() + startPos, size_t(size));
  return startPos + size;
}

int IByteChunk::PutStr(const char* str) {
  const size_t len = str ? std::strlen(str) : 0;
  if (len > size_t(INT_MAX)) return -1;
  const int32_t n = int32_t(len);
  if (Put(&n) < 0) return -1;
  return PutBytes(str, n);
}

int IByteChunk::GetStr(std::string& str, int startPos) const {
  int32_t n = 0;
  const int pos = Get(&n, startPos);
  if (pos < 0 || n < 0 || n > Size() - pos) return -1;
  str.assign(reinterpret_cast<const char*>(mBytes.data()) + pos, size_t(n));
  return pos + n;
}

}  // namespace iplug
