// Matching a row's name against the list's find text: a substring test on characters folded to
// one case, so "kick" finds "KICK 2" and "émile" finds "Émile".
#include "ui/Panel.hpp"

#include <cstdint>

namespace stui {

namespace {

// The next character of s from i on, advancing i; a byte that starts no valid sequence stands for
// itself, moved out of the range of real characters so that it matches only the same byte.
uint32_t nextChar(const std::string& s, size_t& i) {
  const auto b = [&](size_t k) { return uint8_t(s[k]); };
  const uint8_t c = b(i);
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(i + 1)) {
    const uint32_t v = (uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    i += 2;
    return v;
  }
  if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
    const uint32_t v = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    i += 3;
    return v;
  }
  if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(b(i + 1) & 0x3F) << 12) |
                       (uint32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return v;
  }
  ++i;
  return 0x110000u + c;
}

// Lower case for the letters track names are written in: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals.
uint32_t folded(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

} // namespace

bool nameMatches(const std::string& name, const std::string& filter) {
  if (filter.empty()) return true;
  // Names and find texts are at most a few dozen bytes: the plain search is the fast one.
  for (size_t start = 0; start < name.size(); nextChar(name, start)) {
    size_t i = start, j = 0;
    bool same = true;
    while (same && j < filter.size())
      same = i < name.size() && folded(nextChar(name, i)) == folded(nextChar(filter, j));
    if (same) return true;
  }
  return false;
}

} // namespace stui
