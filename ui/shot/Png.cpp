/*
 * Encodes an RGB image as a PNG in memory and writes it to a file. Each row gets the Sub filter,
 * the filtered bytes become one zlib stream, and the IHDR, IDAT and IEND chunks follow the
 * signature with their CRCs. Compression and CRC come from zlib when KELVORRA_PNG_ZLIB is defined,
 * else from the stored-block code here.
 */
#include "ui/shot/Png.hpp"

#ifdef KELVORRA_PNG_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace stui::shot {

namespace {

// Big-endian, as PNG stores lengths, sizes and CRCs.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

#ifdef KELVORRA_PNG_ZLIB
uint32_t crcOf(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

bool deflate(const std::vector<uint8_t>& raw, std::vector<uint8_t>& z) {
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  z.resize(zlen);
  // compressBound makes the buffer large enough for any result, and z is then cut to the length
  // compress2 reports.
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) return false;
  z.resize(zlen);
  return true;
}
#else
// Without zlib: the CRC-32 of PNG chunks and a zlib stream of stored (uncompressed) blocks, which
// every PNG reader takes.
uint32_t crcOf(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // Zero minus (c & 1) is all ones or zero, so the constant is XORed in only when the low bit
    // was set.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

bool deflate(const std::vector<uint8_t>& raw, std::vector<uint8_t>& z) {
  z = {0x78, 0x01};
  uint32_t a = 1, b = 0; // Adler-32
  size_t at = 0;
  do {
    // Blocks hold at most 65535 bytes: 100000 bytes go out as 65535 and 34465, with only the
    // second marked last.
    const size_t n = std::min<size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    // Header of a stored block: the last-block flag, then the length and its ones' complement, low
    // byte first.
    z.insert(z.end(), {uint8_t(last ? 1 : 0), uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), raw.begin() + std::ptrdiff_t(at), raw.begin() + std::ptrdiff_t(at + n));
    for (size_t i = at; i < at + n; ++i) {
      a = (a + raw[i]) % 65521u;
      b = (b + a) % 65521u;
    }
    at += n;
  } while (at < raw.size());
  put32(z, (b << 16) | a);
  return true;
}
#endif

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, hence start taken after the length.
  put32(out, crcOf(out.data() + start, out.size() - start));
}

} // namespace

bool writePng(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb, std::string& error) {
  const size_t row = static_cast<size_t>(w) * 3;
  if (w <= 0 || h <= 0 || rgb.size() != row * static_cast<size_t>(h)) {
    error = "bad image size";
    return false;
  }
  // Filter "Sub" per row: the panel's flat areas turn into runs of zeros, which deflate well.
  std::vector<uint8_t> raw;
  raw.reserve((row + 1) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = &rgb[static_cast<size_t>(y) * row];
    raw.push_back(1);
    // Each byte minus the same channel of the pixel to its left, modulo 256: 10 after 250 is
    // stored as 16; a row's first pixel is stored as is.
    for (size_t i = 0; i < row; ++i) raw.push_back(static_cast<uint8_t>(p[i] - (i >= 3 ? p[i - 3] : 0)));
  }
  std::vector<uint8_t> z;
  if (!deflate(raw, z)) {
    error = "compression failed";
    return false;
  }

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0}); // 8 bits, RGB, deflate, adaptive filters, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});

  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  // fclose runs even after a short write, and an error while closing counts as a failure too.
  if (std::fclose(f) != 0 || !ok) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

} // namespace stui::shot
