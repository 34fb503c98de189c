// Text helpers shared by the command-line tools: dB figures, mode words, aligned tables and the
// UTF-8 check their escaping of untrusted text stands on.
#pragma once

#include "stage/analysis.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace report {

const char* modeWord(stage::Mode m);
std::string fmt(const char* format, double v);
std::string plainDb(double v);  // "-18.0 dB"
std::string signedDb(double v); // "+2.9 dB", never "-0.0 dB"
// The class heard, with ", close call" when the measurement sits near the line.
std::string heardText(const stage::Analysis& a);
// Prints rows of cells in aligned columns (right[c]: right-aligned), a rule under the first row.
void printTable(const std::vector<std::vector<std::string>>& cells, const std::vector<bool>& right);

// Length of the well-formed UTF-8 sequence at s (n >= 1 bytes readable), its code point in cp;
// 0 when malformed: a byte that starts no sequence, a missing continuation, a sequence cut short
// by n, an overlong form, a surrogate (U+D800..U+DFFF) or anything past U+10FFFF.
size_t decodeUtf8(const unsigned char* s, size_t n, uint32_t& cp);

} // namespace report
