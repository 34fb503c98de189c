#include "tools/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace report {

const char* modeWord(stage::Mode m) {
  switch (m) {
  case stage::Mode::Percussive:
    return "Percussive";
  case stage::Mode::Sustained:
    return "Sustained";
  default:
    return "Auto";
  }
}

std::string fmt(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string plainDb(double v) {
  return fmt("%.1f dB", v);
}

std::string signedDb(double v) {
  if (std::fabs(v) < 0.05) v = 0; // no "-0.0"
  return fmt("%+.1f dB", v);
}

std::string heardText(const stage::Analysis& a) {
  std::string heard = modeWord(a.soundClass);
  if (stage::isCloseCall(a.fill, a.spread)) heard += ", close call";
  return heard;
}

void printTable(const std::vector<std::vector<std::string>>& cells, const std::vector<bool>& right) {
  std::vector<size_t> width;
  for (const auto& line : cells) {
    width.resize(std::max(width.size(), line.size()), 0);
    for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
  }
  for (size_t li = 0; li < cells.size(); ++li) {
    std::string out;
    for (size_t c = 0; c < cells[li].size(); ++c) {
      const std::string& cell = cells[li][c];
      const std::string pad(width[c] - cell.size(), ' ');
      if (c) out += "  ";
      const bool alignRight = c < right.size() && right[c];
      out += alignRight ? pad + cell : cell + (c + 1 < cells[li].size() ? pad : "");
    }
    std::printf("%s\n", out.c_str());
    if (li == 0) {
      size_t total = 0;
      for (size_t c = 0; c < width.size(); ++c) total += width[c] + (c ? 2 : 0);
      std::printf("%s\n", std::string(total, '-').c_str());
    }
  }
}

size_t decodeUtf8(const unsigned char* s, size_t n, uint32_t& cp) {
  const unsigned char c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead byte: the sequence's length and the smallest code point it may carry (no overlong forms).
  size_t len = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0; // a continuation byte or 0xF8..0xFF
  }
  if (len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

} // namespace report
