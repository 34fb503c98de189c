/*
 * Escapes text for two outputs, JSON string literals and terminal lines, and formats numbers for
 * JSON. Both escapers walk the bytes with report::decodeUtf8 and copy well-formed printable
 * characters unchanged. They escape quotes, backslashes, control characters and changesDirection
 * code points. They differ in how they mark malformed bytes and in their escape syntax.
 */
#include "tools/json_text.hpp"

#include "tools/report.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace jsontext {

bool changesDirection(uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

std::string string(const unsigned char* s, size_t n) {
  std::string out = "\"";
  char esc[8];
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = report::decodeUtf8(s + i, n - i, cp);
    // Advancing one byte lets decoding restart at the next byte, so three malformed bytes give
    // three replacement characters.
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || changesDirection(cp)) {
      // Every escaped code point is below 0x10000, so four hex digits always suffice and fit esc.
      std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(cp));
      out += esc;
    } else {
      out.append(reinterpret_cast<const char*>(s + i), len);
    }
    i += len;
  }
  return out + "\"";
}

std::string string(const std::string& text) {
  return string(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[40];
  // For example, 0.1 prints as "0.1" at 15 digits and reads back equal, so the loop stops;
  // otherwise buf keeps the 17-digit form.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

std::string terminal(const unsigned char* s, size_t n) {
  std::string out;
  char esc[16];
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    const size_t len = report::decodeUtf8(s + i, n - i, cp);
    if (len == 0) {
      std::snprintf(esc, sizeof esc, "\\x%02X", s[i]);
      out += esc;
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += char(cp);
    } else if (cp < 0x20 || cp == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(cp));
      out += esc;
    } else if ((cp >= 0x80 && cp <= 0x9F) || changesDirection(cp)) {
      std::snprintf(esc, sizeof esc, "\\u{%04X}", unsigned(cp));
      out += esc;
    } else {
      out.append(reinterpret_cast<const char*>(s + i), len);
    }
    i += len;
  }
  return out;
}

} // namespace jsontext
