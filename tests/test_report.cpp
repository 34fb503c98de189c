// The tools' UTF-8 check: what kelvorra-registry escapes and kelvorra-stage's JSON replaces rests on
// it taking exactly the well-formed sequences, each edge of each length on both sides.
#include "tools/report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Utf8, TakesWellFormedSequencesAndRefusesEveryMalformedOne) {
  struct Case {
    const char* what;
    std::string bytes;
    size_t len; // 0: refused
    uint32_t cp;
  };
  const Case cases[] = {
      {"NUL", std::string(1, '\0'), 1, 0},
      {"ASCII", "A", 1, 0x41},
      {"DEL", "\x7F", 1, 0x7F},
      {"smallest 2-byte", "\xC2\x80", 2, 0x80},
      {"largest 2-byte", "\xDF\xBF", 2, 0x7FF},
      {"smallest 3-byte", "\xE0\xA0\x80", 3, 0x800},
      {"last before the surrogates", "\xED\x9F\xBF", 3, 0xD7FF},
      {"first after the surrogates", "\xEE\x80\x80", 3, 0xE000},
      {"largest 3-byte", "\xEF\xBF\xBF", 3, 0xFFFF},
      {"smallest 4-byte", "\xF0\x90\x80\x80", 4, 0x10000},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"only the first sequence is read", "\xC3\xA9\xC3\xA9", 2, 0xE9},
      {"overlong NUL", "\xC0\x80", 0, 0},
      {"overlong 2-byte (C1)", "\xC1\xBF", 0, 0},
      {"overlong 3-byte", "\xE0\x9F\xBF", 0, 0},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", 0, 0},
      {"first surrogate", "\xED\xA0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 0},
      {"F8 lead (a 5-byte form)", "\xF8\x88\x80\x80\x80", 0, 0},
      {"FF", "\xFF", 0, 0},
      {"stray continuation", "\x80", 0, 0},
      {"continuation missing",
       "\xC3"
       "A",
       0, 0},
      {"last continuation missing",
       "\xF0\x9F\xA5"
       "A",
       0, 0},
      {"cut short", "\xE2\x82", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t cp = 0xFFFFFFFF;
    const size_t len =
        report::decodeUtf8(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), cp);
    EXPECT_EQ(len, c.len);
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

TEST(Utf8, NeverReadsPastTheCountItIsGiven) {
  // A whole sequence in memory, but only part of it handed over: refused, not read on.
  const unsigned char euro[] = {0xE2, 0x82, 0xAC};
  uint32_t cp = 0;
  EXPECT_EQ(report::decodeUtf8(euro, 3, cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(report::decodeUtf8(euro, 2, cp), 0u);
  EXPECT_EQ(report::decodeUtf8(euro, 1, cp), 0u);
}

} // namespace
