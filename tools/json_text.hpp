// Text that leaves the tools as JSON or on a terminal, made safe in one place: untrusted bytes
// (file names, names read from the registry) are decoded once, with report::decodeUtf8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jsontext {

// Code points that reorder or hide the text around them when shown.
bool changesDirection(uint32_t cp);

// A JSON string literal: quotes and backslashes escaped; control characters (C0, DEL, C1) and
// direction-changing characters as \uXXXX (the same text once parsed); a byte that is not part of
// well-formed UTF-8 becomes U+FFFD, so the document stays valid whatever the bytes.
std::string string(const unsigned char* s, size_t n);
std::string string(const std::string& text);

// A number that reads back as the same double (shortest of 15 to 17 digits); null when not finite.
std::string number(double v);
inline std::string boolean(bool b) {
  return b ? "true" : "false";
}

// For a terminal: printable characters as they are; controls, direction-changing characters and
// every byte of a malformed sequence escaped as \xNN or \u{NNNN}; quotes and backslashes escaped.
std::string terminal(const unsigned char* s, size_t n);

} // namespace jsontext
